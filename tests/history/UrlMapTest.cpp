/*
 * Tests OTUrlMapManager, the URL map from GetUrlMapManager, against a SQLite database that
 * HistoryTest provides. URLS rows load as ordinary records keyed "size:hash" or, when
 * manualDownload is set, as manual ones keyed "M:size:hash". The tests cover writing back only
 * when Dirty, pruning unreferenced rows, size checks for selected downloads, the TOVRELURLS
 * reference table, cache lookups by digest text, and resync against a cache folder. SetUp creates
 * both tables before each test. Saves run inside an exclusive transaction that the caller commits.
 */
#include "history/UrlMap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "HistoryTestSupport.h"
#include "download/DownloadCache.h"
#include "foundation/Threads.h"
#include "history/TovrelRecord.h"
#include "platform/FileLocation.h"
#include "signing/Digests.h"

namespace {

using Strings = std::vector<std::string>;

class UrlMapTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    CreateUrlsTable(db_);
    CreateTovrelUrlsTable(db_);
  }
  OTUrlMapManager& Map() { return GetUrlMapManager(); }
  // save receives the transaction but leaves committing to the caller, so nothing lands in the
  // file until Commit runs.
  void Save() {
    SQLiteTransaction transaction(db_, SQLiteTransaction::Exclusive);
    Map().save(db_, transaction);
    transaction.Commit();
  }
  // Builds a sha1 record with no download time that is not marked downloaded.
  static UrlRecord FromContent(const char* url, const char* size, const char* hash) {
    return UrlRecord(CStringRange(url), CStringRange(size), CStringRange(hash), LiteralRange("sha1"), true,
                     NullOr<std::int64_t>(), false);
  }
  // Size is text, so rows sort in text order: "10" comes before "5", "7" and "8".
  Strings UrlRows() { return Rows("select URL, Size, Hash, HashAlg, downloadTime, downloaded, manualDownload from URLS order by Size, Hash"); }
};

TEST_F(UrlMapTest, RowsLoadIntoTheirKindsAndSaveBack) {
  Exec("insert into URLS values ('http://h/m', '10', 'ab', 'sha1', NULL, 0, 1),"
       " ('http://h/o', '7', 'cd', 'sha256', '7', 1, 0), ('http://h/n', '8', 'ef', 'sha1', NULL, 0, 0)");
  Map().Load(db_);
  // The row with manualDownload 1 is found only as a manual record, under "M:10:ab".
  EXPECT_EQ(Map().FindUrl(LiteralRange("10"), LiteralRange("ab")), nullptr);
  const UrlRecord* manual = Map().FindManualUrl(LiteralRange("10"), LiteralRange("ab"));
  ASSERT_NE(manual, nullptr);
  EXPECT_EQ(Map().ManualUrls.begin()->first, "M:10:ab");
  const UrlRecord* seven = Map().FindUrl(LiteralRange("7"), LiteralRange("cd"));
  ASSERT_NE(seven, nullptr);
  // A stored time of 7 loads as 7000000, the same scale of 1000000 used for DateTime in these
  // tests.
  EXPECT_EQ(*seven->DownloadTime, 7000000);
  EXPECT_TRUE(seven->Downloaded);
  EXPECT_TRUE(seven->Used);
  EXPECT_FALSE(seven->Modified);
  EXPECT_EQ(seven->DownloadFlag.Str(), "N");
  // A NULL time loads as a present 0 and is written back as 0.
  EXPECT_EQ(*Map().FindUrl(LiteralRange("8"), LiteralRange("ef"))->DownloadTime, 0);

  // Nothing is written unless the map is dirty, whatever the records' marks say.
  for (auto& [key, record] : Map().Urls) record.Modified = true;
  Save();
  // The map was not dirty, so the rows are unchanged and the 8:ef row still has a NULL time.
  EXPECT_EQ(UrlRows()[1], "http://h/o|7|cd|sha256|7|1|0");
  EXPECT_EQ(UrlRows()[2], "http://h/n|8|ef|sha1||0|0");
  // Once the map is dirty, the new 5:cd record is inserted and the modified 8:ef row is rewritten
  // with its 0 time. The FromFileList record 6:ef is not written.
  Map().Dirty = true;
  Map().Urls["5:cd"] = FromContent("http://h/new", "5", "cd");
  UrlRecord listed = FromContent("http://h/list", "6", "ef");
  listed.FromFileList = true;
  Map().Urls["6:ef"] = listed;
  Save();
  // A successful save clears the dirty mark.
  EXPECT_FALSE(Map().Dirty);
  EXPECT_EQ(UrlRows(), (Strings{"http://h/m|10|ab|sha1||0|1", "http://h/new|5|cd|sha1||0|0",
                                "http://h/o|7|cd|sha256|7|1|0", "http://h/n|8|ef|sha1|0|0|0"}));
}

TEST_F(UrlMapTest, AFileOfBothKindsKeepsItsOrdinaryRow) {
  // The ordinary and the manual record share size 3 and hash aa. The save keeps only the ordinary
  // row for that pair, while 4:bb, a manual record alone, is written with manualDownload 1.
  Map().Urls["3:aa"] = FromContent("http://h/plain", "3", "aa");
  Map().ManualUrls["M:3:aa"] = FromContent("http://h/MANUAL_QXL_CACHING_REQUIRED", "3", "aa");
  Map().ManualUrls["M:4:bb"] = FromContent("http://h/MANUAL_QXL_CACHING_REQUIRED/b", "4", "bb");
  Map().Dirty = true;
  Save();
  EXPECT_EQ(UrlRows(), (Strings{"http://h/plain|3|aa|sha1||0|0", "http://h/MANUAL_QXL_CACHING_REQUIRED/b|4|bb|sha1||0|1"}));

  // The manual file alone in use: its unused ordinary twin's row goes and the manual one is written in its place.
  // As after a load: nothing modified.
  for (auto& [key, record] : Map().Urls) record.Modified = false;
  for (auto& [key, record] : Map().ManualUrls) record.Modified = false;
  Map().ClearUsedMarks();
  Map().ManualUrls["M:3:aa"].Used = true;
  {
    SQLiteTransaction transaction(db_, SQLiteTransaction::Exclusive);
    // Afterwards the unused 3:aa ordinary row and the unused 4:bb manual row are gone, and only
    // the used manual 3:aa record is left as a row.
    Map().RemoveUnreferenced(db_, true);
    Map().save(db_, transaction);
    transaction.Commit();
  }
  EXPECT_EQ(UrlRows(), (Strings{"http://h/MANUAL_QXL_CACHING_REQUIRED|3|aa|sha1||0|1"}));

  // And an unused manual record never takes the row of a used ordinary one.
  Map() = OTUrlMapManager();
  Exec("delete from URLS");
  Exec("insert into URLS values ('http://h/plain', '3', 'aa', 'sha1', NULL, 1, 0)");
  Map().Load(db_);
  Map().ManualUrls["M:3:aa"] = FromContent("http://h/MANUAL_QXL_CACHING_REQUIRED", "3", "aa");
  Map().ManualUrls["M:3:aa"].Used = false;
  Map().RemoveUnreferenced(db_, false);
  EXPECT_EQ(UrlRows(), (Strings{"http://h/plain|3|aa|sha1||1|0"}));
}

TEST_F(UrlMapTest, UnreferencedRowsGoUnlessAFileListIsInUse) {
  Exec("insert into URLS values ('http://h/a', '1', 'aa', 'sha1', NULL, 0, 0), ('http://h/b', '2', 'bb', 'sha1', NULL, 0, 0)");
  Map().Load(db_);
  // Clearing the used marks also dirties the map.
  Map().ClearUsedMarks();
  EXPECT_TRUE(Map().Dirty);
  Map().FindUrl(LiteralRange("2"), LiteralRange("bb"))->Used = true;
  Map().UsingFileList = true;
  // While a file list is in use, no rows are removed, even unreferenced ones.
  Map().RemoveUnreferenced(db_, true);
  EXPECT_EQ(Rows("select count(*) from URLS"), Strings{"2"});
  Map().UsingFileList = false;
  Map().RemoveUnreferenced(db_, true);
  // Only the unused 1:aa row is deleted from the table; its record stays in the map.
  EXPECT_EQ(Rows("select URL from URLS"), Strings{"http://h/b"});
  EXPECT_NE(Map().FindUrl(LiteralRange("1"), LiteralRange("aa")), nullptr);
  // DeleteAll clears both the map and the table.
  Map().DeleteAll(db_);
  EXPECT_TRUE(Map().Urls.empty());
  EXPECT_EQ(Rows("select count(*) from URLS"), Strings{"0"});
}

TEST_F(UrlMapTest, AFailingSaveLeavesTheFileAndTheDirtyMarkAsTheyWere) {
  Exec("insert into URLS values ('http://h/a', '1', 'aa', 'sha1', NULL, 0, 0)");
  Map().Load(db_);
  for (int i = 0; i < 50; ++i) {
    const std::string size = std::to_string(100 + i);
    // Fifty new records sized "100" to "149" give the save many inserts before the one the trigger
    // refuses.
    Map().Urls[size + ":cc"] = FromContent("http://h/x", size.c_str(), "cc");
  }
  Map().Dirty = true;
  Exec("create trigger refuse before insert on URLS when new.Size = '140' begin select raise(abort, 'disk full'); end");
  {
    SQLiteTransaction transaction(db_, SQLiteTransaction::Exclusive);
    // The transaction leaves scope without Commit. The expectations below require that the inserts
    // made before the failure are undone and that Dirty stays set, so a later save can try again.
    EXPECT_THROW(Map().save(db_, transaction), SQLite::Error);
  }
  EXPECT_TRUE(Map().Dirty);
  EXPECT_EQ(UrlRows(), (Strings{"http://h/a|1|aa|sha1||0|0"}));
}

TEST_F(UrlMapTest, DownloadSizesCountSelectedOrdinaryFiles) {
  const char* kSizes[] = {"10", "x1", "20"};
  for (const char* size : kSizes) {
    UrlRecord record = FromContent((std::string("http://h/") + size).c_str(), size, "aa");
    record.DownloadFlag.Assign(LiteralRange("Y"));
    Map().Urls[std::string(size) + ":aa"] = record;
  }
  Map().Urls["99:aa"] = FromContent("http://h/n", "99", "aa");
  UrlRecord manual = FromContent("http://h/m", "1000", "aa");
  manual.DownloadFlag.Assign(LiteralRange("Y"));
  Map().ManualUrls["M:1000:aa"] = manual;
  // Selected, but the history counts its file downloaded: no download is tried, so none can fail.
  UrlRecord cached = FromContent("http://h/c", "x2", "bb");
  cached.DownloadFlag.Assign(LiteralRange("Y"));
  cached.Downloaded = true;
  Map().Urls["x2:bb"] = cached;
  std::uint32_t files = 0;
  std::uint64_t total = 0;
  std::uint32_t refused = 0;
  // files counts the four selected ordinary records, including the two with non-numeric sizes.
  // total adds only the valid sizes, 10 + 20 = 30. The unselected 99:aa and the manual 1000 are
  // not counted.
  Map().CheckDownloadSizes(files, total, UINT64_MAX, &refused);
  EXPECT_EQ(files, 4u);
  EXPECT_EQ(total, 30u);
  // Only x1 is refused; the cached x2 is reported but not refused.
  EXPECT_EQ(refused, 1u);
  EXPECT_EQ(console_.lines,
            (Strings{"message:Url: http://h/x1 has invalid size x1", "message:Url: http://h/c has invalid size x2"}));
}

TEST_F(UrlMapTest, FileReferencesOfAContentMessageRoundTrip) {
  const std::vector<TovrelFileRef> files = {{AutoUString<UTF8>("aa"), AutoUString<UTF8>("1")},
                                            {AutoUString<UTF8>("aa"), AutoUString<UTF8>("2")}};
  const std::vector<TovrelFileRef> manual = {{AutoUString<UTF8>("bb"), AutoUString<UTF8>("3")}};
  // References are stored per site id, second id and manual flag. The same hash under two sizes
  // stays two references.
  SaveTovrelFileRefs(db_, 4, 77, false, files);
  SaveTovrelFileRefs(db_, 4, 77, true, manual);
  SaveTovrelFileRefs(db_, 5, 77, false, files);
  // Saving an empty list is accepted.
  SaveTovrelFileRefs(db_, 5, 78, false, {});
  std::vector<TovrelFileRef> loaded;
  LoadTovrelFileRefs(db_, 4, 77, false, loaded);
  ASSERT_EQ(loaded.size(), 2u);
  // The references load back in saved order, and TovrelFileKey gives each one "size:hash".
  EXPECT_EQ(TovrelFileKey(loaded[0]).Str() + " " + TovrelFileKey(loaded[1]).Str(), "1:aa 2:aa");
  loaded.clear();
  LoadTovrelFileRefs(db_, 4, 77, true, loaded);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(TovrelFileKey(loaded[0]).Str(), "3:bb");
  // Only the rows of site 4 go; site 5 keeps its rows.
  DeleteSiteTovrelFileRefs(db_, 4);
  EXPECT_EQ(Rows("select distinct SiteId from TOVRELURLS"), Strings{"5"});
  DeleteAllTovrelFileRefs(db_);
  EXPECT_EQ(Rows("select count(*) from TOVRELURLS"), Strings{"0"});
}

class UrlMapCacheTest : public UrlMapTest {
 protected:
  void SetUp() override {
    UrlMapTest::SetUp();
    std::filesystem::create_directories(dir_.Path() / "cache");
    std::ofstream(dir_ / "cache/held", std::ios::binary) << "held";
  }
  // The cache is built on the first call, so a test can insert rows or files before it is scanned.
  DownloadCache& Cache() {
    if (!cache_) {
      cache_ = std::make_unique<DownloadCache>(FileLocation(dir_ / "cache"), FileLocation(dir_ / "OstrelCache.db"));
      ManualResetEvent never;
      cache_->Refresh(never);
    }
    return *cache_;
  }
  static std::string HexOf(const char* text, int nid) {
    // kNidSHA1 selects SHA-1 and any other nid SHA-256.
    return HashBytes(CStringRange(text), nid == kNidSHA1 ? GetSHA1Digest() : GetSHA256Digest()).ToHex();
  }
  std::unique_ptr<DownloadCache> cache_;
};

TEST_F(UrlMapCacheTest, BadDigestTextsAreNotCachedAndReported) {
  const std::string held1 = HexOf("held", kNidSHA1);
  const std::string held256 = HexOf("held", kNidSHA256);
  const struct {
    const char* alg;
    std::string hash;
    bool cached;
    bool reported;
  } kCases[] = {
      {"sha1", held1, true, false},
      {"SHA256", held256, true, false},
      {"sha256", HexOf("gone", kNidSHA256), false, false},
      {"", held1, false, false},
      {"sha1", "", false, false},
      {"sha1", held1.substr(2), false, true},
      {"sha1", "zz" + held1.substr(2), false, true},
      {"sha1", held1 + "0", false, true},
      {"whirlpool", held1, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.alg) + ":" + c.hash);
    console_.lines.clear();
    EXPECT_EQ(OTUrlMapManager::IsFileCached(Cache(), CStringRange(c.alg), StringRange(c.hash)), c.cached);
    EXPECT_EQ(console_.lines.size(), c.reported ? 1u : 0u);
  }
}

TEST_F(UrlMapCacheTest, ResyncMarksOrdinaryFilesByTheCache) {
  const std::string held = HexOf("held", kNidSHA1);
  const std::string insert = "insert into URLS values ('http://h/held', '4', '" + held +
                             "', 'sha1', '9', 0, 0), ('http://h/gone', '5', '" + HexOf("gone", kNidSHA1) +
                             "', 'sha1', '9', 1, 0),"
                             " ('http://h/m', '4', 'cd', 'sha1', NULL, 0, 1)";
  Exec(insert.c_str());
  // The fixture's connection is reset before Resync works on the database at path_.
  db_.Reset();
  Map().Resync(ViewRange(path_), Cache(), true, true);
  // One ordinary file is found in the cache, and the saved rows follow the cache rather than the
  // stored marks.
  EXPECT_EQ(console_.lines, (Strings{"line:File information loaded.", "line:1 files found in cache folder and marked cached.",
                                     "line:Saving updated cache information...", "line:Done."}));
  // held becomes downloaded, gone is no longer downloaded because its file is absent, and the
  // manual row stays 0.
  EXPECT_EQ(Rows("select URL, downloaded from URLS order by URL"),
            (Strings{"http://h/gone|0", "http://h/held|1", "http://h/m|0"}));
}

TEST_F(UrlMapCacheTest, ResyncWithoutOrdinaryFilesIsRefused) {
  Exec("insert into URLS values ('http://h/m', '4', 'cd', 'sha1', NULL, 0, 1)");
  db_.Reset();
  try {
    // A table holding only manual rows counts as having no file information, so Resync throws
    // NoUrlForResync.
    Map().Resync(ViewRange(path_), Cache(), false, false);
    FAIL() << "resync ran without files";
  } catch (const NoUrlForResync& error) {
    EXPECT_EQ(error.Text().Str(), "No File information in database. You need to gather sites before performing -resync.");
  }
}

}  // namespace
