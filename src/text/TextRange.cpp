/*
 * Builds the shared ASCII character sets and case tables at compile time and implements the byte
 * comparisons declared for TextRange. Every set comes from MakeSet or MakeControlSet. One table
 * pair, kCaseTables, feeds both the exported AsciiLowerTable/AsciiUpperTable and the case-folding
 * comparisons, so folding in a comparison always matches AsciiLower. Every equality and ordering
 * function here reduces to memcmp, memchr, string_view::find or CompareWith.
 */
#include "text/TextRange.h"

#include <algorithm>

namespace {

// singles adds each byte up to its terminator; ranges is read as inclusive first/last pairs, so
// "09AZaz" adds 0-9, A-Z and a-z, and an unpaired final byte is ignored.
constexpr AsciiCharSet MakeSet(const char* singles, const char* ranges) {
  AsciiCharSet s;
  for (const char* p = singles; *p; ++p) s.Add(static_cast<unsigned char>(*p));
  for (const char* p = ranges; p[0] && p[1]; p += 2)
    s.AddRange(static_cast<unsigned char>(p[0]), static_cast<unsigned char>(p[1]));
  return s;
}

constexpr AsciiCharSet MakeControlSet() {
  AsciiCharSet s;
  s.AddRange(0x00, 0x1F);
  s.Add(0x7F);
  return s;
}

struct CaseTables {
  unsigned char lower[256];
  unsigned char upper[256];
};

constexpr CaseTables MakeCaseTables() {
  CaseTables t{};
  for (int c = 0; c < 256; ++c) {
    // Only A..Z and a..z move, by the 32 between the cases; every other byte, 0x80 and above
    // included, maps to itself.
    t.lower[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    t.upper[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  return t;
}

constexpr CaseTables kCaseTables = MakeCaseTables();

// Compares unsigned bytes up to the shorter length, and the first difference returns the byte
// difference, so only the sign matters: "abc" vs "abd" gives -1. If one range is a prefix of the
// other, the shorter is less: "ab" vs "abc" gives -1.
int CompareWith(TextRange a, TextRange b, bool foldCase) {
  const std::size_t na = a.size(), nb = b.size(), n = std::min(na, nb);
  const auto* pa = reinterpret_cast<const unsigned char*>(a.begin());
  const auto* pb = reinterpret_cast<const unsigned char*>(b.begin());
  for (std::size_t i = 0; i < n; ++i) {
    const int ca = foldCase ? kCaseTables.lower[pa[i]] : pa[i];
    const int cb = foldCase ? kCaseTables.lower[pb[i]] : pb[i];
    if (ca != cb) return ca - cb;
  }
  if (na < nb) return -1;
  if (na > nb) return 1;
  return 0;
}

}  // namespace

// constinit forces constant initialization, so these sets hold their bits before any dynamic
// initializer in another file reads them.
constinit const AsciiCharSet AsciiLetterSet = MakeSet("", "AZaz");
constinit const AsciiCharSet DigitSet = MakeSet("", "09");
constinit const AsciiCharSet AsciiAlnumSet = MakeSet("", "09AZaz");
constinit const AsciiCharSet AsciiWordSet = MakeSet("_", "09AZaz");
constinit const AsciiCharSet HexDigitSet = MakeSet("", "09AFaf");
constinit const AsciiCharSet BlankSet = MakeSet("\t ", "");
constinit const AsciiCharSet WhitespaceSet = MakeSet("\t\n\r ", "");
constinit const AsciiCharSet AsciiControlSet = MakeControlSet();
constinit const AsciiCharSet PrintableAsciiSet = MakeSet("", "!~");
constinit const AsciiCharSet UrlUnreservedSet = MakeSet("-._~", "09AZaz");
// The ranges $ to ., 0 to ;, @ to Z and a to z plus the four singles; the next set is the same
// with ':' cleared again.
constinit const AsciiCharSet UrlPathSafeSet = MakeSet("!=_~", "$.0;@Zaz");
constinit const AsciiCharSet UrlPathSafeSetNoColon = MakeSet("!=_~", "$.0;@Zaz").Remove(':');
// Space through $ and & through ~, which is every printable byte and space except '%'.
constinit const AsciiCharSet AsciiTextNoPercentSet = MakeSet("", " $&~");

constinit const unsigned char AsciiLowerTable[256] = {
#define OSTREL_ROW(i) kCaseTables.lower[i]
#include "text/CaseTableRows.inc"
#undef OSTREL_ROW
};
constinit const unsigned char AsciiUpperTable[256] = {
#define OSTREL_ROW(i) kCaseTables.upper[i]
#include "text/CaseTableRows.inc"
#undef OSTREL_ROW
};

bool Equals(TextRange a, TextRange b) {
  // The empty test keeps a possibly null begin pointer away from memcmp.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.begin(), b.begin(), a.size()) == 0);
}
bool TextRangeEquals(TextRange a, TextRange b) { return Equals(a, b); }
bool TextRangeLess(TextRange a, TextRange b) { return CompareWith(a, b, false) < 0; }
bool LessBytes(TextRange a, TextRange b) { return TextRangeLess(a, b); }
int CompareBytes(TextRange a, TextRange b) { return CompareWith(a, b, false); }
bool EqualsIgnoreCaseAscii(TextRange a, TextRange b) {
  // The size test runs first, so ranges of different length are unequal without entering the fold
  // loop.
  return a.size() == b.size() && CompareWith(a, b, true) == 0;
}
bool TextRangeEqualsNoCase(TextRange a, TextRange b) { return EqualsIgnoreCaseAscii(a, b); }
int CompareIgnoreCaseAscii(TextRange a, TextRange b) { return CompareWith(a, b, true); }

bool StartsWith(TextRange text, TextRange prefix) {
  if (prefix.size() > text.size()) return false;
  // An empty prefix matches any text without calling memcmp, so a null begin never reaches it.
  return prefix.empty() || std::memcmp(text.begin(), prefix.begin(), prefix.size()) == 0;
}

bool ContainsByte(TextRange text, char byte) {
  return !text.empty() && std::memchr(text.begin(), byte, text.size()) != nullptr;
}

bool ContainsText(TextRange text, TextRange needle) {
  if (needle.empty()) return true;
  // An empty needle is found in any text, the empty text included.
  return text.View().find(needle.View()) != std::string_view::npos;
}
