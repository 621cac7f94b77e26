/*
 * Parses an unsigned 32-bit decimal from streamed text: Begin clears the state, Receive gathers
 * digits across chunks, and End stores only a complete value.
 */
#include "text/IntegerMaker.h"

void IntegerMaker::Begin() {
  value_ = 0;
  seenDigit_ = false;
  stopped_ = false;
}

void IntegerMaker::Receive(const char* begin, const char* end) {
  for (const char* p = begin; p < end && !stopped_; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= '0' && c <= '9') {
      const std::uint32_t digit = c - '0';
      seenDigit_ = true;
      // Checked before multiplying: from 429496729, digit 5 gives 4294967295, while digit 6 stops
      // the reading.
      if (value_ > (UINT32_MAX - digit) / 10) {
        stopped_ = true;
      } else {
        value_ = value_ * 10 + digit;
      }
    } else if (c != ' ' && c != '\t') {
      stopped_ = true;
    }
  }
}

void IntegerMaker::End() {
  if (target_ && seenDigit_ && !stopped_) *target_ = value_;
}
