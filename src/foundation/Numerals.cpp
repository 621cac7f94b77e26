/*
 * Converts between text and integers. Every parser runs one digit loop that accumulates in 64 bits
 * and returns a result code; the 32-bit and signed parsers range-check that result, and the
 * throwing forms turn codes into exceptions through RaiseNumeralError. Formatters write digits
 * right to left into a stack buffer that ends at its last byte and copy the used tail into a
 * fixed-capacity result.
 */
#include "foundation/Numerals.h"

#include <limits>

namespace {

constexpr std::uint64_t kNumeralMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kNumeralMax32 = std::numeric_limits<std::uint32_t>::max();
// The largest 64-bit value, 18446744073709551615, has 20 decimal digits.
constexpr std::uint32_t kNumeralDecimalDigits64 = 20;

// The overflow test of each step comes before the digit test, so a non-digit that follows a value
// already too large to grow reports code 2.
template <class IsDigit, class DigitValue>
NumeralParseResult ParseNumeralDigits(TextRange text, std::uint64_t base, std::uint64_t& value, IsDigit isDigit,
                                      DigitValue digitValue) {
  if (text.empty()) return kNumeralNotANumeral;
  std::uint64_t v = 0;
  for (const char c : text.View()) {
    // Tests that v * base fits before multiplying: for base 10 and v = 1844674407370955162, max /
    // v is 9, below 10, so code 2.
    if (v != 0 && kNumeralMax64 / v < base) return kNumeralTooLarge;
    v *= base;
    if (!isDigit(c)) return kNumeralNotANumeral;
    const std::uint64_t digit = digitValue(static_cast<unsigned char>(c));
    // After the multiply, v = 18446744073709551610 leaves room for a digit of at most 5, so
    // "18446744073709551616" gives code 2.
    if (digit > kNumeralMax64 - v) return kNumeralTooLarge;
    v += digit;
  }
  value = v;
  return kNumeralOk;
}

// Writes the digits of v backwards so that they end at scratchEnd; gives their count.
std::uint32_t WriteNumeralDecimal(std::uint64_t v, std::uint32_t minimumDigits, char* scratchEnd) {
  // A larger minimum would write before the start of the 20-byte scratch buffer.
  if (minimumDigits > kNumeralDecimalDigits64) throw ConstDataCapacityExceeded();
  std::uint32_t count = 0;
  char* p = scratchEnd;
  // Zero with minimumDigits 0 writes nothing and gives 0; 42 with 5 writes "00042" and gives 5.
  while (v != 0 || count < minimumDigits) {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
    ++count;
  }
  return count;
}

}  // namespace

NumeralParseResult ParseUnsigned64Code(TextRange text, std::uint64_t& value) {
  return ParseNumeralDigits(
      text, 10, value, [](char c) { return DigitSet(c); }, [](unsigned char c) { return c - '0'; });
}

NumeralParseResult ParseHex64Code(TextRange text, std::uint64_t& value) {
  return ParseNumeralDigits(
      text, 16, value, [](char c) { return HexDigitSet(c); }, [](unsigned char c) { return HexDigitValue(c); });
}

NumeralParseResult TryParseUnsigned32(TextRange text, std::uint32_t& value) {
  std::uint64_t v = 0;
  const NumeralParseResult code = ParseUnsigned64Code(text, v);
  if (code != kNumeralOk) return code;
  // "4294967296" parses in 64 bits and is rejected here as code 2.
  if (v > kNumeralMax32) return kNumeralTooLarge;
  value = static_cast<std::uint32_t>(v);
  return kNumeralOk;
}

NumeralParseResult TryParseSigned64(TextRange text, std::int64_t& value) {
  if (text.empty()) return kNumeralNotANumeral;
  // 2^63 is the magnitude of the smallest int64, one more than the largest.
  constexpr std::uint64_t kMagnitudeOfMin = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  if (text[0] == '-') {
    const NumeralParseResult code = ParseUnsigned64Code(text.Sub(1), magnitude);
    if (code != kNumeralOk) return code;
    if (magnitude > kMagnitudeOfMin) return kNumeralTooLarge;
    // Negating 2^63 as a signed value would overflow, so the minimum is given directly.
    value = magnitude == kMagnitudeOfMin ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
    return kNumeralOk;
  }
  // A lone sign leaves an empty range, which the digit loop reports as code 1.
  const NumeralParseResult code = ParseUnsigned64Code(text[0] == '+' ? text.Sub(1) : text, magnitude);
  if (code != kNumeralOk) return code;
  // The bound is exclusive here: "9223372036854775808" fits a negative but not a positive int64.
  if (magnitude >= kMagnitudeOfMin) return kNumeralTooLarge;
  value = static_cast<std::int64_t>(magnitude);
  return kNumeralOk;
}

std::uint32_t ParseUnsigned32OrDefault(TextRange text, std::uint32_t defaultValue) {
  std::uint32_t value = 0;
  return TryParseUnsigned32(text, value) == kNumeralOk ? value : defaultValue;
}

void RaiseNumeralError(NumeralParseResult code) {
  if (code == kNumeralNotANumeral) throw NotANumeral();
  // Any other code, 0 included, returns without raising.
  if (code == kNumeralTooLarge) throw NumeralTooLarge();
}

std::uint64_t ParseUnsigned64(TextRange text) {
  std::uint64_t value = 0;
  RaiseNumeralError(ParseUnsigned64Code(text, value));
  return value;
}

std::uint32_t ParseUnsigned32(TextRange text) {
  std::uint32_t value = 0;
  RaiseNumeralError(TryParseUnsigned32(text, value));
  return value;
}

std::uint32_t ParseHex32(TextRange text) {
  std::uint64_t value = 0;
  NumeralParseResult code = ParseHex64Code(text, value);
  // Parsed in 64 bits, so "100000000" fails here as too large rather than inside the loop.
  if (code == kNumeralOk && value > kNumeralMax32) code = kNumeralTooLarge;
  RaiseNumeralError(code);
  return static_cast<std::uint32_t>(value);
}

ConstData<20> FormatUnsigned64(std::uint64_t value, std::uint32_t minimumDigits) {
  char scratch[kNumeralDecimalDigits64];
  char* const end = scratch + sizeof scratch;
  const std::uint32_t count = WriteNumeralDecimal(value, minimumDigits, end);
  return ConstData<20>(TextRange(end - count, end));
}

ConstData<10> FormatUnsigned32(std::uint32_t value, std::uint32_t minimumDigits) {
  return ConstData<10>(FormatUnsigned64(value, minimumDigits).Range());
}

ConstData<21> FormatSigned64(std::int64_t value, std::uint32_t minimumDigits) {
  // Unsigned negation gives the magnitude of the smallest value without overflow.
  const std::uint64_t magnitude =
      value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  char scratch[kNumeralDecimalDigits64 + 1];
  char* const end = scratch + sizeof scratch;
  std::uint32_t count = WriteNumeralDecimal(magnitude, minimumDigits, end);
  if (value < 0) {
    *(end - count - 1) = '-';
    ++count;
  }
  return ConstData<21>(TextRange(end - count, end));
}

ConstData<11> FormatSigned32(std::int32_t value, std::uint32_t minimumDigits) {
  return ConstData<11>(FormatSigned64(value, minimumDigits).Range());
}

ConstData<8> FormatHex32(std::uint32_t value, std::uint32_t minimumDigits) {
  if (minimumDigits > 8) throw ConstDataCapacityExceeded();
  char scratch[8];
  char* const end = scratch + sizeof scratch;
  char* p = end;
  std::uint32_t count = 0;
  while (value != 0 || count < minimumDigits) {
    *--p = HexDigitChar(value & 15);
    value >>= 4;
    ++count;
  }
  return ConstData<8>(TextRange(p, end));
}
