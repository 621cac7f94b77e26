// The site map's reports: the cache checks of -checktovrel and -checkmanual and the status lines of
// -status, each line exactly as the operator sees it.

#include "history/SiteMapReports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "HistoryTestSupport.h"
#include "download/DownloadCache.h"
#include "foundation/Threads.h"
#include "history/UrlMap.h"
#include "platform/FileLocation.h"
#include "signing/Digests.h"

namespace {

using Strings = std::vector<std::string>;

class SiteMapReportsTest : public HistoryTest {
 protected:
  // Only one file is placed in the cache folder, and its bytes hash to held_; gone_ and done_ have
  // no file. Each of the three gets an ordinary URL record of size 4, done_'s record is marked
  // downloaded, and held and gone also get manual records.
  void SetUp() override {
    HistoryTest::SetUp();
    std::filesystem::create_directories(dir_.Path() / "cache");
    WriteWholeFile(dir_ / "cache/held", "held");
    held_ = TestSha1Hex("held");
    gone_ = TestSha1Hex("gone");
    done_ = TestSha1Hex("done");
    AddUrl("http://h/held", "4", held_, false);
    AddUrl("http://h/gone", "4", gone_, false);
    AddUrl("http://h/done", "4", done_, false);
    // Marked downloaded, so the checks below count done_ as present even though no file in the
    // folder holds it.
    GetUrlMapManager().Urls["4:" + done_].Downloaded = true;
    AddUrl("http://h/MANUAL_QXL_CACHING_REQUIRED/held", "4", held_, true);
    AddUrl("http://h/MANUAL_QXL_CACHING_REQUIRED/gone", "4", gone_, true);
  }

  // Ordinary records are keyed size:hash and manual ones M:size:hash; both hold the same URL
  // record fields.
  static void AddUrl(const std::string& url, const std::string& size, const std::string& hash, bool manual) {
    OTUrlMapManager& urls = GetUrlMapManager();
    const std::string key = size + ":" + hash;
    (manual ? urls.ManualUrls["M:" + key] : urls.Urls[key]) =
        UrlRecord(StringRange(url), StringRange(size), StringRange(hash), LiteralRange("sha1"), false,
                  NullOr<std::int64_t>(), false);
  }

  SiteEntry& Site(const char* url, const char* name, const char* flag, std::int32_t version) {
    SiteEntry& site = sites_[CompactText(CStringRange(url))];
    site.Name.Assign(CStringRange(name));
    site.Flag.Assign(CStringRange(flag));
    site.Version = version;
    return site;
  }

  // Built on first use, so the index is made after SetUp has written the cached file, and only by
  // tests that need it.
  DownloadCache& Cache() {
    if (!cache_) cache_ = RefreshedCache(dir_ / "cache", dir_ / "OstrelCache.db");
    return *cache_;
  }

  std::string held_, gone_, done_;
  SiteMap sites_;
  ContentFilter filter_;
  std::unique_ptr<DownloadCache> cache_;
};

TEST_F(SiteMapReportsTest, CheckTovrelsListsWhatTheCacheLacks) {
  // Missing has four references, three of them distinct (held, gone, done). gone is listed under
  // each message that holds it but is counted once as absent, giving 4 (3 unique) and 1 not in the
  // cache folder.
  Site("http://a/1", "Missing", "A", 3).Tovrels = {
      TestMessage(1, "One", {TestFileRef("4", held_), TestFileRef("4", gone_)}), TestMessage(2, "Two", {TestFileRef("4", gone_), TestFileRef("4", done_)})};
  Site("http://a/2", "Complete", "D", 3).Tovrels = {TestMessage(3, "Three", {TestFileRef("4", held_), TestFileRef("4", done_)})};
  Site("http://a/3", "Empty", "A", 3).Tovrels = {TestMessage(4, "Four", {})};
  // The G-flagged site gets no lines at all. The message without files gives Empty the no-files
  // line, and Complete counts done_ as present through its downloaded mark.
  Site("http://a/4", "Gathered only", "G", 3).Tovrels = {TestMessage(5, "Five", {TestFileRef("4", gone_)})};
  CheckSiteMapTovrels(sites_, filter_, Cache());
  EXPECT_EQ(console_.lines,
            (Strings{"line:Checking files to download...",
                     "line:\r\nSite [Missing]",
                     "line: Tovrel: One",
                     "line:   http://h/gone",
                     "line: Tovrel: Two",
                     "line:   http://h/gone",
                     "line:Total number of files to download = 4 (3 unique), 1 files not in cache folder.",
                     "line:\r\nSite [Complete]",
                     "line:Total number of files to download = 2 (2 unique), All files are in cache folder.",
                     "line:\r\nSite [Empty]",
                     "line:No files to downloaded.",
                     "line:Checking completed."}));
}

TEST_F(SiteMapReportsTest, CheckManualFilesCountsReferencesNotInTheCache) {
  // The R site holds held (cached) and gone (not cached), giving 2 manual files with 1 missing.
  // The None site has only an ordinary reference, which the manual check does not count.
  Site("http://a/1", "Manual", "R", 3).Tovrels = {TestMessage(1, "One", {}, {TestFileRef("4", held_), TestFileRef("4", gone_)})};
  Site("http://a/2", "Manual cached", "A", 3).Tovrels = {TestMessage(2, "Two", {}, {TestFileRef("4", held_)})};
  Site("http://a/3", "None", "A", 3).Tovrels = {TestMessage(3, "Three", {TestFileRef("4", gone_)})};
  CheckSiteMapManualFiles(sites_, filter_, Cache());
  EXPECT_EQ(console_.lines,
            (Strings{"line:Checking files to manually download...",
                     "line:\r\nSite [Manual]",
                     "line: Tovrel: One",
                     "line:   http://h/MANUAL_QXL_CACHING_REQUIRED/gone",
                     "line:Total number of files needs to be downloaded manually = 2, 1 files not in cache folder.",
                     "line:\r\nSite [Manual cached]",
                     "line:Total number of files needs to be downloaded manually = 1, All files are in cache folder.",
                     "line:\r\nSite [None]",
                     "line:No files needs to be downloaded manually.",
                     "line:Checking completed."}));
}

TEST_F(SiteMapReportsTest, StatusLines) {
  // Not loaded: nothing but the one line.
  ReportSiteMapStatus(sites_, false);
  EXPECT_EQ(console_.lines, Strings{"line:Site Manager Not Initialized."});

  SiteEntry& gathered = Site("http://a/1", "Gathered", "N", 17);
  // Gather dates are in microseconds: 1700000000 seconds plus half a second. The status line
  // prints only whole seconds.
  gathered.GatherDate = NullOr<std::int64_t>(1700000000LL * 1000000 + 500000);
  // The ordinary references held, done and done make 3 files, 2 of them unique, and only held_
  // counts as cached. The manual references held and gone make 2 files to download manually.
  gathered.Tovrels = {TestMessage(1, "One", {TestFileRef("4", held_), TestFileRef("4", done_)}, {TestFileRef("4", held_)}),
                      TestMessage(2, "Two", {TestFileRef("4", done_)}, {TestFileRef("4", gone_)})};
  // Versions 0 and -1 get no lines of their own; these two sites make up the 2 sites not gathered.
  Site("http://a/2", "Never", "A", 0);
  Site("http://a/3", "Never either", "G", -1);
  // Version 2 with no gather date is listed, and its date shows as unknown.
  SiteEntry& undated = Site("http://a/4", "Undated", "A", 2);
  undated.Tovrels = {TestMessage(3, "Three", {})};
  console_.lines.clear();
  ReportSiteMapStatus(sites_, true);
  EXPECT_EQ(console_.lines,
            (Strings{"line:Site [Gathered]", "line:  Version: 17, Last Gathered: Tue, 14 Nov 2023 22:13:20 +0000",
                     "line:  2 tovrels, 3 files (2 unique, 1 cached), 2 files to download manually.",
                     "line:Site [Undated]", "line:  Version: 2, Last Gathered: unknown",
                     "line:  1 tovrels, 0 files (0 unique, 0 cached), 0 files to download manually.",
                     "line:TOTAL: 2 sites 3 unique files.", "line:2 sites not gathered."}));

  // A history whose sites were never gathered.
  SiteMap never;
  never[CompactText(LiteralRange("http://a/2"))] = SiteEntry();
  console_.lines.clear();
  ReportSiteMapStatus(never, true);
  // The unique count stays 3 even though this map holds no messages, so it does not come from the
  // sites' references.
  EXPECT_EQ(console_.lines, (Strings{"line:TOTAL: 0 sites 3 unique files.", "line:1 sites not gathered."}));
}

}  // namespace
