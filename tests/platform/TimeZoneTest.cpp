/*
 * Checks the conversions between file times and microseconds since 1970, with and without the
 * local daylight-time correction, and the time-zone snapshots these conversions read. Each zone
 * test sets TZ through ScopedZone, so the C library reads the zone rules from the variable, and
 * the process zone is restored when the test ends. A ScopedTimeZoneSnapshot pins the biases that
 * GetTimeZoneSnapshot reports until it is destroyed. The last three tests cover small helpers: the
 * FAT volume test with two-second truncation, the text form of a zone offset, and 32- and 64-bit
 * overflow checks.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "platform/TimeZone.h"
#include "text/DataStreams.h"

namespace {

// Sets TZ for one test and restores the old value afterwards.
class ScopedZone {
 public:
  // The old value is copied into old_ before setenv runs, because setenv may invalidate the
  // pointer getenv returned; tzset then makes the C library read the new TZ.
  explicit ScopedZone(const char* zone) {
    const char* old = std::getenv("TZ");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Tells an unset TZ apart from one set to an empty string, so the destructor can bring back the
  // unset state rather than an empty value.
  bool hadOld_ = false;
  std::string old_;
};

// The file time that FileTimeToMicroseconds maps to 0.
constexpr std::uint64_t kFileTime1970 = 116444736000000000ull;

TEST(TimeZone, PlainFileTimes) {
  EXPECT_EQ(FileTimeToMicroseconds(kFileTime1970, false), 0);
  // Nine ticks past it still give 0, so ticks finer than a microsecond are dropped, not rounded.
  EXPECT_EQ(FileTimeToMicroseconds(kFileTime1970 + 9, false), 0);
  EXPECT_EQ(MicrosecondsToFileTime(0, false), kFileTime1970);
  // A time before 1970 survives the round trip, so negative microsecond values are handled.
  EXPECT_EQ(FileTimeToMicroseconds(MicrosecondsToFileTime(-1234567, false), false), -1234567);
}

TEST(TimeZone, ZoneWithoutDaylightSaving) {
  ScopedZone zone("IST-5:30");  // rules in the variable, so no zone files are needed
  const TimeZoneSnapshot snapshot = GetTimeZoneSnapshot();
  // The bias is in minutes, negative for a zone ahead of UTC: five and a half hours ahead gives
  // -330.
  EXPECT_EQ(CurrentBias(snapshot), -330);
  EXPECT_FALSE(HasDaylightBias(snapshot));
  EXPECT_EQ(CurrentExtraBiasSeconds(), 0);
  const std::uint64_t t = MicrosecondsToFileTime(1700000000000000, false);
  // With no daylight rules, asking for the correction changes nothing in either direction.
  EXPECT_EQ(FileTimeToMicroseconds(t, true), FileTimeToMicroseconds(t, false));
  EXPECT_EQ(MicrosecondsToFileTime(1700000000000000, true), t);
}

TEST(TimeZone, ZoneWithDaylightSaving) {
  ScopedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const TimeZoneSnapshot snapshot = GetTimeZoneSnapshot();
  EXPECT_TRUE(HasDaylightBias(snapshot));
  // Both the standard and the daylight bias are -60 minutes, so in daylight time the current bias
  // adds up to -120.
  EXPECT_EQ(snapshot.information.bias, -60);
  EXPECT_EQ(snapshot.information.daylightBias, -60);
  EXPECT_EQ(CurrentBias(snapshot), snapshot.zoneId == kTimeZoneIdDaylight ? -120 : -60);
  // The correction depends on whether the date lies in daylight time, relative to today's state.
  const std::int64_t winter = 1705312800000000;  // 2024-01-15 10:00 UTC
  const std::int64_t summer = 1718445600000000;  // 2024-06-15 10:00 UTC
  // The correction for today's state, in microseconds, so these expectations hold whichever season
  // the test runs in.
  const std::int64_t extra = CurrentExtraBiasSeconds() * 1000000;
  const std::int64_t hour = 3600000000;
  EXPECT_EQ(FileTimeToMicroseconds(MicrosecondsToFileTime(winter, false), true), winter - extra);
  // A summer date moves one hour further than a winter one.
  EXPECT_EQ(FileTimeToMicroseconds(MicrosecondsToFileTime(summer, false), true), summer - extra - hour);
  // Applying the correction in MicrosecondsToFileTime undoes it and gives back the original file
  // time.
  EXPECT_EQ(MicrosecondsToFileTime(FileTimeToMicroseconds(MicrosecondsToFileTime(summer, false), true), true),
            MicrosecondsToFileTime(summer, false));
  // Out of the 32-bit second range the correction is skipped.
  EXPECT_EQ(FileTimeToMicroseconds(MicrosecondsToFileTime(-hour * 24, false), true), -hour * 24 - extra);
}

TEST(TimeZone, KeptSnapshotReadsTheZoneOnceAndFollowsDaylightTime) {
  ScopedZone central("CET-1CEST,M3.5.0,M10.5.0/3");
  // What the kept rules are asked is only whether daylight time is in effect now, by the rules the
  // process read last: a zone whose daylight time lasts all year says yes, a zone without any no.
  const struct {
    const char* zoneNow;
    std::uint32_t zoneId;
    std::int32_t bias;
  } kCases[] = {{"XST-3XDT,0/0,J365/25", kTimeZoneIdDaylight, -120}, {"IST-5:30", kTimeZoneIdStandard, -60}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.zoneNow);
    // The snapshot is taken while CET is set, before later switches TZ, so it holds the CET
    // biases.
    auto kept = std::make_unique<ScopedTimeZoneSnapshot>();
    ScopedZone later(c.zoneNow);
    const TimeZoneSnapshot snapshot = GetTimeZoneSnapshot();
    EXPECT_EQ(snapshot.information.bias, -60);
    EXPECT_TRUE(HasDaylightBias(snapshot));
    // zoneId follows whether daylight time is in effect under the zone set now, while the biases
    // stay those of the kept snapshot: -60 plus -60 for the year-round daylight zone, -60 alone
    // for the zone without any.
    EXPECT_EQ(snapshot.zoneId, c.zoneId);
    EXPECT_EQ(CurrentBias(snapshot), c.bias);
    // Once it goes, the zone is read afresh.
    kept.reset();
    EXPECT_NE(GetTimeZoneSnapshot().information.bias, -60);
  }
}

TEST(TimeZone, FatTestAndTruncation) {
  // Each of these paths gives false: a bare drive, a drive or digit prefix, a UNC path and a POSIX
  // mount path.
  EXPECT_FALSE(IsFatVolume(LiteralRange("C:")));
  EXPECT_FALSE(IsFatVolume(LiteralRange("C:\\x")));
  EXPECT_FALSE(IsFatVolume(LiteralRange("1:\\x")));
  EXPECT_FALSE(IsFatVolume(LiteralRange("\\\\srv\\share\\x")));
  EXPECT_FALSE(IsFatVolume(LiteralRange("/mnt/usb/x")));
  // Microsecond values round down to a multiple of two seconds: 3999999 gives 2000000 and 5000001
  // gives 4000000.
  EXPECT_EQ(TruncateToEvenSeconds(3999999), 2000000);
  EXPECT_EQ(TruncateToEvenSeconds(4000000), 4000000);
  EXPECT_EQ(TruncateToEvenSeconds(5000001), 4000000);
}

TEST(TimeZone, FormatZoneOffset) {
  const struct { std::int64_t seconds; std::size_t room; std::string_view text; } kCases[] = {
      {3600, 16, "+0100"}, {-18000, 16, "-0500"}, {19800, 16, "+0530"}, {0, 16, "+0000"},
      {3600, 3, "+01"},    {-1, 5, "-0000"},      {-59, 16, "-0000"},   {360000, 16, "+10000"},
  };
  // Offsets print as sign, hours and minutes: 19800 seconds is 5 h 30 min, "+0530"; a room of 3
  // keeps only "+01"; -1 and -59 keep the minus sign with zero minutes; 360000 seconds is 100
  // hours and widens to "+10000".
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.seconds) + " in " + std::to_string(c.room));
    char buffer[16];
    OutputRange out(buffer, c.room);
    FormatZoneOffset(out, c.seconds);
    EXPECT_EQ(out.Written().View(), c.text);
  }
  // An output range with no room at all throws DataOverflow instead of clipping.
  OutputRange none;
  EXPECT_THROW(FormatZoneOffset(none, 3600), DataOverflow);
}

TEST(TimeZone, OverflowTests) {
  // The add checks are true when the sum fits: the maximum plus 0 fits, plus 1 does not.
  EXPECT_TRUE(IsAddSafe32(4294967295u, 0));
  EXPECT_FALSE(IsAddSafe32(4294967295u, 1));
  EXPECT_TRUE(IsMultiplySafe32(0, 4294967295u));
  // 65535 times 65537 is exactly 4294967295 and fits, while 65536 squared is 2^32 and does not.
  EXPECT_TRUE(IsMultiplySafe32(65535, 65537));
  EXPECT_FALSE(IsMultiplySafe32(65536, 65536));
  EXPECT_TRUE(IsAddSafe64(UINT64_MAX, 0));
  EXPECT_FALSE(IsAddSafe64(UINT64_MAX, 1));
  // MultiplyOverflowCheck64 is true when the product fits: 2^32 times (2^32 - 1) is 2^64 - 2^32
  // and fits, 2^32 squared is 2^64 and does not.
  EXPECT_TRUE(MultiplyOverflowCheck64(0, UINT64_MAX));
  EXPECT_FALSE(MultiplyOverflowCheck64(4294967296ull, 4294967296ull));
  EXPECT_TRUE(MultiplyOverflowCheck64(4294967296ull, 4294967295ull));
  // IncrementWouldOverflow32 is true only at the 32-bit maximum.
  EXPECT_TRUE(IncrementWouldOverflow32(4294967295u));
  EXPECT_FALSE(IncrementWouldOverflow32(4294967294u));
}

}  // namespace
