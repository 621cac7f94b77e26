#pragma once

#include <cstdint>

#include "text/DataStreams.h"

// Reads an unsigned decimal number from a streamed header value. Blanks (space, tab) are skipped
// anywhere; any other non-digit, or a value beyond 32 bits, stops the reading. End stores the value
// only when a digit was seen and nothing stopped the reading, so a bad or empty value leaves the
// target's former value (the caller's default).
class IntegerMaker : public DataReceiver {
 public:
  IntegerMaker() = default;
  explicit IntegerMaker(std::uint32_t* target) : target_(target) {}

  void SetTarget(std::uint32_t* target) { target_ = target; }
  void Begin() override;
  void Receive(const char* begin, const char* end) override;
  void End() override;

  std::uint32_t Value() const { return value_; }
  bool SeenDigit() const { return seenDigit_; }
  bool Stopped() const { return stopped_; }

 private:
  bool seenDigit_ = false;
  bool stopped_ = false;
  std::uint32_t value_ = 0;
  std::uint32_t* target_ = nullptr;
};
