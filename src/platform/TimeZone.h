#pragma once

#include <cstdint>

#include "text/TextRange.h"

struct OutputRange;

namespace WindowsPlatform {
struct SystemTime {
  std::uint16_t year = 0;
  std::uint16_t month = 0;
  std::uint16_t dayOfWeek = 0;
  std::uint16_t day = 0;
  std::uint16_t hour = 0;
  std::uint16_t minute = 0;
  std::uint16_t second = 0;
  std::uint16_t milliseconds = 0;
};

// The zone record in minutes, UTC = local time + bias. A date whose month is 0 means the zone has
// no such period.
struct TimeZoneInformation {
  std::int32_t bias = 0;
  char16_t standardName[32] = {};
  SystemTime standardDate;
  std::int32_t standardBias = 0;
  char16_t daylightName[32] = {};
  SystemTime daylightDate;
  std::int32_t daylightBias = 0;
};
}  // namespace WindowsPlatform

constexpr std::uint32_t kTimeZoneIdUnknown = 0;
constexpr std::uint32_t kTimeZoneIdStandard = 1;
constexpr std::uint32_t kTimeZoneIdDaylight = 2;

struct TimeZoneSnapshot {
  std::uint32_t zoneId = kTimeZoneIdUnknown;
  WindowsPlatform::TimeZoneInformation information;
};

// Reads the zone of the process (TZ and the system's zone files) afresh on every call, unless a
// ScopedTimeZoneSnapshot is alive.
TimeZoneSnapshot GetTimeZoneSnapshot();

// The zone's rules as they stood when it was made, kept for its lifetime: meanwhile
// GetTimeZoneSnapshot reads no zone file and only asks which of the kept offsets is in effect at that
// moment. A run holds one so that its many time stamps do not each read the zone files; the zone
// read before it comes back when it goes.
class ScopedTimeZoneSnapshot {
 public:
  ScopedTimeZoneSnapshot();
  ScopedTimeZoneSnapshot(const ScopedTimeZoneSnapshot&) = delete;
  ScopedTimeZoneSnapshot& operator=(const ScopedTimeZoneSnapshot&) = delete;
  ~ScopedTimeZoneSnapshot();

 private:
  TimeZoneSnapshot kept_;
  const TimeZoneSnapshot* previous_;
};
std::int32_t CurrentExtraBias(const TimeZoneSnapshot& snapshot);
std::int32_t CurrentBias(const TimeZoneSnapshot& snapshot);
std::int64_t CurrentExtraBiasSeconds();
bool HasDaylightBias(const TimeZoneSnapshot& snapshot);

// Writes a zone offset as "+HHMM" or "-HHMM" into the output and moves its cursor past it. An
// output without room raises DataOverflow; digits beyond the room are dropped.
void FormatZoneOffset(OutputRange& output, std::int64_t seconds);

// Whether a location lies on a FAT volume, whose file times are local times. Linux mounts have no
// drive letters and report no FAT volumes, so this is false for every path here.
bool IsFatVolume(TextRange locationText);

std::int64_t FileTimeToMicroseconds(std::uint64_t fileTime, bool fat);
std::uint64_t MicrosecondsToFileTime(std::int64_t microseconds, bool fat);
std::int64_t TruncateToEvenSeconds(std::int64_t microseconds);

bool IsAddSafe32(std::uint32_t a, std::uint32_t b);
bool IsMultiplySafe32(std::uint32_t a, std::uint32_t b);
bool IsAddSafe64(std::uint64_t a, std::uint64_t b);
bool MultiplyOverflowCheck64(std::uint64_t a, std::uint64_t b);
bool IncrementWouldOverflow32(std::uint32_t x);
