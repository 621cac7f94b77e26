/*
 * Shared fixture and builders for the history tests. Each test gets a database file in its own
 * temporary folder, opened read-write, a URL map reset to empty before and after the test, and
 * console output collected in console_. The inline builders make file references, content messages
 * and a refreshed download cache from plain strings, so tests can state their data inline.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "download/DownloadCache.h"
#include "foundation/Threads.h"
#include "history/TovrelRecord.h"
#include "history/UrlMap.h"
#include "platform/SQLiteDatabase.h"
#include "signing/Digests.h"
#include "signing/OpenSSLStartup.h"
#include "support/HistoryConsoleCapture.h"
#include "support/SqliteRows.h"
#include "support/TempDir.h"

// A history database file in a fresh folder, an empty URL map and a captured console.
class HistoryTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so the digests that the helpers below compute have
  // the library ready.
  static void SetUpTestSuite() { InitializeOpenSSL(0); }
  void SetUp() override {
    // The URL map is one process-wide object; replacing it here and again in TearDown keeps
    // entries one test adds from reaching the next.
    GetUrlMapManager() = OTUrlMapManager();
    db_ = SQLiteDatabase::Open(ViewRange(path_), SQLiteDatabase::kWaitForever, SQLiteDatabase::ReadWrite);
  }
  void TearDown() override { GetUrlMapManager() = OTUrlMapManager(); }

  // Queries by file path rather than through db_, returning each result row as one string.
  std::vector<std::string> Rows(const std::string& sql) const { return SqliteRows(path_, sql); }
  void Exec(const char* sql) { SQLiteDatabase::Execute(db_, sql); }

  TempDir dir_;
  // Members are initialised in declaration order, so dir_ exists before path_ is built from it,
  // and path_ is set before SetUp opens db_ on it.
  std::string path_ = dir_ / "Ostrel.db";
  SQLiteDatabase db_;
  CapturedHistoryConsole console_;
};

inline TovrelFileRef TestFileRef(const std::string& size, const std::string& hash) {
  TovrelFileRef ref;
  ref.Size.Assign(StringRange(size));
  ref.Hash.Assign(StringRange(hash));
  return ref;
}

// A content message with its file references, ordinary and manual.
inline TovrelRecord TestMessage(std::uint32_t id, const char* title, std::vector<TovrelFileRef> files,
                                std::vector<TovrelFileRef> manual = {}) {
  TovrelRecord record;
  record.TovrelId = id;
  record.Title.Assign(CStringRange(title));
  record.Files = std::move(files);
  record.ManualFiles = std::move(manual);
  return record;
}

// A cache index over the folder, brought up to date with its files.
inline std::unique_ptr<DownloadCache> RefreshedCache(const std::string& folder, const std::string& index) {
  auto cache = std::make_unique<DownloadCache>(FileLocation(folder), FileLocation(index));
  // The event is never set here, so Refresh is never asked to stop and the returned cache reflects
  // the whole folder.
  ManualResetEvent never;
  cache->Refresh(never);
  return cache;
}

// Hex SHA-1 of the text's bytes, the form the tests use for the hash half of a URL map key.
inline std::string TestSha1Hex(const char* text) { return HashBytes(CStringRange(text), GetSHA1Digest()).ToHex(); }
