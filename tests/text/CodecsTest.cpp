/*
 * Exercises the Base64, hex and URL codecs both as whole-range functions and as streaming filters.
 * Filter(input, window) advances input past what it consumes and window.cursor past what it
 * writes, keeping partial units in the filter's own state; Finish(window) flushes that state, and
 * IsFinished reports when nothing is pending. Several tests drive filters through tiny windows or
 * split the input at every cut point, to show the output does not depend on how the bytes arrive.
 * Seeded random bytes check that each encoder and its decoder round-trip.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>

#include "text/Codecs.h"

namespace {

// Copies a ByteVector into a string so EXPECT_EQ can compare it with literals and print it.
std::string Bytes(const ByteVector& v) { return std::string(v.begin(), v.end()); }

// The last row holds a NUL and high bytes, so it uses the (pointer, 3) constructor, because a
// plain literal would stop at the NUL. Four bytes leave one byte over, which takes two = signs.
TEST(Base64Test, EncodeVectors) {
  const struct {
    std::string in, out;
  } kCases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base64EncodeRange(StringRange(c.in)), c.out);
  }
}

// Decoding skips bytes outside the alphabet (CR, LF, space, - and _ here), treats padding as
// optional, and drops trailing bits that do not fill a byte. Zm9vY is 5 letters, or 30 bits: that
// makes 3 whole bytes, so it gives foo.
TEST(Base64Test, DecodeSkipsForeignBytesAndDropsLeftoverBits) {
  const struct {
    std::string in, out;
  } kCases[] = {{"Zm9v\r\nYmFy", "foobar"}, {"Zm9vYg", "foob"},  {"Zm9vY", "foo"},  {"Zm9vYg==", "foob"},
                {"Z m-9_v", "foo"},         {"====", ""},        {"", ""},          {"AP/+", std::string("\0\xff\xfe", 3)}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Bytes(Base64DecodeRange(StringRange(c.in))), c.out);
  }
}

// The decode loop stops as soon as input is empty, so it relies on the decoder having written
// everything by then; twelve letters decode to exactly nine bytes with no leftover bits. The
// encoder needs Finish for its final partial group and padding, and the loop calls it with 3-byte
// windows until IsFinished.
TEST(Base64Test, FiltersStopAtAFullWindowAndResume) {
  const std::string text = "Zm9vYmFyYmF6";  // foobarbaz
  Base64Decoder decoder;
  TextRange input = StringRange(text);
  std::string out;
  while (!input.empty()) {
    char two[2];
    OutputRange window(two, sizeof two);
    decoder.Filter(input, window);
    // Each pass builds a fresh window, so cursor counts only the bytes written in this pass.
    out.append(two, window.cursor);
  }
  EXPECT_EQ(out, "foobarbaz");

  Base64Encoder encoder;
  const std::string plain = "foob";
  input = StringRange(plain);
  std::string encoded;
  while (!input.empty() || !encoder.IsFinished()) {
    char three[3];
    OutputRange window(three, sizeof three);
    if (!input.empty())
      encoder.Filter(input, window);
    else
      encoder.Finish(window);
    encoded.append(three, window.cursor);
  }
  EXPECT_EQ(encoded, "Zm9vYg==");
}

// The line breaks fall inside a Base64 group. Ym alone carries 12 bits, so the decoder must keep
// its extra bits across the line break for Fy to complete bar.
TEST(Base64Test, LineReceiverDecodesAcrossLines) {
  ByteVector bytes;
  VectorAppender appender(&bytes);
  Base64DecodingDataMaker maker(appender);
  LineMaker lines(maker);
  SendDataRange(lines, LiteralRange("Zm9v\r\nYm\nFy\r\n"));
  EXPECT_EQ(Bytes(bytes), "foobar");
}

// Encoding writes lowercase digits. Decoding accepts either case and throws InvalidHexDigit for a
// non-hex character, an odd digit count (abc) or a space.
TEST(HexTest, Vectors) {
  EXPECT_EQ(HexEncodeRange(LiteralRange("\x00\xAB\xFF").begin(), LiteralRange("\x00\xAB\xFF").end()), "00abff");
  const std::string mixed = "00ABff";
  EXPECT_EQ(HexDecodeRange(mixed.data(), mixed.data() + mixed.size()), std::string("\x00\xAB\xFF", 3));
  for (const std::string bad : {"0g", "abc", "zz", "12 34"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(HexDecodeRange(bad.data(), bad.data() + bad.size()), InvalidHexDigit);
  }
}

// Three bytes make six digits but the window holds five, so Filter consumes all the input and
// keeps the last digit 3 pending. IsFinished stays false until Finish writes that digit into a
// one-byte window.
TEST(HexTest, EncoderKeepsADigitPendingInAnOddWindow) {
  HexEncoder encoder;
  const std::string in = "\x01\x02\x03";
  TextRange input = StringRange(in);
  char five[5];
  OutputRange window(five, sizeof five);
  encoder.Filter(input, window);
  EXPECT_EQ(std::string(five, window.cursor), "01020");
  EXPECT_TRUE(input.empty());
  EXPECT_FALSE(encoder.IsFinished());
  char one[1];
  OutputRange rest(one, 1);
  encoder.Finish(rest);
  EXPECT_EQ(one[0], '3');
  EXPECT_TRUE(encoder.IsFinished());
}

// Output written before the throw stays in the window with cursor after it, so the valid prefix AB
// (41 42) can still be used.
TEST(HexTest, DecoderKeepsOutputBeforeABadDigit) {
  HexDecoder decoder;
  const std::string in = "4142zz";
  TextRange input = StringRange(in);
  char out[8];
  OutputRange window(out, sizeof out);
  EXPECT_THROW(decoder.Filter(input, window), InvalidHexDigit);
  EXPECT_EQ(std::string(out, window.cursor), "AB");
}

// The unreserved set keeps letters and ~ but escapes space and slash with lowercase hex, and each
// byte of é is escaped on its own. The path-safe set also keeps :, @ and %, so an existing %20 is
// not escaped again while / still is. UrlEncodedLength counts the output in advance: x y makes 1 +
// 3 + 1 = 5.
TEST(UrlTest, EncodeVectors) {
  EXPECT_EQ(UrlEncodeToUString(LiteralRange("a b/c~"), UrlUnreservedSet).Str(), "a%20b%2fc~");
  EXPECT_EQ(UrlEncodeToUString(LiteralRange("\xC3\xA9"), UrlUnreservedSet).Str(), "%c3%a9");
  EXPECT_EQ(UrlEncodeToUString(LiteralRange("a:b@c%20/"), UrlPathSafeSet).Str(), "a:b@c%20%2f");
  EXPECT_EQ(UrlEncodeToUString(TextRange(), UrlUnreservedSet).Str(), "");
  const std::string text = "x y";
  EXPECT_EQ(UrlEncodeToStdString(text.data(), text.data() + text.size(), UrlUnreservedSet), "x%20y");
  EXPECT_EQ(UrlEncodedLength(text.data(), text.data() + text.size(), UrlUnreservedSet), 5u);
}

// ranged is what UrlDecodeToUString returns; finished is what a URLDecoder gives after Finish.
// Invalid escapes such as %zz and %4g pass through, and + stays +. The two forms differ only when
// an escape is cut off at the end: the range form drops an unfinished %4 or %, while Finish writes
// it out. In %%41 the first % is kept and %41 decodes to A.
TEST(UrlTest, DecodeVectors) {
  const struct {
    std::string in, ranged, finished;
  } kCases[] = {
      {"a%2Fb%2fc", "a/b/c", "a/b/c"}, {"100%", "100", "100%"}, {"%zz", "%zz", "%zz"},   {"%4g", "%4g", "%4g"},
      {"a+b", "a+b", "a+b"},           {"%4", "", "%4"},        {"%%41", "%A", "%A"}, {"%", "", "%"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UrlDecodeToUString(StringRange(c.in)).Str(), c.ranged);
    URLDecoder decoder;
    EXPECT_EQ(FilterRangeToStdString(c.in.data(), c.in.data() + c.in.size(), decoder), c.finished);
  }
  const std::string text = "a%41%4";
  // The length counts as the finished form does: a, A and the kept %4 make 4.
  EXPECT_EQ(UrlDecodedLength(text.data(), text.data() + text.size()), 4u);
}

// Every filter gives the same bytes for every split of its input into two receives.
TEST(CodecsTest, SameResultForEveryCut) {
  // The inputs are chosen so that some cuts fall inside escapes, CRLF, padding, multi-byte groups
  // and hex pairs.
  const struct {
    const char* name;
    std::string input;
    std::function<std::unique_ptr<DataFilter>()> make;
  } kCases[] = {
      {"URLDecoder", "a%2fb%4g%%41%zz%C3%A9%", [] { return std::make_unique<URLDecoder>(); }},
      {"URLEncoder", "a b/\xC3\xA9~", [] { return std::make_unique<URLEncoder>(UrlUnreservedSet); }},
      {"Base64Decoder", "Zm9v\r\nYmFy YmF6 ==", [] { return std::make_unique<Base64Decoder>(); }},
      {"Base64Encoder", "foobarbaz!", [] { return std::make_unique<Base64Encoder>(); }},
      {"HexDecoder", "00aBfF7e", [] { return std::make_unique<HexDecoder>(); }},
      {"HexEncoder", "\x01\xAB\xFFz", [] { return std::make_unique<HexEncoder>(); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string& in = c.input;
    const auto reference = c.make();
    const std::string expected = FilterRangeToStdString(in.data(), in.data() + in.size(), *reference);
    // cut runs up to in.size() inclusive, so an empty first piece and an empty second piece are
    // both tested, each on a fresh filter.
    for (std::size_t cut = 0; cut <= in.size(); ++cut) {
      const auto filter = c.make();
      AutoUString<UTF8> collected;
      UStringAppender<UTF8> appender(collected);
      DataFilterer filterer(appender, *filter);
      filterer.Begin();
      filterer.Receive(in.data(), in.data() + cut);
      filterer.Receive(in.data() + cut, in.data() + in.size());
      filterer.End();
      EXPECT_EQ(collected.Str(), expected) << "cut at " << cut;
    }
  }
}

// With one-byte windows the decoder must remember, between calls, the bytes of a rejected escape
// it still has to write; the loop calls Finish until IsFinished.
TEST(UrlTest, DecoderWithOneByteWindows) {
  URLDecoder decoder;
  const std::string in = "%4g%zz";
  TextRange input = StringRange(in);
  std::string out;
  while (!input.empty() || !decoder.IsFinished()) {
    char one[1];
    OutputRange window(one, 1);
    if (!input.empty())
      decoder.Filter(input, window);
    else
      decoder.Finish(window);
    out.append(one, window.cursor);
  }
  EXPECT_EQ(out, "%4g%zz");
}

// windows-1252 turns é into the single byte e9 before escaping, and decoding turns it back into
// UTF-8 C3 A9. %80 under US-ASCII throws CharacterSetResult. UrlDecodeToBytes keeps the raw bytes
// with their Shift_JIS label, unconverted.
TEST(UrlTest, NamedEncodings) {
  EXPECT_EQ(UrlEncodeWithSet(LiteralRange("caf\xC3\xA9"), IANANamedTextEncoding("windows-1252"), UrlUnreservedSet, 0).Str(),
            "caf%e9");
  EXPECT_EQ(UrlDecodeWithEncoding(LiteralRange("caf%E9"), IANANamedTextEncoding("windows-1252"), 0).Str(), "caf\xC3\xA9");
  EXPECT_THROW(UrlDecodeWithEncoding(LiteralRange("%80"), IANANamedTextEncoding("US-ASCII"), 0), CharacterSetResult);
  const AutoUString<IANANamedTextEncoding> bytes =
      UrlDecodeToBytes(EncodedTextRange("Shift_JIS", LiteralRange("%82%a0")));
  EXPECT_EQ(bytes.Str(), "\x82\xa0");
  EXPECT_EQ(bytes.Encoding().NameStr(), "Shift_JIS");
}

// Random bytes of length 0 to 2999, NUL and high bytes included, must round-trip through all three
// codecs, so URL decoding must undo every escape the unreserved set makes.
TEST(CodecsTest, SeededRoundTrips) {
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::string bytes(rng() % 3000, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    EXPECT_EQ(Bytes(Base64DecodeRange(StringRange(Base64EncodeRange(StringRange(bytes))))), bytes);
    const std::string hex = HexEncodeRange(bytes.data(), bytes.data() + bytes.size());
    EXPECT_EQ(HexDecodeRange(hex.data(), hex.data() + hex.size()), bytes);
    EXPECT_EQ(UrlDecodeToUString(UrlEncodeToUString(StringRange(bytes), UrlUnreservedSet)).Str(), bytes);
  }
}

// StartsWithSlash is false on an empty range. TextAfterSlash drops one leading slash and returns
// text that has none unchanged.
TEST(UrlPathTest, SlashHelpers) {
  EXPECT_TRUE(StartsWithSlash(LiteralRange("/a")));
  EXPECT_FALSE(StartsWithSlash(TextRange()));
  EXPECT_EQ(TextAfterSlash(LiteralRange("/a/b")).Str(), "a/b");
  EXPECT_EQ(TextAfterSlash(LiteralRange("a")).Str(), "a");
}

}  // namespace
