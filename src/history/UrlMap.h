#pragma once

// The history's catalogue of download files: one record per file (known by its size and digest
// texts) with the address to fetch it from and its state, for ordinary files under "{size}:{hash}"
// and for files that must be fetched by hand under "M:{size}:{hash}". Kept in memory for a run and
// in the tables URLS and TOVRELURLS of the history database.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/Exception.h"
#include "foundation/NullOr.h"
#include "history/SiteEntry.h"
#include "platform/FileLocation.h"
#include "platform/SQLiteDatabase.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class DownloadCache;
struct ContentFilter;
struct TovrelFileRef;

// Raised by a resync over a history that holds no ordinary file.
class NoUrlForResync : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};

struct UrlRecord {
  UrlRecord() = default;
  UrlRecord(TextRange url, TextRange size, TextRange hash, TextRange hashAlg, bool modified,
            const NullOr<std::int64_t>& downloadTime, bool downloaded);

  AutoUString<UTF8> URL;
  AutoUString<UTF8> Size;
  AutoUString<UTF8> Hash;
  AutoUString<UTF8> HashAlg;
  // Microseconds; absent for a record made from content.
  NullOr<std::int64_t> DownloadTime;
  bool Downloaded = false;
  bool Used = true;
  AutoUString<UTF8> DownloadFlag{LiteralRange("N")};
  bool Modified = false;
  // Added while reading a file list; never written to the database.
  bool FromFileList = false;
};

// The marker in a download's address that makes it a manual download.
inline constexpr char kManualDownloadMarker[] = "MANUAL_QXL_CACHING_REQUIRED";

class OTUrlMapManager {
 public:
  // Keys compare as unsigned bytes.
  std::map<std::string, UrlRecord> Urls;
  std::map<std::string, UrlRecord> ManualUrls;
  bool Dirty = false;
  bool UsingFileList = false;

  UrlRecord* FindUrl(TextRange size, TextRange hash);
  UrlRecord* FindManualUrl(TextRange size, TextRange hash);

  // Adds the rows of URLS to the maps (a row replaces the record under its key).
  void Load(SQLiteDatabase& db);
  // Writes the modified records, ordinary first; nothing unless Dirty. Dirty is cleared once the
  // caller's transaction commits. A manual row never replaces an ordinary row of the same file.
  void save(SQLiteDatabase& db, SQLiteTransaction& transaction);
  void DeleteAll(SQLiteDatabase& db);
  void ClearUsedMarks();
  // Deletes the rows of records no kept content message uses (none while a file list is in use).
  // The records stay in memory.
  void RemoveUnreferenced(SQLiteDatabase& db, bool verbose);
  // The re-marking of -resync against the download cache, on a connection of its own.
  void Resync(TextRange databasePath, const DownloadCache& cache, bool announce, bool verbose);

  // The number of records selected for download ("Y") and the sum of their sizes. A size that is
  // not a number is reported as an error message and not added. A record that declares more bytes
  // than the whole volume of the cache holds (`capacityBytes`) could never be stored: it is reported
  // and taken out of the selection, so that it does not hold back the others. `refused` (when given)
  // counts the records not yet downloaded that can never be fetched for their size, either way.
  void CheckDownloadSizes(std::uint32_t& files, std::uint64_t& totalBytes,
                          std::uint64_t capacityBytes = UINT64_MAX, std::uint32_t* refused = nullptr);
  // Whether the cache holds a file with the digest; false when either text is empty. A digest
  // text that cannot be a digest of its algorithm (unknown algorithm, not hexadecimal, wrong
  // length) is reported and counts as not cached.
  static bool IsFileCached(const DownloadCache& cache, TextRange hashAlg, TextRange hash);

  // Finds the downloads of one action script, enters them in the maps and appends references to
  // the record's lists; unusable downloads and unreadable scripts become report lines.
  void ParseActionDownloads(TextRange script, std::uint32_t tovrelId, TextRange actionId, bool replaceUrl, bool verbose,
                            std::vector<TovrelFileRef>& files, std::vector<TovrelFileRef>& manualFiles,
                            std::vector<AutoUString<UTF8>>& syntaxErrors,
                            std::vector<AutoUString<UTF8>>& downloadProblems);
  // Downloads from the local host or from template addresses are not worth a report line.
  static bool IsNegligibleUrl(TextRange url);

  // Reads a file list (the system's default encoding, any line ends); returns how many files it
  // newly selects. validLines counts the lines flagged "Y"; messages collects what the operator
  // must be told. `refusedLines` (when given) counts the lines that ask for a file (flag "Y") but
  // name none in a form that can be read: each is a file the operator asked for and will not get.
  std::uint32_t ReadFileList(const DownloadCache& cache, const FileLocation& file, bool verbose,
                             std::uint32_t& validLines, std::vector<AutoUString<UTF8>>& messages,
                             std::uint32_t* refusedLines = nullptr);
  bool ReadFileListLine(const DownloadCache& cache, TextRange line, bool verbose, bool& validLine,
                        std::vector<AutoUString<UTF8>>& messages, bool* refused = nullptr);

  // The file list of the content messages that pass the filter, of the sites flagged "A", "D" or
  // "R": a header line, then one "Y" line per file and message, ordered by site name, message ID
  // and digest. False when there is nothing to list; an existing file is then left as it is.
  // The list replaces the file only once it is written whole.
  bool WriteFileList(const FileLocation& file, const SiteMap& sites, const ContentFilter& filter);
  // The same selection of the files that must be fetched by hand, for reading only. An existing
  // file is deleted first, so false leaves no file behind.
  bool WriteManualFileList(const FileLocation& file, const SiteMap& sites, const ContentFilter& filter);
};

// The URL map of the process, made empty on first use.
OTUrlMapManager& GetUrlMapManager();

// Appends the reference unless the list holds one with equal Hash and Size.
void AddFileRef(std::vector<TovrelFileRef>& list, TextRange hash, TextRange size);

void CreateUrlsTable(SQLiteDatabase& db);
void CreateTovrelUrlsTable(SQLiteDatabase& db);

// The TOVRELURLS rows of a content message, appended in the order SQLite gives them. The reader
// and the writer prepare their statement once and run it for every content message of a load or
// save.
class TovrelFileRefReader {
 public:
  explicit TovrelFileRefReader(SQLiteDatabase& db);
  void Load(std::uint32_t siteId, std::uint32_t tovrelId, bool manual, std::vector<TovrelFileRef>& list);

 private:
  SQLiteStatement statement_;
};

class TovrelFileRefWriter {
 public:
  explicit TovrelFileRefWriter(SQLiteDatabase& db) : db_(db) {}
  // Nothing is prepared before the first non-empty list.
  void Save(std::uint32_t siteId, std::uint32_t tovrelId, bool manual, const std::vector<TovrelFileRef>& list);

 private:
  SQLiteDatabase& db_;
  SQLiteStatement statement_;
};

void LoadTovrelFileRefs(SQLiteDatabase& db, std::uint32_t siteId, std::uint32_t tovrelId, bool manual,
                        std::vector<TovrelFileRef>& list);
void SaveTovrelFileRefs(SQLiteDatabase& db, std::uint32_t siteId, std::uint32_t tovrelId, bool manual,
                        const std::vector<TovrelFileRef>& list);
void DeleteAllTovrelFileRefs(SQLiteDatabase& db);
void DeleteSiteTovrelFileRefs(SQLiteDatabase& db, std::uint32_t siteId);
