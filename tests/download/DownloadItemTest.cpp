/*
 * Tests cover how a download record reads its size and hash arguments and how DownloadSpec tidies
 * them when it is built. They also cover the names it derives for its final file and its work
 * file. Last, they check DownloadSpecList: its numbering, that records keep their addresses, and
 * how it copies and clears. The table-driven tests fill each output with a stale value first, so
 * every case also shows what a parse leaves behind when it fails.
 */
#include <gtest/gtest.h>

#include <string>

#include "download/DownloadItem.h"
#include "platform/FileErrors.h"
#include "platform/FileLocation.h"

namespace {

// The "size:" prefix is matched in any case, whitespace is trimmed and the text is lowercased even
// when parsing fails ("12AB" gives "12ab"). "null" after the prefix empties the text, but a bare
// "null" is kept as text and still fails. UINT64_MAX parses, while one more overflows and fails
// with value 0.
TEST(DownloadItem, SizeArguments) {
  const struct {
    const char* argument;
    const char* text;
    bool ok;
    std::uint64_t value;
  } cases[] = {
      {"SIZE: 1024 ", "1024", true, 1024},
      {"size:null", "", false, 0},
      {"Size: NULL", "", false, 0},
      {"null", "null", false, 0},
      {"size:", "", false, 0},
      {"12AB", "12ab", false, 0},
      {"  77\t", "77", true, 77},
      {"18446744073709551615", "18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", "18446744073709551616", false, 0},
      {"", "", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    // Starting from "stale" and 99 proves that every call overwrites both outputs, even on
    // failure.
    AutoUString<UTF8> text("stale");
    std::uint64_t value = 99;
    EXPECT_EQ(ParseSizeArgument(CStringRange(c.argument), text, value), c.ok);
    EXPECT_EQ(text.Str(), c.text);
    EXPECT_EQ(value, c.value);
  }
}

// The argument splits at exactly one colon and both parts are lowercased. "sha1:a:b" clears both
// outputs, and a missing algorithm still leaves the value "abc". A "null" value keeps the
// algorithm but fails. Spaces inside the value survive, so " ab " is returned unchanged.
TEST(DownloadItem, HashArguments) {
  const struct {
    const char* argument;
    const char* algorithm;
    const char* value;
    bool ok;
  } cases[] = {
      {"SHA1:ABCDEF", "sha1", "abcdef", true},
      {"sha256:null", "sha256", "", false},
      {"sha256", "", "", false},
      {"sha1:a:b", "", "", false},
      {":abc", "", "abc", false},
      {"sha1:", "", "", false},
      {"sha1: ab ", "sha1", " ab ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    AutoUString<UTF8> algorithm("x");
    AutoUString<UTF8> value("y");
    EXPECT_EQ(ParseHashArgument(CStringRange(c.argument), algorithm, value), c.ok);
    EXPECT_EQ(algorithm.Str(), c.algorithm);
    EXPECT_EQ(value.Str(), c.value);
  }
}

// Construction trims the URL of leading tab and space and trailing CR LF, drops the "size:" prefix
// and lowercases the hash. The cache base name is "__d" + algorithm + "_" + value, and the pattern
// is algorithm + "_d_" + value.
TEST(DownloadItem, RecordNormalisesItsArguments) {
  const DownloadSpec specText(LiteralRange(" \thttp://h/a.exe\r\n"), LiteralRange("size:12"), LiteralRange("SHA256:AB12"),
                          LiteralRange("Name"), true, false, 0, true);
  EXPECT_EQ(specText.url.Str(), "http://h/a.exe");
  EXPECT_EQ(specText.sizeText.Str(), "12");
  EXPECT_EQ(specText.hashAlgorithm.Str(), "sha256");
  EXPECT_EQ(specText.hashValue.Str(), "ab12");
  EXPECT_EQ(specText.name.Str(), "Name");
  EXPECT_EQ(specText.excluded, 1);
  EXPECT_EQ(specText.CacheBaseName().Str(), "__dsha256_ab12");
  EXPECT_EQ(specText.CacheFilePattern().Str(), "sha256_d_ab12");
}

// Each of the three empty or null sizes is still added as a record. ParsedSize reports false and
// resets the value to 0, and the cache name depends only on the hash.
TEST(DownloadItem, EmptyOrNullSizeIsAValidRecord) {
  DownloadSpecList list;
  for (const char* size : {"", "size:null", "null"}) {
    SCOPED_TRACE(size);
    DownloadSpec& specText = list.Add(LiteralRange("http://h/f"), CStringRange(size), LiteralRange("sha1:aa"));
    std::uint64_t value = 5;
    EXPECT_FALSE(specText.ParsedSize(value));
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(specText.CacheBaseName().Str(), "__dsha1_aa");
  }
  EXPECT_EQ(list.Count(), 3u);
}

// The last path segment is used, and a backslash also counts as a separator ("a\\b.msi" gives
// "b.msi"). A trailing slash falls back to the segment before it. A query string is kept as it is,
// and a given name always wins over the URL.
TEST(DownloadItem, FileNames) {
  const struct {
    const char* url;
    const char* name;
    const char* expected;
  } cases[] = {
      {"http://h/dir/file.exe", "", "file.exe"},
      {"http://h/dir/", "", "dir"},
      {"http://h/a\\b.msi", "", "b.msi"},
      {"http://h/x?y=1:2", "", "x?y=1:2"},  // validated where it is joined, not here
      {"http://h/dir/file.exe", "given.bin", "given.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const DownloadSpec specText(CStringRange(c.url), TextRange(), TextRange(), CStringRange(c.name), true, false, 0, false);
    EXPECT_EQ(specText.FileName().Str(), c.expected);
  }
}

// When numbered, the work name is just the decimal ordinal, even for 0; otherwise it is the
// hash-based "__d" name. The first AddNumbered record gets ordinal 1, and its pattern "sha1_1_*"
// ends in a wildcard.
TEST(DownloadItem, WorkFileNames) {
  EXPECT_EQ(WorkFileName(true, 7, LiteralRange("sha1"), LiteralRange("ff")).Str(), "7");
  EXPECT_EQ(WorkFileName(true, 0, LiteralRange("sha1"), LiteralRange("ff")).Str(), "0");
  EXPECT_EQ(WorkFileName(false, 7, LiteralRange("sha1"), LiteralRange("ff")).Str(), "__dsha1_ff");
  DownloadSpecList list;
  const DownloadSpec& numbered =
      list.AddNumbered(LiteralRange("u"), TextRange(), LiteralRange("sha1:ab"), TextRange(), true, false);
  EXPECT_EQ(numbered.CacheBaseName().Str(), "1");
  EXPECT_EQ(numbered.CacheFilePattern().Str(), "sha1_1_*");
}

// WorkFileIn joins the lowercased hash name onto the job folder. A hash value holding "..", "/",
// "\\", "*" or a tab must throw IllegalFileName instead of producing a path outside the folder.
TEST(DownloadItem, WorkFilesStayInsideTheirJobFolder) {
  const FileLocation folder(LiteralRange("/jobs/17"));
  DownloadSpecList list;
  EXPECT_EQ(list.Add(LiteralRange("u"), TextRange(), LiteralRange("sha1:AB")).WorkFileIn(folder).Text().Str(),
            "/jobs/17/__dsha1_ab");
  EXPECT_EQ(WorkFileLocation(folder, true, 3, LiteralRange("sha1"), LiteralRange("x")).Text().Str(), "/jobs/17/3");
  for (const char* hash : {"sha1:../../etc", "sha1:a/b", "sha1:a\\b", "sha1:a*b", "sha1:a\tb"}) {
    SCOPED_TRACE(hash);
    const DownloadSpec& specText = list.Add(LiteralRange("u"), TextRange(), CStringRange(hash));
    EXPECT_THROW(specText.WorkFileIn(folder), IllegalFileName);
  }
}

// Forty records, added alternately with the fifth argument true and false, are used to check that
// ordinals run 1..40 and that no record moves while the list grows.
TEST(DownloadItem, ListNumbersKeepsAddressesAndCopies) {
  DownloadSpecList list;
  std::vector<const DownloadSpec*> addresses;
  for (int i = 0; i < 40; ++i) {
    addresses.push_back(&list.AddNumbered(LiteralRange("http://h/f"), LiteralRange("1"), LiteralRange("sha1:aa"),
                                          TextRange(), i % 2 == 0, false));
  }
  for (std::uint32_t i = 0; i < list.Count(); ++i) {
    EXPECT_EQ(&list.At(i), addresses[i]);  // records never move while the list grows
    EXPECT_EQ(list.At(i).ordinal, i + 1);
  }
  list.complete = 1;
  // The copy must carry the count, ordinalCounter and complete flag. From index 38 a pending
  // record is found, but from 39 only an odd-index record remains, and 40 is past the end.
  const DownloadSpecList copy(list);
  EXPECT_EQ(copy.Count(), 40u);
  EXPECT_EQ(copy.ordinalCounter, 40u);
  EXPECT_EQ(copy.complete, 1);
  EXPECT_EQ(copy.At(39).ordinal, 40u);
  EXPECT_TRUE(copy.FindNextPending(38));
  EXPECT_FALSE(copy.FindNextPending(39));
  EXPECT_FALSE(copy.FindNextPending(40));

  // Clear resets the count, the complete flag and the ordinal numbering, so the next AddNumbered
  // gets 1 again; the copy is left untouched.
  list.Clear();
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.complete, 0);
  EXPECT_EQ(list.AddNumbered(LiteralRange("u"), TextRange(), TextRange(), TextRange(), true, false).ordinal, 1u);
  EXPECT_EQ(copy.Count(), 40u);
}

// Add marks a record pending and unnumbered with no name. AddNamed takes the pending and excluded
// flags from its last two arguments, and neither call advances ordinalCounter.
TEST(DownloadItem, AddAndAddNamedFlags) {
  DownloadSpecList list;
  const DownloadSpec& plain = list.Add(LiteralRange("u"), LiteralRange("3"), LiteralRange("sha1:aa"));
  EXPECT_EQ(plain.pending, 1);
  EXPECT_EQ(plain.byOrdinal, 0);
  EXPECT_EQ(plain.ordinal, 0u);
  EXPECT_TRUE(plain.name.IsEmpty());
  const DownloadSpec& named =
      list.AddNamed(LiteralRange("u"), LiteralRange("3"), LiteralRange("sha1:aa"), LiteralRange("n"), false, true);
  EXPECT_EQ(named.pending, 0);
  EXPECT_EQ(named.excluded, 1);
  EXPECT_EQ(named.byOrdinal, 0);
  EXPECT_EQ(list.ordinalCounter, 0u);
}

}  // namespace
