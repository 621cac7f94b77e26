// The file list and the manual list: what the writers select and how they lay it out, and how the
// reader takes an edited list back.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "HistoryTestSupport.h"
#include "download/DownloadCache.h"
#include "foundation/Threads.h"
#include "history/SiteEntry.h"
#include "history/TovrelRecord.h"
#include "history/UrlMap.h"
#include "platform/FileErrors.h"
#include "platform/FileLocation.h"
#include "platform/SysCalls.h"
#include "signing/Digests.h"

namespace {

using Strings = std::vector<std::string>;

class FileListsTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    std::filesystem::create_directories(dir_.Path() / "cache");
  }

  static void AddUrl(const char* url, const char* size, const char* hash, const char* alg = "sha1",
                     bool manual = false) {
    OTUrlMapManager& urls = GetUrlMapManager();
    std::string key = std::string(size) + ":" + hash;
    (manual ? urls.ManualUrls["M:" + key] : urls.Urls[key]) =
        UrlRecord(CStringRange(url), CStringRange(size), CStringRange(hash), CStringRange(alg), false,
                  NullOr<std::int64_t>(), false);
  }

  SiteEntry& Site(const char* url, const char* name, const char* flag, std::uint32_t id) {
    SiteEntry& site = sites_[CompactText(CStringRange(url))];
    site.Name.Assign(CStringRange(name));
    site.Flag.Assign(CStringRange(flag));
    site.SiteId = id;
    site.Version = 1;
    return site;
  }

  DownloadCache& Cache() {
    if (!cache_) cache_ = RefreshedCache(dir_ / "cache", dir_ / "OstrelCache.db");
    return *cache_;
  }

  FileLocation At(const char* name) const { return FileLocation(dir_ / name); }
  std::string Read(const char* name) const { return ReadWholeFile(dir_ / name); }

  SiteMap sites_;
  ContentFilter filter_;
  std::unique_ptr<DownloadCache> cache_;
};

TEST_F(FileListsTest, FileListSelectsFlaggedSitesAndOrdersBySiteMessageAndDigest) {
  AddUrl("http://h/f1", "10", "aa");
  AddUrl("http://h/f2", "20", "bb", "sha256");
  AddUrl("http://h/f3", "30", "cc");
  // Site names order the lines, not URLs: "B" before "a" (bytes), message 5 before 40.
  Site("http://z/b", "B", "A", 2).Tovrels = {TestMessage(40, "title", {TestFileRef("10", "aa")}),
                                            TestMessage(5, "title", {TestFileRef("20", "bb"), TestFileRef("10", "aa"), TestFileRef("10", "aa")})};
  Site("http://y/a", "a", "D", 3).Tovrels = {TestMessage(7, "title", {TestFileRef("30", "cc"), TestFileRef("99", "unknown")})};
  Site("http://x/r", "r", "R", 4).Tovrels = {TestMessage(1, "title", {TestFileRef("30", "cc")})};
  // Sites that are only gathered or not used give no line.
  Site("http://w/g", "g", "G", 5).Tovrels = {TestMessage(2, "title", {TestFileRef("10", "aa")})};
  Site("http://v/n", "n", "N", 6).Tovrels = {TestMessage(3, "title", {TestFileRef("10", "aa")})};
  // A superseded message does not pass the filter without -superseded.
  TovrelRecord superseded = TestMessage(8, "title", {TestFileRef("20", "bb")});
  superseded.Superseded = true;
  sites_[CompactText(LiteralRange("http://y/a"))].Tovrels.push_back(superseded);

  ASSERT_TRUE(GetUrlMapManager().WriteFileList(At("files.txt"), sites_, filter_));
  EXPECT_EQ(Read("files.txt"),
            "# Y: Download file,  N: Ignore file.\r\n"
            "Y::site=B::tovrelid=5::url=http://h/f1::size=10::hash=aa::hashtype=sha1\r\n"
            "Y::site=B::tovrelid=5::url=http://h/f2::size=20::hash=bb::hashtype=sha256\r\n"
            "Y::site=B::tovrelid=40::url=http://h/f1::size=10::hash=aa::hashtype=sha1\r\n"
            "Y::site=a::tovrelid=7::url=http://h/f3::size=30::hash=cc::hashtype=sha1\r\n"
            "Y::site=r::tovrelid=1::url=http://h/f3::size=30::hash=cc::hashtype=sha1\r\n");

  // The written list reads back: four "Y" lines name three distinct files.
  std::uint32_t valid = 0;
  std::vector<AutoUString<UTF8>> messages;
  EXPECT_EQ(GetUrlMapManager().ReadFileList(Cache(), At("files.txt"), false, valid, messages), 3u);
  EXPECT_EQ(valid, 5u);
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(GetUrlMapManager().UsingFileList);
}

// The reader takes URL, size, digest and algorithm as they stand: a line with a control character in
// any of them is left out and named, and the other lines are written.
TEST_F(FileListsTest, ALineWithAControlCharacterInAFieldTheReaderTakesIsLeftOut) {
  const struct {
    const char* field;
    const char* url;
    const char* shownUrl;
    const char* size;
    const char* hash;
    const char* alg;
    const char* why = "contains a control character";
  } kCases[] = {
      {"URL", "http://h/f\x1B", "http://h/f\\x1B", "20", "bb", "sha1"},
      {"URL", "http://h/f\xE2\x80\x8B", "http://h/f\\u200B", "20", "bb", "sha1", "contains a format character"},
      {"size", "http://h/f2", "http://h/f2", "2\x07", "bb", "sha1"},
      {"hash", "http://h/f2", "http://h/f2", "20", "b\x01", "sha1"},
      {"hash type", "http://h/f2", "http://h/f2", "20", "bb", "sha\x7F"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.field);
    GetUrlMapManager() = OTUrlMapManager();
    sites_.clear();
    console_.lines.clear();
    AddUrl("http://h/f1", "10", "aa");
    AddUrl(c.url, c.size, c.hash, c.alg);
    Site("http://z/b", "B", "A", 2).Tovrels = {
        TestMessage(5, "title", {TestFileRef("10", "aa"), TestFileRef(c.size, c.hash)})};
    ASSERT_TRUE(GetUrlMapManager().WriteFileList(At("files.txt"), sites_, filter_));
    EXPECT_EQ(Read("files.txt"),
              "# Y: Download file,  N: Ignore file.\r\n"
              "Y::site=B::tovrelid=5::url=http://h/f1::size=10::hash=aa::hashtype=sha1\r\n");
    EXPECT_EQ(console_.lines, Strings{"message:The file " + std::string(c.shownUrl) +
                                      " of Tovrel 5 in site [B] is left out of the file list: its " + c.field +
                                      " " + c.why + "."});
  }
}

TEST_F(FileListsTest, ManualListLayoutAndWhatNothingToWriteLeaves) {
  AddUrl("http://h/MANUAL_QXL_CACHING_REQUIRED/m1", "11", "dd", "sha256", true);
  AddUrl("http://h/f1", "10", "aa");
  Site("http://z/b", "Site B", "A", 2).Tovrels = {TestMessage(9, "title", {TestFileRef("10", "aa")}, {TestFileRef("11", "dd")}),
                                                 TestMessage(12, "title", {}, {TestFileRef("11", "dd"), TestFileRef("12", "nourl")})};
  ASSERT_TRUE(GetUrlMapManager().WriteManualFileList(At("manual.txt"), sites_, filter_));
  EXPECT_EQ(Read("manual.txt"),
            "site=Site B, tovrelid=9, url=http://h/MANUAL_QXL_CACHING_REQUIRED/m1, size=11, hash=dd, "
            "hashAlgorithm=sha256\r\n"
            "site=Site B, tovrelid=12, url=http://h/MANUAL_QXL_CACHING_REQUIRED/m1, size=11, hash=dd, "
            "hashAlgorithm=sha256\r\n");

  // With nothing selected the file list stays as it was and the manual list is gone.
  WriteWholeFile(dir_ / "files.txt", "old list");
  SiteMap none;
  EXPECT_FALSE(GetUrlMapManager().WriteFileList(At("files.txt"), none, filter_));
  EXPECT_EQ(Read("files.txt"), "old list");
  EXPECT_FALSE(GetUrlMapManager().WriteManualFileList(At("manual.txt"), none, filter_));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "manual.txt"));
  // No list is left half written: the folder holds only what was there.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()), std::filesystem::directory_iterator()),
            3);  // Ostrel.db, cache, files.txt
}

TEST_F(FileListsTest, AListThatCannotBeWrittenKeepsTheOldOne) {
  AddUrl("http://h/f1", "10", "aa");
  Site("http://z/b", "B", "A", 2).Tovrels = {TestMessage(1, "title", {TestFileRef("10", "aa")})};
  EXPECT_ANY_THROW(GetUrlMapManager().WriteFileList(At("no/such/folder/files.txt"), sites_, filter_));
  // A full disk in the middle of the list: the operator's old list stays whole and no temporary
  // file is left beside it.
  WriteWholeFile(dir_ / "files.txt", "old list");
  {
    ScopedSyscallFault full("pwrite", 1, ENOSPC, true);
    EXPECT_THROW(GetUrlMapManager().WriteFileList(At("files.txt"), sites_, filter_), FileIOError);
  }
  EXPECT_EQ(Read("files.txt"), "old list");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()), std::filesystem::directory_iterator()),
            3);  // Ostrel.db, cache, files.txt
}

TEST_F(FileListsTest, EditedLinesOfAFileList) {
  const std::string held = TestSha1Hex("held");
  const std::string known = TestSha1Hex("known");
  const std::string done = TestSha1Hex("done");
  const std::string fresh = TestSha1Hex("new");
  WriteWholeFile(dir_ / "cache/held", "held");
  AddUrl("http://h/known", "4", known.c_str());
  AddUrl("http://h/held", "4", held.c_str());
  AddUrl("http://h/done", "4", done.c_str());
  GetUrlMapManager().Urls["4:" + done].Downloaded = true;
  const std::string line = "Y::site=s::tovrelid=1::url=http://h/new::size=5::hash=" + fresh + "::hashtype=sha1";
  const std::string sixFields = "Y::site=s::url=http://h/x::size=1::hash=" + fresh + "::hashtype=sha1";
  const std::string noUrlPrefix = "Y::site=s::tovrelid=1::http://h/x::size=1::hash=" + fresh + "::hashtype=sha1";
  const struct {
    std::string line;
    bool selects;
    bool valid;
    std::string output;  // the message or console line it gives; empty for none
  } kCases[] = {
      {"# a comment::with::seven::fields::a::b::c", false, false, ""},
      {"N::site=s::tovrelid=1::url=http://h/x::size=1::hash=" + fresh + "::hashtype=sha1", false, false, ""},
      {"y" + line.substr(1), false, false, "message:Invalid flag y treated as N on line: y" + line.substr(1)},
      {sixFields, false, false, "message:Line of invalid format: " + sixFields},
      {noUrlPrefix, false, true, "message:Line of invalid format ignored: " + noUrlPrefix},
      // Blanks around the separators, as a hand edit leaves them.
      {"  Y :: site=s :: tovrelid=1 :: url=http://h/new :: size=5 :: hash=" + fresh + " :: hashtype=sha1 ", true,
       true, ""},
      // The same file again (another message) is counted once.
      {line, false, true, ""},
      {"Y::site=s::tovrelid=2::url=http://h/other-url::size=4::hash=" + known + "::hashtype=sha1", true, true, ""},
      {"Y::site=s::tovrelid=2::url=http://h/held::size=4::hash=" + held + "::hashtype=sha1", false, true,
       "line:File http://h/held already in cache. No need to download."},
      {"Y::site=s::tovrelid=2::url=http://h/done::size=4::hash=" + done + "::hashtype=sha1", false, true, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    console_.lines.clear();
    std::vector<AutoUString<UTF8>> messages;
    bool valid = true;
    EXPECT_EQ(GetUrlMapManager().ReadFileListLine(Cache(), StringRange(c.line), false, valid, messages), c.selects);
    EXPECT_EQ(valid, c.valid);
    Strings output = console_.lines;
    for (const AutoUString<UTF8>& m : messages) output.push_back("message:" + m.Str());
    EXPECT_EQ(output, c.output.empty() ? Strings{} : Strings{c.output});
  }
  OTUrlMapManager& urls = GetUrlMapManager();
  // A file the map did not hold is added for this run only; a listed URL never replaces a known one.
  const UrlRecord* added = urls.FindUrl(LiteralRange("5"), StringRange(fresh));
  ASSERT_TRUE(added != nullptr);
  EXPECT_TRUE(added->FromFileList);
  EXPECT_EQ(urls.FindUrl(LiteralRange("4"), StringRange(known))->URL.Str(), "http://h/known");
  EXPECT_EQ(urls.FindUrl(LiteralRange("4"), StringRange(known))->DownloadFlag.Str(), "Y");
  EXPECT_TRUE(urls.FindUrl(LiteralRange("4"), StringRange(held))->Downloaded);
}

}  // namespace
