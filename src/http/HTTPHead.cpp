/*
 * Parses the head of an HTTP response: the status line into a code and a reason phrase, and header
 * lines into name and value ranges that point into the caller's buffer. Each parser moves its
 * cursor only on success, so a caller that gets "incomplete" still stands at the start of the
 * unfinished line. Failures are codes of the process-wide HttpRequestParse category.
 */
#include "http/HTTPHead.h"

#include <cstdio>
#include <string>

#include "foundation/Numerals.h"

namespace {

using boost::system::error_code;
using qx::HttpRequestParseError;

// The tchar set of RFC 7230: the bytes of a header name.
constexpr AsciiCharSet MakeHeadTokenChars() {
  // Built at compile time, which the constinit below requires.
  AsciiCharSet set;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) set.Add(static_cast<unsigned char>(c));
  set.AddRange('0', '9').AddRange('A', 'Z').AddRange('a', 'z');
  return set;
}
constinit const AsciiCharSet kHeadTokenChars = MakeHeadTokenChars();

// Visible bytes of a header value: 0x21 to 0xFE. AsciiCharSet holds ASCII only, so the high half
// is tested by value.
inline bool HeadIsFieldChar(unsigned char c) { return c >= 0x21 && c <= 0xFE; }
inline bool HeadIsBlank(unsigned char c) { return c == ' ' || c == '\t'; }

inline error_code HeadError(HttpRequestParseError e) { return qx::make_error_code(e); }

// Scans value bytes and blanks from p; then expects the CR LF that ends the line. On success the
// value runs from valueStart to the scan's stop without trailing blanks (never shorter than
// minimumLength), and cursor stands after the CR LF.
error_code HeadFinishValue(const char* valueStart, const char* p, const char* end, std::size_t minimumLength,
                           const char*& cursor, TextRange& value) {
  // CR and LF lie below 0x21 and are not blanks, so the scan stops at the line end.
  while (p != end && (HeadIsFieldChar(static_cast<unsigned char>(*p)) || HeadIsBlank(static_cast<unsigned char>(*p)))) {
    ++p;
  }
  // Fewer than two bytes left means the line has not fully arrived; this is incomplete rather than
  // a syntax error.
  if (end - p < 2) return HeadError(HttpRequestParseError::incomplete);
  if (p[0] != '\r' || p[1] != '\n') return HeadError(HttpRequestParseError::syntax);
  const char* stop = p;
  // Trailing blanks are cut, but never below minimumLength. For example, "abc  \r\n" gives "abc".
  while (static_cast<std::size_t>(stop - valueStart) > minimumLength && HeadIsBlank(static_cast<unsigned char>(stop[-1]))) {
    --stop;
  }
  value = TextRange(valueStart, stop);
  cursor = p + 2;
  return error_code();
}

bool HeadHasHttpPrefix(TextRange line) {
  // The size test guarantees five bytes for Sub. The prefix is matched in any case, so "http/1.1"
  // counts.
  return line.size() > 4 && EqualsIgnoreCaseAscii(line.Sub(0, 5), LiteralRange("HTTP/"));
}

}  // namespace

namespace qx {

const char* HttpRequestParseCategory::name() const noexcept { return "qx::HttpRequestParse"; }

std::string HttpRequestParseCategory::message(int value) const {
  switch (value) {
    case 0:
      return "ok";
    case 1:
      return "incomplete";
    case 2:
      return "unsupported";
    case 3:
      return "syntax";
    case 4:
      return "header limit reached";
    default: {
      char text[40];
      // Codes outside the enum get a numbered text.
      std::snprintf(text, sizeof text, "Unknown error %d", value);
      return text;
    }
  }
}

const HttpRequestParseCategory& HttpRequestParse() {
  // A single function-local static, so every code of the category refers to the same object.
  static const HttpRequestParseCategory category;
  return category;
}

boost::system::error_code make_error_code(HttpRequestParseError e) {
  return boost::system::error_code(static_cast<int>(e), HttpRequestParse());
}

}  // namespace qx

error_code ExpectCRLF(const char*& cursor, const char* end) {
  if (end - cursor < 2) return HeadError(HttpRequestParseError::incomplete);
  if (cursor[0] != '\r' || cursor[1] != '\n') return HeadError(HttpRequestParseError::syntax);
  cursor += 2;
  return error_code();
}

error_code ParseFieldValue(const char*& cursor, const char* end, TextRange& value) {
  const char* r = cursor;
  if (r >= end) return HeadError(HttpRequestParseError::incomplete);
  // A value that starts with a visible byte is scanned on from its second byte; a minimumLength of
  // 1 keeps that first byte.
  if (HeadIsFieldChar(static_cast<unsigned char>(*r))) return HeadFinishValue(r, r + 1, end, 1, cursor, value);
  const char* p = r;
  // After the blanks the caller skipped, the only other valid start is the CR LF of an empty
  // value. Any other byte is a syntax error.
  if (const error_code ec = ExpectCRLF(p, end)) return ec;
  // When the buffer ends right after the CR LF, no fold can be seen, and the value is taken as
  // empty.
  if (p != end && HeadIsBlank(static_cast<unsigned char>(*p))) {
    // A folded value: it keeps the CR LF and the fold's blanks, which the callers pass on as sent.
    return HeadFinishValue(r, p + 1, end, 0, cursor, value);
  }
  // An empty value is a null-length range after the CR LF, and the cursor stands there.
  value = TextRange(p, p);
  cursor = p;
  return error_code();
}

// The name must be one or more token bytes followed directly by ":", so a blank before the colon
// is a syntax error. For example, "Host: a\r\n" gives "Host" and "a".
error_code ParseHeaderLine(const char*& cursor, const char* end, TextRange& name, TextRange& value) {
  const char* p = cursor;
  if (p >= end) return HeadError(HttpRequestParseError::incomplete);
  while (p != end && kHeadTokenChars(*p)) ++p;
  if (p == cursor) return HeadError(HttpRequestParseError::syntax);
  // A name that runs to the end of the buffer may still be arriving.
  if (p == end) return HeadError(HttpRequestParseError::incomplete);
  if (*p != ':') return HeadError(HttpRequestParseError::syntax);
  const TextRange foundName(cursor, p);
  ++p;
  while (p != end && HeadIsBlank(static_cast<unsigned char>(*p))) ++p;
  TextRange foundValue;
  if (const error_code ec = ParseFieldValue(p, end, foundValue)) return ec;
  // Outputs and cursor are written only after the whole line has parsed.
  name = foundName;
  value = foundValue;
  cursor = p;
  return error_code();
}

// Skips the version token, then the blanks, then takes the digits. "HTTP/1.1 404 Not Found" gives
// 404; with no digits the empty range goes to ParseUnsigned32.
std::uint32_t StatusCodeOf(TextRange line) {
  if (!HeadHasHttpPrefix(line)) throw NoHTTPStatusCode();
  const char* p = line.begin() + 5;
  const char* end = line.end();
  while (p != end && !HeadIsBlank(static_cast<unsigned char>(*p))) ++p;
  while (p != end && HeadIsBlank(static_cast<unsigned char>(*p))) ++p;
  const char* digits = p;
  while (p != end && DigitSet(*p)) ++p;
  return ParseUnsigned32(TextRange(digits, p));
}

// A missing part yields an empty range at the line's end, unlike the null range for a line without
// "HTTP/". "HTTP/1.1 200 OK\r\n" gives "OK".
TextRange ReasonPhraseOf(TextRange line) {
  if (!HeadHasHttpPrefix(line)) return TextRange();
  const char* p = line.begin() + 5;
  const char* end = line.end();
  const TextRange atEnd(end, end);
  while (p != end && !HeadIsBlank(static_cast<unsigned char>(*p))) ++p;
  if (p == end) return atEnd;
  while (p != end && HeadIsBlank(static_cast<unsigned char>(*p))) ++p;
  if (p == end) return atEnd;
  while (p != end && DigitSet(*p)) ++p;
  if (p == end) return atEnd;
  while (p != end && HeadIsBlank(static_cast<unsigned char>(*p))) ++p;
  if (p == end) return atEnd;
  return LineTextOf(TextRange(p, end));
}

// With no CR or LF, the whole text is returned.
TextRange LineTextOf(TextRange text) {
  const char* p = text.begin();
  while (p != text.end() && *p != '\r' && *p != '\n') ++p;
  return TextRange(text.begin(), p);
}
