/*
 * Cuts streamed text into lexemes and hands each to an acceptor as soon as it is complete,
 * buffering nothing but a word. Lexer::Begin, any number of Receive calls and End must come in
 * that order; Receive asks the subclass's LexemeFor for a lexeme by the first byte of each run and
 * lets it consume. A run ending inside a chunk is delivered by Consume itself, while one reaching
 * the chunk end stays current, continues into the next chunk or is closed by Finish in End.
 * Positions are byte offsets counted from Begin across all chunks.
 */
#include "foundation/Lexer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

// Builds a set from a NUL-terminated list of members and can run in constant expressions.
constexpr AsciiCharSet LexerMakeSet(const char* members) {
  AsciiCharSet set;
  for (; *members; ++members) set.Add(static_cast<unsigned char>(*members));
  return set;
}

bool LexerIsDigit(char c) { return c >= '0' && c <= '9'; }

std::uint32_t LexerOffset(const char* from, const char* to) { return static_cast<std::uint32_t>(to - from); }

}  // namespace

const AsciiCharSet LexerDigitSet = LexerMakeSet("0123456789");
const AsciiCharSet LexerLetterSet = AsciiCharSet().AddRange('A', 'Z').AddRange('a', 'z');
const AsciiCharSet LexerWhitespaceSet = LexerMakeSet("\t\n\r ");
const AsciiCharSet LexerDecimalSet = LexerMakeSet("0123456789.");
const AsciiCharSet LexerAnyByteSet = AsciiCharSet().AddRange(0, 255);

int CompareCStringToRange(const char* text, TextRange range) {
  const std::size_t n = range.size();
  // Stops at the first difference or at the shared end: "day" against "days" meets NUL against 's'
  // at index 3 and returns -1.
  for (std::size_t i = 0;; ++i) {
    const unsigned a = static_cast<unsigned char>(text[i]);
    const unsigned b = i < n ? static_cast<unsigned char>(range[i]) : 0u;
    if (a != b) return a < b ? -1 : 1;
    if (a == 0) return 0;
  }
}

void Lexer::Begin() {
  current_ = nullptr;
  start_ = 0;
  position_ = 0;
  // Resets the end acceptor too, so one Begin prepares the whole chain for a new text.
  endAcceptor_.Begin();
}

void Lexer::StartLexeme(const char* at, std::uint32_t start) {
  // The chosen lexeme is reset with its start position before it sees any byte.
  current_ = &LexemeFor(static_cast<unsigned char>(*at));
  start_ = start;
  current_->Begin(start);
}

void Lexer::Receive(const char* begin, const char* end) {
  if (!(begin < end)) return;
  TextRange input(begin, end);
  // With no open lexeme the first byte starts one; otherwise the open lexeme continues its run
  // into this chunk, and taking nothing makes it deliver what it has.
  if (!current_) StartLexeme(begin, position_);
  current_->Consume(start_, position_, input);
  while (!input.empty()) {
    const char* const at = input.begin();
    // Absolute position of the byte about to start a lexeme: the offset before this chunk plus the
    // bytes already consumed in it.
    const std::uint32_t position = position_ + LexerOffset(begin, at);
    StartLexeme(at, position);
    current_->Consume(start_, position, input);
    // A lexeme that refuses its own first byte would stall the lexer for ever.
    if (input.begin() == at) throw std::logic_error("lexeme refused the byte it was chosen for");
  }
  // Advanced only after the whole chunk is cut, so positions in the loop are computed from
  // position_ as it stood on entry.
  position_ += LexerOffset(begin, end);
}

void Lexer::End() {
  if (current_) {
    Lexeme* const last = current_;
    // Cleared before Finish, so a Finish that throws does not leave the same lexeme open for a
    // later End.
    current_ = nullptr;
    last->Finish(start_, position_);
  }
  // Reached even for empty input, where no lexeme was ever opened.
  endAcceptor_.End(position_);
}

namespace {

// Before digit d, a value above (largest - d) / 10 would overflow.
struct LexerNumeralLimits {
  UInt128 limit[10];
  LexerNumeralLimits() {
    // limit[d] is the largest value that can still take digit d: for d = 5, limit times 10 plus 5
    // is exactly 2^128 - 1, and any larger value would wrap.
    for (unsigned d = 0; d < 10; ++d) limit[d] = (LargestUInt128() - UInt128::FromUInt64(d)) / UInt128::FromUInt64(10);
  }
};

const LexerNumeralLimits& LexerNumeralLimitTable() {
  static const LexerNumeralLimits table;
  return table;
}

// Built during static initialization; LargestUInt128 is a function-local static, so it is ready
// whichever file initializes first.
[[maybe_unused]] const LexerNumeralLimits& kLexerNumeralLimitsBuilt = LexerNumeralLimitTable();

}  // namespace

void NumeralLexeme::Begin(std::uint32_t) {
  value_ = UInt128();
  overflow_ = false;
}

void NumeralLexeme::Consume(std::uint32_t start, std::uint32_t position, TextRange& input) {
  const LexerNumeralLimits& limits = LexerNumeralLimitTable();
  const char* p = input.begin();
  const char* const e = input.end();
  for (; p < e && LexerIsDigit(*p); ++p) {
    // After an overflow the remaining digits are still consumed, so the whole run is reported once
    // as too large.
    if (overflow_) continue;
    const unsigned d = static_cast<unsigned>(*p - '0');
    if (value_ > limits.limit[d]) {
      overflow_ = true;
    } else {
      value_ = value_ * UInt128::FromUInt64(10) + UInt128::FromUInt64(d);
    }
  }
  const std::uint32_t endPosition = position + LexerOffset(input.begin(), p);
  // Moving input.begin_ past the taken bytes tells Lexer::Receive where the next run starts.
  input.begin_ = p;
  // Delivers only when a non-digit ends the run inside this chunk; a run reaching the chunk end
  // waits for more digits or for Finish.
  if (p < e) Deliver(start, endPosition);
}

void NumeralLexeme::Finish(std::uint32_t start, std::uint32_t endPosition) { Deliver(start, endPosition); }

void NumeralLexeme::Deliver(std::uint32_t start, std::uint32_t end) {
  if (overflow_) {
    acceptor_.NumeralTooLarge(start, end);
  } else {
    acceptor_.Numeral(start, end, value_);
  }
}

void FloatingPointNumeralLexeme::Begin(std::uint32_t) {
  value_ = 0;
  scale_ = 1;
  pointSeen_ = false;
}

void FloatingPointNumeralLexeme::Consume(std::uint32_t, std::uint32_t, TextRange& input) {
  const char* p = input.begin();
  const char* const e = input.end();
  for (; p < e; ++p) {
    if (LexerIsDigit(*p)) {
      const int d = *p - '0';
      // Digits after the point add at falling scales: "1.25" gives 1, then 1 + 2 * 0.1, then 1.2 +
      // 5 * 0.01, within double rounding.
      if (pointSeen_) {
        scale_ /= 10;
        value_ += d * scale_;
      } else {
        value_ = value_ * 10 + d;
      }
    } else if (*p == '.' && !pointSeen_) {
      pointSeen_ = true;
    } else {
      break;
    }
  }
  input.begin_ = p;
  if (p < e) acceptor_.Number(value_);
}

void FloatingPointNumeralLexeme::Finish(std::uint32_t, std::uint32_t) { acceptor_.Number(value_); }

void TimeNumeralLexeme::Begin(std::uint32_t) {
  value_ = 0;
  digits_ = 0;
}

void TimeNumeralLexeme::Consume(std::uint32_t, std::uint32_t, TextRange& input) {
  const char* p = input.begin();
  const char* const e = input.end();
  for (; p < e && LexerIsDigit(*p); ++p) {
    value_ = value_ * 10 + static_cast<std::uint32_t>(*p - '0');
    // The count stops at five, so Deliver's default case takes five or more digits while value_
    // keeps accumulating.
    if (digits_ < 5) ++digits_;  // five stands for any length above four
  }
  input.begin_ = p;
  if (p < e) Deliver();
}

void TimeNumeralLexeme::Finish(std::uint32_t, std::uint32_t) { Deliver(); }

void TimeNumeralLexeme::Deliver() {
  // Leading zeros count as digits but not in the value: "0930" gives FourDigits(930).
  switch (digits_) {
    case 1: return acceptor_.OneDigit(value_);
    case 2: return acceptor_.TwoDigits(value_);
    case 3: return acceptor_.ThreeDigits(value_);
    case 4: return acceptor_.FourDigits(value_);
    default: return acceptor_.OtherLength();
  }
}

void CharacterLexeme::Consume(std::uint32_t start, std::uint32_t position, TextRange& input) {
  // Taken and delivered at once; when called again for a later chunk it refuses every byte.
  if (start != position || input.empty()) return;
  const char byte = *input.begin();
  ++input.begin_;
  // The end position is one past the taken byte.
  acceptor_.Character(start, position + 1, byte);
}

void TextLexeme::Consume(std::uint32_t start, std::uint32_t position, TextRange& input) {
  const char* p = input.begin();
  const char* const e = input.end();
  while (p < e && set_(*p)) ++p;
  const char* const pieceBegin = input.begin();
  input.begin_ = p;
  // Each chunk's share of the run is passed as it arrives; TextEnd follows when a byte outside the
  // set ends the run, or comes from Finish at the end of input.
  if (p > pieceBegin) acceptor_.Text(start, position, pieceBegin, p);
  if (p < e) acceptor_.TextEnd(start, position + LexerOffset(pieceBegin, p));
}

void TextLexeme::Finish(std::uint32_t start, std::uint32_t endPosition) { acceptor_.TextEnd(start, endPosition); }

void IgnoredTextLexeme::Consume(std::uint32_t, std::uint32_t, TextRange& input) {
  const char* p = input.begin();
  while (p < input.end() && set_(*p)) ++p;
  // The run is skipped with no acceptor call, also when it spans chunks.
  input.begin_ = p;
}

// Each word restarts writing at the start of the caller's buffer.
void WordLexeme::Begin(std::uint32_t) { write_ = buffer_; }

void WordLexeme::Consume(std::uint32_t start, std::uint32_t position, TextRange& input) {
  const char* const runBegin = input.begin();
  const char* const e = input.end();
  const char* q = runBegin;
  while (q < e && set_(*q)) ++q;
  input.begin_ = q;
  const std::uint32_t endPosition = position + LexerOffset(runBegin, q);

  // Fast path: no filter, nothing buffered from an earlier chunk, and the run ends inside this
  // chunk, so the word is delivered straight from the input without copying.
  if (!filter_ && write_ == buffer_ && q < e) {
    // The whole word lies in this chunk: deliver it straight from the input.
    if (static_cast<std::size_t>(q - runBegin) < static_cast<std::size_t>(bufferEnd_ - buffer_)) {
      // Same size rule as Deliver: with a 5-byte buffer, "days" (4 bytes) passes and a 5-byte word
      // is too long.
      acceptor_.Word(start, endPosition, TextRange(runBegin, q));
    } else {
      acceptor_.WordTooLong(start, endPosition);
    }
    return;
  }
  TextRange run(runBegin, q);
  if (filter_) {
    OutputRange window(write_, bufferEnd_);
    // Filters until the run is used up or the buffer is full; a pass that moves neither cursor
    // stops the loop so it cannot spin.
    while (!run.empty() && !window.IsFull()) {
      const char* const before = run.begin();
      char* const written = window.cursor;
      filter_->Filter(run, window);
      if (run.begin() == before && window.cursor == written) break;
    }
    write_ = window.cursor;  // what did not fit is dropped
  } else {
    // Without a filter, bytes past the buffer are dropped; filling the buffer to its end is what
    // later marks the word too long.
    const std::size_t n = std::min(run.size(), static_cast<std::size_t>(bufferEnd_ - write_));
    if (n) std::memcpy(write_, run.begin(), n);
    write_ += n;
  }
  if (q < e) Deliver(start, endPosition);
}

void WordLexeme::Finish(std::uint32_t start, std::uint32_t endPosition) { Deliver(start, endPosition); }

void WordLexeme::Deliver(std::uint32_t start, std::uint32_t end) {
  // Reaching bufferEnd_ covers both a word of exactly the buffer size and a longer one cut while
  // copying; the two cannot be told apart, so both are reported as too long.
  if (write_ < bufferEnd_) {
    acceptor_.Word(start, end, TextRange(buffer_, write_));
  } else {
    acceptor_.WordTooLong(start, end);
  }
}
