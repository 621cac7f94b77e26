/*
 * Parses mail-header style date and time text into checked Date, TimeOfDay or DateTime values.
 * Each parse builds a fresh TimeLexer, TimeParser and TimeAutomaton. The lexer sends words,
 * numerals and punctuation to the parser, which shifts the matching symbols into a shared
 * ProductionGrammar. Each word or numeral also pushes its value onto the automaton's stack. The
 * grammar's actions pop those values to build the date, the time and the zone, and a check
 * function then validates the parts and raises an InvalidTime subclass for any that is wrong. The
 * grammars and the reserved-word table are built once and shared by every parse.
 */
#include "foundation/TimeExpression.h"

#include "text/TextOperations.h"


using namespace TimeLanguage;

namespace {

// The grammars here only ever run with a TimeAutomaton, so the downcast holds; any other
// ProductionSemantics given to these grammars would break it.
TimeRPNSemantics& TimeSemanticsOf(ProductionSemantics& s) { return static_cast<TimeRPNSemantics&>(s); }

void TimeAddCentury(ProductionSemantics& s) { TimeSemanticsOf(s).AddCentury(); }
void TimeMakeDate(ProductionSemantics& s) { TimeSemanticsOf(s).MakeDate(); }
void TimeCheckDayName(ProductionSemantics& s) { TimeSemanticsOf(s).CheckDayName(); }
void TimeMakeTimeHMS(ProductionSemantics& s) { TimeSemanticsOf(s).MakeTimeHMS(); }
void TimeMakeTimeHM(ProductionSemantics& s) { TimeSemanticsOf(s).MakeTimeHM(); }
void TimeSetZoneSeconds(ProductionSemantics& s) { TimeSemanticsOf(s).SetZoneSeconds(); }
void TimeSetZonePlus(ProductionSemantics& s) { TimeSemanticsOf(s).SetZonePlus(); }
void TimeSetZoneMinus(ProductionSemantics& s) { TimeSemanticsOf(s).SetZoneMinus(); }

// Productions shared by the date-time and date grammars: month and year, then the date.
void TimeAddDateProductions(ProductionGrammar& g) {
  // A three- or four-digit year is kept as written; only a two-digit one gets a century. Example:
  // "7 Mar 98" pushes 7, 3 and 98; AddCentury turns 98 into 1998, and MakeDate pops 1998, 3 and 7.
  g.Add({MonthName, FourDigitNumeral}, MonthAndYear);
  g.Add({MonthName, ThreeDigitNumeral}, MonthAndYear);
  g.Add({MonthName, TwoDigitNumeral}, MonthAndYear, TimeAddCentury);
  g.Add({OneDigitNumeral, MonthAndYear}, DateSymbol, TimeMakeDate);
  g.Add({TwoDigitNumeral, MonthAndYear}, DateSymbol, TimeMakeDate);
}

// Each grammar knows all SymbolCount symbols and is complete when it reduces to End.
struct TimeGrammars {
  ProductionGrammar dateTime{SymbolCount, End};
  ProductionGrammar date{SymbolCount, End};
  ProductionGrammar timeOfDay{SymbolCount, End};

  TimeGrammars() {
    TimeAddDateProductions(dateTime);
    // MakeDate has already popped the date's three values when DateSymbol is reduced, which leaves
    // the day name's value on top for CheckDayName. Example: "Tue, 3 Mar 1998" pushes 2, 3, 3,
    // 1998 and leaves 2.
    dateTime.Add({DayName, Comma, DateSymbol}, DatedDay, TimeCheckDayName);
    dateTime.Add({DateSymbol}, DatedDay);
    // This grammar needs a two-digit hour, while the time-of-day grammar also takes one digit.
    // HourAndMinute has no action, so the hour and minute stay on the stack for the time actions.
    dateTime.Add({TwoDigitNumeral, Colon, TwoDigitNumeral}, HourAndMinute);
    dateTime.Add({HourAndMinute, Colon, TwoDigitNumeral}, TimeOfDaySymbol, TimeMakeTimeHMS);
    dateTime.Add({HourAndMinute}, TimeOfDaySymbol, TimeMakeTimeHM);
    // A numeric zone is a four-digit numeral read as hhmm; see SetZonePlus for the arithmetic.
    dateTime.Add({DatedDay, TimeOfDaySymbol, Plus, FourDigitNumeral}, End, TimeSetZonePlus);
    dateTime.Add({DatedDay, TimeOfDaySymbol, Minus, FourDigitNumeral}, End, TimeSetZoneMinus);
    dateTime.Add({DatedDay, TimeOfDaySymbol, ZoneName}, End, TimeSetZoneSeconds);
    // The letter is accepted but its value stays unused, so the zone counts as not given.
    dateTime.Add({DatedDay, TimeOfDaySymbol, MilitaryZoneLetter}, End);
    // With no zone, zoneGiven_ stays false. CheckedDateTime then raises NoTimeZone, while
    // CheckedDateTimeInZone uses the caller's zone.
    dateTime.Add({DatedDay, TimeOfDaySymbol}, End);

    // This grammar has only a date, so it stops at the date with no time or zone after it.
    TimeAddDateProductions(date);
    date.Add({DayName, Comma, DateSymbol}, End, TimeCheckDayName);
    date.Add({DateSymbol}, End);

    timeOfDay.Add({OneDigitNumeral, Colon, TwoDigitNumeral}, HourAndMinute);
    timeOfDay.Add({TwoDigitNumeral, Colon, TwoDigitNumeral}, HourAndMinute);
    timeOfDay.Add({HourAndMinute, Colon, TwoDigitNumeral}, End, TimeMakeTimeHMS);
    timeOfDay.Add({HourAndMinute}, End, TimeMakeTimeHM);
  }
};

// A function-local static is built once, on first use; C++ makes that first construction
// thread-safe.
const TimeGrammars& TimeGrammarSet() {
  static const TimeGrammars grammars;
  return grammars;
}

// Seconds in an hour, used to scale the military letter offsets.
constexpr std::int32_t kTimeHour = 3600;

// Sorted in the order of CompareCStringToRange.
const ReservedWordRow<TimeParsingAction> kTimeReservedRows[] = {
    {"a", {MilitaryZoneLetter, 1 * kTimeHour}},   {"apr", {MonthName, 4}},
    {"aug", {MonthName, 8}},                      {"b", {MilitaryZoneLetter, 2 * kTimeHour}},
    {"c", {MilitaryZoneLetter, 3 * kTimeHour}},   {"cdt", {ZoneName, -18000}},
    {"cst", {ZoneName, -21600}},                  {"d", {MilitaryZoneLetter, 4 * kTimeHour}},
    {"dec", {MonthName, 12}},                     {"e", {MilitaryZoneLetter, 5 * kTimeHour}},
    {"edt", {ZoneName, -14400}},                  {"est", {ZoneName, -18000}},
    {"f", {MilitaryZoneLetter, 6 * kTimeHour}},   {"feb", {MonthName, 2}},
    {"fri", {DayName, 5}},                        {"g", {MilitaryZoneLetter, 7 * kTimeHour}},
    {"gmt", {ZoneName, 0}},                       {"h", {MilitaryZoneLetter, 8 * kTimeHour}},
    {"i", {MilitaryZoneLetter, 9 * kTimeHour}},   {"jan", {MonthName, 1}},
    {"jul", {MonthName, 7}},                      {"jun", {MonthName, 6}},
    {"k", {MilitaryZoneLetter, 10 * kTimeHour}},  {"l", {MilitaryZoneLetter, 11 * kTimeHour}},
    {"m", {MilitaryZoneLetter, 12 * kTimeHour}},  {"mar", {MonthName, 3}},
    {"may", {MonthName, 5}},                      {"mdt", {ZoneName, -21600}},
    {"mon", {DayName, 1}},                        {"mst", {ZoneName, -25200}},
    {"n", {MilitaryZoneLetter, -1 * kTimeHour}},  {"nov", {MonthName, 11}},
    {"o", {MilitaryZoneLetter, -2 * kTimeHour}},  {"oct", {MonthName, 10}},
    {"p", {MilitaryZoneLetter, -3 * kTimeHour}},  {"pdt", {ZoneName, -25200}},
    {"pst", {ZoneName, -28800}},                  {"q", {MilitaryZoneLetter, -4 * kTimeHour}},
    {"r", {MilitaryZoneLetter, -5 * kTimeHour}},  {"s", {MilitaryZoneLetter, -6 * kTimeHour}},
    {"sat", {DayName, 6}},                        {"sep", {MonthName, 9}},
    {"sun", {DayName, 0}},                        {"t", {MilitaryZoneLetter, -7 * kTimeHour}},
    {"thu", {DayName, 4}},                        {"tue", {DayName, 2}},
    {"u", {MilitaryZoneLetter, -8 * kTimeHour}},  {"ut", {ZoneName, 0}},
    {"v", {MilitaryZoneLetter, -9 * kTimeHour}},  {"w", {MilitaryZoneLetter, -10 * kTimeHour}},
    {"wed", {DayName, 3}},                        {"x", {MilitaryZoneLetter, -11 * kTimeHour}},
    {"y", {MilitaryZoneLetter, -12 * kTimeHour}}, {"z", {MilitaryZoneLetter, 0}},
    {nullptr, {0, 0}},
};

// The grammars and the word table exist before the program entry, like the other lexer tables.
[[maybe_unused]] const bool kTimeTablesBuilt = (TimeGrammarSet(), TimeReservedWords(), true);

// Nothing is shared between calls. Syntax errors raise ParsingFailure from inside Receive or End
// before check runs, and check then validates what the automaton built.
template <class Result, class Check>
Result TimeParseWith(const ProductionGrammar& grammar, TextRange text, Check check) {
  TimeAutomaton automaton;
  TimeParser parser(grammar, automaton);
  TimeLexer lexer(parser);
  lexer.Begin();
  lexer.Receive(text.begin(), text.end());
  lexer.End();
  return check(automaton);
}

}  // namespace

const ProductionGrammar& TimeDateTimeGrammar() { return TimeGrammarSet().dateTime; }
const ProductionGrammar& TimeDateGrammar() { return TimeGrammarSet().date; }
const ProductionGrammar& TimeOfDayGrammar() { return TimeGrammarSet().timeOfDay; }

const ReservedWordTable<TimeParsingAction>& TimeReservedWords() {
  static const ReservedWordTable<TimeParsingAction> table(kTimeReservedRows);
  return table;
}

// The constructor also calls Reset. dayNameMatches_ starts true, so a text without a day name
// passes the weekday check.
void TimeAutomaton::Reset() {
  stack_.Clear();
  date_ = Date();
  time_ = TimeOfDay();
  zone_ = TimeZoneOffset();
  zoneGiven_ = false;
  dayNameMatches_ = true;
}

// Changes the year in place on top of the stack: 98 becomes 1998, 49 becomes 2049 and 50 becomes
// 1950.
void TimeAutomaton::AddCentury() {
  std::int32_t& year = stack_.Top();
  year += year < 50 ? 2000 : 1900;
}

// Values are popped in reverse of the order they were pushed. Date validity, such as for 31 Feb,
// is judged later by the Checked methods, not here.
void TimeAutomaton::MakeDate() {
  const std::int32_t year = stack_.Pop();
  const std::int32_t month = stack_.Pop();
  const std::int32_t day = stack_.Pop();
  date_ = Date(static_cast<std::uint32_t>(year), month, static_cast<std::uint8_t>(day));
}

void TimeAutomaton::CheckDayName() {
  const std::int32_t dayName = stack_.Pop();
  // A date that does not exist has no weekday; the date check reports it afterwards.
  dayNameMatches_ = date_.IsValid() && dayName == date_.DayOfWeek();
}

// The hour and minute come from the HourAndMinute reduction, which left them on the stack. A value
// such as 23:59:60 is built as given and judged later by TimeOfDay::IsValid.
void TimeAutomaton::MakeTimeHMS() {
  const std::int32_t second = stack_.Pop();
  const std::int32_t minute = stack_.Pop();
  const std::int32_t hour = stack_.Pop();
  time_ = TimeOfDay(static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute),
                    static_cast<std::uint8_t>(second));
}

void TimeAutomaton::MakeTimeHM() {
  const std::int32_t minute = stack_.Pop();
  const std::int32_t hour = stack_.Pop();
  time_ = TimeOfDay(static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute), 0);
}

// zoneGiven_ tells "+0000" apart from a missing zone, since both give an offset of zero.
void TimeAutomaton::SetZone(std::int32_t seconds) {
  zone_ = TimeZoneOffset::FromSeconds(seconds);
  zoneGiven_ = true;
}

void TimeAutomaton::SetZoneSeconds() { SetZone(stack_.Pop()); }

// Splits hhmm into hours and minutes. Example: "+0130" arrives as 130, giving 30*60 + 1*3600 =
// 5400 seconds.
void TimeAutomaton::SetZonePlus() {
  const std::int32_t v = stack_.Pop();
  SetZone(v % 100 * 60 + v / 100 * 3600);
}

void TimeAutomaton::SetZoneMinus() {
  const std::int32_t v = stack_.Pop();
  SetZone(-(v % 100 * 60 + v / 100 * 3600));
}

// The date is checked first, so an impossible date reports NoSuchDate rather than the
// WrongDayOfWeek that its failed weekday check would also give.
void TimeAutomaton::CheckDateTimeParts() const {
  if (!date_.IsValid()) throw NoSuchDate();
  if (!time_.IsValid()) throw NoSuchTimeOfDay();
  if (!dayNameMatches_) throw WrongDayOfWeek();
}

DateTime TimeAutomaton::CheckedDateTime() const {
  CheckDateTimeParts();
  if (!zoneGiven_) throw NoTimeZone();
  return DateTime(date_, time_, zone_);
}

// A text with its own zone is built in that zone and then re-expressed in `zone` through SetZone;
// a text without one is read directly in `zone`.
DateTime TimeAutomaton::CheckedDateTimeInZone(const TimeZoneOffset& zone) const {
  CheckDateTimeParts();
  if (!zoneGiven_) return DateTime(date_, time_, zone);
  DateTime value(date_, time_, zone_);
  value.SetZone(zone);
  return value;
}

// Ignores any time or zone, because the date grammar has none.
Date TimeAutomaton::CheckedDate() const {
  if (!date_.IsValid()) throw NoSuchDate();
  if (!dayNameMatches_) throw WrongDayOfWeek();
  return date_;
}

TimeOfDay TimeAutomaton::CheckedTimeOfDay() const {
  if (!time_.IsValid()) throw NoSuchTimeOfDay();
  return time_;
}

// The engine runs its reduction actions on the same semantics object whose stack ShiftValue feeds.
TimeParser::TimeParser(const ProductionGrammar& grammar, TimeRPNSemantics& semantics)
    : engine_(grammar, semantics), semantics_(semantics) {}

// The value is pushed between the engine's Shift and Push. Punctuation goes through ShiftAndPush
// instead, so it never puts a value on the semantics stack.
void TimeParser::ShiftValue(int symbol, std::int32_t value) {
  engine_.Shift(symbol);
  semantics_.Push(value);
  engine_.Push();
}

void TimeParser::Reserved(std::uint32_t, std::uint32_t, TimeParsingAction value) { ShiftValue(value.symbol, value.value); }
// Words not in the table, words the words lexeme reports as too long, and numerals of five or more
// digits all fail the whole parse.
void TimeParser::Unknown(std::uint32_t, std::uint32_t, TextRange) { throw ParsingFailure(); }
void TimeParser::TooLong(std::uint32_t, std::uint32_t) { throw ParsingFailure(); }
// The digit count picks the symbol, so "07" is a TwoDigitNumeral even though its value is 7.
void TimeParser::OneDigit(std::uint32_t value) { ShiftValue(OneDigitNumeral, static_cast<std::int32_t>(value)); }
void TimeParser::TwoDigits(std::uint32_t value) { ShiftValue(TwoDigitNumeral, static_cast<std::int32_t>(value)); }
void TimeParser::ThreeDigits(std::uint32_t value) { ShiftValue(ThreeDigitNumeral, static_cast<std::int32_t>(value)); }
void TimeParser::FourDigits(std::uint32_t value) { ShiftValue(FourDigitNumeral, static_cast<std::int32_t>(value)); }
void TimeParser::OtherLength() { throw ParsingFailure(); }

// Only these four bytes are symbols of the language; any other non-letter, non-digit, non-space
// byte fails the parse.
void TimeParser::Character(std::uint32_t, std::uint32_t, char byte) {
  switch (byte) {
    case ',': return engine_.ShiftAndPush(Comma);
    case ':': return engine_.ShiftAndPush(Colon);
    case '+': return engine_.ShiftAndPush(Plus);
    case '-': return engine_.ShiftAndPush(Minus);
    default: throw ParsingFailure();
  }
}

void TimeParser::Begin() { engine_.Reset(); }
void TimeParser::End(std::uint32_t) { engine_.Finish(); }

// Words pass through the shared case-lowering filter before lookup, so "Mar" finds the lower-case
// "mar" row.
TimeLexer::TimeLexer(TimeParser& parser)
    : Lexer(parser),
      whitespace_(LexerWhitespaceSet),
      words_(LexerLetterSet, 4, TimeReservedWords(), &SharedCaseLoweringFilter(), parser),
      numerals_(parser),
      characters_(parser) {}

// The first byte of a token picks its lexeme. Any byte that is not whitespace, a letter or a digit
// goes to the single-character lexeme.
Lexeme& TimeLexer::LexemeFor(unsigned char first) {
  if (LexerWhitespaceSet.Contains(first)) return whitespace_;
  if (LexerLetterSet.Contains(first)) return words_;
  if (LexerDigitSet.Contains(first)) return numerals_;
  return characters_;
}

// Raises ParsingFailure for bad syntax and NoSuchDate, NoSuchTimeOfDay, WrongDayOfWeek or
// NoTimeZone for wrong parts.
DateTime ParseTimeText(TextRange text) {
  return TimeParseWith<DateTime>(TimeDateTimeGrammar(), text, [](const TimeAutomaton& a) { return a.CheckedDateTime(); });
}

DateTime ParseTimeTextInZone(TextRange text, const TimeZoneOffset& zone) {
  return TimeParseWith<DateTime>(TimeDateTimeGrammar(), text,
                                 [&zone](const TimeAutomaton& a) { return a.CheckedDateTimeInZone(zone); });
}

Date ParseDateText(TextRange text) {
  return TimeParseWith<Date>(TimeDateGrammar(), text, [](const TimeAutomaton& a) { return a.CheckedDate(); });
}

TimeOfDay ParseTimeOfDayText(TextRange text) {
  return TimeParseWith<TimeOfDay>(TimeOfDayGrammar(), text, [](const TimeAutomaton& a) { return a.CheckedTimeOfDay(); });
}
