#include "text/Utf8Utf16.h"

#include <cstdint>
#include <bit>
#include <cstring>

namespace {

constexpr char16_t kUtf8Utf16Replacement = 0xFFFD;
constexpr bool kUtf8Utf16LittleEndian = std::endian::native == std::endian::little;

// Length of the well-formed prefix of a UTF-8 sequence starting at p (at least 1), and whether
// the whole sequence is well formed; cp receives the code point of a well-formed sequence.
inline std::size_t DecodeUtf8Sequence(const unsigned char* p, const unsigned char* e, std::uint32_t& cp,
                                      bool& ok) {
  const unsigned b0 = p[0];
  ok = false;
  unsigned need;
  unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 1;  // a continuation byte, C0, C1 or F5..FF: never a lead
  }
  std::size_t n = 1;
  for (unsigned i = 0; i < need; ++i) {
    if (p + n >= e) return n;
    const unsigned b = p[n];
    if (i == 0 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return n;
    cp = (cp << 6) | (b & 0x3F);
    ++n;
  }
  ok = true;
  return n;
}

// Counting and writing are separate instances, so the writing loop has no per-unit test of out.
template <bool kWrite>
UnicodeConversionCount Utf8ToUtf16Impl(TextRange in, char16_t* out, bool strict) {
  UnicodeConversionCount r;
  const auto* p = reinterpret_cast<const unsigned char*>(in.begin());
  const auto* e = reinterpret_cast<const unsigned char*>(in.end());
  std::size_t units = 0;
  while (p < e) {
    // ASCII runs are the common case: eight bytes tested at a time, and the ASCII bytes in front
    // of the first non-ASCII byte of a block taken at once.
    if (e - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      const std::uint64_t high = word & 0x8080808080808080ull;
      const std::size_t ascii =
          high == 0 ? 8 : (kUtf8Utf16LittleEndian ? static_cast<std::size_t>(std::countr_zero(high)) / 8 : 0);
      if constexpr (kWrite)
        for (std::size_t i = 0; i < ascii; ++i) out[units + i] = p[i];
      units += ascii;
      p += ascii;
      if (ascii == 8) continue;
    }
    if (p >= e) break;
    if (*p < 0x80) {
      if constexpr (kWrite) out[units] = *p;
      ++units;
      ++p;
      continue;
    }
    // Two-byte characters (Latin, Greek, Cyrillic, ...) skip the general decoder.
    if (*p >= 0xC2 && *p <= 0xDF && e - p >= 2 && (p[1] & 0xC0) == 0x80) {
      if constexpr (kWrite) out[units] = static_cast<char16_t>((*p & 0x1F) << 6 | (p[1] & 0x3F));
      ++units;
      p += 2;
      continue;
    }
    std::uint32_t cp = 0;
    bool ok;
    const std::size_t n = DecodeUtf8Sequence(p, e, cp, ok);
    if (!ok) {
      r.invalid = true;
      if (strict) break;
      if constexpr (kWrite) out[units] = kUtf8Utf16Replacement;
      ++units;
    } else if (cp >= 0x10000) {
      if constexpr (kWrite) {
        out[units] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        out[units + 1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
      }
      units += 2;
    } else {
      if constexpr (kWrite) out[units] = static_cast<char16_t>(cp);
      ++units;
    }
    p += n;
  }
  r.units = units;
  return r;
}

template <bool kWrite>
UnicodeConversionCount Utf16ToUtf8Impl(TextRange16 in, char* out, bool strict) {
  UnicodeConversionCount r;
  const char16_t* p = in.begin();
  const char16_t* e = in.end();
  std::size_t bytes = 0;
  auto put = [&](unsigned v) {
    if constexpr (kWrite) out[bytes] = static_cast<char>(v);
    ++bytes;
  };
  while (p < e) {
    const std::uint32_t u = *p++;
    if (u < 0x80) {
      put(u);
    } else if (u < 0x800) {
      put(0xC0 | (u >> 6));
      put(0x80 | (u & 0x3F));
    } else if (u < 0xD800 || u > 0xDFFF) {
      put(0xE0 | (u >> 12));
      put(0x80 | ((u >> 6) & 0x3F));
      put(0x80 | (u & 0x3F));
    } else if (u <= 0xDBFF && p < e && *p >= 0xDC00 && *p <= 0xDFFF) {
      const std::uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (*p++ - 0xDC00);
      put(0xF0 | (cp >> 18));
      put(0x80 | ((cp >> 12) & 0x3F));
      put(0x80 | ((cp >> 6) & 0x3F));
      put(0x80 | (cp & 0x3F));
    } else {
      r.invalid = true;
      if (strict) break;
      put(0xEF);
      put(0xBF);
      put(0xBD);
    }
  }
  r.units = bytes;
  return r;
}

}  // namespace

std::size_t Utf8SequenceAt(const char* p, const char* end, char32_t& codePoint) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  if (u[0] < 0x80) {
    codePoint = u[0];
    return 1;
  }
  std::uint32_t cp = 0;
  bool ok = false;
  const std::size_t n = DecodeUtf8Sequence(u, reinterpret_cast<const unsigned char*>(end), cp, ok);
  if (!ok) return 0;
  codePoint = cp;
  return n;
}

UnicodeConversionCount Utf8ToUtf16Units(TextRange in, char16_t* out, bool strict) {
  return out ? Utf8ToUtf16Impl<true>(in, out, strict) : Utf8ToUtf16Impl<false>(in, nullptr, strict);
}

UnicodeConversionCount Utf16ToUtf8Units(TextRange16 in, char* out, bool strict) {
  return out ? Utf16ToUtf8Impl<true>(in, out, strict) : Utf16ToUtf8Impl<false>(in, nullptr, strict);
}
