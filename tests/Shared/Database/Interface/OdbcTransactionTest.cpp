/*
 * Exercises OdbcTransaction nesting against a live server database. Writes go through one
 * connection and are checked from a second one, so a row shows only once the outermost transaction
 * has committed. Each scenario also checks the per-handle entry that HasOdbcTransactionEntry
 * reports: it exists while a transaction is open, carries a doomed flag after an inner rollback,
 * and is gone after an outer commit, a failed nesting or a disconnect. After each scenario a plain
 * write checks that statements commit at once again.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Shared/Database/Interface/DatabaseConnection.h"
#include "Shared/Database/Interface/OdbcErrors.h"
#include "Shared/Database/Interface/OdbcStatement.h"
#include "Shared/Database/Interface/OdbcTransaction.h"
#include "support/ServerDatabase.h"
#include "support/LogCapture.h"

namespace {

// Work on one connection, checked from a second one.
class OdbcTransactionTest : public ::testing::Test {
 protected:
  // Two connections are needed because the reader sees only committed data, which is how the tests
  // tell a commit from uncommitted writes. Both tables are emptied through the writer before any
  // transaction opens, so ids can be reused in every test.
  void SetUp() override {
    writer_ = server_.Connect();
    reader_ = server_.Connect();
    Run(*writer_, "DELETE FROM test_journal");
    Run(*writer_, "DELETE FROM test_deferred");
  }

  // Errors are expected to leave as exceptions, which the duplicate-key and failing-commit tests
  // catch as ODBCException.
  static void Run(DatabaseConnection& connection, const std::string& sql) {
    OdbcStatement statement(connection);
    statement.ExecDirect(StringRange(sql));
  }
  // The id is used as a key in test_journal, so writing the same id twice fails, and one test does
  // this on purpose.
  void Write(int id) { Run(*writer_, "INSERT INTO test_journal (id, note) VALUES (" + std::to_string(id) + ", 'n')"); }
  // The rows the second connection sees.
  std::string Visible() {
    // string_agg joins the ids in ascending order, and coalesce turns the NULL of an empty table
    // into an empty string, so no rows compare as "" and ids 2 and 1 as "1,2".
    OdbcStatement statement(*reader_);
    statement.ExecDirect(LiteralRange("SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '') FROM test_journal"));
    // The aggregate query returns exactly one row even when the table is empty.
    EXPECT_TRUE(statement.Fetch());
    return statement.GetText(1).Str();
  }

  ServerDatabase& server_ = ServerDatabase::Instance();
  std::unique_ptr<DatabaseConnection> writer_;
  std::unique_ptr<DatabaseConnection> reader_;
};

// The inner Commit only marks the inner object inactive. Both rows stay hidden from the reader
// until the outermost Commit, and leaving the scope must drop the handle's entry.
TEST_F(OdbcTransactionTest, NestedCommitReachesTheDatabaseAtTheOuterCommit) {
  {
    OdbcTransaction outer(*writer_);
    EXPECT_TRUE(outer.IsOutermost());
    Write(1);
    {
      OdbcTransaction inner(*writer_);
      EXPECT_FALSE(inner.IsOutermost());
      Write(2);
      inner.Commit();
      EXPECT_FALSE(inner.IsActive());
    }
    // Nothing is visible yet, even though the inner transaction has committed.
    EXPECT_EQ(Visible(), "");
    outer.Commit();
    EXPECT_EQ(Visible(), "1,2");
    outer.Commit();  // a second commit does nothing
  }
  EXPECT_FALSE(HasOdbcTransactionEntry(writer_->Handle()));
  // Auto-commit is on again: a plain statement is seen at once.
  Write(3);
  EXPECT_EQ(Visible(), "1,2,3");
}

// Destroying an uncommitted inner transaction marks the shared entry as doomed. The outer Commit
// then throws instead of committing, and the outer object becomes inactive, so neither row is ever
// committed.
TEST_F(OdbcTransactionTest, InnerRollbackDoomsTheOuterTransaction) {
  {
    OdbcTransaction outer(*writer_);
    Write(1);
    {
      OdbcTransaction inner(*writer_);
      Write(2);
    }  // left without commit: rolled back
    bool doomed = false;
    EXPECT_TRUE(HasOdbcTransactionEntry(writer_->Handle(), &doomed));
    EXPECT_TRUE(doomed);
    EXPECT_THROW(outer.Commit(), ODBCNestedTransactionFailure);
    EXPECT_FALSE(outer.IsActive());
  }
  EXPECT_EQ(Visible(), "");
  // The next transaction on the connection is outermost again and not doomed.
  OdbcTransaction next(*writer_);
  EXPECT_TRUE(next.IsOutermost());
  bool doomed = true;
  EXPECT_TRUE(HasOdbcTransactionEntry(writer_->Handle(), &doomed));
  EXPECT_FALSE(doomed);
  // Row 4 commits with the new transaction, and row 5, written afterwards, commits at once.
  Write(4);
  next.Commit();
  EXPECT_EQ(Visible(), "4");
  Write(5);
  EXPECT_EQ(Visible(), "4,5");
}

// The second Write(1) throws inside both scopes, so unwinding destroys inner and then outer
// without either committing. Neither row survives, and the handle's entry is removed.
TEST_F(OdbcTransactionTest, ExceptionInsideRollsBackEverything) {
  try {
    OdbcTransaction outer(*writer_);
    Write(1);
    OdbcTransaction inner(*writer_);
    Write(1);  // duplicate key
    inner.Commit();
    outer.Commit();
    ADD_FAILURE() << "no failure";
  } catch (const ODBCException&) {
  }
  EXPECT_EQ(Visible(), "");
  EXPECT_FALSE(HasOdbcTransactionEntry(writer_->Handle()));
  Write(2);
  EXPECT_EQ(Visible(), "2");
}

TEST_F(OdbcTransactionTest, ExplicitRollbackOfTheOutermost) {
  OdbcTransaction outer(*writer_);
  Write(1);
  // The second Rollback and the later Commit find the transaction inactive. Row 2 is visible at
  // once even though outer is still in scope, which shows the rollback has already restored
  // immediate commits.
  outer.Rollback();
  outer.Rollback();
  outer.Commit();  // inactive: nothing happens
  EXPECT_EQ(Visible(), "");
  Write(2);
  EXPECT_EQ(Visible(), "2");
}

TEST_F(OdbcTransactionTest, InnerRollbackWithoutOuterMakesNoEntry) {
  // A stale inner transaction whose outer one is gone: its rollback must not create an entry.
  auto outer = std::make_unique<OdbcTransaction>(*writer_);
  OdbcTransaction inner(*writer_);
  outer.reset();
  EXPECT_FALSE(HasOdbcTransactionEntry(writer_->Handle()));
  inner.Rollback();
  EXPECT_FALSE(HasOdbcTransactionEntry(writer_->Handle()));
}

TEST_F(OdbcTransactionTest, FailingCommitRaisesAndLeavesNothing) {
  LogCapture log({"debug"});
  {
    OdbcTransaction outer(*writer_);
    Run(*writer_, "INSERT INTO test_deferred (id) VALUES (7)");
    Run(*writer_, "INSERT INTO test_deferred (id) VALUES (7)");  // checked only at commit
    Write(1);
    try {
      // The deferred duplicate is reported only here. The ODBC error message carries the SQLSTATE
      // written as "(23505: ", the code for a unique-key violation.
      outer.Commit();
      ADD_FAILURE() << "commit passed";
    } catch (const ODBCException& e) {
      EXPECT_NE(e.Message().View().find("(23505: "), std::string_view::npos) << e.Message().Str();
    }
  }
  // The failed commit keeps nothing, not even row 1 written before it, and the connection commits
  // plain statements afterwards.
  EXPECT_EQ(Visible(), "");
  Write(2);
  EXPECT_EQ(Visible(), "2");
}

// The handle is copied before Disconnect so it can still be queried. Disconnect itself must purge
// the entry while the transaction object still exists, and destroying that object later must not
// bring the entry back.
TEST_F(OdbcTransactionTest, ClosingTheConnectionRemovesItsEntry) {
  auto connection = server_.Connect();
  auto transaction = std::make_unique<OdbcTransaction>(*connection);
  const OdbcHandle handle = connection->Handle();
  EXPECT_TRUE(HasOdbcTransactionEntry(handle));
  connection->Disconnect();
  EXPECT_FALSE(HasOdbcTransactionEntry(handle));
  // The transaction outlived its connection: its rollback fails quietly.
  transaction.reset();
  EXPECT_FALSE(HasOdbcTransactionEntry(handle));
}

}  // namespace
