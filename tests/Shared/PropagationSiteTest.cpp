/*
 * Exercises PropagationSite and PropagationSiteSet: the order and equality the set uses, which
 * accessor each kind of site allows, how a site becomes a site name against a Masthead's operator
 * numbers, and how IssuingFields picks the site that issued an object. Listed turns a set into
 * "kind:name" strings, so a whole ordering can be checked in one expectation. The expected list
 * shows the master site as kind 0, operator sites as 1, custom sites as 2, mailbox sites as 3, and
 * custom sites built with the metadata flag as 4.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Store/DatabaseObject.h"
#include "Shared/Store/IssuingFields.h"
#include "Shared/Store/PropagationSite.h"
#include "platform/RequirementFailure.h"
#include "signing/Masthead.h"

namespace {

// "kind:name" of each site of the set, in iteration order.
std::vector<std::string> Listed(const PropagationSiteSet& set) {
  std::vector<std::string> out;
  for (const PropagationSite& site : set) {
    // Only the name that fits the site's kind is read, since an accessor of another kind fails a
    // requirement. The master site keeps an empty name, which is why its entry reads "0:".
    std::string name;
    if (site.IsOperator()) name = site.GetOperatorName().Str();
    if (site.IsCustom()) name = site.GetCustomSiteName().Str();
    if (site.SiteType() == PropagationSite::Mailbox) name = std::to_string(site.GetMailboxComputer());
    out.push_back(std::to_string(site.SiteType()) + ":" + name);
  }
  return out;
}

// Duplicates are dropped by the site ordering, not by spelling. "APPS" and "BOB" compare equal to
// "Apps" and "bob", and the spelling added first is the one kept. Sites sort by kind first, then
// names without case ("alice" before "bob"), then mailbox computers as unsigned numbers. Adding
// the master site twice also leaves one entry.
TEST(PropagationSiteTest, SetHoldsEachSiteOnceInSiteOrder) {
  PropagationSiteSet set;
  set.Add(PropagationSite::MailboxSite(12));
  set.Add(PropagationSite(CustomSiteName(LiteralRange("Apps")), true));
  set.Add(PropagationSite(CustomSiteName(LiteralRange("Apps"))));
  set.Add(PropagationSite(CustomSiteName(LiteralRange("APPS"))));  // the same site as Apps
  set.Add(PropagationSite(LiteralRange("bob")));
  set.Add(PropagationSite(LiteralRange("BOB")));
  set.Add(PropagationSite(LiteralRange("alice")));
  set.Add(PropagationSite());
  set.Add(PropagationSite());
  set.Add(PropagationSite::MailboxSite(3));
  set.Add(PropagationSite::MailboxSite(4000000000u));  // unsigned order
  EXPECT_EQ(Listed(set), (std::vector<std::string>{"0:", "1:alice", "1:bob", "2:Apps", "3:3", "3:12", "3:4000000000",
                                                   "4:Apps"}));
}

// Custom names compare without case, and a name that is a prefix of another sorts before it, so
// "App" < "apps". Two names that differ only in case are neither less than the other, yet their
// site names still differ. The ordering ignores case, but the generated site name keeps the
// spelling.
TEST(PropagationSiteTest, PrefixSortsFirstAndCustomSiteNameTakesNoPart) {
  const PropagationSite shorter(CustomSiteName(LiteralRange("App")));
  const PropagationSite longer(CustomSiteName(LiteralRange("apps")));
  EXPECT_TRUE(shorter < longer);
  EXPECT_FALSE(longer < shorter);
  const PropagationSite a(CustomSiteName(LiteralRange("Lab One")));
  const PropagationSite b(CustomSiteName(LiteralRange("LAB ONE")));
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_NE(a.GetCustomSiteSiteName().Str(), b.GetCustomSiteSiteName().Str());
}

TEST(PropagationSiteTest, AccessorsRefuseOtherKinds) {
  const struct {
    const char* what;
    PropagationSite site;
    int accessor;  // 0 operator name, 1 custom site name, 2 mailbox computer
    const char* requirement;
  } kCases[] = {
      {"master site's operator", PropagationSite(), 0, "m_siteType == Operator"},
      {"operator's custom name", PropagationSite(LiteralRange("bob")), 1,
       "m_siteType == Custom || m_siteType == CustomWithMetadata"},
      {"custom site's computer", PropagationSite(CustomSiteName(LiteralRange("x"))), 2, "m_siteType == Mailbox"},
      {"mailbox's operator", PropagationSite::MailboxSite(1), 0, "m_siteType == Operator"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each accessor throws RequirementFailure for a site of another kind. The failure text carries
    // the checked condition, which each case matches as a substring.
    try {
      if (c.accessor == 0) c.site.GetOperatorName();
      if (c.accessor == 1) c.site.GetCustomSiteName();
      if (c.accessor == 2) c.site.GetMailboxComputer();
      ADD_FAILURE() << "no failure";
    } catch (const RequirementFailure& e) {
      EXPECT_NE(e.Text().Str().find(c.requirement), std::string::npos) << e.Text().Str();
    }
  }
}

// Operator sites are named "opsite" plus the operator's Masthead number, found without regard to
// case, and an operator the Masthead lacks gets 0. Custom sites, with or without metadata, get
// "CustomSite_" plus the name with its space turned into an underscore. Mailbox sites append the
// computer number, and the master site is "actionsite".
TEST(PropagationSiteTest, SiteNamesUseTheMastheadOperatorNumbers) {
  Masthead masthead;
  masthead.AddOperator(4, LiteralRange("Bob Smith"), LiteralRange("operator"), LiteralRange("bob"), true, false);
  masthead.AddOperator(9, LiteralRange("Eve"), LiteralRange("operator"), LiteralRange("eve"), true, false);
  const CustomSiteName apps(LiteralRange("My Apps"));
  const struct {
    const char* what;
    PropagationSite site;
    const char* name;
  } kCases[] = {
      {"master action site", PropagationSite(), "actionsite"},
      {"listed operator, other case", PropagationSite(LiteralRange("EVE")), "opsite9"},
      {"listed operator", PropagationSite(LiteralRange("bob")), "opsite4"},
      {"operator the list lacks", PropagationSite(LiteralRange("mallory")), "opsite0"},
      {"custom site", PropagationSite(apps), "CustomSite_My_Apps"},
      {"custom site with metadata", PropagationSite(apps, true), "CustomSite_My_Apps"},
      {"mailbox", PropagationSite::MailboxSite(1234567), "mailboxsite1234567"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SiteNameOf(c.site, masthead).Str(), c.name);
  }
}

TEST(PropagationSiteTest, IssuingSiteFollowsTheIssuingFields) {
  IssuingFields master;
  // A default IssuingFields gives the master action site; setting isOperatorSite makes the issuer
  // text the operator name.
  EXPECT_TRUE(master.IssuingSite().IsMasterActionSite());

  IssuingFields operatorSite;
  operatorSite.isOperatorSite = true;
  operatorSite.issuer = AutoUString<UTF8>(LiteralRange("bob"));
  EXPECT_EQ(operatorSite.IssuingSite().GetOperatorName().Str(), "bob");

  // A custom site wins over the operator flag, and is never the metadata kind.
  IssuingFields custom = operatorSite;
  // The copy keeps isOperatorSite set, so this case shows that hasCustomSite takes precedence over
  // it.
  custom.hasCustomSite = true;
  custom.customSite = CustomSiteName(LiteralRange("Apps"));
  const PropagationSite site = custom.IssuingSite();
  EXPECT_EQ(site.SiteType(), PropagationSite::Custom);
  EXPECT_EQ(site.GetCustomSiteName().Str(), "Apps");
  EXPECT_EQ(site.GetCustomSiteSiteName().Str(), "CustomSite_Apps");
}

}  // namespace
