#include "text/ShownText.h"

#include "foundation/Numerals.h"

namespace {

bool ShownIsC0(unsigned char u) { return (u < 0x20 && u != '\t') || u == 0x7F; }
bool ShownIsContinuation(unsigned char u) { return (u & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence that starts at p, or 0 when none does there (the
// rules of Unicode's table of well-formed byte sequences: no overlong form, no surrogate, nothing
// beyond U+10FFFF). An ASCII byte is a sequence of 1.
std::size_t ShownSequenceLength(const char* p, const char* end) {
  const auto at = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  const std::ptrdiff_t available = end - p;
  if (lead >= 0xC2 && lead <= 0xDF) return available >= 2 && ShownIsContinuation(at(1)) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (available < 3) return 0;
    const unsigned char second = at(1);
    const bool secondOk = lead == 0xE0   ? second >= 0xA0 && second <= 0xBF
                          : lead == 0xED ? second >= 0x80 && second <= 0x9F
                                         : ShownIsContinuation(second);
    return secondOk && ShownIsContinuation(at(2)) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (available < 4) return 0;
    const unsigned char second = at(1);
    const bool secondOk = lead == 0xF0   ? second >= 0x90 && second <= 0xBF
                          : lead == 0xF4 ? second >= 0x80 && second <= 0x8F
                                         : ShownIsContinuation(second);
    return secondOk && ShownIsContinuation(at(2)) && ShownIsContinuation(at(3)) ? 4 : 0;
  }
  return 0;
}

// The code point of a well-formed sequence of 2 or 3 bytes.
unsigned ShownCodePoint(const char* p, std::size_t length) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(p[i])); };
  if (length == 2) return ((at(0) & 0x1F) << 6) | (at(1) & 0x3F);
  return ((at(0) & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
}

// C1 controls, and the characters that reorder or break a line without being controls.
bool ShownIsHiddenCharacter(unsigned code) {
  return (code >= 0x80 && code <= 0x9F) || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069) || code == 0x2028 || code == 0x2029;
}

constexpr char kShownHex[] = "0123456789ABCDEF";

void ShownAppendByte(AutoUString<UTF8>& out, unsigned char u) {
  const char escaped[] = {'\\', 'x', kShownHex[u >> 4], kShownHex[u & 15]};
  out.Append(TextRange(escaped, escaped + 4));
}

void ShownAppendCodePoint(AutoUString<UTF8>& out, unsigned code) {
  // A C1 control keeps the form it has always been shown in, that of a byte.
  if (code <= 0xFF) {
    ShownAppendByte(out, static_cast<unsigned char>(code));
    return;
  }
  const char escaped[] = {'\\', 'u', kShownHex[(code >> 12) & 15], kShownHex[(code >> 8) & 15],
                          kShownHex[(code >> 4) & 15], kShownHex[code & 15]};
  out.Append(TextRange(escaped, escaped + 6));
}

// The length of what starts at p when it stays as it is; 0 when it is shown escaped.
std::size_t ShownPlainLength(const char* p, const char* end) {
  const auto u = static_cast<unsigned char>(*p);
  if (u < 0x80) return ShownIsC0(u) ? 0 : 1;
  const std::size_t length = ShownSequenceLength(p, end);
  if (length == 0 || length == 4) return length;
  return ShownIsHiddenCharacter(ShownCodePoint(p, length)) ? 0 : length;
}

const char* ShownFirstEscaped(const char* p, const char* end) {
  while (p != end) {
    // Plain ASCII needs no decoding.
    const auto u = static_cast<unsigned char>(*p);
    if (u >= 0x20 && u < 0x7F) {
      ++p;
      continue;
    }
    const std::size_t length = ShownPlainLength(p, end);
    if (length == 0) return p;
    p += length;
  }
  return end;
}

}  // namespace

bool IsShownAsItIs(TextRange text) { return ShownFirstEscaped(text.begin(), text.end()) == text.end(); }

bool IsWellFormedUtf8(TextRange text) {
  for (const char* p = text.begin(); p != text.end();) {
    const std::size_t length = ShownSequenceLength(p, text.end());
    if (length == 0) return false;
    p += length;
  }
  return true;
}

AutoUString<UTF8> ShownText(TextRange text, ShownLineBreaks breaks) {
  const char* const end = text.end();
  const char* p = ShownFirstEscaped(text.begin(), end);
  AutoUString<UTF8> out;
  if (p == end) {
    out.Assign(text);
    return out;
  }
  out.Reserve(text.size() + 16);
  out.Append(TextRange(text.begin(), p));
  const bool keep = breaks == ShownLineBreaks::Kept;
  while (p != end) {
    const auto u = static_cast<unsigned char>(*p);
    const std::size_t plain = ShownPlainLength(p, end);
    if (plain != 0) {
      out.Append(TextRange(p, p + plain));
      p += plain;
      continue;
    }
    const std::size_t length = u < 0x80 ? 1 : ShownSequenceLength(p, end);
    if (length == 0) {
      ShownAppendByte(out, u);
      ++p;
      continue;
    }
    if (length > 1) {
      ShownAppendCodePoint(out, ShownCodePoint(p, length));
    } else if (keep && u == '\n') {
      out.Append('\n');
    } else if (keep && u == '\r' && end - p >= 2 && p[1] == '\n') {
      out.Append(LiteralRange("\r\n"));
      ++p;
    } else if (u == '\r') {
      out.Append(LiteralRange("\\r"));
    } else if (u == '\n') {
      out.Append(LiteralRange("\\n"));
    } else {
      ShownAppendByte(out, u);
    }
    p += length;
  }
  return out;
}

AutoUString<UTF8> ShortenedForConsole(TextRange shown, std::size_t limit) {
  // The end of a line keeps a quarter of the limit: often the tool's own words ("] removed.") or
  // the name of a file.
  const std::size_t tail = limit / 4;
  const std::size_t head = limit - tail;
  AutoUString<UTF8> out;
  const char* const end = shown.end();
  const char* line = shown.begin();
  bool shortened = false;
  while (line != end) {
    const char* lineEnd = line;
    while (lineEnd != end && *lineEnd != '\n') ++lineEnd;
    // The characters of the line, and where its head ends and its tail begins.
    std::size_t count = 0;
    const char* headEnd = lineEnd;
    for (const char* q = line; q != lineEnd; ++q) {
      if (ShownIsContinuation(static_cast<unsigned char>(*q))) continue;
      if (count == head) headEnd = q;
      ++count;
    }
    if (count > limit) {
      const std::size_t left = count - head - tail;
      const char* tailStart = lineEnd;
      for (std::size_t kept = 0; kept < tail; ++kept) {
        do --tailStart;
        while (ShownIsContinuation(static_cast<unsigned char>(*tailStart)));
      }
      if (!shortened) out.Append(TextRange(shown.begin(), line));
      shortened = true;
      out.Append(TextRange(line, headEnd));
      out.Append(LiteralRange("[... "));
      out.Append(FormatUnsigned64(left, 1).Range());
      out.Append(left == 1 ? LiteralRange(" character left out ...]") : LiteralRange(" characters left out ...]"));
      out.Append(TextRange(tailStart, lineEnd));
    } else if (shortened) {
      out.Append(TextRange(line, lineEnd));
    }
    if (lineEnd == end) break;
    if (shortened) out.Append('\n');
    line = lineEnd + 1;
  }
  if (!shortened) out.Assign(shown);
  return out;
}
