#include "text/ShownText.h"

#include <unicode/uchar.h>

#include "foundation/Numerals.h"
#include "text/Utf8Utf16.h"

namespace {

bool ShownIsC0(unsigned char u) { return (u < 0x20 && u != '\t') || u == 0x7F; }
bool ShownIsContinuation(unsigned char u) { return (u & 0xC0) == 0x80; }

// C1 controls, the line and paragraph separators, and every format character: those reorder a
// line (the bidi controls and marks), hide in it (zero-width ones, tags) or make two names that
// look the same differ. The category comes from ICU, so it follows the Unicode version ICU has.
bool ShownIsHiddenCharacter(char32_t code) {
  if (code <= 0x9F) return code >= 0x80;
  return code == 0x2028 || code == 0x2029 || u_charType(static_cast<UChar32>(code)) == U_FORMAT_CHAR;
}

constexpr char kShownHex[] = "0123456789ABCDEF";

void ShownAppendByte(AutoUString<UTF8>& out, unsigned char u) {
  const char escaped[] = {'\\', 'x', kShownHex[u >> 4], kShownHex[u & 15]};
  out.Append(TextRange(escaped, escaped + 4));
}

// "\uHHHH", or "\UHHHHHHHH" beyond U+FFFF (a tag character), so that every escape names its whole
// code point.
void ShownAppendCodePoint(AutoUString<UTF8>& out, char32_t code) {
  // A C1 control keeps the form it has always been shown in, that of a byte.
  if (code <= 0x9F) {
    ShownAppendByte(out, static_cast<unsigned char>(code));
    return;
  }
  const int digits = code > 0xFFFF ? 8 : 4;
  char escaped[10] = {'\\', digits == 8 ? 'U' : 'u'};
  for (int i = 0; i < digits; ++i) escaped[2 + i] = kShownHex[(code >> (4 * (digits - 1 - i))) & 15];
  out.Append(TextRange(escaped, escaped + 2 + digits));
}

// The length of what starts at p when it stays as it is; 0 when it is shown escaped.
std::size_t ShownPlainLength(const char* p, const char* end) {
  const auto u = static_cast<unsigned char>(*p);
  if (u < 0x80) return ShownIsC0(u) ? 0 : 1;
  char32_t code = 0;
  const std::size_t length = Utf8SequenceAt(p, end, code);
  return length != 0 && ShownIsHiddenCharacter(code) ? 0 : length;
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
  char32_t code = 0;
  for (const char* p = text.begin(); p != text.end();) {
    const std::size_t length = Utf8SequenceAt(p, text.end(), code);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

const char* WhyNotShownAsItIs(TextRange text) {
  const char* const p = ShownFirstEscaped(text.begin(), text.end());
  if (p == text.end()) return nullptr;
  if (!IsWellFormedUtf8(text)) return "is not UTF-8";
  char32_t code = static_cast<unsigned char>(*p);
  if (code >= 0x80) Utf8SequenceAt(p, text.end(), code);
  if (code <= 0x9F) return "contains a control character";
  if (code == 0x2028 || code == 0x2029) return "contains a line or paragraph separator";
  return "contains a format character";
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
    char32_t code = u;
    const std::size_t length = u < 0x80 ? 1 : Utf8SequenceAt(p, end, code);
    if (length == 0) {
      ShownAppendByte(out, u);
      ++p;
      continue;
    }
    if (length > 1) {
      ShownAppendCodePoint(out, code);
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
