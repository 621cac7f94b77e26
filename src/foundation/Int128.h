#pragma once

#include <cstdint>
#include <string>

#include "foundation/Exception.h"

// Unsigned 128-bit value; arithmetic wraps modulo 2^128.
struct UInt128 {
  std::uint64_t high = 0;
  std::uint64_t low = 0;

  constexpr UInt128() = default;
  constexpr UInt128(std::uint64_t h, std::uint64_t l) : high(h), low(l) {}
  static constexpr UInt128 FromUInt64(std::uint64_t v) { return UInt128(0, v); }

  friend constexpr bool operator==(const UInt128&, const UInt128&) = default;
};

// Signed 128-bit value in sign-and-magnitude form.
struct Int128 {
  std::int32_t negative = 0;  // 1 for a negative value
  std::uint64_t high = 0;
  std::uint64_t low = 0;

  UInt128 Magnitude() const { return UInt128(high, low); }
  friend constexpr bool operator==(const Int128&, const Int128&) = default;
};

// Raised for a division by zero, which would otherwise have no defined result.
class UInt128DivideByZero : public DebuggableException {};

// Reads hexadecimal text: an empty text is 0, a leading "-" is dropped, only the last 32 digits
// count, and each 16-digit half is read up to its first non-hexadecimal character.
UInt128 UInt128FromHex(const char* text);
UInt128 UInt128FromHex(const std::string& text);
// The same; a leading "-" sets the negative flag.
Int128 Int128FromHex(const char* text);
Int128 Int128FromHex(const std::string& text);

UInt128 operator+(const UInt128& a, const UInt128& b);
UInt128 operator-(const UInt128& a, const UInt128& b);
UInt128 operator*(const UInt128& a, const UInt128& b);
UInt128 operator/(const UInt128& a, const UInt128& b);
// Quotient and remainder in one pass; raises UInt128DivideByZero for a zero divisor.
UInt128 Divide(const UInt128& dividend, const UInt128& divisor, UInt128* remainder);
bool operator>(const UInt128& a, const UInt128& b);
inline bool operator<(const UInt128& a, const UInt128& b) { return b > a; }

// The limits, built from their hexadecimal texts once.
const UInt128& LargestUInt128();
const Int128& LargestInt128();
const Int128& SmallestInt128();

// Decimal text of the value, for messages and tests.
std::string UInt128DecimalText(UInt128 value);
