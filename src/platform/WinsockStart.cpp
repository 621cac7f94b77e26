/*
 * Keeps the process's socket-system state through a table of replaceable calls, whose Linux
 * entries stand in for the Windows socket start-up. Start runs the start-up call with retries and
 * waits, counts each successful start-up, and then counts protocols by calling the enumeration
 * twice: first for the room it needs, then for the list. Cleanup and the destructor undo each
 * counted start-up. The Linux enumeration probes the kernel by opening and closing sockets.
 */
#include "platform/WinsockStart.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/OsFacts.h"

namespace {

constexpr std::uint16_t kWinsockVersion22 = 0x0202;

std::int32_t WinsockLinuxStartup(std::uint16_t requestedVersion, WinsockData* data) {
  // BSD sockets are always there; the version asked for is the one granted.
  data->version = requestedVersion;
  // Reported as the highest version on offer, whatever was asked for.
  data->highVersion = kWinsockVersion22;
  // The buffers start zeroed and each copy stops one short of its buffer's size, so both texts
  // stay terminated.
  std::strncpy(data->description, "BSD sockets", sizeof data->description - 1);
  std::strncpy(data->systemStatus, "Running", sizeof data->systemStatus - 1);
  return 0;
}

std::int32_t WinsockLinuxCleanup() { return 0; }

// A family and protocol is offered when the kernel lets a socket of them be made.
std::int32_t WinsockLinuxEnumProtocols(WinsockProtocol* protocols, std::int32_t capacity, std::int32_t* count) {
  struct Probe {
    int domain, type;
    std::int32_t family, protocol;
  };
  static constexpr Probe kProbes[] = {{AF_INET, SOCK_STREAM, 2, 6},
                                      {AF_INET, SOCK_DGRAM, 2, 17},
                                      {AF_INET6, SOCK_STREAM, 23, 6},
                                      {AF_INET6, SOCK_DGRAM, 23, 17}};
  // There is at most one entry per probe, so n never exceeds the array.
  WinsockProtocol found[std::size(kProbes)];
  std::int32_t n = 0;
  for (const Probe& probe : kProbes) {
    const int fd = ::socket(probe.domain, probe.type | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    ::close(fd);
    found[n++] = WinsockProtocol{probe.family, probe.protocol};
  }
  *count = n;
  // The count is set even when the room is short, which is how CountProtocols learns the size it
  // needs by calling with capacity 0.
  if (n > capacity) return kWSAENOBUFS;
  std::copy(found, found + n, protocols);
  return 0;
}

void WinsockLinuxSleep(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace

WinsockCallTable& WinsockCalls() {
  // One table serves the process, so a test that swaps an entry changes every later call made
  // through WinsockCalls.
  static WinsockCallTable table{&WinsockLinuxStartup, &WinsockLinuxCleanup, &WinsockLinuxEnumProtocols,
                                &WinsockLinuxSleep};
  return table;
}

WinsockState::WinsockState(bool startNow) {
  if (startNow) Start(0, 0);
}

WinsockState::~WinsockState() { Cleanup(); }

bool WinsockState::Start(std::int32_t retries, std::int32_t waitMilliseconds, const std::function<bool()>& stopTest) {
  for (;;) {
    state = kStarting;
    // With the Linux table this succeeds on the first pass, since the version granted is the
    // version asked for.
    lastStartupResult = WinsockCalls().startup(kWinsockVersion22, &data);
    if (lastStartupResult == 0 && data.version == kWinsockVersion22) {
      ++startupCount;
      state = kStarted;
      started = true;
      break;
    }
    if (lastStartupResult == 0) {
      // Another version was granted: that start-up still needs its clean-up.
      WinsockCalls().cleanup();
      lastStartupResult = kWSAVERNOTSUPPORTED;
      state = kOtherVersion;
    }
    if (retries < 1) {
      started = false;
      break;
    }
    bool abandoned = false;
    // Example: a wait of 600 ms sleeps 250, 250 and 100 ms, and asks stopTest before each slice. A
    // wait of 0 or less tries again at once.
    for (std::int32_t remaining = waitMilliseconds; remaining > 0; remaining -= 250) {
      if (stopTest && stopTest()) {
        abandoned = true;
        break;
      }
      WinsockCalls().sleepMilliseconds(static_cast<std::uint32_t>(std::min(remaining, 250)));
    }
    if (abandoned) {
      state = kAbandoned;
      started = false;
      break;
    }
    state = kWaitingToRetry;
    // Each pass uses one retry, so retries of 2 allow three attempts in all.
    --retries;
  }
  // Protocols are counted whatever the outcome, including after a failed or abandoned start.
  CountProtocols();
  ipv4Available = ipv4Protocols > 0;
  ipv6Available = ipv6Protocols > 0;
  // Dual stack also needs IsVistaOrLater to answer true.
  dualStack = ipv4Available && ipv6Available && IsVistaOrLater();
  return started;
}

void WinsockState::CountProtocols() {
  std::int32_t needed = 0;
  // The first call asks for the room it needs; a failing enumeration leaves the counts as they are.
  if (WinsockCalls().enumProtocols(nullptr, 0, &needed) != kWSAENOBUFS || needed <= 0) return;
  std::unique_ptr<WinsockProtocol[]> protocols(new WinsockProtocol[static_cast<std::size_t>(needed)]);
  std::int32_t count = 0;
  if (WinsockCalls().enumProtocols(protocols.get(), needed, &count) != 0) return;
  // The loop is also bounded by needed, the room allocated, in case the second call reports more
  // than the first.
  for (std::int32_t i = 0; i < count && i < needed; ++i) {
    const WinsockProtocol& p = protocols[static_cast<std::size_t>(i)];
    if (p.protocol == 6) {
      ++tcpProtocols;
      if (p.family == 2) ++tcpOverIPv4;
      if (p.family == 23) ++tcpOverIPv6;
    } else if (p.protocol == 17) {
      ++udpProtocols;
      if (p.family == 2) ++udpOverIPv4;
      if (p.family == 23) ++udpOverIPv6;
    }
    if (p.family == 2) ++ipv4Protocols;
    if (p.family == 23) ++ipv6Protocols;
  }
}

void WinsockState::Cleanup() {
  // Only starts counted in Start are undone here; an attempt granted another version was cleaned
  // up at once.
  while (startupCount > 0) {
    WinsockCalls().cleanup();
    --startupCount;
  }
  started = false;
}

WinsockState& TheWinsockState() {
  // Built on the first call without starting; its destructor runs Cleanup at process exit.
  static WinsockState state(false);
  return state;
}
