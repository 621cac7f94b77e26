#pragma once

#include <cstdint>

#include "foundation/Exception.h"
#include "text/ConstData.h"
#include "text/TextRange.h"

// Result of the code-returning parsers. Callers compare against these exact values.
using NumeralParseResult = std::uint32_t;
inline constexpr NumeralParseResult kNumeralOk = 0;
inline constexpr NumeralParseResult kNumeralNotANumeral = 1;  // empty, or a byte that is not a digit
inline constexpr NumeralParseResult kNumeralTooLarge = 2;     // the value does not fit the result type

OSTREL_EXCEPTION(NotANumeral, DebuggableException);
OSTREL_EXCEPTION(NumeralTooLarge, DebuggableException);
// A count or length read from data would not fit the integer that has to hold it.
OSTREL_EXCEPTION(RequiredValueWouldOverflow, DebuggableException);
// Input data is shorter than a size its reader requires.
OSTREL_EXCEPTION(DataTooSmall, DebuggableException);

// Strict parsers: the whole range is the numeral, one or more digits and nothing else (no sign,
// prefix, blank or separator). The value is meaningful only for code 0.
NumeralParseResult ParseUnsigned64Code(TextRange text, std::uint64_t& value);
NumeralParseResult ParseHex64Code(TextRange text, std::uint64_t& value);
// These two write the output only for code 0.
NumeralParseResult TryParseUnsigned32(TextRange text, std::uint32_t& value);
// An optional single leading "-" or "+".
NumeralParseResult TryParseSigned64(TextRange text, std::int64_t& value);
std::uint32_t ParseUnsigned32OrDefault(TextRange text, std::uint32_t defaultValue);

// Raise NotANumeral for code 1 and NumeralTooLarge for code 2.
std::uint64_t ParseUnsigned64(TextRange text);
std::uint32_t ParseUnsigned32(TextRange text);
std::uint32_t ParseHex32(TextRange text);
// Raises for codes 1 and 2; returns for any other code.
void RaiseNumeralError(NumeralParseResult code);

// Shorter numbers are padded with "0" on the left up to minimumDigits (1 for ordinary numbers).
// A minimum beyond the capacity raises ConstDataCapacityExceeded.
ConstData<20> FormatUnsigned64(std::uint64_t value, std::uint32_t minimumDigits);
ConstData<10> FormatUnsigned32(std::uint32_t value, std::uint32_t minimumDigits);
// The minimum applies to the magnitude: -5 with 3 is "-005".
ConstData<21> FormatSigned64(std::int64_t value, std::uint32_t minimumDigits);
ConstData<11> FormatSigned32(std::int32_t value, std::uint32_t minimumDigits);
// Lower-case digits.
ConstData<8> FormatHex32(std::uint32_t value, std::uint32_t minimumDigits);
