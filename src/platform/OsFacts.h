#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Exception.h"
#include "platform/FileLocation.h"
#include "platform/IPAddress.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

// Facts about the machine the tool runs on. On Linux the "real version" is the kernel release that
// uname reports; every fact is computed once per process and kept.

// --- version ---------------------------------------------------------------------------------------

struct OsVersionRecord {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;     // 16-bit value
  std::uint32_t revision = 0;  // 16-bit value
  std::uint32_t validParts = 0;  // 0 when nothing could be read, 4 otherwise
};

// The record of the running kernel, filled on first use and unchanged afterwards.
const OsVersionRecord& GetOsVersionInfo();
// Up to four dotted numbers at the start of a kernel release text ("6.1.0-13-amd64" gives 6.1.0.0);
// a text that does not start with a number gives the empty record.
OsVersionRecord OsVersionRecordFromRelease(TextRange release);

// Whether the running version is the given one or later, comparing major, minor, then build; parts
// the record lacks count as 0. The first call also asks GetOSVersionInfoEx once and passes on what
// it raises.
bool IsWindowsVersionAtLeast(std::uint32_t major, std::uint32_t minor, std::uint32_t build);

// The platform id that stands for Linux. It sorts after every Windows family, so the tests for
// "Vista or later" features pass: Linux has had each of them (dual-stack sockets above all) for
// far longer.
inline constexpr std::int32_t kLinuxPlatformId = 3;

struct OsVersionInfoEx {
  std::uint32_t majorVersion = 0;
  std::uint32_t minorVersion = 0;
  std::uint32_t buildNumber = 0;
  std::int32_t platformId = 0;
  AutoUString<UTF8> csdVersion;  // the kernel's build description; never holds a service pack
  AutoUString<UTF8> systemName;  // "Linux"
  AutoUString<UTF8> machine;     // "x86_64", "aarch64", ...
};

// Asked once (uname); the version numbers are those of GetOsVersionInfo. When the first attempt
// raised, it and every later call raise ExceptionPL "Unable to gather OSVERSIONINFOEX".
const OsVersionInfoEx& GetOSVersionInfoEx();

// A 64-bit process on a 64-bit kernel: never a 32-bit program on a 64-bit system.
bool IsRunningUnderWow64();

struct OsVersionEntry {
  std::u16string_view name = u"???";  // at most 49 characters
  std::int32_t platform = -1;
  std::int32_t major = -1;
  std::int32_t minor = -1;
  std::int32_t servicePack = -1;
  std::int32_t extra = -1;
  std::uint64_t key = 0;
};

// ((((platform * 10000 + major) * 10000 + minor) * 10000 + servicePack) * 10000 + extra), the numbers
// taken as unsigned 32-bit values, modulo 2^64.
std::uint64_t OsVersionKey(std::int32_t platform, std::int32_t major, std::int32_t minor, std::int32_t servicePack,
                           std::int32_t extra);
// The named versions, "Win31" to "Windows10" and "Unknown", in their fixed order.
const std::vector<OsVersionEntry>& OsVersionTable();
// An entry for the given facts, named by the first table row with the same key ("???" for none).
// The service pack is the number after the first "Service Pack " (any case) in the text, else 0.
OsVersionEntry MakeOsVersionEntry(std::int32_t platform, std::int32_t major, std::int32_t minor, TextRange servicePackText);
// The running system's entry; all numbers 0 when its facts cannot be read.
const OsVersionEntry& RunningOsVersionEntry();
bool IsVistaOrLater();

// --- file version resource -----------------------------------------------------------------------

// The 52-byte fixed version information of a Windows file.
struct FixedFileVersionInfo {
  std::uint32_t signature = 0;
  std::uint32_t structVersion = 0;
  std::uint32_t fileVersionMS = 0;
  std::uint32_t fileVersionLS = 0;
  std::uint32_t productVersionMS = 0;
  std::uint32_t productVersionLS = 0;
  std::uint32_t fileFlagsMask = 0;
  std::uint32_t fileFlags = 0;
  std::uint32_t fileOS = 0;
  std::uint32_t fileType = 0;
  std::uint32_t fileSubtype = 0;
  std::uint32_t fileDateMS = 0;
  std::uint32_t fileDateLS = 0;
};
static_assert(sizeof(FixedFileVersionInfo) == 52);

// Linux executables and libraries carry no version resource, so there is never one to give;
// the redirection switch has nothing to switch on Linux.
std::optional<FixedFileVersionInfo> GetFixedFileVersionInfo(const FileLocation& path, bool withoutRedirection);

// --- run-time libraries ----------------------------------------------------------------------------

using LibraryModule = void*;

OSTREL_EXCEPTION(FreeLibraryFailed, DebuggableException);
OSTREL_EXCEPTION(NoSuchProcAddress, DebuggableException);

// Nothing for a null module; raises FreeLibraryFailed when the system refuses to unload it.
void FreeLibraryChecked(LibraryModule module);

// Owns one loaded library, or none; unloads it when destroyed, swallowing a failure.
class LibraryHandle {
 public:
  LibraryHandle() = default;
  explicit LibraryHandle(LibraryModule module) : module_(module) {}
  LibraryHandle(LibraryHandle&& other) noexcept : module_(other.module_) { other.module_ = nullptr; }
  LibraryHandle& operator=(LibraryHandle&& other) noexcept;
  LibraryHandle(const LibraryHandle&) = delete;
  LibraryHandle& operator=(const LibraryHandle&) = delete;
  ~LibraryHandle();

  LibraryModule Get() const { return module_; }

 private:
  LibraryModule module_ = nullptr;
};

// Loads a shared library by name (dlopen); a failure raises Windows::Error 126 (module not found).
LibraryHandle LoadLibraryChecked(TextRange16 name);
// The entry point, or null when the library has none of that name; nothing is raised or kept.
void* GetProcAddressOrNull(LibraryModule module, const char* name);

// --- adapter addresses -----------------------------------------------------------------------------

// Interface types as the networking code tells them apart.
inline constexpr std::uint32_t kAdapterTypeEthernet = 6;
inline constexpr std::uint32_t kAdapterTypeSoftwareLoopback = 24;
inline constexpr std::uint32_t kAdapterTypeTunnel = 131;
// Address families in the networking code's numbering.
inline constexpr std::uint32_t kFamilyUnspecified = 0;
inline constexpr std::uint32_t kFamilyIPv4 = 2;
inline constexpr std::uint32_t kFamilyIPv6 = 23;

struct AdapterAddresses {
  std::string name;  // the interface name ("eth0")
  std::uint32_t interfaceIndex = 0;
  std::uint32_t interfaceType = 0;
  bool up = false;  // up and running
  std::vector<IPAddress> unicast;
};

// Whether the adapter list can be asked for; always so on Linux (getifaddrs).
bool AdapterAddressesAvailable();
// Fills the list with the adapters that have an address of the family (0 for both): 0 on success,
// 87 for another family, 232 when no adapter has such an address, a Windows code for a system
// failure. The flags and the reserved argument select nothing here: gateways are not listed.
std::uint32_t CallGetAdaptersAddresses(std::uint32_t family, std::uint32_t flags, void* reserved,
                                       std::vector<AdapterAddresses>& adapters);
