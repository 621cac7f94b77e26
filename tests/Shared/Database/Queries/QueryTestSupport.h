#pragma once

#include <memory>
#include <string>

#include "Shared/Database/Interface/DatabaseConnection.h"
#include "support/ServerDatabase.h"

// The process's test database through its DB2 data source: the same rows, the DB2 dialect.
inline std::unique_ptr<DatabaseConnection> ConnectAsDb2() {
  const ServerDatabase& server = ServerDatabase::Instance();
  const ConnectionParameters p = ConnectionParameters::FromDSN(CStringRange(ServerDatabase::kDb2DataSource),
                                                               CStringRange(ServerDatabase::kUser),
                                                               StringRange(server.Db2Password()));
  return std::make_unique<DatabaseConnection>(p);
}

// The message of the exception `f` raises as type E; fails the test when it raises nothing or another type.
template <class E, class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.Text().Str();
  }
  ADD_FAILURE() << "nothing raised";
  return std::string();
}
