// The history database on a large site: the save of 50,000 content records with 200,000 file
// references and 100,000 URL rows in one transaction, against a plain loop of prepared inserts of
// the same rows; the load of a URL map of 500,000 rows against a plain select loop over the same
// table; the de-duplication of 100,000 keys against an ordered set.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "BenchData.h"
#include "history/ContentStore.h"
#include "history/TextList.h"
#include "history/TovrelRecord.h"
#include "history/UrlMap.h"
#include "platform/SQLiteDatabase.h"

namespace {

// The counts fix the data: 50,000 records with 4 file references each give 200,000 reference rows,
// and 100,000 URL rows; kLoadRows sizes only the separate table the load benchmarks read.
constexpr std::uint32_t kRecords = 50000;
constexpr std::uint32_t kRefsPerRecord = 4;
constexpr std::uint32_t kUrls = 100000;
constexpr std::uint32_t kLoadRows = 500000;

// The process id keeps concurrent runs apart; the name is appended as it stands, so callers pass
// it with its own leading "_".
std::string BenchFile(const char* name) { return "/tmp/ostrel_history_bench_" + std::to_string(getpid()) + name; }

// Removes the database and its rollback journal; either may be absent, and std::remove's failure
// is ignored.
void RemoveDatabase(const std::string& path) {
  std::remove(path.c_str());
  std::remove((path + "-journal").c_str());
}

// The whole history held in memory, built once and read by both save benchmarks.
struct LargeHistory {
  std::vector<TovrelRecord> records;
  OTUrlMapManager urls;

  LargeHistory() {
    records.reserve(kRecords);
    for (std::uint32_t id = 1; id <= kRecords; ++id) {
      TovrelRecord record(id, LiteralRange("Security update for a product of some length"), CStringRange("Security"),
                          CStringRange("Vendor"), CStringRange("KB123456"), CStringRange("Important"),
                          CStringRange("CVE-2024-0001 CVE-2024-0002"), DateTime(1700000000000000LL, TimeZoneOffset()));
      record.SetProduct(LiteralRange("Product 11"));
      for (std::uint32_t k = 0; k < kRefsPerRecord; ++k) {
        // References wrap around the URL set: record ids 1 to 50,000 give id * 4 + k from 4 to
        // 200,003, and modulo 100,000 each URL index is referenced twice.
        const std::uint32_t file = (id * kRefsPerRecord + k) % kUrls;
        // The hash and size are made from the file index the same way as the URL rows below, so
        // every reference names an existing URL row.
        record.Files.push_back({AutoUString<UTF8>(StringRange(Hex40(file))), AutoUString<UTF8>(StringRange(std::to_string(1000 + file)))});
      }
      records.push_back(std::move(record));
    }
    for (std::uint32_t file = 0; file < kUrls; ++file) {
      const std::string size = std::to_string(1000 + file);
      const std::string hash = Hex40(file);
      // The map key is "size:hash"; file 0 gives "1000:" followed by Hex40(0).
      urls.Urls.emplace(size + ":" + hash,
                        UrlRecord(StringRange("http://downloads.example.invalid/files/" + hash + ".exe"), StringRange(size),
                                  StringRange(hash), LiteralRange("sha1"), true, NullOr<std::int64_t>(), false));
    }
    // The flag is copied along with the map into each save round by the assignment in
    // BM_HistorySave.
    urls.Dirty = true;
  }
};

// A function-local static, so the data is built on the first call and shared afterwards; both
// callers make that call before their timed loop.
const LargeHistory& History() {
  static const LargeHistory history;
  return history;
}

// Every round starts from an empty file with both tables created, so no round sees rows from the
// one before.
SQLiteDatabase FreshDatabase(const std::string& path) {
  RemoveDatabase(path);
  SQLiteDatabase db = SQLiteDatabase::Open(StringRange(path), SQLiteDatabase::kWaitForever, SQLiteDatabase::ReadWrite);
  CreateTovrelsTable(db);
  CreateUrlsTable(db);
  return db;
}

// The timed part is one exclusive transaction holding both saves and its commit; the database
// object is destroyed at the end of the loop body.
void BM_HistorySave(benchmark::State& state) {
  const LargeHistory& history = History();
  const std::string path = BenchFile("_save.db");
  OTUrlMapManager urls;
  for (auto _ : state) {
    state.PauseTiming();
    SQLiteDatabase db = FreshDatabase(path);
    // Made and dropped outside the timed part: the reference does not build a map either.
    urls = history.urls;
    state.ResumeTiming();
    SQLiteTransaction transaction(db, SQLiteTransaction::Exclusive);
    // The 2 is the same value the plain loop binds into the first column of both TOVRELS and
    // TOVRELURLS.
    SaveTovrels(db, history.records, 2);
    urls.save(db, transaction);
    transaction.Commit();
  }
  RemoveDatabase(path);
}
// A fixed three iterations, since one round writes 350,000 rows.
BENCHMARK(BM_HistorySave)->Unit(benchmark::kMillisecond)->Iterations(3);

// SQLITE_TRANSIENT makes SQLite copy the text at bind time, so the range only has to live until
// this call returns.
void BindTextRaw(sqlite3_stmt* statement, int index, TextRange text) {
  sqlite3_bind_text(statement, index, text.begin(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// The same rows through sqlite3 directly: three statements prepared once, bound and stepped.
void BM_PlainPreparedInserts(benchmark::State& state) {
  const LargeHistory& history = History();
  const std::string path = BenchFile("_plain.db");
  for (auto _ : state) {
    state.PauseTiming();
    SQLiteDatabase db = FreshDatabase(path);
    state.ResumeTiming();
    sqlite3* handle = db.Handle();
    sqlite3_exec(handle, "begin exclusive transaction", nullptr, nullptr, nullptr);
    sqlite3_stmt* tovrel = nullptr;
    sqlite3_stmt* ref = nullptr;
    sqlite3_stmt* url = nullptr;
    // The placeholder counts, 13, 5 and 7, follow the column counts of the three tables.
    sqlite3_prepare_v2(handle,
                       "insert into TOVRELS values ( ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? )", -1, &tovrel, nullptr);
    sqlite3_prepare_v2(handle, "insert into TOVRELURLS values ( ?, ?, ?, ?, ? )", -1, &ref, nullptr);
    sqlite3_prepare_v2(handle, "insert into URLS values ( ?, ?, ?, ?, ?, ?, ? )", -1, &url, nullptr);
    for (const TovrelRecord& record : history.records) {
      // The values other than the record's own texts and id are the same fixed numbers on every
      // row.
      sqlite3_bind_int64(tovrel, 1, 2);
      sqlite3_bind_int64(tovrel, 2, record.TovrelId);
      BindTextRaw(tovrel, 3, record.Title.Range_());
      BindTextRaw(tovrel, 4, record.Category->Range_());
      BindTextRaw(tovrel, 5, record.Source->Range_());
      BindTextRaw(tovrel, 6, record.SourceId->Range_());
      BindTextRaw(tovrel, 7, record.Severity->Range_());
      BindTextRaw(tovrel, 8, record.CveId->Range_());
      BindTextRaw(tovrel, 9, record.Product->Range_());
      sqlite3_bind_null(tovrel, 10);
      sqlite3_bind_int64(tovrel, 11, 1700000000);
      sqlite3_bind_int(tovrel, 12, 0);
      sqlite3_bind_int(tovrel, 13, 0);
      sqlite3_step(tovrel);
      // Resetting after each step lets the statement run again; the bindings stay until they are
      // rebound on the next row.
      sqlite3_reset(tovrel);
      for (const TovrelFileRef& file : record.Files) {
        sqlite3_bind_int(ref, 1, 2);
        sqlite3_bind_int(ref, 2, static_cast<int>(record.TovrelId));
        BindTextRaw(ref, 3, file.Hash.Range_());
        BindTextRaw(ref, 4, file.Size.Range_());
        sqlite3_bind_int(ref, 5, 0);
        sqlite3_step(ref);
        sqlite3_reset(ref);
      }
    }
    // URL rows are written in the map's own iteration order.
    for (const auto& [key, record] : history.urls.Urls) {
      BindTextRaw(url, 1, record.URL.Range_());
      BindTextRaw(url, 2, record.Size.Range_());
      BindTextRaw(url, 3, record.Hash.Range_());
      BindTextRaw(url, 4, record.HashAlg.Range_());
      sqlite3_bind_null(url, 5);
      sqlite3_bind_int(url, 6, 0);
      sqlite3_bind_int(url, 7, 0);
      sqlite3_step(url);
      sqlite3_reset(url);
    }
    // The statements are finalized before the commit, all inside the timed part, as the save's own
    // cleanup would be.
    sqlite3_finalize(tovrel);
    sqlite3_finalize(ref);
    sqlite3_finalize(url);
    sqlite3_exec(handle, "commit transaction", nullptr, nullptr, nullptr);
  }
  RemoveDatabase(path);
}
BENCHMARK(BM_PlainPreparedInserts)->Unit(benchmark::kMillisecond)->Iterations(3);

// The 500,000-row file is built once per process by the static's initializer and shared by both
// load benchmarks; every tenth row, 0, 10, 20 and so on, binds 1 into the last placeholder, the
// rest 0.
const std::string& LoadDatabase() {
  static const std::string path = [] {
    const std::string file = BenchFile("_load.db");
    SQLiteDatabase db = FreshDatabase(file);
    SQLiteTransaction transaction(db, SQLiteTransaction::Exclusive);
    SQLiteStatement insert = SQLiteDatabase::Prepare(db, "insert into URLS values ( ?, ?, ?, 'sha1', '1700000000', 1, ? )", -1);
    for (std::uint32_t row = 0; row < kLoadRows; ++row) {
      const std::string hash = Hex40(row);
      SQLiteStatement::BindText(insert, 1, StringRange("http://downloads.example.invalid/files/" + hash + ".exe"));
      SQLiteStatement::BindText(insert, 2, StringRange(std::to_string(1000 + row)));
      SQLiteStatement::BindText(insert, 3, StringRange(hash));
      SQLiteStatement::BindInt(insert, 4, row % 10 == 0 ? 1 : 0);
      SQLiteCursor(insert).Step();
    }
    transaction.Commit();
    return file;
  }();
  return path;
}

// The database is opened read-only once, outside the loop, so each round measures only the load.
void BM_UrlMapLoad(benchmark::State& state) {
  const std::string& path = LoadDatabase();
  SQLiteDatabase db = SQLiteDatabase::Open(StringRange(path), SQLiteDatabase::kWaitForever, SQLiteDatabase::ReadOnly);
  for (auto _ : state) {
    OTUrlMapManager urls;
    urls.Load(db);
    benchmark::DoNotOptimize(urls.Urls.size());
    state.PauseTiming();
    // Without this the map would be freed at the end of the loop body, inside the timed part.
    urls = OTUrlMapManager();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UrlMapLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

// The rows of the same table copied into plain strings, without keys or records.
void BM_PlainSelectLoop(benchmark::State& state) {
  const std::string& path = LoadDatabase();
  SQLiteDatabase db = SQLiteDatabase::Open(StringRange(path), SQLiteDatabase::kWaitForever, SQLiteDatabase::ReadOnly);
  for (auto _ : state) {
    std::vector<std::string> texts;
    // Four text columns per row: 2,000,000 strings, reserved so growth does not enter the timing.
    texts.reserve(4 * kLoadRows);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db.Handle(), "select URL, Size, Hash, HashAlg, downloadTime, downloaded, manualDownload from URLS",
                       -1, &select, nullptr);
    // The four text columns are copied with their byte counts; columns 4 and 5 are read as
    // integers only to be used, and column 6 is not read.
    while (sqlite3_step(select) == SQLITE_ROW) {
      for (int column = 0; column < 4; ++column)
        texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, column)),
                           static_cast<std::size_t>(sqlite3_column_bytes(select, column)));
      benchmark::DoNotOptimize(sqlite3_column_int64(select, 4) + sqlite3_column_int64(select, 5));
    }
    sqlite3_finalize(select);
    state.PauseTiming();
    // Freeing the strings is kept out of the timing, as the map's release is in BM_UrlMapLoad.
    texts = std::vector<std::string>();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PlainSelectLoop)->Unit(benchmark::kMillisecond)->Iterations(3);

// With i / 2, indexes 0 and 1 both give "1000:" + Hex40(0), so the 100,000 keys hold 50,000
// distinct ones, each pair adjacent.
std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  keys.reserve(100000);
  // Every key twice, so half the additions find their key already there.
  for (std::uint32_t i = 0; i < 100000; ++i) keys.push_back(std::to_string(1000 + i / 2) + ":" + Hex40(i / 2));
  return keys;
}

void BM_TextListDistinct(benchmark::State& state) {
  // The keys are made once, outside the loop, so only the de-duplication is timed.
  const std::vector<std::string> keys = Keys();
  for (auto _ : state) {
    TextList list;
    for (const std::string& key : keys) list.AddDistinct(StringRange(key));
    benchmark::DoNotOptimize(list.size());
  }
}
BENCHMARK(BM_TextListDistinct)->Unit(benchmark::kMillisecond);

// The reference copies each first-seen key into both the set and the result list.
void BM_OrderedSetDistinct(benchmark::State& state) {
  const std::vector<std::string> keys = Keys();
  for (auto _ : state) {
    std::set<std::string> seen;
    std::vector<std::string> list;
    for (const std::string& key : keys)
      if (seen.insert(key).second) list.push_back(key);
    benchmark::DoNotOptimize(list.size());
  }
}
BENCHMARK(BM_OrderedSetDistinct)->Unit(benchmark::kMillisecond);

}  // namespace
