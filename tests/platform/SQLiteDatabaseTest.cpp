/*
 * Exercises the SQLite wrapper against real database files in a temporary folder. It covers
 * opening with link and side-file checks, error texts that carry extended and primary codes,
 * binding and reading columns, transactions with after-commit actions, and moving and closing
 * holders. Each test opens a connection through OpenIn or Open and issues statements through
 * Execute or Prepare. Prepared statements are driven through an SQLiteCursor, whose end lets the
 * statement run again. Errors surface as SQLite::Error, whose text ends with the code pair checked
 * here, and one test forks a child so that a stuck open can be ended by an alarm.
 */
#include "platform/SQLiteDatabase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/SysCalls.h"
#include "support/TempDir.h"

namespace {

// Copies a range into a std::string so gtest can compare and print it.
std::string Str(TextRange r) { return std::string(r.begin(), r.end()); }

// Opens or creates name inside dir for reading and writing, with kWaitForever as busy timeout; the
// default t.db is the name the pipe test builds its journal name on.
SQLiteDatabase OpenIn(const TempDir& dir, const std::string& name = "t.db") {
  const std::string path = dir / name;
  return SQLiteDatabase::Open(ViewRange(path), SQLiteDatabase::kWaitForever, SQLiteDatabase::ReadWrite);
}

// Expects the query to yield a row and returns its first column as a 64-bit integer; the cursor
// and statement are destroyed at return, before the caller's next query.
std::int64_t CountRows(SQLiteDatabase& db, const char* sql) {
  SQLiteStatement statement = SQLiteDatabase::Prepare(db, sql, -1);
  SQLiteCursor cursor(statement);
  EXPECT_EQ(cursor.Step(), kSQLiteRow);
  return SQLiteStatement::ColumnInt64(statement, 0);
}

// The folder of a database may lie behind links (the operator's choice); the name in it is opened
// only as the file it is: a link there, to a database or to nothing yet, is refused in either mode,
// names itself, and nothing is made or written where it leads.
TEST(SQLiteDatabase, ALinkUnderTheNameIsRefusedAndAFolderBehindALinkOpens) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "via");
  // Only the folder part goes through a link here, so the open succeeds and the file lands in the
  // real folder, as the next line checks.
  EXPECT_TRUE(OpenIn(dir, "via/t.db"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "real/t.db"));

  // One link points at the database just made, the other at a name that does not exist yet.
  std::filesystem::create_symlink(dir / "real/t.db", dir / "linked.db");
  std::filesystem::create_symlink(dir / "made.db", dir / "dangling.db");
  for (const char* name : {"linked.db", "dangling.db"}) {
    for (const int mode : {SQLiteDatabase::ReadWrite, SQLiteDatabase::ReadOnly}) {
      SCOPED_TRACE(std::string(name) + (mode == SQLiteDatabase::ReadOnly ? " read-only" : ""));
      const std::string path = dir / name;
      try {
        // A busy timeout of 0 is enough, as the refusal must come before any wait on a lock.
        SQLiteDatabase::Open(ViewRange(path), 0, mode);
        FAIL() << "opened through the link";
      } catch (const SQLite::Error& error) {
        EXPECT_NE(Str(error.Text()).find(path + " is a symbolic link"), std::string::npos) << Str(error.Text());
        // The refusal is reported as a link, not as a permission problem, so IsAccessFailure stays
        // false.
        EXPECT_FALSE(error.IsAccessFailure());
      }
    }
  }
  // The read-write pass over the dangling link must not have created its target.
  EXPECT_FALSE(std::filesystem::exists(dir / "made.db"));
}

// A journal swapped for a pipe after the look at the side names (the look is blinded here) is still
// never waited on: SQLite's own open of it is refused, and the pipe stays. The check runs in a child
// that an alarm ends, as a wait there cannot be interrupted.
TEST(SQLiteDatabase, APipeSwappedInAfterTheLookIsRefusedWithoutWaiting) {
  TempDir dir;
  {
    // Creating the table and closing the connection at the end of this block leaves a database
    // with its journal name free for the pipe.
    SQLiteDatabase db = OpenIn(dir);
    SQLiteDatabase::Execute(db, "create table T(a)");
  }
  const std::string journal = dir / "t.db-journal";
  // The pipe takes the journal's name with owner-only permissions; opening it for reading would
  // block until a writer appears.
  ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);
    // For the scope of blind, lstat fails with ENOENT, so the wrapper's own look at side names
    // finds nothing and only SQLite's open of the journal is left to refuse it.
    const ScopedSyscallFault blind("lstat", 1, ENOENT, true);
    // The child leaves only through _exit, with 0 when an SQLite::Error is thrown and 1 when open
    // and query go through; _exit skips atexit handlers and static destructors that belong to the
    // parent's test run.
    try {
      SQLiteDatabase db = OpenIn(dir);
      // The query reads the database, which leads SQLite to look for a journal and meet the pipe.
      CountRows(db, "select count(*) from T");
    } catch (const SQLite::Error&) {
      ::_exit(0);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A killed child and exit status 1 both fail here; only a refused open counts.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "waited on the pipe or read it: " << status;
  // The refused open neither removes nor replaces the pipe.
  EXPECT_TRUE(std::filesystem::is_fifo(journal));
}

TEST(SQLiteDatabase, OpenModesAndBusyTimeouts) {
  TempDir dir;
  const std::string missing = dir / "missing.db";
  // Read-only mode does not create a missing file, so this open throws; the read-write open after
  // it creates missing.db.
  EXPECT_THROW(SQLiteDatabase::Open(ViewRange(missing), 0, SQLiteDatabase::ReadOnly), SQLite::Error);
  {
    SQLiteDatabase db = SQLiteDatabase::Open(ViewRange(missing), 5000000, SQLiteDatabase::ReadWrite);
    EXPECT_TRUE(db);
    SQLiteDatabase::Execute(db, "create table T(a)");
  }
  // The file now exists, so the read-only open succeeds and only the write below fails.
  SQLiteDatabase readOnly = SQLiteDatabase::Open(ViewRange(missing), 999, SQLiteDatabase::ReadOnly);
  try {
    SQLiteDatabase::Execute(readOnly, "insert into T values (1)");
    FAIL() << "a read-only connection wrote";
  } catch (const SQLite::Error& error) {
    // SQLITE_READONLY (8) reaches the message as an extended code pair.
    EXPECT_NE(Str(error.Text()).find("(SQLite error "), std::string::npos) << Str(error.Text());
    EXPECT_NE(Str(error.Text()).find("-8)"), std::string::npos) << Str(error.Text());
  }
}

TEST(SQLiteDatabase, ErrorTextCarriesExtendedAndPrimaryCodes) {
  // With no connection the text is SQLite's own string for the code followed by the pair; for 5
  // the extended part is 0 and the primary part 5.
  EXPECT_EQ(Str(SQLiteErrorText(nullptr, 5).Range_()), std::string(sqlite3_errstr(5)) + " (SQLite error 0-5)");
  // An extended code is split into its high and low bytes: 1555 = 6 × 256 + 19, giving 6-19.
  EXPECT_NE(Str(SQLiteErrorText(nullptr, 1555).Range_()).find("(SQLite error 6-19)"), std::string::npos);
}

TEST(SQLiteDatabase, SchemaTextListsTablesByNameThenIndexes) {
  TempDir dir;
  SQLiteDatabase db = OpenIn(dir);
  EXPECT_EQ(Str(SQLiteDatabase::SchemaText(db).Range_()), "");
  SQLiteDatabase::Execute(db, "CREATE TABLE B(x)");
  SQLiteDatabase::Execute(db, "CREATE TABLE A(y)");
  SQLiteDatabase::Execute(db, "CREATE INDEX IB on B(x)");
  // Tables come sorted by name whatever their creation order (B was made before A), then indexes,
  // each statement kept as written and followed by a semicolon.
  EXPECT_EQ(Str(SQLiteDatabase::SchemaText(db).Range_()), "CREATE TABLE A(y);CREATE TABLE B(x);CREATE INDEX IB on B(x);");
}

TEST(SQLiteDatabase, StepOnDroppedTableRaisesWithPlainErrorCode) {
  TempDir dir;
  SQLiteDatabase db = OpenIn(dir);
  SQLiteDatabase::Execute(db, "create table T(a)");
  // Preparing before the drop makes the failure come from Step, not from Prepare.
  SQLiteStatement statement = SQLiteDatabase::Prepare(db, "select a from T", -1);
  SQLiteDatabase::Execute(db, "drop table T");
  SQLiteCursor cursor(statement);
  try {
    cursor.Step();
    FAIL() << "stepped over a dropped table";
  } catch (const SQLite::Error& error) {
    const std::string text = Str(error.Text());
    // The pair ends in 0-1: primary code 1 with no extended part.
    EXPECT_EQ(text.substr(text.size() - 5), " 0-1)") << text;
  }
  // Malformed SQL already fails in Prepare.
  EXPECT_THROW(SQLiteDatabase::Prepare(db, "select nonsense from", -1), SQLite::Error);
}

TEST(SQLiteDatabase, BindsAndColumnsRoundTrip) {
  TempDir dir;
  SQLiteDatabase db = OpenIn(dir);
  SQLiteDatabase::Execute(db, "create table T(t, b, i, n)");
  SQLiteStatement insert = SQLiteDatabase::Prepare(db, "insert into T values (?, ?, ?, ?)", -1);
  // Three bytes starting with a zero byte, so only a length-aware copy round-trips them.
  const std::string blob("\0\1\2", 3);
  for (int row = 0; row < 2; ++row) {
    // Row 0 binds values and row 1 empty ranges, which the reads below show are stored as
    // zero-length text and blob.
    SQLiteStatement::BindText(insert, 1, row == 0 ? LiteralRange("h\xC3\xA9") : TextRange());
    SQLiteStatement::BindBlob(insert, 2, row == 0 ? ViewRange(blob) : TextRange());
    // -1 fits only a signed 32-bit read and 4294967295 (2^32 − 1) only an unsigned one; the reads
    // below check that each raises std::out_of_range in the other.
    SQLiteStatement::BindInt64(insert, 3, row == 0 ? -1 : 4294967295LL);
    SQLiteStatement::BindNull(insert, 4);
    // A fresh cursor for each row lets the same insert run again with the new bindings.
    SQLiteCursor cursor(insert);
    EXPECT_EQ(cursor.Step(), kSQLiteDone);
  }
  // The statement has four parameters, so index 9 is out of range and raises.
  EXPECT_THROW(SQLiteStatement::BindInt(insert, 9, 1), SQLite::Error);

  SQLiteStatement select = SQLiteDatabase::Prepare(db, "select t, b, i, n from T order by rowid", -1);
  SQLiteCursor cursor(select);
  ASSERT_EQ(cursor.Step(), kSQLiteRow);
  EXPECT_EQ(Str(SQLiteStatement::ColumnText(select, 0)), "h\xC3\xA9");
  EXPECT_EQ(Str(SQLiteStatement::ColumnBlob(select, 1)), blob);
  EXPECT_EQ(SQLiteStatement::ColumnInt32(select, 2), -1);
  EXPECT_THROW(SQLiteStatement::ColumnUInt32(select, 2), std::out_of_range);
  EXPECT_EQ(SQLiteStatement::ColumnType(select, 3), kSQLiteNullColumn);
  ASSERT_EQ(cursor.Step(), kSQLiteRow);
  // An empty text and an empty blob are values of length 0, not NULL.
  EXPECT_EQ(SQLiteStatement::ColumnType(select, 0), SQLITE_TEXT);
  EXPECT_EQ(SQLiteStatement::ColumnType(select, 1), SQLITE_BLOB);
  EXPECT_EQ(SQLiteStatement::ColumnBlob(select, 1).size(), 0u);
  EXPECT_EQ(SQLiteStatement::ColumnUInt32(select, 2), 4294967295u);
  EXPECT_THROW(SQLiteStatement::ColumnInt32(select, 2), std::out_of_range);
  EXPECT_EQ(cursor.Step(), kSQLiteDone);
}

TEST(SQLiteDatabase, CursorResetLetsAPreparedStatementRunAgain) {
  TempDir dir;
  SQLiteDatabase db = OpenIn(dir);
  SQLiteDatabase::Execute(db, "create table T(a)");
  {
    // All 100 inserts share one deferred transaction and are kept only because Commit is called.
    SQLiteTransaction transaction(db, SQLiteTransaction::Deferred);
    SQLiteStatement insert = SQLiteDatabase::Prepare(db, "insert into T values (?)", -1);
    for (int i = 0; i < 100; ++i) {
      SQLiteStatement::BindInt(insert, 1, i);
      // The temporary cursor is destroyed at the end of this statement, which is what lets the
      // next iteration run the insert again.
      SQLiteCursor(insert).Step();
    }
    transaction.Commit();
  }
  EXPECT_EQ(CountRows(db, "select count(*) from T"), 100);
}

TEST(SQLiteDatabase, TransactionsRollBackUnlessCommitted) {
  TempDir dir;
  SQLiteDatabase db = OpenIn(dir);
  SQLiteDatabase::Execute(db, "create table T(a)");
  // Each case runs one insert in a transaction of the given kind; rowsAfter counts all rows so far
  // and rises only in cases that commit.
  const struct {
    int kind;
    bool commit;
    std::int64_t rowsAfter;
  } kCases[] = {{SQLiteTransaction::Deferred, false, 0}, {SQLiteTransaction::Immediate, true, 1},
                {SQLiteTransaction::Exclusive, true, 2}, {SQLiteTransaction::Deferred, true, 3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    {
      // Leaving this scope without Commit rolls the insert back, as the first case shows with 0
      // rows.
      SQLiteTransaction transaction(db, c.kind);
      SQLiteDatabase::Execute(db, "insert into T values (1)");
      if (c.commit) transaction.Commit();
      // Commit ends the transaction, so IsActive is false only in committed cases.
      EXPECT_EQ(transaction.IsActive(), !c.commit);
    }
    EXPECT_EQ(CountRows(db, "select count(*) from T"), c.rowsAfter);
  }
  {
    // Kind 3 begins nothing; its rollback then fails and is dropped, and the autocommitted row stays.
    SQLiteTransaction transaction(db, 3);
    SQLiteDatabase::Execute(db, "insert into T values (1)");
  }
  EXPECT_EQ(CountRows(db, "select count(*) from T"), 4);
}

TEST(SQLiteDatabase, FailedCommitStaysActiveAndRollsBack) {
  TempDir dir;
  SQLiteDatabase db = OpenIn(dir);
  SQLiteDatabase::Execute(db, "create table P(id integer primary key)");
  // The reference is checked only at commit, so inserting 7 into C succeeds and the commit fails,
  // as no P row has id 7.
  SQLiteDatabase::Execute(db, "create table C(p references P(id) deferrable initially deferred)");
  SQLiteDatabase::Execute(db, "pragma foreign_keys = on");
  {
    SQLiteTransaction transaction(db, SQLiteTransaction::Deferred);
    SQLiteDatabase::Execute(db, "insert into C values (7)");
    EXPECT_THROW(transaction.Commit(), SQLite::Error);
    // A failed commit leaves the transaction open, so its destructor can still roll it back.
    EXPECT_TRUE(transaction.IsActive());
  }
  EXPECT_EQ(CountRows(db, "select count(*) from C"), 0);
  // Autocommit is back on, so no transaction is left open on the connection.
  EXPECT_TRUE(sqlite3_get_autocommit(db.Handle()));
}

TEST(SQLiteDatabase, HoldersMoveAndCloseRaisesWhileStatementsLive) {
  TempDir dir;
  SQLiteDatabase db = OpenIn(dir);
  SQLiteDatabase moved(std::move(db));
  EXPECT_FALSE(db);
  SQLiteStatement statement = SQLiteDatabase::Prepare(moved, "select 1", -1);
  // Closing fails while a prepared statement is alive, and the holder keeps its connection, as the
  // later Reset shows.
  EXPECT_THROW(moved.Reset(), SQLite::Error);
  SQLiteStatement::Finalize(statement);
  // Once the statement is finalized the close succeeds and the holder reads as empty.
  EXPECT_NO_THROW(moved.Reset());
  EXPECT_FALSE(moved);
}

TEST(SQLiteDatabase, AnotherConnectionsLockIsBusyAfterTheTimeout) {
  TempDir dir;
  const std::string path = dir / "t.db";
  SQLiteDatabase holder = SQLiteDatabase::Open(ViewRange(path), SQLiteDatabase::kWaitForever, SQLiteDatabase::ReadWrite);
  SQLiteDatabase::Execute(holder, "create table T(a)");
  // An exclusive transaction takes its lock at begin, so the second connection is shut out at
  // once.
  SQLiteTransaction lock(holder, SQLiteTransaction::Exclusive);
  // When the waiter's busy timeout of 1000 runs out, the write fails with primary code 5, SQLite's
  // busy code.
  SQLiteDatabase waiter = SQLiteDatabase::Open(ViewRange(path), 1000, SQLiteDatabase::ReadWrite);
  try {
    SQLiteDatabase::Execute(waiter, "insert into T values (1)");
    FAIL() << "wrote past another connection's exclusive lock";
  } catch (const SQLite::Error& error) {
    const std::string text = Str(error.Text());
    EXPECT_EQ(text.substr(text.size() - 5), " 0-5)") << text;
  }
  // Committing releases the lock, so the waiter's next write goes through.
  lock.Commit();
  EXPECT_NO_THROW(SQLiteDatabase::Execute(waiter, "insert into T values (1)"));
}

TEST(SQLiteDatabase, NestedTransactionFailsToBeginAndLeavesTheOuterOneWhole) {
  TempDir dir;
  SQLiteDatabase db = OpenIn(dir);
  SQLiteDatabase::Execute(db, "create table T(a)");
  {
    SQLiteTransaction outer(db, SQLiteTransaction::Exclusive);
    SQLiteDatabase::Execute(db, "insert into T values (1)");
    // SQLite has no nested BEGIN, so the inner transaction throws in its constructor, and its
    // failure must not end the outer one.
    EXPECT_THROW(SQLiteTransaction(db, SQLiteTransaction::Deferred), SQLite::Error);
    EXPECT_FALSE(sqlite3_get_autocommit(db.Handle()));
  }
  // The outer transaction was never committed, so leaving its scope rolled the insert back.
  EXPECT_EQ(CountRows(db, "select count(*) from T"), 0);
}

TEST(SQLiteDatabase, AfterCommitActionsRunOnlyAfterASuccessfulCommit) {
  TempDir dir;
  SQLiteDatabase db = OpenIn(dir);
  SQLiteDatabase::Execute(db, "create table P(id integer primary key)");
  SQLiteDatabase::Execute(db, "create table C(p references P(id) deferrable initially deferred)");
  SQLiteDatabase::Execute(db, "pragma foreign_keys = on");
  std::string ran;
  {
    SQLiteTransaction transaction(db, SQLiteTransaction::Deferred);
    // Leaving this scope rolls back, so the action is dropped without running.
    transaction.AfterCommit([&] { ran += "rolled back;"; });
  }
  {
    SQLiteTransaction transaction(db, SQLiteTransaction::Deferred);
    SQLiteDatabase::Execute(db, "insert into C values (7)");
    // The commit fails on the deferred reference, so this action is dropped too.
    transaction.AfterCommit([&] { ran += "failed commit;"; });
    EXPECT_THROW(transaction.Commit(), SQLite::Error);
  }
  {
    SQLiteTransaction transaction(db, SQLiteTransaction::Deferred);
    transaction.AfterCommit([&] { ran += "a;"; });
    transaction.AfterCommit([&] { ran += "b;"; });
    // Actions wait for Commit; registering them runs nothing.
    EXPECT_EQ(ran, "");
    transaction.Commit();
  }
  // Only the committed transaction's actions ran, in the order they were added.
  EXPECT_EQ(ran, "a;b;");
}

}  // namespace
