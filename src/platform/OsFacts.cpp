/*
 * Gathers facts about the running system and the network adapters, and gives them the shapes the
 * rest of the program expects from Windows calls. The uname result is read once and cached. The
 * release record, the extended version info, the named table entry and the Vista test are each
 * built from it the first time they are asked for, and kept. Library loading wraps dlopen, dlsym
 * and dlclose behind an owning handle. The adapter list is rebuilt from getifaddrs on every call,
 * grouping addresses by interface name.
 */
#include "platform/OsFacts.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/ErrnoMap.h"
#include "platform/WindowsError.h"
#include "text/Transcoders.h"

namespace {

struct OsFactsUname {
  bool ok = false;
  struct utsname names {};
};

// The function-local static runs uname only on the first call, even when threads race; a failed
// uname is cached as ok == false and is never retried.
const OsFactsUname& OsFactsReadUname() {
  static const OsFactsUname facts = [] {
    OsFactsUname f;
    f.ok = ::uname(&f.names) == 0;
    return f;
  }();
  return facts;
}

}  // namespace

// --- version ---------------------------------------------------------------------------------------

OsVersionRecord OsVersionRecordFromRelease(TextRange release) {
  OsVersionRecord record;
  std::uint32_t parts[4] = {0, 0, 0, 0};
  std::size_t count = 0;
  std::size_t i = 0;
  const std::size_t n = release.size();
  // Each part must start with a digit, so "6." followed by the end gives one part, and
  // "6.1.0-13-amd64" stops at '-' with parts 6, 1 and 0.
  while (count < 4 && i < n && release[i] >= '0' && release[i] <= '9') {
    std::uint64_t value = 0;
    while (i < n && release[i] >= '0' && release[i] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(release[i] - '0');
      // Clamping keeps an over-long digit run from wrapping the 64-bit accumulator: "99999999999"
      // reads as 0xFFFFFFFF.
      if (value > 0xFFFFFFFFu) value = 0xFFFFFFFFu;
      ++i;
    }
    parts[count++] = static_cast<std::uint32_t>(value);
    if (i < n && release[i] == '.') {
      ++i;
    } else {
      break;
    }
  }
  // Only a text with no leading digit yields the all-zero record with validParts 0; any parsed
  // part marks all four as valid, the unread ones staying 0.
  if (count == 0) return record;
  record.major = parts[0];
  record.minor = parts[1];
  // Build and revision keep only their low 16 bits, so a part of 70000 becomes 4464.
  record.build = parts[2] & 0xFFFFu;
  record.revision = parts[3] & 0xFFFFu;
  record.validParts = 4;
  return record;
}

const OsVersionRecord& GetOsVersionInfo() {
  static const OsVersionRecord record = [] {
    const OsFactsUname& facts = OsFactsReadUname();
    return facts.ok ? OsVersionRecordFromRelease(CStringRange(facts.names.release)) : OsVersionRecord();
  }();
  return record;
}

namespace {

struct OsFactsVersionEx {
  bool failed = false;
  OsVersionInfoEx info;
};

const OsFactsVersionEx& OsFactsAskVersionEx() {
  static const OsFactsVersionEx asked = [] {
    OsFactsVersionEx result;
    try {
      const OsFactsUname& facts = OsFactsReadUname();
      if (!facts.ok) {
        // The errno from uname becomes the last Windows error before CheckWindowsCall gets a
        // failing result. Whatever that raises is caught below and kept as failed, so the failure
        // is cached like a success.
        SetLastWindowsErrorFromErrno(errno);
        CheckWindowsCall(0);
      }
      const OsVersionRecord& version = GetOsVersionInfo();
      result.info.majorVersion = version.major;
      result.info.minorVersion = version.minor;
      result.info.buildNumber = version.build;
      result.info.platformId = kLinuxPlatformId;
      result.info.csdVersion = AutoUString<UTF8>(CStringRange(facts.names.version));
      result.info.systemName = AutoUString<UTF8>(CStringRange(facts.names.sysname));
      result.info.machine = AutoUString<UTF8>(CStringRange(facts.names.machine));
    } catch (...) {
      result.failed = true;
    }
    return result;
  }();
  return asked;
}

}  // namespace

const OsVersionInfoEx& GetOSVersionInfoEx() {
  const OsFactsVersionEx& asked = OsFactsAskVersionEx();
  // Every call after a failed first attempt raises again, because the cached result is never
  // rebuilt.
  if (asked.failed) throw ExceptionPL(LiteralRange("Unable to gather OSVERSIONINFOEX"));
  return asked.info;
}

bool IsWindowsVersionAtLeast(std::uint32_t major, std::uint32_t minor, std::uint32_t build) {
  // Forces GetOSVersionInfoEx once so that its failure reaches the caller. If it raises, the
  // static is not initialized, and the next call tries again.
  static const bool asked = [] {
    (void)GetOSVersionInfoEx();
    return true;
  }();
  (void)asked;
  const OsVersionRecord& v = GetOsVersionInfo();
  const std::uint32_t have[3] = {v.validParts > 0 ? v.major : 0, v.validParts > 1 ? v.minor : 0,
                                 v.validParts > 2 ? v.build : 0};
  const std::uint32_t want[3] = {major, minor, build};
  for (int i = 0; i < 3; ++i) {
    // The first differing part decides: with 6.1.0, asking for 5.10.0 gives true (6 > 5), asking
    // for 6.1.5 gives false, and asking for 6.1.0 falls through to true.
    if (have[i] != want[i]) return have[i] > want[i];
  }
  return true;
}

bool IsRunningUnderWow64() { return false; }

std::uint64_t OsVersionKey(std::int32_t platform, std::int32_t major, std::int32_t minor, std::int32_t servicePack,
                           std::int32_t extra) {
  // Casting each number to uint32 first makes -1 count as 4294967295, so the "Unknown" row gets a
  // large key and not a negative one.
  std::uint64_t key = static_cast<std::uint32_t>(platform);
  key = key * 10000 + static_cast<std::uint32_t>(major);
  key = key * 10000 + static_cast<std::uint32_t>(minor);
  key = key * 10000 + static_cast<std::uint32_t>(servicePack);
  key = key * 10000 + static_cast<std::uint32_t>(extra);
  return key;
}

const std::vector<OsVersionEntry>& OsVersionTable() {
  static const std::vector<OsVersionEntry> table = [] {
    struct Row {
      std::u16string_view name;
      std::int32_t platform, major, minor, sp, extra;
    };
    // "Win2008" and "WinVista" share the key of 2.6.0.0.0. A lookup by key therefore names such a
    // system "Win2008", the earlier row.
    static constexpr Row kRows[] = {
        {u"Win31", 0, 3, 1, 0, 0},          {u"Win95", 1, 4, 1, 0, 0},          {u"Win98", 1, 4, 10, 0, 0},
        {u"WinME", 1, 4, 90, 0, 0},         {u"WinNT_351", 2, 3, 51, 0, 0},     {u"WinNT_4", 2, 4, 0, 0, 0},
        {u"Win2000", 2, 5, 0, 0, 0},        {u"Win2000_SP1", 2, 5, 0, 1, 0},    {u"Win2000_SP2", 2, 5, 0, 2, 0},
        {u"Win2000_SP3", 2, 5, 0, 3, 0},    {u"Win2000_SP4", 2, 5, 0, 4, 0},    {u"WinXP", 2, 5, 1, 0, 0},
        {u"WinXP_SP1", 2, 5, 1, 1, 0},      {u"WinXP_SP2", 2, 5, 1, 2, 0},      {u"WinXP_SP3", 2, 5, 1, 3, 0},
        {u"Win2003", 2, 5, 2, 0, 0},        {u"Win2003_SP1", 2, 5, 2, 1, 0},    {u"Win2003_SP2", 2, 5, 2, 2, 0},
        {u"Win2008", 2, 6, 0, 0, 0},        {u"WinVista", 2, 6, 0, 0, 0},       {u"WinVista_SP1", 2, 6, 0, 1, 0},
        {u"WinVista_SP2", 2, 6, 0, 2, 0},   {u"WinVista_SP3", 2, 6, 0, 3, 0},   {u"WinVista_SP4", 2, 6, 0, 4, 0},
        {u"Windows7", 2, 6, 1, 0, 0},       {u"Windows8", 2, 6, 2, 0, 0},       {u"Windows10", 2, 10, 0, 0, 0},
        {u"Unknown", -1, -1, -1, -1, -1},
    };
    std::vector<OsVersionEntry> rows;
    rows.reserve(std::size(kRows));
    for (const Row& r : kRows) {
      rows.push_back(OsVersionEntry{r.name, r.platform, r.major, r.minor, r.sp, r.extra,
                                    OsVersionKey(r.platform, r.major, r.minor, r.sp, r.extra)});
    }
    return rows;
  }();
  return table;
}

namespace {

std::int32_t OsFactsServicePackNumber(TextRange text) {
  constexpr TextRange kMarker = LiteralRange("Service Pack ");
  // Every offset is tried, and the first case-insensitive match decides. If no digit follows that
  // match, the result is 0 and the rest of the text is not searched.
  for (std::size_t at = 0; at + kMarker.size() <= text.size(); ++at) {
    if (!EqualsIgnoreCaseAscii(text.Sub(at, kMarker.size()), kMarker)) continue;
    std::int64_t number = 0;
    for (std::size_t i = at + kMarker.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      number = number * 10 + (text[i] - '0');
      // Capped at the largest int32, so a long digit run cannot overflow the 64-bit accumulator.
      if (number > 0x7FFFFFFF) return 0x7FFFFFFF;
    }
    return static_cast<std::int32_t>(number);
  }
  return 0;
}

}  // namespace

OsVersionEntry MakeOsVersionEntry(std::int32_t platform, std::int32_t major, std::int32_t minor,
                                  TextRange servicePackText) {
  OsVersionEntry entry;
  entry.platform = platform;
  entry.major = major;
  entry.minor = minor;
  entry.servicePack = OsFactsServicePackNumber(servicePackText);
  entry.extra = 0;
  entry.key = OsVersionKey(entry.platform, entry.major, entry.minor, entry.servicePack, entry.extra);
  for (const OsVersionEntry& row : OsVersionTable()) {
    if (row.key == entry.key) {
      entry.name = row.name;
      break;
    }
  }
  return entry;
}

const OsVersionEntry& RunningOsVersionEntry() {
  static const OsVersionEntry entry = [] {
    try {
      const OsVersionInfoEx& info = GetOSVersionInfoEx();
      const OsVersionRecord& version = GetOsVersionInfo();
      return MakeOsVersionEntry(info.platformId, static_cast<std::int32_t>(version.major),
                                static_cast<std::int32_t>(version.minor), info.csdVersion.Range_());
    } catch (...) {
      return MakeOsVersionEntry(0, 0, 0, TextRange());
    }
  }();
  return entry;
}

bool IsVistaOrLater() {
  // Row 19 is "WinVista". Because platform is the leading factor of the key, any entry with
  // platform 3 (Linux) sorts above every platform-2 key.
  static const std::int64_t vistaKey = static_cast<std::int64_t>(OsVersionTable()[19].key);
  return static_cast<std::int64_t>(RunningOsVersionEntry().key) >= vistaKey;
}

// --- file version resource -----------------------------------------------------------------------

std::optional<FixedFileVersionInfo> GetFixedFileVersionInfo(const FileLocation&, bool) { return std::nullopt; }

// --- run-time libraries ----------------------------------------------------------------------------

void FreeLibraryChecked(LibraryModule module) {
  if (module == nullptr) return;
  if (::dlclose(module) != 0) throw FreeLibraryFailed();
}

LibraryHandle& LibraryHandle::operator=(LibraryHandle&& other) noexcept {
  if (this != &other) {
    // The old module moves into a temporary handle, so it is unloaded when the temporary is
    // destroyed, after this handle has taken the new one.
    LibraryHandle old(module_);
    module_ = other.module_;
    other.module_ = nullptr;
  }
  return *this;
}

LibraryHandle::~LibraryHandle() {
  try {
    FreeLibraryChecked(module_);
  } catch (...) {
  }
}

LibraryHandle LoadLibraryChecked(TextRange16 name) {
  const AutoUString<UTF8> narrow = TranscodeU16ToU8(name);
  const std::string path(narrow.View());
  // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here and not at a
  // later call; RTLD_LOCAL keeps the library's symbols out of the global lookup.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    // Every dlopen failure is reported with this one code, whatever the reason in dlerror.
    constexpr std::uint32_t kModuleNotFound = 126;
    SetLastWindowsError(kModuleNotFound);
    ThrowLastWindowsError();
  }
  return LibraryHandle(module);
}

void* GetProcAddressOrNull(LibraryModule module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
  (void)::dlerror();
  return ::dlsym(module, name);
}

// --- adapter addresses -----------------------------------------------------------------------------

namespace {

std::uint32_t OsFactsAdapterType(const char* name, unsigned flags) {
  if (flags & IFF_LOOPBACK) return kAdapterTypeSoftwareLoopback;
  if (flags & IFF_POINTOPOINT) return kAdapterTypeTunnel;
  // The kernel's hardware type tells the IP-in-IP, GRE and SIT tunnels apart from real links.
  std::ifstream type(std::string("/sys/class/net/") + name + "/type");
  int hardware = 0;
  // When the sysfs file is missing or does not hold a number, hardware stays 0 and the adapter
  // counts as Ethernet.
  if (type >> hardware) {
    switch (hardware) {
      case 768:    // IP-in-IP
      case 769:    // IPv6-in-IPv6
      case 776:    // SIT
      case 778:    // GRE
      case 823:    // IPv6 GRE
      case 65534:  // no hardware header: tun and similar
        return kAdapterTypeTunnel;
      default:
        break;
    }
  }
  return kAdapterTypeEthernet;
}

}  // namespace

bool AdapterAddressesAvailable() { return true; }

std::uint32_t CallGetAdaptersAddresses(std::uint32_t family, std::uint32_t, void*,
                                       std::vector<AdapterAddresses>& adapters) {
  constexpr std::uint32_t kInvalidParameter = 87;
  constexpr std::uint32_t kNoData = 232;
  adapters.clear();
  if (family != kFamilyUnspecified && family != kFamilyIPv4 && family != kFamilyIPv6) return kInvalidParameter;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return WindowsCodeFromErrno(errno);
  for (const struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // Entries with no address are skipped; so is every family other than the two asked for
    // (including link-layer entries), by the else branch below.
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    const int af = it->ifa_addr->sa_family;
    IPAddress address;
    if (af == AF_INET && family != kFamilyIPv6) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // An IPv4 address fills bytes 12 to 15 of the 16-byte array; the other bytes keep their
      // IPAddress defaults and isV6 stays unset.
      std::memcpy(address.address + 12, &in->sin_addr, 4);
    } else if (af == AF_INET6 && family != kFamilyIPv4) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      address.isV6 = 1;
      std::memcpy(address.address, &in6->sin6_addr, 16);
      if (in6->sin6_scope_id != 0) {
        // The scope is set only for addresses with a scope id, such as link-local ones. It takes
        // the interface name, cut to kMaxScope characters and always terminated.
        std::strncpy(address.scope, it->ifa_name, IPAddress::kMaxScope);
        address.scope[IPAddress::kMaxScope] = '\0';
      }
    } else {
      continue;
    }
    address.valid = 1;
    AdapterAddresses* adapter = nullptr;
    for (AdapterAddresses& known : adapters) {
      // One adapter per interface name. Its index, type and up state come from the first entry of
      // that name; later entries only add addresses.
      if (known.name == it->ifa_name) adapter = &known;
    }
    if (adapter == nullptr) {
      adapters.emplace_back();
      // The pointer is taken after emplace_back, so a reallocation of the vector cannot leave it
      // stale.
      adapter = &adapters.back();
      adapter->name = it->ifa_name;
      adapter->interfaceIndex = ::if_nametoindex(it->ifa_name);
      adapter->interfaceType = OsFactsAdapterType(it->ifa_name, it->ifa_flags);
      adapter->up = (it->ifa_flags & IFF_UP) && (it->ifa_flags & IFF_RUNNING);
    }
    adapter->unicast.push_back(address);
  }
  ::freeifaddrs(list);
  // An empty result, whether there are no interfaces or none with an address of the family, is
  // reported as 232 and not as success.
  return adapters.empty() ? kNoData : 0;
}
