#pragma once

#include <cstdint>
#include <functional>

// The socket system's state for the process. Linux sockets need no start-up: starting records that
// the sockets are usable and which address families and protocols the machine offers, so that the
// socket layer can choose between IPv4 and IPv6.

// What the socket system reports about itself when it starts.
struct WinsockData {
  std::uint16_t version = 0;      // low byte major, high byte minor
  std::uint16_t highVersion = 0;
  char description[257] = {};
  char systemStatus[129] = {};
};

// One protocol the machine offers, in the networking code's numbering (family 2 or 23, protocol 6
// for TCP or 17 for UDP).
struct WinsockProtocol {
  std::int32_t family = 0;
  std::int32_t protocol = 0;
};

// The calls of the socket system; a test may replace entries to make them fail.
struct WinsockCallTable {
  std::int32_t (*startup)(std::uint16_t requestedVersion, WinsockData* data);
  std::int32_t (*cleanup)();
  // 0 with the protocols, or a socket error code.
  std::int32_t (*enumProtocols)(WinsockProtocol* protocols, std::int32_t capacity, std::int32_t* count);
  void (*sleepMilliseconds)(std::uint32_t milliseconds);
};
WinsockCallTable& WinsockCalls();

inline constexpr std::int32_t kWSAVERNOTSUPPORTED = 10092;
inline constexpr std::int32_t kWSAENOBUFS = 10055;

class WinsockState {
 public:
  enum : std::int32_t {
    kStarted = 1,
    kOtherVersion = 2,
    kStarting = 3,
    kWaitingToRetry = 4,
    kAbandoned = 5,
  };

  explicit WinsockState(bool startNow = false);
  WinsockState(const WinsockState&) = delete;
  WinsockState& operator=(const WinsockState&) = delete;
  // Cleans up every counted start-up.
  ~WinsockState();

  // Tries to start, then as often again as there are retries, waiting between attempts in slices of
  // at most 250 ms and giving up when the stop test answers true. Never raises.
  bool Start(std::int32_t retries, std::int32_t waitMilliseconds, const std::function<bool()>& stopTest = {});
  // One clean-up for each successful start-up not yet cleaned up.
  void Cleanup();

  std::int32_t tcpProtocols = 0;
  std::int32_t udpProtocols = 0;
  std::int32_t ipv4Protocols = 0;
  std::int32_t ipv6Protocols = 0;
  std::int32_t tcpOverIPv4 = 0;
  std::int32_t tcpOverIPv6 = 0;
  std::int32_t udpOverIPv4 = 0;
  std::int32_t udpOverIPv6 = 0;
  std::int32_t lastStartupResult = 0;
  WinsockData data;
  std::int32_t startupCount = 0;
  std::int32_t state = 0;
  bool ipv4Available = false;
  bool ipv6Available = false;
  bool dualStack = false;
  bool started = false;

 private:
  void CountProtocols();
};

// The process-wide state, made at start-up without starting.
WinsockState& TheWinsockState();
