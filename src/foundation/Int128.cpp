/*
 * Stores 128-bit values as high and low 64-bit halves, reads them from hexadecimal text and does
 * arithmetic on them. Addition, subtraction and comparison work half by half with a carry or
 * borrow, while multiplication, division and decimal text convert to the compiler's unsigned
 * __int128 and back. Signed values are only parsed here: the sign becomes a flag over an unsigned
 * magnitude. The limits are function-local statics, also forced into existence during static
 * initialization.
 */
#include "foundation/Int128.h"

#include <cstring>
#include <iterator>

namespace {

// Reads hexadecimal digits up to the first other character; none gives 0.
std::uint64_t Int128HexHalf(const char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n && HexDigitSet(p[i]); ++i) v = (v << 4) | HexDigitValue(static_cast<unsigned char>(p[i]));
  return v;
}

UInt128 Int128MagnitudeFromHex(const char* text, std::size_t n) {
  if (n > 0 && text[0] == '-') {
    ++text;
    --n;
  }
  if (n == 0) return UInt128();
  // Right-aligns the digits in 32 bytes: "1f" becomes 30 '0' bytes then "1f", giving high 0 and
  // low 0x1f; a longer text keeps only its last 32 bytes.
  char padded[32];
  if (n >= 32) {
    std::memcpy(padded, text + (n - 32), 32);
  } else {
    std::memset(padded, '0', 32 - n);
    std::memcpy(padded + (32 - n), text, n);
  }
  return UInt128(Int128HexHalf(padded, 16), Int128HexHalf(padded + 16, 16));
}

Int128 Int128SignedFromHex(const char* text, std::size_t n) {
  Int128 v;
  // The magnitude reader drops the '-' itself, so this flag is the only place the sign survives.
  v.negative = (n > 0 && text[0] == '-') ? 1 : 0;
  const UInt128 m = Int128MagnitudeFromHex(text, n);
  v.high = m.high;
  v.low = m.low;
  return v;
}

using Int128Native = unsigned __int128;

Int128Native Int128ToNative(const UInt128& v) { return (static_cast<Int128Native>(v.high) << 64) | v.low; }
UInt128 Int128FromNative(Int128Native v) {
  return UInt128(static_cast<std::uint64_t>(v >> 64), static_cast<std::uint64_t>(v));
}

}  // namespace

UInt128 UInt128FromHex(const char* text) { return Int128MagnitudeFromHex(text, text ? std::strlen(text) : 0); }
UInt128 UInt128FromHex(const std::string& text) { return Int128MagnitudeFromHex(text.data(), text.size()); }
Int128 Int128FromHex(const char* text) { return Int128SignedFromHex(text, text ? std::strlen(text) : 0); }
Int128 Int128FromHex(const std::string& text) { return Int128SignedFromHex(text.data(), text.size()); }

UInt128 operator+(const UInt128& a, const UInt128& b) {
  const std::uint64_t low = a.low + b.low;
  // The low sum wrapped exactly when it is below an addend: an all-ones low half plus 1 gives 0
  // and carries 1.
  return UInt128(a.high + b.high + (low < a.low ? 1 : 0), low);
}

UInt128 operator-(const UInt128& a, const UInt128& b) {
  // A wrapped low difference borrows 1 from the high half.
  return UInt128(a.high - b.high - (a.low < b.low ? 1 : 0), a.low - b.low);
}

UInt128 operator*(const UInt128& a, const UInt128& b) {
  // Only the low 128 bits of the native product are kept.
  return Int128FromNative(Int128ToNative(a) * Int128ToNative(b));
}

UInt128 Divide(const UInt128& dividend, const UInt128& divisor, UInt128* remainder) {
  const Int128Native d = Int128ToNative(divisor);
  if (d == 0) throw UInt128DivideByZero();
  const Int128Native n = Int128ToNative(dividend);
  if (remainder) *remainder = Int128FromNative(n % d);
  return Int128FromNative(n / d);
}

UInt128 operator/(const UInt128& a, const UInt128& b) { return Divide(a, b, nullptr); }

bool operator>(const UInt128& a, const UInt128& b) { return a.high != b.high ? a.high > b.high : a.low > b.low; }

const UInt128& LargestUInt128() {
  static const UInt128 value = UInt128FromHex("ffffffffffffffffffffffffffffffff");
  return value;
}
const Int128& LargestInt128() {
  static const Int128 value = Int128FromHex("7fffffffffffffffffffffffffffffff");
  return value;
}
const Int128& SmallestInt128() {
  static const Int128 value = Int128FromHex("-80000000000000000000000000000000");
  return value;
}

std::string UInt128DecimalText(UInt128 value) {
  Int128Native v = Int128ToNative(value);
  // 2^128 - 1 has 39 decimal digits, so 40 bytes are enough.
  char digits[40];
  std::size_t n = 0;
  // Digits come out least significant first, e.g. 120 gives '0', '2', '1', and are reversed on
  // return; the do-while still writes "0" for zero.
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(std::make_reverse_iterator(digits + n), std::make_reverse_iterator(digits));
}

namespace {
// The limits exist before the program entry runs, as the lexers expect them.
[[maybe_unused]] const bool kInt128LimitsBuilt = (LargestUInt128(), LargestInt128(), SmallestInt128(), true);
}  // namespace
