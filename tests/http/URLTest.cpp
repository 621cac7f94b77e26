/*
 * Checks URLInfo parsing and the URL comparison helpers. The part tables go through PartOrMissing,
 * which turns an accessor's refusal into "-" so absent parts sit beside present ones in each row.
 * The comparison tests require CompareUrlEscaped, URLsEquivalent, URLKey, URLLess and URLHash to
 * agree: equivalent forms share a key and a hash and neither sorts before the other. A seeded
 * random test then checks that URLLess is a strict weak ordering over many colliding URLs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "http/URL.h"

namespace {

// "-" stands for a part the accessor refuses with the exception of that part.
constexpr const char* kMissing = "-";

template <class F>
std::string PartOrMissing(F part) {
  try {
    return part().Str();
  } catch (const InvalidURLInfoUse&) {
    return kMissing;
  }
}

TEST(URLInfoTest, PartsOfTypicalForms) {
  const struct {
    const char* url;
    const char* scheme;
    const char* authority;
    const char* userInfo;
    const char* host;
    const char* path;
    const char* query;
    const char* fragment;
  } kCases[] = {
      {"s://h:8080/a/b?q=1#f", "s", "h:8080", "-", "h", "/a/b", "q=1", "f"},
      {"s://u:p@h:21/x", "s", "u:p@h:21", "u:p", "h", "/x", "-", "-"},
      {"s://[::1]:8080/x", "s", "[::1]:8080", "-", "[::1]", "/x", "-", "-"},
      {"s://h", "s", "h", "-", "h", "-", "-", "-"},
      {"s://h/", "s", "h", "-", "h", "/", "-", "-"},
      {"mailto:abc?subject", "mailto", "-", "-", "-", "abc?subject", "-", "-"},
      {"a/b", "-", "-", "-", "-", "a/b", "-", "-"},
      {"a/b:c", "a/b", "-", "-", "-", "c", "-", "-"},
      {"/p?x#y?z", "-", "-", "-", "-", "/p", "x", "y?z"},
      {"//h/x", "-", "h", "-", "h", "/x", "-", "-"},
      {"s:///x", "s", "", "-", "", "/x", "-", "-"},
      {"s://h?q", "s", "h", "-", "h", "-", "q", "-"},
      {"s://h#/a:b", "s", "h", "-", "h", "-", "-", "/a:b"},
      {"s://h/a?b/c:d@e", "s", "h", "-", "h", "/a", "b/c:d@e", "-"},
      {"s://a@b@h/", "s", "a@b@h", "a@b", "h", "/", "-", "-"},
      {"", "-", "-", "-", "-", "-", "-", "-"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    const URLInfo u(CStringRange(c.url));
    EXPECT_EQ(PartOrMissing([&] { return u.Scheme(); }), c.scheme);
    EXPECT_EQ(PartOrMissing([&] { return u.Authority(); }), c.authority);
    EXPECT_EQ(PartOrMissing([&] { return u.UserInfo(); }), c.userInfo);
    EXPECT_EQ(PartOrMissing([&] { return u.Host(); }), c.host);
    EXPECT_EQ(PartOrMissing([&] { return u.Path(); }), c.path);
    EXPECT_EQ(u.HasPath(), std::string(c.path) != kMissing);
    EXPECT_EQ(PartOrMissing([&] { return u.Query(); }), c.query);
    EXPECT_EQ(PartOrMissing([&] { return u.Fragment(); }), c.fragment);
  }
}

TEST(URLInfoTest, Ports) {
  const struct {
    const char* url;
    bool hasPort;
    std::uint32_t port;   // when hasPort
    const char* refusal;  // the message of Port(), or nullptr
  } kCases[] = {
      {"s://h:8080/a", true, 8080, nullptr},
      {"s://u:p@h:21", true, 21, nullptr},
      {"s://u:p@h/", false, 0, "URLInfo: Attempt to use missing Port."},
      {"s://[::1]:8080/x", true, 8080, nullptr},
      {"s://[::1]/x", false, 0, "URLInfo: Attempt to use missing Port."},
      {"s://h:/x", false, 0, "URLInfo: Attempt to use missing Port."},
      {"s://h:8o/x", true, 0, "URLInfo: Invalid port number."},
      {"s://h:4294967295", true, 4294967295u, nullptr},
      {"s://h:4294967296", true, 0, "URLInfo: Invalid port number."},
      {"s://h:99999", true, 99999, nullptr},  // no TCP range is enforced here
      {"s://h:+1", true, 0, "URLInfo: Invalid port number."},
      {"s:h:1", false, 0, "URLInfo: Attempt to use missing Port."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    const URLInfo u(CStringRange(c.url));
    EXPECT_EQ(u.HasPort(), c.hasPort);
    if (c.refusal) {
      try {
        u.Port();
        ADD_FAILURE() << "no exception";
      } catch (const InvalidURLInfoUse& e) {
        EXPECT_STREQ(e.what(), c.refusal);
      }
    } else {
      EXPECT_EQ(u.Port(), c.port);
    }
  }
  // The refusals also carry their own classes: an invalid number raises InvalidPortNumber, an
  // empty port NoPortError.
  EXPECT_THROW(URLInfo(LiteralRange("s://h:8o/x")).Port(), InvalidPortNumber);
  EXPECT_THROW(URLInfo(LiteralRange("s://h:/x")).Port(), NoPortError);
}

TEST(URLInfoTest, HostNameAndOpaqueForms) {
  // HostName strips the brackets of an IPv6 literal, but a lone "[" with no "]" is kept as it is.
  EXPECT_EQ(URLInfo(LiteralRange("s://[::1]:8080/x")).HostName().Str(), "::1");
  EXPECT_EQ(URLInfo(LiteralRange("s://[]/")).HostName().Str(), "");
  EXPECT_EQ(URLInfo(LiteralRange("s://[/")).HostName().Str(), "[");
  EXPECT_EQ(URLInfo(LiteralRange("s://h/")).HostName().Str(), "h");
  // Only a scheme followed by something other than "/" is opaque; "s:/x" and a scheme-less "x" are
  // not.
  EXPECT_TRUE(URLInfo(LiteralRange("mailto:x")).IsOpaque());
  EXPECT_FALSE(URLInfo(LiteralRange("s:/x")).IsOpaque());
  EXPECT_FALSE(URLInfo(LiteralRange("s://h")).IsOpaque());
  EXPECT_FALSE(URLInfo(LiteralRange("x")).IsOpaque());
  // The scheme-specific part stops before the fragment.
  EXPECT_EQ(URLInfo(LiteralRange("mailto:a?b#c")).SchemeSpecificPart().Str(), "a?b");
}

// Each missing part raises its own class, and the message names that part.
TEST(URLInfoTest, MissingPartsRaiseTheirOwnClass) {
  const URLInfo u(LiteralRange("x"));
  EXPECT_THROW(u.Scheme(), NoSchemeError);
  EXPECT_THROW(u.SchemeSpecificPart(), NoSchemeError);
  EXPECT_THROW(u.Authority(), NoAuthorityError);
  EXPECT_THROW(u.UserInfo(), NoUserInfoError);
  EXPECT_THROW(u.Host(), NoHostError);
  EXPECT_THROW(u.Query(), NoQueryError);
  EXPECT_THROW(u.Fragment(), NoFragmentError);
  EXPECT_THROW(URLInfo(LiteralRange("s://h")).Path(), NoPathError);
  EXPECT_THROW(URLInfo(LiteralRange("s:")).Path(), NoPathError);
  try {
    u.Host();
  } catch (const InvalidURLInfoUse& e) {
    EXPECT_STREQ(e.what(), "URLInfo: Attempt to use missing Host.");
  }
}

TEST(URLInfoTest, NonAsciiChecks) {
  const std::string text = "s://h/\xC3\xA4";
  // The pointer-pair constructor checks for non-ASCII bytes and raises URLInfoNonAscii.
  EXPECT_THROW(URLInfo(text.data(), text.data() + text.size()), URLInfoNonAscii);
  EXPECT_EQ(URLInfo(StringRange(text)).Path().Str(), "/\xC3\xA4");  // the range form does not check
  EXPECT_THROW(MakeASCIIURL(StringRange(text)), URLNonAscii);
  EXPECT_EQ(MakeASCIIURL(LiteralRange("s://h/a")).Str(), "s://h/a");
  try {
    MakeASCIIURL(StringRange(text));
  } catch (const URLNonAscii& e) {
    // The message is the class name itself.
    EXPECT_STREQ(e.what(), "class URLNonAscii");
  }
}

// As the rows show, an escape of an unreserved byte equals that byte ("%7E" and "~", "%41" and
// "A"), other escapes match only escapes of the same byte in either hex case, and broken escapes
// such as "%4g" or a trailing "%" compare literally.
TEST(URLCompareTest, CompareUrlEscaped) {
  const struct {
    const char* x;
    const char* y;
    bool equal;
  } kCases[] = {
      {"%7Eu", "~u", true},     {"%7eu", "~u", true},   {"%41", "A", true},    {"%41", "a", false},
      {"%2F", "%2f", true},     {"%2F", "/", false},    {"%25", "%", false},   {"%", "%", true},
      {"%4g", "%4g", true},     {"%4", "%4", true},     {"a%", "a%", true},    {"ab", "aB", false},
      {"%20", " ", false},      {"", "", true},         {"%7E%7E", "~~", true}, {"%7E", "~~", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.x) + " vs " + c.y);
    EXPECT_EQ(CompareUrlEscaped(CStringRange(c.x), CStringRange(c.y)), c.equal);
    // Both orders are checked, so the comparison must be symmetric.
    EXPECT_EQ(CompareUrlEscaped(CStringRange(c.y), CStringRange(c.x)), c.equal);
  }
}

TEST(URLCompareTest, Equivalence) {
  const struct {
    const char* x;
    const char* y;
    // Equivalence decodes escapes in the host, path names, query and opaque part, but not in path
    // parameters; it keeps scheme case, and it tells an empty query or fragment from a missing
    // one.
    bool equivalent;
  } kCases[] = {
      {"s://h/%7Eu", "s://h/~u", true},
      {"S://h/", "s://h/", false},          // schemes keep their case
      {"s://h/a%2Fb", "s://h/a/b", false},  // the segment counts differ
      {"s://%68/", "s://h/", true},
      {"s://h/a;%7E", "s://h/a;~", false},  // parameters compare byte for byte
      {"s://h/%61;x", "s://h/a;x", true},
      {"s://h/a?%7E", "s://h/a?~", true},
      {"s://h/a#%7E", "s://h/a#~", true},
      {"s://h/a#", "s://h/a", false},  // an empty fragment is still a fragment
      {"s://h/a?", "s://h/a", false},
      {"s://h", "s://h/", false},
      {"/a", "a", false},
      {"mailto:%61", "mailto:a", true},
      {"mailto:a#x", "mailto:a#y", true},  // an opaque URL's fragment is not compared
      {"mailto:a", "mailto:/a", false},
      {"s://h/a/", "s://h/a", false},
      {"s://h/", "s://h/", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.x) + " vs " + c.y);
    EXPECT_EQ(URLsEquivalent(CStringRange(c.x), CStringRange(c.y)), c.equivalent);
    EXPECT_EQ(URLsEquivalent(CStringRange(c.y), CStringRange(c.x)), c.equivalent);
    // URLKey, URLLess and URLHash must agree with URLsEquivalent on every row.
    EXPECT_EQ(URLKey(CStringRange(c.x)) == URLKey(CStringRange(c.y)), c.equivalent);
    if (c.equivalent) {
      EXPECT_FALSE(URLLess(CStringRange(c.x), CStringRange(c.y)));
      EXPECT_FALSE(URLLess(CStringRange(c.y), CStringRange(c.x)));
      EXPECT_EQ(URLHash(CStringRange(c.x)), URLHash(CStringRange(c.y)));
    } else {
      // For non-equivalent pairs exactly one direction is less, since the two results must differ.
      EXPECT_NE(URLLess(CStringRange(c.x), CStringRange(c.y)), URLLess(CStringRange(c.y), CStringRange(c.x)));
    }
  }
}

TEST(URLCompareTest, EquivalentFormsShareOneMapKey) {
  // Ordering by raw bytes would put "s://h/x" between these two forms of one URL.
  std::map<AutoUString<UTF8>, int, URLLessOp> sites;
  sites[AutoUString<UTF8>("s://h/%7Eu")] = 1;
  sites[AutoUString<UTF8>("s://h/x")] = 2;
  sites[AutoUString<UTF8>("s://h/~u")] = 3;
  // The two forms of "~u" land on one entry, so the third assignment overwrites the value 1 with
  // 3, and a lookup with lowercase hex finds that same entry.
  EXPECT_EQ(sites.size(), 2u);
  EXPECT_EQ(sites.at(AutoUString<UTF8>("s://h/%7eu")), 3);
}

// Random URLs from pieces chosen to collide: escapes of unreserved and reserved bytes in both
// digit cases, broken escapes, and every delimiter the scan reacts to.
std::string RandomUrl(std::mt19937& rng) {
  static const char* const kPieces[] = {"s",   "S",   "://", ":",   "/",   "//",  "?",   "#",   ";",
                                        "@",   "[",   "]",   "h",   "~",   "%7E", "%7e", "a",   "%61",
                                        "%41", "A",   "%2F", "%2f", "%",   "%4",  "%zz", "%3B", ";x",
                                        "%00", "\x01", "."};
  // Zero to eight pieces per URL, so the empty string is among the inputs.
  std::uniform_int_distribution<int> count(0, 8);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
  std::string url;
  for (int n = count(rng); n > 0; --n) url += kPieces[pick(rng)];
  return url;
}

// For each of three seeds, 150 URLs are built and URLLess is computed once for every ordered pair
// into a matrix; the pairs are checked for irreflexivity, asymmetry, equivalence equal to
// incomparability, equal hashes and matching URLKey order, then all 150^3 triples for transitivity
// of both less and incomparability.
TEST(URLCompareTest, URLLessIsAStrictWeakOrderingConsistentWithEquivalence) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<std::string> urls;
    for (int i = 0; i < 150; ++i) urls.push_back(RandomUrl(rng));
    const std::size_t n = urls.size();
    // Each cell holds the 0 or 1 result of URLLess for urls[i] against urls[j].
    std::vector<std::vector<char>> less(n, std::vector<char>(n));
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) less[i][j] = URLLess(StringRange(urls[i]), StringRange(urls[j]));
    }
    bool sawDistinctEquivalentForms = false;  // else the generator proves little
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_FALSE(less[i][i]) << urls[i];
      for (std::size_t j = 0; j < n; ++j) {
        ASSERT_FALSE(less[i][j] && less[j][i]) << urls[i] << " | " << urls[j];
        const bool equivalent = URLsEquivalent(StringRange(urls[i]), StringRange(urls[j]));
        ASSERT_EQ(equivalent, !less[i][j] && !less[j][i]) << urls[i] << " | " << urls[j];
        if (equivalent) {
          sawDistinctEquivalentForms |= urls[i] != urls[j];
          ASSERT_EQ(URLHash(StringRange(urls[i])), URLHash(StringRange(urls[j])));
        }
        // The stored keys sort as URLLess does.
        ASSERT_EQ(less[i][j] != 0, URLKey(StringRange(urls[i])) < URLKey(StringRange(urls[j])))
            << urls[i] << " | " << urls[j];
      }
    }
    // Requires at least one pair of different strings that compare equivalent.
    EXPECT_TRUE(sawDistinctEquivalentForms);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t k = 0; k < n; ++k) {
          ASSERT_FALSE(less[i][j] && less[j][k] && !less[i][k]) << urls[i] << " | " << urls[j] << " | " << urls[k];
          const bool ijEq = !less[i][j] && !less[j][i];
          const bool jkEq = !less[j][k] && !less[k][j];
          const bool ikEq = !less[i][k] && !less[k][i];
          ASSERT_FALSE(ijEq && jkEq && !ikEq) << urls[i] << " | " << urls[j] << " | " << urls[k];
        }
      }
    }
  }
}

}  // namespace
