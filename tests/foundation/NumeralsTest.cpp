/*
 * Checks the numeral parsers and formatters. It covers result codes and values for decimal,
 * hexadecimal, signed and 32-bit parsing, the wrappers that throw, and zero-padded formatting with
 * its capacity limits. Each table drives one entry point. In the cases, code 0 means success, code
 * 1 marks malformed text such as empty, blank-padded, signed or lettered input, and code 2 marks a
 * value beyond the type's range.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "foundation/Numerals.h"

namespace {

// Shorthand so that the tables can pass C strings where a TextRange is taken.
TextRange R(const char* text) { return CStringRange(text); }

// Worked numbers for the last two cases: 1844674407370955162 * 10 exceeds 18446744073709551615
// already, so the result is code 2. 1844674407370955161 * 10 = 18446744073709551610 still fits, so
// the "x" is reached and gives code 1.
TEST(NumeralsTest, UnsignedDecimalCodes) {
  const struct {
    const char* text;
    NumeralParseResult code;
    std::uint64_t value;
  } kCases[] = {
      {"", 1, 0},
      {"0", 0, 0},
      {"00", 0, 0},
      {"007", 0, 7},
      {" 1", 1, 0},
      {"1 ", 1, 0},
      {"+1", 1, 0},
      {"-1", 1, 0},
      {"1a", 1, 0},
      {"18446744073709551615", 0, std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", 2, 0},
      {"99999999999999999999", 2, 0},
      // Past 1844674407370955161 the overflow test fires before the byte is looked at.
      {"1844674407370955162x", 2, 0},
      {"1844674407370955161x", 1, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::uint64_t value = 0;
    EXPECT_EQ(ParseUnsigned64Code(R(c.text), value), c.code);
    // The value is checked only on success. The unsigned tests make no claim about it after a
    // failure.
    if (c.code == 0) {
      EXPECT_EQ(value, c.value);
    }
  }
}

// Hex accepts either letter case and no "0x" prefix. In "1000000000000000g" the sixteen digits
// fill 64 bits, so one more digit would overflow, and code 2 wins over the bad "g", as in the
// decimal case.
TEST(NumeralsTest, HexCodes) {
  const struct {
    const char* text;
    NumeralParseResult code;
    std::uint64_t value;
  } kCases[] = {
      {"FfFf", 0, 0xFFFF},          {"0", 0, 0},   {"", 1, 0},
      {"0x10", 1, 0},               {"g", 1, 0},   {"ffffffffffffffff", 0, std::numeric_limits<std::uint64_t>::max()},
      {"10000000000000000", 2, 0},  {"1000000000000000g", 2, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::uint64_t value = 0;
    EXPECT_EQ(ParseHex64Code(R(c.text), value), c.code);
    if (c.code == 0) {
      EXPECT_EQ(value, c.value);
    }
  }
}

// The 20-digit case gives code 2 rather than wrapping, and ParseUnsigned32OrDefault returns its
// default, 9 here, on every failure code.
TEST(NumeralsTest, ThirtyTwoBitForms) {
  const struct {
    const char* text;
    NumeralParseResult code;
    std::uint32_t value;
  } kCases[] = {
      {"4294967295", 0, 4294967295u}, {"4294967296", 2, 0}, {"18446744073709551616", 2, 0},
      {"", 1, 0},                     {"12", 0, 12},        {"x", 1, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::uint32_t value = 77;
    EXPECT_EQ(TryParseUnsigned32(R(c.text), value), c.code);
    EXPECT_EQ(value, c.code == 0 ? c.value : 77u);  // untouched unless the parse succeeded
    EXPECT_EQ(ParseUnsigned32OrDefault(R(c.text), 9), c.code == 0 ? c.value : 9u);
  }
}

// At most one leading sign is taken, "+" as well as "-". The range reaches the full int64 minimum,
// and "-0" reads as 0. On failure the 55 is left in place.
TEST(NumeralsTest, SignedCodes) {
  const struct {
    const char* text;
    NumeralParseResult code;
    std::int64_t value;
  } kCases[] = {
      {"-9223372036854775808", 0, std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", 2, 0},
      {"9223372036854775807", 0, std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", 2, 0},
      {"+7", 0, 7},
      {"-0", 0, 0},
      {"-12", 0, -12},
      {"-", 1, 0},
      {"+", 1, 0},
      {"--1", 1, 0},
      {"+-1", 1, 0},
      {"", 1, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::int64_t value = 55;
    EXPECT_EQ(TryParseSigned64(R(c.text), value), c.code);
    EXPECT_EQ(value, c.code == 0 ? c.value : 55);
  }
}

// Maps which of the two numeral exceptions escaped to a name. Any other exception passes out of
// the helper and fails the test.
template <class F>
std::string ThrownBy(F f) {
  try {
    f();
  } catch (const NotANumeral&) {
    return "NotANumeral";
  } catch (const NumeralTooLarge&) {
    return "NumeralTooLarge";
  }
  return "nothing";
}

TEST(NumeralsTest, RaisingParsers) {
  const struct {
    const char* name;
    std::string thrown;
    // The 32-bit parsers are wrapped in lambdas without captures, which convert to this pointer
    // type returning a 64-bit value, so that one table holds every parser.
    std::uint64_t (*parse)(TextRange);
    const char* text;
  } kCases[] = {
      {"u32 max", "nothing", [](TextRange t) -> std::uint64_t { return ParseUnsigned32(t); }, "4294967295"},
      {"u32 over", "NumeralTooLarge", [](TextRange t) -> std::uint64_t { return ParseUnsigned32(t); }, "4294967296"},
      {"u32 empty", "NotANumeral", [](TextRange t) -> std::uint64_t { return ParseUnsigned32(t); }, ""},
      {"u64 over", "NumeralTooLarge", ParseUnsigned64, "18446744073709551616"},
      {"u64 sign", "NotANumeral", ParseUnsigned64, "+1"},
      {"hex mixed", "nothing", [](TextRange t) -> std::uint64_t { return ParseHex32(t); }, "FfFf"},
      {"hex prefix", "NotANumeral", [](TextRange t) -> std::uint64_t { return ParseHex32(t); }, "0x10"},
      {"hex over", "NumeralTooLarge", [](TextRange t) -> std::uint64_t { return ParseHex32(t); }, "100000000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ThrownBy([&] { c.parse(R(c.text)); }), c.thrown);
  }
  EXPECT_EQ(ParseHex32(R("FfFf")), 65535u);
  // Only codes 0 and 3 are tried, and neither raises.
  EXPECT_EQ(ThrownBy([] { RaiseNumeralError(0); }), "nothing");
  EXPECT_EQ(ThrownBy([] { RaiseNumeralError(3); }), "nothing");
}

// The second argument is a minimum count of digits, padded with zeros. The sign is not counted, so
// -5 at width 3 gives "-005". Zero at width 0 gives an empty string. Hex digits come out in lower
// case.
TEST(NumeralsTest, FormattingWidths) {
  const struct {
    std::string got;
    const char* expected;
  } kCases[] = {
      {FormatUnsigned32(0, 1).Range().Str(), "0"},
      {FormatUnsigned32(7, 2).Range().Str(), "07"},
      {FormatUnsigned32(4294967295u, 1).Range().Str(), "4294967295"},
      {FormatUnsigned32(12, 10).Range().Str(), "0000000012"},
      {FormatUnsigned64(0, 0).Range().Str(), ""},
      {FormatUnsigned64(123, 0).Range().Str(), "123"},
      {FormatUnsigned64(std::numeric_limits<std::uint64_t>::max(), 1).Range().Str(), "18446744073709551615"},
      {FormatSigned64(std::numeric_limits<std::int64_t>::min(), 1).Range().Str(), "-9223372036854775808"},
      {FormatSigned64(-5, 3).Range().Str(), "-005"},
      {FormatSigned64(-5, 20).Range().Str(), "-00000000000000000005"},
      {FormatSigned32(std::numeric_limits<std::int32_t>::min(), 1).Range().Str(), "-2147483648"},
      {FormatSigned32(42, 1).Range().Str(), "42"},
      {FormatHex32(255, 8).Range().Str(), "000000ff"},
      {FormatHex32(0xABCDEF12u, 1).Range().Str(), "abcdef12"},
      {FormatHex32(0, 1).Range().Str(), "0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.got, c.expected);
  }
}

// Each formatter throws rather than truncating once the minimum passes its buffer: 8 hex digits,
// 10 for 32 bits, 20 for 64 bits, and for signed 32 bits a sign plus 10 digits.
TEST(NumeralsTest, MinimumBeyondCapacityRaises) {
  EXPECT_THROW(FormatHex32(255, 9), ConstDataCapacityExceeded);
  EXPECT_THROW(FormatUnsigned32(1, 11), ConstDataCapacityExceeded);
  EXPECT_THROW(FormatUnsigned64(1, 21), ConstDataCapacityExceeded);
  EXPECT_THROW(FormatUnsigned64(1, 4000000000u), ConstDataCapacityExceeded);
  EXPECT_THROW(FormatSigned32(-1, 11), ConstDataCapacityExceeded);  // "-" and 11 digits
  EXPECT_EQ(FormatSigned32(-1, 10).Range().Str(), "-0000000001");
}

}  // namespace
