#pragma once

// The history's catalogue of download files as far as a download by a file list needs it: the
// records of ordinary files under "{size}:{hash}", the reading of a file list that selects them,
// and the sums the download operation checks before it starts. The records live in memory for one
// run; loading them from and saving them to the history database belong to the history database.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/NullOr.h"
#include "platform/FileLocation.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class DownloadCache;

struct UrlRecord {
  UrlRecord() = default;
  UrlRecord(TextRange url, TextRange size, TextRange hash, TextRange hashAlg, bool modified,
            const NullOr<std::int64_t>& downloadTime, bool downloaded);

  AutoUString<UTF8> URL;
  AutoUString<UTF8> Size;
  AutoUString<UTF8> Hash;
  AutoUString<UTF8> HashAlg;
  NullOr<std::int64_t> DownloadTime;
  bool Downloaded = false;
  bool Used = true;
  AutoUString<UTF8> DownloadFlag{LiteralRange("N")};
  bool Modified = false;
  bool FromFileList = false;
};

// Where the URL map's operator lines go: the tool's console and message log.
class UrlMapConsole {
 public:
  virtual ~UrlMapConsole() = default;
  virtual void Line(TextRange text) = 0;
  virtual void Message(TextRange text) = 0;
};

class OTUrlMapManager {
 public:
  // Borrowed; lines are dropped while none is set.
  UrlMapConsole* console = nullptr;
  // Keys compare as unsigned bytes.
  std::map<std::string, UrlRecord> Urls;
  bool Dirty = false;
  bool UsingFileList = false;

  UrlRecord* FindUrl(TextRange size, TextRange hash);
  // The number of records selected for download ("Y") and the sum of their sizes. A size that is
  // not a number is reported as an error message and not added.
  void CheckDownloadSizes(std::uint32_t& files, std::uint64_t& totalBytes);
  // Whether the cache holds a file with the digest; false when either text is empty. An unknown
  // algorithm raises the digest registry's error.
  static bool IsFileCached(const DownloadCache& cache, TextRange hashAlg, TextRange hash);
  // Reads a file list (the system's default encoding, any line ends); returns how many files it
  // newly selects. validLines counts the lines flagged "Y"; messages collects what the operator
  // must be told.
  std::uint32_t ReadFileList(const DownloadCache& cache, const FileLocation& file, bool verbose,
                             std::uint32_t& validLines, std::vector<AutoUString<UTF8>>& messages);
  bool ReadFileListLine(const DownloadCache& cache, TextRange line, bool verbose, bool& validLine,
                        std::vector<AutoUString<UTF8>>& messages);
};

// The URL map of the process, made empty on first use.
OTUrlMapManager& GetUrlMapManager();
