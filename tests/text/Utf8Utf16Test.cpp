/*
 * Checks the two-pass UTF-8/UTF-16 converters against ICU's UTF-8 converter on randomly generated
 * text. Generators build strings that are well-formed or mixed with ill-formed pieces. The Own
 * wrappers size a buffer with a counting pass and fill it in a second pass. The Icu wrappers run
 * ICU either with a stopping callback (strict) or with its default substitution. The corpus test
 * needs matching output in lenient mode and a matching accept or refuse verdict in strict mode;
 * the round-trip test needs valid text to survive both directions unchanged.
 */
#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <random>
#include <string>

#include "text/Utf8Utf16.h"

namespace {

// Result of one ICU conversion; failed marks an error status, and the output is emptied in that
// case.
struct IcuOutcome {
  bool failed = false;
  std::u16string wide;
  std::string narrow;
};

IcuOutcome IcuUtf8ToUtf16(const std::string& in, bool strict) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open("UTF-8", &err);
  // The stop callback makes any ill-formed sequence end the conversion with a failure status;
  // otherwise ICU substitutes and continues.
  if (strict) ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  IcuOutcome r;
  // One UTF-8 byte yields at most one UTF-16 unit, so in.size() units suffice; the extra unit
  // leaves room for the terminator ICU writes when space allows.
  r.wide.resize(in.size() + 1);
  const int32_t n = ucnv_toUChars(cnv, reinterpret_cast<UChar*>(r.wide.data()), static_cast<int32_t>(r.wide.size()),
                                  in.data(), static_cast<int32_t>(in.size()), &err);
  r.failed = U_FAILURE(err);
  // On success n is the count of units written, so the buffer is cut to that length.
  r.wide.resize(r.failed ? 0 : static_cast<std::size_t>(n));
  ucnv_close(cnv);
  return r;
}

IcuOutcome IcuUtf16ToUtf8(const std::u16string& in, bool strict) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open("UTF-8", &err);
  if (strict) ucnv_setFromUCallBack(cnv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  IcuOutcome r;
  // A single UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for two
  // units, so three per unit plus one is enough.
  r.narrow.resize(in.size() * 3 + 1);
  const int32_t n = ucnv_fromUChars(cnv, r.narrow.data(), static_cast<int32_t>(r.narrow.size()),
                                    reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()), &err);
  r.failed = U_FAILURE(err);
  r.narrow.resize(r.failed ? 0 : static_cast<std::size_t>(n));
  ucnv_close(cnv);
  return r;
}

std::u16string OwnUtf8ToUtf16(const std::string& in, bool strict, bool& invalid) {
  const TextRange r(in.data(), in.size());
  // A null destination makes the call only count; the second call fills a buffer of exactly that
  // size, and the check below makes sure both passes agree.
  const UnicodeConversionCount need = Utf8ToUtf16Units(r, nullptr, strict);
  std::u16string out(need.units, u'\0');
  const UnicodeConversionCount done = Utf8ToUtf16Units(r, out.data(), strict);
  EXPECT_EQ(done.units, need.units);
  // invalid reports whether the filling pass met any ill-formed input.
  invalid = done.invalid;
  return out;
}

std::string OwnUtf16ToUtf8(const std::u16string& in, bool strict, bool& invalid) {
  const TextRange16 r(in.data(), in.size());
  const UnicodeConversionCount need = Utf16ToUtf8Units(r, nullptr, strict);
  std::string out(need.units, '\0');
  const UnicodeConversionCount done = Utf16ToUtf8Units(r, out.data(), strict);
  EXPECT_EQ(done.units, need.units);
  invalid = done.invalid;
  return out;
}

// Encodes one code point as 1 to 4 UTF-8 bytes by range, e.g. 0x20AC gives 0xE2, 0x82, 0xAC. It
// does not reject surrogates, so callers keep them out.
void AppendCodePoint(std::string& s, std::uint32_t cp) {
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | cp >> 6);
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | cp >> 12);
    s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | cp >> 18);
    s += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Mostly valid text with ill-formed pieces mixed in: stray continuation bytes, cut sequences,
// overlong forms, encoded surrogates, values above U+10FFFF and bytes that never lead.
std::string RandomUtf8(std::mt19937& rng, bool withInvalid) {
  static const char* const kBad[] = {"\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF",
                                     "\xED\xA0\x80", "\xED\xBF\xBF", "\xF0\x80\x80\x80", "\xF4\x90\x80\x80",
                                     "\xF5\x80", "\xFF", "\xE2\x82", "\xF0\x9F\x98", "\xC3", "\xF8\x88\x80\x80\x80"};
  std::string s;
  // Draws between 0 and 23 pieces; kinds 5 and 6 are drawn only when withInvalid, so false always
  // gives well-formed text.
  const int pieces = static_cast<int>(rng() % 24);
  for (int i = 0; i < pieces; ++i) {
    const unsigned kind = rng() % (withInvalid ? 7 : 5);
    switch (kind) {
      case 0: AppendCodePoint(s, 0x20 + rng() % 0x5F); break;
      case 1: AppendCodePoint(s, 0x80 + rng() % 0x780); break;
      case 2: {
        std::uint32_t cp = 0x800 + rng() % 0xF800;
        // Surrogate values would encode as ill-formed UTF-8, so they are replaced to keep this
        // kind valid.
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        AppendCodePoint(s, cp);
        break;
      }
      // 0x10000 plus at most 0xFFFFF reaches 0x10FFFF, the top of the Unicode range.
      case 3: AppendCodePoint(s, 0x10000 + rng() % 0x100000); break;
      case 4: AppendCodePoint(s, rng() % 0x80); break;
      case 5: s += kBad[rng() % (sizeof kBad / sizeof kBad[0])]; break;
      // An arbitrary byte, which may or may not be valid at that point.
      default: s += static_cast<char>(rng() & 0xFF); break;
    }
  }
  return s;
}

std::u16string RandomUtf16(std::mt19937& rng, bool withInvalid) {
  std::u16string s;
  const int units = static_cast<int>(rng() % 24);
  for (int i = 0; i < units; ++i) {
    // Kinds 3 and 4 add unpaired surrogates only when withInvalid; a lone high followed by a lone
    // low still forms a valid pair.
    const unsigned kind = rng() % (withInvalid ? 5 : 3);
    switch (kind) {
      case 0: s += static_cast<char16_t>(rng() % 0x800); break;
      case 1: {
        char16_t u = static_cast<char16_t>(rng() % 0x10000);
        if (u >= 0xD800 && u <= 0xDFFF) u = 0x4E2D;
        s += u;
        break;
      }
      case 2:
        s += static_cast<char16_t>(0xD800 + rng() % 0x400);
        s += static_cast<char16_t>(0xDC00 + rng() % 0x400);
        break;
      case 3: s += static_cast<char16_t>(0xD800 + rng() % 0x400); break;  // lone high
      default: s += static_cast<char16_t>(0xDC00 + rng() % 0x400); break;  // lone low
    }
  }
  return s;
}

TEST(Utf8Utf16Test, AgreesWithIcuOnGeneratedCorpus) {
  // 40 seeds of 100 strings each; odd n draws invalid pieces, so every seed covers both valid and
  // mixed text.
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int n = 0; n < 100; ++n) {
      const bool withInvalid = n % 2 == 1;
      const std::string utf8 = RandomUtf8(rng, withInvalid);
      for (bool strict : {false, true}) {
        bool invalid = false;
        const std::u16string own = OwnUtf8ToUtf16(utf8, strict, invalid);
        const IcuOutcome icu = IcuUtf8ToUtf16(utf8, strict);
        // In strict mode only the verdict must match, and outputs are compared just for accepted
        // input; in lenient mode both sides must produce the same replacement units for each
        // ill-formed sequence.
        if (strict) {
          ASSERT_EQ(invalid, icu.failed) << testing::PrintToString(utf8);
          if (!invalid) {
            ASSERT_EQ(own, icu.wide);
          }
        } else {
          ASSERT_EQ(own, icu.wide) << testing::PrintToString(utf8);
        }
      }
      const std::u16string utf16 = RandomUtf16(rng, withInvalid);
      for (bool strict : {false, true}) {
        bool invalid = false;
        const std::string own = OwnUtf16ToUtf8(utf16, strict, invalid);
        const IcuOutcome icu = IcuUtf16ToUtf8(utf16, strict);
        if (strict) {
          ASSERT_EQ(invalid, icu.failed);
          if (!invalid) {
            ASSERT_EQ(own, icu.narrow);
          }
        } else {
          ASSERT_EQ(own, icu.narrow);
        }
      }
    }
  }
}

TEST(Utf8Utf16Test, ValidTextRoundTrips) {
  std::mt19937 rng(7);
  for (int n = 0; n < 500; ++n) {
    const std::string utf8 = RandomUtf8(rng, false);
    // Starts true so the check proves the call cleared it.
    bool invalid = true;
    const std::u16string wide = OwnUtf8ToUtf16(utf8, true, invalid);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(OwnUtf16ToUtf8(wide, true, invalid), utf8);
    EXPECT_FALSE(invalid);
  }
}

}  // namespace
