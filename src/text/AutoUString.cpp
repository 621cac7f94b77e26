/*
 * Builds UTF-16 strings that hold a NUL just past their length, either dropping a terminator
 * already counted or writing one into spare capacity.
 */
#include "text/AutoUString.h"

AutoUString<UTF16> MakeTerminatedUtf16(TextRange16 range, bool includesTerminator) {
  std::size_t n = range.size();
  if (includesTerminator && n > 0) --n;
  // The capacity is at least 64 units, so a 10-unit range gets 64, while a 99-unit one gets 100.
  const std::uint32_t cap = static_cast<std::uint32_t>(std::max<std::size_t>(64, n + 1));
  AutoUString<UTF16> out(static_cast<std::uint32_t>(n), cap);
  if (n) std::memcpy(out.Start(), range.begin(), n * sizeof(char16_t));
  out.Start()[n] = 0;
  return out;
}

AutoUString<UTF16> TerminateUtf16(AutoUString<UTF16> string, bool includesTerminator) {
  const std::size_t n = string.Length();
  if (includesTerminator) {
    string.SetEnd(string.End() - 1);  // an empty string raises here, as it holds no terminator
    return string;
  }
  // The string is copied only when no spare unit follows the text.
  if (n < string.Capacity()) {
    string.Start()[n] = 0;
    return string;
  }
  AutoUString<UTF16> out(static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n + 1));
  std::memcpy(out.Start(), string.Start(), n * sizeof(char16_t));
  out.Start()[n] = 0;
  return out;
}
