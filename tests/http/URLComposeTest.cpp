/*
 * Checks the URL composition helpers against tables of expected strings: ResolveURL,
 * RemoveDotSegments, URL::Compose, SetAuthority splitting, path segment encoding and building,
 * ForceHTTPSScheme, URLPathSegments iteration, URLPathEquals and UrlEncodeUrl. Most tests loop
 * over a const array of cases and wrap each row in SCOPED_TRACE, so a failed expectation names the
 * input that caused it. Str() turns each result into a std::string so it can be compared with the
 * literal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/URLCompose.h"

namespace {

TEST(ResolveURLTest, Rfc3986Examples) {
  const char* const base = "http://a/b/c/d;p?q";
  const struct {
    const char* reference;
    const char* resolved;
  } kCases[] = {
      // RFC 3986 5.4.1 normal examples
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // RFC 3986 5.4.2 abnormal examples
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.reference);
    // ResolveURL takes the reference first and the base second.
    EXPECT_EQ(ResolveURL(CStringRange(c.reference), CStringRange(base)).Str(), c.resolved);
  }
}

// Bases other than the RFC one: a base with no path, an authority with user info and port, a
// network-path reference that replaces the whole authority, and a base whose last segment "list"
// and query "?x" are both replaced by the reference.
TEST(ResolveURLTest, OtherBases) {
  const struct {
    const char* reference;
    const char* base;
    const char* resolved;
  } kCases[] = {
      {"g;x?y#s", "s://a/b/c/d;p?q", "s://a/b/c/g;x?y#s"},
      {"x", "s://h", "s://h/x"},             // a base without a path merges onto "/"
      {"x", "s://u@h:8/", "s://u@h:8/x"},    // the base's authority is kept whole
      {"//v:9/p", "s://h/", "s://v:9/p"},
      {"__diffsite5", "s://h/dir/list?x", "s://h/dir/__diffsite5"},
      {"b", "a", "b"},  // no "/" in the base path: the reference alone
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.reference) + " against " + c.base);
    EXPECT_EQ(ResolveURL(CStringRange(c.reference), CStringRange(c.base)).Str(), c.resolved);
  }
}

// Leading ".." or "." on a relative path is dropped ("../a" gives "a"), while a relative path that
// cancels out entirely, such as "a/..", comes back as "/" rather than "".
TEST(RemoveDotSegmentsTest, Cases) {
  const struct {
    const char* input;
    const char* output;
  } kCases[] = {
      {"/a/b/c/./../../g", "/a/g"},
      {"mid/content=5/../6", "mid/6"},
      {"/a/b/../..", "/"},
      {"/a//../c", "/c"},  // RFC 3986 gives /a/c: the trailing "/" goes before the last segment
      {"/..", "/"},
      {"/.", "/"},
      {"..", ""},
      {".", ""},
      {"../a", "a"},
      {"./a", "a"},
      {"/a/./", "/a/"},
      {"a/..", "/"},
      {"", ""},
      {"/", "/"},
      {"/a/b", "/a/b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(RemoveDotSegments(CStringRange(c.input)).Str(), c.output);
  }
}

// With a host, a path lacking its leading "/" gets one and its dot segments are removed, so
// "a/./b" under host "h" gives "//h/a/b".
TEST(URLComposeTest, ComposeRules) {
  URL withHost;
  withHost.SetHost(LiteralRange("h"));
  withHost.SetPath(LiteralRange("a/./b"));
  EXPECT_EQ(withHost.Compose().Str(), "//h/a/b");

  URL schemeNoHost;
  schemeNoHost.SetScheme(LiteralRange("s"));
  schemeNoHost.SetPath(LiteralRange("a:b"));
  EXPECT_EQ(schemeNoHost.Compose().Str(), "s:a:b");

  URL relative;
  // Without a scheme the colon in the first segment is escaped as %3a, since "a:b/c" would
  // otherwise read back as scheme "a".
  relative.SetPath(LiteralRange("a:b/c"));
  EXPECT_EQ(relative.Compose().Str(), "a%3ab/c");

  // The parser records an empty query (Query() has a value), but Compose does not write the bare
  // "?"; the empty fragment below keeps its "#".
  URL emptyQuery(LiteralRange("s://h/p?"));
  EXPECT_TRUE(emptyQuery.Query().has_value());
  EXPECT_EQ(emptyQuery.Compose().Str(), "s://h/p");
  URL emptyFragment(LiteralRange("s://h/p#"));
  EXPECT_EQ(emptyFragment.Compose().Str(), "s://h/p#");

  URL noHostParts;  // user info and port need a host to be written
  noHostParts.SetUserInfo(LiteralRange("u"));
  noHostParts.SetPort(8);
  noHostParts.SetPath(LiteralRange("/p"));
  EXPECT_EQ(noHostParts.Compose().Str(), "/p");
}

// Parsing then composing must give back each text byte for byte, including a bracketed IPv6 host,
// an opaque mailto form, a "?" inside a fragment and a URL with no path at all.
TEST(URLComposeTest, RoundTrips) {
  const char* const kUrls[] = {
      "s://u:p@h:21/a/b?q=1#f", "s://[::1]:8080/x", "mailto:abc?subject#frag", "/p?x#y?z", "s://h",
      "s://h/", "//h/x", "s:/a/b",
  };
  for (const char* text : kUrls) {
    SCOPED_TRACE(text);
    EXPECT_EQ(URL(CStringRange(text)).Compose().Str(), text);
  }
  // The constructor throws on a port with a non-digit, unlike SetAuthority below, which just
  // leaves the port absent.
  EXPECT_THROW(URL(LiteralRange("s://h:8o/x")), InvalidPortNumber);
}

TEST(URLComposeTest, HostsAndAuthorities) {
  URL url;
  // SetHost wraps a bare IPv6 literal in brackets and leaves an already bracketed one as it is.
  url.SetHost(LiteralRange("::1"));
  EXPECT_EQ(url.Host()->Str(), "[::1]");
  url.SetHost(LiteralRange("[::1]"));
  EXPECT_EQ(url.Host()->Str(), "[::1]");

  const struct {
    const char* authority;
    const char* userInfo;  // nullptr: absent
    const char* host;
    long long port;  // -1: absent
  } kCases[] = {
      {"h:x", nullptr, "h", -1},
      {"u:p@h:21", "u:p", "h", 21},
      {"[::1]:8080", nullptr, "[::1]", 8080},
      {"[::1", nullptr, "[", -1},  // no "]": the host ends at the first ":" after "["
      {"@h", "", "h", -1},
      {"h:", nullptr, "h", -1},
      {"h:4294967296", nullptr, "h", -1},
      {"h", nullptr, "h", -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.authority);
    URL u;
    // The port is set first so that every row expecting -1 shows SetAuthority clearing a port set
    // earlier; "h:x", "h:" and the 2^32 overflow "h:4294967296" all end with no port instead of
    // throwing.
    u.SetPort(99);
    u.SetAuthority(CStringRange(c.authority));
    EXPECT_EQ(u.UserInfo().has_value(), c.userInfo != nullptr);
    if (c.userInfo) {
      EXPECT_EQ(u.UserInfo()->Str(), c.userInfo);
    }
    EXPECT_EQ(u.Host()->Str(), c.host);
    EXPECT_EQ(u.Port().has_value() ? static_cast<long long>(*u.Port()) : -1, c.port);
  }
  URL u;
  // Non-ASCII bytes in the user info are refused with URLEncodedDataNonAscii.
  EXPECT_THROW(u.SetAuthority(LiteralRange("\xC3\xA4@h")), URLEncodedDataNonAscii);
}

TEST(URLComposeTest, PathSegmentsAreEncoded) {
  // Space, "/", ":", "?", "#" and non-ASCII bytes are escaped with lowercase hex, while a "%"
  // passes through unchanged, as "50%" shows.
  EXPECT_EQ(EncodePathSegment(LiteralRange("a b/c")).Str(), "a%20b%2fc");
  EXPECT_EQ(EncodePathSegment(LiteralRange("50%")).Str(), "50%");
  EXPECT_EQ(EncodePathSegment(LiteralRange("a:b")).Str(), "a%3ab");
  EXPECT_EQ(EncodePathSegment(LiteralRange("\xC3\xA4?#")).Str(), "%c3%a4%3f%23");

  URL url(LiteralRange("s://h/dir?q"));
  // The builder adds each encoded segment after the existing path with one "/" between them and
  // leaves the query in place; Commit writes the path back into the URL.
  url.PathBuilder().AppendSegment(LiteralRange("x y")).AppendSegment(LiteralRange("z")).Commit();
  EXPECT_EQ(url.Compose().Str(), "s://h/dir/x%20y/z?q");
  URL slashEnded(LiteralRange("s://h/dir/"));
  // A path already ending in "/" does not get a second one before "f".
  EXPECT_EQ(slashEnded.PathBuilder().AppendSegment(LiteralRange("f")).Commit().Compose().Str(), "s://h/dir/f");
  URL cleared(LiteralRange("s://h/old"));
  cleared.ClearPath();
  // After ClearPath the built path still gets its leading "/" because the URL has a host; Finish
  // returns the URL for chaining.
  EXPECT_EQ(URLPathBuilder(cleared).AppendSegment(LiteralRange("new")).Finish().Compose().Str(), "s://h/new");
}

TEST(URLComposeTest, ForceHTTPSScheme) {
  EXPECT_EQ(ForceHTTPSScheme(LiteralRange("http://h:80/a?b"), true).Str(), "https://h:80/a?b");
  EXPECT_EQ(ForceHTTPSScheme(LiteralRange("http://h/a"), false).Str(), "http://h/a");
  // A scheme-less network path such as "//h/a" gets "https:" put in front.
  EXPECT_EQ(ForceHTTPSScheme(LiteralRange("//h/a"), true).Str(), "https://h/a");
}

TEST(URLPathSegmentsTest, Iteration) {
  const struct {
    const char* path;
    std::vector<std::string> segments;  // name "|" parameters
  } kCases[] = {
      {"/a/b;x/c?y", {"a|", "b|;x", "c|?y"}},
      {"a/", {"a|", "|"}},
      {"/", {"|"}},
      {"", {}},
      {"//", {"|", "|"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> seen;
    for (URLPathSegments s = URLPathSegments::First(CStringRange(c.path)); !s.done(); s.Next()) {
      seen.push_back(s.Current().Name().Str() + "|" + s.Current().Parameters().Str());
    }
    EXPECT_EQ(seen, c.segments);
  }
  const TextRange path = LiteralRange("/a/b/c");
  // Last starts on the final segment "c"; two Next calls from First reach it, and one more Next on
  // each gives two finished iterators that compare equal.
  URLPathSegments last = URLPathSegments::Last(path);
  EXPECT_EQ(last.Current().Name().Str(), "c");
  URLPathSegments walk = URLPathSegments::First(path);
  walk.Next();
  EXPECT_FALSE(walk == last);
  walk.Next();
  EXPECT_TRUE(walk == last);
  walk.Next();
  last.Next();
  EXPECT_TRUE(walk.done());
  EXPECT_TRUE(walk == last);
}

TEST(URLPathEqualsTest, Cases) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } kCases[] = {
      {"/a/b", "/a/b", true},  {"/%61/b", "/a/b", true}, {"/a/b", "a/b", false}, {"/a", "/a/", false},
      {"/a;x", "/a;x", true},  {"/a;x", "/a;y", false},  {"/a;%7E", "/a;~", false}, {"", "", true},
      {"", "/", false},        {"/a%2Fb", "/a/b", false}, {"/a%2fb", "/a%2Fb", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(URLPathEquals(CStringRange(c.a), CStringRange(c.b)), c.equal);
    // Each pair is also checked in reverse order, so the function must be symmetric.
    EXPECT_EQ(URLPathEquals(CStringRange(c.b), CStringRange(c.a)), c.equal);
  }
}

// Only the path is re-encoded: existing escapes get lowercase hex, "%7E" becomes "~", spaces, a
// bare "%" and a ";" are escaped, and query and fragment stay as written.
TEST(UrlEncodeUrlTest, Cases) {
  const struct {
    const char* url;
    const char* encoded;
  } kCases[] = {
      {"s://h/a%20b/c%2Fd", "s://h/a%20b/c%2fd"},
      {"s://h", "s://h"},
      {"s://h?q=a b", "s://h?q=a b"},  // no path: unchanged
      {"s://h/%7E~a b?q#f", "s://h/~~a%20b?q#f"},
      {"s://h/a//b/", "s://h/a//b/"},
      {"/x y/%", "/x%20y/%25"},
      {"s://h/\xC3\xA4", "s://h/%c3%a4"},
      {"s://h/a;b", "s://h/a%3bb"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(UrlEncodeUrl(CStringRange(c.url)).Str(), c.encoded);
  }
}

}  // namespace
