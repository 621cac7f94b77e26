/*
 * Turns JSON text into a receiver's events as a push parser, so the document may arrive in chunks
 * of any size. Begin seeds a stack with one Value and starts in the Bom state. Each Receive calls
 * Step until its chunk is used, and Step acts on one state, often returning without consuming so
 * that the next state sees the same byte. The stack holds the states to resume after whitespace,
 * so nesting needs no recursion, while depth_ caps it. Strings, numbers and literals keep partial
 * progress in members between chunks, and End flushes a trailing number and requires exactly one
 * complete value.
 */
#include "text/JSONParser.h"

#include <charconv>
#include <cstring>

#include "platform/FileAccess.h"
#include "text/DataReaders.h"

namespace {

bool JsonIsWhitespace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool JsonIsDigit(char c) { return c >= '0' && c <= '9'; }

// UTF-8 form of one code point (no surrogates reach here).
std::size_t JsonEncodeUtf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace

// The encoding argument is unused. Starting in Bom holds back up to three leading bytes, and the
// Value on the stack is what the first Whitespace state pops.
void JSONParser::Begin(const UTF8&) {
  stack_.clear();
  depth_ = 0;
  stack_.push_back(State::Value);
  state_ = State::Bom;
  bomCount_ = 0;
  receiver_->Begin();
}

void JSONParser::Push(State s) { stack_.push_back(s); }

JSONParser::State JSONParser::Pop() {
  const State s = stack_.back();
  stack_.pop_back();
  return s;
}

void JSONParser::AppendNumber(char c) {
  // number_ has a fixed length, so an overlong numeral raises DataOverflow instead of being cut
  // short.
  if (numberLength_ == sizeof number_) throw DataOverflow();
  number_[numberLength_++] = c;
}

void JSONParser::EmitNumber() {
  const char* first = number_;
  const char* last = number_ + numberLength_;
  // Only a numeral with a point is parsed as floating point; an exponent is reachable only after a
  // fraction, so it always comes with the point.
  if (std::memchr(first, '.', numberLength_)) {
    double value = 0;
    const auto r = std::from_chars(first, last, value);
    if (r.ec == std::errc::result_out_of_range) throw InvalidJSON();
    receiver_->Float(value);
    return;
  }
  // The signed type is tried first, then the unsigned one, so 18446744073709551615 becomes
  // UnsignedInteger, and a value below the signed range fails both.
  std::int64_t s = 0;
  const auto rs = std::from_chars(first, last, s);
  if (rs.ec == std::errc() && rs.ptr == last) {
    receiver_->Integer(s);
    return;
  }
  std::uint64_t u = 0;
  const auto ru = std::from_chars(first, last, u);
  if (ru.ec == std::errc() && ru.ptr == last) {
    receiver_->UnsignedInteger(u);
    return;
  }
  throw InvalidJSON();
}

void JSONParser::EmitUnits(const char16_t* units, std::size_t count) {
  char32_t cp = units[0];
  // Joins a surrogate pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written
  // as four bytes.
  if (count == 2) cp = 0x10000 + ((units[0] - 0xD800u) << 10) + (units[1] - 0xDC00u);
  char out[4];
  const std::size_t n = JsonEncodeUtf8(cp, out);
  receiver_->Text(TextRange(out, out + n));
}

// The literal is matched one byte per Step, so a word split across chunks still matches.
void JSONParser::StartLiteral(const char* literal, State s) {
  literal_ = literal;
  literalPos_ = 0;
  state_ = s;
}

void JSONParser::Receive(const char* begin, const char* end) {
  const char* p = begin;
  while (p < end) p = Step(p, end);
}

// Handles the front of [p, end) by the rule of the current state and gives the new front.
const char* JSONParser::Step(const char* p, const char* end) {
  const char c = *p;
  switch (state_) {
    case State::Bom: {
      while (p < end && bomCount_ < 3) bom_[bomCount_++] = static_cast<unsigned char>(*p++);
      if (bomCount_ == 3) {
        state_ = State::Whitespace;
        // When the three bytes do not form the mark, they are replayed through Receive as ordinary
        // input in the Whitespace state.
        if (!(bom_[0] == 239 && bom_[1] == 187 && bom_[2] == 191)) {
          const unsigned char held[3] = {bom_[0], bom_[1], bom_[2]};
          const char* h = reinterpret_cast<const char*>(held);
          Receive(h, h + 3);
        }
      }
      return p;
    }
    case State::Whitespace:
      if (JsonIsWhitespace(c)) return p + 1;
      // An empty stack here means a complete top-level value is followed by more non-whitespace
      // text.
      if (stack_.empty()) throw InvalidJSON();
      state_ = Pop();
      return p;
    case State::Value:
      if (c == '"') {
        receiver_->BeginString();
        nameFlag_ = false;
        state_ = State::StringBody;
        return p + 1;
      }
      // The first byte is not consumed, because NumberSign reads it again.
      if (c == '-' || JsonIsDigit(c)) {
        numberLength_ = 0;
        state_ = State::NumberSign;
        return p;
      }
      if (c == '[' || c == '{') {
        // depth_ counts open containers, and exceeding kMaxDepth fails before any event for the
        // new one.
        if (++depth_ > kMaxDepth) throw InvalidJSON();
        if (c == '[') {
          receiver_->BeginArray();
          Push(State::ArrayFirst);
        } else {
          receiver_->BeginObject();
          Push(State::ObjectFirst);
        }
        state_ = State::Whitespace;
        return p + 1;
      }
      if (c == 't') StartLiteral("true", State::LiteralTrue);
      else if (c == 'f') StartLiteral("false", State::LiteralFalse);
      else if (c == 'n') StartLiteral("null", State::LiteralNull);
      else throw InvalidJSON();
      return p;
    // The first element needs no comma, but each later one does. Pushing ArrayNext under Value
    // brings control back here after the element.
    case State::ArrayFirst:
    case State::ArrayNext:
      if (c == ']') {
        --depth_;
        receiver_->EndArray();
        state_ = State::Whitespace;
        return p + 1;
      }
      if (state_ == State::ArrayNext) {
        if (c != ',') throw InvalidJSON();
        ++p;
      }
      Push(State::ArrayNext);
      Push(State::Value);
      state_ = State::Whitespace;
      return p;
    case State::ObjectFirst:
    case State::ObjectNext:
      if (c == '}') {
        --depth_;
        receiver_->EndObject();
        state_ = State::Whitespace;
        return p + 1;
      }
      if (state_ == State::ObjectNext) {
        if (c != ',') throw InvalidJSON();
        ++p;
      }
      // Pushed in reverse of their order in the text, so Whitespace pops KeyQuote first, then
      // Colon and Value, and finally ObjectNext.
      Push(State::ObjectNext);
      Push(State::Value);
      Push(State::Colon);
      Push(State::KeyQuote);
      receiver_->BeginKey();
      nameFlag_ = true;
      state_ = State::Whitespace;
      return p;
    case State::KeyQuote:
      if (c != '"') throw InvalidJSON();
      state_ = State::StringBody;
      return p + 1;
    case State::Colon:
      if (c != ':') throw InvalidJSON();
      state_ = State::Whitespace;
      return p + 1;
    // Text goes out in runs up to a quote or backslash, so one string may reach the receiver as
    // several Text events, split at chunk ends and at escapes.
    case State::StringBody: {
      const char* run = p;
      while (run < end && *run != '"' && *run != '\\') ++run;
      if (run != p) receiver_->Text(TextRange(p, run));
      if (run == end) return run;
      if (*run == '"') {
        // nameFlag_ tells whether this quote closes a key or a string value.
        if (nameFlag_) receiver_->EndKey();
        else receiver_->EndString();
        state_ = State::Whitespace;
      } else {
        state_ = State::Escape;
      }
      return run + 1;
    }
    case State::Escape: {
      char out;
      switch (c) {
        case '"': case '/': case '\\': out = c; break;
        case 'b': out = 8; break;
        case 'f': out = 12; break;
        case 'n': out = 10; break;
        case 'r': out = 13; break;
        case 't': out = 9; break;
        case 'u':
          unitIndex_ = 0;
          digitCount_ = 0;
          units_[0] = 0;
          state_ = State::UnicodeDigits;
          return p + 1;
        default: throw InvalidJSON();
      }
      // A simple escape is sent as a Text event of its own, one byte long.
      receiver_->Text(TextRange(&out, &out + 1));
      state_ = State::StringBody;
      return p + 1;
    }
    case State::UnicodeDigits: {
      // Hex digits may be split across chunks; digitCount_ keeps the count between calls.
      while (digitCount_ < 4 && p < end) {
        const char d = *p++;
        if (!HexDigitSet(d)) throw InvalidJSON();
        units_[unitIndex_] = static_cast<char16_t>(units_[unitIndex_] * 16 + HexDigitValue(static_cast<unsigned char>(d)));
        ++digitCount_;
      }
      if (digitCount_ < 4) return p;
      const char16_t u = units_[unitIndex_];
      if (unitIndex_ == 0) {
        // A high surrogate must be followed by a second escape, whose backslash and u are matched
        // as a literal by UnicodeSecond before the second unit is read. A lone low surrogate is
        // rejected.
        if (u >= 0xD800 && u <= 0xDBFF) {
          unitIndex_ = 1;
          digitCount_ = 0;
          units_[1] = 0;
          StartLiteral("\\u", State::UnicodeSecond);
          return p;
        }
        if (u >= 0xDC00 && u <= 0xDFFF) throw InvalidJSON();
        EmitUnits(units_, 1);
      } else {
        if (u < 0xDC00 || u > 0xDFFF) throw InvalidJSON();
        EmitUnits(units_, 2);
      }
      state_ = State::StringBody;
      return p;
    }
    case State::UnicodeSecond:
    case State::LiteralTrue:
    case State::LiteralFalse:
    case State::LiteralNull:
      // UnicodeSecond reuses literal matching for the two bytes that precede a second unit.
      if (c != literal_[literalPos_]) throw InvalidJSON();
      if (literal_[++literalPos_] == 0) {
        if (state_ == State::UnicodeSecond) state_ = State::UnicodeDigits;
        else {
          if (state_ == State::LiteralNull) receiver_->Null();
          else receiver_->Bool(state_ == State::LiteralTrue);
          state_ = State::Whitespace;
        }
      }
      return p + 1;
    // A minus is stored here, while a digit is left for NumberFirst to read.
    case State::NumberSign:
      state_ = State::NumberFirst;
      if (c == '-') {
        AppendNumber(c);
        return p + 1;
      }
      return p;
    case State::NumberFirst:
      // A leading zero goes straight to AfterInteger, so for 012 the value 0 is emitted and
      // parsing then fails on the 1.
      if (c == '0') {
        AppendNumber(c);
        state_ = State::AfterInteger;
        return p + 1;
      }
      if (c >= '1' && c <= '9') {
        numberPhase_ = 0;
        state_ = State::Digit;
        return p;
      }
      throw InvalidJSON();
    // At least one digit must follow a point, an exponent mark or a sign; numberPhase_ tells
    // Digits where to go when the digits stop.
    case State::Digit:
      if (!JsonIsDigit(c)) throw InvalidJSON();
      AppendNumber(c);
      state_ = State::Digits;
      return p + 1;
    case State::Digits:
      if (JsonIsDigit(c)) {
        AppendNumber(c);
        return p + 1;
      }
      // Phase 0 is the integer part, phase 1 the fraction and phase 2 the exponent, after which
      // the numeral is complete.
      if (numberPhase_ == 0) state_ = State::AfterInteger;
      else if (numberPhase_ == 1) state_ = State::AfterFraction;
      else {
        EmitNumber();
        state_ = State::Whitespace;
      }
      return p;
    case State::AfterInteger:
      if (c == '.') {
        AppendNumber(c);
        numberPhase_ = 1;
        state_ = State::Digit;
        return p + 1;
      }
      EmitNumber();
      state_ = State::Whitespace;
      return p;
    case State::AfterFraction:
      if (c == 'e' || c == 'E') {
        AppendNumber(c);
        state_ = State::ExponentSign;
        return p + 1;
      }
      EmitNumber();
      state_ = State::Whitespace;
      return p;
    case State::ExponentSign:
      if (c == '+' || c == '-') {
        AppendNumber(c);
        numberPhase_ = 2;
        state_ = State::Digit;
        return p + 1;
      }
      if (JsonIsDigit(c)) {
        numberPhase_ = 2;
        state_ = State::Digit;
        return p;
      }
      throw InvalidJSON();
  }
  throw InvalidJSON();
}

void JSONParser::End() {
  // Input shorter than three bytes never left Bom, so the held bytes are replayed now.
  if (state_ == State::Bom) {
    state_ = State::Whitespace;
    const unsigned char held[3] = {bom_[0], bom_[1], bom_[2]};
    const char* h = reinterpret_cast<const char*>(held);
    Receive(h, h + bomCount_);
  }
  // A trailing number has no following byte to end it, so it is emitted here.
  if (stack_.empty() &&
      (state_ == State::Digits || state_ == State::AfterInteger || state_ == State::AfterFraction)) {
    // A number at the end in phase 2 (an exponent) is complete too: emit what the digits made.
    EmitNumber();
    receiver_->End();
    return;
  }
  if (stack_.empty() && state_ == State::Whitespace) {
    receiver_->End();
    return;
  }
  // Anything else is an error: an open container or string, a number missing digits, or empty
  // input.
  throw InvalidJSON();
}

// The pump drives the parser through a TextEncodingDataLabeller for UTF8, and the maker builds the
// value from the parser's events.
JSONValuePtr ParseJSON(DataReader& reader) {
  JSONValueMaker maker;
  JSONParser parser(&maker);
  TextEncodingDataLabeller<UTF8> labeller(parser);
  PumpReaderToReceiver(reader, labeller);
  return maker.Result();
}

JSONValuePtr ParseJSONFile(const FileLocation& location) {
  FileReadingPath path(location);
  FileReader reader(path);
  return ParseJSON(reader);
}

JSONValuePtr ParseJSONText(TextRange text) {
  ConstDataReader reader(text);
  return ParseJSON(reader);
}
