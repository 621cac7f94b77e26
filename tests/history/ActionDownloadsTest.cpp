/*
 * Tests how the URL map manager turns the download and prefetch commands of an action script into
 * file references, URL records, manual records, syntax errors and problem lines. A helper builds
 * prefetch lines and blocks, and Parse feeds them to ParseActionDownloads. The fixture's URL map
 * manager keeps its records between Parse calls in one test, so later cases see what earlier ones
 * stored. Only the syntax-error test resets the manager for each case. The last test checks on its
 * own how AddFileRef drops duplicates.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "HistoryTestSupport.h"
#include "history/TovrelRecord.h"
#include "history/UrlMap.h"
#include "support/LogCapture.h"

namespace {

using Strings = std::vector<std::string>;

// 40 hex digits is the length of a SHA-1 digest, and 64 hex digits is the length of a SHA-256
// digest.
const std::string kSha1 = "0123456789abcdef0123456789abcdef01234567";
const std::string kSha1b = "89abcdef0123456789abcdef0123456789abcdef";
const std::string kSha256 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Gathers the four output vectors that ParseActionDownloads fills. Keys renders each reference
// through TovrelFileKey as "size:hash", for example "10:" + kSha1.
struct Parsed {
  std::vector<TovrelFileRef> files, manualFiles;
  std::vector<AutoUString<UTF8>> syntaxErrors, problems;
  Strings Keys(bool manual) const {
    Strings keys;
    for (const TovrelFileRef& ref : manual ? manualFiles : files) keys.push_back(TovrelFileKey(ref).Str());
    return keys;
  }
  static Strings Lines(const std::vector<AutoUString<UTF8>>& lines) {
    Strings texts;
    for (const auto& line : lines) texts.push_back(line.Str());
    return texts;
  }
};

class ActionDownloadsTest : public HistoryTest {
 protected:
  // The Tovrel ID 7 and the action text reappear in report lines such as "Tovrel ID: 7 Action: 1
  // URL: ...".
  void Parse(Parsed& into, const std::string& script, bool replaceUrl = false, const char* action = "1") {
    GetUrlMapManager().ParseActionDownloads(StringRange(script), 7, CStringRange(action), replaceUrl, true, into.files,
                                            into.manualFiles, into.syntaxErrors, into.problems);
  }
  static std::string Prefetch(const std::string& url, const std::string& hash = kSha1, const char* size = "10") {
    return "prefetch a sha1:" + hash + " size:" + size + " " + url + "\n";
  }
  // A prefetch item inside a begin/end block is the only form whose URL replaces a stored one, and
  // only when replaceUrl is set.
  static std::string Block(const std::string& item) {
    return "begin prefetch block\nadd prefetch item " + item + "\nend prefetch block\n";
  }
};

// The uppercase marker sends "b" to the manual list, while the lowercase marker leaves "c" an
// ordinary file of size 11. "a2" has the same size and hash as "a", so it adds no second key and
// does not replace the stored URL.
TEST_F(ActionDownloadsTest, DownloadsBecomeRecordsOfTheirKind) {
  Parsed parsed;
  Parse(parsed, Prefetch("http://h/a") + Prefetch("http://h/MANUAL_QXL_CACHING_REQUIRED/b", kSha1b) +
                    Prefetch("http://h/manual_qxl_caching_required/c", kSha1, "11") + Prefetch("http://h/a2"));
  EXPECT_EQ(parsed.Keys(false), (Strings{"10:" + kSha1, "11:" + kSha1}));
  EXPECT_EQ(parsed.Keys(true), (Strings{"10:" + kSha1b}));
  OTUrlMapManager& urls = GetUrlMapManager();
  EXPECT_TRUE(urls.Dirty);
  const UrlRecord* a = urls.FindUrl(LiteralRange("10"), StringRange(kSha1));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->URL.Str(), "http://h/a");
  EXPECT_EQ(a->HashAlg.Str(), "sha1");
  // A record made by parsing is marked Modified and Used, is not yet downloaded, and has a null
  // download time.
  EXPECT_TRUE(a->Modified && a->Used && !a->Downloaded && a->DownloadTime.IsNull());
  ASSERT_NE(urls.FindManualUrl(LiteralRange("10"), StringRange(kSha1b)), nullptr);
  EXPECT_TRUE(parsed.problems.empty());
  EXPECT_TRUE(parsed.syntaxErrors.empty());
}

TEST_F(ActionDownloadsTest, TheFirstUrlStaysUnlessAPrefetchItemReplacesIt) {
  OTUrlMapManager& urls = GetUrlMapManager();
  Parsed first;
  Parse(first, Prefetch("http://h/first"));
  // Clearing both flags lets each case show whether it set Modified again.
  urls.Dirty = false;
  urls.FindUrl(LiteralRange("10"), StringRange(kSha1))->Modified = false;

  const std::string item = "name=a sha1=" + kSha1 + " size=10 url=http://other/second";
  // Only the last case changes the stored URL. A plain command, an item without the flag, and an
  // item whose percent-encoded URL counts as equal to the stored one all leave it, along with
  // Modified.
  const struct {
    const char* label;
    std::string script;
    bool replaceUrl;
    const char* url;
    bool modified;
  } kCases[] = {
      {"download command", Prefetch("http://other/second"), true, "http://h/first", false},
      {"prefetch item without the flag", Block(item), false, "http://h/first", false},
      {"equivalent prefetch item", Block("name=a sha1=" + kSha1 + " size=10 url=http://h/%66irst"), true,
       "http://h/first", false},
      {"prefetch item with the flag", Block(item), true, "http://other/second", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Parsed parsed;
    Parse(parsed, c.script, c.replaceUrl, "2");
    const UrlRecord* record = urls.FindUrl(LiteralRange("10"), StringRange(kSha1));
    EXPECT_EQ(record->URL.Str(), c.url);
    EXPECT_EQ(record->Modified, c.modified);
    EXPECT_EQ(parsed.Keys(false), Strings{"10:" + kSha1});
  }
  // All four cases touched one record, so no second URL record was ever added.
  EXPECT_EQ(urls.Urls.size(), 1u);
}

// A download with no size or hash becomes a problem line, unless its URL is negligible. Negligible
// URLs are dropped silently.
TEST_F(ActionDownloadsTest, UnusableDownloadsBecomeReportLines) {
  const struct {
    const char* label;
    std::string script;
    Strings problems;
  } kCases[] = {
      {"no size or hash", "download http://h/a\n", {"Tovrel ID: 7 Action: 1 URL: http://h/a"}},
      {"local host", "download http://LocalHost/a\n", {}},
      {"loopback address", "download http://127.0.0.1/a\n", {}},
      {"another loopback address", "download http://127.0.0.2/a\n", {"Tovrel ID: 7 Action: 1 URL: http://127.0.0.2/a"}},
      {"template at the end", "download http://h/aTemplate\n", {}},
      {"template in the middle", "download http://h/templates/a\n",
       {"Tovrel ID: 7 Action: 1 URL: http://h/templates/a"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Parsed parsed;
    Parse(parsed, c.script);
    EXPECT_EQ(Parsed::Lines(parsed.problems), c.problems);
    // A download that produced a problem line never also adds a file reference.
    EXPECT_TRUE(parsed.files.empty() || c.problems.empty());
  }
}

TEST_F(ActionDownloadsTest, NegligibleUrls) {
  const struct {
    const char* url;
    bool negligible;
  } kCases[] = {
      {"http://localhost/a", true},         {"https://LOCALHOST:8080/a", true}, {"http://127.0.0.1/a", true},
      {"http://127.0.0.2/a", false},        {"http://h/xTemplate", true},       {"TEMPLATE/x", true},
      {"http://h/templated/x", false},      {"", false},                        {"temp", false},
      {"http://user@localhost/a", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(OTUrlMapManager::IsNegligibleUrl(CStringRange(c.url)), c.negligible);
  }
}

// A line that fails the full parse logs kRetry and is parsed again reading SHA-1 only. A bad
// sha256 value is therefore still accepted through SHA-1. A valid SHA-256 becomes the key with no
// retry. A missing hash fails both ways and gives a syntax error with its line number.
TEST_F(ActionDownloadsTest, SyntaxErrorsAndTheSha1Retry) {
  const std::string kRetry = "debug:Parse failed for TovrelID 7 ActionID 1. Retry for sha1";
  const struct {
    const char* label;
    std::string script;
    Strings keys;
    bool retried;
    Strings syntaxErrors;
  } kCases[] = {
      {"fails in both modes", "prefetch a size:1 http://h/a\n" + Prefetch("http://h/b"), {}, true,
       {"Tovrel ID: 7 Action: 1 : Prefetch command syntax error. (at line 1)"}},
      {"reads with SHA-1 only", "prefetch p sha1:" + kSha1 + " size:1 http://h/p sha256:zz\n", {"1:" + kSha1}, true, {}},
      {"strongest digest read at once", "prefetch p sha1:" + kSha1 + " size:1 http://h/p sha256:" + kSha256 + "\n",
       {"1:" + kSha256}, false, {}},
      {"the same file twice", Prefetch("http://h/a") + Prefetch("http://h/a"), {"10:" + kSha1}, false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // The reset keeps keys and records of an earlier case out of the next one.
    GetUrlMapManager() = OTUrlMapManager();
    LogCapture log({"debug"});
    Parsed parsed;
    Parse(parsed, c.script);
    EXPECT_EQ(parsed.Keys(false), c.keys);
    EXPECT_EQ(Parsed::Lines(parsed.syntaxErrors), c.syntaxErrors);
    const Strings lines = log.Lines();
    EXPECT_EQ(std::find(lines.begin(), lines.end(), kRetry) != lines.end(), c.retried);
  }
}

// The second argument is the hash and the third is the size, as the key "1:AA" shows. A reference
// equal in both is skipped, while the hash comparison is case-sensitive, so "AA" is a third entry.
TEST(AddFileRef, SizeAndHashBothDecide) {
  std::vector<TovrelFileRef> list;
  AddFileRef(list, LiteralRange("aa"), LiteralRange("1"));
  AddFileRef(list, LiteralRange("aa"), LiteralRange("2"));
  AddFileRef(list, LiteralRange("aa"), LiteralRange("1"));
  AddFileRef(list, LiteralRange("AA"), LiteralRange("1"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(TovrelFileKey(list[2]).Str(), "1:AA");
}

}  // namespace
