/*
 * Checks the calendar and clock code. Day numbers count from 1 January of year 0, and there are
 * tests for validity rules, for conversion between microsecond instants and zoned DateTime values,
 * and for the fixed text forms. A DateTime holds local date and time fields plus a zone offset in
 * seconds, while comparisons, SecondsBetween and DateTimeToMicroseconds go by the instant. The
 * text tests run under two system zones set with ScopedTimeZone, and the random tests use traced
 * fixed seeds so any failing draw can be replayed.
 */
#include <gtest/gtest.h>

#include <random>

#include "foundation/DateTime.h"
#include "support/ChunkedFeed.h"
#include "text/DataStreams.h"

namespace {

// Renders every field as a number so whole values can be compared as text. The day and clock
// fields are converted to unsigned to match %u, and 64 bytes leave room for a long year and a
// negative zone.
std::string DateTimeTestText(const DateTime& v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04u-%02d-%02u %02u:%02u:%02u @%d", v.date.year, v.date.month,
                unsigned{v.date.day}, unsigned{v.time.hour}, unsigned{v.time.minute}, unsigned{v.time.second},
                v.zone.seconds);
  return buffer;
}

}  // namespace

// Day 0 is 1 January of year 0, which is weekday 6 ("Sat"). Year 0 is a leap year, so 31 December
// of year 0 is day 365 and 1 January of year 1 is day 366. Each case also checks that
// FromDayNumber gives the same date back.
TEST(DateTimeTest, DayNumbersAndWeekdays) {
  const struct {
    Date date;
    std::uint32_t dayNumber;
    int weekday;
  } kCases[] = {
      {Date(0, 1, 1), 0, 6},         {Date(0, 12, 31), 365, 0},     {Date(1, 1, 1), 366, 1},
      {Date(1970, 1, 1), 719528, 4}, {Date(2000, 2, 29), 730544, 2}, {Date(2024, 3, 5), 739315, 2},
      {Date(1900, 3, 1), 694020, 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dayNumber);
    EXPECT_EQ(c.date.DayNumber(), c.dayNumber);
    EXPECT_EQ(c.date.DayOfWeek(), c.weekday);
    Date back;
    back.FromDayNumber(c.dayNumber);
    EXPECT_EQ(back, c.date);
  }
}

TEST(DateTimeTest, FromDayNumberInvertsDayNumberOverAWideRange) {
  const unsigned seed = 20261213;
  SCOPED_TRACE(seed);
  std::mt19937 random(seed);
  // Every day of the first years (century and leap-year boundaries), then random days up to year 100000.
  for (std::uint32_t n = 0; n < 800000; n += 1) {
    Date d;
    d.FromDayNumber(n);
    ASSERT_TRUE(d.IsValid()) << n;
    ASSERT_EQ(d.DayNumber(), n);
  }
  // The upper bound is the day number of 31 December of year 100000, so every drawn day stays
  // within that year.
  std::uniform_int_distribution<std::uint32_t> days(0, Date(100000, 12, 31).DayNumber());
  for (int i = 0; i < 200000; ++i) {
    const std::uint32_t n = days(random);
    Date d;
    d.FromDayNumber(n);
    ASSERT_TRUE(d.IsValid()) << n;
    ASSERT_EQ(d.DayNumber(), n);
    // AddDays(1) must give a date that compares strictly greater than the original.
    Date next = d;
    next.AddDays(1);
    ASSERT_TRUE(d < next) << n;
  }
}

// 1900 is a century year not divisible by 400 and has no 29 February, while 2000 and year 0 do;
// day 0, month 0, month 13 and 31 April are all rejected.
TEST(DateTimeTest, Validity) {
  const struct {
    Date date;
    bool valid;
  } kCases[] = {{Date(2001, 2, 29), false}, {Date(2000, 2, 29), true}, {Date(1900, 2, 29), false},
                {Date(2001, 1, 0), false},  {Date(2001, 13, 1), false}, {Date(2001, 0, 1), false},
                {Date(2001, 4, 31), false}, {Date(0, 2, 29), true}};
  for (const auto& c : kCases) {
    // Packs the date as yyyymmdd, so 2001-04-31 traces as 20010431.
    SCOPED_TRACE(c.date.year * 10000 + c.date.month * 100 + c.date.day);
    EXPECT_EQ(c.date.IsValid(), c.valid);
  }
  EXPECT_FALSE(TimeOfDay(24, 0, 0).IsValid());
  EXPECT_FALSE(TimeOfDay(0, 60, 0).IsValid());
  EXPECT_TRUE(TimeOfDay(23, 59, 59).IsValid());
}

// DaysBeforeMonth counts the days ahead of the month: for March in a leap year that is 31 + 29 =
// 60. MonthFromDayOfYear takes a zero-based day, so day 364 of a common year falls in December.
// DayOfWeekFromName matches only the exact three-letter form and yields 0 for any other spelling.
TEST(DateTimeTest, CalendarTables) {
  EXPECT_EQ(DaysInMonth(2, true), 29);
  EXPECT_EQ(DaysInMonth(2, false), 28);
  EXPECT_EQ(DaysBeforeMonth(3, true), 60);
  EXPECT_EQ(DaysBeforeMonth(12, false), 334);
  EXPECT_THROW(DaysInMonth(13, false), InvalidMonth);
  EXPECT_THROW(DaysBeforeMonth(0, false), InvalidMonth);
  EXPECT_THROW(MonthNumberText(0), InvalidMonth);
  EXPECT_EQ(MonthNumberText(9).Str(), "09");
  EXPECT_EQ(MonthFromDayOfYear(59, true), 2);   // 29 February
  EXPECT_EQ(MonthFromDayOfYear(59, false), 3);  // 1 March
  EXPECT_EQ(MonthFromDayOfYear(364, false), 12);
  EXPECT_EQ(DayOfWeekName(6).Str(), "Sat");
  EXPECT_THROW(DayOfWeekName(7), InvalidDay);
  EXPECT_EQ(DayOfWeekFromName(LiteralRange("Mon")), 1);
  EXPECT_EQ(DayOfWeekFromName(LiteralRange("mon")), 0);
  EXPECT_EQ(DayOfWeekFromName(LiteralRange("Monday")), 0);
}

// The int64 constructor takes microseconds from instant 0 and fills the fields for the given zone.
// At -19800 s (5 h 30 min behind), instant 0 reads 18:30 on the day before. -1500000 µs is -1.5 s,
// which is cut to -1 s and lands on the same second as -1000000.
TEST(DateTimeTest, ConstructionAndShifts) {
  const struct {
    DateTime value;
    const char* text;
  } kCases[] = {
      {DateTime(0, TimeZoneOffset()), "1970-01-01 00:00:00 @0"},
      {DateTime(-1000000, TimeZoneOffset()), "1969-12-31 23:59:59 @0"},
      {DateTime(-1500000, TimeZoneOffset()), "1969-12-31 23:59:59 @0"},  // truncated toward zero
      {DateTime(0, TimeZoneOffset::FromSeconds(3600)), "1970-01-01 01:00:00 @3600"},
      {DateTime(0, TimeZoneOffset::FromSeconds(-19800)), "1969-12-31 18:30:00 @-19800"},
      {DateTime(Date(2000, 1, 1), TimeOfDay(), {}).PlusSeconds(-1), "1999-12-31 23:59:59 @0"},
      {DateTime(Date(2000, 2, 28), TimeOfDay(23, 0, 0), {}).PlusSeconds(86400), "2000-02-29 23:00:00 @0"},
      {DateTime(Date(1900, 2, 28), TimeOfDay(), {}).PlusSeconds(86400), "1900-03-01 00:00:00 @0"},
      {DateTime(Date(2001, 1, 1), TimeOfDay(23, 59, 59), {}).PlusSeconds(1), "2001-01-02 00:00:00 @0"},
      {DateTime(Date(2001, 1, 1), TimeOfDay(0, 0, 1), {}).PlusSeconds(-86401), "2000-12-31 00:00:00 @0"},
      {DateTime(), "1970-01-01 00:00:00 @0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DateTimeTestText(c.value), c.text);
  }
  // The fields read 01:00 at +3600, yet converting back removes the zone and gives instant 0
  // again.
  EXPECT_EQ(DateTimeToMicroseconds(DateTime(0, TimeZoneOffset::FromSeconds(3600))), 0);
}

TEST(DateTimeTest, MicrosecondsRoundTripInEveryZone) {
  const unsigned seed = 7;
  SCOPED_TRACE(seed);
  std::mt19937_64 random(seed);
  // The seconds range spans years 1 to 9999 and the offsets reach ±14 hours. Multiplied by 10^6,
  // the largest value is about 2.5e17, which stays inside int64.
  std::uniform_int_distribution<std::int64_t> seconds(-62135596800LL, 253402300799LL);  // years 1 to 9999
  std::uniform_int_distribution<std::int32_t> zones(-14 * 3600, 14 * 3600);
  for (int i = 0; i < 20000; ++i) {
    const std::int64_t us = seconds(random) * 1000000;
    const DateTime v(us, TimeZoneOffset::FromSeconds(zones(random)));
    ASSERT_TRUE(v.IsValid());
    ASSERT_EQ(DateTimeToMicroseconds(v), us);
  }
}

// 10:00 at +3600 and 09:00 at offset 0 are the same instant, so neither is less than the other and
// SecondsBetween is 0.
TEST(DateTimeTest, ZonesCompareByInstant) {
  const DateTime a(Date(2024, 6, 1), TimeOfDay(10, 0, 0), TimeZoneOffset::FromSeconds(3600));
  const DateTime b(Date(2024, 6, 1), TimeOfDay(9, 0, 0), TimeZoneOffset());
  EXPECT_EQ(a.SecondsBetween(b), 0);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  const DateTime c = b.PlusSeconds(1);
  EXPECT_TRUE(a < c);
  EXPECT_EQ(c.SecondsBetween(a), 1);
  EXPECT_EQ(a.SecondsBetween(c), -1);
  // SetZone keeps the instant and rewrites the fields, so 09:00 at offset 0 becomes 04:00 at
  // -18000.
  DateTime moved = a;
  moved.SetZone(TimeZoneOffset::FromSeconds(-18000));
  EXPECT_EQ(DateTimeTestText(moved), "2024-06-01 04:00:00 @-18000");
}

// SecondsSince is signed: 3600 - 9001 = -5401. FromSeconds, AddSeconds and SubtractSeconds wrap
// modulo 86400, so 86461 s is 00:01:01 and 23:59:00 plus 120 s is 00:01:00.
TEST(DateTimeTest, TimeOfDayArithmetic) {
  EXPECT_EQ(TimeOfDay(1, 0, 0).SecondsSince(TimeOfDay(2, 30, 1)), -5401);
  EXPECT_EQ(TimeOfDay::FromSeconds(86400 + 61), TimeOfDay(0, 1, 1));
  TimeOfDay t(23, 59, 0);
  t.AddSeconds(120);
  EXPECT_EQ(t, TimeOfDay(0, 1, 0));
  t.SubtractSeconds(121);
  EXPECT_EQ(t, TimeOfDay(23, 58, 59));
  EXPECT_TRUE(TimeOfDay(1, 2, 3) < TimeOfDay(1, 2, 4));
}

TEST(DateTimeTest, ClocksAreWholeSecondsAndMonotonic) {
  // The test expects this clock to carry no sub-second part, so its value must be a multiple of
  // 10^6.
  EXPECT_EQ(CurrentTimeMicroseconds() % 1000000, 0);
  const std::int64_t a = PerformanceClockNow();
  const std::int64_t b = PerformanceClockNow();
  EXPECT_LE(a, b);
  EXPECT_EQ(DateTime::NowUtc().zone.seconds, 0);
  EXPECT_TRUE(DateTime::NowUtc().IsValid());
}

TEST(DateTimeTest, TextFormsIgnoreTheLocalZone) {
  const DateTime march(Date(2024, 3, 5), TimeOfDay(7, 8, 9), TimeZoneOffset::FromSeconds(-19800));
  // Every form is built under both system zones and must match the same text, because only the
  // value's own offset enters the output.
  for (const char* zone : {"UTC", kDaylightSavingZone}) {
    SCOPED_TRACE(zone);
    ScopedTimeZone tz(zone);
    // An offset of 59 s prints as +0000 because only whole minutes are shown. The results stop at
    // the length of the four-digit-year forms, 31 characters for the full form and 10 for the date
    // alone. So year 12345 loses the last zone digit, and 123456-01-01 keeps only its first 10
    // characters.
    const struct {
      std::string text;
      const char* expected;
    } kCases[] = {
        {FormatDateTime(DateTime(0, TimeZoneOffset())).Range().Str(), "Thu, 01 Jan 1970 00:00:00 +0000"},
        {FormatDateTime(DateTime(0, TimeZoneOffset::FromSeconds(3600))).Range().Str(), "Thu, 01 Jan 1970 01:00:00 +0100"},
        {FormatDateTimeFromParts(-1000000, TimeZoneOffset()).Range().Str(), "Wed, 31 Dec 1969 23:59:59 +0000"},
        {FormatDateTime(march).Range().Str(), "Tue, 05 Mar 2024 07:08:09 -0530"},
        {FormatDateTime(DateTime(Date(5, 1, 2), TimeOfDay(), TimeZoneOffset::FromSeconds(59))).Range().Str(),
         "Sun, 02 Jan 0005 00:00:00 +0000"},
        {FormatDate(march).Range().Str(), "Tue, 05 Mar 2024"},
        {FormatDateOnly(march).Range().Str(), "2024-03-05"},
        {FormatDateTimeNoZone(march).Range().Str(), "2024-03-05 07:08:09"},
        {FormatTimeOfDay(march.time).Range().Str(), "07:08:09"},
        // A year beyond four digits cuts the fixed-capacity forms instead of raising.
        {FormatDateTime(DateTime(Date(12345, 1, 1), TimeOfDay(), TimeZoneOffset())).Range().Str(),
         "Mon, 01 Jan 12345 00:00:00 +000"},
        {FormatDateOnly(DateTime(Date(123456, 1, 1), TimeOfDay(), TimeZoneOffset())).Range().Str(), "123456-01-"},
    };
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.expected);
      EXPECT_EQ(c.text, c.expected);
    }
  }
}

TEST(DateTimeTest, WritersIntoCallerRanges) {
  char buffer[40];
  OutputRange out(buffer, sizeof buffer);
  // The writers append into a caller's OutputRange. A separator that does not fit throws
  // DataOverflow, while text pieces are cut short instead.
  FormatDateTimeRfc(out, DateTime(0, TimeZoneOffset()));
  EXPECT_EQ(out.Written().Str(), "Thu, 01 Jan 1970 00:00:00 +0000");

  OutputRange shortRange(buffer, 3);
  EXPECT_THROW(FormatDateTimeRfc(shortRange, DateTime()), DataOverflow);  // the "," finds no room
  // 28 bytes hold the 27 characters up to the plus sign plus one zone digit; the other three
  // digits are dropped without an exception.
  OutputRange zoneCut(buffer, 28);
  FormatDateTimeRfc(zoneCut, DateTime());  // the zone sign fits, its digits are cut
  EXPECT_EQ(zoneCut.Written().Str(), "Thu, 01 Jan 1970 00:00:00 +0");

  OutputRange two(buffer, 2);
  // The abbreviation is cut to the two free bytes rather than throwing.
  MonthAbbreviation(two, 12);
  EXPECT_EQ(two.Written().Str(), "De");
  // Although the range is already full, the result is InvalidMonth rather than DataOverflow.
  EXPECT_THROW(MonthAbbreviation(two, 13), InvalidMonth);
  EXPECT_THROW(FormatDateOnly(DateTime(Date(2024, 0, 1), TimeOfDay(), {})), InvalidMonth);
}

// GetLocalZoneOffset and NowLocal follow the zone set by ScopedTimeZone, and the seconds and
// microseconds fields of an offset agree.
TEST(DateTimeTest, LocalZoneFollowsTheSystemZone) {
  {
    ScopedTimeZone tz("UTC");
    EXPECT_EQ(GetLocalZoneOffset().seconds, 0);
    EXPECT_EQ(DateTime::NowLocal().zone.seconds, 0);
  }
  {
    ScopedTimeZone tz(kDaylightSavingZone);
    const std::int32_t offset = GetLocalZoneOffset().seconds;
    EXPECT_TRUE(offset == 3600 || offset == 7200) << offset;
    EXPECT_EQ(GetLocalZoneOffset().microseconds, offset * 1000000LL);
    const DateTime now = DateTime::NowLocal();
    EXPECT_EQ(now.zone.seconds, offset);
    // NowLocal and CurrentTimeMicroseconds are read at different moments, so up to 2 s between
    // them is allowed.
    EXPECT_LE(std::abs(DateTimeToMicroseconds(now) - CurrentTimeMicroseconds()), 2000000);
    EXPECT_EQ(TodayInZone(TimeZoneOffset::FromSeconds(offset)), now.date);
  }
}
