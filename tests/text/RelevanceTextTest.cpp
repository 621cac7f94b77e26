/*
 * Checks the helpers that build relevance expression text. RelevanceAnd and RelevanceOr drop a
 * neutral clause: blank or true for AND, false for OR. Otherwise they wrap both trimmed clauses in
 * parentheses. The list forms join their items untrimmed and give "false" for an empty list, and
 * the wrappers copy their arguments as they stand. The quote functions percent-escape bytes
 * outside the allowed string set, and RelevanceQuoteEncoded first converts to a named encoding.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/CharacterSets.h"
#include "text/RelevanceText.h"

namespace {

// Turns a result into std::string so EXPECT_EQ can compare it and print both sides on failure.
std::string S(const AutoUString<UTF8>& text) { return text.Str(); }
// Wraps a case string as a TextRange; each string lives in kCases for the whole loop.
TextRange R(const std::string& text) { return StringRange(text); }

TEST(RelevanceText, AndOrSimplifyNeutralClauses) {
  // isAnd picks RelevanceAnd or RelevanceOr. A neutral clause is recognised after trimming and in
  // any letter case, so " True\r\n" counts as true. The other clause then comes back exactly as
  // given, so " x " keeps its spaces.
  const struct {
    const char* name;
    bool isAnd;
    std::string a, b, expected;
  } kCases[] = {
      {"blank first gives second as given", true, " \t", " x ", " x "},
      {"TRUE first gives second", true, "TRUE", "x", "x"},
      {"empty second gives first untrimmed", true, " x ", "", " x "},
      {"true second gives first untrimmed", true, " x ", " True\r\n", " x "},
      {"both trimmed inside parentheses", true, "a ", "\tb", "(a) AND (b)"},
      {"false is no neutral clause of AND", true, "false", "x", "(false) AND (x)"},
      {"false first in OR gives second", false, "false", "x", "x"},
      {"FALSE second in OR gives first", false, "x", " FALSE ", "x"},
      {"true is no neutral clause of OR", false, "true", "x", "(true) OR (x)"},
      {"OR of two clauses", false, " a", "b ", "(a) OR (b)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const AutoUString<UTF8> result = c.isAnd ? RelevanceAnd(R(c.a), R(c.b)) : RelevanceOr(R(c.a), R(c.b));
    EXPECT_EQ(S(result), c.expected);
  }
}

// Unlike RelevanceAnd, the list forms keep a "true" item. The leading space of " c" survives,
// giving "(a) AND (true) AND ( c)".
TEST(RelevanceText, ListsJoinUntrimmedAndEmptyListIsFalse) {
  const std::vector<AutoUString<UTF8>> none;
  const std::vector<AutoUString<UTF8>> one{AutoUString<UTF8>(" a ")};
  const std::vector<AutoUString<UTF8>> three{AutoUString<UTF8>("a"), AutoUString<UTF8>("true"),
                                             AutoUString<UTF8>(" c")};
  EXPECT_EQ(S(RelevanceAndAll(none)), "false");
  EXPECT_EQ(S(RelevanceOrAll(none)), "false");
  EXPECT_EQ(S(RelevanceAndAll(one)), " a ");
  EXPECT_EQ(S(RelevanceOrAll(one)), " a ");
  EXPECT_EQ(S(RelevanceAndAll(three)), "(a) AND (true) AND ( c)");
  EXPECT_EQ(S(RelevanceOrAll(three)), "(a) OR (true) OR ( c)");
}

TEST(RelevanceText, WrappersKeepArgumentsAsTheyStand) {
  // RelevanceNot wraps even an empty range, giving "not ()".
  EXPECT_EQ(S(RelevanceNot(LiteralRange(" x "))), "not ( x )");
  EXPECT_EQ(S(RelevanceNot(TextRange())), "not ()");
  EXPECT_EQ(S(RelevanceIfThenElse(LiteralRange("a"), LiteralRange("b"), LiteralRange(""))),
            "if (a) then (b) else ()");
  EXPECT_EQ(S(RelevanceAsString(LiteralRange("version of client"))), "(version of client) as string");
  // RelevanceExistsTrueWhose trims its argument before wrapping it. An argument of only whitespace
  // gives an empty result, not a wrapper around nothing.
  EXPECT_EQ(S(RelevanceExistsTrueWhose(LiteralRange("  x = 1\n"))),
            "exists true whose (if true then (x = 1) else false)");
  EXPECT_EQ(S(RelevanceExistsTrueWhose(LiteralRange(" \t\r\n "))), "");
}

// Both quote functions must agree here. '%', '"', '\'', '\\', control bytes and the two non-ASCII
// bytes become '%' and two lower-case hex digits, while space, '~' and '!' stay. The NUL case
// needs the length-5 constructor, or the literal would end at the NUL.
TEST(RelevanceText, QuoteEscapesOutsideTheStringSet) {
  const struct {
    std::string text, expected;
  } kCases[] = {
      {"", "\"\""},
      {"50% \"off\"", "\"50%25 %22off%22\""},
      {"caf\xC3\xA9", "\"caf%c3%a9\""},
      {"it's a\\b", "\"it%27s a%5cb\""},
      {"tab\there\n~!", "\"tab%09here%0a~!\""},
      {std::string("nul\0x", 5), "\"nul%00x\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(S(RelevanceQuote(R(c.text))), c.expected);
    EXPECT_EQ(S(RelevanceQuoteAnsi(R(c.text))), c.expected);
  }
}

// The UTF-8 input is converted to the target encoding before escaping. So the same word ends in
// one escaped byte in windows-1252 and in two in UTF-8.
TEST(RelevanceText, QuoteEncodedEscapesTheBytesOfTheTargetEncoding) {
  EXPECT_EQ(S(RelevanceQuoteEncoded(LiteralRange("caf\xC3\xA9"), IANANamedTextEncoding("windows-1252"))),
            "\"caf%e9\"");
  EXPECT_EQ(S(RelevanceQuoteEncoded(LiteralRange("caf\xC3\xA9"), IANANamedTextEncoding("UTF-8"))),
            "\"caf%c3%a9\"");
  // A character the target encoding lacks is an error, not a silent substitute.
  EXPECT_THROW(RelevanceQuoteEncoded(LiteralRange("\xE2\x82\xAC"), IANANamedTextEncoding("iso-8859-1")),
               CharacterSetResult);
}

}  // namespace
