/*
 * Checks Version parsing, formatting and comparison, the total order used to key and sort
 * versions, the streamed ManyVersion reader, ManyVersion comparisons, PackedManyVersion storage
 * and VersionComparisonMaker. Most tests are tables of cases, each wrapped in SCOPED_TRACE so a
 * failure names its input. The streamed readers are fed every chunking of their text through
 * SameOutcomeForEveryChunking, and the single result is compared with the expected text.
 * ManyVersionText gives the printable form that these comparisons use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/Version.h"
#include "support/ChunkedFeed.h"

namespace {

// Discards the success flag, so use it only for inputs the table already expects to parse.
Version VersionOf(const char* text) {
  bool ok = false;
  return Version::Parse(CStringRange(text), ok);
}

// Trailing zero components are dropped and inner zeros kept, so 3,5,0,… gives "3,5", 0,0,5 gives
// "0,0,5" and an all-zero version gives "".
std::string ManyVersionText(const ManyVersion& v) {
  std::size_t n = ManyVersion::kComponents;
  while (n > 0 && v.component[n - 1] == 0) --n;
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + std::to_string(v.component[i]);
  return text;
}

}  // namespace

TEST(VersionTest, ParseAndFormat) {
  const struct {
    const char* text;
    bool ok;
    std::uint32_t count;
    const char* formatted;
  } kCases[] = {
      {"11.0.7.61", true, 4, "11.0.7.61"},
      {"65535", true, 1, "65535"},
      {"65536", false, 4, "0.0.0.0"},
      {"1.2.3.4.5", false, 4, "0.0.0.0"},
      {"1.2.3.4.", false, 4, "0.0.0.0"},
      {"1,2", true, 2, "1.2"},
      {"", true, 4, "0.0.0.0"},
      {"a.b", false, 4, "0.0.0.0"},
      {"1..2", true, 3, "1.0.2"},
      {"1.2.", true, 3, "1.2.0"},
      {"01.002", true, 2, "1.2"},
      {" 1.2", false, 4, "0.0.0.0"},
      {"-1", false, 4, "0.0.0.0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // Starts ok at the opposite of the expected value, so the check only passes if Parse really
    // writes the flag.
    bool ok = !c.ok;
    const Version v = Version::Parse(CStringRange(c.text), ok);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(v.count, c.count);
    EXPECT_EQ(v.Format().Str(), c.formatted);
  }
  // The two-argument overload is given text and a length and must read "3" alone.
  EXPECT_EQ(Version::Parse("3", 1).Format().Str(), "3");
}

TEST(VersionTest, ComparisonOnCommonParts) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
    bool less;
    bool lessOrEqual;
  } kCases[] = {
      {"1.2", "1.2.9", true, false, true},
      {"1.2.9", "1.2", true, false, true},
      {"1.3", "1.2.9", false, false, false},
      {"1.2.9", "1.3", false, true, true},
      {"1.2", "1.2.3.4", true, false, true},
      {"11.0.7.61", "11.0.7.62", false, true, true},
      {"2", "10", false, true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const Version a = VersionOf(c.a);
    const Version b = VersionOf(c.b);
    EXPECT_EQ(a == b, c.equal);
    EXPECT_EQ(a != b, !c.equal);
    EXPECT_EQ(a < b, c.less);
    EXPECT_EQ(a.LessOrEqual(b), c.lessOrEqual);
  }
}

TEST(VersionTest, ContainersAndSortsUseATotalOrder) {
  // Under the common-parts comparison "1.2" equals both "1.2.1" and "1.2.0.5" though they differ.
  EXPECT_LT(CompareVersionsTotal(VersionOf("1.2"), VersionOf("1.2.0")), 0);
  EXPECT_LT(CompareVersionsTotal(VersionOf("1.2.0"), VersionOf("1.2.0.5")), 0);
  EXPECT_LT(CompareVersionsTotal(VersionOf("1.2.0.5"), VersionOf("1.2.1")), 0);
  // The dot and comma spellings give the same version, so the total order reports them as equal.
  EXPECT_EQ(CompareVersionsTotal(VersionOf("1.2"), VersionOf("1,2")), 0);

  // The map must keep three keys, so its ordering separates versions that the common-parts
  // equality joins.
  std::map<Version, int> map;
  for (const char* text : {"1.2.1", "1.2", "1.2.0.5"}) map[VersionOf(text)] = 0;
  EXPECT_EQ(map.size(), 3u);

  // A fixed seed makes every run draw the same versions, and the trace prints it on failure.
  const unsigned seed = 99;
  SCOPED_TRACE(seed);
  std::mt19937 random(seed);
  // Parts 0..3 and counts 1..4 make many of the 300 versions prefixes or duplicates of one
  // another, which is where the two orders differ.
  std::uniform_int_distribution<std::uint32_t> part(0, 3);
  std::uniform_int_distribution<std::uint32_t> count(1, 4);
  std::vector<Version> versions(300);
  for (Version& v : versions) {
    v.count = count(random);
    for (std::uint32_t i = 0; i < v.count; ++i) v.parts[i] = part(random);
  }
  const VersionTotalOrder less;
  for (const Version& a : versions) {
    EXPECT_FALSE(less(a, a));
    for (const Version& b : versions) {
      const bool ab = less(a, b);
      const bool ba = less(b, a);
      ASSERT_FALSE(ab && ba);
      // Neither side is less only when count and parts both match, so no two distinct versions
      // tie.
      ASSERT_EQ(!ab && !ba, a.count == b.count && a == b);  // incomparable only when identical
      if (ab) {
        ASSERT_TRUE(a.LessOrEqual(b));  // the total order refines the version check
      }
    }
  }
  // std::sort needs a strict weak order, and the loop above checked irreflexivity and asymmetry
  // for every pair.
  std::sort(versions.begin(), versions.end(), less);
  EXPECT_TRUE(std::is_sorted(versions.begin(), versions.end(), less));
}

// Per the table, commas and spaces both separate, reading stops at ";", empty leading fields are
// skipped, numbers of 2^32 and up keep their low 32 bits while far larger ones give 4294967295,
// and only the first 128 components are kept.
TEST(VersionTest, ManyVersionFromStreamedText) {
  const std::string many = [] {
    std::string t;
    for (int i = 1; i <= 130; ++i) t += std::to_string(i) + ",";
    return t;
  }();
  const std::string first128 = [] {
    std::string t;
    for (int i = 1; i <= 128; ++i) t += (i > 1 ? "," : "") + std::to_string(i);
    return t;
  }();
  const struct {
    std::string text;
    std::string expected;
  } kCases[] = {
      {"1,2, 3", "1,2,3"},
      {"1 2", "1,2"},
      {"7;8,9", "7"},
      {"", ""},
      {"4294967296", ""},  // the low 32 bits of 2^32
      {"4294967297", "1"},
      {"1234567890123456789012345678901234567890", "4294967295"},  // above 2^128
      {"0,0,5", "0,0,5"},
      {",,1", "1"},
      {many, first128},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::string outcome = SameOutcomeForEveryChunking(StringRange(c.text), [](TextRange text, std::size_t chunk) {
      ManyVersion v;
      std::fill(std::begin(v.component), std::end(v.component), 77u);  // stale values must be cleared
      ManyVersionMaker maker;
      SendInChunks(maker.Start(&v), text, chunk);
      return ManyVersionText(v);
    });
    EXPECT_EQ(outcome, c.expected);
  }
}

// Default versions are all zero, so they are equal and each dominates the other but not strictly.
TEST(VersionTest, ManyVersionComparisons) {
  ManyVersion a, b;
  EXPECT_TRUE(ManyVersionEquals(a, b));
  EXPECT_TRUE(ManyVersionDominates(a, b));
  EXPECT_FALSE(ManyVersionStrictlyDominates(a, b));
  EXPECT_TRUE(ManyVersionNotAfter(a, b));
  a.component[0] = 1;
  a.component[1] = 5;
  b.component[0] = 3;
  b.component[1] = 2;
  // The maximum is taken component by component: max(1,3)=3, max(5,2)=5.
  EXPECT_EQ(ManyVersionText(ManyVersionMax(a, b)), "3,5");
  EXPECT_FALSE(ManyVersionDominates(a, b));
  EXPECT_FALSE(ManyVersionDominates(b, a));
  // NotAfter follows the first differing component, 1 < 3, even though a is larger at component 1.
  EXPECT_TRUE(ManyVersionNotAfter(a, b));
  EXPECT_FALSE(ManyVersionNotAfter(b, a));
  // Setting the last component makes m = 3,5,…,1, which is above a in components 0 and 127 and
  // equal to b.
  b.component[127] = 1;
  ManyVersion m = ManyVersionMax(a, b);
  EXPECT_TRUE(ManyVersionStrictlyDominates(m, a));
  EXPECT_TRUE(ManyVersionDominates(m, b));
}

// Up to two words live inside the object, more on the heap: filling, copying, moving and growing
// one by SetComponent keep every component, across that boundary.
TEST(VersionTest, PackedManyVersionKeepsItsComponentsAcrossTheInlineLimit) {
  // The cases run from empty to 128 full words, on both sides of the two-word inline limit,
  // including values whose only nonzero word lies beyond it.
  const std::vector<std::vector<std::uint32_t>> kValues = {{}, {0}, {7}, {0, 9}, {1, 2}, {1, 2, 3}, {0, 0, 0, 4},
                                                           std::vector<std::uint32_t>(128, 0xFFFFFFFFu)};
  const auto manyOf = [](const std::vector<std::uint32_t>& words) {
    ManyVersion v;
    std::copy(words.begin(), words.end(), v.component);
    return v;
  };
  for (const auto& first : kValues) {
    for (const auto& second : kValues) {
      SCOPED_TRACE(ManyVersionText(manyOf(first)) + " then " + ManyVersionText(manyOf(second)));
      const ManyVersion want = manyOf(second);
      PackedManyVersion packed(manyOf(first));
      EXPECT_TRUE(ManyVersionEquals(packed.Unpack(), manyOf(first)));
      packed = manyOf(second);
      EXPECT_TRUE(ManyVersionEquals(packed.Unpack(), want));
      EXPECT_EQ(packed.IsZero(), ManyVersionEquals(want, ManyVersion()));
      PackedManyVersion fromWords(manyOf(first));
      // Assign takes a word pointer and a count, and the result must match one built from a
      // ManyVersion.
      fromWords.Assign(second.data(), second.size());
      EXPECT_TRUE(ManyVersionEquals(fromWords, packed));  // trailing zeros take no room either way
      PackedManyVersion copy(packed);
      PackedManyVersion assigned(manyOf(first));
      assigned = copy;
      EXPECT_TRUE(ManyVersionEquals(assigned, packed));
      PackedManyVersion moved(std::move(copy));
      EXPECT_TRUE(ManyVersionEquals(moved.Unpack(), want));
      PackedManyVersion target(manyOf(first));
      target = std::move(moved);
      EXPECT_TRUE(ManyVersionEquals(target.Unpack(), want));
      // Assigns the object to itself through a reference, whose storage must survive that.
      const PackedManyVersion& self = target;
      target = self;
      EXPECT_TRUE(ManyVersionEquals(target.Unpack(), want));
      // Component must answer for every index up to kComponents, including words past the stored
      // count, which read as 0.
      for (std::size_t i = 0; i < ManyVersion::kComponents; ++i) EXPECT_EQ(target.Component(i), want.component[i]);
    }
  }
  // Growing one component at a time crosses the inline limit when index 2 is set.
  PackedManyVersion grown;
  ManyVersion want;
  for (std::uint32_t i = 0; i < 5; ++i) {
    grown.SetComponent(i, i + 10);
    want.component[i] = i + 10;
    EXPECT_TRUE(ManyVersionEquals(grown.Unpack(), want)) << i;
  }
  // Clearing the top three components must shrink Count back to 2, since trailing zeros are not
  // counted.
  grown.SetComponent(4, 0);
  grown.SetComponent(3, 0);
  grown.SetComponent(2, 0);
  EXPECT_EQ(grown.Count(), 2u);
  EXPECT_EQ(grown.Component(1), 11u);
}

// Per the table, text that is not one number in range ("5x", empty, too large) gives 0, and each
// case starts result at its before value and compares it against 5.
TEST(VersionTest, ComparisonMakerReportsAgainstExpected) {
  const struct {
    const char* text;
    std::int32_t before;
    std::int32_t after;
  } kCases[] = {
      {" 5 ", 0, 2}, {"7", 0, 3}, {"3", 0, 1}, {"7", 1, 1}, {"5", 3, 2},
      {"5x", 0, 0},  {"", 0, 0},  {"99999999999", 0, 0}, {"4\t9", 0, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::string outcome = SameOutcomeForEveryChunking(CStringRange(c.text), [&](TextRange text, std::size_t chunk) {
      std::int32_t result = c.before;
      VersionComparisonMaker maker;
      SendInChunks(maker.Prepare(5, &result), text, chunk);
      return std::to_string(result);
    });
    EXPECT_EQ(outcome, std::to_string(c.after));
  }
}
