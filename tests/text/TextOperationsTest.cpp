/*
 * Covers the free text functions: concatenation and joining that size their result once,
 * whitespace trimming, and splitting with or without trimming and empty pieces. It also covers
 * replacement, UTF-8 counting, case filters, and the ASCII case-insensitive HeaderNameHash used as
 * a map key. Most checks compare result text. A few also compare capacity with length, to show no
 * spare room was allocated.
 */
#include <gtest/gtest.h>

#include <boost/unordered/unordered_flat_map.hpp>
#include <string>
#include <vector>

#include "text/TextOperations.h"

namespace {

// Copies each range into a std::string so results compare by value and print readably.
std::vector<std::string> Strings(const std::vector<TextRange>& ranges) {
  std::vector<std::string> out;
  for (TextRange r : ranges) out.push_back(r.Str());
  return out;
}

using Pieces = std::vector<std::string>;

// Concat of 100 and 50 bytes gives a capacity of exactly 150. An empty last item still gets a
// separator before it, so the three texts end in "\r\n".
TEST(TextOperationsTest, ConcatAndJoinAllocateOnce) {
  const std::string a(100, 'a'), b(50, 'b');
  const AutoUString<UTF8> joined = Concat(StringRange(a), StringRange(b));
  EXPECT_EQ(joined.Str(), a + b);
  EXPECT_EQ(joined.Capacity(), 150u);
  EXPECT_EQ(Concat(LiteralRange(u"ab"), LiteralRange(u"c")).Str(), u"abc");
  EXPECT_EQ(AppendTextRange(AutoUString<UTF8>("x"), LiteralRange("y")).Str(), "xy");

  EXPECT_EQ(JoinLines({}, LiteralRange(", ")).Str(), "");
  EXPECT_EQ(JoinLines({AutoUString<UTF8>("one")}, LiteralRange(", ")).Str(), "one");
  const std::vector<AutoUString<UTF8>> texts{AutoUString<UTF8>(StringRange(a)), AutoUString<UTF8>("x"), AutoUString<UTF8>("")};
  const AutoUString<UTF8> lines = JoinLines(texts, LiteralRange("\r\n"));
  EXPECT_EQ(lines.Str(), a + "\r\nx\r\n");
  EXPECT_EQ(lines.Capacity(), lines.Length());
}

TEST(TextOperationsTest, Trimming) {
  EXPECT_EQ(TrimWhitespace(LiteralRange(" \t\r\n")).Str(), "");
  EXPECT_EQ(TrimWhitespace(LiteralRange("\t a b \n")).Str(), "a b");
  // Only ASCII whitespace is trimmed, so the 0xA0 bytes stay; SkipWhitespace trims the start only.
  EXPECT_EQ(TrimWhitespace(LiteralRange("\xA0x\xA0")).Str(), "\xA0x\xA0");
  EXPECT_EQ(SkipWhitespace(LiteralRange("  a ")).Str(), "a ");
}

TEST(TextOperationsTest, SplitAndSplitList) {
  const struct {
    std::string text, sep;
    bool trim, keepEmpty;
    Pieces split, list;
  } kCases[] = {
      {" a , b ,", ",", true, false, {"a", "b"}, {"a", "b"}},
      {" a , b ,", ",", true, true, {"a", "b", ""}, {"a", "b", ""}},
      {"a,,b", ",", false, false, {"a", "b"}, {"a", "b"}},
      {"a,,b", ",", false, true, {"a", "", "b"}, {"a", "", "b"}},
      {"", ",", false, false, {}, {""}},
      {"", ",", false, true, {""}, {""}},
      {"abc", "", false, false, {"abc"}, {"abc"}},
      {" ", "", true, false, {}, {""}},
      {"a", "long", false, false, {"a"}, {"a"}},
      {"a::b::", "::", false, true, {"a", "b", ""}, {"a", "b", ""}},
  };
  // Split and SplitList differ only on empty input. Split gives no pieces unless empty pieces are
  // kept, while SplitList gives one empty piece. An empty separator returns the whole text as one
  // piece. With trim, " " becomes an empty piece that Split drops.
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " at " + testing::PrintToString(c.sep));
    EXPECT_EQ(Strings(Split(StringRange(c.text), StringRange(c.sep), c.trim, c.keepEmpty)), c.split);
    EXPECT_EQ(Strings(SplitList(StringRange(c.text), StringRange(c.sep), c.trim, c.keepEmpty)), c.list);
  }
  // SplitAtFirst cuts at the first "=" only. When the separator is absent or empty, the returned
  // pointers are null.
  const SplitPointers at = SplitAtFirst(LiteralRange("key=value=x"), LiteralRange("="));
  EXPECT_EQ(TextRange(at.beforeBegin, at.beforeEnd).Str(), "key");
  EXPECT_EQ(TextRange(at.afterBegin, at.afterEnd).Str(), "value=x");
  const SplitPointers none = SplitAtFirst(LiteralRange("abc"), LiteralRange("="));
  EXPECT_EQ(none.beforeBegin, nullptr);
  EXPECT_EQ(SplitAtFirst(LiteralRange("abc"), TextRange()).afterEnd, nullptr);
}

TEST(TextOperationsTest, ReplaceAll) {
  // Matches are taken left to right without overlap, so "aaa" holds one "aa" and gives "ba"; an
  // empty pattern leaves the text unchanged.
  EXPECT_EQ(ReplaceAll(LiteralRange("aaa"), LiteralRange("aa"), LiteralRange("b")).Str(), "ba");
  EXPECT_EQ(ReplaceAll(LiteralRange("aaa"), TextRange(), LiteralRange("b")).Str(), "aaa");
  EXPECT_EQ(ReplaceAll(LiteralRange("a.b.c"), LiteralRange("."), LiteralRange("::")).Str(), "a::b::c");
  EXPECT_EQ(ReplaceAll(LiteralRange(u"x-y"), LiteralRange(u"-"), LiteralRange(u"")).Str(), u"xy");
}

TEST(TextOperationsTest, Utf8Counting) {
  EXPECT_EQ(Utf8CharacterCount(LiteralRange("\xC3\xA9" "a")), 2u);
  EXPECT_EQ(Utf8CharacterCount(LiteralRange("\xF0\x9F\x98\x80\xE2\x82\xAC")), 2u);
  // The result is the byte length of the first n characters: a two-byte character followed by 'a'
  // takes 3 bytes.
  EXPECT_EQ(Utf8PrefixLength(LiteralRange("\xC3\xA9" "ab"), 2), 3u);
  EXPECT_EQ(Utf8PrefixLength(LiteralRange("a\xE2\x82"), 5), 3u);  // a cut last character ends at the range
  EXPECT_EQ(Utf8PrefixLength(TextRange(), 3), 0u);
}

// UpperCaseStdString changes only ASCII letters. LowerCaseCopy writes as much as the 5-byte window
// holds and advances input past what it used, leaving " WORLD". SharedCaseLoweringFilter returns
// one shared instance.
TEST(TextOperationsTest, StdStringsAndCaseFilters) {
  EXPECT_EQ(MakeStdString(TextRange()), "");
  EXPECT_EQ(UpperCaseStdString(LiteralRange("abc\xC3\xA9")), "ABC\xC3\xA9");
  const std::string in = "Hello WORLD";
  TextRange input = StringRange(in);
  char out[5];
  OutputRange window(out, sizeof out);
  LowerCaseCopy(input, window);
  EXPECT_EQ(std::string(out, window.cursor), "hello");
  EXPECT_EQ(input.Str(), " WORLD");
  EXPECT_EQ(FilterRangeToStdString(in.data(), in.data() + in.size(), SharedCaseLoweringFilter()), "hello world");
  Ascii::CaseRaisingFilter raise;
  EXPECT_EQ(FilterRangeToStdString(in.data(), in.data() + in.size(), raise), "HELLO WORLD");
  EXPECT_EQ(&SharedCaseLoweringFilter(), &SharedCaseLoweringFilter());
}

TEST(HeaderNameHashTest, ValuesIgnoreAsciiCase) {
  // An empty name hashes to 0. A name hashes the same in any ASCII letter case, while differing
  // non-ASCII bytes give different values.
  EXPECT_EQ(HeaderNameHash::Of(TextRange()), 0u);
  EXPECT_EQ(HeaderNameHash::Of(LiteralRange("abc")), 0xFB515711u);
  EXPECT_EQ(std::uint32_t{HeaderNameHash(LiteralRange("ABC"))}, 0xFB515711u);
  EXPECT_EQ(HeaderNameHash::Of(LiteralRange("Content-Length")), HeaderNameHash::Of(LiteralRange("content-length")));
  EXPECT_NE(HeaderNameHash::Of(LiteralRange("\xC3\x84")), HeaderNameHash::Of(LiteralRange("\xC3\xA4")));

  // Names that differ only in ASCII case name one entry of the header map.
  struct NoCase {
    bool operator()(TextRange a, TextRange b) const { return EqualsIgnoreCaseAscii(a, b); }
  };
  // With this hash and case-insensitive equality, "content-type" overwrites the "Content-Type"
  // entry. The map keeps two keys, and an upper-case lookup finds 2.
  boost::unordered_flat_map<TextRange, int, HeaderNameHash, NoCase> fields;
  fields[LiteralRange("Content-Type")] = 1;
  fields[LiteralRange("content-type")] = 2;
  fields[LiteralRange("Host")] = 3;
  EXPECT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[LiteralRange("CONTENT-TYPE")], 2);
}

}  // namespace
