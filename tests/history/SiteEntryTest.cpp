#include <gtest/gtest.h>

#include "history/SiteEntry.h"

TEST(SiteEntryTest, NewEntryDefaults) {
  const SiteEntry entry;
  EXPECT_EQ(entry.Flag, AutoUString<UTF8>("A"));
  EXPECT_EQ(entry.Name, AutoUString<UTF8>("***INVALID**"));
  EXPECT_EQ(entry.Version, 0);
  EXPECT_TRUE(entry.GatherDate.IsNull());
  EXPECT_FALSE(entry.ForceFullGather || entry.Gathered || entry.Seen || entry.ContentChanged || entry.Deleted ||
               entry.WebUISite || entry.OtherSite);
}

TEST(SiteEntryTest, SiteMapFromRequestTakesTheLaterListForASharedAddress) {
  RequestSiteMap sites;
  sites[AutoUString<UTF8>("http://b.invalid/s")] = 4;
  sites[AutoUString<UTF8>("http://a.invalid/%7Eshared")] = 1;
  RequestSiteMap webUI;
  webUI[AutoUString<UTF8>("http://a.invalid/~shared")] = 9;
  webUI[AutoUString<UTF8>("http://c.invalid/w")] = 4000000000u;

  const SiteMap map = BuildSiteMapFromRequest(sites, webUI);
  ASSERT_EQ(map.size(), 3u);
  const SiteEntry& shared = map.at(CompactText("http://a.invalid/%7Eshared"));
  EXPECT_EQ(shared.Version, 9);
  EXPECT_EQ(shared.Name, AutoUString<UTF8>("http://a.invalid/~shared"));
  EXPECT_EQ(map.begin()->first, AutoUString<UTF8>("http://a.invalid/%7Eshared")) << "the first form stays the key";
  for (const auto& [url, entry] : map) {
    SCOPED_TRACE(url.Str());
    EXPECT_EQ(entry.Flag, AutoUString<UTF8>("A"));
    EXPECT_EQ(entry.SiteId, 0u);
  }
  // The unsigned version survives the signed field and back.
  EXPECT_EQ(static_cast<std::uint32_t>(map.at(CompactText("http://c.invalid/w")).Version), 4000000000u);
}
