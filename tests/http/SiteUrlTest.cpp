#include <gtest/gtest.h>

#include <string>

#include "http/CustomSiteName.h"
#include "http/SiteUrl.h"
#include "http/URL.h"
#include "platform/RequirementFailure.h"
#include "support/LogCapture.h"
#include "text/CharacterSets.h"

namespace {

TEST(SiteNamesTest, KindsByName) {
  const struct {
    const char* name;
    bool action, repository, operatorSite, mailbox, custom;
  } kCases[] = {
      {"actionsite", true, false, false, false, false},
      {"ActionSite", false, false, false, false, false},  // letter case counts
      {"repositorysite", false, true, false, false, false},
      {"opsite", false, false, false, false, false},  // a prefix alone is no name
      {"opsite7", false, false, true, false, false},
      {"mailboxsite", false, false, false, false, false},
      {"mailboxsite12", false, false, false, true, false},
      {"CustomSite_", false, false, false, false, false},
      {"CustomSite_x", false, false, false, false, true},
      {"customsite_x", false, false, false, false, false},
      {"", false, false, false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const TextRange name = CStringRange(c.name);
    EXPECT_EQ(IsActionSiteName(name), c.action);
    EXPECT_EQ(IsRepositorySiteName(name), c.repository);
    EXPECT_EQ(IsOperatorSiteName(name), c.operatorSite);
    EXPECT_EQ(IsMailboxSiteName(name), c.mailbox);
    EXPECT_EQ(IsCustomSiteName(name), c.custom);
  }
  EXPECT_EQ(ActionSiteName().Str(), "actionsite");
  EXPECT_EQ(OperatorSiteName(7).Str(), "opsite7");
  EXPECT_EQ(OperatorSiteName(4294967295u).Str(), "opsite4294967295");
  EXPECT_EQ(MailboxSiteName(0).Str(), "mailboxsite0");
  EXPECT_EQ(MailboxSiteName(4294967296ull * 3 + 5).Str(), "mailboxsite12884901893");
}

TEST(SiteUrlTest, TheSiteNameAndTheKindOfSite) {
  const struct {
    const char* url;
    const char* name;
    bool action, custom, operatorSite, external, repository;
  } kCases[] = {
      {"http://server:52311/cgi-bin/qxgather.exe/actionsite", "actionsite", true, false, false, false, false},
      {"http://server:52311/cgi-bin/qxgather.exe/opsite3", "opsite3", false, false, true, false, false},
      {"http://server:52311/cgi-bin/qxgather.exe/mailboxsite9", "mailboxsite9", false, false, false, false, false},
      {"http://server:52311/cgi-bin/qxgather.exe/CustomSite_Tools", "CustomSite_Tools", false, true, false, false, false},
      {"http://server:52311/cgi-bin/qxgather.exe/repositorysite", "repositorysite", false, false, false, true, true},
      {"http://sync.example.invalid/cgi-bin/gather.exe/patches;v=2?x=1#f", "patches;v=2", false, false, false, true,
       false},
      {"http://sync.example.invalid", "", false, false, false, false, false},
      {"http://sync.example.invalid/", "", false, false, false, false, false},
      {"", "", false, false, false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    const SiteUrl site(CStringRange(c.url));
    EXPECT_EQ(site.SiteName().Str(), c.name);
    EXPECT_EQ(site.IsActionSite(), c.action);
    EXPECT_EQ(site.IsCustomSite(), c.custom);
    EXPECT_EQ(site.IsOperatorSite(), c.operatorSite);
    EXPECT_EQ(site.IsExternalSite(), c.external);
    EXPECT_EQ(site.IsRepositorySite(), c.repository);
  }
  const URLInfo parsed(LiteralRange("https://a.example.invalid/x/actionsite"));
  EXPECT_TRUE(SiteUrl(parsed).IsActionSite());
}

TEST(SiteUrlTest, ReplacingTheSiteName) {
  const struct {
    const char* url;
    const char* name;
    const char* result;
  } kCases[] = {
      {"http://server:52311/cgi-bin/qxgather.exe/CustomSite_Old", "CustomSite_New",
       "http://server:52311/cgi-bin/qxgather.exe/CustomSite_New"},
      {"https://user@server/a/b/site?query=1#fragment", "other", "https://user@server/a/b/other"},
      {"http://server", "actionsite", "http://server/actionsite"},
      {"http://server/a/b/", "c", "http://server/a/b/c"},
      {"http://server/a/old", "with blank", "http://server/a/with%20blank"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(SiteUrl(CStringRange(c.url)).ReplaceSiteName(CStringRange(c.name)).Str(), c.result);
  }
}

class CustomSiteNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = DeploymentTextEncoding().NameStr();
    SetDeploymentTextEncoding(LiteralRange("windows-1252"));
  }
  void TearDown() override { SetDeploymentTextEncoding(StringRange(previous_)); }

  std::string previous_;
};

TEST_F(CustomSiteNameTest, SiteNamesInTheDeploymentEncoding) {
  const struct {
    const char* name;
    const char* siteName;
  } kCases[] = {
      {"My Patches", "CustomSite_My_Patches"},
      {"Zo\xC3\xAB's Site", "CustomSite_Zo-eb-27s_Site"},
      {"a-b.c", "CustomSite_a-2db-2ec"},
      {"", "CustomSite_"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MakeCustomSiteName(CStringRange(c.name)).Str(), c.siteName);
    const CustomSiteName custom(CStringRange(c.name));
    EXPECT_EQ(custom.Name().Str(), c.name);
    EXPECT_EQ(custom.SiteName().Str(), c.siteName);
  }
  // A character windows-1252 cannot hold.
  EXPECT_THROW(MakeCustomSiteName(LiteralRange("\xD0\x96")), CharacterSetResult);
}

TEST_F(CustomSiteNameTest, LongNamesAreCut) {
  LogCapture log({"critical"});
  const std::string forty(40, 'n');
  EXPECT_EQ(MakeCustomSiteName(StringRange(forty)).Str(), "CustomSite_" + std::string(32, 'n'));
  EXPECT_TRUE(log.Contains("critical:REQUIREMENT FAILURE: Custom site name <" + forty +
                           "> size <40-40> exceeds <32>. (CustomSiteName:47)"));
  // 32 characters that each take three after encoding: shortened a whole character at a time
  // until the site name has at most 64 characters.
  std::string dots;
  for (int i = 0; i < 32; ++i) dots += "\xC3\xA9";  // é, "-e9"
  const AutoUString<UTF8> shortened = MakeCustomSiteName(StringRange(dots));
  EXPECT_EQ(shortened.Str(), "CustomSite_" + [] {
    std::string s;
    for (int i = 0; i < 17; ++i) s += "-e9";
    return s;
  }());
  EXPECT_NO_THROW(CustomSiteName(StringRange(dots)));
}

TEST_F(CustomSiteNameTest, InvalidNamesGetASiteNameButNoCustomSiteName) {
  for (const char* bad : {"ends with blank ", "a \"quote\"", "line\nfeed", "thirty-three characters long name"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsValidSiteName(CStringRange(bad)));
    EXPECT_NO_THROW(MakeCustomSiteName(CStringRange(bad)));
    try {
      CustomSiteName custom{CStringRange(bad)};
      ADD_FAILURE() << "accepted";
    } catch (const RequirementFailure& e) {
      EXPECT_EQ(e.Text().Str(), "Requirement failure at CustomSiteName: 125 (IsValidSiteName( m_siteName ))");
    }
  }
  EXPECT_TRUE(IsValidSiteName(StringRange(std::string(32, 'x'))));
}

}  // namespace
