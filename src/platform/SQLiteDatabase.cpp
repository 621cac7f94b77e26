#include "platform/SQLiteDatabase.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "foundation/Numerals.h"
#include "platform/FileLocation.h"
#include "platform/FileSystem.h"
#include "platform/SysCalls.h"

namespace {

const char* SQLiteLiveErrorText(sqlite3* connection, int code) {
  return connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(code);
}

[[noreturn]] void SQLiteRaise(sqlite3* connection, int code) {
  throw SQLite::Error(SQLiteErrorText(connection, code), code);
}

sqlite3* SQLiteConnectionOf(sqlite3_stmt* statement) {
  return statement != nullptr ? sqlite3_db_handle(statement) : nullptr;
}

void SQLiteCheckBind(int code, sqlite3_stmt* statement) {
  if (code != SQLITE_OK) SQLiteRaise(SQLiteConnectionOf(statement), code);
}

sqlite3_destructor_type SQLiteDestructorOf(SQLiteBindLifetime lifetime) {
  return lifetime == SQLiteBindLifetime::Transient ? SQLITE_TRANSIENT : SQLITE_STATIC;
}

// A failed open may still have made a connection that holds the error text; it is read, then the
// connection is closed before the error leaves.
[[noreturn]] void SQLiteRaiseAfterOpen(sqlite3* connection, int code) {
  const AutoUString<UTF8> text = SQLiteErrorText(connection, code);
  sqlite3_close(connection);
  throw SQLite::Error(text, code);
}

SQLiteDatabase SQLiteFinishOpen(sqlite3* connection, int code) {
  if (code != SQLITE_OK) SQLiteRaiseAfterOpen(connection, code);
  const int extended = sqlite3_extended_result_codes(connection, 1);
  if (extended != SQLITE_OK) SQLiteRaiseAfterOpen(connection, extended);
  return SQLiteDatabase(connection);
}

// Whether the name is a file's: not an in-memory database, a temporary one (empty) or a URI.
bool SQLiteNamesAFile(const std::string& path) {
  return !path.empty() && path != ":memory:" && path.rfind("file:", 0) != 0;
}

// The database's name in its folder as the folder's links resolve: the folder is the operator's to
// choose (through links as well), while the name in it, in a folder others may write, is opened only
// as the file it is. SQLite's refusal of links covers every part of a path, so the folder's links
// are resolved here first. A name whose folder cannot be resolved is left as it is.
std::string SQLiteNameInResolvedFolder(const char* utf8Path) {
  const std::string path(utf8Path);
  if (!SQLiteNamesAFile(path)) return path;
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  char* resolved = ::realpath(folder.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string result(resolved);
  std::free(resolved);
  if (result.back() != '/') result.push_back('/');
  result.append(slash == std::string::npos ? path : path.substr(slash + 1));
  return result;
}

// The "open" of SQLite's unix VFS, as SQLite calls it.
using SQLiteSystemOpen = int (*)(const char*, int, int);
SQLiteSystemOpen sqliteSystemOpen = nullptr;

// Every file SQLite opens itself (a database, its side files, their folder, /dev/urandom) is opened
// without waiting: a pipe swapped under a side name after SQLiteRefuseIrregularSideNames looked would
// otherwise hold the open, which SQLite retries on EINTR, so no signal ends the wait. O_NONBLOCK does
// nothing to regular files and folders, and devices stay open, as SQLite reads its randomness from
// one; a pipe or socket is closed and refused as a name that cannot be opened.
int SQLiteOpenWithoutWaiting(const char* path, int flags, int mode) {
  const int fd = sqliteSystemOpen(path, flags | O_NONBLOCK, mode);
  if (fd < 0) return fd;
  struct stat st;
  if (SysCalls().fstat(fd, &st) != 0) {
    const int err = errno;
    SysCalls().close(fd);
    errno = err;
    return -1;
  }
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    SysCalls().close(fd);
    errno = ENXIO;
    return -1;
  }
  return fd;
}

// Installed once, before the first database is opened, so that no open of SQLite's runs while the
// call is swapped. A default VFS without system calls to swap keeps its own open; the look at the
// side names still stands.
void SQLiteInstallOpenWithoutWaiting() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xGetSystemCall == nullptr || vfs->xSetSystemCall == nullptr)
      return;
    const sqlite3_syscall_ptr open = vfs->xGetSystemCall(vfs, "open");
    if (open == nullptr) return;
    sqliteSystemOpen = reinterpret_cast<SQLiteSystemOpen>(open);
    vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&SQLiteOpenWithoutWaiting));
  });
}

// SQLite opens a database's journal, write-ahead log and shared memory under the database's name
// and a suffix, in the same folder, and reads them before the database (a journal a crashed run left
// is played back first). A pipe there would hold the open, a link would lead elsewhere, and SQLite
// removes a journal it finds beside an empty database: each is named and the database left closed.
void SQLiteRefuseIrregularSideNames(const std::string& path, const char* utf8Path) {
  if (!SQLiteNamesAFile(path)) return;
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const char* what = NonRegularEntryKind(FileLocation(std::string_view(path + suffix)));
    if (what == nullptr) continue;
    AutoUString<UTF8> text(CStringRange(utf8Path));
    text.Append(CStringRange(suffix));
    text.Append(LiteralRange(" is "));
    text.Append(CStringRange(what));
    text.Append(LiteralRange(", not a regular file: a database is opened only when its journal and other side files "
                             "are regular files. Move it away, then run again."));
    // No SQLite call failed: the code is 0, and the folder's access is not in question.
    throw SQLite::Error(text, 0);
  }
}

SQLiteDatabase SQLiteOpenNotThroughLink(const char* utf8Path, int flags) {
  const std::string path = SQLiteNameInResolvedFolder(utf8Path);
  SQLiteRefuseIrregularSideNames(path, utf8Path);
  SQLiteInstallOpenWithoutWaiting();
  sqlite3* connection = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &connection, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (code != SQLITE_OK && connection != nullptr && sqlite3_extended_errcode(connection) == SQLITE_CANTOPEN_SYMLINK) {
    sqlite3_close(connection);
    AutoUString<UTF8> text(CStringRange(utf8Path));
    text.Append(LiteralRange(" is a symbolic link: a database is opened only as the file of that name"));
    throw SQLite::Error(text, SQLITE_CANTOPEN_SYMLINK);
  }
  if (code != SQLITE_OK && IsLinkOrSpecialFile(FileLocation(std::string_view(path)))) {
    // A pipe or a device: SQLite names only the failed read.
    const int extended = connection != nullptr ? sqlite3_extended_errcode(connection) : code;
    sqlite3_close(connection);
    AutoUString<UTF8> text(CStringRange(utf8Path));
    text.Append(LiteralRange(" is not a regular file: a database is opened only as the file of that name"));
    throw SQLite::Error(text, extended);
  }
  return SQLiteFinishOpen(connection, code);
}

void SQLiteAppendSchema(SQLiteDatabase& db, const char* sql, AutoUString<UTF8>& text) {
  SQLiteStatement statement = SQLiteDatabase::Prepare(db, sql, -1);
  SQLiteCursor cursor(statement);
  while (cursor.Step() == kSQLiteRow) {
    text.Append(SQLiteStatement::ColumnText(statement, 0));
    text.Append(';');
  }
}

}  // namespace

bool SQLite::Error::IsAccessFailure() const {
  // A link under the database's name is no fault of the folder's access.
  if (code_ == SQLITE_CANTOPEN_SYMLINK) return false;
  switch (code_ & 0xFF) {
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH:
      return true;
    default:
      return false;
  }
}

AutoUString<UTF8> SQLiteErrorText(sqlite3* connection, int code) {
  AutoUString<UTF8> text(CStringRangeOrEmpty(SQLiteLiveErrorText(connection, code)));
  text.Append(LiteralRange(" (SQLite error "));
  text.Append(FormatUnsigned32(static_cast<std::uint32_t>(code) >> 8, 1).Range());
  text.Append('-');
  text.Append(FormatUnsigned32(static_cast<std::uint32_t>(code) & 0xFF, 1).Range());
  text.Append(')');
  return text;
}

SQLiteDatabase& SQLiteDatabase::operator=(SQLiteDatabase&& other) noexcept {
  if (this != &other) {
    SQLiteDatabase old(std::exchange(handle_, std::exchange(other.handle_, nullptr)));
  }
  return *this;
}

SQLiteDatabase::~SQLiteDatabase() {
  // A close refused because statements are still open cannot be reported here; the connection
  // then goes when its last statement is finalized.
  if (handle_ != nullptr) sqlite3_close_v2(std::exchange(handle_, nullptr));
}

void SQLiteDatabase::Reset() {
  Close(handle_);
  handle_ = nullptr;
}

SQLiteDatabase SQLiteDatabase::Open(TextRange path, std::int64_t busyTimeoutMicroseconds, int mode) {
  const std::string text(path.begin(), path.end());
  SQLiteDatabase db = mode == ReadOnly ? OpenReadOnly(text.c_str()) : OpenReadWrite(text.c_str());
  const std::int32_t milliseconds = busyTimeoutMicroseconds == kWaitForever
                                        ? std::numeric_limits<std::int32_t>::max()
                                        : static_cast<std::int32_t>(busyTimeoutMicroseconds / 1000);
  SetBusyTimeout(db, milliseconds);
  return db;
}

SQLiteDatabase SQLiteDatabase::OpenReadWrite(const char* utf8Path) {
  return SQLiteOpenNotThroughLink(utf8Path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

SQLiteDatabase SQLiteDatabase::OpenReadOnly(const char* utf8Path) {
  return SQLiteOpenNotThroughLink(utf8Path, SQLITE_OPEN_READONLY);
}

void SQLiteDatabase::Close(sqlite3* connection) {
  if (connection == nullptr) return;
  const int code = sqlite3_close(connection);
  if (code != SQLITE_OK) SQLiteRaise(connection, code);
}

void SQLiteDatabase::SetBusyTimeout(SQLiteDatabase& db, std::int32_t milliseconds) {
  const int code = sqlite3_busy_timeout(db.handle_, milliseconds);
  if (code != SQLITE_OK) SQLiteRaise(db.handle_, code);
}

void SQLiteDatabase::Execute(SQLiteDatabase& db, const char* sql) {
  const int code = sqlite3_exec(db.handle_, sql, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) SQLiteRaise(db.handle_, code);
}

SQLiteStatement SQLiteDatabase::Prepare(SQLiteDatabase& db, const char* sql, int byteCount) {
  sqlite3_stmt* statement = nullptr;
  const int code = sqlite3_prepare_v2(db.handle_, sql, byteCount, &statement, nullptr);
  SQLiteStatement holder(statement);
  if (code != SQLITE_OK) SQLiteRaise(db.handle_, code);
  return holder;
}

AutoUString<UTF8> SQLiteDatabase::SchemaText(SQLiteDatabase& db) {
  AutoUString<UTF8> text;
  SQLiteAppendSchema(db, "select sql from sqlite_master where sql is not null and type = 'table' order by name", text);
  SQLiteAppendSchema(db, "select sql from sqlite_master where sql is not null and type = 'index' order by name", text);
  return text;
}

SQLiteStatement& SQLiteStatement::operator=(SQLiteStatement&& other) noexcept {
  if (this != &other) {
    SQLiteStatement old(std::exchange(handle_, std::exchange(other.handle_, nullptr)));
  }
  return *this;
}

void SQLiteStatement::BindBlob(SQLiteStatement& statement, int index, TextRange bytes, SQLiteBindLifetime lifetime) {
  const int length = bytes.end() > bytes.begin() ? static_cast<int>(bytes.end() - bytes.begin()) : 0;
  // A zero-length blob still needs a pointer, or SQLite binds NULL.
  static const char kEmpty = 0;
  const void* data = length > 0 ? static_cast<const void*>(bytes.begin()) : &kEmpty;
  SQLiteCheckBind(sqlite3_bind_blob(statement.handle_, index, data, length, SQLiteDestructorOf(lifetime)),
                  statement.handle_);
}

void SQLiteStatement::BindInt64(SQLiteStatement& statement, int index, std::int64_t value) {
  SQLiteCheckBind(sqlite3_bind_int64(statement.handle_, index, value), statement.handle_);
}

void SQLiteStatement::BindInt(SQLiteStatement& statement, int index, std::int32_t value) {
  SQLiteCheckBind(sqlite3_bind_int(statement.handle_, index, value), statement.handle_);
}

void SQLiteStatement::BindNull(SQLiteStatement& statement, int index) {
  SQLiteCheckBind(sqlite3_bind_null(statement.handle_, index), statement.handle_);
}

void SQLiteStatement::BindText(SQLiteStatement& statement, int index, TextRange text, SQLiteBindLifetime lifetime) {
  const int length = text.end() > text.begin() ? static_cast<int>(text.end() - text.begin()) : 0;
  const char* data = length > 0 ? text.begin() : "";
  SQLiteCheckBind(sqlite3_bind_text(statement.handle_, index, data, length, SQLiteDestructorOf(lifetime)),
                  statement.handle_);
}

TextRange SQLiteStatement::ColumnBlob(SQLiteStatement& statement, int index) {
  const int length = sqlite3_column_bytes(statement.handle_, index);
  const char* data = static_cast<const char*>(sqlite3_column_blob(statement.handle_, index));
  if (data == nullptr) return TextRange();
  return TextRange(data, data + length);
}

TextRange SQLiteStatement::ColumnText(SQLiteStatement& statement, int index) {
  const int length = sqlite3_column_bytes(statement.handle_, index);
  const char* data = reinterpret_cast<const char*>(sqlite3_column_text(statement.handle_, index));
  if (data == nullptr) return TextRange();
  return TextRange(data, data + length);
}

std::int64_t SQLiteStatement::ColumnInt64(SQLiteStatement& statement, int index) {
  return sqlite3_column_int64(statement.handle_, index);
}

int SQLiteStatement::ColumnType(SQLiteStatement& statement, int index) {
  return sqlite3_column_type(statement.handle_, index);
}

std::uint32_t SQLiteNarrowUInt32(std::int64_t value) {
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max())
    throw std::out_of_range("SQLite integer value out of range");
  return static_cast<std::uint32_t>(value);
}

std::int32_t SQLiteNarrowInt32(std::int64_t value) {
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    throw std::out_of_range("SQLite integer value out of range");
  return static_cast<std::int32_t>(value);
}

std::int64_t SQLiteSecondsToMicroseconds(std::int64_t seconds) {
  std::int64_t microseconds = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1000000}, &microseconds))
    throw std::out_of_range("SQLite integer value out of range");
  return microseconds;
}

std::uint32_t SQLiteStatement::ColumnUInt32(SQLiteStatement& statement, int index) {
  return SQLiteNarrowUInt32(ColumnInt64(statement, index));
}

std::int32_t SQLiteStatement::ColumnInt32(SQLiteStatement& statement, int index) {
  return SQLiteNarrowInt32(ColumnInt64(statement, index));
}

void SQLiteStatement::Finalize(SQLiteStatement& statement) noexcept {
  if (statement.handle_ != nullptr) sqlite3_finalize(std::exchange(statement.handle_, nullptr));
}

void SQLiteCheck(int code, sqlite3_stmt* statement) {
  if (code != SQLITE_OK) SQLiteRaise(SQLiteConnectionOf(statement), code);
}

SQLiteCursor::~SQLiteCursor() {
  const int code = sqlite3_reset(statement_.Handle());
  // After a failed step the reset repeats that step's error, which was raised already.
  if (lastCode_ == kSQLiteRow || lastCode_ == kSQLiteDone) {
    try {
      SQLiteCheck(code, statement_.Handle());
    } catch (...) {
      // A reset after a successful step does not fail; no exception may leave a destructor.
    }
  }
}

int SQLiteCursor::Step() {
  lastCode_ = sqlite3_step(statement_.Handle());
  if (lastCode_ != kSQLiteRow && lastCode_ != kSQLiteDone) SQLiteRaise(SQLiteConnectionOf(statement_.Handle()), lastCode_);
  return lastCode_;
}

SQLiteTransaction::SQLiteTransaction(SQLiteDatabase& db, int kind) : db_(db) {
  switch (kind) {
    case Deferred:
      SQLiteDatabase::Execute(db_, "begin deferred transaction");
      break;
    case Immediate:
      SQLiteDatabase::Execute(db_, "begin immediate transaction");
      break;
    case Exclusive:
      SQLiteDatabase::Execute(db_, "begin exclusive transaction");
      break;
    default:
      break;
  }
}

SQLiteTransaction::~SQLiteTransaction() {
  if (!active_) return;
  sqlite3_exec(db_.Handle(), "rollback transaction", nullptr, nullptr, nullptr);
}

void SQLiteTransaction::Commit() {
  const int code = sqlite3_exec(db_.Handle(), "commit transaction", nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) SQLiteRaise(db_.Handle(), code);
  active_ = false;
  std::vector<std::function<void()>> actions;
  actions.swap(afterCommit_);
  for (auto& action : actions) action();
}

void SQLiteTransaction::AfterCommit(std::function<void()> action) { afterCommit_.push_back(std::move(action)); }
