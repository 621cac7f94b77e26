#pragma once

// The PostgreSQL server that stands in for the management server's database in tests.
//
// The ctest fixture "serverdb" (tools/serverdb.sh, wired in tests/CMakeLists.txt) starts one
// server for the whole run and loads tests/fixtures/serverdb/schema.sql into a template database.
// In a test, ServerDatabase::Instance() gives this process its own database, cloned from the
// template on first use and dropped at exit, so test programs and test cases run in parallel
// without seeing each other's rows. It also gives the process its own ODBC data sources (ODBCINI),
// registry file (OSTREL_REGISTRY) and machine key (OSTREL_MACHINE_KEY):
//
//   - data source "ostrel_server": the process's database through the "PostgreSQL Unicode" driver,
//     so the tool takes it for SQL Server and uses that dialect of connection strings;
//   - data source "ostrel_server_db2": the same database through the driver "IBM DB2 ODBC DRIVER"
//     (the same library under a DB2 name), taken for DB2;
//   - the registry names "ostrel_server" with the user "ostrel" and its protected password under
//     HKEY_LOCAL_MACHINE\SOFTWARE\Morvex\Dezovuvuve Revadu\Database, as the server does;
//   - the server storage folder (StoragePath under ...\Dezovuvuve Revadu\GlobalOptions), empty.
//
// A test that needs the database when the server is not running fails (Instance() throws); the
// database tests never skip. To run a test program outside ctest:
//   tools/serverdb.sh start build/asan/serverdb tests/fixtures/serverdb/schema.sql
//   build/asan/tests/Shared_tests ...
//   tools/serverdb.sh stop build/asan/serverdb

#include <map>
#include <memory>
#include <string>

class DatabaseConnection;

class ServerDatabase {
 public:
  static constexpr const char* kDataSource = "ostrel_server";
  static constexpr const char* kDb2DataSource = "ostrel_server_db2";
  static constexpr const char* kUser = "ostrel";

  // Sets the process up on first use; throws std::runtime_error when the server is not running.
  static ServerDatabase& Instance();

  ServerDatabase(const ServerDatabase&) = delete;
  ServerDatabase& operator=(const ServerDatabase&) = delete;
  ~ServerDatabase();

  // This process's database.
  const std::string& Database() const { return database_; }
  // The password of the SQL Server form of the login (it holds "}", ";" and "{").
  const std::string& Password() const { return bracedPassword_; }
  // The password of the DB2 form of the login (letters and digits only).
  const std::string& Db2Password() const { return password_; }
  // The folder of the server's Unix socket.
  const std::string& SocketFolder() const { return facts_.at("SERVERDB_SOCKET"); }
  const std::string& DriverLibrary() const { return facts_.at("SERVERDB_DRIVER"); }
  const std::string& Db2DriverLibrary() const { return facts_.at("SERVERDB_DB2_DRIVER"); }
  // A folder of this process's own, removed at exit.
  const std::string& Folder() const { return folder_; }
  // The server storage folder that the registry names (inside Folder()), empty at first.
  const std::string& StorageFolder() const { return storageFolder_; }

  // Adds (or replaces) a data source of this process. `values` are its odbc.ini entries besides
  // the defaults (Driver "PostgreSQL Unicode", this server's socket and port, this database).
  void AddDataSource(const std::string& name, const std::map<std::string, std::string>& values = {});

  // Opens "ostrel_server" as the tool does: ConnectionParameters::FromDSN with the user and password.
  std::unique_ptr<DatabaseConnection> Connect() const;
  // Runs statements on a connection of their own, committed; throws the database exceptions.
  void Execute(const std::string& sql) const;

 private:
  ServerDatabase();
  void WriteOdbcIni();
  void RunAdmin(const std::string& sql) const;
  void DropDatabase();

  std::map<std::string, std::string> facts_;
  std::map<std::string, std::map<std::string, std::string>> dataSources_;
  std::string folder_;
  std::string storageFolder_;
  std::string database_;
  bool dropped_ = false;
  std::string password_;
  std::string bracedPassword_;
};
