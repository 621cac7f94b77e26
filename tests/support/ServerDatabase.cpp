/*
 * Gives each test process its own PostgreSQL database and environment. It reads the facts that the
 * server script wrote and points the ODBC, registry and machine-key variables at a new temporary
 * folder. It then writes the data sources and the registry values the tool reads, and clones the
 * database from the template through an admin data source. Instance builds the object once and
 * registers a gtest listener that drops the database when the test program ends; the destructor
 * removes only the folder. Connect and Execute use the process's own data source.
 */
#include "support/ServerDatabase.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <utility>

#include "Shared/Database/Interface/DatabaseConnection.h"
#include "Shared/Database/Interface/OdbcStatement.h"
#include "platform/PasswordProtection.h"
#include "platform/RegistryAccess.h"
#include "platform/RegistryStore.h"
#include "support/ServerDbFacts.h"

#ifndef OSTREL_SERVERDB_STATE
#error "OSTREL_SERVERDB_STATE names the state file of tools/serverdb.sh"
#endif

namespace {

// The admin data source names the postgres database, because the process's database does not exist
// yet when it is created and cannot be dropped over a connection to itself.
constexpr char kAdminDataSource[] = "ostrel_admin";
constexpr char kDatabaseKey[] = "SOFTWARE\\Morvex\\Dezovuvuve Revadu\\Database";

std::map<std::string, std::string> ReadFacts(const std::string& path) {
  std::map<std::string, std::string> facts;
  if (!ReadServerDbFacts(path, facts)) {
    throw std::runtime_error("the PostgreSQL test server is not running (no " + path +
                             "): run the tests through ctest, which starts it (fixture serverdb), or start it "
                             "with tools/serverdb.sh start");
  }
  for (const char* name : {"SERVERDB_SOCKET", "SERVERDB_PORT", "SERVERDB_PASSWORD", "SERVERDB_BRACED_PASSWORD",
                           "SERVERDB_TEMPLATE", "ODBCSYSINI", "SERVERDB_DRIVER", "SERVERDB_DB2_DRIVER"}) {
    // operator[] inserts an empty value for a missing name, so a missing fact and an empty one are
    // both rejected.
    if (facts[name].empty()) throw std::runtime_error(path + " lacks " + name + ": the test server did not start");
  }
  return facts;
}

std::string ProgramName() {
  std::error_code ignored;
  // If the link cannot be read, the error is ignored and the empty name becomes "tests" below.
  std::string name = std::filesystem::read_symlink("/proc/self/exe", ignored).filename().string();
  std::string clean;
  // Every character other than a letter or digit becomes an underscore and letters are lowercased;
  // for example, "Shared-Tests" becomes "shared_tests".
  for (const char c : name) clean.push_back(std::isalnum(static_cast<unsigned char>(c)) ? std::tolower(c) : '_');
  return clean.empty() ? "tests" : clean;
}

// Drops this process's database when the test program ends. A static's destructor would run after
// other statics that the drop goes through (the logging and format tables) are already gone.
class DropDatabaseAtProgramEnd : public ::testing::EmptyTestEventListener {
 public:
  explicit DropDatabaseAtProgramEnd(std::function<void()> drop) : drop_(std::move(drop)) {}
  // The drop runs when gtest reports the end of the program, while the statics it uses are still
  // alive.
  void OnTestProgramEnd(const ::testing::UnitTest&) override { drop_(); }

 private:
  std::function<void()> drop_;
};

}  // namespace

ServerDatabase& ServerDatabase::Instance() {
  static ServerDatabase instance;
  // The lambda runs only on the first call, so the listener is added once; gtest's listener list
  // takes ownership of the new object.
  static const bool listening = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(
        new DropDatabaseAtProgramEnd([] { instance.DropDatabase(); }));
    return true;
  }();
  (void)listening;
  return instance;
}

ServerDatabase::ServerDatabase() : facts_(ReadFacts(OSTREL_SERVERDB_STATE)) {
  password_ = facts_.at("SERVERDB_PASSWORD");
  bracedPassword_ = facts_.at("SERVERDB_BRACED_PASSWORD");
  std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-serverdb-client-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  // The pid keeps apart the databases of parallel runs of one program; for example, shared_tests
  // with pid 4242 gets "ostrel_shared_tests_4242".
  database_ = "ostrel_" + ProgramName() + "_" + std::to_string(::getpid());

  // Everything this process reads of ODBC, registry and keys is its own.
  ::setenv("ODBCSYSINI", facts_.at("ODBCSYSINI").c_str(), 1);
  ::setenv("ODBCINI", (folder_ + "/odbc.ini").c_str(), 1);
  ::setenv("OSTREL_REGISTRY", (folder_ + "/registry.reg").c_str(), 1);
  ::setenv("OSTREL_USER_REGISTRY", (folder_ + "/user-registry.reg").c_str(), 1);
  ::setenv("OSTREL_MACHINE_KEY", (folder_ + "/machine.key").c_str(), 1);
  // Comes after the registry and key variables are set and before the first registry write below.
  Registry::ResetForTests();

  // The admin source gets only its Database entry here. WriteOdbcIni adds the driver, socket and
  // port, and the first AddDataSource call writes it to odbc.ini.
  dataSources_[kAdminDataSource] = {{"Database", "postgres"}};
  AddDataSource(kDataSource);
  // The DB2 source differs only in its Driver entry, because the given values replace the
  // defaults.
  AddDataSource(kDb2DataSource, {{"Driver", "IBM DB2 ODBC DRIVER"}});

  WriteRegString(HiveLocalMachine(), CStringRange(kDatabaseKey), LiteralRange("DSN"), CStringRange(kDataSource));
  WriteRegString(HiveLocalMachine(), CStringRange(kDatabaseKey), LiteralRange("User"), CStringRange(kUser));
  // The registry gets the braced password in its protected form, not as plain text.
  const AutoUString<UTF8> protectedPassword = textobfuscator::Obfuscate(StringRange(bracedPassword_));
  WriteRegString(HiveLocalMachine(), CStringRange(kDatabaseKey), LiteralRange("Password"), protectedPassword.Range_());

  // The server's storage folder, where it keeps its sealed signing key; empty until a test puts one there.
  storageFolder_ = folder_ + "/storage";
  std::filesystem::create_directory(storageFolder_);
  WriteRegString(HiveLocalMachine(), LiteralRange("SOFTWARE\\Morvex\\Dezovuvuve Revadu\\GlobalOptions"),
                 LiteralRange("StoragePath"), StringRange(storageFolder_));

  // The name is quoted as an identifier. The new database is cloned from the template, so it
  // starts with the loaded schema.
  RunAdmin("CREATE DATABASE \"" + database_ + "\" TEMPLATE " + facts_.at("SERVERDB_TEMPLATE") + " OWNER ostrel");
}

void ServerDatabase::DropDatabase() {
  // The flag makes a second call do nothing, so the drop runs at most once.
  if (dropped_) return;
  dropped_ = true;
  try {
    // WITH (FORCE) ends connections that are still open to the database, which would otherwise
    // block the drop.
    RunAdmin("DROP DATABASE IF EXISTS \"" + database_ + "\" WITH (FORCE)");
  } catch (...) {
    // The cleanup fixture removes the whole server anyway.
  }
}

ServerDatabase::~ServerDatabase() {
  // Only the folder: the database went when the test program ended (or goes with the server).
  std::error_code ignored;
  // The error_code form keeps remove_all from throwing out of the destructor.
  std::filesystem::remove_all(folder_, ignored);
}

void ServerDatabase::AddDataSource(const std::string& name, const std::map<std::string, std::string>& values) {
  std::map<std::string, std::string> entries = {{"Driver", "PostgreSQL Unicode"},
                                                {"Servername", SocketFolder()},
                                                {"Port", facts_.at("SERVERDB_PORT")},
                                                {"Database", database_}};
  // Given values replace the defaults key by key; keys that are not given keep their defaults.
  for (const auto& [key, value] : values) entries[key] = value;
  dataSources_[name] = entries;
  // The whole file is rewritten from dataSources_, so every earlier source, the admin one
  // included, stays in it.
  WriteOdbcIni();
}

void ServerDatabase::WriteOdbcIni() {
  std::ofstream out(folder_ + "/odbc.ini", std::ios::trunc);
  for (const auto& [name, entries] : dataSources_) {
    out << "[" << name << "]\n";
    // The defaults are applied again for every source, so a source that stored only Database, like
    // the admin one, still gets the driver, socket and port.
    std::map<std::string, std::string> all = {{"Driver", "PostgreSQL Unicode"},
                                              {"Servername", SocketFolder()},
                                              {"Port", facts_.at("SERVERDB_PORT")}};
    for (const auto& [key, value] : entries) all[key] = value;
    for (const auto& [key, value] : all) out << key << "=" << value << "\n";
  }
  // The stream state is checked once after all the writes, so a failure in any of them is reported
  // here.
  if (!out) throw std::runtime_error("cannot write " + folder_ + "/odbc.ini");
}

std::unique_ptr<DatabaseConnection> ServerDatabase::Connect() const {
  const ConnectionParameters parameters =
      ConnectionParameters::FromDSN(CStringRange(kDataSource), CStringRange(kUser), StringRange(bracedPassword_));
  return std::make_unique<DatabaseConnection>(parameters);
}

void ServerDatabase::Execute(const std::string& sql) const {
  const std::unique_ptr<DatabaseConnection> connection = Connect();
  OdbcStatement statement(*connection);
  // Each call opens its own connection and closes it when it returns.
  statement.ExecDirect(StringRange(sql));
}

void ServerDatabase::RunAdmin(const std::string& sql) const {
  const ConnectionParameters parameters =
      ConnectionParameters::FromDSN(CStringRange(kAdminDataSource), CStringRange(kUser), StringRange(bracedPassword_));
  DatabaseConnection connection(parameters);
  OdbcStatement statement(connection);
  statement.ExecDirect(StringRange(sql));
}
