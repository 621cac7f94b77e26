/*
 * Checks the text-encoding layer from the outside: how encoding names compare and how long they
 * may be, how the process-wide deployment encoding is set and falls back, and how an ICUConverter
 * opens, converts and reports failures. It also covers how named conversions and UTF-8 validation
 * report the first bad bytes, how CharacterSetResult and WindowsCharacterSetResult build their
 * messages, and how names map to Windows code pages. The only shared state is the deployment
 * encoding, which SetFromNames changes and DeploymentEncodingGuard resets. Round-trip tests draw
 * text from fixed alphabets with seeded mt19937 generators, so any failure can be reproduced from
 * the seed in its trace.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "text/CharacterSets.h"

namespace {

// Restores the process-wide encodings that a test changed.
class DeploymentEncodingGuard {
 public:
  // Runs on every exit from the test, including a failed ASSERT, so the deployment encoding is
  // US-ASCII again afterwards; SetFromNames expects US-ASCII when it starts.
  ~DeploymentEncodingGuard() { SetDeploymentTextEncoding(LiteralRange("US-ASCII")); }
};

// Each row compares two names and expects equality only where both name the same registered
// encoding. Case does not matter (Shift_JIS and shift_jis) and aliases match (L1 and cp819), while
// informal spellings such as latin-1 or utf8 do not match the canonical name.
TEST(IANANamedTextEncodingTest, EqualityFollowsAliasesAndIgnoresCase) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } kCases[] = {
      {"LATIN1", "ISO-8859-1", true},  {"latin-1", "ISO-8859-1", false}, {"latin-1", "latin1", false},
      {"US-ASCII", "ascii", true},     {"ANSI_X3.4-1968", "us", true},    {"utf8", "UTF-8", false},
      {"Shift_JIS", "shift_jis", true}, {"L1", "cp819", true},            {"ascii", "latin1", false},
  };
  for (const auto& c : kCases) {
    // Inside a loop every failure points to the same line, so the trace adds the pair under test
    // to the message.
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(IANANamedTextEncoding(CStringRange(c.a)) == IANANamedTextEncoding(CStringRange(c.b)), c.equal);
  }
}

// The bound is exact: a 48-byte name constructs, and a 49-byte name throws
// ConstDataCapacityExceeded.
TEST(IANANamedTextEncodingTest, NamesBeyond48BytesAreRefused) {
  // The temporary string lives until the end of the full expression, so the range stays valid
  // while the encoding is constructed.
  EXPECT_NO_THROW(IANANamedTextEncoding(TextRange(std::string(48, 'x').data(), 48)));
  const std::string long49(49, 'x');
  EXPECT_THROW(IANANamedTextEncoding(StringRange(long49)), ConstDataCapacityExceeded);
}

// Setting the deployment encoding stores the canonical name, so utf8 becomes UTF-8 and cp1252
// becomes windows-1252. An unknown or empty name does not throw; it falls back to
// SystemDefaultEncodingName().
TEST(DeploymentEncodingTest, SetFromNames) {
  // Declared before any change so that its destructor runs after all of them.
  DeploymentEncodingGuard guard;
  EXPECT_EQ(DeploymentTextEncoding().NameStr(), "US-ASCII");
  SetDeploymentTextEncoding(LiteralRange("utf8"));
  EXPECT_EQ(DeploymentTextEncoding().NameStr(), "UTF-8");
  SetDeploymentTextEncoding(LiteralRange("cp1252"));
  EXPECT_EQ(DeploymentTextEncoding().NameStr(), "windows-1252");
  SetDeploymentTextEncoding(LiteralRange("no-such-charset"));
  EXPECT_EQ(DeploymentTextEncoding().NameStr(), SystemDefaultEncodingName());
  SetDeploymentTextEncoding(TextRange());
  EXPECT_EQ(DeploymentTextEncoding().NameStr(), SystemDefaultEncodingName());
  EXPECT_EQ(SystemTextEncoding().NameStr(), SystemDefaultEncodingName());
  EXPECT_EQ(UTF8TextEncoding().NameStr(), "UTF-8");
}

// Opening resolves aliases to the converter's own name, so windows-949 and ms949 both report
// windows-949-2000. An unknown name throws ICUResult with code 4 from ucnv_open, and an action
// value outside the known ones (7 here) throws code 1 tagged InvalidCharacterAction.
TEST(ICUConverterTest, OpenNamesAndFailures) {
  EXPECT_EQ(ICUConverter("windows-949", 0, true).Name(), "windows-949-2000");
  EXPECT_EQ(ICUConverter("ms949", 0, true).Name(), "windows-949-2000");
  EXPECT_EQ(ICUConverter("windows-874", 0, true).Name(), "windows-874-2000");
  EXPECT_TRUE(ICUConverter("utf8", 0, true).IsUtf8());
  EXPECT_TRUE(ICUConverter("windows-1252", 0, true).IsSingleByte());
  EXPECT_FALSE(ICUConverter("Shift_JIS", 0, true).IsSingleByte());
  EXPECT_EQ(ICUConverter("UTF-16LE", 0, true).MinCharSize(), 2);
  // FAIL is reached only if the constructor returns; the catch then checks the code, the operation
  // and the full what() text together.
  try {
    ICUConverter("no-such-charset", 0, true);
    FAIL() << "opened an unknown converter";
  } catch (const ICUResult& e) {
    EXPECT_EQ(e.IcuCode(), 4);
    EXPECT_EQ(e.Operation(), "ucnv_open");
    EXPECT_STREQ(e.what(), "UErrorCode=4 [U_FILE_ACCESS_ERROR] in ucnv_open");
  }
  try {
    ICUConverter("UTF-8", 7, true);
    FAIL() << "accepted an unknown action";
  } catch (const ICUResult& e) {
    EXPECT_EQ(e.IcuCode(), 1);
    EXPECT_EQ(e.Operation(), "InvalidCharacterAction");
  }
}

// One text under three actions: U+0101 (C4 81 in UTF-8) has no windows-1252 byte. Substitute
// writes ?, escape writes {U+0101}, and stop fails with code 10 and reports the code point as
// \x0101 rather than the source bytes. Decoding fails differently: byte 0x80 in US-ASCII gives
// U_ILLEGAL_CHAR_FOUND from ucnv_toUChars and reports the byte itself.
TEST(ICUConverterTest, UnconvertibleCharacterByAction) {
  // The literal is split after \x81 because b is a hex digit and would otherwise extend the
  // escape.
  const TextRange text = LiteralRange("a\xC4\x81" "b");  // U+0101 is not in windows-1252
  {
    ICUConverter substitute("windows-1252", kInvalidCharacterSubstitute, true);
    AutoUString<UTF8> out;
    EXPECT_TRUE(substitute.FromUtf8(text, out).IsSuccess());
    EXPECT_EQ(out.Str(), "a?b");
  }
  {
    ICUConverter escape("windows-1252", kInvalidCharacterEscape, true);
    AutoUString<UTF8> out;
    EXPECT_TRUE(escape.FromUtf8(text, out).IsSuccess());
    EXPECT_EQ(out.Str(), "a{U+0101}b");
  }
  {
    ICUConverter stop("windows-1252", kInvalidCharacterStop, true);
    AutoUString<UTF8> out;
    const CharacterSetResult r = stop.FromUtf8(text, out);
    EXPECT_FALSE(r.IsSuccess());
    EXPECT_EQ(r.ErrorCode(), 10);
    EXPECT_EQ(r.ErrorName(), "U_INVALID_CHAR_FOUND");
    EXPECT_EQ(r.InvalidBytes(), "\\x0101");
  }
  {
    ICUConverter stop("US-ASCII", kInvalidCharacterStop, true);
    AutoUString<UTF8> out;
    const CharacterSetResult r = stop.ToUtf8(EncodedTextRange("US-ASCII", LiteralRange("x\x80y")), out);
    EXPECT_FALSE(r.IsSuccess());
    EXPECT_EQ(r.ErrorName(), "U_ILLEGAL_CHAR_FOUND");
    EXPECT_EQ(r.Operation(), "ucnv_toUChars");
    EXPECT_EQ(r.InvalidBytes(), "\\x80");
  }
}

// Encodes each drawn code point as UTF-8 by hand in one, two or three bytes; there is no four-byte
// branch, so alphabets must stay below U+10000. Example: U+00E9 gives 0xC0|(0xE9>>6)=C3 and
// 0x80|(0xE9&0x3F)=A9.
std::string RandomText(std::mt19937& rng, const std::u32string& alphabet, int length) {
  std::string s;
  for (int i = 0; i < length; ++i) {
    const char32_t cp = alphabet[rng() % alphabet.size()];
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | cp >> 6);
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      // Shifts bind tighter than | and &, so no extra parentheses are needed. U+20AC gives E2,
      // then 0x80|(0x82&0x3F)=82, then 0x80|0x2C=AC.
      s += static_cast<char>(0xE0 | cp >> 12);
      s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return s;
}

// For each charset and seed, text of 0 to 199 characters goes from UTF-8 to the charset and back
// through ConvertNamedEncoding, then through an ICUConverter under both stop and substitute. The
// direct bytes must equal the named conversion's bytes, and both return paths must restore the
// input exactly. Success is asserted under stop, so every letter in an alphabet must be encodable
// in its charset.
TEST(ICUConverterTest, RoundTripsThroughSingleAndMultiByteCharsets) {
  const struct {
    const char* name;
    std::u32string alphabet;
  } kCases[] = {
      {"windows-1252", U"aZ09 ~\u00e9\u00fc\u00df\u20ac\u201c\u0160\u00ff\u00a0"},
      {"Shift_JIS", U"aZ09 \u3042\u30a2\u65e5\u672c\u8a9e\u6f22\u5b57\uff71\u3000\u2605"},
  };
  for (const auto& c : kCases) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      // The length is drawn from rng before the characters, so both length and content follow from
      // the seed.
      const std::string utf8 = RandomText(rng, c.alphabet, static_cast<int>(rng() % 200));
      AutoUString<IANANamedTextEncoding> encoded;
      ASSERT_TRUE(ConvertNamedEncoding(EncodedTextRange("UTF-8", StringRange(utf8)), CStringRange(c.name), encoded)
                      .IsSuccess());
      EXPECT_EQ(encoded.Encoding().NameStr(), c.name);
      AutoUString<IANANamedTextEncoding> back;
      ASSERT_TRUE(ConvertNamedEncoding(encoded.Encoded(), LiteralRange("UTF-8"), back).IsSuccess());
      EXPECT_EQ(back.Str(), utf8);
      for (int action : {kInvalidCharacterStop, kInvalidCharacterSubstitute}) {
        ICUConverter cnv(c.name, action, true);
        AutoUString<UTF8> direct, again;
        ASSERT_TRUE(cnv.FromUtf8(StringRange(utf8), direct).IsSuccess());
        EXPECT_EQ(direct.Str(), encoded.Str());
        ASSERT_TRUE(cnv.ToUtf8(EncodedTextRange(IANANamedTextEncoding(CStringRange(c.name)), direct.Range_()), again).IsSuccess());
        EXPECT_EQ(again.Str(), utf8);
      }
    }
  }
}

// Converting to the informal name utf8 throws NamedNotIANAUTF8Encoding when the source holds a
// non-ASCII byte (é in windows-1252), but succeeds for pure ASCII and labels the result UTF-8. An
// unknown target name returns code 4 from ucnv_open instead of throwing.
TEST(ConvertNamedEncodingTest, Utf8NamedOtherwiseLabelsOnlyAscii) {
  AutoUString<IANANamedTextEncoding> out;
  EXPECT_THROW(ConvertNamedEncoding(EncodedTextRange("windows-1252", LiteralRange("caf\xE9")), LiteralRange("utf8"), out),
               NamedNotIANAUTF8Encoding);
  EXPECT_TRUE(
      ConvertNamedEncoding(EncodedTextRange("windows-1252", LiteralRange("cafe")), LiteralRange("utf8"), out).IsSuccess());
  EXPECT_EQ(out.Str(), "cafe");
  EXPECT_EQ(out.Encoding().NameStr(), "UTF-8");
  // Same encodings: the bytes are still checked.
  const CharacterSetResult bad =
      ConvertNamedEncoding(EncodedTextRange("UTF-8", LiteralRange("a\xC0\x80")), LiteralRange("UTF-8"), out);
  EXPECT_FALSE(bad.IsSuccess());
  const CharacterSetResult unknown =
      ConvertNamedEncoding(EncodedTextRange("UTF-8", LiteralRange("a")), LiteralRange("no-such-charset"), out);
  EXPECT_EQ(unknown.ErrorCode(), 4);
  EXPECT_EQ(unknown.Operation(), "ucnv_open");
}

// Each ill-formed case reports code 10 and the bytes of the first bad sequence. The overlong C0 is
// reported alone, and the truncated three-byte sequence reports both of its bytes. The surrogate
// lead ED A0 and F4 90, which starts a value above U+10FFFF, report only the lead byte.
TEST(ValidateUtf8Test, FirstIllFormedSequence) {
  const struct {
    std::string text;
    bool ok;
    std::string invalid;
  } kCases[] = {
      {"", true, ""},
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", true, ""},
      {"\xC0\x80", false, "\\xC0"},
      {"ab\xE2\x82", false, "\\xE2\\x82"},
      {"\xED\xA0\x80", false, "\\xED"},
      {"\xF4\x90\x80\x80", false, "\\xF4"},
  };
  for (const auto& c : kCases) {
    // PrintToString escapes non-printable bytes so the trace stays readable.
    SCOPED_TRACE(testing::PrintToString(c.text));
    const CharacterSetResult r = ValidateUtf8(StringRange(c.text));
    EXPECT_EQ(r.IsSuccess(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.ErrorCode(), 10);
      EXPECT_EQ(r.InvalidBytes(), c.invalid);
    }
  }
}

// what() is built from the class name, an optional context, the code with its name, "in" plus the
// operation when that is non-empty, and the invalid bytes in brackets and quotes when given.
// SetContext(nullptr) removes a context that was set, and Text() returns the same string as
// what().
TEST(CharacterSetResultTest, DescriptionTexts) {
  CharacterSetResult withContext(10, "ucnv_fromUChars", "\\x0101");
  withContext.SetContext("FileLineLoop::TranscodeHelper");
  EXPECT_STREQ(withContext.what(),
               "CharacterSetResult: FileLineLoop::TranscodeHelper: UErrorCode=10 [U_INVALID_CHAR_FOUND] in "
               "ucnv_fromUChars [\"\\x0101\"]");
  EXPECT_EQ(withContext.Text().Str(), withContext.what());

  const CharacterSetResult bare(4, "");
  EXPECT_STREQ(bare.what(), "CharacterSetResult: UErrorCode=4 [U_FILE_ACCESS_ERROR]");

  CharacterSetResult cleared(10, "x");
  cleared.SetContext("ctx");
  cleared.SetContext(nullptr);
  EXPECT_STREQ(cleared.what(), "CharacterSetResult: UErrorCode=10 [U_INVALID_CHAR_FOUND] in x");

  EXPECT_TRUE(CharacterSetResult().IsSuccess());
  // A negative code, here -127, counts as success, as do the default result and Windows code 0.
  EXPECT_TRUE(CharacterSetResult(-127, "warning").IsSuccess());

  WindowsCharacterSetResult windows(1113, "TranscodeU16ToU8");
  EXPECT_FALSE(windows.IsSuccess());
  EXPECT_EQ(windows.ErrorCode(), 1113);
  EXPECT_STREQ(windows.what(),
               "WindowsCharacterSetResult: Error 1113 (No mapping for the Unicode character exists in the target "
               "multi-byte code page.) in TranscodeU16ToU8");
  windows.SetContext("ModuleFileName");
  EXPECT_STREQ(windows.what(),
               "WindowsCharacterSetResult: ModuleFileName: Error 1113 (No mapping for the Unicode character exists in "
               "the target multi-byte code page.) in TranscodeU16ToU8");
  EXPECT_TRUE(WindowsCharacterSetResult(0, "x").IsSuccess());
}

// Names map through aliases to code pages: latin1 to 28591, ASCII to 20127, and the two
// iso-2022-jp names to different pages. The informal utf8 throws UnknownEncoding. The reverse
// lookup gives one name per page: 50222 gives iso-2022-jp, page 4 gives an empty string, and 1252
// comes back as Windows-1252, whose case differs from the forward name.
TEST(CodePageTableTest, NamesToCodePages) {
  const struct {
    const char* name;
    std::uint32_t codePage;
  } kCases[] = {
      {"UTF-8", 65001}, {"latin1", 28591},       {"ASCII", 20127},     {"windows-1252", 1252},
      {"Shift_JIS", 932}, {"iso-2022-jp", 50220}, {"csISO2022JP", 50221}, {"x-ebcdic-finlandsweden-euro", 1143},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodePageFromEncodingName(IANANamedTextEncoding(CStringRange(c.name))), c.codePage);
  }
  EXPECT_THROW(CodePageFromEncodingName(IANANamedTextEncoding("utf8")), WindowsPlatform::UnknownEncoding);
  EXPECT_EQ(EncodingNameFromCodePage(1252), "Windows-1252");
  EXPECT_EQ(EncodingNameFromCodePage(50222), "iso-2022-jp");
  EXPECT_EQ(EncodingNameFromCodePage(4), "");
}

}  // namespace
