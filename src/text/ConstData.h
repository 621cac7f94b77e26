#pragma once

#include <cstdint>
#include <cstring>

#include "foundation/Exception.h"
#include "text/TextRange.h"

// Filling a ConstData beyond its capacity.
class ConstDataCapacityExceeded : public DebuggableException {};

// Text of fixed capacity N, filled in place; two zero bytes always follow the text, so it is
// NUL-terminated both as 8-bit and as 16-bit text.
template <std::uint32_t N>
class ConstData {
 public:
  ConstData() { std::memset(text_, 0, sizeof text_); }
  explicit ConstData(TextRange r) : ConstData() { Assign(r); }

  void Assign(TextRange r) {
    if (r.size() > N) throw ConstDataCapacityExceeded();
    if (!r.empty()) std::memcpy(text_, r.begin(), r.size());
    length_ = static_cast<std::uint32_t>(r.size());
    text_[length_] = 0;
    text_[length_ + 1] = 0;
  }

  // Lets a writer fill the buffer directly and then fix the length.
  char* Buffer() { return text_; }
  void SetLength(std::uint32_t length) {
    if (length > N) throw ConstDataCapacityExceeded();
    length_ = length;
    text_[length_] = 0;
    text_[length_ + 1] = 0;
  }

  static constexpr std::uint32_t Capacity() { return N; }
  std::uint32_t Length() const { return length_; }
  const char* CStr() const { return text_; }
  TextRange Range() const { return TextRange(text_, text_ + length_); }
  operator TextRange() const { return Range(); }

 private:
  std::uint32_t length_ = 0;
  char text_[N + 2];
};
