#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include "text/Regex.h"

namespace {

class DeploymentEncodingGuard {
 public:
  explicit DeploymentEncodingGuard(TextRange name) { SetDeploymentTextEncoding(name); }
  ~DeploymentEncodingGuard() { SetDeploymentTextEncoding(LiteralRange("US-ASCII")); }
};

constexpr char kProxyPattern[] = "^(.+:.+@)?[^:@]+(:\\d+)?$";

TEST(RegexTest, WholeSubjectMatchesAndGroups) {
  DeploymentEncodingGuard utf8(LiteralRange("UTF-8"));
  RegexPattern proxy(LiteralRange(kProxyPattern));
  EXPECT_TRUE(proxy.RegexMatch(LiteralRange("host:8080")));
  EXPECT_EQ(proxy.Group(0).Str(), "host:8080");
  EXPECT_EQ(proxy.Group(1).Str(), "");
  EXPECT_EQ(proxy.Group(2).Str(), ":8080");
  EXPECT_TRUE(RegexMatch(proxy, LiteralRange("user:pw@host")));
  EXPECT_EQ(proxy.Group(1).Str(), "user:pw@");
  EXPECT_EQ(proxy.Group(2).Str(), "");

  RegexPattern digits(LiteralRange("\\d+"));
  EXPECT_FALSE(digits.RegexMatch(LiteralRange("ab123cd")));  // a match inside is not enough
  EXPECT_TRUE(digits.RegexMatch(LiteralRange("123")));
  EXPECT_THROW(digits.Group(0), URegexNotInitializedError);  // no capture groups

  RegexPattern fresh(LiteralRange("(a)"));
  EXPECT_THROW(fresh.Group(1), URegexNotInitializedError);  // nothing matched yet
  EXPECT_THROW(RegexPattern(LiteralRange("(unclosed")), boost::regex_error);
}

TEST(RegexTest, NonAsciiSubjectsUnderASingleByteDeploymentEncoding) {
  DeploymentEncodingGuard cp1252(LiteralRange("windows-1252"));
  // In windows-1252 each of these characters is one byte, so "." matches it once.
  RegexPattern word(LiteralRange("^caf(.)\\s(\xE2\x82\xAC+)$"));
  EXPECT_TRUE(word.RegexMatch(LiteralRange("caf\xC3\xA9 \xE2\x82\xAC\xE2\x82\xAC")));
  EXPECT_EQ(word.Group(1).Str(), "\xC3\xA9");
  EXPECT_EQ(word.Group(2).Str(), "\xE2\x82\xAC\xE2\x82\xAC");
  // U+0101 is not in windows-1252 and is matched as "?".
  RegexPattern question(LiteralRange("a\\?b"));
  EXPECT_TRUE(question.RegexMatch(LiteralRange("a\xC4\x81" "b")));
  // A pattern compiled earlier sees the encoding in force when it matches.
  SetDeploymentTextEncoding(LiteralRange("UTF-8"));
  EXPECT_FALSE(word.RegexMatch(LiteralRange("caf\xC3\xA9 \xE2\x82\xAC")));
}

TEST(RegexTest, DeploymentConversion) {
  DeploymentEncodingGuard cp1252(LiteralRange("windows-1252"));
  EXPECT_EQ(ToDeploymentEncoding(LiteralRange("caf\xC3\xA9")), "caf\xE9");
  EXPECT_EQ(ToDeploymentEncoding(TextRange("a\0b", 3)), "a");  // ends at the first zero byte
  SetDeploymentTextEncoding(LiteralRange("US-ASCII"));
  EXPECT_EQ(ToDeploymentEncoding(LiteralRange("caf\xC3\xA9")), "caf?");
}

TEST(RegexTest, EscapeMetacharacters) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {{"a.b", "a\\.b"}, {"(x)", "\\(x\\)"}, {"\\", "\\\\"}, {"[a]{1}", "\\[a]\\{1}"},
                {".[{()\\*+?|^$", "\\.\\[\\{\\(\\)\\\\\\*\\+\\?\\|\\^\\$"}, {"plain", "plain"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeRegexText(CStringRange(c.in)), c.out);
    RegexPattern literal(StringRange(EscapeRegexText(CStringRange(c.in))));
    EXPECT_TRUE(literal.RegexMatch(CStringRange(c.in)));
  }
}

TEST(LowerCaseUtf8Test, RootLocaleCaseMapping) {
  EXPECT_EQ(LowerCaseUtf8(LiteralRange("\xC3\x84" "B")).Str(), "\xC3\xA4" "b");
  EXPECT_EQ(LowerCaseUtf8(TextRange()).Str(), "");
  EXPECT_EQ(LowerCaseUtf8(LiteralRange("I\xCC\x87")).Str(), "i\xCC\x87");  // no Turkish rules in the root locale
  // U+0130 lower-cases to two characters, longer than the input.
  EXPECT_EQ(LowerCaseUtf8(LiteralRange("\xC4\xB0")).Str(), "i\xCC\x87");
  const std::string longUpper(500, 'Q');
  EXPECT_EQ(LowerCaseUtf8(StringRange(longUpper)).Str(), std::string(500, 'q'));
}

}  // namespace
