/*
 * Tests TovrelRecord's copy and move behaviour, its matching against a ContentFilter, its walks
 * over ordinary and manual file references against a download cache and the URL map, and
 * TextList's ordered collection. The fixture builds a cache folder holding one file and registers
 * URL records in the map from GetUrlMapManager. Ordinary records are keyed "size:hash" and manual
 * ones "M:size:hash". It then gives the record six ordinary references, one duplicated and one
 * with no URL record, plus two manual ones. Each fixture test calls one record method and checks
 * the counts, key lists, map marks and console lines that HistoryTest captures.
 */
#include "history/TovrelRecord.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HistoryTestSupport.h"
#include "download/DownloadCache.h"
#include "foundation/Threads.h"
#include "history/ContentFilter.h"
#include "signing/Digests.h"

namespace {

using Strings = std::vector<std::string>;

// A null C string gives an absent optional, so table rows can leave a record field unset, while ""
// gives a present but empty text.
std::optional<TextRange> Opt(const char* text) {
  return text ? std::optional<TextRange>(CStringRange(text)) : std::nullopt;
}

// Flattens a TextList into std::strings in iteration order so that whole lists can be compared
// with one EXPECT_EQ.
Strings Texts(const TextList& list) {
  Strings texts;
  for (const AutoUString<UTF8>& text : list) texts.push_back(text.Str());
  return texts;
}

// Fields built from nullopt read as null, but SetProduct with an empty range gives a present,
// empty value.
TEST(TovrelRecord, OptionalTextsCopiesAndMoves) {
  TovrelRecord record(7, LiteralRange("Title"), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                      NullOr<DateTime>());
  EXPECT_TRUE(record.Category.IsNull() && record.Source.IsNull() && record.SourceId.IsNull() &&
              record.Severity.IsNull() && record.CveId.IsNull());
  record.SetProduct(TextRange());
  ASSERT_FALSE(record.Product.IsNull());
  EXPECT_TRUE(record.Product->IsEmpty());
  record.Files.push_back({AutoUString<UTF8>("aa"), AutoUString<UTF8>("1")});

  // Changes to the copy's Files and Product must not reach the original, which keeps one file and
  // an empty product.
  TovrelRecord copy = record;
  copy.Files.push_back({AutoUString<UTF8>("bb"), AutoUString<UTF8>("2")});
  copy.SetProduct(LiteralRange("Other"));
  EXPECT_EQ(record.Files.size(), 1u);
  EXPECT_EQ(record.Product->Str(), "");

  // The move empties the vectors of the source, yet these expectations require its Title and
  // Product texts to stay readable with their old values.
  std::vector<TovrelRecord> records;
  records.push_back(std::move(copy));
  EXPECT_TRUE(copy.Files.empty());
  EXPECT_TRUE(copy.ManualFiles.empty());
  EXPECT_EQ(copy.Title.Str(), "Title");
  EXPECT_EQ(copy.Product->Str(), "Other");
  EXPECT_EQ(records[0].Files.size(), 2u);
}

// Each row builds a filter and a record and states whether MatchContentFilter passes. An inactive
// filter still rejects corrupt and superseded records. Source options match by case-sensitive
// substring. A record with no source passes a source option, but an empty source fails it. In
// "Apple, Micro" any one listed value may match. Every criterion that is set must pass.
// IncludeCorrupt admits corrupt records but not superseded ones. With a cut-off, a record needs a
// modified time at or after it.
TEST(TovrelRecord, ContentFilterMatching) {
  DateTime cutOff(1614834367000000, TimeZoneOffset());
  const struct {
    const char* label;
    const char* sourceOption;
    const char* severityOption;
    bool includeCorrupt;
    bool active;
    bool withCutOff;
    const char* source;
    bool corrupt, superseded;
    std::int64_t modifiedSeconds;  // -1: none
    bool passes;
  } kCases[] = {
      {"no filter, plain", nullptr, nullptr, false, false, false, "Microsoft", false, false, -1, true},
      {"no filter, superseded", nullptr, nullptr, false, false, false, "Microsoft", false, true, -1, false},
      {"no filter, corrupt", nullptr, nullptr, false, false, false, "Microsoft", true, false, -1, false},
      {"part of the value", "Micro", nullptr, false, true, false, "Microsoft", false, false, -1, true},
      {"case counts", "Micro", nullptr, false, true, false, "microsoft", false, false, -1, false},
      {"no value passes", "Micro", nullptr, false, true, false, nullptr, false, false, -1, true},
      {"empty value contains nothing", "Micro", nullptr, false, true, false, "", false, false, -1, false},
      {"second option value", "Apple, Micro", nullptr, false, true, false, "Microsoft", false, false, -1, true},
      {"other criterion fails", "Micro", "Critical", false, true, false, "Microsoft", false, false, -1, false},
      {"active, all lists empty, corrupt", nullptr, nullptr, false, true, false, "X", true, false, -1, false},
      {"corrupt included", nullptr, nullptr, true, true, false, "X", true, false, -1, true},
      {"superseded not included", nullptr, nullptr, true, true, false, "X", false, true, -1, false},
      {"days, no time", nullptr, nullptr, false, true, true, "X", false, false, -1, false},
      {"days, at the cut-off", nullptr, nullptr, false, true, true, "X", false, false, 1614834367, true},
      {"days, a second before", nullptr, nullptr, false, true, true, "X", false, false, 1614834366, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    ContentFilter filter;
    if (c.sourceOption) filter.AddSource(CStringRange(c.sourceOption));
    if (c.severityOption) filter.AddSeverity(CStringRange(c.severityOption));
    filter.IncludeCorrupt = c.includeCorrupt;
    if (c.withCutOff) filter.CutOff = cutOff;
    filter.Active = c.active;
    NullOr<DateTime> modified;
    // Seconds are scaled by 1000000 to match cutOff's units, so the row with 1614834367 lands
    // exactly on the cut-off and 1614834366 falls one second before it.
    if (c.modifiedSeconds >= 0) modified = DateTime(c.modifiedSeconds * 1000000, TimeZoneOffset());
    // Severity is always "Low", so only the row with the "Critical" option fails on severity.
    TovrelRecord record(1, LiteralRange("T"), std::nullopt, Opt(c.source), std::nullopt, Opt("Low"), std::nullopt,
                        modified);
    record.Corrupt = c.corrupt;
    record.Superseded = c.superseded;
    EXPECT_EQ(MatchContentFilter(record, filter, true), c.passes);
  }
}

// Every test gets a fresh cache and record from SetUp, and they share the URL map through
// GetUrlMapManager.
class TovrelFileChecks : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    std::filesystem::create_directories(dir_.Path() / "cache");
    // The file's content "held" is what held_ hashes below, so it is the only file the cache can
    // find by digest.
    std::ofstream(dir_ / "cache/held", std::ios::binary) << "held";
    cache_ = std::make_unique<DownloadCache>(FileLocation(dir_ / "cache"), FileLocation(dir_ / "OstrelCache.db"));
    ManualResetEvent never;
    // Refresh is given an event that is never set, so the scan of the cache folder is not cut
    // short.
    cache_->Refresh(never);
    held_ = HashBytes(LiteralRange("held"), GetSHA1Digest()).ToHex();
    gone_ = HashBytes(LiteralRange("gone"), GetSHA1Digest()).ToHex();
    OTUrlMapManager& urls = GetUrlMapManager();
    // Ordinary records: held_ is in the cache; the 4:gone_ file is not; 5:gone_ is already marked
    // downloaded; 6:ab has no hash algorithm.
    Add(urls.Urls, "4:" + held_, "http://h/held", "4", held_, "sha1", false);
    Add(urls.Urls, "4:" + gone_, "http://h/gone", "4", gone_, "sha1", false);
    Add(urls.Urls, "5:" + gone_, "http://h/done", "5", gone_, "sha1", true);
    Add(urls.Urls, "6:ab", "http://h/noalg", "6", "ab", "", false);
    // Manual records for the same two hashes, both with size 4; only held_ is in the cache.
    Add(urls.ManualUrls, "M:4:" + gone_, "http://h/MANUAL_QXL_CACHING_REQUIRED", "4", gone_, "sha1", false);
    Add(urls.ManualUrls, "M:4:" + held_, "http://h/MANUAL_QXL_CACHING_REQUIRED/h", "4", held_, "sha1", false);
    record_ = TovrelRecord(9, LiteralRange("Fix"), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt, NullOr<DateTime>());
    // The "4:" + gone_ key repeats to test duplicates, and "9:ff" has no URL record. Each key is
    // split at its colon and stored as {hash, size}, so "9:ff" becomes {"ff", "9"}.
    for (const std::string& key : Strings{"4:" + held_, "4:" + gone_, "4:" + gone_, "5:" + gone_, "6:ab", "9:ff"}) {
      const std::size_t colon = key.find(':');
      record_.Files.push_back({AutoUString<UTF8>(key.substr(colon + 1)), AutoUString<UTF8>(key.substr(0, colon))});
    }
    record_.ManualFiles.push_back({AutoUString<UTF8>(gone_), AutoUString<UTF8>("4")});
    record_.ManualFiles.push_back({AutoUString<UTF8>(held_), AutoUString<UTF8>("4")});
  }
  static void Add(std::map<std::string, UrlRecord>& map, const std::string& key, const char* url, const char* size,
                  const std::string& hash, const char* alg, bool downloaded) {
    // Builds a record with no download time and the given downloaded mark, replacing any record
    // already under the key.
    map[key] = UrlRecord(CStringRange(url), CStringRange(size), StringRange(hash), CStringRange(alg), false,
                         NullOr<std::int64_t>(), downloaded);
  }
  std::unique_ptr<DownloadCache> cache_;
  std::string held_, gone_;
  TovrelRecord record_;
};

TEST_F(TovrelFileChecks, MissingFilesArePrintedPerReferenceAndKeyedOnce) {
  std::uint32_t refs = 0;
  TextList all, missing;
  record_.ListMissingFiles(*cache_, refs, all, missing);
  // refs counts all six references, including the duplicate and the unknown 9:ff.
  EXPECT_EQ(refs, 6u);
  // all holds distinct keys in first-appearance order, limited to those with a URL record, so 9:ff
  // is absent.
  EXPECT_EQ(Texts(all), (Strings{"4:" + held_, "4:" + gone_, "5:" + gone_, "6:ab"}));
  // Missing are 4:gone_, which is not in the cache, and 6:ab, which has no algorithm to check by.
  // The already-downloaded 5:gone_ is not listed.
  EXPECT_EQ(Texts(missing), (Strings{"4:" + gone_, "6:ab"}));
  EXPECT_EQ(console_.lines,
            (Strings{"line: Tovrel: Fix", "line:   http://h/gone", "line:   http://h/gone", "line:   http://h/noalg",
                     "message:Tovrel Fix has file with hash=ff and size=9 but URL information not found."}));

  console_.lines.clear();
  std::uint32_t manualRefs = 0, manualMissing = 0;
  // The held_ manual file is found in the cache and gone_ is not, giving two references and one
  // missing, with only the missing URL printed.
  record_.ListMissingManualFiles(*cache_, manualRefs, manualMissing);
  EXPECT_EQ(manualRefs, 2u);
  EXPECT_EQ(manualMissing, 1u);
  EXPECT_EQ(console_.lines, (Strings{"line: Tovrel: Fix", "line:   http://h/MANUAL_QXL_CACHING_REQUIRED"}));
}

TEST_F(TovrelFileChecks, NeededDownloadsAreSelectedAndCachedOnesMarked) {
  OTUrlMapManager& urls = GetUrlMapManager();
  // The result of 3 equals the references whose records end up flagged "Y": both references to
  // 4:gone_ and the one to 6:ab.
  EXPECT_EQ(record_.CountNeededDownloads(*cache_, true, true), 3u);
  const UrlRecord& held = urls.Urls["4:" + held_];
  // A selected file found in the cache is marked downloaded and modified, is not flagged for
  // download, and dirties the map so it will be saved.
  EXPECT_TRUE(held.Downloaded && held.Modified);
  EXPECT_EQ(held.DownloadFlag.Str(), "N");
  EXPECT_TRUE(urls.Dirty);
  EXPECT_EQ(urls.Urls["4:" + gone_].DownloadFlag.Str(), "Y");
  EXPECT_EQ(urls.Urls["5:" + gone_].DownloadFlag.Str(), "N");
  EXPECT_EQ(urls.Urls["6:ab"].DownloadFlag.Str(), "Y");
  EXPECT_EQ(console_.lines,
            (Strings{"line:File: http://h/held already in cache. No need to download.",
                     "message:Tovrel Fix has file with hash=ff and size=9 but URL information not found."}));
}

TEST_F(TovrelFileChecks, UsedMarksAndKeyCollection) {
  OTUrlMapManager& urls = GetUrlMapManager();
  urls.ClearUsedMarks();
  // Seven is the five ordinary references that have a URL record, counting the duplicate, plus the
  // two manual ones. 9:ff marks nothing.
  EXPECT_EQ(record_.MarkUsedUrls(), 7u);
  EXPECT_TRUE(urls.Urls["6:ab"].Used);
  EXPECT_TRUE(urls.ManualUrls["M:4:" + held_].Used);
  std::uint32_t files = 0, manual = 0;
  TextList all, downloaded;
  record_.CollectFileKeys(files, manual, all, downloaded);
  // Unlike ListMissingFiles, key collection counts and lists 9:ff even though it has no URL
  // record, while still listing the duplicate key once.
  EXPECT_EQ(files, 6u);
  EXPECT_EQ(manual, 2u);
  EXPECT_EQ(Texts(all), (Strings{"4:" + held_, "4:" + gone_, "5:" + gone_, "6:ab", "9:ff"}));
  // Only 5:gone_ is listed, the one record marked downloaded in SetUp.
  EXPECT_EQ(Texts(downloaded), (Strings{"5:" + gone_}));
}

TEST(TextList, KeepsFirstAppearanceOrder) {
  TextList list;
  // AddDistinct reports whether it added the text and compares case-sensitively, so "B" is new
  // beside "b". Append adds even a duplicate.
  EXPECT_TRUE(list.AddDistinct(LiteralRange("b")));
  EXPECT_TRUE(list.AddDistinct(LiteralRange("a")));
  EXPECT_FALSE(list.AddDistinct(LiteralRange("b")));
  EXPECT_TRUE(list.AddDistinct(LiteralRange("B")));
  list.Append(LiteralRange("a"));
  EXPECT_EQ(Texts(list), (Strings{"b", "a", "B", "a"}));
  EXPECT_TRUE(list.Contains(LiteralRange("B")));
  list.clear();
  // After clear, "b" counts as new again.
  EXPECT_TRUE(list.AddDistinct(LiteralRange("b")));
  // Copies are deep, a list moved from is empty, and an empty list answers like a filled one.
  TextList copy = list;
  copy.Append(LiteralRange("c"));
  EXPECT_EQ(Texts(list), (Strings{"b"}));
  EXPECT_FALSE(list.Contains(LiteralRange("c")));
  TextList moved = std::move(copy);
  EXPECT_EQ(Texts(moved), (Strings{"b", "c"}));
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from list must still be usable
  EXPECT_FALSE(copy.Contains(LiteralRange("b")));
  EXPECT_EQ(copy.begin(), copy.end());
  copy = moved;
  EXPECT_EQ(Texts(copy), (Strings{"b", "c"}));
}

}  // namespace
