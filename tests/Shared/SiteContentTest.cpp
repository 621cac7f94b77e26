/*
 * Checks that LoadSiteContent reads a site folder into TovrelRecord entries, filter values, a
 * manual flag and URL map entries, and reports problem Tovrels on the history console. The fixture
 * resets the process-wide URL map manager before and after each test, because loading adds to that
 * shared state and one test's URLs would otherwise reach the next. The fixture also captures
 * console output, so tests can compare the exact report lines, and keeps Xerces initialized for
 * the fixture's lifetime. One test checks a gathered fixture site field by field. The other builds
 * a 450-message digest to count progress dots.
 */
#include "Shared/Store/SiteContent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "history/ContentFilter.h"
#include "history/TovrelRecord.h"
#include "history/UrlMap.h"
#include "platform/FileLocation.h"
#include "support/HistoryConsoleCapture.h"
#include "support/TempDir.h"
#include "text/XercesReader.h"

namespace {

using Strings = std::vector<std::string>;

const std::string kSha1a = "0123456789abcdef0123456789abcdef01234567";
const std::string kSha1b = "89abcdef0123456789abcdef0123456789abcdef";

// Copies each UTF-8 text of a filter value list into a std::string, keeping list order, so whole
// lists compare with one EXPECT_EQ.
Strings Texts(const TextList& list) {
  Strings texts;
  for (const AutoUString<UTF8>& text : list) texts.push_back(text.Str());
  return texts;
}

// Turns each file reference into its TovrelFileKey text. As the expectations show, that text is a
// number, a colon and the hash, e.g. "10:" followed by kSha1a.
Strings Keys(const std::vector<TovrelFileRef>& refs) {
  Strings keys;
  for (const TovrelFileRef& ref : refs) keys.push_back(TovrelFileKey(ref).Str());
  return keys;
}

class SiteContentTest : public ::testing::Test {
 protected:
  // SetUp and TearDown both install a fresh URL map manager, so URLs and the Dirty flag from one
  // test never leak into another.
  void SetUp() override { GetUrlMapManager() = OTUrlMapManager(); }
  void TearDown() override { GetUrlMapManager() = OTUrlMapManager(); }

  XercesToken xerces_ = InitializeXerces();
  // Collects output as prefixed lines (message:, line:, console:, log:), which the first test
  // compares verbatim.
  CapturedHistoryConsole console_;
  std::vector<TovrelRecord> records_;
  FilterValues values_;
  // The first test expects true, where a record carries ManualFiles. The generated digest without
  // manual files leaves it false.
  bool manual_ = false;
};

TEST_F(SiteContentTest, AGatheredSiteGivesRecordsFlagsValuesAndReportLines) {
  LoadSiteContent(FileLocation(std::string(OSTREL_FIXTURES_DIR "/history/site")), LiteralRange("Site A"), false, true,
                  records_, values_, manual_);
  // The fixture site yields four records with IDs 1, 2, 3 and 6, in that order.
  ASSERT_EQ(records_.size(), 4u);
  const TovrelRecord& fix = records_[0];
  EXPECT_EQ(fix.TovrelId, 1u);
  EXPECT_EQ(fix.Title.Str(), "Fix A");
  EXPECT_EQ(fix.Source->Str(), "Microsoft");
  EXPECT_EQ(fix.SourceId->Str(), "MS21-001");
  EXPECT_EQ(fix.Severity->Str(), "Critical");
  EXPECT_EQ(fix.Product->Str(), "Windows 10; Windows 11");
  EXPECT_EQ(fix.ProductFamily->Str(), "Windows");
  EXPECT_FALSE(fix.Corrupt || fix.Superseded);
  EXPECT_EQ(Keys(fix.Files), Strings{"10:" + kSha1a});

  // A corrupt record keeps Product as present but empty while Category stays null, so null and
  // empty must be told apart. The record still lists both its regular and its manual files.
  const TovrelRecord& corrupt = records_[1];
  EXPECT_EQ(corrupt.TovrelId, 2u);
  EXPECT_TRUE(corrupt.Corrupt);
  ASSERT_FALSE(corrupt.Product.IsNull());
  EXPECT_TRUE(corrupt.Product->IsEmpty());
  EXPECT_TRUE(corrupt.Category.IsNull());
  EXPECT_EQ(Keys(corrupt.Files), Strings{"10:" + kSha1a});
  EXPECT_EQ(Keys(corrupt.ManualFiles), Strings{"20:" + kSha1b});

  // Record 3 is superseded but not corrupt and has no files. Record 6 is corrupt, and both show up
  // in the report lines below.
  EXPECT_EQ(records_[2].TovrelId, 3u);
  EXPECT_TRUE(records_[2].Superseded);
  EXPECT_FALSE(records_[2].Corrupt);
  EXPECT_TRUE(records_[2].Files.empty());
  EXPECT_EQ(records_[3].TovrelId, 6u);
  EXPECT_TRUE(records_[3].Corrupt);
  EXPECT_TRUE(manual_);

  // Only one URL lands in Urls although two file keys were seen. The manual file's URL is reached
  // through FindManualUrl instead, and loading leaves the map marked Dirty.
  OTUrlMapManager& urls = GetUrlMapManager();
  EXPECT_EQ(urls.Urls.size(), 1u);
  EXPECT_EQ(urls.FindUrl(LiteralRange("10"), StringRange(kSha1a))->URL.Str(), "http://downloads.example.invalid/a.exe");
  ASSERT_NE(urls.FindManualUrl(LiteralRange("20"), StringRange(kSha1b)), nullptr);
  EXPECT_TRUE(urls.Dirty);

  // Filter values keep first-seen order rather than sorted order, and the first record's product
  // text, joined with "; ", is split into two product entries.
  EXPECT_EQ(Texts(values_.Sources), (Strings{"Microsoft", "Apple"}));
  EXPECT_EQ(Texts(values_.Categories), (Strings{"Security", "Update"}));
  EXPECT_EQ(Texts(values_.CveIds), (Strings{"CVE-2021-0001", "CVE-2021-0002"}));
  EXPECT_EQ(Texts(values_.Products), (Strings{"Windows 10", "Windows 11"}));

  // One "line:" entry carries embedded \r\n pairs. Only Tovrel 6's URL detail goes to the log, and
  // the console instead points to the log file.
  EXPECT_EQ(console_.lines,
            (Strings{
                "message:One or more Tovrels in Site Site A contains Action Script with syntax error.",
                "line:These Tovrels do not affect gathering sites, but when you run any of these Tovrels, syntax error "
                "in Action Script may make action to fail.\r\nAnd, Ostrel tool cannot gather files specifies by "
                "Tovrels with error.\r\nPlease contact Support if you intend to run any of Tovrels listed below:",
                "line:   Tovrel ID: 3 Action: act1 : Prefetch command syntax error. (at line 1)",
                "line:One or more Tovrels in Site Site A contains URL without size or hash, URL with non hexadecimal "
                "hash, or download/prefetch without URL. These Tovrels do not affect gathering sites, but when you "
                "specify -download at later time to download files, Ostrel tool cannot download these files.",
                "console:For the full list of Tovrels, please check log file.",
                "log:   Tovrel ID: 6 Action: act1 URL: http://downloads.example.invalid/nosize",
            }));
}

// 450 records give two dots, one for each full 200 records; the remaining 50 add none.
TEST_F(SiteContentTest, ProgressDotsEveryTwoHundredRecords) {
  TempDir dir;
  // Each generated message has one cid-linked shell action and valid relevance, so no problem is
  // reported and the dots are the only console output.
  std::string digest = "Content-Type: multipart/digest; boundary=\"XX\"\n\n";
  for (int id = 1; id <= 450; ++id) {
    digest += "--XX\n\nSubject: m\nX-Tovrel-ID: " + std::to_string(id) +
              "\nX-Relevant-When: true\nContent-Type: multipart/related; boundary=\"RR\"\n\n--RR\nContent-Type: text/html\n\n"
              "<A href=\"cid:a\"><!-- StartQXLTovrelLink -->x<!-- EndQXLTovrelLink --></A>\n"
              "--RR\nContent-Type: application/x-Tovrel-Windows-Shell\nContent-ID: a\n\nrun x\n--RR--\n";
  }
  digest += "--XX--\n";
  WriteWholeFile(dir / "many.tvf", digest);
  LoadSiteContent(FileLocation(dir.Path().string()), LiteralRange("S"), false, false, records_, values_, manual_);
  EXPECT_EQ(records_.size(), 450u);
  EXPECT_EQ(console_.lines, (Strings{".", "."}));
  EXPECT_FALSE(manual_);
}

}  // namespace
