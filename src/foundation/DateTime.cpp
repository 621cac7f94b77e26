/*
 * Implements a proleptic Gregorian calendar on day numbers that count 0000-01-01 as day 0, and
 * wall-clock readings built on it. Every shift of a Date or DateTime goes through that number, so
 * month and leap-year carries come from DayNumber and FromDayNumber alone. A DateTime holds the
 * wall time of its own zone, and comparisons and differences first restate the other value in this
 * value's zone. The formatters write into an OutputRange; the fixed-size forms write into a
 * scratch buffer and cut the result to their capacity.
 */
#include "foundation/DateTime.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "platform/TimeZone.h"
#include "text/DataStreams.h"
#include "text/NumberText.h"

namespace {

// Days before the first of each month in a common year, indexed by month - 1. DaysBeforeMonth
// reads it directly and MonthFromDayOfYear searches it.
constexpr int kDateTimeDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr int kDateTimeDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr char kDateTimeMonthNames[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr char kDateTimeMonthNumbers[12][3] = {"01", "02", "03", "04", "05", "06",
                                               "07", "08", "09", "10", "11", "12"};
constexpr std::int64_t kDateTimeSecondsPerDay = 86400;

// Built once through DateTimeDayNameTable. Each entry is a three-byte range into the static names,
// so the ranges DayOfWeekName hands out stay valid to the end of the process.
struct DateTimeDayNames {
  TextRange names[7];
  DateTimeDayNames() {
    static const char kNames[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    for (int i = 0; i < 7; ++i) names[i] = TextRange(kNames[i], 3);
  }
};

const DateTimeDayNames& DateTimeDayNameTable() {
  static const DateTimeDayNames table;
  return table;
}

// Every lookup by month goes through this check, so a month outside 1-12 raises InvalidMonth
// instead of indexing past the tables.
void DateTimeCheckMonth(int month) {
  if (month < 1 || month > 12) throw InvalidMonth();
}

// Day number of 1 January of a year.
std::uint64_t DateTimeYearStart(std::uint64_t y) {
  // Year 0 starts at day 0; the formula below needs y - 1, which would wrap for 0.
  if (y == 0) return 0;
  // 365 days per earlier year, one leap day per earlier leap year from year 1 on, and one more for
  // year 0. For 1970 this is 719050 + 492 - 19 + 4 + 1 = 719528, the Unix epoch day number.
  return 365 * y + (y - 1) / 4 - (y - 1) / 100 + (y - 1) / 400 + 1;
}

}  // namespace

bool IsLeapYear(std::uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int month, bool leap) {
  DateTimeCheckMonth(month);
  return kDateTimeDaysInMonth[month - 1] + (leap && month == 2 ? 1 : 0);
}

int DaysBeforeMonth(int month, bool leap) {
  DateTimeCheckMonth(month);
  // Months after February shift by one in a leap year, so March starts at day 60 instead of 59.
  return kDateTimeDaysBeforeMonth[month - 1] + (leap && month > 2 ? 1 : 0);
}

int MonthFromDayOfYear(int dayOfYear, bool leap) {
  // In a leap year, days from 59 on move back one so the common-year table fits. Day 59 (29
  // February) becomes 58 and stays in February; day 60 (1 March) becomes 59 and reaches March.
  if (leap && dayOfYear > 58) --dayOfYear;
  // Counts forward while the next month starts on or before the day; the month < 12 bound stops
  // the search at December.
  int month = 1;
  while (month < 12 && kDateTimeDaysBeforeMonth[month] <= dayOfYear) ++month;
  return month;
}

TextRange MonthNumberText(int month) {
  DateTimeCheckMonth(month);
  return TextRange(kDateTimeMonthNumbers[month - 1], 2);
}

TextRange DayOfWeekName(int index) {
  if (index < 0 || index > 6) throw InvalidDay();
  return DateTimeDayNameTable().names[index];
}

int DayOfWeekFromName(TextRange name) {
  const DateTimeDayNames& table = DateTimeDayNameTable();
  for (int i = 0; i < 7; ++i) {
    if (Equals(name, table.names[i])) return i;
  }
  // Unknown text gives 0, which is also Sunday's index, so a caller cannot tell the two apart.
  return 0;
}

// Sum of the days before the year, the days before the month, and the day less one. Only the month
// is range-checked, through DaysBeforeMonth.
std::uint32_t Date::DayNumber() const {
  const bool leap = IsLeapYear(year);
  return static_cast<std::uint32_t>(DateTimeYearStart(year) + static_cast<std::uint64_t>(DaysBeforeMonth(month, leap)) +
                                    day - 1);
}

void Date::FromDayNumber(std::uint32_t n) {
  // The steps below take the leap days out of k so that k / 365 is the year. For n = 719528 they
  // give 719527, 719523, 719542 and 719050, and 719050 / 365 = 1970.
  std::uint32_t k = n > 0 ? n - 1 : 0;
  k -= k / 146097;
  k += k / 36524;
  k -= k / 1461;
  const std::uint32_t y = k / 365;
  const bool leap = IsLeapYear(y);
  // The day of the year, counted from 0, is taken from the year's start rather than from k.
  const int dayOfYear = static_cast<int>(n - DateTimeYearStart(y));
  const int m = MonthFromDayOfYear(dayOfYear, leap);
  year = y;
  month = m;
  // For n = 365: year 0 is leap, day of year 365 falls in December, and 365 - 335 + 1 = 31.
  day = static_cast<std::uint8_t>(dayOfYear - DaysBeforeMonth(m, leap) + 1);
}

void Date::AddDays(std::int64_t days) {
  // Day numbers are unsigned 32-bit: a shift beyond either end stops there instead of wrapping
  // into a date millions of years away.
  std::int64_t n = static_cast<std::int64_t>(DayNumber());
  if (days < 0) {
    // For example, day 4 (0000-01-05) moved by -10 stops at day 0, 0000-01-01.
    n = days < -n ? 0 : n + days;
  } else {
    const std::int64_t room = std::numeric_limits<std::uint32_t>::max() - n;
    n = days > room ? std::numeric_limits<std::uint32_t>::max() : n + days;
  }
  FromDayNumber(static_cast<std::uint32_t>(n));
}

std::int64_t Date::DaysBetween(const Date& other) const {
  return static_cast<std::int64_t>(DayNumber()) - static_cast<std::int64_t>(other.DayNumber());
}

// Day 0, 0000-01-01, was a Saturday, hence the + 6. For 1970-01-01, (719528 + 6) % 7 = 4, a
// Thursday.
int Date::DayOfWeek() const { return static_cast<int>((static_cast<std::uint64_t>(DayNumber()) + 6) % 7); }

bool Date::IsValid() const {
  // The month is tested first because DaysInMonth raises for a month outside 1-12.
  if (month < 1 || month > 12 || day < 1) return false;
  return day <= DaysInMonth(month, IsLeapYear(year));
}

// Fields are compared from the most significant down, which agrees with day-number order for valid
// dates.
bool operator<(const Date& a, const Date& b) {
  if (a.year != b.year) return a.year < b.year;
  if (a.month != b.month) return a.month < b.month;
  return a.day < b.day;
}

TimeOfDay TimeOfDay::FromSeconds(std::uint64_t seconds) {
  // Whole days are dropped first, so the hour stays below 24.
  const std::uint32_t s = static_cast<std::uint32_t>(seconds % kDateTimeSecondsPerDay);
  return TimeOfDay(static_cast<std::uint8_t>(s / 3600), static_cast<std::uint8_t>(s / 60 % 60),
                   static_cast<std::uint8_t>(s % 60));
}

std::int32_t TimeOfDay::SecondsSince(const TimeOfDay& other) const {
  return ((static_cast<std::int32_t>(hour) - other.hour) * 60 + (static_cast<std::int32_t>(minute) - other.minute)) *
             60 +
         (static_cast<std::int32_t>(second) - other.second);
}

void TimeOfDay::AddSeconds(std::uint32_t seconds) {
  *this = FromSeconds(static_cast<std::uint64_t>(Seconds()) + seconds);
}

// Adds the complement within one day, so the unsigned sum never goes below zero. For 00:00:10
// minus 30 seconds: 10 + 86400 - 30 = 86380, which is 23:59:40.
void TimeOfDay::SubtractSeconds(std::uint32_t seconds) {
  *this = FromSeconds(static_cast<std::uint64_t>(Seconds()) + kDateTimeSecondsPerDay - seconds % kDateTimeSecondsPerDay);
}

// Starts from the default 1970-01-01 00:00:00, adds the whole seconds since the epoch, then adds
// the zone offset, so the fields end as that zone's wall time. The division truncates toward zero:
// -1500000 microseconds moves back one second.
DateTime::DateTime(std::int64_t microseconds, const TimeZoneOffset& z) {
  AddSeconds(microseconds / 1000000);
  AddSeconds(z.seconds);
  zone = z;
}

DateTime DateTime::NowUtc() { return DateTime(CurrentTimeMicroseconds(), TimeZoneOffset()); }

DateTime DateTime::NowLocal() { return DateTime(CurrentTimeMicroseconds(), GetLocalZoneOffset()); }

void DateTime::AddSeconds(std::int64_t seconds) {
  // Floor division: rest ends in 0 to 86399 and days carries the sign. For example, -90000 gives
  // days -2 and rest 82800.
  std::int64_t days = seconds / kDateTimeSecondsPerDay;
  std::int64_t rest = seconds - days * kDateTimeSecondsPerDay;
  if (rest < 0) {
    --days;
    rest += kDateTimeSecondsPerDay;
  }
  // Whole days go through AddDays, which clamps at the ends of the day-number range; adding the
  // remainder may carry one more day below.
  date.AddDays(days);
  const std::int64_t t = time.Seconds();
  if (t + rest < kDateTimeSecondsPerDay) {
    time = TimeOfDay::FromSeconds(static_cast<std::uint64_t>(t + rest));
  } else {
    date.AddDays(1);
    time = TimeOfDay::FromSeconds(static_cast<std::uint64_t>(t + rest - kDateTimeSecondsPerDay));
  }
}

DateTime DateTime::PlusSeconds(std::int64_t seconds) const {
  DateTime copy = *this;
  copy.AddSeconds(seconds);
  return copy;
}

// Shifts the wall time by the change of offset, keeping the instant. For example, going from +3600
// to 0 moves the time back an hour.
void DateTime::SetZone(const TimeZoneOffset& z) {
  AddSeconds(static_cast<std::int64_t>(z.seconds) - zone.seconds);
  zone = z;
}

// Other is restated in this zone first; the time difference may be negative and is balanced by the
// day difference.
std::int64_t DateTime::SecondsBetween(const DateTime& other) const {
  DateTime o = other;
  o.SetZone(zone);
  return date.DaysBetween(o.date) * kDateTimeSecondsPerDay + time.SecondsSince(o.time);
}

bool DateTime::operator<(const DateTime& other) const {
  DateTime o = other;
  o.SetZone(zone);
  if (!(date == o.date)) return date < o.date;
  return time < o.time;
}

// Days since the epoch plus the time of day give the zone's wall time in microseconds; subtracting
// the zone offset turns that into UTC.
std::int64_t DateTimeToMicroseconds(const DateTime& value) {
  const std::int64_t days = static_cast<std::int64_t>(value.date.DayNumber()) - kUnixEpochDayNumber;
  return days * kDateTimeSecondsPerDay * 1000000 + static_cast<std::int64_t>(value.time.Seconds()) * 1000000 -
         value.zone.microseconds;
}

Date TodayInZone(const TimeZoneOffset& zone) { return DateTime(CurrentTimeMicroseconds(), zone).date; }

std::int64_t CurrentTimeMicroseconds() {
  const auto now = std::chrono::system_clock::now();
  // Truncated to whole seconds before scaling, so the result is always a multiple of 1000000.
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() * 1000000;
}

namespace {

// Holds the steady clock's ticks per second and a microsecond scale, dividing both by 10 until the
// frequency is at most 10000 or the scale is 1. For a power-of-ten frequency their ratio stays
// 1000000 / ticks per second, while counter * scale keeps more room before overflowing. For a
// nanosecond clock, 1e9 and 1e6 become 10000 and 10.
struct DateTimePerformanceScale {
  std::int64_t frequency;
  std::int32_t scale = 1000000;
  DateTimePerformanceScale() {
    using Period = std::chrono::steady_clock::period;
    frequency = Period::den / Period::num;
    while (scale > 1 && frequency > 10000) {
      frequency /= 10;
      scale /= 10;
    }
  }
};

const DateTimePerformanceScale& DateTimePerformance() {
  static const DateTimePerformanceScale value;
  return value;
}

// One reading at start-up, so the scale exists before any thread asks for it.
[[maybe_unused]] const std::int64_t kDateTimeStartReading = PerformanceClockNow();

}  // namespace

std::int64_t PerformanceClockNow() {
  const DateTimePerformanceScale& p = DateTimePerformance();
  const std::int64_t counter = std::chrono::steady_clock::now().time_since_epoch().count();
  // For the nanosecond clock, counter * 10 / 10000 is counter / 1000. Once the scale is 1, the
  // counter is divided alone: a 1e12 clock ends at frequency 1000000 and gives counter / 1000000.
  return p.scale == 1 ? counter / p.frequency : counter * p.scale / p.frequency;
}

TimeZoneOffset GetLocalZoneOffset() {
  // The bias, in minutes, is negated and turned into seconds, so a bias of -60 gives an offset of
  // +3600.
  return TimeZoneOffset::FromSeconds(-CurrentBias(GetTimeZoneSnapshot()) * 60);
}

void MonthAbbreviation(OutputRange& out, int month) {
  DateTimeCheckMonth(month);
  // Cut to the room left instead of raising.
  const std::size_t n = std::min<std::size_t>(3, out.Room());
  out.Append(kDateTimeMonthNames[month - 1], kDateTimeMonthNames[month - 1] + n);
}

namespace {

// Names and numbers are cut at the end of the range; separators raise DataOverflow there.
void DateTimePiece(OutputRange& out, TextRange piece) {
  const std::size_t n = std::min(piece.size(), out.Room());
  out.Append(piece.begin(), piece.begin() + n);
}

void DateTimeNumber(OutputRange& out, std::uint32_t value, unsigned digits) {
  NumberText text(value, 10);
  text.PadToWidth(digits);
  DateTimePiece(out, text.Range());
}

void DateTimeWriteDate(OutputRange& out, const Date& date) {
  DateTimePiece(out, DayOfWeekName(date.DayOfWeek()));
  out.Put(',');
  out.Put(' ');
  DateTimeNumber(out, date.day, 2);
  out.Put(' ');
  MonthAbbreviation(out, date.month);
  out.Put(' ');
  DateTimeNumber(out, date.year, 4);
}

void DateTimeWriteTime(OutputRange& out, const TimeOfDay& time) {
  DateTimeNumber(out, time.hour, 2);
  out.Put(':');
  DateTimeNumber(out, time.minute, 2);
  out.Put(':');
  DateTimeNumber(out, time.second, 2);
}

void DateTimeWriteIsoDate(OutputRange& out, const Date& date) {
  DateTimeNumber(out, date.year, 4);
  out.Put('-');
  DateTimePiece(out, MonthNumberText(date.month));
  out.Put('-');
  DateTimeNumber(out, date.day, 2);
}

// The fixed-capacity forms are written with room to spare and then cut to their capacity, so a
// year of more than four digits shortens the text instead of raising.
template <std::uint32_t N, class Writer>
ConstData<N> DateTimeFixedText(Writer write) {
  // Far more room than the 31 bytes of the longest form, so an oversized year is cut afterwards
  // instead of overflowing here.
  char scratch[64];
  OutputRange out(scratch, sizeof scratch);
  write(out);
  ConstData<N> text;
  // For example, year 12345 makes the RFC form 32 bytes, and the cut drops the last digit of the
  // zone.
  text.Assign(TextRange(scratch, std::min<std::size_t>(out.WrittenSize(), N)));
  return text;
}

}  // namespace

// No scratch buffer and no cut: how much of the text fits depends only on the caller's range.
void FormatDateTimeRfc(OutputRange& out, const DateTime& value) {
  DateTimeWriteDate(out, value.date);
  out.Put(' ');
  DateTimeWriteTime(out, value.time);
  out.Put(' ');
  FormatZoneOffset(out, value.zone.seconds);
}

// The 31 bytes are 16 of date, a blank, 8 of time, a blank and 5 of zone.
ConstData<31> FormatDateTime(const DateTime& value) {
  return DateTimeFixedText<31>([&](OutputRange& out) { FormatDateTimeRfc(out, value); });
}

ConstData<31> FormatDateTimeFromParts(std::int64_t microseconds, const TimeZoneOffset& zone) {
  return FormatDateTime(DateTime(microseconds, zone));
}

ConstData<16> FormatDate(const DateTime& value) {
  return DateTimeFixedText<16>([&](OutputRange& out) { DateTimeWriteDate(out, value.date); });
}

// 4 + 1 + 2 + 1 + 2 = 10 bytes.
ConstData<10> FormatDateOnly(const DateTime& value) {
  return DateTimeFixedText<10>([&](OutputRange& out) { DateTimeWriteIsoDate(out, value.date); });
}

ConstData<19> FormatDateTimeNoZone(const DateTime& value) {
  return DateTimeFixedText<19>([&](OutputRange& out) {
    DateTimeWriteIsoDate(out, value.date);
    out.Put(' ');
    DateTimeWriteTime(out, value.time);
  });
}

ConstData<8> FormatTimeOfDay(const TimeOfDay& time) {
  return DateTimeFixedText<8>([&](OutputRange& out) { DateTimeWriteTime(out, time); });
}
