/*
 * Keeps the last activity time and a byte-counting window, so Stalled catches both silence and a
 * rate under the floor. Restart sets it up, Touch and Moved feed it, and Stalled both tests and
 * rolls the window.
 */
#include "http/TransferPace.h"

void TransferPace::Restart(std::int64_t now) {
  lastActivity_ = now;
  windowStart_ = 0;
  windowBytes_ = 0;
  windowOpen_ = false;
}

void TransferPace::Moved(std::uint64_t bytes, std::int64_t now) {
  lastActivity_ = now;
  if (!windowOpen_) {
    windowOpen_ = true;
    windowStart_ = now;
  }
  windowBytes_ += bytes;
}

bool TransferPace::Stalled(std::int64_t now, std::int64_t stallMicroseconds) {
  if (stallMicroseconds <= 0) return false;
  if (now - lastActivity_ > stallMicroseconds) return true;
  // The wait for the first byte is the stall timer's alone.
  if (!windowOpen_ || now - windowStart_ < stallMicroseconds) return false;
  // With a 5,000,000 µs time-out the floor is 1024 × 5 = 5120 bytes per window.
  const std::uint64_t floor = kFloorBytesPerSecond * static_cast<std::uint64_t>(stallMicroseconds) / 1000000;
  if (windowBytes_ < floor) return true;
  windowStart_ = now;
  windowBytes_ = 0;
  return false;
}
