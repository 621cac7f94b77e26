/*
 * Checks ParseDeployLinkText, which splits a text into the parts before, inside and after a
 * <link>…</link> pair, or returns null when no such pair exists. The first test walks a table of
 * texts with their expected three parts. The second builds random texts from the marks and pieces
 * of them, and requires the same answer as the regular expression engine's greedy match. That
 * fixes both which pair is chosen and when the result is null.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Shared/Store/DeployLinkText.h"
#include "text/Regex.h"

namespace {

// With two pairs, the last opening mark is used. With a stray closing mark, the last closing mark
// is used, so in "a<link>b</link>c</link>d" the link part is "b</link>c". Marks are matched
// case-sensitively, a closing mark before the opening one does not count, and non-ASCII UTF-8
// bytes pass through unchanged.
TEST(DeployLinkTextTest, SplitsAroundTheLastMarkedLink) {
  const struct {
    const char* text;
    bool found;
    const char* prelink;
    const char* link;
    const char* postlink;
  } kCases[] = {
      {"Click <link>here</link> to deploy this action.", true, "Click ", "here", " to deploy this action."},
      {"<link></link>", true, "", "", ""},
      {"a<link>b</link>c<link>d</link>e", true, "a<link>b</link>c", "d", "e"},
      {"a<link>b</link>c</link>d", true, "a", "b</link>c", "d"},
      {" <link> x\r\n y </link>\n", true, " ", " x\r\n y ", "\n"},
      {"Cliquez <link>ici</link> pour d\xC3\xA9ployer \xE2\x82\xAC", true, "Cliquez ", "ici",
       " pour d\xC3\xA9ployer \xE2\x82\xAC"},
      {"</link>Click<link>", false, "", "", ""},
      {"Click here", false, "", "", ""},
      {"<link>here", false, "", "", ""},
      {"<LINK>here</LINK>", false, "", "", ""},
      {"<link></link", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // A null result means no split, so the three ranges are read back as strings only when a
    // result exists.
    const std::unique_ptr<DeployLinkText> parsed = ParseDeployLinkText(CStringRange(c.text));
    ASSERT_EQ(parsed != nullptr, c.found);
    if (!parsed) continue;
    EXPECT_EQ(parsed->prelink.Str(), c.prelink);
    EXPECT_EQ(parsed->link.Str(), c.link);
    EXPECT_EQ(parsed->postlink.Str(), c.postlink);
  }
}

// The split is the greedy full match of (.*)<link>(.*)</link>(.*); compare with the regular
// expression engine on random ASCII texts built from the marks and their pieces.
TEST(DeployLinkTextTest, AgreesWithTheGreedyExpression) {
  RegexPattern pattern(LiteralRange("(.*)<link>(.*)</link>(.*)"));
  const char* kPieces[] = {"<link>", "</link>", "<link", "link>", "</", "a", " ", "\n", "<", ">"};
  // A fixed seed gives the same 3000 texts on every run, so a failure repeats. Each text joins
  // zero to seven pieces, because the count is taken modulo 8.
  std::mt19937 random(20261213);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 8);
    for (int i = 0; i < count; ++i) text += kPieces[random() % std::size(kPieces)];
    SCOPED_TRACE(text);
    const std::unique_ptr<DeployLinkText> parsed = ParseDeployLinkText(StringRange(text));
    const bool matched = pattern.RegexMatch(StringRange(text));
    ASSERT_EQ(parsed != nullptr, matched);
    if (!matched) continue;
    EXPECT_EQ(parsed->prelink.Str(), pattern.Group(1).Str());
    EXPECT_EQ(parsed->link.Str(), pattern.Group(2).Str());
    EXPECT_EQ(parsed->postlink.Str(), pattern.Group(3).Str());
  }
}

}  // namespace
