/*
 * Converts interval text such as "2 days, 01:30:00" to signed microseconds and back. IntervalLexer
 * splits the text and calls IntervalParser, which feeds grammar symbols to a ProductionParser; the
 * grammar's reductions call back into IntervalAutomaton, which folds the days and clock parts into
 * seconds on a small stack of doubles. Result then scales the top of that stack to microseconds.
 * FormatInterval writes the reverse form, and MastheadPeriodMaker separately maps a few named
 * periods to microseconds.
 */
#include "foundation/IntervalExpression.h"

#include <cmath>
#include <limits>

#include "foundation/Numerals.h"
#include "text/TextOperations.h"

using namespace IntervalLanguage;

namespace {

IntervalRPNSemantics& IntervalSemanticsOf(ProductionSemantics& s) { return static_cast<IntervalRPNSemantics&>(s); }

struct IntervalGrammarHolder {
  ProductionGrammar grammar{SymbolCount, End};
  IntervalGrammarHolder() {
    // Trace of "2 days, 01:30:00": Number Day reduces 2 to 172800, the clock reduces 1, 30, 0 to
    // 5400, and Add leaves 178200 seconds. The days value plus the three clock numbers is the
    // deepest the stack gets, four entries.
    grammar.Add({Number, Day}, Days, [](ProductionSemantics& s) { IntervalSemanticsOf(s).DaysToSeconds(); });
    grammar.Add({Number, Colon, Number, Colon, Number}, Clock,
                [](ProductionSemantics& s) { IntervalSemanticsOf(s).ClockToSeconds(); });
    grammar.Add({Days, Comma, Clock}, Interval, [](ProductionSemantics& s) { IntervalSemanticsOf(s).Add(); });
    grammar.Add({Days}, Interval);
    grammar.Add({Clock}, Interval);
    // A leading '-' negates the whole interval, days and clock together; '+' or no sign leaves it
    // as it is.
    grammar.Add({Minus, Interval}, End, [](ProductionSemantics& s) { IntervalSemanticsOf(s).Negate(); });
    grammar.Add({Plus, Interval}, End);
    grammar.Add({Interval}, End);
  }
};

// "day" sorts before "days" because the end of the shorter word compares as a NUL; the row without
// a word ends the table.
const ReservedWordRow<PartOfSpeech> kIntervalReservedRows[] = {{"day", Day}, {"days", Day}, {nullptr, Number}};

// Calls both accessors during static initialization, so their function-local tables exist before
// the first parse.
[[maybe_unused]] const bool kIntervalTablesBuilt = (IntervalGrammar(), IntervalReservedWords(), true);

constexpr std::uint64_t kIntervalMicrosecondsPerSecond = 1000000;
constexpr std::uint64_t kIntervalMicrosecondsPerDay = 86400 * kIntervalMicrosecondsPerSecond;

// A piece of text that is cut when the range runs out.
void IntervalWritePiece(OutputRange& out, TextRange piece) {
  // Only as many bytes as there is room for are appended, so a piece is cut short rather than
  // raising.
  const std::size_t n = std::min(piece.size(), out.Room());
  out.Append(piece.begin(), piece.begin() + n);
}

struct IntervalPeriod {
  const char* name;
  std::int64_t seconds;
};

// Sorted by name for the binary search.
constexpr IntervalPeriod kIntervalPeriods[] = {
    {"day", 86400},         {"eight hours", 28800},  {"fifteen minutes", 900}, {"half day", 43200},
    {"half hour", 1800},    {"hour", 3600},          {"month", 2592000},       {"two days", 172800},
    {"two months", 5184000}, {"two weeks", 1209600}, {"week", 604800},
};

}  // namespace

const ProductionGrammar& IntervalGrammar() {
  static const IntervalGrammarHolder holder;
  return holder.grammar;
}

const ReservedWordTable<PartOfSpeech>& IntervalReservedWords() {
  static const ReservedWordTable<PartOfSpeech> table(kIntervalReservedRows);
  return table;
}

void IntervalAutomaton::DaysToSeconds() { stack_.Top() *= 86400; }

void IntervalAutomaton::ClockToSeconds() {
  const double seconds = stack_.Pop();
  const double minutes = stack_.Pop();
  double& hours = stack_.Top();
  // Combines the three values in place on the deepest one: hours 1, minutes 30, seconds 0 give (60
  // + 30) * 60 + 0 = 5400.
  hours = (hours * 60 + minutes) * 60 + seconds;
}

void IntervalAutomaton::Add() {
  const double top = stack_.Pop();
  stack_.Top() += top;
}

void IntervalAutomaton::Negate() { stack_.Top() = -stack_.Top(); }

std::int64_t IntervalAutomaton::Result() {
  const double us = stack_.Top() * 1e6;
  // NaN compares false with both limits below, so it has to be caught first; it reads as 0.
  if (std::isnan(us)) return 0;
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (us >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (us <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(us);
}

IntervalParser::IntervalParser(IntervalRPNSemantics& semantics)
    : engine_(IntervalGrammar(), semantics), semantics_(semantics) {}

void IntervalParser::Number(double value) {
  // The Number symbol goes to the engine before its value goes onto the semantic stack, and
  // engine_.Push follows; reserved words and punctuation carry no value and use ShiftAndPush in
  // one call.
  engine_.Shift(IntervalLanguage::Number);
  semantics_.Push(value);
  engine_.Push();
}

void IntervalParser::Reserved(std::uint32_t, std::uint32_t, PartOfSpeech value) { engine_.ShiftAndPush(value); }
// A word outside the table, or one longer than four letters given the lexer's 5-byte buffer, ends
// the parse with ParsingFailure.
void IntervalParser::Unknown(std::uint32_t, std::uint32_t, TextRange) { throw ParsingFailure(); }
void IntervalParser::TooLong(std::uint32_t, std::uint32_t) { throw ParsingFailure(); }

void IntervalParser::Character(std::uint32_t, std::uint32_t, char byte) {
  switch (byte) {
    case ':': return engine_.ShiftAndPush(Colon);
    case ',': return engine_.ShiftAndPush(Comma);
    case '+': return engine_.ShiftAndPush(Plus);
    case '-': return engine_.ShiftAndPush(Minus);
    // Any byte that is not whitespace, a letter, a digit or '.' and is none of these four is an
    // error.
    default: throw ParsingFailure();
  }
}

void IntervalParser::Begin() { engine_.Reset(); }
void IntervalParser::End(std::uint32_t) { engine_.Finish(); }

// The word buffer of 5 bytes admits "day" and "days"; words pass through SharedCaseLoweringFilter
// before the table lookup.
IntervalLexer::IntervalLexer(IntervalParser& parser)
    : Lexer(parser),
      whitespace_(LexerWhitespaceSet),
      words_(LexerLetterSet, 5, IntervalReservedWords(), &SharedCaseLoweringFilter(), parser),
      numbers_(parser),
      characters_(parser) {}

Lexeme& IntervalLexer::LexemeFor(unsigned char first) {
  // Checked in this order; a byte in none of the three sets, such as ':' or '-', becomes a
  // one-byte CharacterLexeme.
  if (LexerWhitespaceSet.Contains(first)) return whitespace_;
  if (LexerLetterSet.Contains(first)) return words_;
  if (LexerDecimalSet.Contains(first)) return numbers_;
  return characters_;
}

std::int64_t ParseIntervalText(TextRange text) {
  IntervalAutomaton automaton;
  IntervalParser parser(automaton);
  IntervalLexer lexer(parser);
  // Begin resets the lexer and, through it, the parser's engine; End finishes the last lexeme and
  // then the engine, and their exceptions propagate to the caller.
  lexer.Begin();
  lexer.Receive(text.begin(), text.end());
  lexer.End();
  // Reads the value left on top of the automaton's stack after the last reduction.
  return automaton.Result();
}

std::unique_ptr<std::int64_t> ParseIntervalWithUnits(TextRange text) {
  try {
    return std::make_unique<std::int64_t>(ParseIntervalText(text));
  } catch (...) {  // any failure to read means "no interval"
    return nullptr;
  }
}

void FormatInterval(OutputRange& out, std::int64_t microseconds) {
  // The cast keeps the bit pattern; for a negative input the unsigned negation below gives its
  // magnitude, so -2^63 becomes 2^63, which int64 cannot hold.
  std::uint64_t rest = static_cast<std::uint64_t>(microseconds);
  if (microseconds < 0) {
    out.Put('-');
    rest = 0 - rest;  // also right for the most negative value
  }
  // Example 90061000000 microseconds: one whole day leaves 3661000000, that is 3661 seconds,
  // written as hours 1, minutes 1, seconds 1 after "1 day, ".
  const std::uint64_t days = rest / kIntervalMicrosecondsPerDay;
  rest %= kIntervalMicrosecondsPerDay;
  if (days >= 1) {
    IntervalWritePiece(out, FormatUnsigned64(days, 1));
    IntervalWritePiece(out, days == 1 ? LiteralRange(" day") : LiteralRange(" days"));
    // An exact number of days ends without a clock part; with no whole day the clock is always
    // written, so zero gives the clock alone.
    if (rest == 0) return;
    IntervalWritePiece(out, LiteralRange(", "));
  }
  const std::uint64_t seconds = rest / kIntervalMicrosecondsPerSecond;
  const std::uint64_t fraction = rest % kIntervalMicrosecondsPerSecond;
  IntervalWritePiece(out, FormatUnsigned64(seconds / 3600, 2));
  out.Put(':');
  IntervalWritePiece(out, FormatUnsigned64(seconds / 60 % 60, 2));
  out.Put(':');
  IntervalWritePiece(out, FormatUnsigned64(seconds % 60, 2));
  if (fraction == 0) return;
  out.Put('.');
  // The fraction is written as fraction / 1000 and then fraction % 1000, the second only when
  // nonzero: 250000 writes 250 and stops, 1500 writes 1 then 500.
  IntervalWritePiece(out, FormatUnsigned64(fraction / 1000, 3));
  if (fraction % 1000 != 0) IntervalWritePiece(out, FormatUnsigned64(fraction % 1000, 3));
}

ConstData<33> FormatIntervalText(std::int64_t microseconds) {
  // The longest text, for the most negative value, is 32 bytes: "-", the nine digits 106751991, "
  // days, ", eight clock bytes and seven fraction bytes.
  ConstData<33> text;
  OutputRange out(text.Buffer(), ConstData<33>::Capacity());
  FormatInterval(out, microseconds);
  text.SetLength(static_cast<std::uint32_t>(out.WrittenSize()));
  return text;
}

void MastheadPeriodMaker::Begin() { length_ = 0; }

void MastheadPeriodMaker::Receive(const char* begin, const char* end) {
  // Lower-cases as it copies and drops bytes past the 16th, so text arriving over several chunks
  // is joined into one name.
  for (const char* p = begin; p < end && length_ < sizeof text_; ++p) {
    text_[length_++] = static_cast<char>(AsciiLower(static_cast<unsigned char>(*p)));
  }
}

void MastheadPeriodMaker::End() {
  const TextRange text(text_, length_);
  // One day is the answer for any text not in the table, including empty text.
  std::int64_t seconds = 86400;
  std::size_t low = 0;
  std::size_t high = std::size(kIntervalPeriods);
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    // Binary search over kIntervalPeriods sorted by the same comparison: "Two Weeks" lowers to
    // "two weeks" and gives 1209600 seconds.
    const int c = CompareCStringToRange(kIntervalPeriods[mid].name, text);
    if (c == 0) {
      seconds = kIntervalPeriods[mid].seconds;
      break;
    }
    if (c < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  // Scaled to microseconds only here; without a result pointer the lookup has no effect.
  if (result_) *result_ = seconds * 1000000;
}
