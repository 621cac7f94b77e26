#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/Int128.h"
#include "text/DataStreams.h"
#include "text/TextRange.h"

// Three-way comparison of a NUL-terminated text with a range, bytes as unsigned values; the end of
// the range counts as a NUL, so a word that is a prefix of another sorts first.
int CompareCStringToRange(const char* text, TextRange range);

// The character sets by which the lexers choose a lexeme for the first byte of a run.
extern const AsciiCharSet LexerDigitSet;
extern const AsciiCharSet LexerLetterSet;
extern const AsciiCharSet LexerWhitespaceSet;
extern const AsciiCharSet LexerDecimalSet;  // digits and "."
extern const AsciiCharSet LexerAnyByteSet;

class EndLexemeAcceptor {
 public:
  virtual ~EndLexemeAcceptor() = default;
  virtual void Begin() {}
  virtual void End(std::uint32_t position) = 0;
};

class NumeralLexemeAcceptor {
 public:
  virtual ~NumeralLexemeAcceptor() = default;
  virtual void Numeral(std::uint32_t start, std::uint32_t end, const UInt128& value) = 0;
  virtual void NumeralTooLarge(std::uint32_t start, std::uint32_t end) = 0;
};

class FloatingPointNumeralLexemeAcceptor {
 public:
  virtual ~FloatingPointNumeralLexemeAcceptor() = default;
  virtual void Number(double value) = 0;
};

class TimeNumeralLexemeAcceptor {
 public:
  virtual ~TimeNumeralLexemeAcceptor() = default;
  virtual void OneDigit(std::uint32_t value) = 0;
  virtual void TwoDigits(std::uint32_t value) = 0;
  virtual void ThreeDigits(std::uint32_t value) = 0;
  virtual void FourDigits(std::uint32_t value) = 0;
  virtual void OtherLength() = 0;
};

class CharacterLexemeAcceptor {
 public:
  virtual ~CharacterLexemeAcceptor() = default;
  virtual void Character(std::uint32_t start, std::uint32_t end, char byte) = 0;
};

class TextLexemeAcceptor {
 public:
  virtual ~TextLexemeAcceptor() = default;
  // One piece of the run per chunk it spans.
  virtual void Text(std::uint32_t start, std::uint32_t position, const char* pieceBegin, const char* pieceEnd) = 0;
  virtual void TextEnd(std::uint32_t start, std::uint32_t endPosition) = 0;
};

class WordLexemeAcceptor {
 public:
  virtual ~WordLexemeAcceptor() = default;
  virtual void Word(std::uint32_t start, std::uint32_t end, TextRange text) = 0;
  virtual void WordTooLong(std::uint32_t start, std::uint32_t end) = 0;
};

template <class T>
class ReservedWordAcceptor {
 public:
  virtual ~ReservedWordAcceptor() = default;
  virtual void Reserved(std::uint32_t start, std::uint32_t end, T value) = 0;
  virtual void Unknown(std::uint32_t start, std::uint32_t end, TextRange text) = 0;
  virtual void TooLong(std::uint32_t start, std::uint32_t end) = 0;
};

// A run of input bytes of one kind. Consume takes the longest run from the input that belongs to
// the lexeme; a run that stops before the end of the chunk is complete and delivered at once, one
// that reaches the end keeps its state for the next chunk.
class Lexeme {
 public:
  virtual ~Lexeme() = default;
  virtual void Begin(std::uint32_t start) = 0;
  virtual void Consume(std::uint32_t start, std::uint32_t position, TextRange& input) = 0;
  virtual void Finish(std::uint32_t start, std::uint32_t endPosition) = 0;
};

// A DataReceiver that cuts pushed text into lexemes without buffering it.
class Lexer : public DataReceiver {
 public:
  explicit Lexer(EndLexemeAcceptor& endAcceptor) : endAcceptor_(endAcceptor) {}

  void Begin() override;
  void Receive(const char* begin, const char* end) override;
  void End() override;

  std::uint32_t Position() const { return position_; }

 protected:
  virtual Lexeme& LexemeFor(unsigned char first) = 0;

 private:
  void StartLexeme(const char* at, std::uint32_t start);

  Lexeme* current_ = nullptr;
  std::uint32_t start_ = 0;
  std::uint32_t position_ = 0;
  EndLexemeAcceptor& endAcceptor_;
};

class NumeralLexeme : public Lexeme {
 public:
  explicit NumeralLexeme(NumeralLexemeAcceptor& acceptor) : acceptor_(acceptor) {}
  void Begin(std::uint32_t start) override;
  void Consume(std::uint32_t start, std::uint32_t position, TextRange& input) override;
  void Finish(std::uint32_t start, std::uint32_t endPosition) override;

 private:
  void Deliver(std::uint32_t start, std::uint32_t end);

  NumeralLexemeAcceptor& acceptor_;
  UInt128 value_;
  bool overflow_ = false;
};

class FloatingPointNumeralLexeme : public Lexeme {
 public:
  explicit FloatingPointNumeralLexeme(FloatingPointNumeralLexemeAcceptor& acceptor) : acceptor_(acceptor) {}
  void Begin(std::uint32_t start) override;
  void Consume(std::uint32_t start, std::uint32_t position, TextRange& input) override;
  void Finish(std::uint32_t start, std::uint32_t endPosition) override;

 private:
  FloatingPointNumeralLexemeAcceptor& acceptor_;
  double value_ = 0;
  double scale_ = 1;
  bool pointSeen_ = false;
};

class TimeNumeralLexeme : public Lexeme {
 public:
  explicit TimeNumeralLexeme(TimeNumeralLexemeAcceptor& acceptor) : acceptor_(acceptor) {}
  void Begin(std::uint32_t start) override;
  void Consume(std::uint32_t start, std::uint32_t position, TextRange& input) override;
  void Finish(std::uint32_t start, std::uint32_t endPosition) override;

 private:
  void Deliver();

  TimeNumeralLexemeAcceptor& acceptor_;
  std::uint32_t value_ = 0;
  std::uint32_t digits_ = 0;
};

// Exactly one byte.
class CharacterLexeme : public Lexeme {
 public:
  explicit CharacterLexeme(CharacterLexemeAcceptor& acceptor) : acceptor_(acceptor) {}
  void Begin(std::uint32_t) override {}
  void Consume(std::uint32_t start, std::uint32_t position, TextRange& input) override;
  void Finish(std::uint32_t, std::uint32_t) override {}

 private:
  CharacterLexemeAcceptor& acceptor_;
};

class TextLexeme : public Lexeme {
 public:
  TextLexeme(const AsciiCharSet& set, TextLexemeAcceptor& acceptor) : set_(set), acceptor_(acceptor) {}
  void Begin(std::uint32_t) override {}
  void Consume(std::uint32_t start, std::uint32_t position, TextRange& input) override;
  void Finish(std::uint32_t start, std::uint32_t endPosition) override;

 private:
  const AsciiCharSet& set_;
  TextLexemeAcceptor& acceptor_;
};

class IgnoredTextLexeme : public Lexeme {
 public:
  explicit IgnoredTextLexeme(const AsciiCharSet& set) : set_(set) {}
  void Begin(std::uint32_t) override {}
  void Consume(std::uint32_t start, std::uint32_t position, TextRange& input) override;
  void Finish(std::uint32_t, std::uint32_t) override {}

 private:
  const AsciiCharSet& set_;
};

// A run of bytes of a set, passed through an optional filter into a small buffer owned by the
// caller. A buffer of n bytes takes words of at most n - 1 bytes; longer runs are too long.
class WordLexeme : public Lexeme {
 public:
  WordLexeme(const AsciiCharSet& set, char* buffer, std::size_t size, DataFilter* filter,
             WordLexemeAcceptor& acceptor)
      : set_(set), filter_(filter), acceptor_(acceptor), buffer_(buffer), write_(buffer), bufferEnd_(buffer + size) {}
  void Begin(std::uint32_t start) override;
  void Consume(std::uint32_t start, std::uint32_t position, TextRange& input) override;
  void Finish(std::uint32_t start, std::uint32_t endPosition) override;

 private:
  void Deliver(std::uint32_t start, std::uint32_t end);

  const AsciiCharSet& set_;
  DataFilter* filter_;
  WordLexemeAcceptor& acceptor_;
  char* buffer_;
  char* write_;
  char* bufferEnd_;
};

// Rows of a lower-case word and a value, sorted by CompareCStringToRange and ended by a row
// without a word.
template <class T>
struct ReservedWordRow {
  const char* word;
  T value;
};

template <class T>
class ReservedWordTable {
 public:
  explicit ReservedWordTable(const ReservedWordRow<T>* rows) : rows_(rows) {
    while (rows_[count_].word) ++count_;
  }
  const ReservedWordRow<T>* Find(TextRange word) const {
    std::size_t low = 0;
    std::size_t high = count_;
    while (low < high) {
      const std::size_t mid = low + (high - low) / 2;
      const int c = CompareCStringToRange(rows_[mid].word, word);
      if (c == 0) return &rows_[mid];
      if (c < 0) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    return nullptr;
  }
  std::size_t Count() const { return count_; }

 private:
  const ReservedWordRow<T>* rows_;
  std::size_t count_ = 0;
};

// The acceptor base comes first so that it exists when the word lexeme is given it.
template <class T>
class ReservedWordLexeme : private WordLexemeAcceptor, public WordLexeme {
 public:
  static constexpr std::size_t kMaxBufferSize = 16;

  // A buffer of `bufferSize` bytes takes words of at most bufferSize - 1 letters.
  ReservedWordLexeme(const AsciiCharSet& set, std::size_t bufferSize, const ReservedWordTable<T>& table,
                     DataFilter* filter, ReservedWordAcceptor<T>& acceptor)
      : WordLexeme(set, buffer_, bufferSize < kMaxBufferSize ? bufferSize : kMaxBufferSize, filter, *this),
        table_(table),
        acceptor_(acceptor) {}

 private:
  void Word(std::uint32_t start, std::uint32_t end, TextRange text) override {
    if (const ReservedWordRow<T>* row = table_.Find(text)) {
      acceptor_.Reserved(start, end, row->value);
    } else {
      acceptor_.Unknown(start, end, text);
    }
  }
  void WordTooLong(std::uint32_t start, std::uint32_t end) override { acceptor_.TooLong(start, end); }

  char buffer_[kMaxBufferSize];
  const ReservedWordTable<T>& table_;
  ReservedWordAcceptor<T>& acceptor_;
};
