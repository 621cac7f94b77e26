#pragma once

#include <cstdint>
#include <memory>

#include "foundation/Grammar.h"
#include "foundation/Lexer.h"
#include "text/ConstData.h"
#include "text/DataStreams.h"

namespace IntervalLanguage {
enum PartOfSpeech : int {
  Number = 0,
  Day = 1,
  Colon = 2,
  Comma = 3,
  Plus = 4,
  Minus = 5,
  Days = 6,
  Clock = 7,
  Interval = 8,
  End = 9,
  SymbolCount = 10
};
}  // namespace IntervalLanguage

const ProductionGrammar& IntervalGrammar();
const ReservedWordTable<IntervalLanguage::PartOfSpeech>& IntervalReservedWords();

class IntervalRPNSemantics : public ProductionSemantics {
 public:
  void Reset() override = 0;
  virtual void Push(double value) = 0;
  virtual void DaysToSeconds() = 0;
  virtual void ClockToSeconds() = 0;
  virtual void Add() = 0;
  virtual void Negate() = 0;
};

// Evaluates an interval in seconds on a stack of four values.
class IntervalAutomaton : public IntervalRPNSemantics {
 public:
  void Reset() override { stack_.Clear(); }
  void Push(double value) override { stack_.Push(value); }
  void DaysToSeconds() override;
  void ClockToSeconds() override;
  void Add() override;
  void Negate() override;

  // The top in microseconds, truncated toward zero; beyond the 64-bit range the nearest limit.
  std::int64_t Result();

 private:
  FixedValueStack<double, 4> stack_;
};

class IntervalLexemeAcceptor {
 public:
  virtual ~IntervalLexemeAcceptor() = default;
};

class IntervalParser : public IntervalLexemeAcceptor,
                       public ReservedWordAcceptor<IntervalLanguage::PartOfSpeech>,
                       public FloatingPointNumeralLexemeAcceptor,
                       public CharacterLexemeAcceptor,
                       public EndLexemeAcceptor {
 public:
  explicit IntervalParser(IntervalRPNSemantics& semantics);

  void Number(double value) override;
  void Reserved(std::uint32_t start, std::uint32_t end, IntervalLanguage::PartOfSpeech value) override;
  void Unknown(std::uint32_t start, std::uint32_t end, TextRange text) override;
  void TooLong(std::uint32_t start, std::uint32_t end) override;
  void Character(std::uint32_t start, std::uint32_t end, char byte) override;
  void Begin() override;
  void End(std::uint32_t position) override;

 private:
  ProductionParser engine_;
  IntervalRPNSemantics& semantics_;
};

class IntervalLexer : public Lexer {
 public:
  explicit IntervalLexer(IntervalParser& parser);

 protected:
  Lexeme& LexemeFor(unsigned char first) override;

 private:
  IgnoredTextLexeme whitespace_;
  ReservedWordLexeme<IntervalLanguage::PartOfSpeech> words_;
  FloatingPointNumeralLexeme numbers_;
  CharacterLexeme characters_;
};

// "[-|+][N day[s][, ]]HH:MM:SS[.fraction]" in microseconds; raises ParsingFailure or StackFull.
std::int64_t ParseIntervalText(TextRange text);
// The same, or none when reading raises anything.
std::unique_ptr<std::int64_t> ParseIntervalWithUnits(TextRange text);

// Writes the interval text into the caller's range; pieces that do not fit are cut, a "-", ":" or
// "." that finds the range full raises DataOverflow.
void FormatInterval(OutputRange& out, std::int64_t microseconds);
ConstData<33> FormatIntervalText(std::int64_t microseconds);

// Reads a named period of a masthead header ("week", "two days", ...) into microseconds; any other
// text is one day.
class MastheadPeriodMaker : public DataReceiver {
 public:
  MastheadPeriodMaker() = default;
  explicit MastheadPeriodMaker(std::int64_t* result) : result_(result) {}

  void SetResult(std::int64_t* result) { result_ = result; }
  void Begin() override;
  void Receive(const char* begin, const char* end) override;
  void End() override;

 private:
  char text_[16];
  std::size_t length_ = 0;
  std::int64_t* result_ = nullptr;
};
