/*
 * Checks the platform layer that reports the running Linux kernel through version records and
 * calls shaped like Windows ones. A kernel release text is split into numeric parts, and the
 * running record and its comparisons must match uname. A fixed version table maps platform,
 * version and service pack to names and ordered keys. Shared-library loading and symbol lookup,
 * and enumeration of IPv4 adapter addresses, are checked against the live system.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <string>

#include "platform/OsFacts.h"
#include "platform/WindowsError.h"

namespace {

// Leading dot-separated decimal numbers are read, stopping at the first other character
// ("6.1.0-13-amd64" gives 6, 1, 0, 0). Parts past the fourth are ignored, and missing parts are
// zero but still count as four valid parts. Build and revision keep only 16 bits, so 70000 becomes
// 70000 − 65536 = 4464. A text that does not start with a digit gives all zeros and no valid
// parts.
TEST(OsFactsTest, KernelReleaseTexts) {
  const struct {
    const char* release;
    std::uint32_t major, minor, build, revision, parts;
  } kCases[] = {
      {"6.1.0-13-amd64", 6, 1, 0, 0, 4},
      {"5.15.153.1-microsoft-standard-WSL2", 5, 15, 153, 1, 4},
      {"4.19", 4, 19, 0, 0, 4},
      {"6", 6, 0, 0, 0, 4},
      {"6.1.70000", 6, 1, 70000 & 0xFFFF, 0, 4},  // build and revision are 16-bit values
      {"1.2.3.4.5", 1, 2, 3, 4, 4},
      {"v6.1", 0, 0, 0, 0, 0},
      {"", 0, 0, 0, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.release);
    const OsVersionRecord r = OsVersionRecordFromRelease(CStringRange(c.release));
    EXPECT_EQ(r.major, c.major);
    EXPECT_EQ(r.minor, c.minor);
    EXPECT_EQ(r.build, c.build);
    EXPECT_EQ(r.revision, c.revision);
    EXPECT_EQ(r.validParts, c.parts);
  }
}

TEST(OsFactsTest, RunningVersionComparisons) {
  struct utsname names;
  ASSERT_EQ(::uname(&names), 0);
  const OsVersionRecord& v = GetOsVersionInfo();
  const OsVersionRecord expected = OsVersionRecordFromRelease(CStringRange(names.release));
  ASSERT_EQ(v.validParts, 4u);
  EXPECT_EQ(v.major, expected.major);
  EXPECT_EQ(v.minor, expected.minor);
  EXPECT_EQ(v.build, expected.build);

  // The comparison runs major, then minor, then build, so any lower major passes whatever its
  // minor and build.
  EXPECT_TRUE(IsWindowsVersionAtLeast(v.major, v.minor, v.build));
  EXPECT_FALSE(IsWindowsVersionAtLeast(v.major, v.minor, v.build + 1));
  EXPECT_FALSE(IsWindowsVersionAtLeast(v.major + 1, 0, 0));
  EXPECT_TRUE(IsWindowsVersionAtLeast(0, 0, 0));
  if (v.major > 0) {
    EXPECT_TRUE(IsWindowsVersionAtLeast(v.major - 1, 99, 99999));
  }

  const OsVersionInfoEx& ex = GetOSVersionInfoEx();
  EXPECT_EQ(ex.majorVersion, v.major);
  EXPECT_EQ(ex.platformId, kLinuxPlatformId);
  EXPECT_EQ(ex.machine.View(), names.machine);
  EXPECT_FALSE(IsRunningUnderWow64());
  // Linux has every facility that the Vista test guards.
  EXPECT_TRUE(IsVistaOrLater());
  EXPECT_EQ(RunningOsVersionEntry().name, u"???");
}

// The table has 28 rows. A key packs its fields as base-10000 digits: row 26 is platform 2, major
// 10, that is 2·10000⁴ + 10·10000³.
TEST(OsFactsTest, VersionTableNamesAndKeys) {
  const std::vector<OsVersionEntry>& table = OsVersionTable();
  ASSERT_EQ(table.size(), 28u);
  EXPECT_EQ(table[1].name, u"Win95");
  EXPECT_EQ(table[1].minor, 1);  // not 0
  EXPECT_EQ(table[19].name, u"WinVista");
  EXPECT_EQ(table[27].name, u"Unknown");
  EXPECT_EQ(table[26].key, 2ull * 10000 * 10000 * 10000 * 10000 + 10ull * 10000 * 10000 * 10000);
  EXPECT_EQ(table[27].key, OsVersionKey(-1, -1, -1, -1, -1));  // kept modulo 2^64

  const struct {
    std::int32_t platform, major, minor;
    const char* servicePack;
    std::u16string_view name;
    bool vistaOrLater;
  } kCases[] = {
      {2, 6, 0, "", u"Win2008", true},  // the first row of equal keys names Vista without a service pack
      {2, 6, 0, "Service Pack 2", u"WinVista_SP2", true},
      {2, 5, 1, "service pack 3", u"WinXP_SP3", false},  // the marker is found in any case
      {2, 5, 1, "", u"WinXP", false},
      {2, 6, 1, "", u"Windows7", true},
      {2, 10, 0, "", u"Windows10", true},
      {2, 6, 3, "", u"???", true},
      {1, 4, 10, "", u"Win98", false},
  };
  // An entry counts as Vista or later when its key, read as signed, is at least row 19's. Version
  // 6.3 has no row of its own, yet its key still passes.
  const auto vistaKey = static_cast<std::int64_t>(table[19].key);
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " " + c.servicePack);
    const OsVersionEntry entry = MakeOsVersionEntry(c.platform, c.major, c.minor, CStringRange(c.servicePack));
    EXPECT_EQ(entry.name, c.name);
    EXPECT_EQ(static_cast<std::int64_t>(entry.key) >= vistaKey, c.vistaOrLater);
  }
}

// FreeLibraryChecked accepts a null handle, and a moved-from LibraryHandle holds null. A missing
// library throws Windows::Error with code 126. The program file yields no fixed version info.
TEST(OsFactsTest, LibrariesLoadAndLookUp) {
  FreeLibraryChecked(nullptr);
  LibraryHandle libc = LoadLibraryChecked(LiteralRange(u"libc.so.6"));
  ASSERT_NE(libc.Get(), nullptr);
  EXPECT_NE(GetProcAddressOrNull(libc.Get(), "strlen"), nullptr);
  EXPECT_EQ(GetProcAddressOrNull(libc.Get(), "NoSuchFunctionAnywhere"), nullptr);
  LibraryHandle moved = std::move(libc);
  EXPECT_EQ(libc.Get(), nullptr);
  EXPECT_NE(moved.Get(), nullptr);
  try {
    LoadLibraryChecked(LiteralRange(u"libno-such-library.so"));
    ADD_FAILURE() << "no exception";
  } catch (const Windows::Error& e) {
    EXPECT_EQ(e.Code(), 126u);
  }
  EXPECT_FALSE(GetFixedFileVersionInfo(ProgramFile(), true).has_value());
}

// An unknown family (5) returns 87 and leaves the vector empty. With the IPv4 family and flag
// 0x80, every adapter must carry only IPv4 unicast addresses. A result of 232 skips the test as a
// host without an IPv4 adapter. The loopback adapter's first address must start with 127, which
// sits at byte 12.
TEST(OsFactsTest, AdapterAddresses) {
  ASSERT_TRUE(AdapterAddressesAvailable());
  std::vector<AdapterAddresses> adapters;
  EXPECT_EQ(CallGetAdaptersAddresses(5, 0, nullptr, adapters), 87u);
  EXPECT_TRUE(adapters.empty());
  const std::uint32_t result = CallGetAdaptersAddresses(kFamilyIPv4, 0x80, nullptr, adapters);
  if (result == 232) GTEST_SKIP() << "no IPv4 adapter here";
  ASSERT_EQ(result, 0u);
  bool loopback = false;
  for (const AdapterAddresses& adapter : adapters) {
    SCOPED_TRACE(adapter.name);
    EXPECT_FALSE(adapter.unicast.empty());
    for (const IPAddress& address : adapter.unicast) EXPECT_EQ(address.isV6, 0);
    if (adapter.interfaceType == kAdapterTypeSoftwareLoopback) {
      loopback = true;
      EXPECT_EQ(adapter.unicast[0].address[12], 127);
    }
  }
  EXPECT_TRUE(loopback);
}

}  // namespace
