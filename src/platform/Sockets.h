#pragma once

// Blocking TCP client sockets over BSD sockets for the own HTTP client: the address-family policy,
// name resolution into lists of socket addresses, one client socket with send and receive time-outs
// and an optional dual-stack mode, and the socket error codes (in the numbering the callers' maps
// use: 10004 interrupted, 10048 address in use, ...) with their typed exceptions.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/Exception.h"
#include "platform/IPAddress.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

// 0 IPv4 then IPv6 (the default), 1 IPv6 then IPv4 ("Ipv6ThenIpv4"), 2 IPv6 only on a dual-stack
// socket (chosen internally, never configured), 3 IPv4 only ("OnlyIpv4").
using AddressFamilyPolicy = std::int32_t;

inline constexpr std::int32_t kSocketFamilyIPv4 = 2;
inline constexpr std::int32_t kSocketFamilyIPv6 = 23;
inline constexpr std::int32_t kSocketTypeStream = 1;
inline constexpr std::int32_t kSocketProtocolTcp = 6;
inline constexpr std::int32_t kSocketProtocolUdp = 17;

inline constexpr std::int32_t kWSAEINTR = 10004;
inline constexpr std::int32_t kWSAEMFILE = 10024;
inline constexpr std::int32_t kWSAEINPROGRESS = 10036;
inline constexpr std::int32_t kWSAENOTSOCK = 10038;
inline constexpr std::int32_t kWSAEADDRINUSE = 10048;
inline constexpr std::int32_t kWSAETIMEDOUT = 10060;
inline constexpr std::int32_t kWSAECONNREFUSED = 10061;

// A failed socket call: "Socket Error: " and the text of the code.
class SocketError : public ExceptionPL {
 public:
  explicit SocketError(std::int32_t code = 0);
  std::int32_t Code() const { return code_; }

 private:
  std::int32_t code_;
};
OSTREL_EXCEPTION(SocketAddrInUse, NonDumpableDebuggableException);
OSTREL_EXCEPTION(SocketBusyError, DebuggableException);
OSTREL_EXCEPTION(SocketFileLimit, DebuggableException);

// The socket error code of an errno value (0 for 0).
std::int32_t SocketErrorFromErrno(int err);
// The calling thread's last socket error, set by the calls below.
std::int32_t LastSocketError();
void SetLastSocketError(std::int32_t code);
// Raises the typed exception of a socket error code.
[[noreturn]] void ThrowSocketError(std::int32_t code);
// For a result of -1, raises the exception of the thread's last socket error.
void CheckSocketResult(long long result);

// Starts the process-wide socket system once more (see WinsockState::Start).
bool StartSocketSystem(std::int32_t retries, std::int32_t waitMilliseconds,
                       const std::function<bool()>& abortCallback = {});

// "Ipv6ThenIpv4" gives 1, "OnlyIpv4" 3 (ASCII case ignored); anything else 0.
AddressFamilyPolicy ParseAddressFamilyPolicy(TextRange text);
// "..localmachine", "127.0.0.1" or "::1" (ASCII case ignored).
bool IsLocalHostName(TextRange text);
// "..localmachine", or with askSystem this computer's name (ASCII case ignored).
bool IsOwnHostName(TextRange text, bool askSystem);
// The families to try for a policy, among those the socket system offers.
std::vector<std::int32_t> FamilyOrder(AddressFamilyPolicy policy);

// One socket address of a resolution.
struct SocketAddressEntry {
  unsigned char address[28] = {};  // the system's socket address (IPv4 or IPv6 form)
  std::uint32_t length = 0;        // 16 for IPv4, 28 for IPv6
  std::int32_t family = 0;         // 2 or 23
  unsigned char ipv4[4] = {};      // the IPv4 address of an IPv4-mapped entry
  bool ipv4Mapped = false;
  std::uint32_t resultFlags = 0;   // bit 2 of the resolver's flags, for resolved entries

  IpAddress Address() const;
  std::uint16_t Port() const;
};

// An owning list of socket addresses. Entries are list nodes, so a cursor on an entry stays valid
// while other entries are removed; Remove gives the cursor's neighbour.
class SocketList {
 public:
  using Cursor = std::list<SocketAddressEntry>::iterator;
  void Add(const SocketAddressEntry& entry) { entries_.push_back(entry); }
  Cursor Remove(Cursor at) { return entries_.erase(at); }
  void Clear() { entries_.clear(); }
  bool Empty() const { return entries_.empty(); }
  std::size_t Size() const { return entries_.size(); }
  Cursor begin() { return entries_.begin(); }
  Cursor end() { return entries_.end(); }
  const SocketAddressEntry& Front() const { return entries_.front(); }

 private:
  std::list<SocketAddressEntry> entries_;
};

// Yields the addresses of a host one address family at a time, in the order of the policy.
class AddressResolver {
 public:
  AddressResolver(TextRange host, std::uint16_t port, AddressFamilyPolicy policy, bool dualStackCapable,
                  std::int32_t hintFlags, std::int32_t protocol, std::int32_t socketType);
  // The family (2 or 23) of the next non-empty list, or 0 when no family is left. With restart the
  // previous list is dropped first.
  std::int32_t Next(SocketList& out, bool restart = true);
  AddressFamilyPolicy Policy() const { return policy_; }

 private:
  void ResolveIPv4(SocketList& out);
  void ResolveIPv6(SocketList& out);
  void AddAddress(SocketList& out, const IpAddress& address, bool fromResolver, std::uint32_t flags);

  AutoUString<UTF8> host_;
  std::uint16_t port_;
  AddressFamilyPolicy policy_;
  bool dualStack_;
  std::int32_t hintFlags_;
  std::int32_t protocol_;
  std::int32_t socketType_;
  std::vector<std::int32_t> families_;
  std::size_t nextFamily_ = 0;
};

class ClientSocket {
 public:
  ClientSocket(std::int32_t family, std::int64_t timeoutMicroseconds, std::int32_t type, std::int32_t protocol,
               bool dualStackRequested, bool createNow);
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;
  ~ClientSocket();

  // Makes a handle for the family unless one of it (or a dual-stack one) exists; whether a handle exists.
  bool EnsureFamily(std::int32_t family);
  // Connects to the entry; false with LastError set and the handle closed on failure.
  bool Connect(const SocketAddressEntry& entry);
  // Shuts the connection down both ways and closes it; another thread may call it to end a
  // blocked receive.
  void Close();

  int Handle() const { return handle_.load(std::memory_order_acquire); }
  bool Connected() const { return connected_.load(std::memory_order_acquire); }
  std::int32_t LastError() const { return lastError_.load(std::memory_order_acquire); }
  bool DualStackActive() const { return dualStackActive_; }
  std::int32_t Family() const { return family_; }
  std::int64_t Timeout() const { return timeout_; }
  const SocketAddressEntry& CurrentAddress() const { return current_; }

 private:
  bool CreateLocked(std::int32_t family);
  void CloseLocked(bool shutdownFirst);

  std::int32_t family_;
  std::int64_t timeout_;
  std::int32_t type_;
  std::int32_t protocol_;
  bool dualStackRequested_;
  bool dualStackActive_ = false;
  SocketAddressEntry current_;
  std::atomic<std::int32_t> lastError_{kWSAENOTSOCK};
  std::atomic<int> handle_{-1};
  std::atomic<bool> connected_{false};
  std::recursive_mutex lock_;
};

// The recipe of a ClientSocket, filled by chained setters.
class SocketOptions {
 public:
  SocketOptions& Family(std::int32_t family) { family_ = family; return *this; }
  SocketOptions& Timeout(std::int64_t microseconds) { timeout_ = microseconds; return *this; }
  SocketOptions& Type(std::int32_t type) { type_ = type; return *this; }
  SocketOptions& Protocol(std::int32_t protocol) { protocol_ = protocol; return *this; }
  SocketOptions& DualStack(bool requested) { dualStack_ = requested; return *this; }
  SocketOptions& CreateNow(bool now) { createNow_ = now; return *this; }
  std::unique_ptr<ClientSocket> Create() const;

 private:
  std::int32_t family_ = kSocketFamilyIPv4;
  std::int64_t timeout_ = 30000000;
  std::int32_t type_ = kSocketTypeStream;
  std::int32_t protocol_ = kSocketProtocolTcp;
  bool dualStack_ = true;
  bool createNow_ = false;
};

// One receive into the buffer: the count (0 at the end of the stream), or -1 with the thread's last
// socket error set. A receive time-out is error 10060.
long ReceiveOnSocket(int handle, char* buffer, std::size_t size);
// One send without raising SIGPIPE: the count sent, or -1 with the thread's last socket error set.
long SendOnSocket(int handle, const char* data, std::size_t size);
