/*
 * Checks that SiteUrl takes the site name from the last path segment of the URL and derives its
 * kind flags from that name alone, one table row per name.
 */
#include <gtest/gtest.h>

#include "http/SiteUrl.h"

namespace {

// Per the rows: "actionsite" is an action site; "opsite" with digits after it is an operator site,
// while bare "opsite" is external; "CustomSite_" with a suffix is custom, while without one it is
// external; "mailboxsite12" has no flag; "repositorysite" is both external and a repository;
// "Updates" is external; and a URL without a path gives an empty name and no flags.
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

}  // namespace
