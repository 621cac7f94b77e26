/*
 * Keeps an index of the cache folder's files, keyed both by case-folded path and by each digest,
 * which maps to the set of paths with that digest. Both maps are changed only under lock_. The
 * constructor creates or migrates the SQLite schema first and then loads every row. Refresh hashes
 * new or changed files and drops records of vanished ones, and MoveIntoCache moves a finished file
 * in and records it. Close, which the destructor calls if nobody did, flushes moved files and
 * rewrites the whole table, unless the database was found newer and is used read-only.
 */
#include "download/DownloadCache.h"

#include <exception>
#include <string>

#include "download/JobThread.h"
#include "foundation/Cancellation.h"
#include "foundation/DateTime.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "platform/FileAccess.h"
#include "platform/FileSystem.h"
#include "platform/Logging.h"
#include "platform/SQLiteDatabase.h"
#include "text/Codecs.h"
#include "text/DataTee.h"

namespace {

// Version 3 table; digests are stored as hex text, and times and size as integers.
constexpr const char* kCacheCreateTable =
    "CREATE TABLE FILES(    Path         TEXT    NOT NULL,    SHA1         TEXT    NOT NULL,    SHA256       TEXT"
    "    NOT NULL,    SHA512       TEXT    NOT NULL,    Size         INTEGER NOT NULL,    LastIndexed  INTEGER "
    "NOT NULL,    LastAccessed INTEGER NOT NULL);";

// Returns before building a statement when the level is off; up to four pieces are joined in one
// line.
void CacheLog(const char* level, TextRange a, TextRange b = TextRange(), TextRange c = TextRange(),
              TextRange d = TextRange()) {
  const TextRange levelRange = CStringRange(level);
  if (!IsLogLevelEnabled(levelRange)) return;
  LogStatement statement(levelRange);
  statement << a << b << c << d;
}

SQLiteDatabase CacheOpen(const FileLocation& path, bool readOnly) {
  const std::string systemPath = SystemPathOf(path);
  return SQLiteDatabase::Open(ViewRange(systemPath), SQLiteDatabase::kWaitForever,
                              readOnly ? SQLiteDatabase::ReadOnly : SQLiteDatabase::ReadWrite);
}

// An empty digest is stored as empty text, which is what the version 2 migration leaves in SHA512
// and what the load check accepts there.
void BindHashText(SQLiteStatement& statement, int index, const OpenSSLHashValue& digest) {
  const std::string hex = digest.IsEmpty() ? std::string() : digest.ToHex();
  SQLiteStatement::BindText(statement, index, ViewRange(hex));
}

OpenSSLHashValue ColumnHash(SQLiteStatement& statement, int index, const char* algorithm) {
  const TextRange hex = SQLiteStatement::ColumnText(statement, index);
  const std::string bytes = HexDecodeRange(hex.begin(), hex.end());
  return OpenSSLHashValue::FromAlgorithmName(ViewRange(bytes), CStringRange(algorithm));
}

// What is wrong with a digest column, or nothing when it is what SaveIndex writes: the hex text of a
// digest of the algorithm's size, or no text where a version 2 index had no such column.
const char* CacheDigestColumnProblem(TextRange hex, std::size_t digestBytes, bool mayBeEmpty) {
  // SHA-1 has 20 bytes, so its text must be 40 hex digits: a 39-character value fails on length
  // before any digit is checked.
  if (hex.empty() && mayBeEmpty) return nullptr;
  if (hex.size() != 2 * digestBytes) return "has the wrong length for its digest";
  for (const char c : hex.View())
    if (!HexDigitSet(c)) return "is not hexadecimal";
  return nullptr;
}

std::int64_t CacheVersionOf(SQLiteDatabase& db) {
  SQLiteStatement statement = SQLiteDatabase::Prepare(db, "PRAGMA user_version", -1);
  SQLiteCursor cursor(statement);
  cursor.Step();
  return SQLiteNarrowUInt32(SQLiteStatement::ColumnInt64(statement, 0));
}

// Asks the stop event, without waiting, before every event of the stream.
class CacheStopCheck : public DataReceiver {
 public:
  // The StopRequest thrown here unwinds out of ReadFileInto; IndexFile catches it and records
  // nothing.
  CacheStopCheck(ManualResetEvent& stop, DataReceiver& target) : stop_(stop), target_(target) {}
  void Begin() override {
    Check();
    target_.Begin();
  }
  void Receive(const char* begin, const char* end) override {
    Check();
    target_.Receive(begin, end);
  }
  void End() override {
    Check();
    target_.End();
  }

 private:
  void Check() {
    // A zero timeout only polls the event and never blocks.
    if (stop_.Wait(0)) throw StopRequest();
  }
  ManualResetEvent& stop_;
  DataReceiver& target_;
};

}  // namespace

// Example: "Cache/AB" against "cache/abc" matches on all 8 shared bytes after folding, so the
// shorter one sorts first. Paths that differ only in ASCII case are one key.
bool CachePathLess::operator()(const FileLocation& a, const FileLocation& b) const {
  const TextRange x = a.Range();
  const TextRange y = b.Range();
  const std::size_t n = x.size() < y.size() ? x.size() : y.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char p = AsciiLower(static_cast<unsigned char>(x[i]));
    const unsigned char q = AsciiLower(static_cast<unsigned char>(y[i]));
    if (p != q) return p < q;
  }
  return x.size() < y.size();
}

// Because the algorithm is ignored, every empty SHA-512 from migrated rows is the same key and
// collects all of their paths.
bool CacheHashLess::operator()(const OpenSSLHashValue& a, const OpenSSLHashValue& b) const {
  const TextRange x = a.Bytes();
  const TextRange y = b.Bytes();
  const std::size_t n = x.size() < y.size() ? x.size() : y.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char p = static_cast<unsigned char>(x[i]);
    const unsigned char q = static_cast<unsigned char>(y[i]);
    if (p != q) return p < q;
  }
  return x.size() < y.size();
}

DownloadCache::DownloadCache(const FileLocation& cacheFolder, const FileLocation& databasePath,
                             const NullOr<FileLocation>& secondFolder)
    : cacheFolder_(cacheFolder), secondFolder_(secondFolder), databasePath_(databasePath) {
  // The schema must be migrated before loading, since LoadIndex selects the SHA512 column.
  InitializeDatabase();
  LoadIndex();
}

DownloadCache::~DownloadCache() {
  // Close sets closed_ itself, so an explicit Close followed by destruction saves only once.
  if (!closed_) Close();
}

void DownloadCache::SetSchemaVersion(SQLiteDatabase& db, std::uint32_t version) {
  // The version is formatted into the statement text rather than bound as a parameter.
  const AutoUString<UTF8> sql = Format1("PRAGMA user_version = {version}", FormatUnsigned32(version, 1).Range());
  SQLiteDatabase::Execute(db, sql.Str().c_str());
}

void DownloadCache::InitializeDatabase() {
  SQLiteDatabase db = CacheOpen(databasePath_, false);
  // Empty schema text means a database with no tables yet.
  const AutoUString<UTF8> schema = SQLiteDatabase::SchemaText(db);
  try {
    // Creation or migration and the version stamp commit together; an exception before Commit
    // leaves them uncommitted.
    SQLiteTransaction transaction(db, SQLiteTransaction::Deferred);
    if (schema.IsEmpty()) {
      CacheLog("debug", LiteralRange("DownloadCache: initializing database"));
      SQLiteDatabase::Execute(db, kCacheCreateTable);
    } else {
      const std::int64_t version = CacheVersionOf(db);
      CacheLog("debug", LiteralRange("Cache DB Version: "), FormatUnsigned64(static_cast<std::uint64_t>(version), 1).Range());
      if (version > kCacheSchemaVersion) {
        // A newer tool wrote it: read what this version understands, change nothing.
        readOnly_ = true;
        warning_ = Format3("The cache index {path} has version {version}, newer than {ours}; it is used read-only and "
                           "not updated.",
                           databasePath_.Range(), FormatUnsigned64(static_cast<std::uint64_t>(version), 1).Range(),
                           FormatUnsigned32(kCacheSchemaVersion, 1).Range());
        CacheLog("critical", warning_.Range_());
        return;
      }
      // Version 2 rows are copied into the new table with empty SHA512 text, which the load check
      // allows.
      if (version < 3) {
        CacheLog("debug", LiteralRange("DownloadCache: migrating database from version 2 to version 3: Adding SHA512 column"));
        SQLiteDatabase::Execute(db, "DROP TABLE IF EXISTS FILES_OLD;");
        SQLiteDatabase::Execute(db, "ALTER TABLE FILES RENAME TO FILES_OLD");
        CacheLog("debug", LiteralRange("DownloadCache: re-initializing database"));
        SQLiteDatabase::Execute(db, kCacheCreateTable);
        SQLiteDatabase::Execute(db,
                                "insert into FILES ( Path, SHA1, SHA256, SHA512, Size, LastIndexed, LastAccessed ) "
                                "select Path, SHA1, SHA256, '', Size, LastIndexed, LastAccessed from FILES_OLD");
        SQLiteDatabase::Execute(db, "DROP TABLE FILES_OLD");
      }
    }
    // A fresh database is stamped too, so the next run takes the version branch.
    SetSchemaVersion(db, kCacheSchemaVersion);
    transaction.Commit();
  } catch (...) {
    // The failure is logged, not raised, and the constructor goes on to LoadIndex.
    CacheLog("critical", LiteralRange("DownloadCache: Failed to initialize database: "), DescribeDownloadException().Range_());
  }
}

void DownloadCache::LoadIndex() {
  SQLiteDatabase db = CacheOpen(databasePath_, readOnly_);
  SQLiteStatement statement = SQLiteDatabase::Prepare(
      db, "select Path, SHA1, SHA256, SHA512, Size, LastIndexed, LastAccessed from FILES", -1);
  SQLiteCursor cursor(statement);
  const struct {
    int column;
    const char* name;
    std::size_t bytes;
    bool mayBeEmpty;
  } kDigestColumns[] = {{1, "SHA1", 20, false}, {2, "SHA256", 32, false}, {3, "SHA512", 64, true}};
  while (cursor.Step() == kSQLiteRow) {
    // Earlier builds stored rows joined with "\". Paths are keyed by their text, so a row is read in
    // the system form, or the cache check would take its file for a new one and index it again.
    const std::string stored = SystemPathOf(FileLocation(SQLiteStatement::ColumnText(statement, 0)));
    const FileLocation path{std::string_view(stored)};
    // A damaged row costs its own record and nothing more: the cache check hashes its file again,
    // and the next save leaves the row out.
    const char* problem = nullptr;
    const char* column = nullptr;
    // Columns are checked in the order SHA1, SHA256, SHA512; the first problem found stops the
    // check and names its column in the log.
    for (const auto& digest : kDigestColumns) {
      problem = CacheDigestColumnProblem(SQLiteStatement::ColumnText(statement, digest.column), digest.bytes,
                                         digest.mayBeEmpty);
      column = digest.name;
      if (problem != nullptr) break;
    }
    if (problem != nullptr) {
      CacheLog("critical", Format3("DownloadCache: the index row of {path} was forgotten: its {column} text {problem}.",
                                   path.Range(), CStringRange(column), CStringRange(problem))
                               .Range_());
      continue;
    }
    // Columns 4 to 6 are the size, the file write time that Refresh compares and the time of
    // recording.
    RecordFile(path, ColumnHash(statement, 1, "sha1"), ColumnHash(statement, 2, "sha256"),
               ColumnHash(statement, 3, "sha512"), SQLiteStatement::ColumnInt64(statement, 4),
               SQLiteStatement::ColumnInt64(statement, 5), SQLiteStatement::ColumnInt64(statement, 6));
  }
}

void DownloadCache::SaveIndex() {
  // The copy is taken under the lock, so the database work below holds no lock.
  const std::vector<CachedFile> records = Snapshot();
  SQLiteDatabase db = CacheOpen(databasePath_, false);
  SQLiteTransaction transaction(db, SQLiteTransaction::Deferred);
  // Deleting everything and inserting the snapshot in one transaction makes the table equal to
  // memory on commit; an exception before Commit keeps the old rows.
  SQLiteDatabase::Execute(db, "delete from FILES");
  {
    SQLiteStatement insert = SQLiteDatabase::Prepare(
        db,
        "insert into FILES ( Path, SHA1, SHA256, SHA512, Size, LastIndexed, LastAccessed ) values ( ?, ?, ?, ?, ?, ?, ? )",
        -1);
    for (const CachedFile& record : records) {
      SQLiteStatement::BindText(insert, 1, record.Path.Range());
      BindHashText(insert, 2, record.SHA1);
      BindHashText(insert, 3, record.SHA256);
      BindHashText(insert, 4, record.SHA512);
      SQLiteStatement::BindInt64(insert, 5, record.Size);
      SQLiteStatement::BindInt64(insert, 6, record.LastIndexed);
      SQLiteStatement::BindInt64(insert, 7, record.LastAccessed);
      SQLiteCursor(insert).Step();
    }
  }
  transaction.Commit();
}

bool DownloadCache::Close() {
  // closed_ is set before the attempt, so a failed save is not retried by the destructor.
  closed_ = true;
  // A read-only index reports success without writing.
  if (readOnly_) return true;
  try {
    // Files moved in during the run were not flushed one by one: they reach the disk before the
    // index that names them.
    if (unflushedFiles_) FlushFileSystemOf(cacheFolder_);
    SaveIndex();
    return true;
  } catch (...) {
    saveError_ = DescribeDownloadException();
    CacheLog("debug", LiteralRange("DownloadCache: Failed to commit to database "), saveError_.Range_());
    return false;
  }
}

void DownloadCache::RecordFile(const FileLocation& path, const OpenSSLHashValue& sha1, const OpenSSLHashValue& sha256,
                               const OpenSSLHashValue& sha512, std::int64_t size, std::int64_t lastWriteTime,
                               std::int64_t recordedTime) {
  CriticalSectionGuard guard(lock_);
  // When a path is recorded again, its old digest links are removed first, so an outdated digest
  // stops naming it.
  auto found = filesByPath_.find(path);
  if (found != filesByPath_.end()) {
    UnlinkHashPath(found->first, found->second.SHA1);
    UnlinkHashPath(found->first, found->second.SHA256);
    UnlinkHashPath(found->first, found->second.SHA512);
  } else {
    // The map key keeps the spelling first inserted, while record.Path takes the new one:
    // recording "A" and then "a" leaves key "A" with Path "a".
    found = filesByPath_.emplace(path, CachedFile()).first;
  }
  CachedFile& record = found->second;
  record.Path = path;
  record.SHA1 = sha1;
  record.SHA256 = sha256;
  record.SHA512 = sha512;
  record.Size = size;
  record.LastIndexed = lastWriteTime;
  record.LastAccessed = recordedTime;
  // Each of the three digests gets the path; equal empty digests all share one set.
  for (const OpenSSLHashValue* digest : {&sha1, &sha256, &sha512}) pathsByHash_[*digest].insert(path);
}

void DownloadCache::UnlinkHashPath(const FileLocation& path, const OpenSSLHashValue& digest) {
  const auto found = pathsByHash_.find(digest);
  if (found == pathsByHash_.end()) return;
  found->second.erase(path);
  // Empty sets are erased, so PathsForHash finds nothing instead of an empty entry and the map
  // does not grow with dead digests.
  if (found->second.empty()) pathsByHash_.erase(found);
}

void DownloadCache::RemoveFile(const FileLocation& path) {
  CriticalSectionGuard guard(lock_);
  const auto found = filesByPath_.find(path);
  if (found == filesByPath_.end()) return;
  const FileLocation key = found->first;
  UnlinkHashPath(key, found->second.SHA1);
  UnlinkHashPath(key, found->second.SHA256);
  UnlinkHashPath(key, found->second.SHA512);
  filesByPath_.erase(found);
}

// Callers get a copy, so they can iterate it and call RemoveFile without holding the lock.
std::vector<CachedFile> DownloadCache::Snapshot() const {
  CriticalSectionGuard guard(lock_);
  std::vector<CachedFile> records;
  records.reserve(filesByPath_.size());
  for (const auto& [path, record] : filesByPath_) records.push_back(record);
  return records;
}

NullOr<std::int64_t> DownloadCache::IndexedWriteTime(const FileLocation& path) const {
  CriticalSectionGuard guard(lock_);
  const auto found = filesByPath_.find(path);
  if (found == filesByPath_.end()) return NullOr<std::int64_t>();
  return NullOr<std::int64_t>(found->second.LastIndexed);
}

// Returns a copy of the set for the same reason as Snapshot.
std::set<FileLocation, CachePathLess> DownloadCache::PathsForHash(const OpenSSLHashValue& digest) const {
  CriticalSectionGuard guard(lock_);
  const auto found = pathsByHash_.find(digest);
  if (found == pathsByHash_.end()) return {};
  return found->second;
}

namespace {

// A cached file is a regular file of the cache folder itself: a link, a pipe or a folder under a
// digest's name is no cached file, whatever it leads to.
bool IsCachedFileEntry(const FileLocation& path) {
  // Both tests are needed: attributes reject folders and missing entries, and IsLinkOrSpecialFile
  // rejects links and special files.
  const std::uint32_t attributes = GetFileAttributesOf(path);
  return attributes != kInvalidFileAttributes && (attributes & kFileAttributeDirectory) == 0 &&
         !IsLinkOrSpecialFile(path);
}

}  // namespace

// A digest may name several paths; one that is still a regular file is enough, and stale records
// are skipped without being removed.
bool DownloadCache::LookupByHash(const OpenSSLHashValue& digest) const {
  for (const FileLocation& path : PathsForHash(digest))
    if (IsCachedFileEntry(path)) return true;
  return false;
}

void DownloadCache::IndexFile(const FileItem& item, ManualResetEvent& stop) {
  try {
    OpenSSLHashReceiver sha1(GetSHA1Digest());
    OpenSSLHashReceiver sha256(GetSHA256Digest());
    OpenSSLHashReceiver sha512(GetSHA512Digest());
    // One read feeds all three hashes through the tee, with the stop check in front of every
    // chunk.
    DataTee<3> tee;
    tee.Set(0, sha1);
    tee.Set(1, sha256);
    tee.Set(2, sha512);
    CacheStopCheck check(stop, tee);
    FileReadingPath file(item.Location(), FileReadingPath::OnlyRegular{});
    ReadFileInto(file, check);
    file.Close();
    const std::int64_t now = CurrentTimeMicroseconds();
    // Size and write time come from the folder listing, the same write time that Refresh compares
    // next time.
    RecordFile(item.Location(), sha1.GetHash(), sha256.GetHash(), sha512.GetHash(),
               static_cast<std::int64_t>(item.FindData().size), item.WriteTime(), now);
  } catch (const StopRequest&) {
  } catch (...) {
    // Any other failure is logged, and an older record of the path, if any, is kept unchanged.
    CacheLog("debug", LiteralRange("DownloadCache: Failed to index file "), item.Location().Range(), LiteralRange(": "),
             DescribeDownloadException().Range_());
  }
}

void DownloadCache::Refresh(ManualResetEvent& stop) {
  std::set<FileLocation, CachePathLess> seen;
  for (FileLoop loop(cacheFolder_, LiteralRange("*.*")); loop.HasItem(); loop.Next()) {
    if (stop.Wait(0)) return;
    const FileItem item = loop.Current();
    if (!IsCachedFileEntry(item.Location())) continue;
    const NullOr<std::int64_t> indexed = IndexedWriteTime(item.Location());
    // Hashing happens only when the path is unindexed or its write time differs from the indexed
    // one.
    if (!indexed || *indexed != item.WriteTime()) IndexFile(item, stop);
    // The path counts as seen even if hashing failed, so an existing record is not dropped.
    seen.insert(item.Location());
  }
  if (secondFolder_) {
    // Files of the second folder are never hashed; they are only marked seen, which keeps any
    // records naming them.
    for (FileLoop loop(*secondFolder_, LiteralRange("*.*")); loop.HasItem(); loop.Next()) {
      if (stop.Wait(0)) return;
      const FileItem item = loop.Current();
      if (item.FindData().attributes & kFileAttributeDirectory) continue;
      seen.insert(item.Location());
    }
  }
  // Removal waits until both listings finish, so an early stop removes nothing.
  if (stop.Wait(0)) return;
  // Iterating a snapshot lets RemoveFile take the lock for each record in turn.
  for (const CachedFile& record : Snapshot())
    if (seen.count(record.Path) == 0) RemoveFile(record.Path);
}

DownloadDigests DownloadDigests::OfFile(const FileLocation& file) {
  FileHashTriple triple;
  triple.Compute(file, nullptr);
  return DownloadDigests{triple.SHA1(), triple.SHA256(), triple.SHA512()};
}

FileLocation MoveIntoCache(DownloadCache& cache, const FileItem& item, const DownloadDigests& digests,
                           TextRange hashAlgorithm) {
  item.CheckValid();
  const FileLocation& workFile = item.Location();
  OpenSSLHashValue chosen;
  // The name is compared case-insensitively; anything else, including empty text, selects SHA-1.
  // "SHA256" gives a 64-character file name, the SHA-1 default a 40-character one.
  if (TextRangeEqualsNoCase(hashAlgorithm, LiteralRange("sha512")))
    chosen = digests.SHA512;
  else if (TextRangeEqualsNoCase(hashAlgorithm, LiteralRange("sha256")))
    chosen = digests.SHA256;
  else
    chosen = digests.SHA1;
  const std::string hex = chosen.ToHex();
  const FileLocation target = JoinValidated(cache.CacheFolder(), ViewRange(hex));
  // The file is in place before the index names it, so the index never points at a file that a
  // failed move left out.
  MoveFileLocation(workFile, target);
  // The flag makes Close flush the cache's volume before the index that names this file is saved.
  cache.FileMovedIn();
  // Size and write time come from the item's listing taken before the move.
  cache.RecordFile(target, digests.SHA1, digests.SHA256, digests.SHA512,
                   static_cast<std::int64_t>(item.FindData().size), item.WriteTime(), CurrentTimeMicroseconds());
  return target;
}
