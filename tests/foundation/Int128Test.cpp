/*
 * Checks the 128-bit integers. A UInt128 is built from high and low 64-bit halves, and the tests
 * cover hex parsing, signed limits held as a negative flag with a magnitude, arithmetic that wraps
 * modulo 2^128, division with a remainder, and the decimal overflow bound.
 */
#include <gtest/gtest.h>

#include "foundation/Int128.h"

// The text is taken as its last 32 digits and split into high and low 16-digit halves, each read
// up to its first non-hex character. So "1234567890abcdefg1" gives a high half of 0x12 and a low
// half "34567890abcdefg1" read as 0x34567890abcdef.
TEST(Int128Test, FromHex) {
  const struct {
    const char* text;
    UInt128 value;
  } kCases[] = {
      {"", UInt128()},
      {"1", UInt128(0, 1)},
      {"ffffffffffffffffffffffffffffffff", UInt128(~0ull, ~0ull)},
      {"1" "00000000000000000000000000000000", UInt128()},  // only the last 32 digits count
      {"-10", UInt128(0, 16)},
      {"ABCdef0123456789" "0000000000000000", UInt128(0xabcdef0123456789ull, 0)},
      {"12x4", UInt128(0, 0x12)},  // the low half "000000000000" "12x4" is read up to the x
      {"1234567890abcdefg1", UInt128(0x12, 0x34567890abcdefull)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UInt128FromHex(c.text), c.value);
    EXPECT_EQ(UInt128FromHex(std::string(c.text)), c.value);
  }
}

TEST(Int128Test, SignedLimits) {
  const Int128& smallest = SmallestInt128();
  EXPECT_EQ(smallest.negative, 1);
  EXPECT_EQ(smallest.Magnitude(), UInt128(0x8000000000000000ull, 0));
  EXPECT_EQ(LargestInt128().negative, 0);
  EXPECT_EQ(LargestInt128().Magnitude(), UInt128(0x7fffffffffffffffull, ~0ull));
  EXPECT_EQ(LargestUInt128(), UInt128(~0ull, ~0ull));
  EXPECT_EQ(Int128FromHex("-1").Magnitude(), UInt128(0, 1));
}

TEST(Int128Test, ArithmeticCarriesAndWraps) {
  const UInt128 max = LargestUInt128();
  const UInt128 one(0, 1);
  EXPECT_EQ(UInt128(0, ~0ull) + one, UInt128(1, 0));
  EXPECT_EQ(max + one, UInt128());
  EXPECT_EQ(UInt128(1, 0) - one, UInt128(0, ~0ull));
  EXPECT_EQ(UInt128() - one, max);
  EXPECT_EQ(UInt128(0, 1ull << 63) * UInt128(0, 4), UInt128(2, 0));
  EXPECT_EQ(max * max, one);  // (2^128 - 1)^2 = 1 modulo 2^128
  UInt128 remainder;
  // (2^64 + 5) / 2 = 2^63 + 2, with remainder 1.
  EXPECT_EQ(Divide(UInt128(1, 5), UInt128(0, 2), &remainder), UInt128(0, 1ull << 63) + UInt128(0, 2));
  EXPECT_EQ(remainder, one);
  EXPECT_TRUE(UInt128(1, 0) > UInt128(0, ~0ull));
  EXPECT_FALSE(UInt128(1, 0) > UInt128(1, 0));
  EXPECT_THROW(max / UInt128(), UInt128DivideByZero);
}

TEST(Int128Test, NumeralOverflowEdge) {
  // The accumulator test of the lexers: before digit d, v may grow only if v <= (max - d) / 10.
  const UInt128 ten(0, 10);
  // The maximum ends in ...211455, so (max - 9) / 10 leaves remainder 6 and limit9 * 10 + 9 = max
  // - 6. Because the maximum ends in 5, limit5 * 10 + 5 reaches it exactly.
  const UInt128 limit9 = (LargestUInt128() - UInt128(0, 9)) / ten;
  EXPECT_EQ(UInt128DecimalText(limit9), "34028236692093846346337460743176821144");
  EXPECT_FALSE(limit9 > limit9);
  EXPECT_EQ(limit9 * ten + UInt128(0, 9), UInt128(~0ull, ~0ull) - UInt128(0, 6));
  EXPECT_TRUE(limit9 + UInt128(0, 1) > limit9);
  const UInt128 limit5 = (LargestUInt128() - UInt128(0, 5)) / ten;
  EXPECT_EQ(limit5 * ten + UInt128(0, 5), LargestUInt128());
  EXPECT_EQ(UInt128DecimalText(LargestUInt128()), "340282366920938463463374607431768211455");
}
