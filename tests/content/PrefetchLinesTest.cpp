/*
 * Checks that prefetch-action text becomes DownloadSpec records, from the plain "add prefetch
 * item" key=value form and from a braced form whose URL may hold a setting with a quoted default
 * and percent escapes. Split passes a whole text to SplitPrefetchLines and returns the records it
 * appended, one per accepted line and in line order. PrefetchPatternOracle pairs each
 * PrefetchLinePatterns scanner with a boost::regex expression searched by backtracking, and random
 * lines built from fragments are run through both. Long lines of repeated keys or openings must
 * give no record and no exception.
 */
#include "content/PrefetchLines.h"

#include <gtest/gtest.h>

#include <boost/regex.hpp>
#include <random>
#include <string>
#include <vector>

#include "download/DownloadItem.h"

namespace {

// Lowercase hex of the lengths sha1 (40 digits) and sha256 (64 digits) use; the records carry them
// unchanged as hashValue.
const std::string kSha1 = "0123456789abcdef0123456789abcdef01234567";
const std::string kSha256 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::vector<DownloadSpec> Split(const std::string& text) {
  std::vector<DownloadSpec> records;
  SplitPrefetchLines(StringRange(text), records, false);
  return records;
}

TEST(PrefetchLines, LinesGiveRecords) {
  struct Case {
    const char* label;
    std::string text;
    std::size_t count;
    std::string url, size, algorithm, hash;
  };
  // Taken together the cases show what a line needs: the "add prefetch item" command, at least
  // three key=value pairs, a size of digits only (zero is allowed) and a sha1 or sha256, the
  // sha256 being kept when both are given. In the braced form %2520 comes out as %20, so escapes
  // are decoded once, and a setting expression in the URL is replaced by its quoted default.
  const Case cases[] = {
      {"no command", "prefetch a sha1:" + kSha1 + " size:1 http://h/a\n", 0, "", "", "", ""},
      {"sha1", "add prefetch item name=a.exe sha1=" + kSha1 + " size=1024 url=http://h/a.exe\r\n", 1,
       "http://h/a.exe", "1024", "sha1", kSha1},
      {"sha256 wins", "add prefetch item sha1=" + kSha1 + " sha256=" + kSha256 + " size=7 url=http://h/b", 1,
       "http://h/b", "7", "sha256", kSha256},
      {"two pairs only", "add prefetch item name=a url=http://h/a", 0, "", "", "", ""},
      {"size with a letter", "add prefetch item sha1=" + kSha1 + " size=12a url=http://h/a", 0, "", "", "", ""},
      {"size zero", "add prefetch item sha1=" + kSha1 + " size=0 url=http://h/z", 1, "http://h/z", "0", "sha1", kSha1},
      {"no hash", "add prefetch item name=a size=1 url=http://h/a", 0, "", "", "", ""},
      {"relevance form decoded",
       "add prefetch item {\"url=http://h/a%2520b size=3 sha1=" + kSha1 + "\"}", 1, "http://h/a%20b", "3", "sha1",
       kSha1},
      {"setting default",
       "add prefetch item {\"sha1=" + kSha1 +
           " size=9 url={value of setting \"srv\" of client | \"http://mirror\"}/f.bin\"}",
       1, "http://mirror/f.bin", "9", "sha1", kSha1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<DownloadSpec> records = Split(c.text);
    ASSERT_EQ(records.size(), c.count);
    if (!c.count) continue;
    const DownloadSpec& r = records[0];
    EXPECT_EQ(r.url.Str(), c.url);
    EXPECT_EQ(r.sizeText.Str(), c.size);
    EXPECT_EQ(r.hashAlgorithm.Str(), c.algorithm);
    EXPECT_EQ(r.hashValue.Str(), c.hash);
    // Every accepted record, whatever its form, has no name, is pending and is addressed by
    // ordinal 0.
    EXPECT_TRUE(r.name.IsEmpty());  // a name pair is ignored
    EXPECT_TRUE(r.pending);
    EXPECT_TRUE(r.byOrdinal);
    EXPECT_EQ(r.ordinal, 0u);
  }
}

// Lines end with \r\n or \n, the begin and end lines of the block give no record, and each item
// line gives one in its order.
TEST(PrefetchLines, EveryLineOfAnActionIsRead) {
  const std::string text = "begin prefetch block\r\nadd prefetch item sha1=" + kSha1 +
                           " size=1 url=http://h/1\r\nadd prefetch item sha1=" + kSha1 +
                           " size=2 url=http://h/2\nend prefetch block";
  const std::vector<DownloadSpec> records = Split(text);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].url.Str(), "http://h/1");
  EXPECT_EQ(records[1].url.Str(), "http://h/2");
}

// The scanners must decide exactly what a backtracking search of the expressions decides.
class PrefetchPatternOracle {
 public:
  // Each expression is searched anywhere in the line rather than matched against all of it; in
  // plain_ only the first three key=value groups decide a match, since the starred groups and
  // trailing \s* may match nothing. The leading greedy .* in url_ and size_ makes the capture the
  // value after the last key followed by a non-space value: for "url=a url=b" it is b.
  PrefetchPatternOracle()
      : plain_(R"rx(add prefetch item\s*((size|url|sha1|sha256|name)\s*=\s*\S*)\s*((size|url|sha1|sha256|name)\s*=\s*\S*)\s*((size|url|sha1|sha256|name)\s*=\s*\S*)\s*((size|url|sha1|sha256|name)\s*=\s*\S*)*\s*((size|url|sha1|sha256|name)\s*=\s*\S*)*\s*)rx",
               boost::regex::perl),
        relevance_(R"rx(add prefetch item\s*\{"(.+)"\}(.*))rx", boost::regex::perl),
        setting_(R"rx(\{value of setting ".*" of client\s*\|\s*"(.*)"\}(.*))rx", boost::regex::perl),
        url_(R"rx(.*url\s*=\s*(\S+)\s*)rx", boost::regex::perl),
        urlRelevance_(R"rx(.*url\s*=\s*(\S*\{[^\}]+\}\S*)\s*)rx", boost::regex::perl),
        size_(R"rx(.*size\s*=\s*(\S+)\s*)rx", boost::regex::perl) {}

  // ASSERT on each match result stops this line's checks at the first disagreement, since a failed
  // search leaves no captures to compare; two captures are joined with | so one EXPECT reports
  // both.
  void Check(const std::string& s) {
    boost::smatch m;
    const TextRange text = StringRange(s);
    EXPECT_EQ(PrefetchLinePatterns::PlainForm(text), boost::regex_search(s, m, plain_));
    TextRange a, b;
    bool ours = PrefetchLinePatterns::RelevanceForm(text, a, b);
    ASSERT_EQ(ours, boost::regex_search(s, m, relevance_));
    if (ours) {
      EXPECT_EQ(a.Str() + "|" + b.Str(), m[1].str() + "|" + m[2].str());
    }
    ours = PrefetchLinePatterns::SettingDefault(text, a, b);
    ASSERT_EQ(ours, boost::regex_search(s, m, setting_));
    if (ours) {
      EXPECT_EQ(a.Str() + "|" + b.Str(), m[1].str() + "|" + m[2].str());
    }
    ours = PrefetchLinePatterns::KeyValue(text, LiteralRange("url"), a);
    ASSERT_EQ(ours, boost::regex_search(s, m, url_));
    if (ours) {
      EXPECT_EQ(a.Str(), m[1].str());
    }
    ours = PrefetchLinePatterns::KeyValue(text, LiteralRange("size"), a);
    ASSERT_EQ(ours, boost::regex_search(s, m, size_));
    if (ours) {
      EXPECT_EQ(a.Str(), m[1].str());
    }
    ours = PrefetchLinePatterns::UrlWithRelevance(text, a);
    ASSERT_EQ(ours, boost::regex_search(s, m, urlRelevance_));
    if (ours) {
      EXPECT_EQ(a.Str(), m[1].str());
    }
  }

 private:
  boost::regex plain_, relevance_, setting_, url_, urlRelevance_, size_;
};

// Four seeds give 20000 lines of up to 15 fragments, and the partial keys and prefixes among the
// fragments make near misses common. The test returns at the first failure so one bad line is
// reported instead of thousands.
TEST(PrefetchLines, ScannersAgreeWithBacktrackingSearch) {
  static const char* const kPieces[] = {
      "add prefetch item", " ", "\t", "\r", "url", "size", "sha1", "sha256", "name", "=", "{", "}", "\"",
      "x", "5", "{\"", "\"}", "{value of setting \"", "\" of client", "|", "%25", "add prefetch item ", "ur",
      "sha", "url=", "size="};
  PrefetchPatternOracle oracle;
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    std::mt19937 random(seed);
    for (int i = 0; i < 5000; ++i) {
      std::string line;
      const int pieces = static_cast<int>(random() % 16);
      for (int p = 0; p < pieces; ++p) line += kPieces[random() % std::size(kPieces)];
      SCOPED_TRACE("seed " + std::to_string(seed) + " line [" + line + "]");
      oracle.Check(line);
      if (HasFailure()) return;
    }
  }
}

// Each line repeats 20000 times a piece that opens a key's value or a braced form and never
// completes it.
TEST(PrefetchLines, LongHostileLinesAreRejectedQuietly) {
  std::string repeatedKeys = "add prefetch item url=x size=";
  for (int i = 0; i < 20000; ++i) repeatedKeys += "url={";
  std::string openings;
  for (int i = 0; i < 20000; ++i) openings += "add prefetch item {\"";
  for (const std::string& line : {repeatedKeys, openings}) {
    std::vector<DownloadSpec> records;
    EXPECT_NO_THROW(ParsePrefetchLine(StringRange(line), records, true));
    EXPECT_TRUE(records.empty());
  }
}

}  // namespace
