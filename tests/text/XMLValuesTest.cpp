/*
 * Checks the XML value parsers for date-times with or without a zone suffix, durations and plain
 * ISO dates, which yield signed microsecond counts or Date values. Date-time expectations are
 * built with XMLTestUtc from the same wall-clock reading at a zero offset, so each expected value
 * is that reading shifted by its zone. Failures are compared by exception text, which lets one
 * table hold both values and errors.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/Numerals.h"
#include "support/ChunkedFeed.h"
#include "text/XMLValues.h"

namespace {

// Microseconds of a UTC wall-clock reading.
std::int64_t XMLTestUtc(std::uint32_t y, int mo, int d, int h, int mi, int s) {
  // Passes a default TimeZoneOffset; the cases below treat the result as the UTC reading.
  return DateTimeToMicroseconds(DateTime(Date(y, mo, static_cast<std::uint8_t>(d)),
                                         TimeOfDay(static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(mi),
                                                   static_cast<std::uint8_t>(s)),
                                         TimeZoneOffset()));
}

std::string XMLTestOutcome(TextRange text) {
  try {
    // A parsed value comes back as decimal text and a failure as what(), so one string comparison
    // covers both; the expected strings show what() giving "class " plus the exception type.
    return std::to_string(ParseXMLDateTimeZone(text));
  } catch (const DebuggableException& e) {
    return e.what();
  }
}

}  // namespace

TEST(XMLValuesTest, DateTimesWithZones) {
  const std::int64_t base = XMLTestUtc(2024, 5, 9, 10, 20, 30);
  // One hour in microseconds: 3600 × 1,000,000.
  const std::int64_t hour = 3600000000;
  // A "+hh:mm" offset is subtracted and "-hh:mm" added, so +02:00 gives base minus 2 hours and
  // -05:30 gives base plus 19,800,000,000. Fractions beyond six digits are cut, not rounded
  // (.12345678 gives 123456). One second before 1970 gives -1,000,000, which puts zero at the Unix
  // epoch.
  const struct {
    const char* text;
    std::string expected;
  } kCases[] = {
      {"2024-05-09T10:20:30Z", std::to_string(base)},
      {"2024-05-09T10:20:30+00:00", std::to_string(base)},
      {"2024-05-09T10:20:30-00:00", std::to_string(base)},
      {"2024-05-09T10:20:30+02:00", std::to_string(base - 2 * hour)},
      {"2024-05-09T10:20:30-05:30", std::to_string(base + 5 * hour + hour / 2)},
      {"2024-05-09T10:20:30.5Z", std::to_string(base + 500000)},
      {"2024-05-09T10:20:30.3Z", std::to_string(base + 300000)},
      {"2024-05-09T10:20:30.12345678Z", std::to_string(base + 123456)},
      {"2024-05-09T10:20:30.000001+01:00", std::to_string(base - hour + 1)},
      {"2024/05/09 10.20.30Z", std::to_string(base)},
      {"1969-12-31T23:59:59Z", "-1000000"},
      {"-0001-01-01T00:00:00Z", "class InvalidDateTimeNegativeYear"},
      {"2024-05-09", "class InvalidDateTimeString"},
      {"2024-13-09T10:20:30Z", "class InvalidDateTimeString"},
      {"2024-02-30T10:20:30Z", "class InvalidDateTimeString"},
      {"2024-05-09T24:00:00Z", "class InvalidDateTimeString"},
      {"2024-05-09T10:60:30Z", "class InvalidDateTimeString"},
      {"2024-05-09T10:20:60Z", "class InvalidDateTimeString"},
      {"2024-05-00T10:20:30Z", "class InvalidDateTimeString"},
      {"2024-0a-09T10:20:30Z", "class NotANumeral"},
      {"2024-05-09T10:20:30.5xZ", "class NotANumeral"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(XMLTestOutcome(CStringRange(c.text)), c.expected);
  }
}

TEST(XMLValuesTest, DateTimeWithoutZoneUsesTheOffsetOfThatDate) {
  const std::int64_t hour = 3600000000;
  // Without a suffix, the offset in force on that date in the current zone applies, which the
  // table expects to be two hours in May and one in January. A "+0100" suffix without a colon
  // gives the same value as no suffix, while "Z" still means UTC.
  const struct {
    const char* zone;
    const char* text;
    std::int64_t expected;
  } kCases[] = {
      {"UTC", "2024-05-09T10:20:30", XMLTestUtc(2024, 5, 9, 10, 20, 30)},
      {"UTC", "2024-01-09T10:20:30.25", XMLTestUtc(2024, 1, 9, 10, 20, 30) + 250000},
      // Summer and winter readings in a zone with daylight saving, whatever today's offset is.
      {kDaylightSavingZone, "2024-05-09T10:20:30", XMLTestUtc(2024, 5, 9, 10, 20, 30) - 2 * hour},
      {kDaylightSavingZone, "2024-01-09T10:20:30", XMLTestUtc(2024, 1, 9, 10, 20, 30) - hour},
      {kDaylightSavingZone, "2024-05-09T10:20:30+0100", XMLTestUtc(2024, 5, 9, 10, 20, 30) - 2 * hour},
      {kDaylightSavingZone, "2024-05-09T10:20:30Z", XMLTestUtc(2024, 5, 9, 10, 20, 30)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.text);
    ScopedTimeZone tz(c.zone);
    EXPECT_EQ(ParseXMLDateTimeZone(CStringRange(c.text)), c.expected);
  }
}

TEST(XMLValuesTest, Durations) {
  const char* kError = "Could not convert XMLDuration to TimeInterval";
  const char* kOverflow = "Could not convert XMLDuration to TimeInterval due to integer overflow.";
  const char* kPrecision = "Could not convert XMLDuration to TimeInterval: cannot handle more than microsecond precision.";
  // Days, hours, minutes and seconds are summed in microseconds, so P1DT2H is 26 × 3600 s =
  // 93,600,000,000. Years and months give the general error, and more than six fractional digits
  // give the precision error instead of being cut as in date-times. Each unit may appear once, in
  // D, H, M, S order, with a number before it.
  const struct {
    const char* text;
    std::string expected;
  } kCases[] = {
      {"P1D", "86400000000"},
      {"PT1H30M", "5400000000"},
      {"-PT0.5S", "-500000"},
      {"PT1.000001S", "1000001"},
      {"P1DT2H", "93600000000"},
      {"PT2M", "120000000"},
      {"PT0000000000001S", "1000000"},
      {"P1Y", kError},
      {"P1M", kError},
      {"PT1.1234567S", kPrecision},
      {"PT", kError},
      {"P1DT", kError},
      {"P", kError},
      {"1D", kError},
      {"PT1H2", kError},
      {"PT1S2S", kError},
      {"PT1M1H", kError},
      {"--P1D", kError},
      {"PT1.S", kError},
      {"PT1.5", kError},
      {"", kError},
      {"PT99999999999S", kOverflow},
      {"P4294967295D", kOverflow},  // the total leaves the 64-bit range
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string outcome;
    try {
      // Only ExceptionPL is turned into text; any other exception type escapes and fails the test.
      outcome = std::to_string(XMLDurationToTimeInterval(CStringRange(c.text)));
    } catch (const ExceptionPL& e) {
      outcome = e.Text().Str();
    }
    EXPECT_EQ(outcome, c.expected);
  }
}

TEST(XMLValuesTest, IsoDates) {
  const Date d = ParseISODate(LiteralRange("2024-05-09"));
  EXPECT_EQ(d, Date(2024, 5, 9));
  EXPECT_EQ(FormatISODate(d).Str(), "2024-05-09");
  // Years with fewer than four digits are zero-padded to four, and longer years are written in
  // full.
  EXPECT_EQ(FormatISODate(Date(5, 1, 2)).Str(), "0005-01-02");
  EXPECT_EQ(FormatISODate(Date(12345, 12, 31)).Str(), "12345-12-31");
  // Month and day are read but not range-checked.
  EXPECT_EQ(ParseISODate(LiteralRange("2024-13-45")), Date(2024, 13, 45));  // not validated
  // Month and day must each have two digits.
  EXPECT_THROW(ParseISODate(LiteralRange("2024-5-9")), InvalidDateTimeString);
  EXPECT_THROW(ParseISODate(LiteralRange("2024-xx-09")), NotANumeral);
}
