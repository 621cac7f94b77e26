/*
 * Builds, splits, searches and case-maps text. AutoUString results are new strings, allocated once
 * where the length is known beforehand. TextRange and SplitPointers results point into the
 * caller's text and are valid only while that text is. UTF-8 counting steps by lead bytes alone,
 * and ASCII case work uses lookup tables plus a hash that ignores letter case to match
 * EqualsIgnoreCaseAscii.
 */
#include "text/TextOperations.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

template <class Enc>
AutoUString<Enc> ConcatUnits(BasicTextRange<typename Enc::Unit> a, BasicTextRange<typename Enc::Unit> b) {
  const std::size_t total = a.size() + b.size();
  // This check guards the uint32 argument of AutoUString.
  if (total > UINT32_MAX) throw std::length_error("AutoUString too long");
  AutoUString<Enc> out(0, static_cast<std::uint32_t>(total));
  out.Append(a);
  out.Append(b);
  return out;
}

template <class Enc>
AutoUString<Enc> ReplaceAllUnits(BasicTextRange<typename Enc::Unit> text, BasicTextRange<typename Enc::Unit> search,
                                 BasicTextRange<typename Enc::Unit> replacement) {
  // An empty search would match at every position, so the text is returned copied instead.
  if (search.empty()) return AutoUString<Enc>(text);
  AutoUString<Enc> out(0, 256);
  const auto hay = text.View();
  const auto needle = search.View();
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = hay.find(needle, from);
    if (at == hay.npos) break;
    out.Append(hay.substr(from, at - from));
    out.Append(replacement);
    // The search resumes after each match, so matches never overlap: "aaa" with "aa" replaced by
    // "b" gives "ba".
    from = at + needle.size();
  }
  out.Append(hay.substr(from));
  return out;
}

inline std::size_t Utf8StepOf(unsigned char lead) {
  // Bytes 0x80 to 0xDF give 2, so a continuation byte met here is stepped over as a two-byte lead.
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead >= 0xF0) return 4;
  return 3;
}

TextRange TrimIfAsked(TextRange piece, bool trim) { return trim ? TrimWhitespace(piece) : piece; }

}  // namespace

AutoUString<UTF8> Concat(TextRange a, TextRange b) { return ConcatUnits<UTF8>(a, b); }
AutoUString<UTF16> Concat(TextRange16 a, TextRange16 b) { return ConcatUnits<UTF16>(a, b); }
AutoUString<UTF8> AppendTextRange(const AutoUString<UTF8>& x, TextRange b) { return Concat(x.Range_(), b); }

AutoUString<UTF8> JoinLines(const std::vector<AutoUString<UTF8>>& texts, TextRange separator) {
  if (texts.empty()) return AutoUString<UTF8>();
  // Separators sit only between texts: three texts of 2, 3 and 4 bytes joined by ", " need 4 + 9 =
  // 13 bytes.
  std::size_t total = separator.size() * (texts.size() - 1);
  for (const auto& t : texts) total += t.Length();
  if (total > UINT32_MAX) throw std::length_error("AutoUString too long");
  AutoUString<UTF8> out(0, static_cast<std::uint32_t>(total));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out.Append(separator);
    out.Append(texts[i].Range_());
  }
  return out;
}

TextRange SkipWhitespace(TextRange range) {
  const char* b = range.begin();
  const char* e = range.end();
  while (b < e && WhitespaceSet(*b)) ++b;
  return TextRange(b, e);
}

AutoUString<UTF8> JoinLinesWithSpace(TextRange text) {
  AutoUString<UTF8> joined;
  joined.Reserve(text.size());
  for (const char* p = text.begin(); p != text.end(); ++p) {
    if (*p == '\r' || *p == '\n') {
      // CR LF gives one blank, but LF CR gives two: a, CR, LF, b, LF, CR, c becomes "a b  c".
      if (*p == '\r' && p + 1 != text.end() && p[1] == '\n') ++p;
      joined.Append(' ');
    } else {
      joined.Append(*p);
    }
  }
  return joined;
}

TextRange TrimWhitespace(TextRange range) {
  range = SkipWhitespace(range);
  const char* b = range.begin();
  const char* e = range.end();
  while (e > b && WhitespaceSet(e[-1])) --e;
  return TextRange(b, e);
}

SplitPointers SplitAtFirst(TextRange text, TextRange separator) {
  SplitPointers r;
  if (separator.empty()) return r;
  const std::string_view hay = text.View();
  const std::size_t at = hay.find(separator.View());
  if (at == hay.npos) return r;
  r.beforeBegin = text.begin();
  r.beforeEnd = text.begin() + at;
  r.afterBegin = r.beforeEnd + separator.size();
  r.afterEnd = text.end();
  return r;
}

std::vector<TextRange> Split(TextRange text, TextRange separator, bool trim, bool keepEmpty) {
  std::vector<TextRange> pieces;
  const std::string_view hay = text.View();
  std::size_t p = 0;
  for (;;) {
    std::size_t r = hay.size();
    // Clamping find's npos to the size makes the last piece run to the end. An empty separator
    // gives one whole piece. For example, "a,,b" split on "," gives "a", "", "b", or "a", "b"
    // without keepEmpty; a trailing "," adds an empty piece.
    if (p < hay.size() && !separator.empty()) r = std::min(hay.find(separator.View(), p), hay.size());
    const TextRange piece = TrimIfAsked(TextRange(text.begin() + p, text.begin() + r), trim);
    if (!piece.empty() || keepEmpty) pieces.push_back(piece);
    if (r == hay.size()) break;
    p = r + separator.size();
  }
  return pieces;
}

std::vector<TextRange> SplitList(TextRange text, TextRange separator, bool trim, bool keepEmpty) {
  std::vector<TextRange> pieces;
  // Unlike Split, this one piece is pushed even when empty and keepEmpty is false.
  if (separator.empty() || separator.size() > text.size()) {
    pieces.push_back(TrimIfAsked(text, trim));
    return pieces;
  }
  const std::string_view hay = text.View();
  std::size_t from = 0;
  auto add = [&](std::size_t b, std::size_t e) {
    const TextRange piece = TrimIfAsked(TextRange(text.begin() + b, text.begin() + e), trim);
    if (!piece.empty() || keepEmpty) pieces.push_back(piece);
  };
  for (;;) {
    const std::size_t at = hay.find(separator.View(), from);
    if (at == hay.npos) break;
    add(from, at);
    from = at + separator.size();
  }
  add(from, hay.size());
  return pieces;
}

AutoUString<UTF8> ReplaceAll(TextRange text, TextRange search, TextRange replacement) {
  return ReplaceAllUnits<UTF8>(text, search, replacement);
}

AutoUString<UTF16> ReplaceAll(TextRange16 text, TextRange16 search, TextRange16 replacement) {
  return ReplaceAllUnits<UTF16>(text, search, replacement);
}

std::size_t Utf8CharacterCount(TextRange range) {
  std::size_t count = 0;
  const char* p = range.begin();
  const char* e = range.end();
  while (p < e) {
    p += Utf8StepOf(static_cast<unsigned char>(*p));
    ++count;
  }
  return count;
}

std::size_t Utf8PrefixLength(TextRange range, std::size_t characters) {
  const std::size_t size = range.size();
  std::size_t at = 0;
  // A last lead byte can step past the end, so the result is clamped: a lone byte C3 asked for one
  // character gives 1, not 2.
  for (std::size_t i = 0; i < characters && at < size; ++i) at += Utf8StepOf(static_cast<unsigned char>(range[at]));
  return std::min(at, size);
}

// A null range gives an empty string without reading through the pointer.
std::string MakeStdString(TextRange range) { return range.begin() ? range.Str() : std::string(); }

std::string UpperCaseStdString(TextRange range) {
  std::string out = MakeStdString(range);
  for (char& c : out) c = static_cast<char>(AsciiUpper(static_cast<unsigned char>(c)));
  return out;
}

namespace {

void CopyThroughCaseTable(TextRange& input, OutputRange& output, const unsigned char* table) {
  const char* p = input.begin();
  const char* e = input.end();
  // Only as many bytes as both ranges allow are copied: 10 input bytes into 4 bytes of room copy 4
  // and leave 6 in input.
  const std::size_t n = std::min(static_cast<std::size_t>(e - p), output.Room());
  for (std::size_t i = 0; i < n; ++i) output.cursor[i] = static_cast<char>(table[static_cast<unsigned char>(p[i])]);
  output.cursor += n;
  input = TextRange(p + n, e);
}

}  // namespace

void LowerCaseCopy(TextRange& input, OutputRange& output) { CopyThroughCaseTable(input, output, AsciiLowerTable); }

void Ascii::CaseLoweringFilter::Filter(TextRange& input, OutputRange& output) {
  CopyThroughCaseTable(input, output, AsciiLowerTable);
}

void Ascii::CaseRaisingFilter::Filter(TextRange& input, OutputRange& output) {
  CopyThroughCaseTable(input, output, AsciiUpperTable);
}

Ascii::CaseLoweringFilter& SharedCaseLoweringFilter() {
  // A function-local static is built once, on first call, and its initialization is thread-safe in
  // C++11 and later.
  static Ascii::CaseLoweringFilter filter;
  return filter;
}

std::uint32_t HeaderNameHash::Of(TextRange range) noexcept {
  std::uint32_t h = 0;
  for (char ch : range.View()) {
    // Lowering each byte first makes "Host" and "HOST" hash alike, as the maps' case-blind key
    // equality requires.
    const std::uint32_t c = AsciiLower(static_cast<unsigned char>(ch));
    h ^= c + 0x9E3779B9u + (h << 6) + (h >> 2);
  }
  return h;
}
