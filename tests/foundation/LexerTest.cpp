/*
 * Checks that the lexer delivers the same lexemes however its input is split into chunks. A
 * recorder turns each acceptor callback into one token of a log string. A small lexer picks its
 * lexeme from the first byte of each run. SameOutcomeForEveryChunking builds a fresh recorder and
 * lexer for every chunk size, so every chunking must yield one log, and that log must equal the
 * expected string. A second test fixes how CompareCStringToRange orders a C string against a
 * range.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/Lexer.h"
#include "support/ChunkedFeed.h"
#include "text/TextOperations.h"

namespace {

// Writes every delivery into a log, so chunkings can be compared event by event.
class LexerTestRecorder : public NumeralLexemeAcceptor,
                          public CharacterLexemeAcceptor,
                          public WordLexemeAcceptor,
                          public TextLexemeAcceptor,
                          public ReservedWordAcceptor<int>,
                          public EndLexemeAcceptor {
 public:
  // Every token is a kind letter, the half-open byte span [s,e), and a payload. For example,
  // "00012" yields "N[0,5)12 ": the span covers the leading zeros, but the value does not.
  void Numeral(std::uint32_t s, std::uint32_t e, const UInt128& v) override {
    log += "N" + Span(s, e) + UInt128DecimalText(v) + " ";
  }
  void NumeralTooLarge(std::uint32_t s, std::uint32_t e) override { log += "N" + Span(s, e) + "too-large "; }
  void Character(std::uint32_t s, std::uint32_t e, char c) override { log += "C" + Span(s, e) + c + " "; }
  void Word(std::uint32_t s, std::uint32_t e, TextRange t) override { log += "W" + Span(s, e) + t.Str() + " "; }
  void WordTooLong(std::uint32_t s, std::uint32_t e) override { log += "W" + Span(s, e) + "too-long "; }
  // A text run can arrive in several pieces when the input is chunked, so the pieces are joined
  // here and written to the log only once TextEnd reports the run's span.
  void Text(std::uint32_t, std::uint32_t, const char* b, const char* e) override { text += std::string(b, e); }
  void TextEnd(std::uint32_t s, std::uint32_t e) override { log += "T" + Span(s, e) + text + " "; }
  void Reserved(std::uint32_t s, std::uint32_t e, int v) override { log += "R" + Span(s, e) + std::to_string(v) + " "; }
  void Unknown(std::uint32_t s, std::uint32_t e, TextRange t) override { log += "U" + Span(s, e) + t.Str() + " "; }
  void TooLong(std::uint32_t s, std::uint32_t e) override { log += "L" + Span(s, e) + " "; }
  // Clearing both strings here means a lexer restarted on the same recorder starts from an empty
  // log and an empty text run.
  void Begin() override {
    log.clear();
    text.clear();
  }
  // End writes no trailing space, so every expected log ends in "E" followed by the input length.
  void End(std::uint32_t position) override { log += "E" + std::to_string(position); }

  std::string log;
  std::string text;

 private:
  static std::string Span(std::uint32_t s, std::uint32_t e) {
    return "[" + std::to_string(s) + "," + std::to_string(e) + ")";
  }
};

// The rows are sorted with a prefix before its extension, the order the last test checks for
// CompareCStringToRange. A row with a null name ends the table.
const ReservedWordRow<int> kLexerTestWords[] = {{"day", 1}, {"days", 2}, {nullptr, 0}};

// Numerals, blanks, letters as plain words (4-byte buffer), reserved words after "@", "#" starts a
// text run to the end, anything else is a character.
class LexerTestLexer : public Lexer {
 public:
  // With the 4-byte word buffer, "jan" fits and "june" is reported too long. With the limit of 5
  // for reserved words, "days" is looked up and "daysx" goes to TooLong.
  explicit LexerTestLexer(LexerTestRecorder& r)
      : Lexer(r),
        numerals_(r),
        characters_(r),
        blanks_(LexerWhitespaceSet),
        words_(LexerLetterSet, buffer_, sizeof buffer_, nullptr, r),
        reserved_(LexerLetterSet, 5, table_, &SharedCaseLoweringFilter(), r),
        rest_(LexerAnyByteSet, r),
        table_(kLexerTestWords) {}

 protected:
  // afterAt_ changes only when a byte falls through to characters_. It therefore stays set across
  // numerals, blanks and letters until the next character byte. That is why "@Days" and "@dai"
  // both reach the reserved-word lexeme.
  Lexeme& LexemeFor(unsigned char c) override {
    if (LexerDigitSet.Contains(c)) return numerals_;
    if (LexerWhitespaceSet.Contains(c)) return blanks_;
    // The cast gives the conditional operator one common type, because the two lexeme members have
    // different classes.
    if (LexerLetterSet.Contains(c)) return afterAt_ ? static_cast<Lexeme&>(reserved_) : words_;
    if (c == '#') return rest_;
    afterAt_ = c == '@';
    return characters_;
  }

 private:
  char buffer_[4];
  bool afterAt_ = false;
  NumeralLexeme numerals_;
  CharacterLexeme characters_;
  IgnoredTextLexeme blanks_;
  WordLexeme words_;
  ReservedWordLexeme<int> reserved_;
  TextLexeme rest_;
  ReservedWordTable<int> table_;
};

}  // namespace

TEST(LexerTest, LexemesAreTheSameForEveryChunking) {
  const struct {
    const char* text;
    const char* log;
  } kCases[] = {
      {"340282366920938463463374607431768211455", "N[0,39)340282366920938463463374607431768211455 E39"},
      {"340282366920938463463374607431768211456", "N[0,39)too-large E39"},
      {"00012,x", "N[0,5)12 C[5,6), W[6,7)x E7"},
      {"jan june", "W[0,3)jan W[4,8)too-long E8"},
      {"@Days @dai @daysx", "C[0,1)@ R[1,5)2 C[6,7)@ U[7,10)dai C[11,12)@ L[12,17) E17"},
      {"1 #a, 2\n", "N[0,1)1 T[2,8)#a, 2\n E8"},
      {"", "E0"},
      {"::", "C[0,1): C[1,2): E2"},
  };
  // Cases cover the 128-bit limit (2^128 - 1 fits, one more is too large), leading zeros, the
  // word-buffer limit, case-folded reserved words with unknown and overlong ones, a "#" run that
  // takes the rest of the input, empty input and adjacent characters.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // A fresh recorder and lexer per chunk size keep state from leaking from one chunking into the
    // next.
    const std::string log = SameOutcomeForEveryChunking(CStringRange(c.text), [](TextRange text, std::size_t chunk) {
      LexerTestRecorder recorder;
      LexerTestLexer lexer(recorder);
      SendInChunks(lexer, text, chunk);
      return recorder.log;
    });
    EXPECT_EQ(log, c.log);
  }
}

// A string that is a prefix of the other sorts first.
TEST(LexerTest, CompareCStringToRangeSortsPrefixesFirst) {
  EXPECT_EQ(CompareCStringToRange("day", LiteralRange("day")), 0);
  EXPECT_LT(CompareCStringToRange("day", LiteralRange("days")), 0);
  EXPECT_GT(CompareCStringToRange("days", LiteralRange("day")), 0);
  EXPECT_LT(CompareCStringToRange("a", LiteralRange("\xE9")), 0);  // bytes compare unsigned
  // An empty range sorts before any non-empty C string.
  EXPECT_GT(CompareCStringToRange("a", TextRange()), 0);
}
