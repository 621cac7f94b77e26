/*
 * Checks the fast file-list field readers against the general parsers. A fast reader may refuse
 * any field, but whatever it accepts must come out exactly as the general parser would read it.
 * The helpers wrap the general parsers; the string helpers turn any thrown error into "!". Fixed
 * tables cover the edge cases, and seeded random inputs cover many more, compared only where the
 * fast reader accepts. Versions are checked for both target types, the plain and the packed one.
 */
#include "content/FileListFields.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "foundation/DateTime.h"
#include "foundation/TimeExpression.h"
#include "http/URLCompose.h"
#include "text/CharacterSets.h"
#include "text/Codecs.h"
#include "text/DataStreams.h"
#include "text/IntegerMaker.h"

namespace {

// What the general parsers make of a field; "!" when they refuse it.
std::string GeneralDate(const std::string& text) {
  // The result is made a string so it can be compared with the fast reader's integer through
  // std::to_string. "!" never equals a number, so a fast reader accepting text the general parser
  // refuses fails the test.
  try {
    return std::to_string(DateTimeToMicroseconds(ParseTimeText(ViewRange(text))));
  } catch (...) {
    return "!";
  }
}

// Decoding and then re-encoding must give back a plain URL unchanged; only then may the fast path
// keep the text as it is.
std::string GeneralUrl(const std::string& text) {
  try {
    const AutoUString<UTF8> decoded =
        UrlDecodeWithEncoding(ViewRange(text), DeploymentTextEncoding(), kInvalidCharacterStop);
    return UrlEncodeUrl(decoded.Range_()).Str();
  } catch (...) {
    return "!";
  }
}

std::string GeneralName(const std::string& text) {
  try {
    return UrlDecodeWithEncoding(ViewRange(text), DeploymentTextEncoding(), kInvalidCharacterStop).Str();
  } catch (...) {
    return "!";
  }
}

// The maker is started on v, the whole text is sent to it, and the result is read back from v.
ManyVersion GeneralVersions(const std::string& text) {
  ManyVersion v;
  ManyVersionMaker maker;
  DataReceiver& receiver = maker.Start(&v);
  SendDataRange(receiver, text.data(), text.data() + text.size());
  return v;
}

std::uint64_t GeneralNumber(const std::string& text) {
  std::uint64_t value = 0;
  Uint64Maker maker(&value);
  SendDataRange(maker, text.data(), text.data() + text.size());
  return value;
}

// Accepted forms have a correct weekday, capitalised names, a two-digit day, single spaces,
// in-range fields and a numeric zone. "+1400" is accepted, while "+2400" and "GMT" are refused.
TEST(FileListFields, DatesReadAsTheGeneralParserReadsThem) {
  const struct {
    const char* text;
    bool fast;
  } kCases[] = {
      {"Tue, 05 Mar 2024 14:03:22 +0000", true},  {"Thu, 29 Feb 2024 23:59:59 -0130", true},
      {"Sat, 01 Jan 2000 00:00:00 +1400", true},  {"Mon, 05 Mar 2024 14:03:22 +0000", false},  // wrong weekday
      {"Fri, 30 Feb 2024 10:00:00 +0000", false},  // no such date
      {"Tue, 05 Mar 2024 24:00:00 +0000", false}, {"Tue, 05 Mar 2024 14:60:00 +0000", false},
      {"Tue, 05 Mar 2024 14:03:60 +0000", false}, {"tue, 05 Mar 2024 14:03:22 +0000", false},
      {"Tue, 5 Mar 2024 14:03:22 +0000", false},  {"Tue, 05 Mar 2024 14:03:22 GMT", false},
      {"Tue, 05 MAR 2024 14:03:22 +0000", false}, {"Tue, 05 Mar 2024 14:03:22 +2400", false},
      {"Tue,05 Mar 2024 14:03:22 +0000 ", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::int64_t fast = 0;
    // Refused forms go to the general parser, which gives their value or their error.
    ASSERT_EQ(ReadListDateFast(CStringRange(c.text), fast), c.fast);
    if (c.fast) {
      EXPECT_EQ(std::to_string(fast), GeneralDate(c.text));
    }
  }
  // Every day over a few centuries, at varying times and zones.
  std::mt19937 random(20240305);
  SCOPED_TRACE("seed 20240305");
  const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 3000; ++i) {
    // Days run to 31 in every month, so impossible dates such as 31 Feb are produced. Years run
    // from 1800 to 2199.
    const Date date(1800 + random() % 400, 1 + random() % 12, static_cast<std::uint8_t>(1 + random() % 31));
    char text[64];
    // A valid date gets its true weekday 7 times in 8, otherwise a random one, so wrong weekdays
    // appear. Zone hours run 0 to 14 and zone minutes 0 to 59.
    std::snprintf(text, sizeof text, "%s, %02d %s %04u %02u:%02u:%02u %c%02u%02u",
                  date.IsValid() && random() % 8 != 0 ? kDays[date.DayOfWeek()] : kDays[random() % 7], date.day,
                  kMonths[date.month - 1], date.year, static_cast<unsigned>(random() % 24),
                  static_cast<unsigned>(random() % 60), static_cast<unsigned>(random() % 60),
                  random() % 2 ? '+' : '-', static_cast<unsigned>(random() % 15), static_cast<unsigned>(random() % 60));
    std::int64_t fast = 0;
    const std::string general = GeneralDate(text);
    if (ReadListDateFast(CStringRange(text), fast)) {
      EXPECT_EQ(std::to_string(fast), general) << text;
    }
  }
}

// By this table, a plain URL has a lowercase http or https scheme, a host and a path. It has no
// escapes, "+", port, dot or empty segments, trailing slash, query, fragment or user part. A host
// alone is refused.
TEST(FileListFields, PlainUrlsAndNamesAreWhatDecodingGives) {
  const struct {
    const char* url;
    bool plain;
  } kUrls[] = {
      {"http://content.example.invalid/files/file1.bin", true},
      {"https://H-1.Example.invalid/a/B_c~d.e", true},
      {"http://h/a%20b", false},
      {"http://h/a+b", false},
      {"http://h:80/a", false},
      {"http://h/a/./b", false},
      {"http://h/a/../b", false},
      {"http://h//a", false},
      {"http://h/a/", false},
      {"http://h/a?b", false},
      {"http://h/a#b", false},
      {"http://u@h/a", false},
      {"HTTP://h/a", false},
      {"http://h", false},
      {"file:///a", false},
  };
  for (const auto& c : kUrls) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsPlainListUrl(CStringRange(c.url)), c.plain);
    if (c.plain) {
      EXPECT_EQ(GeneralUrl(c.url), c.url);
    }
  }
  // Random URLs from a small alphabet: whatever passes as plain is unchanged by the general path.
  std::mt19937 random(7);
  SCOPED_TRACE("seed 7");
  // The alphabet mixes characters plain URLs allow with "%+:?#@", which they refuse, so both
  // outcomes turn up often.
  const std::string alphabet = "aZ0-._~/%+:?#@";
  for (int i = 0; i < 5000; ++i) {
    std::string url = "http://h.x";
    for (int n = 1 + static_cast<int>(random() % 12); n > 0; --n) url += alphabet[random() % alphabet.size()];
    if (IsPlainListUrl(ViewRange(url))) {
      EXPECT_EQ(GeneralUrl(url), url);
    }
  }
  // Spaces and most punctuation keep a name plain. "%", "+", a non-ASCII byte and a tab do not.
  const char* kNames[] = {"file1.bin", "a b(c)[d]{e}!$&'*,;=@~", "x:y"};
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(IsPlainListName(CStringRange(name)));
    EXPECT_EQ(GeneralName(name), name);
  }
  for (const char* name : {"a%20b", "a+b", "caf\xc3\xa9", "tab\t"}) EXPECT_FALSE(IsPlainListName(CStringRange(name)));
}

// The value starts at 1 to show the reader overwrites it. Leading zeros are accepted, and 19 nines
// fit. The 20-digit text is refused even though it is the largest 64-bit value.
TEST(FileListFields, PlainNumbers) {
  for (const char* text : {"0", "42", "0017", "9999999999999999999"}) {
    SCOPED_TRACE(text);
    std::uint64_t value = 1;
    ASSERT_TRUE(ReadListNumberFast(CStringRange(text), value));
    EXPECT_EQ(value, GeneralNumber(text));
  }
  std::uint64_t value = 0;
  for (const char* text : {"", " 1", "1 ", "-1", "18446744073709551615", "1x"})
    EXPECT_FALSE(ReadListNumberFast(CStringRange(text), value)) << text;
}

TEST(FileListFields, PlainVersionsReadAsTheGeneralParserReadsThem) {
  std::string many;
  // Builds 128 components, 1, 8, 15 and so on up to 890. The same text with one more component is
  // refused below, so 128 is the most accepted.
  for (int i = 0; i < 128; ++i) many += (i ? "," : "") + std::to_string(i * 7 + 1);
  for (const std::string& text : {std::string("5"), std::string("0"), std::string("1,2,3"), std::string("007,0,9"),
                                  std::string("999999999"), std::string("0,0,0,4"), many}) {
    SCOPED_TRACE(text);
    ManyVersion fast;
    fast.component[100] = 77;  // the reader clears what the text does not set
    ASSERT_TRUE(ReadListVersionsFast(ViewRange(text), fast));
    EXPECT_TRUE(ManyVersionEquals(fast, GeneralVersions(text)));
    PackedManyVersion packed;
    packed.SetComponent(100, 77);
    ASSERT_TRUE(ReadListVersionsFast(ViewRange(text), packed));
    EXPECT_TRUE(ManyVersionEquals(packed, PackedManyVersion(GeneralVersions(text))));
  }
  // Refused texts include empty components, spaces, a sign, a dot, ten digits and 129 components.
  // After each refusal the plain target still equals a default value, and the packed one keeps the
  // 4 components it was given.
  ManyVersion untouched;
  PackedManyVersion packedUntouched;
  // Setting component 3 makes a count of 4; the check at the end of the loop relies on that.
  packedUntouched.SetComponent(3, 9);
  for (const std::string& text : {std::string(""), std::string(" 1"), std::string("1 "), std::string("1,"),
                                  std::string(",1"), std::string("1,,2"), std::string("1000000000"),
                                  std::string("4294967296"), std::string("-1"), std::string("1.2"), many + ",1"}) {
    EXPECT_FALSE(ReadListVersionsFast(ViewRange(text), untouched)) << text;
    EXPECT_TRUE(ManyVersionEquals(untouched, ManyVersion())) << text;
    EXPECT_FALSE(ReadListVersionsFast(ViewRange(text), packedUntouched)) << text;
    EXPECT_EQ(packedUntouched.Count(), 4u) << text;
  }
  // Whatever the direct reader accepts, the general parser reads the same way.
  std::mt19937 random(40);
  // The comma appears twice so separators come often; the space and "x" force refusals.
  const std::string alphabet = "0123456789,, x";
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 24);
    for (int i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    SCOPED_TRACE(text);
    ManyVersion fast;
    PackedManyVersion packed;
    const bool accepted = ReadListVersionsFast(ViewRange(text), fast);
    // Both target types must agree on whether a text is accepted.
    ASSERT_EQ(ReadListVersionsFast(ViewRange(text), packed), accepted);
    if (accepted) {
      EXPECT_TRUE(ManyVersionEquals(fast, GeneralVersions(text)));
      EXPECT_TRUE(ManyVersionEquals(packed, PackedManyVersion(fast)));
    }
  }
}

// Hex digits of either case in pairs are accepted, and empty text gives no bytes. An odd count, a
// non-hex character or any space is refused. Accepted bytes must match the HexDecoder filter's
// output.
TEST(FileListFields, PlainHex) {
  for (const char* text : {"", "00", "0123456789abcdefABCDEF", "ff00ee"}) {
    SCOPED_TRACE(text);
    std::string fast;
    ASSERT_TRUE(ReadListHexFast(CStringRange(text), fast));
    HexDecoder decoder;
    const std::string general(text);
    EXPECT_EQ(fast, FilterRangeToStdString(general.data(), general.data() + general.size(), decoder));
  }
  std::string bytes;
  for (const char* text : {"0", "0g", "00 11", " 00"}) EXPECT_FALSE(ReadListHexFast(CStringRange(text), bytes)) << text;
}

}  // namespace
