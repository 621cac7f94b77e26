// Fuzz target of the time expressions: any text gives a valid date, time of day or date-time, or
// raises InvalidTime or another of the system's exceptions; a date-time that was read, formatted and
// read again is the same instant.

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/DateTime.h"
#include "foundation/Exception.h"
#include "foundation/TimeExpression.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const TextRange range = StringRange(text);
  try {
    const DateTime value = ParseTimeText(range);
    if (!value.IsValid()) __builtin_trap();
    if (value.date.year >= 1000 && value.date.year <= 9999) {
      const auto formatted = FormatDateTime(value);
      const DateTime again = ParseTimeText(formatted.Range());
      if (DateTimeToMicroseconds(again) != DateTimeToMicroseconds(value)) __builtin_trap();
    }
  } catch (const DebuggableException&) {
  }
  try {
    if (!ParseTimeTextInZone(range, TimeZoneOffset::FromSeconds(-5 * 3600)).IsValid()) __builtin_trap();
  } catch (const DebuggableException&) {
  }
  try {
    if (!ParseDateText(range).IsValid()) __builtin_trap();
  } catch (const DebuggableException&) {
  }
  try {
    if (!ParseTimeOfDayText(range).IsValid()) __builtin_trap();
  } catch (const DebuggableException&) {
  }
  return 0;
}
