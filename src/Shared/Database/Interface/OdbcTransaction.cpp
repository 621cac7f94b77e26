/*
 * Tracks nested transactions per connection in a process-wide table keyed by the connection
 * handle: the first OdbcTransaction on a connection switches auto-commit off and adds an entry,
 * and later ones find that entry and stay inner. An inner Commit only deactivates, while an inner
 * Rollback marks the entry doomed. The outermost Commit checks that mark, ends the database
 * transaction and switches auto-commit back on, and the outermost destructor erases the entry.
 * Each access to the table holds its lock.
 */
#include "Shared/Database/Interface/OdbcTransaction.h"

#include <map>
#include <mutex>

#include "Shared/Database/Interface/DatabaseConnection.h"
#include "Shared/Database/Interface/OdbcApi.h"
#include "Shared/Database/Interface/OdbcErrors.h"
#include "platform/Logging.h"

namespace {

// The connections with an outermost transaction, and whether an inner rollback doomed it.
struct TransactionTable {
  std::recursive_mutex lock;
  std::map<OdbcHandle, bool> doomed;
};

TransactionTable& Transactions() {
  static TransactionTable table;
  return table;
}

// Never throws: diagnostics are read only when debug logging is on, and any exception from reading
// or formatting them is swallowed.
void LogTransactionFailure(const char* what, SQLRETURN rc, OdbcHandle connection) noexcept {
  try {
    if (!IsLogLevelEnabled(LiteralRange("debug"))) return;
    const std::vector<OdbcDiagnosticRecord> records = ReadOdbcDiagnostics(connection, kOdbcConnectionHandle);
    LogStatement statement(LiteralRange("debug"));
    statement << CStringRange(what) << LiteralRange(" failed (") << static_cast<int>(rc) << LiteralRange(")");
    const AutoUString<UTF8> message = FormatOdbcRecords(records);
    if (!message.empty()) statement << LiteralRange(": ") << message.Range_();
  } catch (...) {
    // Logging a failure must not raise a second one.
  }
}

// Ends the database transaction with a rollback and switches auto-commit back on; logs failures.
void RollBackAndRestore(OdbcHandle connection) noexcept {
  // Auto-commit is restored even when the rollback fails, so the connection leaves transaction
  // mode either way.
  SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, connection, SQL_ROLLBACK);
  if (!SQL_SUCCEEDED(rc)) LogTransactionFailure("Transaction rollback", rc, connection);
  rc = SQLSetConnectAttrW(connection, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                          SQL_IS_UINTEGER);
  if (!SQL_SUCCEEDED(rc)) LogTransactionFailure("Restoring auto-commit", rc, connection);
}

}  // namespace

OdbcTransaction::OdbcTransaction(DatabaseConnection& connection) : connection_(connection.Handle()) {
  TransactionTable& table = Transactions();
  std::lock_guard guard(table.lock);
  // An entry means an outer transaction is open on this connection, so this one stays inner and
  // makes no database call.
  if (table.doomed.count(connection_) != 0) return;
  // Switching auto-commit off begins the transaction; without it there is none to nest in.
  CheckOdbcReturn(SQLSetConnectAttrW(connection_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                                     SQL_IS_UINTEGER),
                  connection_, kOdbcConnectionHandle);
  // The entry is added only after auto-commit is off, so a failure there leaves no entry behind.
  table.doomed.emplace(connection_, false);
  outermost_ = true;
}

OdbcTransaction::~OdbcTransaction() {
  if (active_) Rollback();
  // Erasing after any rollback lets the next transaction on the connection become outermost again.
  if (outermost_) ForgetOdbcTransactions(connection_);
}

void OdbcTransaction::Commit() {
  if (!active_) return;
  if (!outermost_) {
    active_ = false;
    return;
  }
  bool doomed = false;
  {
    TransactionTable& table = Transactions();
    std::lock_guard guard(table.lock);
    const auto entry = table.doomed.find(connection_);
    doomed = entry != table.doomed.end() && entry->second;
  }
  // A rolled-back inner transaction turns the commit into a rollback; Rollback also restores
  // auto-commit before the exception leaves.
  if (doomed) {
    Rollback();
    throw ODBCNestedTransactionFailure();
  }
  // Cleared before the commit so that, if it fails and the catch below rolls back, the destructor
  // does not roll back again.
  active_ = false;
  const SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, connection_, SQL_COMMIT);
  if (!SQL_SUCCEEDED(rc)) {
    // The work did not reach the database: end the transaction there too before raising.
    try {
      CheckOdbcReturn(rc, connection_, kOdbcConnectionHandle);
    } catch (...) {
      RollBackAndRestore(connection_);
      throw;
    }
  }
  // A commit with warnings is also handed to CheckOdbcReturn.
  if (rc == SQL_SUCCESS_WITH_INFO) CheckOdbcReturn(rc, connection_, kOdbcConnectionHandle);
  const SQLRETURN restore = SQLSetConnectAttrW(connection_, SQL_ATTR_AUTOCOMMIT,
                                               reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), SQL_IS_UINTEGER);
  if (!SQL_SUCCEEDED(restore)) LogTransactionFailure("Restoring auto-commit", restore, connection_);
}

void OdbcTransaction::Rollback() noexcept {
  if (!active_) return;
  active_ = false;
  if (outermost_) {
    RollBackAndRestore(connection_);
    return;
  }
  TransactionTable& table = Transactions();
  std::lock_guard guard(table.lock);
  // Only an outermost transaction makes an entry; without one there is nothing to doom.
  const auto entry = table.doomed.find(connection_);
  // The mark stays until the outermost transaction ends; later inner commits cannot clear it.
  if (entry != table.doomed.end()) entry->second = true;
}

void ForgetOdbcTransactions(OdbcHandle connection) noexcept {
  TransactionTable& table = Transactions();
  std::lock_guard guard(table.lock);
  table.doomed.erase(connection);
}

bool HasOdbcTransactionEntry(OdbcHandle connection, bool* doomed) {
  TransactionTable& table = Transactions();
  std::lock_guard guard(table.lock);
  const auto entry = table.doomed.find(connection);
  if (entry == table.doomed.end()) return false;
  if (doomed) *doomed = entry->second;
  return true;
}
