#pragma once

// Where a download job fetches a file from: a relay by the file's digest, a relay by the request's
// identity and the file's name, or the file's own URL, in that order of preference. The operations
// work on the source fields of the job's configuration copy, which also hold how far the sequence
// has gone for the current file.

#include <cstdint>

#include "text/AutoUString.h"
#include "text/TextRange.h"

class DownloadConfiguration;

class DownloadSource {
 public:
  explicit DownloadSource(DownloadConfiguration& configuration) : configuration_(configuration) {}

  // Before the first URL of each file.
  void Reset();
  // The next URL to try, or false when there is none (with errorText set when the relay-mode
  // sequence found no source at all). fromPeer tells that the peer object gave the URL.
  bool NextURL(AutoUString<UTF8>& url, AutoUString<UTF8>& relayRecord, std::uint64_t& relaySourceId, bool byOrdinal,
               TextRange workFileName, TextRange fileUrl, TextRange hashValue, TextRange hashAlgorithm,
               bool& fromPeer, AutoUString<UTF8>& errorText);
  bool RelayHashURL(AutoUString<UTF8>& url, TextRange hashValue, TextRange hashAlgorithm) const;
  bool CanUseHTTP(TextRange url) const;
  bool MatchesDirectHosts(TextRange url) const;

 private:
  bool HasAlternate() const;
  DownloadConfiguration& configuration_;
};

// Wildcard match of a host against a pattern ("*" any run, "?" one byte; bytes compared exactly).
// A star followed by more pattern never matches at the end of the host. Runs in time proportional
// to the product of the lengths, however many stars the pattern has.
bool MatchHostPattern(TextRange pattern, TextRange host);

// Whether the URL text has a scheme whose first four characters are "http" (any case).
bool HasHttpScheme(TextRange url);

// Nothing sets it: the client job never fetches through the URLMon path.
bool UseURLMonForDownloads();
