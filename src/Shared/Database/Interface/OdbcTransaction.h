#pragma once

// Nested transactions on a connection. Only the outermost transaction on a connection reaches the
// database: it switches auto-commit off and commits or rolls back the whole work. An inner
// transaction that is rolled back dooms the outer one, whose commit then rolls everything back and
// raises ODBCNestedTransactionFailure.

#include "Shared/Database/Interface/OdbcTypes.h"

class DatabaseConnection;

class OdbcTransaction {
 public:
  explicit OdbcTransaction(DatabaseConnection& connection);
  OdbcTransaction(const OdbcTransaction&) = delete;
  OdbcTransaction& operator=(const OdbcTransaction&) = delete;
  // Rolls back a transaction still active; a failure there is logged, never raised.
  ~OdbcTransaction();

  // Keeps the work. Raises ODBCNestedTransactionFailure when an inner transaction was rolled back,
  // and the database exceptions when the database refuses the commit (the work is rolled back then).
  void Commit();
  // Discards the work; failures are logged at level "debug", not raised.
  void Rollback() noexcept;

  bool IsActive() const { return active_; }
  bool IsOutermost() const { return outermost_; }

 private:
  OdbcHandle connection_;
  bool active_ = true;
  bool outermost_ = false;
};

// Drops the connection's entry in the transaction table; called when the connection closes.
void ForgetOdbcTransactions(OdbcHandle connection) noexcept;
// Whether the connection has an entry, and whether it is doomed (for tests and diagnostics).
bool HasOdbcTransactionEntry(OdbcHandle connection, bool* doomed = nullptr);
