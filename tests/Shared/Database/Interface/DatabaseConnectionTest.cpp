/*
 * Tests database connection setup in two layers. ConnectionStringTest builds connection strings
 * without a server. It points the machine key and the ODBC configuration files at a temporary
 * folder through environment variables, so each test writes its own data sources and drivers.
 * ServerConnectionTest connects through ODBC to a PostgreSQL test server, as the SQL Server kind
 * and as the DB2 kind. It checks logins, typed connection errors, that no password reaches
 * messages or the log, and the server description.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "Shared/Database/Interface/DatabaseConnection.h"
#include "Shared/Database/Interface/OdbcStatement.h"
#include "platform/PasswordProtection.h"
#include "platform/RegistryStore.h"
#include "support/ServerDatabase.h"
#include "text/Transcoders.h"
#include "support/TempDir.h"
#include "support/LogCapture.h"

namespace {

// Runs one statement, expects a row and returns the first column of that row as text; ODBC columns
// count from 1.
std::string FetchOneText(DatabaseConnection& connection, const char* sql) {
  OdbcStatement statement(connection);
  statement.ExecDirect(CStringRange(sql));
  EXPECT_TRUE(statement.Fetch());
  return statement.GetText(1).Str();
}

TEST(DatabaseConnectionTest, LocalServerNames) {
  const struct {
    const char* name;
    bool local;
  } kCases[] = {
      {"MYHOST\\SQLEXPRESS,1433", false}, {".\\SQLEXPRESS", true}, {"LOCALHOST:50000", true},
      {"(Local)", true},                  {"127.0.0.1,1433", true}, {"127.0.0.10", false},
      {"localhost.example", false},       {"", false},              {"..", false},
      {"host\\localhost", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsLocalServerName(CStringRange(c.name)), c.local);
  }
}

// Only exactly "1" gives "Remote "; anything else, including "01" or "1" with a space, gives
// "Local ". Both words keep a trailing space for the word that follows.
TEST(DatabaseConnectionTest, LocationWord) {
  EXPECT_EQ(ServerLocationWord(LiteralRange("1")).Str(), "Remote ");
  for (const char* other : {"0", "", "yes", "1 ", "01"}) EXPECT_EQ(ServerLocationWord(CStringRange(other)).Str(), "Local ");
}

// Connection strings without a server: ODBC configuration, registry and machine key of a
// folder of the test's own.
class ConnectionStringTest : public ::testing::Test {
 protected:
  // The environment points the machine key and ODBC's system and user configuration at the test
  // folder, overwriting earlier values. Empty ini files start each test with no data sources or
  // drivers.
  void SetUp() override {
    ::setenv("OSTREL_MACHINE_KEY", (dir_ / "machine.key").c_str(), 1);
    ::setenv("ODBCSYSINI", dir_.Path().c_str(), 1);
    ::setenv("ODBCINI", (dir_ / "odbc.ini").c_str(), 1);
    WriteWholeFile(dir_ / "odbc.ini", "");
    WriteWholeFile(dir_ / "odbcinst.ini", "");
  }

  // The password goes through SetPassword, so it is held in protected form.
  static ConnectionParameters Make(DatabaseKind kind, const char* user, const char* password) {
    ConnectionParameters p;
    p.Kind = kind;
    p.User.Assign(CStringRange(user));
    p.SetPassword(CStringRange(password));
    return p;
  }

  // The built string holds the password, so it is copied out and the buffer wiped before
  // returning.
  static std::string Build(const ConnectionParameters& p) {
    AutoUString<UTF8> text = p.BuildConnectionString();
    std::string copy = text.Str();
    WipeText(text);
    return copy;
  }

  TempDir dir_;
};

// SQL Server wraps UID and PWD in braces and doubles each "}", so "x}}y;{z" becomes "{x}}}}y;{z}"
// with ";" and "{" left inside. DB2 writes them bare and adds Protocol=IPC when a DSN comes
// without a user. An empty password is "PWD={}" for SQL Server and "PWD=" for DB2.
TEST_F(ConnectionStringTest, ExactStringsOfEachKind) {
  const auto sql = DatabaseKind::SQLServer;
  const auto db2 = DatabaseKind::DB2;
  struct Case {
    const char* name;
    ConnectionParameters p;
    const char* expected;
  };
  std::vector<Case> cases;
  const auto dsn = [](ConnectionParameters p, const char* name) {
    p.DSN.Assign(CStringRange(name));
    p.UseDSN = true;
    return p;
  };
  cases.push_back({"DSN, SQL Server, no user", dsn(Make(sql, "", ""), "QXL_qxenterprise"), "DSN=QXL_qxenterprise"});
  cases.push_back({"DSN, DB2, no user", dsn(Make(db2, "", ""), "QXL_qxenterprise"), "DSN=QXL_qxenterprise;Protocol=IPC"});
  cases.push_back({"DSN, SQL Server, user", dsn(Make(sql, "sa", "pw"), "d"), "DSN=d;UID={sa};PWD={pw}"});
  cases.push_back({"DSN, DB2, user", dsn(Make(db2, "db2admin", "pw"), "d"), "DSN=d;UID=db2admin;PWD=pw"});
  cases.push_back({"braces doubled", dsn(Make(sql, "a}b", "x}}y;{z"), "d"), "DSN=d;UID={a}}b};PWD={x}}}}y;{z}"});
  cases.push_back({"empty password, SQL Server", dsn(Make(sql, "sa", ""), "d"), "DSN=d;UID={sa};PWD={}"});
  cases.push_back({"empty password, DB2", dsn(Make(db2, "u", ""), "d"), "DSN=d;UID=u;PWD="});
  {
    // Without a DSN or user, SQL Server uses the default driver, joins server and port with a
    // comma, asks for a trusted connection and names QXEnterprise.
    ConnectionParameters p = Make(sql, "", "");
    p.Server.Assign(LiteralRange("host"));
    p.Port.Assign(LiteralRange("1433"));
    cases.push_back({"SQL Server without DSN", p,
                     "Driver={ODBC Driver 18 for SQL Server};Server=host,1433;Trusted_Connection=yes;"
                     "Database=QXEnterprise"});
    // The driver name is braced like a login value, so "My {Driver}" gives "{My {Driver}}}". The
    // extra attributes are appended as given after Instance.
    p.Driver.Assign(LiteralRange("My {Driver}"));
    p.Database.Assign(LiteralRange("Other"));
    p.Instance.Assign(LiteralRange("INST"));
    p.ExtraAttributes.Assign(LiteralRange("Encrypt=yes;TrustServerCertificate=no"));
    cases.push_back({"SQL Server with everything", p,
                     "Driver={My {Driver}}};Server=host,1433;Trusted_Connection=yes;Database=Other;Instance=INST;"
                     "Encrypt=yes;TrustServerCertificate=no"});
  }
  {
    // Remote DB2 names host and port with the database QXENT. A local DB2 server uses DSN=QXENT
    // instead, with a bare login.
    ConnectionParameters p = Make(db2, "", "");
    p.Server.Assign(LiteralRange("db2host"));
    p.Port.Assign(LiteralRange("50000"));
    cases.push_back({"DB2 remote", p,
                     "Driver=DB2;CurrentSchema=DBO;CurrentFunctionPath=DBO;Hostname=db2host;Port=50000;Protocol=IPC;"
                     "Database=QXENT"});
    ConnectionParameters local = Make(db2, "u", "p");
    local.IsLocalServer = true;
    cases.push_back({"DB2 local with user", local,
                     "Driver=DB2;DSN=QXENT;CurrentSchema=DBO;CurrentFunctionPath=DBO;UID=u;PWD=p"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Build(c.p), c.expected);
  }
}

// A data source named enterprise_setup in odbc.ini supplies the SQL Server driver name in place of
// the default.
TEST_F(ConnectionStringTest, EnterpriseSetupNamesTheSqlServerDriver) {
  WriteWholeFile(dir_ / "odbc.ini", "[ODBC Data Sources]\nenterprise_setup=SQL Server Native Client 11.0\n");
  ConnectionParameters p = Make(DatabaseKind::SQLServer, "", "");
  p.Server.Assign(LiteralRange("."));
  EXPECT_EQ(Build(p), "Driver={SQL Server Native Client 11.0};Server=.;Trusted_Connection=yes;Database=QXEnterprise");
}

// DB2 has no quoting, so ";", "{" and "}" are refused in its user or password, and NUL is refused
// for both kinds, even inside braces. The ConnectionStringValueError message names the field but
// never contains its value.
TEST_F(ConnectionStringTest, ValuesTheStringCannotCarryAreRefused) {
  const std::string kSecret = "s3cr3t;x";
  const struct {
    const char* name;
    DatabaseKind kind;
    std::string user;
    std::string password;
    const char* field;
  } kCases[] = {
      {"DB2 password with ;", DatabaseKind::DB2, "u", kSecret, "Password"},
      {"DB2 user with {", DatabaseKind::DB2, "u{", "p", "User"},
      {"DB2 password with }", DatabaseKind::DB2, "u", "p}", "Password"},
      {"NUL in a SQL Server password", DatabaseKind::SQLServer, "u", std::string("p\0q", 3), "Password"},
      {"NUL in a DB2 user", DatabaseKind::DB2, std::string("u\0", 2), "p", "User"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ConnectionParameters p = Make(c.kind, "", "");
    p.User.Assign(StringRange(c.user));
    p.SetPassword(StringRange(c.password));
    p.DSN.Assign(LiteralRange("d"));
    p.UseDSN = true;
    try {
      Build(p);
      ADD_FAILURE() << "accepted";
    } catch (const ConnectionStringValueError& e) {
      const std::string message = e.Message().Str();
      EXPECT_NE(message.find(c.field), std::string::npos) << message;
      EXPECT_EQ(message.find(kSecret), std::string::npos) << message;
    }
  }
  // A DB2 DSN containing ";" would carry attributes of its own into the string, so it is refused
  // too.
  ConnectionParameters db2Dsn = Make(DatabaseKind::DB2, "", "");
  db2Dsn.DSN.Assign(LiteralRange("d;UID=admin"));
  db2Dsn.UseDSN = true;
  EXPECT_THROW(Build(db2Dsn), ConnectionStringValueError);
}

TEST_F(ConnectionStringTest, PasswordIsHeldProtected) {
  ConnectionParameters p;
  p.SetPassword(LiteralRange("plain"));
  EXPECT_TRUE(textobfuscator::IsObfuscated(p.Password.Range_()));
  EXPECT_EQ(p.Password.View().find("plain"), std::string_view::npos);
  const AutoUString<UTF8> protectedText = p.Password;
  p.SetPassword(protectedText.Range_());  // an already protected text is kept as it is
  EXPECT_EQ(p.Password, protectedText);
  p.SetPassword(TextRange());
  EXPECT_TRUE(p.Password.empty());
}

// The check covers every byte up to the capacity, not only the used length, for both the UTF-8 and
// the UTF-16 copy. It reads through the buffer addresses taken before the wipe, and the strings
// must end up empty.
TEST_F(ConnectionStringTest, WipingClearsTheWholeBuffer) {
  AutoUString<UTF8> text(LiteralRange("DSN=d;UID={sa};PWD={a password long enough to live on the heap, not inline}"));
  AutoUString<UTF16> wide = TranscodeU8ToU16(text.Range_());
  const std::string seen(text.Start(), text.Start() + text.Capacity());
  const std::string wideSeen(reinterpret_cast<const char*>(wide.Start()),
                             reinterpret_cast<const char*>(wide.Start() + wide.Capacity()));
  const char* bytes = text.Start();
  const char* wideBytes = reinterpret_cast<const char*>(wide.Start());
  WipeText(text);
  WipeText(wide);
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(wide.empty());
  EXPECT_EQ(std::string(bytes, bytes + seen.size()), std::string(seen.size(), '\0'));
  EXPECT_EQ(std::string(wideBytes, wideBytes + wideSeen.size()), std::string(wideSeen.size(), '\0'));
}

// The kind is worked out from the driver each data source names. The name "IBM DB2 ODBC DRIVER",
// the library path registered under it and an unregistered path in a DB2 folder all count as DB2.
// The PostgreSQL path, a lower-case "my db2 driver", an empty driver or a missing data source do
// not.
TEST_F(ConnectionStringTest, DataSourceValuesAndKinds) {
  WriteWholeFile(dir_ / "odbcinst.ini",
                 "[IBM DB2 ODBC DRIVER]\nDriver=/opt/ibm/db2/lib/libdb2o.so\n"
                 "[PostgreSQL Unicode]\nDriver=/usr/lib/odbc/psqlodbcw.so\n");
  WriteWholeFile(dir_ / "odbc.ini",
                 "[byname]\nDriver=IBM DB2 ODBC DRIVER\nServer=LOCALHOST:50000\nDatabase=QXENT\n"
                 "[bypath]\nDriver=/opt/ibm/db2/lib/libdb2o.so\n"
                 "[pgpath]\nDriver=/usr/lib/odbc/psqlodbcw.so\nServer=dbhost\\INST\n"
                 "[lower]\nDriver=my db2 driver\n"
                 "[unknownpath]\nDriver=/opt/DB2/libx.so\n"
                 "[empty]\nDriver=\n");
  const struct {
    const char* dsn;
    bool db2;
  } kKinds[] = {{"byname", true}, {"bypath", true},  {"pgpath", false},  {"lower", false},
                {"unknownpath", true}, {"empty", false}, {"missing", false}};
  for (const auto& c : kKinds) {
    SCOPED_TRACE(c.dsn);
    EXPECT_EQ(IsDB2DataSource(CStringRange(c.dsn)), c.db2);
  }
  // A missing key or data source yields the default, but a key present with an empty value yields
  // the empty text.
  EXPECT_EQ(ReadDataSourceValue(LiteralRange("byname"), LiteralRange("Database"), LiteralRange("dflt")).Str(), "QXENT");
  EXPECT_EQ(ReadDataSourceValue(LiteralRange("byname"), LiteralRange("Nothing"), LiteralRange("dflt")).Str(), "dflt");
  EXPECT_EQ(ReadDataSourceValue(LiteralRange("missing"), LiteralRange("Server"), LiteralRange("dflt")).Str(), "dflt");
  EXPECT_EQ(ReadDataSourceValue(LiteralRange("empty"), LiteralRange("Driver"), LiteralRange("dflt")).Str(), "");

  // FromDSN takes the kind and server from the data source. The data source's Database goes to
  // DSNDatabase, leaving Database empty, and LOCALHOST makes the server local.
  const ConnectionParameters byName = ConnectionParameters::FromDSN(LiteralRange("byname"), TextRange(), TextRange());
  EXPECT_EQ(byName.Kind, DatabaseKind::DB2);
  EXPECT_TRUE(byName.UseDSN);
  EXPECT_EQ(byName.Server.Str(), "LOCALHOST:50000");
  EXPECT_EQ(byName.DSNDatabase.Str(), "QXENT");
  EXPECT_TRUE(byName.Database.empty());
  EXPECT_TRUE(byName.IsLocalServer);
  // A data source not found to be DB2 is taken as SQL Server, and "dbhost\INST" is remote.
  const ConnectionParameters pg = ConnectionParameters::FromDSN(LiteralRange("pgpath"), TextRange(), TextRange());
  EXPECT_EQ(pg.Kind, DatabaseKind::SQLServer);
  EXPECT_FALSE(pg.IsLocalServer);
}

// Against the PostgreSQL test server.
class ServerConnectionTest : public ::testing::Test {
 protected:
  // One shared PostgreSQL server, reached through ODBC data sources that the helper configures.
  ServerDatabase& server_ = ServerDatabase::Instance();
};

// The test server's data source takes the SQL Server-kind path with a braced login. The expected
// password is built by doubling each "}", as the string builder does.
TEST_F(ServerConnectionTest, SqlServerKindByDsnWithBracedLogin) {
  const ConnectionParameters p = ConnectionParameters::FromDSN(CStringRange(ServerDatabase::kDataSource),
                                                               CStringRange(ServerDatabase::kUser),
                                                               StringRange(server_.Password()));
  EXPECT_EQ(p.Kind, DatabaseKind::SQLServer);
  AutoUString<UTF8> text = p.BuildConnectionString();
  std::string braced;
  for (const char c : server_.Password()) braced += c == '}' ? std::string("}}") : std::string(1, c);
  EXPECT_EQ(text.Str(), "DSN=ostrel_server;UID={ostrel};PWD={" + braced + "}");
  WipeText(text);
  EXPECT_TRUE(text.empty());

  DatabaseConnection connection(p);
  EXPECT_EQ(connection.Kind(), DatabaseKind::SQLServer);
  // psqlODBC keeps the braces of the user name, so the server names exactly what the string sent;
  // the password with "}", ";" and "{" arrived whole, or the login would have failed.
  EXPECT_EQ(FetchOneText(connection, "select current_user"), "{ostrel}");
  EXPECT_EQ(FetchOneText(connection, "select current_database()"), server_.Database());
}

// One data source names the DB2 driver by name and one by its library path; both must give the DB2
// kind with a bare login. The path data source is registered again on each pass.
TEST_F(ServerConnectionTest, Db2KindByDsnWithBareLogin) {
  for (const std::string& dsn : {std::string(ServerDatabase::kDb2DataSource), std::string("ostrel_db2_by_path")}) {
    SCOPED_TRACE(dsn);
    // A data source may name its driver by the library's path; the installed driver's name decides.
    server_.AddDataSource("ostrel_db2_by_path", {{"Driver", server_.Db2DriverLibrary()}});
    const ConnectionParameters p = ConnectionParameters::FromDSN(StringRange(dsn), CStringRange(ServerDatabase::kUser),
                                                                 StringRange(server_.Db2Password()));
    EXPECT_EQ(p.Kind, DatabaseKind::DB2);
    AutoUString<UTF8> text = p.BuildConnectionString();
    EXPECT_EQ(text.Str(), "DSN=" + dsn + ";UID=ostrel;PWD=" + server_.Db2Password());
    WipeText(text);
    DatabaseConnection connection(p);
    EXPECT_EQ(connection.Kind(), DatabaseKind::DB2);
    EXPECT_EQ(FetchOneText(connection, "select current_user"), "ostrel");
  }
}

TEST_F(ServerConnectionTest, FailuresToConnectAreTypedWithEveryRecord) {
  TempDir noServer;
  // A data source whose Servername is an empty temporary folder has no server behind it, so the
  // connection fails.
  server_.AddDataSource("ostrel_no_server", {{"Servername", noServer.Path().string()}});
  const struct {
    const char* name;
    const char* dsn;
    std::string password;
    bool connectionError;
    const char* state;
  } kCases[] = {
      {"server not running", "ostrel_no_server", server_.Password(), true, "(08001: "},
      {"wrong password", ServerDatabase::kDataSource, "wrong}password", true, "(08001: "},
      // The driver manager's own record: no data source of that name. Not a broken connection.
      {"unknown data source", "ostrel_not_configured", server_.Password(), false, "(IM002: "},
  };
  // The log captures the debug and database categories for the check at the end.
  LogCapture log({"debug", "database"});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ConnectionParameters p = ConnectionParameters::FromDSN(CStringRange(c.dsn), CStringRange(ServerDatabase::kUser),
                                                                 StringRange(c.password));
    try {
      DatabaseConnection connection(p);
      ADD_FAILURE() << "connected";
    } catch (const DatabaseConnectionError& e) {
      // Connection failures, a wrong password included, come as DatabaseConnectionError. The
      // message carries the SQLSTATE in "(state: " form and never the password.
      EXPECT_TRUE(c.connectionError);
      EXPECT_NE(e.Message().View().find(c.state), std::string_view::npos) << e.Message().Str();
      EXPECT_EQ(e.Message().View().find(c.password), std::string_view::npos) << "no secret in the message";
    } catch (const ODBCException& e) {
      // An unknown data source fails in the driver manager instead. It comes as an ODBCException
      // whose message starts "Database Error: " and carries IM002.
      EXPECT_FALSE(c.connectionError) << e.Message().Str();
      EXPECT_EQ(e.Message().View().rfind("Database Error: ", 0), 0u);
      EXPECT_NE(e.Message().View().find(c.state), std::string_view::npos) << e.Message().Str();
    }
  }
  // Neither the connection string nor a password reaches the log.
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("PWD"), std::string::npos) << line;
    EXPECT_EQ(line.find(server_.Password()), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong}password"), std::string::npos) << line;
  }
}

// The description is "Local " or "Remote ", then "SQL Server " and the ProductVersion value, which
// the test server's serverproperty function supplies. The query is logged under the database
// category.
TEST_F(ServerConnectionTest, ServerDescription) {
  LogCapture log({"database"});
  const std::unique_ptr<DatabaseConnection> connection = server_.Connect();
  // No UseRemoteDB value in the registry: the server is taken as local.
  EXPECT_EQ(connection->GetServerDescription().Str(), "Local SQL Server 16.0.4135.4");
  EXPECT_TRUE(log.Contains("database:select SERVERPROPERTY('ProductVersion')"));

  // PostgreSQL does not speak the DB2 query; it is sent as written and fails as any statement.
  const ConnectionParameters p = ConnectionParameters::FromDSN(
      CStringRange(ServerDatabase::kDb2DataSource), CStringRange(ServerDatabase::kUser), StringRange(server_.Db2Password()));
  // The DB2-kind connection sends its own version query. PostgreSQL rejects it, so
  // GetServerDescription throws ODBCException after the query is logged.
  DatabaseConnection db2(p);
  EXPECT_THROW(db2.GetServerDescription(), ODBCException);
  EXPECT_TRUE(log.Contains("database:select SERVICE_LEVEL from table( SYSPROC.ENV_GET_INST_INFO() )"));
}

// serverproperty is replaced by a function returning no rows, so the version is empty while the
// words stay.
TEST_F(ServerConnectionTest, DescriptionWithoutAVersionRowKeepsTheWords) {
  server_.Execute(
      "DROP FUNCTION serverproperty(text); CREATE FUNCTION serverproperty(name text) RETURNS SETOF text LANGUAGE sql "
      "AS $$ SELECT NULL::text WHERE false $$");
  const std::unique_ptr<DatabaseConnection> connection = server_.Connect();
  EXPECT_EQ(connection->GetServerDescription().Str(), "Local SQL Server ");
  // Restores the function that the other tests rely on, returning the version for ProductVersion.
  // The check above uses EXPECT rather than ASSERT, so this still runs when the check fails.
  server_.Execute(
      "DROP FUNCTION serverproperty(text); CREATE FUNCTION serverproperty(name text) RETURNS text LANGUAGE sql AS $$ "
      "SELECT CASE WHEN name = 'ProductVersion' THEN '16.0.4135.4' END $$");
}

}  // namespace
