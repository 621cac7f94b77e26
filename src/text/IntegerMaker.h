#pragma once

#include <cstdint>

#include "text/DataStreams.h"

// Reads an unsigned decimal number from a streamed header value. Blanks (space, tab) are skipped
// anywhere; any other non-digit, or a value beyond the width of T, stops the reading. End stores the
// value only when a digit was seen and nothing stopped the reading, so a bad or empty value leaves the
// target's former value (the caller's default).
template <class T>
class UnsignedNumberMaker : public DataReceiver {
 public:
  UnsignedNumberMaker() = default;
  explicit UnsignedNumberMaker(T* target) : target_(target) {}

  void SetTarget(T* target) { target_ = target; }
  void Begin() override {
    value_ = 0;
    seenDigit_ = false;
    stopped_ = false;
  }
  void Receive(const char* begin, const char* end) override {
    for (const char* p = begin; p < end && !stopped_; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c >= '0' && c <= '9') {
        const T digit = c - '0';
        seenDigit_ = true;
        if (value_ > (static_cast<T>(-1) - digit) / 10) {
          stopped_ = true;
        } else {
          value_ = value_ * 10 + digit;
        }
      } else if (c != ' ' && c != '\t') {
        stopped_ = true;
      }
    }
  }
  void End() override {
    if (target_ && seenDigit_ && !stopped_) *target_ = value_;
  }

  T Value() const { return value_; }
  bool SeenDigit() const { return seenDigit_; }
  bool Stopped() const { return stopped_; }

 private:
  bool seenDigit_ = false;
  bool stopped_ = false;
  T value_ = 0;
  T* target_ = nullptr;
};

class IntegerMaker : public UnsignedNumberMaker<std::uint32_t> {
 public:
  using UnsignedNumberMaker::UnsignedNumberMaker;
};

class Uint64Maker : public UnsignedNumberMaker<std::uint64_t> {
 public:
  using UnsignedNumberMaker::UnsignedNumberMaker;
};
