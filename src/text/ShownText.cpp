#include "text/ShownText.h"

namespace {

constexpr unsigned char kShownC1Lead = 0xC2;

bool ShownIsC0(unsigned char u) { return (u < 0x20 && u != '\t') || u == 0x7F; }
// The UTF-8 form of U+0080 to U+009F: 0xC2 followed by 0x80 to 0x9F.
bool ShownIsC1(const char* p, const char* end) {
  return static_cast<unsigned char>(p[0]) == kShownC1Lead && end - p >= 2 &&
         (static_cast<unsigned char>(p[1]) & 0xE0) == 0x80;
}

void ShownAppendHex(AutoUString<UTF8>& out, unsigned char u) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char escaped[] = {'\\', 'x', kHex[u >> 4], kHex[u & 15]};
  out.Append(TextRange(escaped, escaped + 4));
}

}  // namespace

AutoUString<UTF8> ShownText(TextRange text, ShownLineBreaks breaks) {
  const char* const end = text.end();
  const auto needsEscape = [&](const char* p) {
    return ShownIsC0(static_cast<unsigned char>(*p)) || ShownIsC1(p, end);
  };
  const char* p = text.begin();
  while (p != end && !needsEscape(p)) ++p;
  AutoUString<UTF8> out;
  if (p == end) {
    out.Assign(text);
    return out;
  }
  out.Reserve(text.size() + 16);
  out.Append(TextRange(text.begin(), p));
  const bool keep = breaks == ShownLineBreaks::Kept;
  for (; p != end; ++p) {
    const auto u = static_cast<unsigned char>(*p);
    if (ShownIsC1(p, end)) {
      ++p;
      ShownAppendHex(out, static_cast<unsigned char>(*p));
    } else if (!ShownIsC0(u)) {
      out.Append(*p);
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
      ShownAppendHex(out, u);
    }
  }
  return out;
}
