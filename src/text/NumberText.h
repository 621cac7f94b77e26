#pragma once

#include <cstdint>

#include "foundation/Exception.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

// A text that is no floating-point number.
class NotAFloatingPoint : public DebuggableException {};

// Digits of an integer in a base from 2 to 36 (lower-case letters), written from the end of an
// own buffer towards its start; a negative signed value gets a "-" in front.
class NumberText {
 public:
  NumberText(std::uint8_t value, unsigned base) : NumberText(static_cast<std::uint64_t>(value), base) {}
  NumberText(std::uint16_t value, unsigned base) : NumberText(static_cast<std::uint64_t>(value), base) {}
  NumberText(std::uint32_t value, unsigned base) : NumberText(static_cast<std::uint64_t>(value), base) {}
  NumberText(std::uint64_t value, unsigned base);
  NumberText(std::int64_t value, unsigned base);
  // Plain int arguments (literals) are read as signed 64-bit values.
  NumberText(int value, unsigned base) : NumberText(static_cast<std::int64_t>(value), base) {}

  // Zeros between the sign and the digits up to width digits (at most 64).
  void PadToWidth(unsigned width);
  TextRange Range() const;

 private:
  static constexpr unsigned kDigits = 64;
  void WriteDigits(std::uint64_t magnitude, unsigned base);
  void PlaceSign();

  unsigned position_ = kDigits + 1;  // index of the first digit in buffer_
  char sign_ = 0;
  bool showSign_ = false;
  char buffer_[kDigits + 1];  // one place in front of the widest number for its sign
};

AutoUString<UTF8> DecimalText(std::uint64_t value);
AutoUString<UTF8> DecimalText(std::int64_t value);
// Decimal digits grouped for the user's default locale.
AutoUString<UTF8> DecimalUString(std::uint64_t value);
// An ASCII number text formatted for the user's default locale with the given decimals; the digits
// themselves when the locale's formatting fails.
AutoUString<UTF8> LocaleNumberText(TextRange digits, unsigned decimals);

// Decimal floating point with optional sign, fraction and exponent (blanks inside are ignored),
// or an infinity or NaN text; anything else raises NotAFloatingPoint.
double ParseFloatingPoint(TextRange range);
// The leading digits times 1024^n for a "KB", "MB", "GB" or "TB" ending; NumeralTooLarge beyond
// 2^64 - 1.
std::uint64_t ParseSizeWithUnits(TextRange range);
