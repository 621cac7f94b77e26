#pragma once

#include <cstdint>

#include "foundation/Exception.h"
#include "text/ConstData.h"
#include "text/TextRange.h"

struct OutputRange;

// A month outside 1-12 given to a calendar table.
class InvalidMonth : public DebuggableException {};
// A weekday index above 6.
class InvalidDay : public DebuggableException {};

// Day number of 1970-01-01, counted from 0000-01-01 in the proleptic Gregorian calendar.
inline constexpr std::uint32_t kUnixEpochDayNumber = 719528;

bool IsLeapYear(std::uint32_t year);
int DaysInMonth(int month, bool leap);
int DaysBeforeMonth(int month, bool leap);
// The month holding a day of the year counted from 0.
int MonthFromDayOfYear(int dayOfYear, bool leap);
// Writes "Jan" to "Dec", cut to the room left.
void MonthAbbreviation(OutputRange& out, int month);
// "01" to "12".
TextRange MonthNumberText(int month);
// "Sun" to "Sat" for 0 to 6.
TextRange DayOfWeekName(int index);
// 0-6 for an exact, case-sensitive "Sun" to "Sat"; 0 for any other text.
int DayOfWeekFromName(TextRange name);

// A proleptic Gregorian date; year 0 exists and is a leap year.
struct Date {
  std::uint8_t day = 0;
  std::int32_t month = 0;
  std::uint32_t year = 0;

  Date() = default;
  Date(std::uint32_t y, std::int32_t m, std::uint8_t d) : day(d), month(m), year(y) {}

  std::uint32_t DayNumber() const;
  // Sets day, month and year from a day number.
  void FromDayNumber(std::uint32_t dayNumber);
  void AddDays(std::int64_t days);
  // This date minus `other`, in days.
  std::int64_t DaysBetween(const Date& other) const;
  // 0 for Sunday to 6 for Saturday.
  int DayOfWeek() const;
  bool IsValid() const;

  friend bool operator==(const Date& a, const Date& b) {
    return a.day == b.day && a.month == b.month && a.year == b.year;
  }
  friend bool operator<(const Date& a, const Date& b);
};

struct TimeOfDay {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;

  TimeOfDay() = default;
  TimeOfDay(std::uint8_t h, std::uint8_t m, std::uint8_t s) : hour(h), minute(m), second(s) {}
  // From a count of seconds, taken modulo one day.
  static TimeOfDay FromSeconds(std::uint64_t seconds);

  bool IsValid() const { return hour <= 23 && minute <= 59 && second <= 59; }
  std::uint32_t Seconds() const { return (hour * 60u + minute) * 60u + second; }
  // This time minus `other` in seconds; may be negative.
  std::int32_t SecondsSince(const TimeOfDay& other) const;
  // Wrap-around addition and subtraction, modulo one day.
  void AddSeconds(std::uint32_t seconds);
  void SubtractSeconds(std::uint32_t seconds);

  friend bool operator==(const TimeOfDay& a, const TimeOfDay& b) {
    return a.hour == b.hour && a.minute == b.minute && a.second == b.second;
  }
  friend bool operator<(const TimeOfDay& a, const TimeOfDay& b) { return a.Seconds() < b.Seconds(); }
};

// The offset of a zone east of UTC.
struct TimeZoneOffset {
  std::int32_t seconds = 0;
  std::int64_t microseconds = 0;

  TimeZoneOffset() = default;
  static TimeZoneOffset FromSeconds(std::int32_t s) {
    TimeZoneOffset z;
    z.seconds = s;
    z.microseconds = static_cast<std::int64_t>(s) * 1000000;
    return z;
  }
  friend bool operator==(const TimeZoneOffset& a, const TimeZoneOffset& b) { return a.seconds == b.seconds; }
};

// A wall-clock reading to the second in a zone. Not validated when built or shifted.
struct DateTime {
  Date date{1970, 1, 1};
  TimeOfDay time;
  TimeZoneOffset zone;

  DateTime() = default;
  DateTime(const Date& d, const TimeOfDay& t, const TimeZoneOffset& z) : date(d), time(t), zone(z) {}
  // From microseconds since 1970-01-01 00:00:00 UTC (whole seconds, truncated toward zero).
  DateTime(std::int64_t microseconds, const TimeZoneOffset& z);

  static DateTime NowUtc();
  static DateTime NowLocal();

  void AddSeconds(std::int64_t seconds);
  DateTime PlusSeconds(std::int64_t seconds) const;
  // The same instant expressed in another zone.
  void SetZone(const TimeZoneOffset& z);
  // This value minus `other`, in seconds.
  std::int64_t SecondsBetween(const DateTime& other) const;
  bool operator<(const DateTime& other) const;
  bool IsValid() const { return date.IsValid() && time.IsValid(); }
};

std::int64_t DateTimeToMicroseconds(const DateTime& value);
Date TodayInZone(const TimeZoneOffset& zone);
// UTC wall time in microseconds since 1970, always a whole number of seconds.
std::int64_t CurrentTimeMicroseconds();
// A monotonic reading in microseconds.
std::int64_t PerformanceClockNow();
TimeZoneOffset GetLocalZoneOffset();

// Www, DD Mon YYYY HH:MM:SS +HHMM
ConstData<31> FormatDateTime(const DateTime& value);
ConstData<31> FormatDateTimeFromParts(std::int64_t microseconds, const TimeZoneOffset& zone);
// The same text written into the caller's range, which is advanced past it.
void FormatDateTimeRfc(OutputRange& out, const DateTime& value);
// Www, DD Mon YYYY
ConstData<16> FormatDate(const DateTime& value);
// YYYY-MM-DD
ConstData<10> FormatDateOnly(const DateTime& value);
// YYYY-MM-DD HH:MM:SS
ConstData<19> FormatDateTimeNoZone(const DateTime& value);
// HH:MM:SS
ConstData<8> FormatTimeOfDay(const TimeOfDay& time);
