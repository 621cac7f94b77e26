#pragma once

// Whether a text the tool showed or wrote is clean: well-formed UTF-8 with no character that steers
// a terminal or changes how a line reads. Decoded here on its own, so that the check does not lean
// on the code it checks.

#include <cstddef>
#include <string>

// The place of the first fault, or npos: a C0 control but tab (and, where allowed, the LF and CR LF
// of line ends), DEL, a C1 control, a bidirectional control (U+202A to U+202E, U+2066 to U+2069),
// a line or paragraph separator, or bytes that are not well-formed UTF-8.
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
    if (code <= 0x9F || (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069) ||
        code == 0x2028 || code == 0x2029)
      return i;
    i += length;
  }
  return std::string::npos;
}

inline bool IsCleanText(const std::string& text, bool lineEndsAllowed = true) {
  return FirstUncleanPlace(text, lineEndsAllowed) == std::string::npos;
}
