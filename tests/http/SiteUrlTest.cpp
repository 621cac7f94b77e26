#include <gtest/gtest.h>

#include "http/SiteUrl.h"
#include "http/URL.h"

namespace {

TEST(SiteUrlTest, SiteKindsFromTheLastPathSegment) {
  const struct {
    const char* url;
    const char* name;
    bool action, custom, op, external, repository;
  } kCases[] = {
      {"http://server.invalid:52311/cgi-bin/qxgather.exe/actionsite", "actionsite", true, false, false, false, false},
      {"http://server.invalid/cgi-bin/qxgather.exe/opsite7", "opsite7", false, false, true, false, false},
      {"http://server.invalid/cgi-bin/qxgather.exe/opsite", "opsite", false, false, false, true, false},
      {"http://server.invalid/cgi-bin/qxgather.exe/CustomSite_Apps", "CustomSite_Apps", false, true, false, false, false},
      {"http://server.invalid/cgi-bin/qxgather.exe/CustomSite_", "CustomSite_", false, false, false, true, false},
      {"http://server.invalid/cgi-bin/qxgather.exe/mailboxsite12", "mailboxsite12", false, false, false, false, false},
      {"http://server.invalid/cgi-bin/qxgather.exe/repositorysite", "repositorysite", false, false, false, true, true},
      {"http://content.invalid/cgi-bin/gather.exe/Updates", "Updates", false, false, false, true, false},
      {"http://server.invalid", "", false, false, false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    const SiteUrl site(CStringRange(c.url));
    EXPECT_EQ(site.SiteName().Str(), c.name);
    EXPECT_EQ(site.IsActionSite(), c.action);
    EXPECT_EQ(site.IsCustomSite(), c.custom);
    EXPECT_EQ(site.IsOperatorSite(), c.op);
    EXPECT_EQ(site.IsExternalSite(), c.external);
    EXPECT_EQ(site.IsRepositorySite(), c.repository);
  }
}

TEST(SiteUrlTest, SiteNamesOfOperatorsAndComputers) {
  EXPECT_EQ(ActionSiteName().Str(), "actionsite");
  EXPECT_EQ(OperatorSiteName(7).Str(), "opsite7");
  EXPECT_EQ(OperatorSiteName(4294967295u).Str(), "opsite4294967295");
  EXPECT_EQ(MailboxSiteName(0).Str(), "mailboxsite0");
  // A computer ID is not cut to 32 bits.
  EXPECT_EQ(MailboxSiteName(4294967296ull * 3 + 5).Str(), "mailboxsite12884901893");
  EXPECT_TRUE(IsOperatorSiteName(OperatorSiteName(0).Range_()));
  EXPECT_TRUE(IsMailboxSiteName(MailboxSiteName(1).Range_()));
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

}  // namespace
