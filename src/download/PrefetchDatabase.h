#pragma once

// The peer prefetch records: which files a download job fetched, for the peer file-sharing
// feature, in the SQLite database "LumbrixDB.db" of the client data folder. Only written here.

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/FileLocation.h"
#include "platform/SQLiteDatabase.h"
#include "text/TextRange.h"

inline constexpr std::uint32_t kPrefetchSchemaVersion = 2;

class PrefetchDatabase {
 public:
  // Opens or creates the database and its tables; a version below 2 (or none) drops the table
  // LUMBRIX_INFO of earlier versions and records version 2.
  explicit PrefetchDatabase(const FileLocation& file);

  // Inserts or replaces the row of (action, hash, source).
  void AddPrefetchInfo(std::int64_t actionId, TextRange fileHash, std::int64_t fileSize, TextRange fileSource,
                       std::int64_t fileSourceId, TextRange myRelay, TextRange subnet, std::int64_t lastUpdateTime);

 private:
  // Jobs on several threads add rows through the one connection, one at a time.
  std::mutex lock_;
  SQLiteDatabase db_;
};

// The process's database in the client data folder, opened on first use; raises what opening
// raises (UnsetStorageLocation without a data folder), again on every later call.
PrefetchDatabase& OpenPrefetchDatabase();

struct DownloadPeerSettings;
class DownloadSpec;

// Records one fetched file for peers. Failures are written as a debug line of the job and go no
// further. relaySubnet is the relay record's subnet text ("{a}/{s}"), null when there is none.
void RecordPeerDownload(std::uint64_t jobId, const DownloadPeerSettings& peer, const DownloadSpec& item, TextRange url,
                        std::uint64_t relaySourceId, const TextRange* relaySubnet, bool direct,
                        PrefetchDatabase* database = nullptr);
