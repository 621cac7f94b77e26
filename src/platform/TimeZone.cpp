/*
 * Builds a Windows-style zone record from the C library's local time rules and converts file times
 * to and from microseconds since 1970. ReadTimeZone probes this year's month starts for the
 * standard and daylight offsets. GetTimeZoneSnapshot either reads afresh or, while a
 * ScopedTimeZoneSnapshot is alive, reuses the kept record and only recomputes which offset applies
 * now. One mutex guards the reading and the kept pointer. The FAT conversions shift by the
 * snapshot's biases and by the daylight state at the given second.
 */
#include "platform/TimeZone.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <mutex>

#include "platform/SysCalls.h"
#include "text/DataStreams.h"

namespace {

std::mutex& TimeZoneReadingLock() {
  static std::mutex lock;
  return lock;
}

TimeZoneSnapshot& LastTimeZoneSnapshot() {
  static TimeZoneSnapshot snapshot;
  return snapshot;
}

// The snapshot a run keeps, under the reading lock; none outside such a run.
const TimeZoneSnapshot* gKeptTimeZone = nullptr;

// Widens each byte to a char16_t as it stands and keeps at most 31 characters plus the terminator;
// a null name gives an empty string.
void CopyZoneName(const char* name, char16_t (&out)[32]) {
  std::size_t i = 0;
  for (; name != nullptr && name[i] != '\0' && i + 1 < 32; ++i) out[i] = static_cast<unsigned char>(name[i]);
  out[i] = u'\0';
}

// The local time of noon on the first of a month of a year (years counted from 1900).
bool LocalTimeOfMonthStart(int year, int month, std::tm& out) {
  std::tm probe{};
  probe.tm_year = year;
  probe.tm_mon = month;
  probe.tm_mday = 1;
  probe.tm_hour = 12;
  // tm_isdst -1 makes mktime work out whether daylight time applies on that date, which
  // localtime_r then reports.
  probe.tm_isdst = -1;
  const std::time_t t = std::mktime(&probe);
  return t != static_cast<std::time_t>(-1) && localtime_r(&t, &out) != nullptr;
}

TimeZoneSnapshot ReadTimeZone() {
  tzset();
  const std::time_t now = std::time(nullptr);
  std::tm current{};
  // When errno is still 0 after the failure, EOVERFLOW is raised instead, so the error always
  // carries a nonzero code.
  if (localtime_r(&now, &current) == nullptr) ThrowSystemError(errno != 0 ? errno : EOVERFLOW);

  TimeZoneSnapshot snapshot;
  WindowsPlatform::TimeZoneInformation& info = snapshot.information;
  CopyZoneName(tzname[0], info.standardName);
  CopyZoneName(tzname[1], info.daylightName);

  // Linux keeps transition rules in the zone files, not as a record: probe the month starts of
  // this year to find the standard and daylight offsets and the months in which they begin.
  long standardOffset = 0;
  long daylightOffset = 0;
  bool hasStandard = false;
  bool hasDaylight = false;
  int previousDst = -1;
  int firstDst = -1;
  for (int month = 0; month < 12; ++month) {
    std::tm lt{};
    if (!LocalTimeOfMonthStart(current.tm_year, month, lt)) continue;
    const int dst = lt.tm_isdst > 0 ? 1 : 0;
    if (dst != 0) {
      daylightOffset = lt.tm_gmtoff;
      hasDaylight = true;
    } else {
      standardOffset = lt.tm_gmtoff;
      hasStandard = true;
    }
    if (firstDst < 0) firstDst = dst;
    // Month 0 never records a change, since previousDst is still -1 there. For example, a zone
    // first on daylight time at the April probe (index 3) gets daylightDate.month 3.
    if (previousDst >= 0 && dst != previousDst) {
      WindowsPlatform::SystemTime& date = dst != 0 ? info.daylightDate : info.standardDate;
      date.month = static_cast<std::uint16_t>(month);  // the change happened in the month before
      date.day = 1;
    }
    previousDst = dst;
  }
  if (hasDaylight && hasStandard) {
    // A change across the turn of the year (southern zones) happened in December.
    if (info.daylightDate.month == 0) info.daylightDate.month = 12;
    if (info.standardDate.month == 0) info.standardDate.month = 12;
    // Worked case: standard UTC+1 and daylight UTC+2 give offsets 3600 and 7200, so bias -60 and
    // daylightBias -60, matching UTC = local + bias.
    info.bias = static_cast<std::int32_t>(-standardOffset / 60);
    info.standardBias = 0;
    info.daylightBias = static_cast<std::int32_t>(-(daylightOffset - standardOffset) / 60);
    snapshot.zoneId = current.tm_isdst > 0 ? kTimeZoneIdDaylight : kTimeZoneIdStandard;
  } else {
    // Without both kinds of month, the offset in effect now becomes the whole bias and both dates
    // stay zero, which the bias helpers read as no such period.
    info.bias = static_cast<std::int32_t>(-current.tm_gmtoff / 60);
    info.standardDate = {};
    info.daylightDate = {};
    snapshot.zoneId = kTimeZoneIdUnknown;
  }
  return snapshot;
}

// File times count tenths of a microsecond from 1601. This is 1970 in those units, and the next
// constant is the same span in microseconds.
constexpr std::uint64_t kFileTimeOf1970 = 116444736000000000ull;
constexpr std::int64_t kMicrosecondsFrom1601To1970 = 11644473600000000ll;

// Whether daylight saving time is in effect, at the given UTC second, by the local rules.
bool IsDaylightTimeAt(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm fields{};
  if (gmtime_r(&t, &fields) == nullptr) return false;
  fields.tm_isdst = -1;
  // mktime takes the UTC fields as a local time and sets tm_isdst for that local time; a failure
  // counts as standard time.
  if (std::mktime(&fields) == static_cast<std::time_t>(-1)) return false;
  return fields.tm_isdst > 0;
}

}  // namespace

TimeZoneSnapshot GetTimeZoneSnapshot() {
  std::lock_guard guard(TimeZoneReadingLock());
  if (gKeptTimeZone != nullptr) {
    TimeZoneSnapshot snapshot = *gKeptTimeZone;
    // localtime_r keeps to the rules read last (unlike mktime, it reads no zone file), so a change
    // between standard and daylight time during the run still shows.
    const std::time_t now = std::time(nullptr);
    std::tm current{};
    // A zone read as Unknown keeps that id, since it has no second offset to switch to.
    if (snapshot.zoneId != kTimeZoneIdUnknown && localtime_r(&now, &current) != nullptr)
      snapshot.zoneId = current.tm_isdst > 0 ? kTimeZoneIdDaylight : kTimeZoneIdStandard;
    return snapshot;
  }
  LastTimeZoneSnapshot() = ReadTimeZone();
  return LastTimeZoneSnapshot();
}

ScopedTimeZoneSnapshot::ScopedTimeZoneSnapshot() {
  std::lock_guard guard(TimeZoneReadingLock());
  kept_ = ReadTimeZone();
  previous_ = gKeptTimeZone;
  // Nested scopes form a stack through previous_. They must end in reverse order of creation, or
  // gKeptTimeZone would point at a destroyed snapshot.
  gKeptTimeZone = &kept_;
}

ScopedTimeZoneSnapshot::~ScopedTimeZoneSnapshot() {
  std::lock_guard guard(TimeZoneReadingLock());
  gKeptTimeZone = previous_;
}

std::int32_t CurrentExtraBias(const TimeZoneSnapshot& snapshot) {
  const auto& info = snapshot.information;
  // The extra bias counts only when the zone has the matching period; an Unknown id, or a month of
  // 0, gives 0.
  if (snapshot.zoneId == kTimeZoneIdDaylight && info.daylightDate.month != 0) return info.daylightBias;
  if (snapshot.zoneId == kTimeZoneIdStandard && info.standardDate.month != 0) return info.standardBias;
  return 0;
}

std::int32_t CurrentBias(const TimeZoneSnapshot& snapshot) {
  return snapshot.information.bias + CurrentExtraBias(snapshot);
}

std::int64_t CurrentExtraBiasSeconds() { return static_cast<std::int64_t>(CurrentExtraBias(GetTimeZoneSnapshot())) * 60; }

bool HasDaylightBias(const TimeZoneSnapshot& snapshot) {
  return snapshot.zoneId != kTimeZoneIdUnknown && snapshot.information.daylightDate.month != 0 &&
         snapshot.information.daylightBias != 0;
}

void FormatZoneOffset(OutputRange& output, std::int64_t seconds) {
  if (output.Room() == 0) throw DataOverflow();
  output.Put(seconds >= 0 ? '+' : '-');
  const std::uint64_t a = seconds >= 0 ? static_cast<std::uint64_t>(seconds) : 0 - static_cast<std::uint64_t>(seconds);
  const std::uint64_t hours = a / 3600;
  // Example: -19800 seconds gives a = 19800, hours 5, minutes 330 - 300 = 30, and the text -0530.
  const std::uint64_t minutes = a / 60 - hours * 60;
  for (const std::uint64_t value : {hours, minutes}) {
    char digits[24];
    std::size_t n = 0;
    // Digits are produced least significant first and padded to at least two, so 5 becomes 05;
    // hours above 99 get more digits.
    for (std::uint64_t v = value; n < 2 || v != 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    while (n > 0) {
      if (output.Room() == 0) return;
      output.Put(digits[--n]);
    }
  }
}

bool IsFatVolume(TextRange locationText) {
  if (locationText.size() <= 2) return false;
  if (locationText[1] == ':') {
    const char letter = static_cast<char>(AsciiLower(static_cast<unsigned char>(locationText[0])));
    if (letter < 'a' || letter > 'z') return false;
    // No drive letter names a Linux volume, so no drive is ever FAT here.
    return false;
  }
  return false;
}

std::int64_t FileTimeToMicroseconds(std::uint64_t fileTime, bool fat) {
  // Example: fileTime = kFileTimeOf1970 + 10 gives v = 1 microsecond. The subtraction wraps in
  // unsigned arithmetic and the cast makes earlier times negative.
  const std::int64_t v = static_cast<std::int64_t>(fileTime - kFileTimeOf1970) / 10;
  if (!fat) return v;
  const std::int64_t w = v - CurrentExtraBiasSeconds() * 1000000;
  const std::int64_t s = w / 1000000;
  // Seconds outside the 32-bit time range skip the local shift and keep the plain UTC value.
  if (s < 0 || s > INT32_MAX) return v;
  if (!IsDaylightTimeAt(s)) return w;
  const TimeZoneSnapshot snapshot = GetTimeZoneSnapshot();
  // In daylight time, the daylight bias (in minutes, for example -60) is added back in
  // microseconds, at 60000000 per minute.
  if (HasDaylightBias(snapshot)) return w + static_cast<std::int64_t>(snapshot.information.daylightBias) * 60000000;
  return w;
}

std::uint64_t MicrosecondsToFileTime(std::int64_t microseconds, bool fat) {
  std::int64_t v = microseconds;
  const std::int64_t s = v / 1000000;
  if (fat && s >= 0 && s <= INT32_MAX) {
    if (IsDaylightTimeAt(s)) {
      const TimeZoneSnapshot snapshot = GetTimeZoneSnapshot();
      // This is FileTimeToMicroseconds in reverse order: the daylight bias is removed first, then
      // the current extra bias is added back.
      if (HasDaylightBias(snapshot)) v -= static_cast<std::int64_t>(snapshot.information.daylightBias) * 60000000;
    }
    v += CurrentExtraBiasSeconds() * 1000000;
  }
  return static_cast<std::uint64_t>(v + kMicrosecondsFrom1601To1970) * 10;
}

std::int64_t TruncateToEvenSeconds(std::int64_t microseconds) {
  std::int64_t q = microseconds / 1000000;
  // Clearing the low bit rounds the whole-second count to even: 3500000 gives 3, then 2, so
  // 2000000; -1500000 gives -1, then -2.
  q &= ~static_cast<std::int64_t>(1);
  return q * 1000000;
}

bool IsAddSafe32(std::uint32_t a, std::uint32_t b) { return a <= UINT32_MAX - b; }
// Each check compares against the maximum reduced or divided by one operand, so the overflowing
// operation itself is never performed.
bool IsMultiplySafe32(std::uint32_t a, std::uint32_t b) { return a == 0 || b <= UINT32_MAX / a; }
bool IsAddSafe64(std::uint64_t a, std::uint64_t b) { return a <= UINT64_MAX - b; }
bool MultiplyOverflowCheck64(std::uint64_t a, std::uint64_t b) { return a == 0 || b <= UINT64_MAX / a; }
bool IncrementWouldOverflow32(std::uint32_t x) { return x == UINT32_MAX; }
