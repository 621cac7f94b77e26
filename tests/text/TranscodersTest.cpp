/*
 * Exercises the text sinks, which take Begin, then any number of ReceiveText calls, then End.
 * These are builders, receivers, a concatenator, transcoders and encoding adapters, each checked
 * either by the stored string or by which calls reach a RecordingUtf8Receiver downstream. Later
 * tests cover the standalone conversions between UTF-16, UTF-8, the process ANSI codeset and
 * numbered code pages. ScopedProcessLocale changes process-wide state, so each ANSI check runs
 * inside its own block.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "platform/WindowsError.h"
#include "text/AnsiText.h"
#include "text/Transcoders.h"

namespace {

// Records every call a text sink gets.
class RecordingUtf8Receiver : public UTextReceiver<UTF8> {
 public:
  // Begin and End are stored as event names, so a test can count how many of each a wrapper
  // forwards; the encoding argument is ignored.
  void Begin(const UTF8&) override { events.push_back("begin"); }
  // Each delivered range is kept as a separate piece, which shows how a producer split its output,
  // and is also appended to text so the whole can be checked.
  void Receive(const char* b, const char* e) override {
    pieces.emplace_back(b, e);
    text.append(b, e);
  }
  void End() override { events.push_back("end"); }
  std::vector<std::string> events;
  std::vector<std::string> pieces;
  std::string text;
};

// Switches the process locale for one test and restores the test run's locale.
class ScopedProcessLocale {
 public:
  // ok_ is false when the C library rejects the name, so the test can assert on it instead of
  // running under the wrong locale.
  explicit ScopedProcessLocale(const char* name) { ok_ = std::setlocale(LC_ALL, name) != nullptr; }
  // Sets the locale from the environment rather than to whatever was active before construction,
  // and does so even if the constructor failed.
  ~ScopedProcessLocale() { std::setlocale(LC_ALL, ""); }
  bool Ok() const { return ok_; }

 private:
  bool ok_;
};

TEST(UStringBuilderTest, ReservesHintAndRestartsAtBegin) {
  // A hint of zero leaves the result in inline storage, while a hint of 1000 reserves exactly that
  // capacity at Begin.
  UStringBuilder<UTF8> small(0);
  small.Begin(UTF8());
  EXPECT_TRUE(small.Result().IsInline());
  UStringBuilder<UTF8> large(1000);
  large.Begin(UTF8());
  EXPECT_EQ(large.Result().Capacity(), 1000u);
  large.ReceiveText(LiteralRange("first"));
  // LengthWith reports the length the result would have after appending the range, without
  // appending it: 5 bytes of "first" plus 2 of "ab" give 7.
  EXPECT_EQ(large.LengthWith(LiteralRange("ab").begin(), LiteralRange("ab").end()), 7u);
  // A second Begin discards the earlier "first", so only "second" remains.
  large.Begin(UTF8());
  large.ReceiveText(LiteralRange("second"));
  large.End();
  EXPECT_EQ(large.TakeResult().Str(), "second");

  // For a named encoding the builder keeps the encoding given to Begin and stores the bytes
  // unconverted.
  UStringBuilder<IANANamedTextEncoding> named;
  named.Begin(IANANamedTextEncoding("Shift_JIS"));
  named.ReceiveText(LiteralRange("\x82\xa0"));
  const AutoUString<IANANamedTextEncoding> result = named.TakeResult();
  EXPECT_EQ(result.Encoding().NameStr(), "Shift_JIS");
  EXPECT_EQ(result.Str(), "\x82\xa0");
}

TEST(UStringReceiverTest, StoresIntoTargetAtEnd) {
  AutoUString<UTF8> target("old");
  UStringReceiver<AutoUString<UTF8>> receiver(target);
  receiver.Begin(UTF8());
  receiver.ReceiveText(LiteralRange("new "));
  receiver.ReceiveText(LiteralRange("text"));
  // The receiver holds the text until End: the target keeps its old value after two ReceiveText
  // calls and is then replaced, not appended to.
  EXPECT_EQ(target.Str(), "old");
  receiver.End();
  EXPECT_EQ(target.Str(), "new text");

  // A concatenator lets two texts in as one.
  RecordingUtf8Receiver inner;
  UTextConcatenator<UTF8> concatenator(inner);
  concatenator.Begin(UTF8());
  concatenator.ReceiveText(LiteralRange("a"));
  // The concatenator swallows Begin and End, so text sent after End still reaches inner and no
  // event is recorded.
  concatenator.End();
  concatenator.ReceiveText(LiteralRange("b"));
  EXPECT_TRUE(inner.events.empty());
  EXPECT_EQ(inner.text, "ab");
}

TEST(StreamTranscoderTest, Latin1BecomesUtf8) {
  RecordingUtf8Receiver out;
  StreamTranscoder<UTF8, Latin1> transcoder(out);
  transcoder.Begin(Latin1());
  transcoder.ReceiveText(LiteralRange("a\xE9\xFFz"));
  transcoder.End();
  // Each byte above 0x7F becomes a two-byte UTF-8 sequence while ASCII bytes pass through, and
  // Begin and End are forwarded exactly once.
  EXPECT_EQ(out.text, "a\xC3\xA9\xC3\xBFz");
  EXPECT_EQ(out.events, (std::vector<std::string>{"begin", "end"}));
}

TEST(StreamTranscoderTest, AsciiInLargeRangesAndRefusal) {
  RecordingUtf8Receiver out;
  StreamTranscoder<UTF8, USAscii> transcoder(out);
  const std::string big(5000, 'x');
  transcoder.Begin(USAscii());
  transcoder.ReceiveText(StringRange(big));
  // A 5000-byte input arrives downstream in more than one piece, so the transcoder passes output
  // on through a bounded buffer.
  EXPECT_GT(out.pieces.size(), 1u);
  EXPECT_EQ(out.text, big);
  // The whole range is checked before any of it is sent: the valid "ok" prefix is not delivered
  // when a later byte is above 0x7F.
  EXPECT_THROW(transcoder.ReceiveText(LiteralRange("ok\x80")), InvalidTextEncoding);
  EXPECT_EQ(out.text, big);  // the refused call delivered nothing

  // wide is never used; the result comes from builder.
  AutoUString<UTF16> wide;
  UStringBuilder<UTF16> builder;
  StreamTranscoder<UTF16, USAscii> toWide(builder);
  toWide.Begin(USAscii());
  toWide.ReceiveText(LiteralRange("Hi!"));
  toWide.End();
  EXPECT_EQ(builder.TakeResult().Str(), u"Hi!");
}

TEST(StreamTranscoderTest, NamedRoutes) {
  // Names match without regard to case, and both Latin-1 spellings here route to the same
  // conversion.
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } kCases[] = {
      {"LATIN1", "\xE9", "\xC3\xA9"},
      {"ISO-8859-1", "\xE9", "\xC3\xA9"},
      {"ascii", "plain", "plain"},
      {"UTF-8", "\xC3\xA9\xFF", "\xC3\xA9\xFF"},  // passed on unchecked
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingUtf8Receiver out;
    StreamTranscoder<UTF8, IANANamedTextEncoding> transcoder(out);
    transcoder.Begin(IANANamedTextEncoding(CStringRange(c.name)));
    transcoder.ReceiveText(StringRange(c.in));
    transcoder.End();
    EXPECT_EQ(out.text, c.out);
    EXPECT_EQ(out.events, (std::vector<std::string>{"begin", "end"}));
  }
  // Names outside the known set, including near-spellings, are refused at Begin, before any event
  // reaches the sink.
  for (const char* name : {"windows-1252", "utf8", "latin-1"}) {
    SCOPED_TRACE(name);
    RecordingUtf8Receiver out;
    StreamTranscoder<UTF8, IANANamedTextEncoding> transcoder(out);
    EXPECT_THROW(transcoder.Begin(IANANamedTextEncoding(CStringRange(name))), EncodingUnknownToSimpleIANATranscoder);
    EXPECT_TRUE(out.events.empty());
  }
}

TEST(TextEncodingAdaptersTest, LabelAndRemove) {
  AutoUString<IANANamedTextEncoding> target;
  UStringReceiver<AutoUString<IANANamedTextEncoding>> receiver(target);
  TextEncodingDataLabeller<IANANamedTextEncoding> labeller(IANANamedTextEncoding("koi8-r"), receiver);
  // SendDataRange drives the labeller, which supplies its fixed encoding name, so the stored
  // string carries "koi8-r" with its bytes unchanged.
  SendDataRange(labeller, LiteralRange("\xF0\xD2"));
  EXPECT_EQ(target.Encoding().NameStr(), "koi8-r");
  EXPECT_EQ(target.Str(), "\xF0\xD2");

  AutoUString<UTF8> bytes;
  UStringAppender<UTF8> appender(bytes);
  // The remover drops the encoding value and forwards only the bytes, which the appender adds to
  // bytes.
  TextEncodingDataRemover<UTF8> remover(appender);
  remover.Begin(UTF8());
  remover.ReceiveText(LiteralRange("abc"));
  remover.End();
  EXPECT_EQ(bytes.Str(), "abc");
}

TEST(FlattenLinesTest, LineEndsBecomeSpaces) {
  // A CR LF pair becomes one space and a lone CR or LF becomes one space each, so "a\rb\r\nc"
  // gives "a b c" and "\r\r" gives two spaces.
  const struct {
    std::string in;
    std::string out;
  } kCases[] = {
      {"no line end", "no line end"}, {"a\r\nb\n", "a b "}, {"\r\r", "  "}, {"a\rb\r\nc", "a b c"}, {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(FlattenLines(StringRange(c.in)).Str(), c.out);
  }
}

TEST(WindowsConversionsTest, StrictAndLenientUtf) {
  // An empty UTF-16 range converts to an empty string without error.
  EXPECT_TRUE(TranscodeU16ToU8(TextRange16()).IsEmpty());
  const char16_t loneHigh[] = {u'a', 0xD800};
  try {
    // The strict Transcode functions throw WindowsCharacterSetResult, which carries the error code
    // and the name of the failing operation.
    TranscodeU16ToU8(TextRange16(loneHigh, 2));
    FAIL() << "a lone surrogate was accepted";
  } catch (const WindowsCharacterSetResult& e) {
    EXPECT_EQ(e.ErrorCode(), 1113);
    EXPECT_EQ(e.Operation(), "TranscodeU16ToU8");
  }
  // The lenient WideToUtf8 replaces the unpaired unit with U+FFFD, written as three UTF-8 bytes,
  // and keeps the preceding "a".
  EXPECT_EQ(WideToUtf8(TextRange16(loneHigh, 2)).Str(), "a\xEF\xBF\xBD");
  try {
    TranscodeU8ToU16(LiteralRange("\xC0\x80"));
    FAIL() << "an overlong form was accepted";
  } catch (const WindowsCharacterSetResult& e) {
    EXPECT_EQ(e.ErrorCode(), 1113);
    EXPECT_EQ(e.Operation(), "TranscodeU8ToU16");
  }
  // Lenient decoding turns each byte of the two-byte overlong form into its own U+FFFD and then
  // decodes "a" normally.
  EXPECT_EQ(Utf8ToWide(LiteralRange("\xC0\x80" "a")).Str(), u"\xFFFD\xFFFD" u"a");
  const std::string longText(300, 'x');
  EXPECT_EQ(TranscodeU8ToU16(StringRange(longText)).Length(), 300u);
  // A single unit gives the two-byte sequence and a surrogate pair gives the four-byte sequence.
  EXPECT_EQ(TranscodeU16ToU8(LiteralRange(u"\u00e9\U0001F600")).Str(), "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(WindowsConversionsTest, AnsiFollowsTheProcessLocale) {
  {
    ScopedProcessLocale utf8("C.UTF-8");
    ASSERT_TRUE(utf8.Ok());
    // Under a UTF-8 locale the ANSI codeset is UTF-8, so conversions in both directions leave the
    // bytes unchanged.
    EXPECT_EQ(AnsiFromUtf8(LiteralRange("caf\xC3\xA9")), "caf\xC3\xA9");
    EXPECT_EQ(WideToAnsiStdString(LiteralRange(u"\u20ac")), "\xE2\x82\xAC");
    EXPECT_EQ(Utf8FromAnsi(LiteralRange("\xC3\xA9")).Str(), "\xC3\xA9");
  }
  {
    // The C locale's codeset is single-byte ASCII: what it lacks is written as "?".
    ScopedProcessLocale c("C");
    ASSERT_TRUE(c.Ok());
    // The two-byte non-ASCII sequence becomes a single "?", one substitute byte per character.
    EXPECT_EQ(AnsiFromUtf8(LiteralRange("caf\xC3\xA9")), "caf?");
    EXPECT_EQ(AnsiToWide(LiteralRange("ok")).Str(), u"ok");
    const AutoUString<UTF16> high = AnsiToWide(LiteralRange("\xE9"));
    ASSERT_EQ(high.Length(), 1u);
    // A high byte still yields one unit, but its value is not the byte value itself.
    EXPECT_NE(high[0], u'\xE9');  // not read as Latin-1
    EXPECT_TRUE(WideToAnsiStdString(TextRange16()).empty());
  }
}

TEST(WindowsConversionsTest, NamedCodePages) {
  // WideFromCodePage decodes a std::string in the given code page with the given flags; flags 0 is
  // the lenient form.
  EXPECT_EQ(WideFromCodePage(std::string("\x80" "a"), 1252, 0), u"\u20ac" u"a");
  EXPECT_EQ(WideFromCodePage(std::string("\x82\xa0"), 932, 0), u"\u3042");
  EXPECT_EQ(WideFromCodePage(std::string("\xC3\xA9"), 65001, 0), u"\u00e9");
  try {
    // An unknown code page number throws Windows::Error with the platform code rather than
    // returning an empty string.
    WideFromCodePage(std::string("x"), 4, 0);
    FAIL() << "an unknown code page was accepted";
  } catch (const Windows::Error& e) {
    EXPECT_EQ(e.Code(), 87u);
  }
  try {
    WideFromCodePage(std::string("\xC0"), 65001, WindowsPlatform::MB_ERR_INVALID_CHARS);
    FAIL() << "invalid input passed the strict flag";
  } catch (const Windows::Error& e) {
    EXPECT_EQ(e.Code(), 1113u);
  }
  char16_t small[1];
  // A destination of one unit is too small for two characters, and the call throws rather than
  // truncating.
  EXPECT_THROW(MultiByteToWide(65001, 0, LiteralRange("ab"), small, 1), Windows::Error);
  // A null destination with size 0 returns the number of units needed.
  EXPECT_EQ(MultiByteToWide(65001, 0, LiteralRange("ab"), nullptr, 0), 2u);
  // Empty input returns 0 without writing.
  EXPECT_EQ(MultiByteToWide(65001, 0, TextRange(), small, 1), 0u);
  char narrow[4];
  // A character missing from the target code page is written as one "?" byte and counted.
  EXPECT_EQ(WideToMultiByte(1252, 0, LiteralRange(u"\u0101"), narrow, sizeof narrow), 1u);
  EXPECT_EQ(narrow[0], '?');
}

}  // namespace
