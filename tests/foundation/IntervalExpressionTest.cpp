/*
 * Tests interval texts measured in microseconds through several paths: a lexer feeding a parser
 * feeding an automaton, given the text in chunks; the one-call ParseIntervalWithUnits, which
 * returns null on failure; the text formatters; and MastheadPeriodMaker for named periods. The
 * chunked outcome is compared with the same expected texts, and a failure appears as "class
 * ParsingFailure".
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

#include "foundation/IntervalExpression.h"
#include "support/ChunkedFeed.h"

namespace {

std::string IntervalTestParse(TextRange text, std::size_t chunk) {
  // The automaton's result is read only after every chunk has passed through the lexer and parser.
  IntervalAutomaton automaton;
  IntervalParser parser(automaton);
  IntervalLexer lexer(parser);
  SendInChunks(lexer, text, chunk);
  return std::to_string(automaton.Result());
}

}  // namespace

// Units are "day" or "days" in any case. The clock part needs hours, minutes and seconds, and
// minutes over 59 are allowed (0:90:00 is 5400 s). A leading sign covers the whole value, so the
// "-1 day, 01:00:00" case is -(86400 + 3600) s. Values beyond int64 settle at its limits.
TEST(IntervalExpressionTest, TextsWholeAndBytewise) {
  const struct {
    const char* text;
    const char* expected;
  } kCases[] = {
      {"1 day", "86400000000"},
      {"2 DAYS", "172800000000"},
      {"2 day", "172800000000"},
      {"-1 day, 01:00:00", "-90000000000"},
      {"+0:0:1.5", "1500000"},
      {".5 days", "43200000000"},
      {"0:90:00", "5400000000"},
      {"  1 day ,\t00:00:01  ", "86401000000"},
      {"00:00:01.000002", "1000002"},
      {"00:00:01.000001", "1000000"},  // the fraction goes through a double and is truncated
      {"1e3 days", "class ParsingFailure"},
      {"1000000000 days", "9223372036854775807"},   // beyond the 64-bit range: the limit
      {"-1000000000 days", "-9223372036854775808"},
      {"", "class ParsingFailure"},
      {"1 day 01:00:00", "class ParsingFailure"},
      {"1:00", "class ParsingFailure"},
      {"1 hour", "class ParsingFailure"},
      {"1 week", "class ParsingFailure"},
      {"1.2.3 days", "class ParsingFailure"},
      {"1 dayss", "class ParsingFailure"},
      {"--1 day", "class ParsingFailure"},
      {"1 day;", "class ParsingFailure"},
      {"1 day -", "class ParsingFailure"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SameOutcomeForEveryChunking(CStringRange(c.text), IntervalTestParse), c.expected);
    const std::unique_ptr<std::int64_t> value = ParseIntervalWithUnits(CStringRange(c.text));
    EXPECT_EQ(value ? std::to_string(*value) : "class ParsingFailure", c.expected);
  }
}

// Whole milliseconds show three fraction digits, and any other fraction shows six. The int64
// minimum is 9223372036854775808 µs, which is 106751991 days plus 14454.775808 s, or
// 04:00:54.775808.
TEST(IntervalExpressionTest, FormatTexts) {
  const struct {
    std::int64_t value;
    const char* text;
  } kCases[] = {
      {0, "00:00:00"},
      {1500000, "00:00:01.500"},
      {1000001, "00:00:01.000001"},
      {86400000000, "1 day"},
      {90061000000, "1 day, 01:01:01"},
      {-30000000, "-00:00:30"},
      {172800000000, "2 days"},
      {std::numeric_limits<std::int64_t>::min(), "-106751991 days, 04:00:54.775808"},
      {std::numeric_limits<std::int64_t>::max(), "106751991 days, 04:00:54.775807"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatIntervalText(c.value).Range().Str(), c.text);
  }
  char buffer[8];
  OutputRange cut(buffer, 4);
  FormatInterval(cut, 172800000000);  // pieces are cut at the end of the range
  EXPECT_EQ(cut.Written().Str(), "2 da");
  OutputRange clock(buffer, 4);
  EXPECT_THROW(FormatInterval(clock, 90061000000), DataOverflow);  // the ":" after the cut pieces
  OutputRange full(buffer, 2);
  EXPECT_THROW(FormatInterval(full, 3600000000), DataOverflow);  // the ":" finds no room
}

TEST(IntervalExpressionTest, FormatThenParseRoundTrip) {
  const unsigned seed = 1213;
  SCOPED_TRACE(seed);
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<std::int64_t> seconds(-400LL * 86400 * 365, 400LL * 86400 * 365);
  std::uniform_int_distribution<std::int64_t> fraction(0, 999999);
  for (int i = 0; i < 5000; ++i) {
    const std::int64_t whole = seconds(random) * 1000000;
    // 33 bytes fit the longest form, the 32-character text for the int64 minimum.
    const ConstData<33> text = FormatIntervalText(whole);
    ASSERT_EQ(ParseIntervalText(text), whole) << text.CStr();

    // A six-digit fraction passes through a double and may come back one microsecond lower.
    const std::int64_t value = whole + (whole < 0 ? -fraction(random) : fraction(random));
    const ConstData<33> fine = FormatIntervalText(value);
    const std::int64_t back = ParseIntervalText(fine);
    ASSERT_LE(std::abs(back - value), 1) << fine.CStr();
  }
}

// Known names are matched in any case. Anything else, including a leading space, a doubled space,
// trailing text or empty input, yields one day, 86400 s. A month counts as 30 days.
TEST(IntervalExpressionTest, MastheadPeriods) {
  const struct {
    const char* text;
    std::int64_t seconds;
  } kCases[] = {
      {"Week", 604800},       {"two weeks", 1209600},   {"FIFTEEN MINUTES", 900}, {"half hour", 1800},
      {"month", 2592000},     {"two months", 5184000},  {"eight hours", 28800},   {" week", 86400},
      {"fortnight", 86400},   {"", 86400},              {"two  days", 86400},     {"fifteen minutes!", 86400},
      {"week and more of it", 86400},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // -1 would show up in the outcome if the maker never wrote a result.
    std::int64_t result = -1;
    const std::string outcome = SameOutcomeForEveryChunking(CStringRange(c.text), [&](TextRange t, std::size_t chunk) {
      MastheadPeriodMaker maker(&result);
      SendInChunks(maker, t, chunk);
      return std::to_string(result);
    });
    EXPECT_EQ(outcome, std::to_string(c.seconds * 1000000));
  }
}
