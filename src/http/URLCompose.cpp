/*
 * Builds and rewrites URL texts from parts. A URL holds an optional scheme, user info, host, port,
 * path, query, fragment or opaque part, filled from a URLInfo scan or by setters. Compose turns
 * those parts back into text and normalises the path on the way. ResolveURL resolves a reference
 * against a base by setting parts on a fresh URL, using MergePaths and RemoveDotSegments, and lets
 * Compose write the result.
 */
#include "http/URLCompose.h"

#include <cstring>

#include "foundation/Numerals.h"
#include "text/Codecs.h"
#include "text/DataStreams.h"

const AsciiCharSet& PathSegmentChars = UrlPathSafeSet;
const AsciiCharSet& FirstSegmentChars = UrlPathSafeSetNoColon;

namespace {

// Percent-decoding that passes an escape cut off at the end through as text.
AutoUString<UTF8> ComposeDecodeFinished(TextRange text) {
  // Decoding never writes more than it reads, also when finishing a cut-off escape.
  AutoUString<UTF8> out(static_cast<std::uint32_t>(text.size()), 0);
  // The output range spans the whole buffer allocated above, text.size() bytes.
  OutputRange output(out.Start(), text.size());
  URLDecoder decoder;
  TextRange input = text;
  if (!input.empty()) decoder.Filter(input, output);
  for (int i = 0; i < 3 && !decoder.IsFinished(); ++i) decoder.Finish(output);
  // The cursor marks how far decoding wrote; the string is cut there.
  out.SetEnd(output.cursor);
  return out;
}

// Returns end when c is absent; callers test the result against end.
inline const char* ComposeFind(const char* p, const char* end, char c) {
  while (p != end && *p != c) ++p;
  return p;
}

// Removes the last segment of the output: a trailing "/" first, then everything from the last "/".
void ComposeRemoveLastSegment(AutoUString<UTF8>& out) {
  std::size_t n = out.Length();
  // "/a/b/" loses its trailing "/", then "b" back to the previous "/", then that "/": the result
  // is "/a". A lone "a" becomes empty.
  if (n > 0 && out[n - 1] == '/') --n;
  while (n > 0 && out[n - 1] != '/') --n;
  if (n > 0) --n;  // the "/" goes too
  out.SetEnd(out.Start() + n);
}

}  // namespace

URL::URL(TextRange text) : URL(URLInfo(text)) {}

URL::URL(const URLInfo& info) {
  if (info.HasScheme()) SetScheme(info.Scheme());
  // An opaque URL keeps its scheme-specific part whole, with no authority, path or query; the
  // fragment is set in both branches.
  if (info.IsOpaque()) {
    SetOpaquePart(info.SchemeSpecificPart());
  } else {
    if (info.HasUserInfo()) SetUserInfo(info.UserInfo());
    // Stored directly rather than through SetHost, so a host from the text is kept as written,
    // with no brackets added.
    if (info.HasAuthority()) host_.emplace(info.Host());
    // Port throws InvalidPortNumber on a non-numeric port, so such a text fails construction here.
    if (info.HasPort()) SetPort(info.Port());
    if (info.HasPath()) SetPath(info.Path());
    if (info.HasQuery()) SetQuery(info.Query());
  }
  if (info.HasFragment()) SetFragment(info.Fragment());
}

void URL::SetHost(TextRange host) {
  // A host with ":" not already in brackets is wrapped: "::1" becomes "[::1]".
  if (!ContainsByte(host, ':') || (!host.empty() && host[0] == '[')) {
    host_.emplace(host);
    return;
  }
  AutoUString<UTF8> bracketed("[");
  bracketed.Append(host);
  bracketed.Append(']');
  host_ = std::move(bracketed);
}

void URL::SetAuthority(TextRange authority) {
  // All three are cleared so nothing from an earlier authority survives a shorter one.
  userInfo_.reset();
  host_.reset();
  port_.reset();
  const char* p = authority.begin();
  const char* end = authority.end();
  const char* at = ComposeFind(p, end, '@');
  if (at != end) {
    for (const char* q = p; q != at; ++q) {
      // User info with a byte of 0x80 or above raises URLEncodedDataNonAscii before anything is
      // set.
      if (static_cast<unsigned char>(*q) >= 0x80) throw URLEncodedDataNonAscii();
    }
    SetUserInfo(TextRange(p, at));
    p = at + 1;
  }
  const char* hostStart = p;
  const char* searchFrom = p;
  // The port colon is searched for after "]", so colons inside an IP literal are skipped:
  // "[::1]:8080" gives host "[::1]" and port 8080.
  if (end - p > 1 && *p == '[') {
    const char* close = ComposeFind(p + 1, end, ']');
    searchFrom = close != end ? close + 1 : p + 1;
  }
  const char* hostEnd = ComposeFind(searchFrom, end, ':');
  SetHost(TextRange(hostStart, hostEnd));
  std::uint32_t port = 0;
  // An empty or non-numeric port leaves no port, while the host still ends at the colon: "h:abc"
  // gives host "h".
  if (hostEnd != end && TryParseUnsigned32(TextRange(hostEnd + 1, end), port) == kNumeralOk) port_ = port;
}

URLPathBuilder URL::PathBuilder() { return URLPathBuilder(*this); }

AutoUString<UTF8> URL::Compose() const {
  AutoUString<UTF8> out;
  if (scheme_) {
    out.Append(*scheme_);
    out.Append(':');
  }
  if (opaque_) {
    out.Append(*opaque_);
  } else {
    if (host_) {
      out.Append("//");
      if (userInfo_) {
        out.Append(*userInfo_);
        out.Append('@');
      }
      out.Append(*host_);
      if (port_) {
        out.Append(':');
        out.Append(FormatUnsigned32(*port_, 1).Range());
      }
    }
    if (path_) {
      const TextRange path = *path_;
      // With a host the path is written from a "/" and passed through RemoveDotSegments.
      if (host_) {
        AutoUString<UTF8> rooted("/");
        rooted.Append(TextAfterSlash(path));
        out.Append(RemoveDotSegments(rooted));
      } else if (scheme_ || StartsWithSlash(path)) {
        out.Append(path);
      } else {
        // Without scheme or host, a colon in the first segment would read as a scheme, so that
        // segment is escaped with FirstSegmentChars and the rest kept.
        const char* slash = ComposeFind(path.begin(), path.end(), '/');
        const TextRange first(path.begin(), slash);
        if (ContainsByte(first, ':')) {
          out.Append(UrlEncodeToUString(first, FirstSegmentChars));
          out.Append(TextRange(slash, path.end()));
        } else {
          out.Append(path);
        }
      }
    }
    // An empty query is dropped entirely, whereas an empty fragment still writes "#".
    if (query_ && !query_->IsEmpty()) {
      out.Append('?');
      out.Append(*query_);
    }
  }
  if (fragment_) {
    out.Append('#');
    out.Append(*fragment_);
  }
  return out;
}

URLPathBuilder::URLPathBuilder(URL& url) : url_(&url) {
  // The builder works on its own copy; the URL's path changes only at Commit.
  if (url.Path()) path_ = *url.Path();
}

URLPathBuilder& URLPathBuilder::AppendSegment(TextRange segment) {
  // A separator is added only after a non-empty path not ending in "/": "" plus "a" gives "a", and
  // "/x" plus "a" gives "/x/a".
  if (!path_.IsEmpty() && path_[path_.Length() - 1] != '/') path_.Append('/');
  path_.Append(UrlEncodeToUString(segment, PathSegmentChars));
  return *this;
}

URL& URLPathBuilder::Commit() {
  url_->SetPath(path_);
  return *url_;
}

URLPathSegments::URLPathSegments(TextRange path, const char* segmentStart) : path_(path) {
  // An empty path gives an iterator that is done from the start.
  if (path.empty()) {
    done_ = true;
    return;
  }
  SetSegment(segmentStart);
}

void URLPathSegments::SetSegment(const char* start) {
  const char* end = ComposeFind(start, path_.end(), '/');
  const char* name = start;
  while (name != end && *name != ';' && *name != '?') ++name;
  // Parameters begin at the first ";" or "?" of the segment, so the name ends exactly where they
  // start.
  current_ = PathSegment{start, name, name, end};
}

URLPathSegments URLPathSegments::First(TextRange path) {
  return URLPathSegments(path, TextAfterSlash(path).begin());
}

URLPathSegments URLPathSegments::Last(TextRange path) {
  const TextRange rest = TextAfterSlash(path);
  const char* start = rest.begin();
  for (const char* p = rest.begin(); p != rest.end(); ++p) {
    if (*p == '/') start = p + 1;
  }
  return URLPathSegments(path, start);
}

void URLPathSegments::Next() {
  if (done_) return;
  // A trailing "/" yields a final empty segment: "a/" gives "a" and then "".
  if (current_.paramsEnd == path_.end()) {
    done_ = true;
    return;
  }
  SetSegment(current_.paramsEnd + 1);
}

// "/a/b/../c/./d": "/a" and "/b" are copied, "/../" drops "/b", "/c" is copied, "/./" is skipped,
// then "/d": the result is "/a/c/d".
AutoUString<UTF8> RemoveDotSegments(TextRange path) {
  AutoUString<UTF8> out;
  const char* p = path.begin();
  const char* end = path.end();
  auto startsWith = [&](const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    return static_cast<std::size_t>(end - p) >= n && std::memcmp(p, prefix, n) == 0;
  };
  auto is = [&](const char* whole) {
    const std::size_t n = std::strlen(whole);
    return static_cast<std::size_t>(end - p) == n && std::memcmp(p, whole, n) == 0;
  };
  // "/." and "/.." as the whole remaining input become "/", held here.
  const char slashOnly[] = "/";
  while (p != end) {
    if (startsWith("../")) {
      p += 3;
    } else if (startsWith("./")) {
      p += 2;
    } else if (startsWith("/./")) {
      p += 2;
    } else if (is("/.")) {
      // Input is redirected to the held "/", which the next pass copies as the last segment.
      p = slashOnly;
      end = slashOnly + 1;
    } else if (startsWith("/../")) {
      p += 3;
      ComposeRemoveLastSegment(out);
    } else if (is("/..")) {
      p = slashOnly;
      end = slashOnly + 1;
      ComposeRemoveLastSegment(out);
    } else if (is("..") || is(".")) {
      // A lone "." or ".." adds nothing and ends the output.
      break;
    } else {
      const char* segmentEnd = ComposeFind(*p == '/' ? p + 1 : p, end, '/');
      out.Append(TextRange(p, segmentEnd));
      p = segmentEnd;
    }
  }
  return out;
}

AutoUString<UTF8> MergePaths(const URLInfo& base, const URLInfo& reference) {
  const TextRange refPath = reference.HasPath() ? reference.Path() : TextRange();
  AutoUString<UTF8> out;
  // A base with an authority but no path gives "/" followed by the reference path.
  if (base.HasAuthority() && !base.HasPathStart()) {
    out.Append('/');
    out.Append(refPath);
    return out;
  }
  if (!base.HasAuthority() && !base.HasPathStart() && base.HierarchicalPart().empty()) {
    out.Append(refPath);
    return out;
  }
  const TextRange basePath = base.HasPath() ? base.Path() : TextRange();
  const char* lastSlash = nullptr;
  for (const char* q = basePath.begin(); q != basePath.end(); ++q) {
    if (*q == '/') lastSlash = q;
  }
  // Base path up to and including its last "/", then the reference: "/a/b" with "c" gives "/a/c";
  // a base path without "/" contributes nothing.
  if (lastSlash) out.Append(TextRange(basePath.begin(), lastSlash + 1));
  out.Append(refPath);
  return out;
}

AutoUString<UTF8> ResolveURL(TextRange reference, TextRange base) {
  const URLInfo r(reference);
  const URLInfo b(base);
  URL t;
  if (r.HasScheme()) {
    t.SetScheme(r.Scheme());
    if (r.HasAuthority()) t.SetAuthority(r.Authority());
    // A path is taken when absolute, or when rootless and there is no authority.
    if (r.HasPathStart() || (!r.HasAuthority() && !r.HierarchicalPart().empty())) {
      t.SetPath(RemoveDotSegments(r.Path()));
    }
    if (r.HasQuery()) t.SetQuery(r.Query());
  } else if (r.HasAuthority()) {
    t.SetAuthority(r.Authority());
    if (r.HasPath()) t.SetPath(RemoveDotSegments(r.Path()));
    if (r.HasQuery()) t.SetQuery(r.Query());
    if (b.HasScheme()) t.SetScheme(b.Scheme());
  } else {
    if (r.HasPathStart()) {
      t.SetPath(RemoveDotSegments(r.Path()));
      if (r.HasQuery()) t.SetQuery(r.Query());
    } else if (r.HierarchicalPart().empty()) {
      // An empty reference path takes the base path, and the base query unless the reference has
      // its own; the base fragment is never used.
      if (b.HasPath()) t.SetPath(b.Path());
      if (r.HasQuery()) {
        t.SetQuery(r.Query());
      } else if (b.HasQuery()) {
        t.SetQuery(b.Query());
      }
    } else {
      t.SetPath(RemoveDotSegments(MergePaths(b, r)));
      if (r.HasQuery()) t.SetQuery(r.Query());
    }
    if (b.HasAuthority()) t.SetAuthority(b.Authority());
    if (b.HasScheme()) t.SetScheme(b.Scheme());
  }
  if (r.HasFragment()) t.SetFragment(r.Fragment());
  return t.Compose();
}

AutoUString<UTF8> EncodePathSegment(TextRange text) {
  URL url;
  // The result is the segment escaped with PathSegmentChars, then passed through Compose's
  // first-segment colon rule, since there is no scheme or host.
  return url.PathBuilder().AppendSegment(text).Commit().Compose();
}

AutoUString<UTF8> ForceHTTPSScheme(TextRange url, bool force) {
  if (!force) return AutoUString<UTF8>(url);
  URL parsed(url);
  // Only the scheme is replaced; an explicit port stays as written.
  parsed.SetScheme(LiteralRange("https"));
  return parsed.Compose();
}

AutoUString<UTF8> UrlEncodeUrl(const URLInfo& info) {
  if (!info.HasPath()) return AutoUString<UTF8>(info.Text());
  // The segments are joined here rather than through the path builder, which would drop empty
  // segments ("/a//b") and the leading "/" of a path without a host.
  const TextRange path = info.Path();
  AutoUString<UTF8> built;
  if (!path.empty() && path[0] == '/') built.Append('/');
  bool first = true;
  for (URLPathSegments s = URLPathSegments::First(path); !s.done(); s.Next()) {
    if (!first) built.Append('/');
    first = false;
    // Each whole segment, parameters included, is decoded before being re-escaped with only
    // unreserved characters left plain, so an existing escape is not escaped twice.
    built.Append(UrlEncodeToUString(ComposeDecodeFinished(s.Current().Whole()), UrlUnreservedSet));
  }
  // Every other part comes from info; only the path is replaced.
  URL url(info);
  url.SetPath(built);
  return url.Compose();
}

AutoUString<UTF8> UrlEncodeUrl(TextRange url) { return UrlEncodeUrl(URLInfo(url)); }

bool URLPathEquals(TextRange a, TextRange b) { return URLPathsEquivalent(a, b); }
