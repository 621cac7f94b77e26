/*
 * Tests the text helpers behind content descriptions and parameters. They read a Tovrel
 * description from HTML marked with start and end comments after decoding it from a named charset,
 * and expand include tags from a folder. They also fall back to a message or action description
 * found in the body, split name=value parameters and parse release dates. The description tests
 * write include files into a fresh temporary folder.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "Shared/Store/ContentParameters.h"
#include "Shared/Store/DescriptionText.h"
#include "platform/FileErrors.h"
#include "support/TempDir.h"

namespace {

// The text is decoded from the given IANA charset before parsing, and includes are looked up in
// the folder.
std::unique_ptr<TovrelDescription> Describe(const TempDir& dir, const std::string& text, const char* charset) {
  return ReadTovrelDescription(FileLocation(dir.Path().string()),
                               AutoUString<IANANamedTextEncoding>(IANANamedTextEncoding(CStringRange(charset)),
                                                                  StringRange(text)));
}

TEST(DescriptionText, MessageAndLinks) {
  TempDir dir;
  // A description with only a prelink, and no message or link, reads as no description at all.
  EXPECT_EQ(Describe(dir, "<!-- StartQXLTovrelPrelink -->a<!-- EndQXLTovrelPrelink -->", "utf-8"), nullptr);

  // A link's target is the first href after its prelink, so "cid:x" wins over "second". The second
  // link takes its target from the anchor before its link text.
  const std::string text =
      "<!-- StartQXLTovrelPrelink -->before<!-- EndQXLTovrelPrelink --> href=\"cid:x\" href=\"second\""
      "<!-- StartQXLTovrelLink -->L1<!-- EndQXLTovrelLink --><!-- StartQXLTovrelPostlink -->P1<!-- EndQXLTovrelPostlink -->"
      "<!-- StartQXLTovrelMessage -->Hello\nworld<!-- EndQXLTovrelMessage -->"
      "<!-- StartQXLTovrelPrelink -->b2<!-- EndQXLTovrelPrelink --><a href=\"http://h.invalid/\">"
      "<!-- StartQXLTovrelLink -->L2<!-- EndQXLTovrelLink --><!-- StartQXLTovrelPostlink -->P2<!-- EndQXLTovrelPostlink -->";
  const auto d = Describe(dir, text, "utf-8");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->message.Str(), "Hello\nworld");
  ASSERT_EQ(d->links.size(), 2u);
  EXPECT_EQ(d->links[0].prelink.Str(), "before");
  EXPECT_EQ(d->links[0].target.Str(), "cid:x");
  EXPECT_EQ(d->links[0].linkText.Str(), "L1");
  EXPECT_EQ(d->links[0].postlink.Str(), "P1");
  EXPECT_EQ(d->links[1].target.Str(), "http://h.invalid/");
  EXPECT_EQ(d->links[1].postlink.Str(), "P2");
}

TEST(DescriptionText, CharsetsAndIncludes) {
  TempDir dir;
  // A single high byte that is valid in ISO-8859-1 comes out as a two-byte UTF-8 sequence. The
  // same byte is invalid as UTF-8 and throws, and an unknown charset name throws UnknownEncoding.
  const std::string marked = "<!-- StartQXLTovrelMessage -->caf\xE9<!-- EndQXLTovrelMessage -->";
  const auto latin = Describe(dir, marked, "iso-8859-1");
  ASSERT_NE(latin, nullptr);
  EXPECT_EQ(latin->message.Str(), "caf\xC3\xA9");
  EXPECT_ANY_THROW(Describe(dir, marked, "utf-8"));
  EXPECT_THROW(Describe(dir, marked, "x-unknown-set"), WindowsPlatform::UnknownEncoding);

  // Includes expand recursively, so "part.htm" brings in "inner.htm" inside its brackets.
  WriteWholeFile(dir / "part.htm", "[<!--#include file=\"inner.htm\"-->]");
  WriteWholeFile(dir / "inner.htm", "in");
  EXPECT_EQ(ExpandIncludes("a<!--#include file=\"part.htm\"-->b<!--#include file=\"inner.htm\"-->",
                           FileLocation(dir.Path().string())),
            "a[in]bin");
  // A missing include file throws.
  EXPECT_ANY_THROW(ExpandIncludes("<!--#include file=\"missing.htm\"-->", FileLocation(dir.Path().string())));
  // A file name with a folder part is refused.
  EXPECT_THROW(ExpandIncludes("<!--#include file=\"sub/inner.htm\"-->", FileLocation(dir.Path().string())),
               IllegalFileName);
  // A file that includes itself stops at the include limit instead of recursing without end.
  WriteWholeFile(dir / "self.htm", "x<!--#include file=\"self.htm\"-->");
  EXPECT_THROW(ExpandIncludes("<!--#include file=\"self.htm\"-->", FileLocation(dir.Path().string())),
               DescriptionIncludeLimitExceeded);
}

TEST(DescriptionText, BodyFallbacks) {
  const std::string tag = "<!--#include file=\"f\"-->";
  // The message is the text between the second and third include tags; with only two tags it is
  // empty.
  EXPECT_EQ(MessageFromBody(StringRange(tag + "x" + tag + "msg" + tag)).Str(), "msg");
  EXPECT_EQ(MessageFromBody(StringRange(tag + "x" + tag)).Str(), "");

  // The search for "a+b" passes over the "aab" anchors, so the ID is matched as plain text, not as
  // a pattern. The description comes after the include tag that follows the first matching anchor.
  const std::string body = "<A href=\"cid:aab\">" + tag + "wrong<A href=\"cid:aab\">w</A>w" + tag +
                           "<A href=\"cid:a+b\">" + tag + "pre<A href=\"cid:a+b\">link</A>post" + tag;
  const ActionDescriptionTexts texts = FindActionDescriptionInBody(StringRange(body), LiteralRange("a+b"));
  EXPECT_EQ(texts.prelink.Str(), "pre");
  EXPECT_EQ(texts.link.Str(), "link");
  EXPECT_EQ(texts.postlink.Str(), "post");
  // An ID that appears nowhere gives an empty link.
  EXPECT_TRUE(FindActionDescriptionInBody(StringRange(body), LiteralRange("zz")).link.IsEmpty());
}

// Each value splits at its first "=", and it is a number when it fits in 64 bits unsigned, else
// text. "novalue" has no "=" and is dropped, leaving five names. Repeated names append in order,
// so "a" holds a number and then a text.
TEST(ContentParameters, ParametersTakeTheFirstReadingThatFits) {
  ParameterList list;
  for (const char* value : {"a=1", "a=x", "b=", "c==d", "novalue", "n=18446744073709551615", "m=18446744073709551616"})
    AddTovrelParameter(list, CStringRange(value));
  ASSERT_EQ(list.size(), 5u);
  const auto& a = list.at(AutoUString<UTF8>("a"));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].GetKind(), ParameterValue::kNumber);
  EXPECT_EQ(a[1].GetKind(), ParameterValue::kText);
  EXPECT_EQ(list.at(AutoUString<UTF8>("b")).size(), 1u);
  EXPECT_EQ(list.at(AutoUString<UTF8>("c"))[0].Text().Str(), "=d");
  EXPECT_EQ(list.at(AutoUString<UTF8>("n"))[0].Number(), 18446744073709551615u);
  // One past the largest 64-bit value overflows, so it is not kept as a number.
  EXPECT_NE(list.at(AutoUString<UTF8>("m"))[0].GetKind(), ParameterValue::kNumber);
  EXPECT_EQ(list.begin()->first.Str(), "a");
}

// Two forms are read. One is day, abbreviated month with a capital initial, and year, where the
// day may have one digit. The other is month/day/year, month first. Month 0, a missing year or
// empty text give no date.
TEST(ContentParameters, ReleaseDates) {
  const struct {
    const char* text;
    bool present;
    Date date;
  } kCases[] = {
      {"05 Mar 2021", true, Date(2021, 3, 5)}, {"5 Mar 2021", true, Date(2021, 3, 5)},
      {"05 mar 2021", false, Date()},          {"3/5/2021", true, Date(2021, 3, 5)},
      {"0/5/2021", false, Date()},             {"3/5", false, Date()},
      {"", false, Date()},                     {"31 Dec 1999", true, Date(1999, 12, 31)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::optional<Date> date = ParseReleaseDate(CStringRange(c.text));
    ASSERT_EQ(date.has_value(), c.present);
    if (c.present) {
      EXPECT_EQ(*date, c.date);
    }
  }
}

}  // namespace
