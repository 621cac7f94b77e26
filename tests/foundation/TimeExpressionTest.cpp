/*
 * Checks parsing of date and time texts along two routes that must agree. The first route feeds
 * the lexer, the grammar-driven parser and the automaton in every chunking. The second is the
 * one-call entry points. Values are rendered as text and failures as the exception's what()
 * string, so one expected string checks both routes. Further tests check the reserved-word table,
 * input that overruns the parser, and parses on several threads at once.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "foundation/TimeExpression.h"
#include "support/ChunkedFeed.h"

namespace {

std::string TimeTestText(const Date& d) {
  char b[32];
  std::snprintf(b, sizeof b, "%04u-%02d-%02u", d.year, d.month, unsigned{d.day});
  return b;
}
std::string TimeTestText(const TimeOfDay& t) {
  char b[16];
  std::snprintf(b, sizeof b, "%02u:%02u:%02u", unsigned{t.hour}, unsigned{t.minute}, unsigned{t.second});
  return b;
}
// The zone is shown as signed seconds after "@". For example, -0530 gives -(5 * 3600 + 30 * 60) =
// -19800.
std::string TimeTestText(const DateTime& v) {
  return TimeTestText(v.date) + " " + TimeTestText(v.time) + " @" + std::to_string(v.zone.seconds);
}

// InZone3600 supplies +01:00 to texts without a zone and, per the cases, converts zoned texts into
// that zone.
enum class TimeTestForm { Full, InZone3600, DateOnly, TimeOnly };

// Parses through the lexer, parser and automaton, fed in chunks, and checks like the entry points.
std::string TimeTestParse(TimeTestForm form, TextRange text, std::size_t chunk) {
  const ProductionGrammar& grammar = form == TimeTestForm::DateOnly   ? TimeDateGrammar()
                                     : form == TimeTestForm::TimeOnly ? TimeOfDayGrammar()
                                                                      : TimeDateTimeGrammar();
  TimeAutomaton automaton;
  TimeParser parser(grammar, automaton);
  TimeLexer lexer(parser);
  SendInChunks(lexer, text, chunk);
  switch (form) {
    case TimeTestForm::Full: return TimeTestText(automaton.CheckedDateTime());
    case TimeTestForm::InZone3600: return TimeTestText(automaton.CheckedDateTimeInZone(TimeZoneOffset::FromSeconds(3600)));
    case TimeTestForm::DateOnly: return TimeTestText(automaton.CheckedDate());
    case TimeTestForm::TimeOnly: return TimeTestText(automaton.CheckedTimeOfDay());
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

// Catches DebuggableException and returns its what(), such as "class NoSuchDate", so errors
// compare like values.
std::string TimeTestEntryPoint(TimeTestForm form, TextRange text) {
  try {
    switch (form) {
      case TimeTestForm::Full: return TimeTestText(ParseTimeText(text));
      case TimeTestForm::InZone3600: return TimeTestText(ParseTimeTextInZone(text, TimeZoneOffset::FromSeconds(3600)));
      case TimeTestForm::DateOnly: return TimeTestText(ParseDateText(text));
      case TimeTestForm::TimeOnly: return TimeTestText(ParseTimeOfDayText(text));
    }
  } catch (const DebuggableException& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// Worked conversions: "31 Dec 2000 23:30:00 -0100" is 00:30 UTC, which at +3600 is 01:30 on 1 Jan
// 2001, and "+0099" gives 99 * 60 = 5940. A lone "Z" counts as no zone, so the full form rejects
// it while InZone3600 supplies its own. A lone "J" fails to parse.
TEST(TimeExpressionTest, TextsWholeAndBytewise) {
  using F = TimeTestForm;
  const struct {
    F form;
    const char* text;
    const char* expected;
  } kCases[] = {
      {F::Full, "Thu, 01 Jan 1970 00:00:00 +0000", "1970-01-01 00:00:00 @0"},
      {F::Full, "thu, 01 jan 1970 00:00:00 gmt", "1970-01-01 00:00:00 @0"},
      {F::Full, "THU,01 JAN 1970 00:00:00 UT", "1970-01-01 00:00:00 @0"},
      {F::Full, "1 Jan 70 12:30 EST", "1970-01-01 12:30:00 @-18000"},
      {F::Full, "Tue, 9 Mar 2021 07:05:09 -0530", "2021-03-09 07:05:09 @-19800"},
      {F::Full, "1 Jan 2001 00:00:00 +0099", "2001-01-01 00:00:00 @5940"},  // zone minutes are not checked
      {F::Full, "29 Feb 2000 23:59:59 pdt", "2000-02-29 23:59:59 @-25200"},
      {F::Full, "1 Jan 999 10:00 +0100", "0999-01-01 10:00:00 @3600"},  // three-digit years stay as they are
      // Two-digit years: 00-49 are this century, 50-99 the last.
      {F::Full, "01 Jan 05 00:00:00 +0000", "2005-01-01 00:00:00 @0"},
      {F::Full, "01 Jan 49 00:00:00 +0000", "2049-01-01 00:00:00 @0"},
      {F::Full, "01 Jan 50 00:00:00 +0000", "1950-01-01 00:00:00 @0"},
      {F::Full, "Fri, 01 Jan 99 00:00:00 +0000", "1999-01-01 00:00:00 @0"},
      {F::Full, "Fri, 01 Jan 1970 00:00:00 +0000", "class WrongDayOfWeek"},
      {F::Full, "31 Feb 2001 00:00:00 +0000", "class NoSuchDate"},
      {F::Full, "Sat, 31 Feb 2001 00:00:00 +0000", "class NoSuchDate"},  // the date is checked first
      {F::Full, "01 Jan 2001 24:00:00 +0000", "class NoSuchTimeOfDay"},
      {F::Full, "01 Jan 2001 23:60 +0000", "class NoSuchTimeOfDay"},
      {F::Full, "01 Jan 2001 00:00:00", "class NoTimeZone"},
      {F::Full, "01 Jan 2001 00:00:00 Z", "class NoTimeZone"},
      {F::Full, "Thu 01 Jan 1970 00:00:00 +0000", "class ParsingFailure"},
      {F::Full, "01 January 1970 00:00:00 +0000", "class ParsingFailure"},
      {F::Full, "01-Jan-1970", "class ParsingFailure"},
      {F::Full, "01 Jan 1970 0:00:00 +0000", "class ParsingFailure"},
      {F::Full, "01 Jan 1970 00:00:00 +000", "class ParsingFailure"},
      {F::Full, "01 Jan 1970 00:00:00 +0000 x", "class ParsingFailure"},
      {F::Full, "01 Jan 1970 00:00:00 +0000 +0000", "class ParsingFailure"},
      {F::Full, "01 Jan 1970 00:00:00 J", "class ParsingFailure"},
      {F::Full, "01 Jan 19700 00:00:00 +0000", "class ParsingFailure"},
      {F::Full, "01 Jan 1970 00:00:00 +0000;", "class ParsingFailure"},
      {F::Full, "", "class ParsingFailure"},
      {F::InZone3600, "01 Jan 2001 00:00:00", "2001-01-01 00:00:00 @3600"},
      {F::InZone3600, "01 Jan 2001 00:00:00 Z", "2001-01-01 00:00:00 @3600"},
      {F::InZone3600, "01 Jan 2001 00:00:00 +0000", "2001-01-01 01:00:00 @3600"},
      {F::InZone3600, "31 Dec 2000 23:30:00 -0100", "2001-01-01 01:30:00 @3600"},
      {F::InZone3600, "01 Jan 2001 00:00:00 +01", "class ParsingFailure"},
      {F::TimeOnly, "9:05", "09:05:00"},
      {F::TimeOnly, "23:59:59", "23:59:59"},
      {F::TimeOnly, "24:00", "class NoSuchTimeOfDay"},
      {F::TimeOnly, "9:5", "class ParsingFailure"},
      {F::TimeOnly, "09", "class ParsingFailure"},
      {F::DateOnly, "Mon, 02 Jan 2006", "2006-01-02"},
      {F::DateOnly, "2 jan 06", "2006-01-02"},
      {F::DateOnly, "Tue, 02 Jan 2006", "class WrongDayOfWeek"},
      {F::DateOnly, "30 Feb 2006", "class NoSuchDate"},
      {F::DateOnly, "02 Jan 2006 10:00", "class ParsingFailure"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::string outcome = SameOutcomeForEveryChunking(
        CStringRange(c.text), [&](TextRange text, std::size_t chunk) { return TimeTestParse(c.form, text, chunk); });
    EXPECT_EQ(outcome, c.expected);
    EXPECT_EQ(TimeTestEntryPoint(c.form, CStringRange(c.text)), c.expected);
  }
}

// Besides the letters, two rows show the kinds of value stored: "edt" holds -14400, that is -4 *
// 3600 seconds, and "sep" holds 9.
TEST(TimeExpressionTest, ReservedWordTableIsSortedAndComplete) {
  const ReservedWordTable<TimeParsingAction>& table = TimeReservedWords();
  EXPECT_EQ(table.Count(), 54u);
  // Every military letter except "j" is known; a binary search over an unsorted table would miss some.
  for (char c = 'a'; c <= 'z'; ++c) {
    SCOPED_TRACE(c);
    const TimeParsingAction* found = nullptr;
    // Find returns the matching row or null. The one-byte range looks up a single letter without a
    // terminator.
    if (const auto* row = table.Find(TextRange(&c, 1))) found = &row->value;
    EXPECT_EQ(found != nullptr, c != 'j');
  }
  EXPECT_EQ(table.Find(LiteralRange("edt"))->value.value, -14400);
  EXPECT_EQ(table.Find(LiteralRange("sep"))->value.value, 9);
}

// Commas fail in the grammar, while repeated numbers are accepted one by one until the automaton's
// stack fills and throws StackFull.
TEST(TimeExpressionTest, HostileInputFailsCleanly) {
  // Many values without a production to take them: the automaton's stack or the grammar stops it.
  const std::string commas(100000, ',');
  EXPECT_EQ(TimeTestEntryPoint(TimeTestForm::Full, StringRange(commas)), "class ParsingFailure");
  std::string numbers;
  for (int i = 0; i < 1000; ++i) numbers += "1 ";
  EXPECT_EQ(TimeTestEntryPoint(TimeTestForm::Full, StringRange(numbers)), "class StackFull");
}

// Only thread 0 uses a date that the test expects to be a Tuesday. Threads 1 to 3 must get
// WrongDayOfWeek. Each thread counts mismatches in its own slot of failures, so the threads write
// no shared element. PST is -8 * 3600 = -28800.
TEST(TimeExpressionTest, ParsesOnManyThreadsShareOnlyConstantTables) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      const std::string text = "Tue, 0" + std::to_string(t + 1) + " Jan 2030 10:00:00 PST";
      const std::string expected = "2030-01-0" + std::to_string(t + 1) + " 10:00:00 @-28800";
      for (int i = 0; i < 2000; ++i) {
        if (t == 0 && TimeTestEntryPoint(TimeTestForm::Full, StringRange(text)) != expected) ++failures[t];
        if (t != 0 && TimeTestEntryPoint(TimeTestForm::Full, StringRange(text)) != "class WrongDayOfWeek") {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}
