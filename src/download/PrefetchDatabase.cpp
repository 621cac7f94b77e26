/*
 * Opens the peer prefetch database, brings its schema up to the current version and adds one row
 * per fetched file. The constructor creates DBINFO, reads its version, and when there is none or
 * it is older, drops LUMBRIX_INFO and rewrites the version before creating the two record tables.
 * OpenPrefetchDatabase keeps one instance per process. RecordPeerDownload reduces URLs to host
 * names and writes through AddPrefetchInfo under that instance's mutex; any failure becomes a job
 * debug line.
 */
#include "download/PrefetchDatabase.h"

#include <exception>

#include "download/DownloadConfiguration.h"
#include "download/DownloadItem.h"
#include "download/JobThread.h"
#include "foundation/DateTime.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "http/URL.h"

namespace {

// DBINFO must exist before its version can be read, so it is created first. The record tables are
// created only after the version check.
constexpr const char* kPrefetchDbInfo = "create table if not exists DBINFO (    Version            INTEGER PRIMARY KEY )";
// The key is (ACTIONID, FILE_HASH, FILE_SOURCE). A second fetch of the same file by the same job
// from the same host replaces the earlier row rather than adding one.
constexpr const char* kPrefetchInfo =
    "create table if not exists LUMBRIX_PREFETCH_INFO (    ACTIONID               INTEGER NOT NULL,     FILE_HASH      "
    "        VARCHAR(80) NOT NULL,     FILE_SIZE              INTEGER NOT NULL,     FILE_SOURCE            "
    "VARCHAR(80),     FILE_SOURCE_ID         INTEGER,     MY_RELAY               VARCHAR(80),     SUBNET         "
    "        VARCHAR(80),     LAST_UPDATE_TIME       INTEGER NOT NULL,     PRIMARY KEY "
    "(ACTIONID,FILE_HASH,FILE_SOURCE) )";
// This table is created here, but nothing in this file writes rows to it.
constexpr const char* kGatherInfo =
    "create table if not exists LUMBRIX_GATHER_INFO (    SITE_NAME              VARCHAR(255) NOT NULL,     "
    "SITE_VERSION           INTEGER NOT NULL,     FILE                   VARCHAR(80) NOT NULL,     FILE_SIZE      "
    "        INTEGER NOT NULL,     FILE_SOURCE            VARCHAR(80),     FILE_SOURCE_ID         INTEGER,     "
    "MY_RELAY               VARCHAR(80),     SUBNET                 VARCHAR(80),     LAST_UPDATE_TIME       INTEGER "
    "NOT NULL,     PRIMARY KEY (SITE_NAME,SITE_VERSION,FILE) )";

// The host of a URL, or the whole text when it has none.
AutoUString<UTF8> PrefetchHostOf(TextRange url) {
  // Whatever URLInfo raises on text it cannot parse is swallowed, and the whole text is used
  // instead.
  try {
    const URLInfo info(url);
    if (info.HasAuthority() && !info.Host().empty()) return AutoUString<UTF8>(info.Host());
  } catch (...) {
  }
  // A text with no authority or an empty host is kept whole as the source.
  return AutoUString<UTF8>(url);
}

}  // namespace

PrefetchDatabase::PrefetchDatabase(const FileLocation& file) {
  const std::string path = SystemPathOf(file);
  db_ = SQLiteDatabase::Open(ViewRange(path), SQLiteDatabase::kWaitForever, SQLiteDatabase::ReadWrite);
  SQLiteDatabase::Execute(db_, kPrefetchDbInfo);
  bool hasVersion = false;
  std::uint32_t version = 0;
  {
    SQLiteStatement select = SQLiteDatabase::Prepare(db_, "select Version from DBINFO", -1);
    SQLiteCursor cursor(select);
    // Only the first row is read. With an empty table, hasVersion stays false and the upgrade
    // below runs.
    if (cursor.Step() == kSQLiteRow) {
      version = SQLiteStatement::ColumnUInt32(select, 0);
      hasVersion = true;
    }
  }
  // A database at version 1 reads 1 < 2 and is upgraded. One at version 2 or higher is left as it
  // is.
  if (!hasVersion || version < kPrefetchSchemaVersion) {
    SQLiteDatabase::Execute(db_, "DROP TABLE IF EXISTS LUMBRIX_INFO");
    // The version is the table's key: an older row would stay beside the new one and be read
    // again as the version.
    SQLiteDatabase::Execute(db_, "delete from DBINFO");
    SQLiteStatement replace =
        SQLiteDatabase::Prepare(db_, "replace into DBINFO ( VERSION ) values              (       ? ) ", -1);
    SQLiteStatement::BindInt64(replace, 1, kPrefetchSchemaVersion);
    SQLiteCursor(replace).Step();
  }
  SQLiteDatabase::Execute(db_, kPrefetchInfo);
  SQLiteDatabase::Execute(db_, kGatherInfo);
}

void PrefetchDatabase::AddPrefetchInfo(std::int64_t actionId, TextRange fileHash, std::int64_t fileSize,
                                       TextRange fileSource, std::int64_t fileSourceId, TextRange myRelay,
                                       TextRange subnet, std::int64_t lastUpdateTime) {
  // The guard covers prepare, bind and step, so rows from concurrent jobs never mix their bindings
  // on the shared connection.
  std::lock_guard guard(lock_);
  SQLiteStatement insert = SQLiteDatabase::Prepare(
      db_,
      "insert or replace into LUMBRIX_PREFETCH_INFO ( ACTIONID, FILE_HASH, FILE_SIZE, FILE_SOURCE, FILE_SOURCE_ID, "
      "MY_RELAY, SUBNET, LAST_UPDATE_TIME ) values (?,?,?,?,?,?,?,?) ",
      -1);
  SQLiteStatement::BindInt64(insert, 1, actionId);
  SQLiteStatement::BindText(insert, 2, fileHash);
  SQLiteStatement::BindInt64(insert, 3, fileSize);
  SQLiteStatement::BindText(insert, 4, fileSource);
  SQLiteStatement::BindInt64(insert, 5, fileSourceId);
  SQLiteStatement::BindText(insert, 6, myRelay);
  SQLiteStatement::BindText(insert, 7, subnet);
  SQLiteStatement::BindInt64(insert, 8, lastUpdateTime);
  SQLiteCursor(insert).Step();
}

PrefetchDatabase& OpenPrefetchDatabase() {
  // A function-local static is built on the first call. If its constructor raises, the next call
  // tries to build it again.
  static PrefetchDatabase database(JoinValidated(DownloadStorageLocation(), LiteralRange("LumbrixDB.db")));
  return database;
}

void RecordPeerDownload(std::uint64_t jobId, const DownloadPeerSettings& peer, const DownloadSpec& item, TextRange url,
                        std::uint64_t relaySourceId, const TextRange* relaySubnet, bool direct,
                        PrefetchDatabase* database) {
  // Taken outside the try so that the catch can name the file in its debug line.
  const AutoUString<UTF8>& hashText = item.hashValue;
  try {
    const AutoUString<UTF8> source = PrefetchHostOf(url);
    // For a direct fetch, the job's relay is recorded as the source host itself. Otherwise it is
    // the host of the configured relay URL.
    const AutoUString<UTF8> myRelay = direct ? source : PrefetchHostOf(peer.relayUrl.Range_());
    const std::uint64_t size = ParseUnsigned64(item.sizeText.Range_());
    const TextRange subnet = relaySubnet != nullptr ? *relaySubnet : TextRange();
    // Without a database given, this opens the process's one. An opening failure lands in the
    // catch below like any other.
    PrefetchDatabase& target = database != nullptr ? *database : OpenPrefetchDatabase();
    target.AddPrefetchInfo(static_cast<std::int64_t>(jobId), hashText.Range_(), static_cast<std::int64_t>(size),
                           source.Range_(), static_cast<std::int64_t>(relaySourceId), myRelay.Range_(), subnet,
                           CurrentTimeMicroseconds() / 1000000);
  } catch (...) {
    // The line carries the text of whichever exception was caught, as DescribeDownloadException
    // gives it.
    JobThread::WriteResult(Format3("Error in adding Lumbrix download info for action {id} and file {hash}: {err}",
                                   FormatUnsigned64(jobId, 1).Range(), hashText.Range_(), DescribeDownloadException().Range_())
                               .Range_());
  }
}
