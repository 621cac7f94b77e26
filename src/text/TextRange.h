/*
 * Declares non-owning views over char and char16_t text, helpers that make them from literals, C
 * strings, std strings, byte vectors and length-prefixed buffers, a 256-bit ASCII membership set,
 * and the comparison functions defined in TextRange.cpp. A range only points at storage owned
 * elsewhere, so that storage must outlive every range made from it. The accessors treat a reversed
 * pair as empty: size, end and View clamp, so Sub and the comparisons never work with a negative
 * length.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// A borrowed (begin, end) pair over code units. A range whose end lies before its begin counts as
// empty everywhere; the pair of null pointers is the empty range.
template <class Unit>
struct BasicTextRange {
  // Held exactly as given; a reversed pair is not normalized here but is read as empty by size and
  // end.
  const Unit* begin_ = nullptr;
  const Unit* end_ = nullptr;

  constexpr BasicTextRange() = default;
  constexpr BasicTextRange(const Unit* b, const Unit* e) : begin_(b), end_(e) {}
  constexpr BasicTextRange(const Unit* b, std::size_t n) : begin_(b), end_(b + n) {}

  constexpr const Unit* begin() const { return begin_; }
  // Clamped so that begin() to end() is never a negative span.
  constexpr const Unit* end() const { return end_ < begin_ ? begin_ : end_; }
  // Returns begin_ unclamped; for an empty range it may be null.
  constexpr const Unit* data() const { return begin_; }
  constexpr std::size_t size() const { return begin_ < end_ ? static_cast<std::size_t>(end_ - begin_) : 0; }
  constexpr std::size_t Length() const { return size(); }
  constexpr bool empty() const { return size() == 0; }
  constexpr bool IsEmpty() const { return empty(); }
  // Unchecked: i must be below size().
  constexpr Unit operator[](std::size_t i) const { return begin_[i]; }
  void Clear() { begin_ = end_ = nullptr; }

  std::basic_string_view<Unit> View() const {
    // An empty range gives a default view, so a null begin is never paired with a length.
    return empty() ? std::basic_string_view<Unit>() : std::basic_string_view<Unit>(begin_, size());
  }
  std::basic_string<Unit> Str() const { return std::basic_string<Unit>(View()); }
  // Both arguments are clamped to the text. With size 5, Sub(3, 10) gives the last 2 units and
  // Sub(7) gives an empty range at the end; the default count means the rest of the text.
  BasicTextRange Sub(std::size_t offset, std::size_t count = static_cast<std::size_t>(-1)) const {
    const std::size_t n = size();
    if (offset > n) offset = n;
    if (count > n - offset) count = n - offset;
    return BasicTextRange(begin_ + offset, begin_ + offset + count);
  }
};

using TextRange = BasicTextRange<char>;
using TextRange16 = BasicTextRange<char16_t>;

// A range over a string literal; the length is fixed when the program is built.
template <std::size_t N>
constexpr TextRange LiteralRange(const char (&text)[N]) {
  // N counts the literal's terminating null, which is left out: "abc" has N = 4 and gives length
  // 3.
  return TextRange(text, text + (N - 1));
}
template <std::size_t N>
constexpr TextRange16 LiteralRange(const char16_t (&text)[N]) {
  return TextRange16(text, text + (N - 1));
}

// p must not be null; CStringRangeOrEmpty turns null into the empty range.
inline TextRange CStringRange(const char* p) { return TextRange(p, p + std::strlen(p)); }
inline TextRange CStringRangeOrEmpty(const char* p) { return p ? CStringRange(p) : TextRange(); }
inline TextRange ViewRange(std::string_view v) { return TextRange(v.data(), v.data() + v.size()); }
inline TextRange StringRange(const std::string& s) { return TextRange(s.data(), s.data() + s.size()); }

// For a buffer that begins with its unsigned 32-bit length.
inline TextRange LengthPrefixedRange(const void* p) {
  std::uint32_t length;
  // memcpy reads the prefix in native byte order without requiring p to be aligned. The text
  // starts right after the four bytes, and the buffer must hold length bytes there.
  std::memcpy(&length, p, sizeof length);
  const char* text = static_cast<const char*>(p) + 4;
  return TextRange(text, text + length);
}

template <class Byte>
inline TextRange ByteVectorRange(const std::vector<Byte>& v) {
  // Only one-byte element types are accepted, so the element count is also the byte count.
  static_assert(sizeof(Byte) == 1);
  // An empty vector gives the null range rather than whatever data() returns.
  if (v.empty()) return TextRange();
  const char* p = reinterpret_cast<const char*>(v.data());
  return TextRange(p, p + v.size());
}

// 256-entry membership tables of ASCII characters; bytes 0x80 and above belong to none.
class AsciiCharSet {
 public:
  constexpr AsciiCharSet() = default;
  // c >> 6 picks one of the four 64-bit words and c & 63 the bit within it, so 'A' (65) is bit 1
  // of word 1.
  constexpr bool Contains(unsigned char c) const { return (bits_[c >> 6] >> (c & 63)) & 1u; }
  constexpr bool operator()(char c) const { return Contains(static_cast<unsigned char>(c)); }
  // Add, AddRange and Remove return the set, so calls chain as in the definitions in
  // TextRange.cpp.
  constexpr AsciiCharSet& Add(unsigned char c) {
    bits_[c >> 6] |= std::uint64_t{1} << (c & 63);
    return *this;
  }
  constexpr AsciiCharSet& AddRange(unsigned char first, unsigned char last) {
    // The counter is unsigned rather than unsigned char, so a range ending at 255 stops instead of
    // wrapping; first > last adds nothing.
    for (unsigned c = first; c <= last; ++c) Add(static_cast<unsigned char>(c));
    return *this;
  }
  constexpr AsciiCharSet& Remove(unsigned char c) {
    bits_[c >> 6] &= ~(std::uint64_t{1} << (c & 63));
    return *this;
  }

 private:
  // 256 bits, one per byte value, all clear by default.
  std::uint64_t bits_[4] = {0, 0, 0, 0};
};

// Defined with constinit in TextRange.cpp, so their contents are fixed at build time.
extern const AsciiCharSet AsciiLetterSet;
extern const AsciiCharSet DigitSet;
extern const AsciiCharSet AsciiAlnumSet;
extern const AsciiCharSet AsciiWordSet;
extern const AsciiCharSet HexDigitSet;
extern const AsciiCharSet BlankSet;
extern const AsciiCharSet WhitespaceSet;
extern const AsciiCharSet AsciiControlSet;
extern const AsciiCharSet PrintableAsciiSet;
extern const AsciiCharSet UrlUnreservedSet;
extern const AsciiCharSet UrlPathSafeSet;
extern const AsciiCharSet UrlPathSafeSetNoColon;
extern const AsciiCharSet AsciiTextNoPercentSet;

// Lower-case hexadecimal digit of 0 to 15.
constexpr char HexDigitChar(unsigned v) { return "0123456789abcdef"[v & 15]; }
// Value of a hexadecimal digit; callers test membership in HexDigitSet first.
constexpr unsigned HexDigitValue(unsigned char c) { return c > '9' ? (c | 0x20u) - 0x57u : c - 0x30u; }

// Filled from the same case tables as the folding comparisons; only ASCII letters change.
extern const unsigned char AsciiLowerTable[256];
extern const unsigned char AsciiUpperTable[256];
inline unsigned char AsciiLower(unsigned char c) { return AsciiLowerTable[c]; }
inline unsigned char AsciiUpper(unsigned char c) { return AsciiUpperTable[c]; }

// The Equals forms compare bytes for equality, and TextRangeLess, LessBytes and CompareBytes order
// by unsigned bytes with a shorter prefix first. The IgnoreCaseAscii and NoCase forms fold A..Z to
// a..z before comparing.
bool Equals(TextRange a, TextRange b);
bool TextRangeEquals(TextRange a, TextRange b);
bool TextRangeLess(TextRange a, TextRange b);
bool LessBytes(TextRange a, TextRange b);
int CompareBytes(TextRange a, TextRange b);
bool EqualsIgnoreCaseAscii(TextRange a, TextRange b);
bool TextRangeEqualsNoCase(TextRange a, TextRange b);
int CompareIgnoreCaseAscii(TextRange a, TextRange b);
bool StartsWith(TextRange text, TextRange prefix);
bool ContainsByte(TextRange text, char byte);
bool ContainsText(TextRange text, TextRange needle);

inline bool operator==(TextRange a, TextRange b) { return Equals(a, b); }
// Compares through View, so two empty ranges are equal whatever their pointers.
inline bool Equals(TextRange16 a, TextRange16 b) { return a.View() == b.View(); }
inline bool operator==(TextRange16 a, TextRange16 b) { return Equals(a, b); }

// Ordering functor for sorted containers keyed by byte text.
struct TextRangeLessOp {
  // A strict weak ordering by unsigned bytes, usable as the comparator of std::map or std::set
  // keyed by TextRange.
  bool operator()(TextRange a, TextRange b) const { return TextRangeLess(a, b); }
};
