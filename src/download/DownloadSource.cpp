/*
 * Picks the URL that a download job fetches each file from. It steps a per-file state kept in the
 * configuration's sourceState, so each NextURL call returns the next candidate. Without relay mode
 * the order is relay by digest, then relay by identity and work file name, then the file's own
 * URL. In relay mode only one URL is offered per file: from the peer object, the alternate, the
 * direct URL or the relay. Direct use of a URL can depend on its host matching one of the
 * semicolon-separated wildcard patterns in sourceText.
 */
#include "download/DownloadSource.h"

#include <vector>

#include "download/DownloadConfiguration.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "http/URL.h"
#include "text/TextOperations.h"

namespace {

// Joins with slashes: base R, algorithm sha256 and hash ab12 give R/sha256/ab12.
AutoUString<UTF8> SourceHashUrl(TextRange base, TextRange algorithm, TextRange hash) {
  return Format3("{url}/{alg}/{hash}", base, algorithm, hash);
}

AutoUString<UTF8> SourceNameUrl(TextRange base, std::uint64_t identity, TextRange name) {
  // The identity is written as a decimal number between the base and the name, as in
  // R/42/file.bin.
  return Format3("{url}/{id}/{name}", base, FormatUnsigned64(identity, 1).Range(), name);
}

// Any letter case of "null" marks a digest that is not known.
bool SourceIsNull(TextRange hash) { return TextRangeEqualsNoCase(hash, LiteralRange("null")); }

// Only trailing spaces go here; MatchesDirectHosts trims the front of each pattern by trimming the
// remaining list.
TextRange SourceTrimTrailingSpaces(TextRange text) {
  const char* end = text.end();
  while (end != text.begin() && end[-1] == ' ') --end;
  return TextRange(text.begin(), end);
}

}  // namespace

bool UseURLMonForDownloads() { return false; }

bool HasHttpScheme(TextRange url) {
  const URLInfo info(url);
  if (!info.HasScheme()) return false;
  const TextRange scheme = info.Scheme();
  // Only the first four characters are compared, so https passes as well. A scheme shorter than
  // four characters fails before any slice is taken.
  return scheme.size() >= 4 && TextRangeEqualsNoCase(TextRange(scheme.begin(), scheme.begin() + 4), LiteralRange("http"));
}

bool MatchHostPattern(TextRange pattern, TextRange host) {
  // matches[h] of the row for pattern position p: whether pattern[p..] matches host[h..]. Filled
  // from the ends backwards, one row per pattern position, so no branch is ever explored twice.
  const std::size_t m = pattern.size();
  const std::size_t n = host.size();
  std::vector<char> next(n + 1, 0);
  std::vector<char> row(n + 1, 0);
  // Start from the row for the empty pattern suffix, which matches only the empty host suffix.
  next[n] = 1;
  for (std::size_t p = m; p-- > 0;) {
    const char c = pattern[p];
    for (std::size_t h = n + 1; h-- > 0;) {
      bool match;
      if (c == '*') {
        // At the end of the host a star matches only if it is the last pattern character. Pattern
        // a** therefore does not match host a.
        if (h == n)
          match = p + 1 == m;
        else
          match = next[h] != 0 || row[h + 1] != 0;
      } else if (h == n) {
        match = false;
      } else if (c == '?') {
        // A question mark takes exactly one host byte, whatever it is.
        match = next[h + 1] != 0;
      } else {
        match = c == host[h] && next[h + 1] != 0;
      }
      row[h] = match ? 1 : 0;
    }
    // After the swap, next holds the row just computed; row's stale values are all overwritten in
    // the next pass.
    next.swap(row);
  }
  // For an empty pattern this is true only for an empty host.
  return next[0] != 0;
}

void DownloadSource::Reset() { configuration_.sourceState = 0; }

bool DownloadSource::HasAlternate() const {
  // An alternate needs both a positive count and a second URL.
  return configuration_.alternateCount > 0 && !configuration_.secondUrl.IsEmpty();
}

bool DownloadSource::RelayHashURL(AutoUString<UTF8>& url, TextRange hashValue, TextRange hashAlgorithm) const {
  // Returns false without touching url when there is no relay or no usable digest.
  if (configuration_.relayUrl.IsEmpty() || hashValue.empty() || SourceIsNull(hashValue)) return false;
  url = SourceHashUrl(configuration_.relayUrl.Range_(), hashAlgorithm, hashValue);
  return true;
}

bool DownloadSource::NextURL(AutoUString<UTF8>& url, AutoUString<UTF8>& relayRecord, std::uint64_t& relaySourceId,
                             bool byOrdinal, TextRange workFileName, TextRange fileUrl, TextRange hashValue,
                             TextRange hashAlgorithm, bool& fromPeer, AutoUString<UTF8>& errorText) {
  DownloadConfiguration& c = configuration_;
  fromPeer = false;
  if ((c.relayMode & 0xFF) == 0) {
    if (c.sourceState == 0) {
      // Each stage advances the state before testing its condition. A stage that does not apply is
      // therefore skipped for good, and the next call resumes after it.
      c.sourceState = 1;
      if (!c.relayUrl.IsEmpty() && c.relayByDigestAllowed && !hashValue.empty() &&
          !(hashValue.size() == 4 && TextRange(hashValue) == LiteralRange("null"))) {
        url = SourceHashUrl(c.relayUrl.Range_(), hashAlgorithm, hashValue);
        return true;
      }
    }
    if (c.sourceState == 1) {
      c.sourceState = 2;
      if (!c.relayUrl.IsEmpty() && byOrdinal) {
        url = SourceNameUrl(c.relayUrl.Range_(), c.relayIdentity, workFileName);
        return true;
      }
    }
    if (c.sourceState == 2) {
      c.sourceState = 3;
      if (c.directAllowed) {
        url.Assign(fileUrl);
        return true;
      }
    }
    // From state 3 every call returns false until Reset.
    return false;
  }

  // Relay mode offers one URL per file. A second call returns false and leaves errorText as it
  // was.
  if (c.sourceState != 0) return false;
  c.sourceState = 1;
  if (c.peerObject && c.peerObject->UrlForHash(hashValue, url, relayRecord, relaySourceId)) {
    fromPeer = true;
    return true;
  }
  if (HasAlternate()) {
    // byOrdinal picks the identity-and-name form; otherwise the digest form is used.
    url = byOrdinal ? SourceNameUrl(c.secondUrl.Range_(), c.secondIdentity, workFileName)
                    : SourceHashUrl(c.secondUrl.Range_(), hashAlgorithm, hashValue);
    return true;
  }
  // Direct needs a nonzero source number, then either the source flag or a host match, and an http
  // scheme.
  if ((c.sourceNumber & 0xFF) != 0 && ((c.sourceFlag & 0xFF) != 0 || MatchesDirectHosts(fileUrl)) &&
      HasHttpScheme(fileUrl)) {
    url.Assign(fileUrl);
    return true;
  }
  if (!c.relayUrl.IsEmpty()) {
    url = byOrdinal ? SourceNameUrl(c.relayUrl.Range_(), c.relayIdentity, workFileName)
                    : SourceHashUrl(c.relayUrl.Range_(), hashAlgorithm, hashValue);
    return true;
  }
  // The only place errorText is set.
  errorText = Format1("The download {url} cannot start from relay or directly", fileUrl);
  return false;
}

bool DownloadSource::CanUseHTTP(TextRange url) const {
  if ((configuration_.sourceNumber & 0xFF) == 0) return false;
  // With an alternate, MatchesDirectHosts always returns false, so CanUseHTTP is then false
  // whatever the flag.
  if (HasAlternate() || (configuration_.sourceFlag & 0xFF) == 0) {
    if (!MatchesDirectHosts(url)) return false;
  }
  return HasHttpScheme(url);
}

bool DownloadSource::MatchesDirectHosts(TextRange url) const {
  // Any exception, from URL parsing or text handling, counts as no match.
  try {
    if (configuration_.sourceText.IsEmpty() || HasAlternate()) return false;
    const URLInfo info(url);
    const TextRange host = info.Host();
    TextRange list = TrimWhitespace(configuration_.sourceText.Range_());
    while (!list.empty()) {
      const char* semicolon = list.begin();
      while (semicolon != list.end() && *semicolon != ';') ++semicolon;
      // A list of " a.x ; *.y.x" yields the patterns "a.x" and "*.y.x".
      const TextRange pattern = SourceTrimTrailingSpaces(TextRange(list.begin(), semicolon));
      if (MatchHostPattern(pattern, host)) return true;
      // After a trailing semicolon the trimmed rest is empty, so the loop also ends.
      if (semicolon == list.end()) break;
      list = TrimWhitespace(TextRange(semicolon + 1, list.end()));
    }
    return false;
  } catch (...) {
    return false;
  }
}
