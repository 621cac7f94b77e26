/*
 * Implements the socket layer on POSIX while reporting failures in the Windows socket numbering,
 * the kWSA constants: errno values are translated, kept per thread, and thrown as typed
 * exceptions. AddressResolver orders address families from a policy and from what the started
 * socket system offers, then fills a SocketList one family at a time with socket address images
 * built by AddAddress. ClientSocket creates, possibly as dual-stack IPv6, connects and closes one
 * descriptor under a lock. Its handle, connected flag and last error are atomics, so Close on
 * another thread can interrupt blocking I/O. The receive and send helpers retry interrupted calls
 * and store failures in the per-thread error.
 */
#include "platform/Sockets.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/Format.h"
#include "text/TextOperations.h"
#include "platform/WinsockStart.h"

namespace {

// Thread-local, so one thread's failure never overwrites the code another thread is about to read.
thread_local std::int32_t lastSocketErrorOfThread = 0;

bool SocketEqualsIgnoringCase(TextRange a, const char* b) { return EqualsIgnoreCaseAscii(a, CStringRange(b)); }

// Every value other than the IPv6 constant maps to AF_INET.
int SystemFamilyOf(std::int32_t family) { return family == kSocketFamilyIPv6 ? AF_INET6 : AF_INET; }

// Protocol 0 or type 3 only needs some protocol of the family, while TCP and UDP need their own
// per-family count. An unstarted system, an unknown family or any other protocol gives false.
bool FamilyOffered(const WinsockState& state, std::int32_t family, std::int32_t protocol, std::int32_t type) {
  if (!state.started) return false;
  const bool v6 = family == kSocketFamilyIPv6;
  if (family != kSocketFamilyIPv4 && !v6) return false;
  if (protocol == 0 || type == 3) return v6 ? state.ipv6Protocols > 0 : state.ipv4Protocols > 0;
  if (protocol == kSocketProtocolTcp) return v6 ? state.tcpOverIPv6 > 0 : state.tcpOverIPv4 > 0;
  if (protocol == kSocketProtocolUdp) return v6 ? state.udpOverIPv6 > 0 : state.udpOverIPv4 > 0;
  return false;
}

// The buffer is zero-filled and one byte short is passed, so the name stays terminated even when
// gethostname truncates. On failure the result is empty.
std::string SocketComputerName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return std::string(name);
}

}  // namespace

SocketError::SocketError(std::int32_t code)
    : ExceptionPL(Format1("Socket Error: {e}", FormatWindowsError(static_cast<std::uint32_t>(code)).Range_())),
      code_(code) {}

// Errno shares no numbering with the Windows codes, so each value is mapped by hand. Pairs such as
// EACCES and EPERM, or ECONNRESET and EPIPE, share one code, and any errno not listed gets the
// same code as EINVAL.
std::int32_t SocketErrorFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return kWSAEINTR;
    case EBADF: return 10009;
    case EACCES:
    case EPERM: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE:
    case ENFILE: return kWSAEMFILE;
    // Only blocking sockets with time-outs are used: a would-block answer is a time-out.
    case EAGAIN: return kWSAETIMEDOUT;
    case EINPROGRESS: return kWSAEINPROGRESS;
    case EALREADY: return 10037;
    case ENOTSOCK: return kWSAENOTSOCK;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return kWSAEADDRINUSE;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET:
    case EPIPE: return 10054;
    case ENOBUFS:
    case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return kWSAETIMEDOUT;
    case ECONNREFUSED: return kWSAECONNREFUSED;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    default: return 10022;
  }
}

// Holds the code of this thread's last failed receive or send. Successful calls do not reset it.
std::int32_t LastSocketError() { return lastSocketErrorOfThread; }
void SetLastSocketError(std::int32_t code) { lastSocketErrorOfThread = code; }

// Codes with their own exception type are thrown as that type so callers can catch them apart; the
// interrupted and in-progress codes both become the busy error.
void ThrowSocketError(std::int32_t code) {
  switch (code) {
    case kWSAEADDRINUSE: throw SocketAddrInUse();
    case kWSAEINTR:
    case kWSAEINPROGRESS: throw SocketBusyError();
    case kWSAEMFILE: throw SocketFileLimit();
    default: throw SocketError(code);
  }
}

// Only -1 counts as failure. The code comes from the thread-local slot, so the failing call must
// have stored it on this same thread.
void CheckSocketResult(long long result) {
  if (result == -1) ThrowSocketError(LastSocketError());
}

bool StartSocketSystem(std::int32_t retries, std::int32_t waitMilliseconds,
                       const std::function<bool()>& abortCallback) {
  return TheWinsockState().Start(retries, waitMilliseconds, abortCallback);
}

// Matching ignores ASCII case: "Ipv6ThenIpv4" gives 1 and "OnlyIpv4" gives 3. Every other text,
// the empty one included, gives 0, which FamilyOrder treats as IPv4 then IPv6; policy 2 is never
// parsed here.
AddressFamilyPolicy ParseAddressFamilyPolicy(TextRange text) {
  if (SocketEqualsIgnoringCase(text, "Ipv6ThenIpv4")) return 1;
  if (SocketEqualsIgnoringCase(text, "OnlyIpv4")) return 3;
  return 0;
}

// A pure text comparison with no lookup.
bool IsLocalHostName(TextRange text) {
  return SocketEqualsIgnoringCase(text, "..localmachine") || SocketEqualsIgnoringCase(text, "127.0.0.1") ||
         SocketEqualsIgnoringCase(text, "::1");
}

// "..localmachine" always matches. Other names match only when askSystem is set and they equal
// gethostname's answer, and an empty system name matches nothing.
bool IsOwnHostName(TextRange text, bool askSystem) {
  if (SocketEqualsIgnoringCase(text, "..localmachine")) return true;
  if (!askSystem) return false;
  // Host names are ASCII here; the system's name is compared as it comes.
  const std::string own = SocketComputerName();
  return !own.empty() && SocketEqualsIgnoringCase(text, own.c_str());
}

// Drops the families the socket system does not offer: policy 1 gives IPv6 then IPv4, 2 IPv6 only,
// 3 IPv4 only, anything else IPv4 then IPv6. An unstarted system yields an empty list.
std::vector<std::int32_t> FamilyOrder(AddressFamilyPolicy policy) {
  const WinsockState& state = TheWinsockState();
  const bool v4 = FamilyOffered(state, kSocketFamilyIPv4, 0, 0);
  const bool v6 = FamilyOffered(state, kSocketFamilyIPv6, 0, 0);
  std::vector<std::int32_t> order;
  switch (policy) {
    case 1:
      if (v6) order.push_back(kSocketFamilyIPv6);
      if (v4) order.push_back(kSocketFamilyIPv4);
      break;
    case 2:
      if (v6) order.push_back(kSocketFamilyIPv6);
      break;
    case 3:
      if (v4) order.push_back(kSocketFamilyIPv4);
      break;
    default:
      if (v4) order.push_back(kSocketFamilyIPv4);
      if (v6) order.push_back(kSocketFamilyIPv6);
      break;
  }
  return order;
}

// Copies at most sizeof address bytes into zeroed storage, so a length too short to hold the
// family leaves it 0 and the result unset. IPv4 lands in the last 4 of the 16 address bytes, and a
// nonzero scope id is stored as decimal text cut to kMaxScope bytes.
IpAddress SocketAddressEntry::Address() const {
  IpAddress result;
  sockaddr_storage storage{};
  std::memcpy(&storage, address, length < sizeof address ? length : sizeof address);
  if (storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    result.valid = 1;
    std::memcpy(result.address + 12, &in->sin_addr, 4);
  } else if (storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    result.valid = 1;
    result.isV6 = 1;
    std::memcpy(result.address, &in6->sin6_addr, 16);
    if (in6->sin6_scope_id != 0) {
      const std::string scope = std::to_string(in6->sin6_scope_id);
      std::memcpy(result.scope, scope.data(), scope.size() < IpAddress::kMaxScope ? scope.size() : IpAddress::kMaxScope);
    }
  }
  return result;
}

// Any family other than IPv4 or IPv6 reads as port 0.
std::uint16_t SocketAddressEntry::Port() const {
  sockaddr_storage storage{};
  std::memcpy(&storage, address, length < sizeof address ? length : sizeof address);
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

AddressResolver::AddressResolver(TextRange host, std::uint16_t port, AddressFamilyPolicy policy,
                                 bool dualStackCapable, std::int32_t hintFlags, std::int32_t protocol,
                                 std::int32_t socketType)
    : host_(host),
      port_(port),
      policy_(policy),
      dualStack_(dualStackCapable),
      hintFlags_(hintFlags),
      protocol_(protocol),
      socketType_(socketType) {
  // Example: policy 0, a dual-stack socket, host "server" and hintFlags 1 become policy 2, so only
  // IPv6 is resolved, provided it is offered.
  if ((policy_ == 0 || policy_ == 1) && dualStack_ && !host_.IsEmpty() && (hintFlags_ & 1) != 0) policy_ = 2;
  families_ = FamilyOrder(policy_);
}

// Resolves one family per pass in families_ order and returns the first family that leaves out
// non-empty; the next call resumes with the following family. Returns 0 when the families run out
// or an unknown one appears, and out is cleared only on restart.
std::int32_t AddressResolver::Next(SocketList& out, bool restart) {
  if (restart) out.Clear();
  while (nextFamily_ < families_.size()) {
    const std::int32_t family = families_[nextFamily_++];
    if (family != kSocketFamilyIPv4 && family != kSocketFamilyIPv6) return 0;
    if (family == kSocketFamilyIPv4) {
      ResolveIPv4(out);
    } else {
      ResolveIPv6(out);
    }
    if (!out.Empty()) return family;
  }
  return 0;
}

void AddressResolver::AddAddress(SocketList& out, const IpAddress& ip, bool fromResolver, std::uint32_t flags) {
  SocketAddressEntry entry;
  // Only resolver-sourced entries keep a flag, and only bit 4 of it.
  if (fromResolver) entry.resultFlags = flags & 4;
  // An IPv4 address gets a plain sockaddr_in only without dual-stack; otherwise every entry is
  // IPv6-shaped, so one socket can reach both families.
  if (!ip.isV6 && !dualStack_) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port_);
    std::memcpy(&in.sin_addr, ip.address + 12, 4);
    std::memcpy(entry.address, &in, sizeof in);
    // 16 and 28 match the sizes of the sockaddr_in and sockaddr_in6 copied here.
    entry.length = 16;
    entry.family = kSocketFamilyIPv4;
  } else {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port_);
    if (!ip.isV6) {
      // A dual-stack socket reaches IPv4 through the mapped form ::ffff:a.b.c.d.
      unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
      std::memcpy(mapped + 12, ip.address + 12, 4);
      std::memcpy(&in6.sin6_addr, mapped, 16);
      // Also keeps the bare IPv4 bytes, so the entry still carries the original address.
      std::memcpy(entry.ipv4, ip.address + 12, 4);
      entry.ipv4Mapped = true;
    } else {
      std::memcpy(&in6.sin6_addr, ip.address, 16);
      if (ip.scope[0] != 0) {
        char* end = nullptr;
        // All-digit scope text is the numeric id, as Address writes it. Other text such as "eth0"
        // stops strtoul at 'e' and is looked up as an interface name; if_nametoindex gives 0 for
        // an unknown name.
        const unsigned long id = std::strtoul(ip.scope, &end, 10);
        in6.sin6_scope_id = (end != nullptr && *end == 0) ? static_cast<std::uint32_t>(id) : if_nametoindex(ip.scope);
      }
    }
    std::memcpy(entry.address, &in6, sizeof in6);
    entry.length = 28;
    entry.family = kSocketFamilyIPv6;
  }
  out.Add(entry);
}

void AddressResolver::ResolveIPv4(SocketList& out) {
  IpAddress ip;
  ip.valid = 1;
  if (host_.IsEmpty()) {
    if ((hintFlags_ & 1) == 0) {
      const unsigned char loop[4] = {127, 0, 0, 1};
      std::memcpy(ip.address + 12, loop, 4);
    }
    AddAddress(out, ip, false, 0);
    return;
  }
  const std::string host(host_.View());
  in_addr numeric{};
  // inet_aton also takes shorthand, e.g. "10.1" becomes 10.0.0.1.
  if (::inet_aton(host.c_str(), &numeric) != 0) {
    std::memcpy(ip.address + 12, &numeric, 4);
    AddAddress(out, ip, false, 0);
    return;
  }
  // This computer's own name asks for the local addresses.
  const std::string name = IsOwnHostName(host_.Range_(), false) ? SocketComputerName() : host;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // The stream hint keeps getaddrinfo to one result per address instead of one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  // A failed lookup adds nothing, so Next moves on to the next family.
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &results) != 0) return;
  for (const addrinfo* r = results; r != nullptr; r = r->ai_next) {
    // Skips foreign or short entries before the cast reads a sockaddr_in.
    if (r->ai_family != AF_INET || r->ai_addrlen < sizeof(sockaddr_in)) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(r->ai_addr);
    IpAddress each;
    each.valid = 1;
    std::memcpy(each.address + 12, &in->sin_addr, 4);
    AddAddress(out, each, false, 0);
  }
  ::freeaddrinfo(results);
}

void AddressResolver::ResolveIPv6(SocketList& out) {
  if (host_.IsEmpty()) {
    IpAddress ip;
    ip.valid = 1;
    ip.isV6 = 1;
    // An empty host with bit 1 of hintFlags clear becomes ::1, because byte 15 is set to 1.
    if ((hintFlags_ & 1) == 0) ip.address[15] = 1;
    AddAddress(out, ip, false, 0);
    return;
  }
  // The adapter walk for the computer's own name is only for systems that fail the capability check
  // behind dual-stack sockets; Linux passes it, so the name is resolved like any other.
  IpAddress literal = TryParseIpAddress(host_.Range_());
  if (literal.valid) {
    if (!literal.isV6) {
      static const unsigned char kAny[4] = {0, 0, 0, 0};
      static const unsigned char kLoop[4] = {127, 0, 0, 1};
      literal.isV6 = 1;
      if (std::memcmp(literal.address + 12, kAny, 4) == 0) {
        // :: stays all zero.
      } else if (std::memcmp(literal.address + 12, kLoop, 4) == 0) {
        std::memset(literal.address, 0, 16);
        literal.address[15] = 1;
      } else {
        literal.address[10] = 0xFF;
        literal.address[11] = 0xFF;
      }
    }
    AddAddress(out, literal, false, 0);
    return;
  }
  const std::string host(host_.View());
  // The port is passed as the service, although AddAddress sets the port again from port_.
  const std::string service = std::to_string(port_);
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = socketType_ == kSocketTypeStream ? SOCK_STREAM : 0;
  hints.ai_protocol = protocol_ == kSocketProtocolTcp ? IPPROTO_TCP : 0;
  // Only these three flags of hintFlags_ reach the system resolver.
  hints.ai_flags = hintFlags_ & (AI_PASSIVE | AI_CANONNAME | AI_NUMERICHOST);
  addrinfo* results = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &results) != 0) return;
  for (const addrinfo* r = results; r != nullptr; r = r->ai_next) {
    if (r->ai_family != AF_INET6 || r->ai_addrlen < sizeof(sockaddr_in6)) continue;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(r->ai_addr);
    IpAddress each;
    each.valid = 1;
    each.isV6 = 1;
    std::memcpy(each.address, &in6->sin6_addr, 16);
    if (in6->sin6_scope_id != 0) {
      const std::string scope = std::to_string(in6->sin6_scope_id);
      std::memcpy(each.scope, scope.data(), scope.size() < IpAddress::kMaxScope ? scope.size() : IpAddress::kMaxScope);
    }
    // Passes the resolver's flags so AddAddress can keep bit 4 of them.
    AddAddress(out, each, true, static_cast<std::uint32_t>(r->ai_flags));
  }
  ::freeaddrinfo(results);
}

// With createNow the descriptor is built at once under the lock; otherwise Connect or EnsureFamily
// creates it on first need.
ClientSocket::ClientSocket(std::int32_t family, std::int64_t timeoutMicroseconds, std::int32_t type,
                           std::int32_t protocol, bool dualStackRequested, bool createNow)
    : family_(family),
      timeout_(timeoutMicroseconds),
      type_(type),
      protocol_(protocol),
      dualStackRequested_(dualStackRequested) {
  if (createNow) {
    std::lock_guard guard(lock_);
    CreateLocked(family);
  }
}

ClientSocket::~ClientSocket() { Close(); }

// The caller must hold lock_. When dual-stack is requested and the system supports it, an IPv6
// socket is made whatever family was asked, and family_ records that.
bool ClientSocket::CreateLocked(std::int32_t family) {
  const WinsockState& state = TheWinsockState();
  if (!FamilyOffered(state, family, protocol_, type_)) return false;
  std::int32_t madeFamily = family;
  dualStackActive_ = false;
  if (dualStackRequested_ && state.dualStack) {
    madeFamily = kSocketFamilyIPv6;
    dualStackActive_ = true;
  }
  // Stream maps to SOCK_STREAM and type 2 to SOCK_DGRAM; every other type becomes SOCK_RAW.
  const int systemType = type_ == kSocketTypeStream ? SOCK_STREAM : (type_ == 2 ? SOCK_DGRAM : SOCK_RAW);
  const int systemProtocol = protocol_ == kSocketProtocolTcp ? IPPROTO_TCP : (protocol_ == kSocketProtocolUdp ? IPPROTO_UDP : 0);
  // SOCK_CLOEXEC keeps the descriptor out of programs started with exec.
  const int handle = ::socket(SystemFamilyOf(madeFamily), systemType | SOCK_CLOEXEC, systemProtocol);
  if (handle < 0) {
    const int err = errno;
    lastError_.store(SocketErrorFromErrno(err), std::memory_order_release);
    dualStackActive_ = false;
    return false;
  }
  if (timeout_ > 0) {
    // The microsecond timeout is cut to whole milliseconds: 2,500,750 µs gives ms 2500, so tv_sec
    // 2 and tv_usec 500000, and the 750 µs are dropped.
    const std::int64_t ms = timeout_ / 1000;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    ::setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  if (dualStackActive_) {
    // Clearing IPV6_V6ONLY lets the IPv6 socket also reach IPv4-mapped addresses.
    const int off = 0;
    ::setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  // Recorded so EnsureFamily can compare the requested family with the one actually made.
  family_ = madeFamily;
  handle_.store(handle, std::memory_order_release);
  lastError_.store(0, std::memory_order_release);
  return true;
}

// Keeps a descriptor that is dual-stack or already has the family. Otherwise it is closed without
// shutdown and replaced, and a failed creation leaves no descriptor.
bool ClientSocket::EnsureFamily(std::int32_t family) {
  std::lock_guard guard(lock_);
  if (handle_.load() < 0) return CreateLocked(family);
  if (family_ != family && !dualStackActive_) {
    CloseLocked(false);
    return CreateLocked(family);
  }
  return true;
}

// The lock covers only creation; connect runs without it, so Close on another thread can still
// take the lock and shut the descriptor down.
bool ClientSocket::Connect(const SocketAddressEntry& entry) {
  {
    std::lock_guard guard(lock_);
    if (handle_.load() < 0 && !CreateLocked(entry.family)) return false;
  }
  // current_ records the target even when the connect then fails.
  current_ = entry;
  connected_.store(false, std::memory_order_release);
  const int handle = handle_.load(std::memory_order_acquire);
  if (handle >= 0 && ::connect(handle, reinterpret_cast<const sockaddr*>(entry.address), entry.length) == 0) {
    connected_.store(true, std::memory_order_release);
    lastError_.store(0, std::memory_order_release);
    return true;
  }
  // errno is read before locking and closing, because close would overwrite it; a handle already
  // gone counts as EBADF.
  const std::int32_t error = SocketErrorFromErrno(handle >= 0 ? errno : EBADF);
  std::lock_guard guard(lock_);
  // Any failed connect discards the descriptor, so the next Connect starts from a fresh one.
  CloseLocked(false);
  lastError_.store(error, std::memory_order_release);
  return false;
}

void ClientSocket::Close() {
  std::lock_guard guard(lock_);
  CloseLocked(true);
}

void ClientSocket::CloseLocked(bool shutdownFirst) {
  // The exchange hands the real descriptor to exactly one caller; a second close sees -1 and
  // returns.
  const int handle = handle_.exchange(-1, std::memory_order_acq_rel);
  connected_.store(false, std::memory_order_release);
  if (handle < 0) return;
  // A shutdown wakes a receive blocked on another thread; closing alone would not.
  if (shutdownFirst) ::shutdown(handle, SHUT_RDWR);
  const int result = ::close(handle);
  // A failing close still leaves the handle at -1, only recording the error.
  lastError_.store(result == 0 ? 0 : SocketErrorFromErrno(errno), std::memory_order_release);
}

// Each call makes a new socket from the stored options, owned by the caller.
std::unique_ptr<ClientSocket> SocketOptions::Create() const {
  return std::make_unique<ClientSocket>(family_, timeout_, type_, protocol_, dualStack_, createNow_);
}

// Interrupted calls are retried. A receive that outlives SO_RCVTIMEO fails with EAGAIN, which maps
// to the time-out code, and an orderly close by the peer returns 0.
long ReceiveOnSocket(int handle, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::recv(handle, buffer, size, 0);
    if (got >= 0) return static_cast<long>(got);
    const int err = errno;
    if (err == EINTR) continue;
    SetLastSocketError(SocketErrorFromErrno(err));
    return -1;
  }
}

// MSG_NOSIGNAL turns a write to a closed peer into EPIPE, mapped like ECONNRESET, instead of
// raising SIGPIPE. send may take fewer bytes than size, so callers must loop.
long SendOnSocket(int handle, const char* data, std::size_t size) {
  for (;;) {
    const ssize_t sent = ::send(handle, data, size, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<long>(sent);
    const int err = errno;
    if (err == EINTR) continue;
    SetLastSocketError(SocketErrorFromErrno(err));
    return -1;
  }
}
