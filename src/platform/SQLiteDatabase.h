#pragma once

// A thin layer over SQLite 3 that every database of the tool goes through: holders that own a
// connection or a prepared statement, a cursor that steps a statement and resets it when it goes,
// transactions that roll back unless committed, and one exception for every failing call.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/Exception.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

struct sqlite3;
struct sqlite3_stmt;

namespace SQLite {
// A failing SQLite call: the connection's error text, then " (SQLite error {extended}-{primary})".
class Error : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
  Error(const AutoUString<UTF8>& message, int code) : ExceptionPL(message), code_(code) {}

  // The result code of the failing call (extended where SQLite gave one); 0 for an error made from
  // a text alone.
  int Code() const { return code_; }
  // Whether the file could not be opened, created or written for want of access (permissions, a
  // read-only file or volume), as opposed to a damaged file or one of another schema.
  bool IsAccessFailure() const;

 private:
  int code_ = 0;
};
}  // namespace SQLite

// Result codes and the column type that callers compare by name.
inline constexpr int kSQLiteRow = 100;
inline constexpr int kSQLiteDone = 101;
inline constexpr int kSQLiteNullColumn = 5;

// What SQLite does with a bound text or blob: use it in place (it must outlive the statement's
// next step) or copy it.
enum class SQLiteBindLifetime : std::int8_t { Static = 0, Transient = -1 };

class SQLiteStatement;

// Owns one connection (or none). Destroying or resetting it closes the connection; every
// statement of the connection must be finalized first.
class SQLiteDatabase {
 public:
  enum OpenMode : int { ReadWrite = 0, ReadOnly = 1 };
  // A busy timeout of this many microseconds waits without limit.
  static constexpr std::int64_t kWaitForever = INT64_MAX;

  SQLiteDatabase() = default;
  explicit SQLiteDatabase(sqlite3* handle) : handle_(handle) {}
  SQLiteDatabase(SQLiteDatabase&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  SQLiteDatabase& operator=(SQLiteDatabase&& other) noexcept;
  SQLiteDatabase(const SQLiteDatabase&) = delete;
  SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;
  // A close that fails here (statements still open) cannot be reported; the handle is dropped.
  ~SQLiteDatabase();

  sqlite3* Handle() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // Closes the connection now; raises SQLite::Error when SQLite refuses. Empty afterwards.
  void Reset();

  // Mode 1 opens read-only; any other mode reads and writes, creating the file when missing. The
  // busy timeout is in microseconds (kWaitForever: no limit).
  static SQLiteDatabase Open(TextRange path, std::int64_t busyTimeoutMicroseconds, int mode);
  static SQLiteDatabase OpenReadWrite(const char* utf8Path);
  static SQLiteDatabase OpenReadOnly(const char* utf8Path);
  // Nothing for a null connection.
  static void Close(sqlite3* connection);
  static void SetBusyTimeout(SQLiteDatabase& db, std::int32_t milliseconds);
  // Schema statements and transaction control.
  static void Execute(SQLiteDatabase& db, const char* sql);
  // The byte count -1 reads up to the terminating NUL.
  static SQLiteStatement Prepare(SQLiteDatabase& db, const char* sql, int byteCount);
  // The SQL of every table, then of every index, each by name and followed by ";".
  static AutoUString<UTF8> SchemaText(SQLiteDatabase& db);

 private:
  sqlite3* handle_ = nullptr;
};

// Owns one prepared statement (or none); destroying or resetting it finalizes the statement.
class SQLiteStatement {
 public:
  SQLiteStatement() = default;
  explicit SQLiteStatement(sqlite3_stmt* handle) : handle_(handle) {}
  SQLiteStatement(SQLiteStatement&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  SQLiteStatement& operator=(SQLiteStatement&& other) noexcept;
  SQLiteStatement(const SQLiteStatement&) = delete;
  SQLiteStatement& operator=(const SQLiteStatement&) = delete;
  ~SQLiteStatement() { Finalize(*this); }

  sqlite3_stmt* Handle() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

  // Parameters count from 1, columns from 0. A bind SQLite refuses raises SQLite::Error.
  static void BindBlob(SQLiteStatement& statement, int index, TextRange bytes,
                       SQLiteBindLifetime lifetime = SQLiteBindLifetime::Transient);
  static void BindInt64(SQLiteStatement& statement, int index, std::int64_t value);
  static void BindInt(SQLiteStatement& statement, int index, std::int32_t value);
  static void BindNull(SQLiteStatement& statement, int index);
  // An empty range binds the empty text.
  static void BindText(SQLiteStatement& statement, int index, TextRange text,
                       SQLiteBindLifetime lifetime = SQLiteBindLifetime::Transient);
  // Both ranges stay valid until the next step, reset or finalize.
  static TextRange ColumnBlob(SQLiteStatement& statement, int index);
  static TextRange ColumnText(SQLiteStatement& statement, int index);
  static std::int64_t ColumnInt64(SQLiteStatement& statement, int index);
  static int ColumnType(SQLiteStatement& statement, int index);
  // Narrowing reads; a value outside the range raises std::out_of_range.
  static std::uint32_t ColumnUInt32(SQLiteStatement& statement, int index);
  static std::int32_t ColumnInt32(SQLiteStatement& statement, int index);
  // The result is not examined.
  static void Finalize(SQLiteStatement& statement) noexcept;

 private:
  sqlite3_stmt* handle_ = nullptr;
};

// Nothing for code 0; otherwise raises SQLite::Error with the code and the statement's connection
// error text.
void SQLiteCheck(int code, sqlite3_stmt* statement);
// Narrows a 64-bit value read from SQLite; std::out_of_range outside 0..4294967295.
std::uint32_t SQLiteNarrowUInt32(std::int64_t value);
// The same for -2147483648..2147483647.
std::int32_t SQLiteNarrowInt32(std::int64_t value);
// A count of seconds read from SQLite as microseconds; std::out_of_range when that overflows.
std::int64_t SQLiteSecondsToMicroseconds(std::int64_t seconds);

// Steps one statement; its destructor resets the statement (bindings stay), so a statement
// prepared once can run again for the next row.
class SQLiteCursor {
 public:
  explicit SQLiteCursor(SQLiteStatement& statement) : statement_(statement) {}
  SQLiteCursor(const SQLiteCursor&) = delete;
  SQLiteCursor& operator=(const SQLiteCursor&) = delete;
  ~SQLiteCursor();

  // kSQLiteRow or kSQLiteDone; any other code raises SQLite::Error.
  int Step();
  int LastCode() const { return lastCode_; }

 private:
  SQLiteStatement& statement_;
  int lastCode_ = -1;
};

// A transaction on a connection: begun when made, rolled back when destroyed unless committed.
// A second transaction on a connection that already runs one fails to begin (SQLite::Error).
class SQLiteTransaction {
 public:
  enum Kind : int { Deferred = 0, Immediate = 1, Exclusive = 2 };

  SQLiteTransaction(SQLiteDatabase& db, int kind);
  SQLiteTransaction(const SQLiteTransaction&) = delete;
  SQLiteTransaction& operator=(const SQLiteTransaction&) = delete;
  // A failing rollback is dropped.
  ~SQLiteTransaction();

  // Raises SQLite::Error and stays active when the commit fails; then no after-commit action runs.
  void Commit();
  bool IsActive() const { return active_; }
  // Runs once the commit has succeeded, in the order added; dropped on a rollback. In-memory marks
  // of what was written ("saved", "unchanged") are cleared here, so a failed save leaves them set.
  void AfterCommit(std::function<void()> action);

 private:
  SQLiteDatabase& db_;
  bool active_ = true;
  std::vector<std::function<void()>> afterCommit_;
};

// The message of SQLite::Error for a connection (may be null) and a result code.
AutoUString<UTF8> SQLiteErrorText(sqlite3* connection, int code);
