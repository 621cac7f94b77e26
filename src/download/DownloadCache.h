#pragma once

// The index of the download cache folder: for each file its SHA-1, SHA-256 and SHA-512 digests,
// its size and two times. In memory during a run; between runs in the SQLite database
// "OstrelCache.db", read once when the index is made and rewritten whole when it is closed.

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "foundation/NullOr.h"
#include "foundation/Threads.h"
#include "platform/FileLocation.h"
#include "signing/Digests.h"
#include "text/AutoUString.h"

class FileItem;
class SQLiteDatabase;

// The three digests the cache keeps of a file.
struct DownloadDigests {
  OpenSSLHashValue SHA1;
  OpenSSLHashValue SHA256;
  OpenSSLHashValue SHA512;
  // Reads the whole file once for all three.
  static DownloadDigests OfFile(const FileLocation& file);
};

// Paths compare byte by byte with ASCII letters folded to lower case.
struct CachePathLess {
  bool operator()(const FileLocation& a, const FileLocation& b) const;
};
// Digests compare by their bytes alone; the algorithm is not part of the key.
struct CacheHashLess {
  bool operator()(const OpenSSLHashValue& a, const OpenSSLHashValue& b) const;
};

struct CachedFile {
  FileLocation Path;
  OpenSSLHashValue SHA1;
  OpenSSLHashValue SHA256;
  OpenSSLHashValue SHA512;
  std::int64_t Size = 0;
  std::int64_t LastIndexed = 0;
  std::int64_t LastAccessed = 0;
};

// The schema version of "OstrelCache.db" this tool writes.
inline constexpr std::uint32_t kCacheSchemaVersion = 3;

class DownloadCache {
 public:
  // Reads the database, creating or migrating its schema first. A database of a newer version is
  // read but never changed. Opening or loading failures raise.
  DownloadCache(const FileLocation& cacheFolder, const FileLocation& databasePath,
                const NullOr<FileLocation>& secondFolder = NullOr<FileLocation>());
  DownloadCache(const DownloadCache&) = delete;
  DownloadCache& operator=(const DownloadCache&) = delete;
  // Saves unless Close already ran; a failure is logged.
  ~DownloadCache();

  // Brings the index up to date with the folder: hashes new and changed files, drops the records
  // of files that are gone. A signalled stop event ends it early and removes nothing.
  void Refresh(ManualResetEvent& stop);
  bool LookupByHash(const OpenSSLHashValue& digest) const;
  void RecordFile(const FileLocation& path, const OpenSSLHashValue& sha1, const OpenSSLHashValue& sha256,
                  const OpenSSLHashValue& sha512, std::int64_t size, std::int64_t lastWriteTime,
                  std::int64_t recordedTime);
  // Writes the index back. False when the save failed; SaveError then says why.
  bool Close();

  // Set when the database was of a newer version and is used read-only.
  const AutoUString<UTF8>& Warning() const { return warning_; }
  const AutoUString<UTF8>& SaveError() const { return saveError_; }
  // A file was moved in without being flushed: Close flushes the cache's volume before the index
  // names it.
  void FileMovedIn() { unflushedFiles_ = true; }
  const FileLocation& CacheFolder() const { return cacheFolder_; }

  std::vector<CachedFile> Snapshot() const;
  NullOr<std::int64_t> IndexedWriteTime(const FileLocation& path) const;
  std::set<FileLocation, CachePathLess> PathsForHash(const OpenSSLHashValue& digest) const;
  void RemoveFile(const FileLocation& path);

 private:
  void InitializeDatabase();
  void LoadIndex();
  void SaveIndex();
  static void SetSchemaVersion(SQLiteDatabase& db, std::uint32_t version);
  void IndexFile(const FileItem& item, ManualResetEvent& stop);
  void UnlinkHashPath(const FileLocation& path, const OpenSSLHashValue& digest);

  FileLocation cacheFolder_;
  NullOr<FileLocation> secondFolder_;
  FileLocation databasePath_;
  std::map<FileLocation, CachedFile, CachePathLess> filesByPath_;
  std::map<OpenSSLHashValue, std::set<FileLocation, CachePathLess>, CacheHashLess> pathsByHash_;
  mutable CriticalSection lock_;
  bool readOnly_ = false;
  bool closed_ = false;
  bool unflushedFiles_ = false;
  AutoUString<UTF8> warning_;
  AutoUString<UTF8> saveError_;
};

// Moves a finished work file into the cache folder under the lower-case hex of its digest (SHA-512
// for "sha512", SHA-256 for "sha256", else SHA-1), replacing a file of that name, then records it.
// Returns the file's place in the cache.
FileLocation MoveIntoCache(DownloadCache& cache, const FileItem& workFile, const DownloadDigests& digests,
                           TextRange hashAlgorithm);
