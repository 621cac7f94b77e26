/*
 * Tests OTSiteMapHolder against a real history database. The areas covered are the default support
 * site, loading and saving the SITES table, and reading site list files that set flags. Further
 * tests cover writing the list back grouped and sorted with duplicate names numbered, parsing the
 * web-console list and writing the filter list. The fixture opens the holder on HistoryTest's
 * database and resets it before the base tear-down. ReadList turns the two exceptions the list
 * reader raises into text, so case tables can compare them. The last test checks that replacing a
 * list writes a new file and keeps the earlier one as a backup.
 */
#include "history/OTSiteMapHolder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "HistoryTestSupport.h"
#include "history/DefaultSiteAddresses.h"
#include "platform/FileErrors.h"
#include "platform/FileLocation.h"
#include "support/FolderSeams.h"

namespace {

using Strings = std::vector<std::string>;

// The default addresses the holder seeds and writes, read from the same source so the tests never
// restate them.
std::string SupportUrl() { return DefaultSiteAddresses().supportSiteGather.Str(); }
std::string CommonUrl() { return DefaultSiteAddresses().webUICommonSiteGather.Str(); }

class SiteMapTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    holder_.OpenDatabase(ViewRange(path_), false);
  }
  void TearDown() override {
    holder_.Database.Reset();
    HistoryTest::TearDown();
  }
  // at throws for a URL that is not held, so a test that names an absent site fails instead of
  // adding one.
  SiteEntry& Site(const std::string& url) { return holder_.Sites.at(CompactText(ViewRange(url))); }
  void Add(const std::string& url, const std::string& name, bool webUI = false) {
    // Every site added this way gets flag N.
    holder_.AddSite(ViewRange(url), ViewRange(name), LiteralRange("N"), webUI);
  }
  // The site list file with the lines, read into the map; the text of what it raised, else "".
  std::string ReadList(const std::string& text) {
    WriteWholeFile(dir_ / "list.txt", text);
    try {
      holder_.ReadSiteList(FileLocation(dir_ / "list.txt"));
      return "";
    } catch (const BadSite& error) {
      return "BadSite:" + error.Text().Str();
    } catch (const BadFlag& error) {
      return "BadFlag:" + error.Text().Str();
    }
  }

  OTSiteMapHolder holder_;
};

TEST_F(SiteMapTest, ANewHolderHoldsOnlyTheSupportSite) {
  ASSERT_EQ(holder_.Sites.size(), 1u);
  EXPECT_EQ(Site(SupportUrl()).SiteId, 1u);
  EXPECT_EQ(Site(SupportUrl()).Flag.Str(), "A");
  EXPECT_EQ(Site(SupportUrl()).Name.Str(), "QXL Support");
  EXPECT_TRUE(holder_.HasNoSites());
  EXPECT_FALSE(holder_.HasSitesToGather());  // nothing was loaded
  EXPECT_FALSE(holder_.NeedsSave());

  // A URL already held keeps its entry; only the web-console mark can be added.
  EXPECT_FALSE(holder_.AddSite(ViewRange(SupportUrl()), LiteralRange("Other"), LiteralRange("N"), true));
  EXPECT_EQ(Site(SupportUrl()).Name.Str(), "QXL Support");
  EXPECT_TRUE(Site(SupportUrl()).WebUISite);
  // A new URL returns true and takes the next identifier after the support site's 1.
  EXPECT_TRUE(holder_.AddSite(LiteralRange("http://a.example.invalid/x"), LiteralRange("A"), LiteralRange("N"), false));
  EXPECT_EQ(Site("http://a.example.invalid/x").SiteId, 2u);
  EXPECT_FALSE(holder_.HasNoSites());
}

TEST_F(SiteMapTest, RowsLoadAndSaveBack) {
  holder_.LoadFromDB(true, false, false, false);
  EXPECT_FALSE(holder_.Loaded);  // an empty table
  // The values are in the order the later select names them: URL, id, name, version, gather date
  // in seconds, web mark and other mark.
  Exec("insert into SITES values ('http://a.example.invalid/a', 7, 'Alpha', 12, 1700000000, 0, 0)");
  Exec("insert into SITES values ('http://b.example.invalid/b', 3, 'Beta', 0, NULL, 1, 0)");
  Exec("insert into SITES values ('http://c.example.invalid/c', 4, 'Gamma', 2, 5, 0, 1)");
  holder_.LoadFromDB(true, false, false, false);
  EXPECT_TRUE(holder_.Loaded);
  // LastSiteId becomes the largest stored id, 7, so the next site added gets 8.
  EXPECT_EQ(holder_.LastSiteId, 7u);
  // Loaded sites take flag N whatever the table holds.
  EXPECT_EQ(Site("http://a.example.invalid/a").Flag.Str(), "N");
  // Stored seconds become microseconds: 1700000000 times 1000000.
  EXPECT_EQ(*Site("http://a.example.invalid/a").GatherDate, 1700000000LL * 1000000);
  EXPECT_FALSE(Site("http://b.example.invalid/b").GatherDate);
  EXPECT_TRUE(Site("http://b.example.invalid/b").WebUISite);
  EXPECT_TRUE(Site("http://c.example.invalid/c").OtherSite);
  // An equivalent form of a stored URL finds the stored site.
  EXPECT_EQ(holder_.Sites.count(AutoUString<UTF8>("http://a.example.invalid/%61")), 1u);
  Add("http://d.example.invalid/d", "Delta");
  EXPECT_EQ(Site("http://d.example.invalid/d").SiteId, 8u);

  // Half a second later than the loaded date; the saved row still reads 1700000000, because only
  // whole seconds are stored.
  Site("http://a.example.invalid/a").GatherDate = NullOr<std::int64_t>(1700000000500000);
  Site("http://c.example.invalid/c").Deleted = true;
  holder_.Changed = true;
  ASSERT_TRUE(holder_.NeedsSave());
  holder_.SaveToDB(true, false);
  EXPECT_FALSE(holder_.Changed);
  // The rows are ordered by id: support 1, Beta 3, Alpha 7, Delta 8. Gamma has no row because it
  // was marked deleted.
  EXPECT_EQ(Rows("select URL, SITEID, SiteName, Version, GatherDate, WebUISite, OtherSite from SITES order by SITEID"),
            (Strings{SupportUrl() + "|1|QXL Support|0||0|0", "http://b.example.invalid/b|3|Beta|0||1|0",
                     "http://a.example.invalid/a|7|Alpha|12|1700000000|0|0",
                     "http://d.example.invalid/d|8|Delta|0||0|0"}));
  // A deleted site leaves the table but stays in the map.
  EXPECT_EQ(holder_.Sites.count(AutoUString<UTF8>("http://c.example.invalid/c")), 1u);
}

TEST_F(SiteMapTest, AnIdentifierOutOfRangeStopsTheLoad) {
  // 4294967296 does not fit 32 bits, so the load throws std::out_of_range.
  Exec("insert into SITES values ('http://a.example.invalid/a', 4294967296, 'Alpha', 1, NULL, 0, 0)");
  EXPECT_THROW(holder_.LoadFromDB(true, false, false, false), std::out_of_range);
}

TEST_F(SiteMapTest, SiteListLinesSetFlags) {
  Exec("insert into SITES values ('http://a.example.invalid/a', 2, 'Alpha', 12, 1700000000, 0, 0)");
  Exec("insert into SITES values ('http://b.example.invalid/b', 3, 'Beta', 0, NULL, 0, 0)");
  // Each case starts from the two stored sites reloaded with flag N. It then compares what the
  // list raised, each site's flag, Alpha's forced-gather mark and the console messages. R sets A
  // with force, and a later N line after Q keeps the force. D needs a gathered site: Alpha has
  // version 12, Beta has 0. Lines before a bad flag still take effect, which is why Beta ends as
  // G.
  const struct {
    const char* name;
    std::string text;
    std::string raised;
    std::string alphaFlag;
    bool alphaForced;
    std::string betaFlag;
    Strings messages;
  } kCases[] = {
      {"blanks around the fields", "  A  ::  Alpha \t::  http://a.example.invalid/a  \r\nG::Beta::http://b.example.invalid/b\r\n",
       "", "A", false, "G", {}},
      {"comments, R and an equivalent URL", "# R::x::y\r\nR::Alpha::http://a.example.invalid/%61\r\n", "", "A", true, "N", {}},
      {"Q, then a later line keeps the force", "Q::Alpha::http://a.example.invalid/a\r\nN::Alpha::http://a.example.invalid/a",
       "", "N", true, "N", {}},
      {"D for a gathered site, empty name", "D::::http://a.example.invalid/a\r\n", "", "D", false, "N", {}},
      {"lines of the wrong shape are reported and skipped",
       "A::Alpha\r\n\r\nA::x::y::z\r\nG::Beta::http://b.example.invalid/b\r\n", "", "N", false, "G",
       {"message:Site List file contains line of invalid format: A::Alpha.",
        "message:Site List file contains line of invalid format: .",
        "message:Site List file contains line of invalid format: A::x::y::z."}},
      {"a lower-case flag", "G::Beta::http://b.example.invalid/b\r\na::Alpha::http://a.example.invalid/a\r\n",
       "BadFlag:Unknown flag: a specified for the site [Alpha].", "N", false, "G", {}},
      {"D for a site never gathered", "D::Beta::http://b.example.invalid/b\r\n",
       "BadFlag:The site [Beta] has flag D for download only, but not gathered yet.", "N", false, "N", {}},
      {"an unknown site is reported once and the rest of the list applies",
       "A::Nobody::http://z.example.invalid/z\r\nG::Beta::http://b.example.invalid/b\r\n", "", "N", false, "G",
       {"message:Invalid site[Nobody : http://z.example.invalid/z] specified."}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clearing and reloading gives each case the stored flags and no force left over from the case
    // before.
    holder_.Sites.clear();
    holder_.LoadFromDB(true, false, false, false);
    console_.lines.clear();
    EXPECT_EQ(ReadList(c.text), c.raised);
    EXPECT_EQ(Site("http://a.example.invalid/a").Flag.Str(), c.alphaFlag);
    EXPECT_EQ(Site("http://a.example.invalid/a").ForceFullGather, c.alphaForced);
    EXPECT_EQ(Site("http://b.example.invalid/b").Flag.Str(), c.betaFlag);
    EXPECT_EQ(console_.lines, c.messages);
  }
}

TEST_F(SiteMapTest, TheWrittenListGroupsSortsAndReadsBack) {
  Add("http://z.example.invalid/1", "Zulu");
  Add("http://a.example.invalid/2", "Alpha");
  Add("http://b.example.invalid/3", "Alpha");  // the same name: told apart
  Add("http://c.example.invalid/4", "Alpha (2)");
  Add("http://x.example.invalid/5", "Bad::Name");
  Add("http://o.example.invalid/6", "Custom");
  Site("http://o.example.invalid/6").OtherSite = true;
  Add(CommonUrl(), "WebUI Common", true);
  Add("http://w.example.invalid/7", "Console", true);
  Add("http://w.example.invalid/8", "Gone", true);
  Site("http://w.example.invalid/8").Deleted = true;  // leaves the history at the next save
  Add("http://w.example.invalid/9", "Console", true);
  Site("http://w.example.invalid/9").Deleted = true;  // its name is free for the site that stays

  // Ordinary sites come first, sorted by shown name. Alpha (2) belongs to the c site, so the
  // second plain Alpha, b by URL, becomes Alpha (3). The support site is written with G, and
  // Custom, an other site, follows the ordinary ones. Web sites follow the ### line, deleted sites
  // are absent, and the name holding :: is left out with a message.
  ReplaceSiteListFile(holder_, FileLocation(dir_ / "list.txt"));
  EXPECT_EQ(ReadWholeFile(dir_ / "list.txt"),
            "# A: Gather site contents and download files.\r\n"
            "# G: Gather site contents but do not download files.\r\n"
            "# D: Do not gather site contents but download files.\r\n"
            "# R: Force to gather site contents and download files.\r\n"
            "# Q: Force to gather site contents but do not download files.\r\n"
            "# N: Ignore site.\r\n"
            "N::Alpha::http://a.example.invalid/2\r\n"
            "N::Alpha (2)::http://c.example.invalid/4\r\n"
            "N::Alpha (3)::http://b.example.invalid/3\r\n"
            "G::QXL Support::" + SupportUrl() + "\r\n"
            "N::Zulu::http://z.example.invalid/1\r\n"
            "N::Custom::http://o.example.invalid/6\r\n"
            "### WebUI sites\r\n"
            "N::Console::http://w.example.invalid/7\r\n"
            "G::WebUI Common::" + CommonUrl() + "\r\n");
  EXPECT_EQ(console_.lines, Strings{"message:Site [Bad::Name] at http://x.example.invalid/5 is left out of the site "
                                    "list: its name or URL contains \"::\"."});

  // Flags carried over from an edited list replace the defaults.
  SiteListFlags kept;
  // The key uses an equivalent percent-encoded form of the Zulu URL and still matches that site.
  kept[CompactText("http://z.example.invalid/%31")] = CompactText("R");
  ReplaceSiteListFile(holder_, FileLocation(dir_ / "again.txt"), kept);
  // The support site is not in kept, so it keeps its default G.
  const auto flags = ReadSiteListFlags(FileLocation(dir_ / "again.txt"));
  EXPECT_EQ(flags.at(CompactText("http://z.example.invalid/1")).Str(), "R");
  EXPECT_EQ(flags.at(CompactText(ViewRange(SupportUrl()))).Str(), "G");

  // An "N" carries over where a new list would say otherwise, and the last line of a URL holds.
  WriteWholeFile(dir_ / "edited.txt", "N::QXL Support::" + SupportUrl() +
                                          "\r\nA::Zulu::http://z.example.invalid/1\r\n"
                                          "N::Zulu::http://z.example.invalid/%31\r\n");
  // Zulu appears twice, A and then N in another form; the last line, N, is the one carried over.
  // The support site's N replaces its default G.
  ReplaceSiteListFile(holder_, FileLocation(dir_ / "third.txt"),
                      ReadSiteListFlags(FileLocation(dir_ / "edited.txt")));
  const std::string third = ReadWholeFile(dir_ / "third.txt");
  EXPECT_NE(third.find("\r\nN::QXL Support::" + SupportUrl() + "\r\n"), std::string::npos) << third;
  EXPECT_NE(third.find("\r\nN::Zulu::http://z.example.invalid/1\r\n"), std::string::npos) << third;

  // Every written line reads back: names are only shown, sites are found by URL.
  console_.lines.clear();
  // Reading the written list back raises nothing and reports nothing. Zulu's carried-over R reads
  // as flag A with force set, as any R line does.
  EXPECT_EQ(ReadList(ReadWholeFile(dir_ / "again.txt")), "");
  EXPECT_TRUE(console_.lines.empty());
  EXPECT_EQ(Site("http://z.example.invalid/1").Flag.Str(), "A");
  EXPECT_TRUE(Site("http://z.example.invalid/1").ForceFullGather);
  EXPECT_EQ(Site(CommonUrl()).Flag.Str(), "G");
}

TEST_F(SiteMapTest, WebConsoleListLines) {
  const struct {
    const char* name;
    Strings lines;
    std::string raised;
    Strings common;  // "name=url"
    // A [common] header in any letter case sends sites to WebUISites. Any other section, the empty
    // name included, goes to WebUISections under its name. Names and URLs are trimmed, and an
    // empty URL is kept.
    Strings products;
  } kCases[] = {
      {"sections, comments and blanks",
       {"; comment", "", "[COMMON]", "  One  =  http://one.example.invalid/1  ", "[Product]", "P=http://p.example.invalid/",
        "[]", "Q=http://q.example.invalid/", "[common]", "Two=http://two.example.invalid/2", "Empty="},
       "",
       {"Empty=", "One=http://one.example.invalid/1", "Two=http://two.example.invalid/2"},
       {"=Q=http://q.example.invalid/", "Product=P=http://p.example.invalid/"}},
      {"a site before any section", {"; c", "One=http://one.example.invalid/1"},
       "WebUI site list file contains line without section header: One=http://one.example.invalid/1", {}, {}},
      {"an incomplete section header", {"[common"}, "WebUI site list file contains incomplete section header: [common",
       {}, {}},
      {"two equals signs", {"[common]", "A=b=c"}, "WebUI site list file contains line of incorrect format: A=b=c", {}, {}},
      {"equivalent forms of one URL: the first form, the last name",
       {"[common]", "A=http://x.example.invalid/%7Eu", "Z=http://a.example.invalid/", "B=http://x.example.invalid/~u",
        "[P]", "C=http://y.example.invalid/", "D=http://y.example.invalid/"},
       "",
       {"Z=http://a.example.invalid/", "B=http://x.example.invalid/%7Eu"},
       {"P=D=http://y.example.invalid/"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    OTSiteMapHolder holder;
    std::string raised;
    try {
      // The holder keeps the current section between calls, so lines must be fed in file order.
      for (const std::string& line : c.lines) ParseWebUISiteList(holder, ViewRange(line));
    } catch (const BadFlag& error) {
      raised = error.Text().Str();
    }
    EXPECT_EQ(raised, c.raised);
    // After a raise, the lists are not compared.
    if (!raised.empty()) continue;
    Strings common;
    // Order follows URL: in the last case Z's a.example URL comes before B's x.example one.
    for (const auto& site : holder.WebUISites) common.push_back(site.Name().Str() + "=" + site.Url().Str());
    EXPECT_EQ(common, c.common);
    Strings products;
    for (const auto& [section, map] : holder.WebUISections)
      for (const auto& site : map) products.push_back(section + "=" + site.Name().Str() + "=" + site.Url().Str());
    EXPECT_EQ(products, c.products);
  }
}

TEST_F(SiteMapTest, SitesOfOneShownNameAreNumberedInUrlOrder) {
  // The first listed site keeps the name, even after one left out; numbers skip the names other
  // sites have as their own; a name with a control character is numbered as it is shown.
  Add("http://a.example.invalid/\x01", "Dup");  // left out: its URL holds a control character
  Add("http://b.example.invalid/1", "Dup");
  Add("http://c.example.invalid/2", "Dup");
  Add("http://d.example.invalid/3", "Dup (2)");
  Add("http://e.example.invalid/4", "Dup");
  Add("http://f.example.invalid/5", "Dup (4)");
  // A name holding a control byte is written with the escape \x07, and the number follows the
  // escaped form.
  Add("http://g.example.invalid/6", "Bell\x07");
  Add("http://h.example.invalid/7", "Bell\x07");
  Add("http://i.example.invalid/8", "Dup", true);  // another group: a name of its own
  ReplaceSiteListFile(holder_, FileLocation(dir_ / "list.txt"));
  const std::string text = ReadWholeFile(dir_ / "list.txt");
  // The Dup sites b, c and e are numbered in URL order. b keeps Dup. The numbers 2 and 4 are
  // skipped because d and f hold them as their own names, so c gets (3) and e gets (5). Lines are
  // then sorted by the name as shown.
  EXPECT_EQ(text.substr(text.find("N::")),
            "N::Bell\\x07::http://g.example.invalid/6\r\n"
            "N::Bell\\x07 (2)::http://h.example.invalid/7\r\n"
            "N::Dup::http://b.example.invalid/1\r\n"
            "N::Dup (2)::http://d.example.invalid/3\r\n"
            "N::Dup (3)::http://c.example.invalid/2\r\n"
            "N::Dup (4)::http://f.example.invalid/5\r\n"
            "N::Dup (5)::http://e.example.invalid/4\r\n"
            "G::QXL Support::" + SupportUrl() + "\r\n"
            "### WebUI sites\r\n"
            "N::Dup::http://i.example.invalid/8\r\n");
  // One message only, for the site left out over its URL.
  ASSERT_EQ(console_.lines.size(), 1u);
  EXPECT_NE(console_.lines[0].find("its URL contains a control character"), std::string::npos);
}

TEST_F(SiteMapTest, FixedWebConsoleSitesLieBesideTheCommonSite) {
  const std::string common = CommonUrl();
  // Everything up to and including the last slash of the common site's URL.
  const std::string base = common.substr(0, common.rfind('/') + 1);
  EXPECT_EQ(WebUIPatchSiteURL().Str(), base + "webui-patch");
  EXPECT_EQ(WebUISoftwareDistributionSiteURL().Str(), base + "webui-swdist");
}

TEST_F(SiteMapTest, FolderNamesNeverComeFromDisplayNames) {
  SiteEntry entry;
  entry.Name.Assign(LiteralRange("../../etc"));
  entry.SiteId = 12;
  // A nonzero id names the folder, so a display name such as ../../etc never becomes part of a
  // path.
  EXPECT_EQ(SiteFolderName(entry, LiteralRange("http://a.example.invalid/a")).Str(), "12");
  entry.SiteId = 0;
  // With id 0, the name comes from the URL: it starts with u and differs between the two URLs.
  const std::string byUrl = SiteFolderName(entry, LiteralRange("http://a.example.invalid/a")).Str();
  EXPECT_EQ(byUrl[0], 'u');
  EXPECT_NE(byUrl, SiteFolderName(entry, LiteralRange("http://b.example.invalid/b")).Str());
}

TEST_F(SiteMapTest, TheFilterListTakesListedGatheredSitesInUrlOrder) {
  Add("http://b.example.invalid/b", "Beta");
  Add("http://a.example.invalid/a", "Alpha");
  Add("http://c.example.invalid/c", "Never gathered");
  Site("http://b.example.invalid/b").Version = 3;
  Site("http://b.example.invalid/b").Flag.Assign(LiteralRange("G"));
  Site("http://b.example.invalid/b").FilterValues.Made().AddSourceText(LiteralRange("Vendor"));
  Site("http://a.example.invalid/a").Version = 5;
  Site("http://a.example.invalid/a").Flag.Assign(LiteralRange("D"));
  Site("http://c.example.invalid/c").Flag.Assign(LiteralRange("A"));
  Site(SupportUrl()).Version = 2;
  Site(SupportUrl()).Flag.Assign(LiteralRange("N"));
  // Alpha (D) and Beta (G) have versions and are written, a before b by URL although added in the
  // other order. The c site has flag A but version 0, and the support site has a version but flag
  // N, so both are left out.
  holder_.WriteFilterList(FileLocation(dir_ / "filters.txt"));
  const std::string text = ReadWholeFile(dir_ / "filters.txt");
  const auto alpha = text.find("Site: Alpha\r\n");
  const auto beta = text.find("Site: Beta\r\n");
  ASSERT_NE(alpha, std::string::npos) << text;
  ASSERT_NE(beta, std::string::npos) << text;
  EXPECT_LT(alpha, beta);
  EXPECT_NE(text.find("Vendor"), std::string::npos);
  EXPECT_EQ(text.find("Never gathered"), std::string::npos);
  EXPECT_EQ(text.find("QXL Support"), std::string::npos);
}

}  // namespace

// A list is written anew into a file of its own beside it: another user of its folder who swaps that
// file for a link to a file of someone else's as soon as it is made changes nothing through the
// link, the run fails, and the list there before stays under its kept name.
TEST_F(SiteMapTest, AListWrittenAnewIsNeverWrittenThroughANameSwappedBesideIt) {
  Add("http://z.example.invalid/1", "Zulu");
  WriteWholeFile(dir_ / "list.txt", "earlier list\r\n");
  TempDir elsewhere;
  const std::string outside = elsewhere / "outside";
  WriteWholeFile(outside, "precious");
  std::string failure;
  {
    // While this object lives, a name made in dir_ during the write is replaced by a symbolic link
    // to outside, and Swapped() returns that name.
    const ScopedNameSwap swap("close", dir_.Path(), "sit", outside);
    try {
      ReplaceSiteListFile(holder_, FileLocation(dir_ / "list.txt"), {});
    } catch (const FileIOError& error) {
      failure = error.Text().Str();
    }
    // Checked inside the scope: the rest of the test only means something if the swap happened.
    EXPECT_FALSE(ScopedNameSwap::Swapped().empty());
  }
  EXPECT_EQ(failure, (dir_ / ScopedNameSwap::Swapped()) +
                         " holds a symbolic link, not the file the tool wrote there: another user or program "
                         "changed that name while the file was written.");
  // The linked file is unchanged, and the earlier list survives as list.txt.bak.
  EXPECT_EQ(ReadWholeFile(outside), "precious");
  EXPECT_EQ(ReadWholeFile(dir_ / "list.txt.bak"), "earlier list\r\n");
}
