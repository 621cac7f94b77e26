#pragma once

#include <cstdint>
#include <optional>

#include "foundation/Exception.h"
#include "http/URL.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

// User info given to URL::SetAuthority holds a byte of 0x80 or above.
OSTREL_EXCEPTION(URLEncodedDataNonAscii, DebuggableException);

// Bytes a path segment may hold unescaped; "%" is among them, so an existing escape is kept.
extern const AsciiCharSet& PathSegmentChars;
// The same without ":", for the first segment of a relative path, which would read as a scheme.
extern const AsciiCharSet& FirstSegmentChars;

class URLPathBuilder;

// A composable URL: eight optional parts, each owned.
class URL {
 public:
  URL() = default;
  // Parses the text with URLInfo and copies it part by part; a port text that is not a numeral
  // raises InvalidPortNumber.
  explicit URL(TextRange text);
  explicit URL(const URLInfo& info);

  void SetScheme(TextRange scheme) { scheme_.emplace(scheme); }
  void SetOpaquePart(TextRange opaque) { opaque_.emplace(opaque); }
  void SetUserInfo(TextRange userInfo) { userInfo_.emplace(userInfo); }
  // An IPv6 literal without brackets gets them.
  void SetHost(TextRange host);
  void SetPort(std::uint32_t port) { port_ = port; }
  // User info "@" host ":" port; a port that is not a numeral is dropped without an error.
  void SetAuthority(TextRange authority);
  void SetPath(TextRange path) { path_.emplace(path); }
  void ClearPath() { path_.reset(); }
  void SetQuery(TextRange query) { query_.emplace(query); }
  void SetFragment(TextRange fragment) { fragment_.emplace(fragment); }

  const std::optional<AutoUString<UTF8>>& Scheme() const { return scheme_; }
  const std::optional<AutoUString<UTF8>>& OpaquePart() const { return opaque_; }
  const std::optional<AutoUString<UTF8>>& UserInfo() const { return userInfo_; }
  const std::optional<AutoUString<UTF8>>& Host() const { return host_; }
  const std::optional<std::uint32_t>& Port() const { return port_; }
  const std::optional<AutoUString<UTF8>>& Path() const { return path_; }
  const std::optional<AutoUString<UTF8>>& Query() const { return query_; }
  const std::optional<AutoUString<UTF8>>& Fragment() const { return fragment_; }

  URLPathBuilder PathBuilder();
  AutoUString<UTF8> Compose() const;

 private:
  std::optional<AutoUString<UTF8>> scheme_;
  std::optional<AutoUString<UTF8>> opaque_;
  std::optional<AutoUString<UTF8>> userInfo_;
  std::optional<AutoUString<UTF8>> host_;
  std::optional<std::uint32_t> port_;
  std::optional<AutoUString<UTF8>> path_;
  std::optional<AutoUString<UTF8>> query_;
  std::optional<AutoUString<UTF8>> fragment_;
};

// Builds a URL's path segment by segment, starting from the URL's present path.
class URLPathBuilder {
 public:
  explicit URLPathBuilder(URL& url);

  // "/" when the path so far is not empty and does not end with "/", then the segment with every
  // byte outside PathSegmentChars escaped.
  URLPathBuilder& AppendSegment(TextRange segment);
  // Stores the built path in the URL and gives the URL.
  URL& Commit();
  URL& Finish() { return Commit(); }
  TextRange Built() const { return path_; }

 private:
  URL* url_;
  AutoUString<UTF8> path_;
};

// One segment of a path: its name runs to the first ";" or "?", its parameters from there to the
// segment's end.
struct PathSegment {
  const char* nameBegin = nullptr;
  const char* nameEnd = nullptr;
  const char* paramsBegin = nullptr;
  const char* paramsEnd = nullptr;

  TextRange Name() const { return TextRange(nameBegin, nameEnd); }
  TextRange Parameters() const { return TextRange(paramsBegin, paramsEnd); }
  TextRange Whole() const { return TextRange(nameBegin, paramsEnd); }
};

// Iteration over the "/"-separated segments of a path after one leading "/". A path ending in "/"
// has a last, empty segment; an empty path has none.
class URLPathSegments {
 public:
  static URLPathSegments First(TextRange path);
  static URLPathSegments Last(TextRange path);
  void Next();

  bool done() const { return done_; }
  const PathSegment& Current() const { return current_; }

  friend bool operator==(const URLPathSegments& a, const URLPathSegments& b) {
    return (a.done_ && b.done_) || (!a.done_ && !b.done_ && a.current_.nameBegin == b.current_.nameBegin);
  }

 private:
  URLPathSegments(TextRange path, const char* segmentStart);
  void SetSegment(const char* start);

  TextRange path_;
  PathSegment current_;
  bool done_ = false;
};

// Resolution of a reference against a base after RFC 3986 section 5.2, with the differences of
// RemoveDotSegments below.
AutoUString<UTF8> ResolveURL(TextRange reference, TextRange base);
// RFC 3986 section 5.2.4, except that removing the output's last segment first drops a trailing
// "/": so "/a//../c" gives "/c".
AutoUString<UTF8> RemoveDotSegments(TextRange path);
AutoUString<UTF8> MergePaths(const URLInfo& base, const URLInfo& reference);

// The text written as one relative path segment.
AutoUString<UTF8> EncodePathSegment(TextRange text);
// With the flag set, the URL with its scheme replaced by "https"; otherwise the text unchanged.
AutoUString<UTF8> ForceHTTPSScheme(TextRange url, bool force);

// The URL with every path segment normalised: decoded, then escaped so that only unreserved
// characters stand unescaped, with lower-case escapes. A URL without a path comes back unchanged.
AutoUString<UTF8> UrlEncodeUrl(TextRange url);
AutoUString<UTF8> UrlEncodeUrl(const URLInfo& url);

// Path equality with escapes of unreserved characters in segment names read as the characters;
// segment parameters compare byte for byte.
bool URLPathEquals(TextRange a, TextRange b);
