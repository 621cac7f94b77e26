/*
 * Checks SiteEntry's defaults and how BuildSiteMapFromRequest merges the two request lists into
 * one SiteMap. Also checks that the map finds equivalent URL forms at several key lengths, and
 * that FilterValues is made on first use and copied deep.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "history/SiteEntry.h"

TEST(SiteEntryTest, NewEntryDefaults) {
  const SiteEntry entry;
  // A new entry starts with flag A, a placeholder name, version 0, no gather date and every
  // boolean mark false.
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
  // 4000000000 exceeds the largest signed 32-bit value, so the signed Version holds it as a
  // negative number, and a cast back must restore it.
  webUI[AutoUString<UTF8>("http://c.invalid/w")] = 4000000000u;

  // The shared address appears in both lists in different forms. The web list, read later,
  // supplies version 9 and the name, but the key keeps the sites list's %7E form because that form
  // was inserted first.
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

TEST(SiteEntryTest, SiteMapFindsEquivalentFormsOfShortAndLongAddresses) {
  const std::string longPath(90, 'p');
  // Inline, just past inline, and far past it.
  const std::vector<std::string> urls = {"http://a/~", "http://b.invalid/~x", "http://c.invalid/~" + longPath};
  const std::vector<std::string> forms = {"http://a/%7E", "http://b.invalid/%7ex", "http://c.invalid/%7E" + longPath};
  SiteMap map;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    map[CompactText(ViewRange(urls[i]))].SiteId = static_cast<std::uint32_t>(i + 1);
  }
  for (std::size_t i = 0; i < forms.size(); ++i) {
    SCOPED_TRACE(forms[i]);
    const auto found = map.find(ViewRange(forms[i]));
    ASSERT_NE(found, map.end());
    EXPECT_EQ(found->second.SiteId, i + 1);
    EXPECT_EQ(found->first.Str(), urls[i]) << "the key keeps the form it was added with";
  }
  // Here the character itself differs, not just its encoding, so nothing matches.
  EXPECT_EQ(map.find(ViewRange("http://a/~y")), map.end());
}

TEST(SiteEntryTest, FilterValuesAreMadeOnTheFirstValueAndCopiedDeep) {
  SiteEntry entry;
  // Get on an entry that was never given values reads as an empty source list.
  EXPECT_TRUE(entry.FilterValues.Get().Sources.empty());
  entry.FilterValues.Made().AddSourceText(LiteralRange("Vendor"));
  // The copy owns its own values: adding to it leaves the original at one source.
  SiteEntry copy = entry;
  copy.FilterValues.Made().AddSourceText(LiteralRange("Other"));
  EXPECT_EQ(entry.FilterValues.Get().Sources.size(), 1u);
  EXPECT_EQ(copy.FilterValues.Get().Sources.size(), 2u);
  // Assignment copies deep too, bringing the copy back to the original's single source.
  copy = entry;
  EXPECT_EQ(copy.FilterValues.Get().Sources.size(), 1u);
  // Clear empties only the copy's values.
  copy.FilterValues.Clear();
  EXPECT_TRUE(copy.FilterValues.Get().Sources.empty());
  EXPECT_EQ(entry.FilterValues.Get().Sources.size(), 1u);
}
