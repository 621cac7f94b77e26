#pragma once

// The two bounds every transfer lives under, for both transports. A transfer has stalled when
// nothing arrived for its stall time-out, and also when, once its first byte arrived, it moved less
// than 1 KiB per second on average over a whole stall time-out: a body that trickles in a byte at a
// time would otherwise keep it alive for ever. Bytes read only to be thrown away (the body of a
// proxy's 407 answer) are no progress, so an answer that never ends stalls as a silent one does.

#include <cstdint>

class TransferPace {
 public:
  static constexpr std::uint64_t kFloorBytesPerSecond = 1024;

  // Nothing has moved yet; the stall timer runs from `now`.
  void Restart(std::int64_t now);
  // Something happened (a request byte offered, a head begun): the stall timer starts again.
  void Touch(std::int64_t now) { lastActivity_ = now; }
  // Bytes arrived or went out; the speed floor's window opens with the first of them.
  void Moved(std::uint64_t bytes, std::int64_t now);
  // Whether the transfer has stalled by `now` (times in microseconds); a stall time-out of 0 or
  // less never stalls. A window that kept the floor closes and the next one begins.
  bool Stalled(std::int64_t now, std::int64_t stallMicroseconds);

 private:
  std::int64_t lastActivity_ = 0;
  std::int64_t windowStart_ = 0;
  std::uint64_t windowBytes_ = 0;
  bool windowOpen_ = false;
};
