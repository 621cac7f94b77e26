#pragma once

// Whether a text the tool showed or wrote is clean: well-formed UTF-8 with no character that steers
// a terminal or changes how a line reads. Decoded here on its own, so that the check does not lean
// on the code it checks.

#include <cstddef>
#include <string>

// The format characters (Unicode category Cf) of Unicode 14, written out here rather than asked of
// the library the shown form uses.
inline bool IsFormatCharacter(unsigned code) {
  static constexpr unsigned kRanges[][2] = {
      {0xAD, 0xAD},         {0x600, 0x605},       {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
      {0x890, 0x891},       {0x8E2, 0x8E2},       {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},     {0x2066, 0x206F},     {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD},   {0x13430, 0x13438},   {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}};
  for (const auto& range : kRanges)
    if (code >= range[0] && code <= range[1]) return true;
  return false;
}

// The place of the first fault, or npos: a C0 control but tab (and, where allowed, the LF and CR LF
// of line ends), DEL, a C1 control, a format character (the bidirectional controls and marks, the
// zero-width characters, tags, ...), a line or paragraph separator, or bytes that are not
// well-formed UTF-8.
inline std::size_t FirstUncleanPlace(const std::string& text, bool lineEndsAllowed) {
  for (std::size_t i = 0; i < text.size();) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u < 0x80) {
      const bool lineEnd =
          lineEndsAllowed && (u == '\n' || (u == '\r' && i + 1 < text.size() && text[i + 1] == '\n'));
      if ((u < 0x20 && u != '\t' && !lineEnd) || u == 0x7F) return i;
      ++i;
      continue;
    }
    const std::size_t length = u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : u >= 0xC0 ? 2 : 0;
    if (length == 0 || u < 0xC2 || u > 0xF4 || i + length > text.size()) return i;
    unsigned code = u & (0xFFu >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return i;
      code = (code << 6) | (c & 0x3Fu);
    }
    const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return i;
    if (code <= 0x9F || IsFormatCharacter(code) || code == 0x2028 || code == 0x2029) return i;
    i += length;
  }
  return std::string::npos;
}

inline bool IsCleanText(const std::string& text, bool lineEndsAllowed = true) {
  return FirstUncleanPlace(text, lineEndsAllowed) == std::string::npos;
}
