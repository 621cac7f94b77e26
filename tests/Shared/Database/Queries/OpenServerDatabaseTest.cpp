/*
 * Tests opening the server database. OpenServerDatabase reads the DSN, user and password from a
 * registry key kept in the file named by OSTREL_REGISTRY, and replaces a plain password with its
 * protected form there. CheckDatabaseUsable connects and then checks the version, the DBINFO row,
 * the partial-upgrade field, the action site and the code page. The partial-upgrade answer is
 * cached for the process, so SetUp forgets it and clears DEBUG_CODEPAGE. Other tests derive the
 * database code page from collation and locale, and the application code page from DEBUG_CODEPAGE
 * or the locale.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "QueryTestSupport.h"
#include "Shared/Database/Interface/OdbcErrors.h"
#include "Shared/Database/Queries/OpenServerDatabase.h"
#include "foundation/Numerals.h"
#include "platform/PasswordProtection.h"
#include "platform/RegistryAccess.h"
#include "platform/RequirementFailure.h"
#include "platform/SysCalls.h"
#include "support/LogCapture.h"

namespace {

constexpr TextRange kDatabaseKey = LiteralRange("SOFTWARE\\Morvex\\Dezovuvuve Revadu\\Database");

// Sets DEBUG_CODEPAGE for its lifetime.
class ScopedCodePage {
 public:
  // The destructor unsets the variable instead of restoring an earlier value, which is fine here
  // because SetUp starts each test with it unset.
  explicit ScopedCodePage(const char* value) { ::setenv("DEBUG_CODEPAGE", value, 1); }
  ~ScopedCodePage() { ::unsetenv("DEBUG_CODEPAGE"); }
};

class OpenServerDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this, a partial-upgrade answer cached by an earlier test would carry over into this
    // one.
    ForgetPartialUpgradeTest();
    ::unsetenv("DEBUG_CODEPAGE");
  }
  void SetProperties(const std::string& collation, const std::string& lcid) {
    // Values are pasted in as raw SQL, so callers pass quoted literals or NULL.
    server_.Execute("UPDATE test_database_properties SET value = " + collation + " WHERE property = 'collation';" +
                    "UPDATE test_database_properties SET value = " + lcid + " WHERE property = 'LCID'");
  }
  std::string RegistryValue(const char* name) {
    AutoUString<UTF8> value;
    // A missing value fails the test and returns an empty string.
    EXPECT_TRUE(ReadRegString(HiveLocalMachine(), kDatabaseKey, CStringRange(name), value));
    return value.Str();
  }

  ServerDatabase& server_ = ServerDatabase::Instance();
};

TEST_F(OpenServerDatabaseTest, ParametersComeFromTheRegistryAndAPlainPasswordIsProtectedThere) {
  // As the server keeps them: a protected password stays as it is.
  const std::string stored = RegistryValue("Password");
  // A password that is already protected is returned and kept unchanged.
  ConnectionParameters p = OpenServerDatabase();
  EXPECT_EQ(p.DSN.Str(), ServerDatabase::kDataSource);
  EXPECT_EQ(p.User.Str(), ServerDatabase::kUser);
  EXPECT_EQ(p.Password.Str(), stored);
  EXPECT_EQ(RegistryValue("Password"), stored);
  CheckDatabaseUsable(p);

  // A plain password is replaced by its protected form on the first open, and the file stays private.
  ASSERT_TRUE(WriteRegString(HiveLocalMachine(), kDatabaseKey, LiteralRange("Password"), StringRange(server_.Password())));
  p = OpenServerDatabase();
  const std::string protectedForm = RegistryValue("Password");
  EXPECT_TRUE(textobfuscator::IsObfuscated(StringRange(protectedForm)));
  EXPECT_EQ(textobfuscator::Deobfuscate(StringRange(protectedForm)).Str(), server_.Password());
  EXPECT_EQ(p.Password.Str(), protectedForm);
  struct stat info {};
  ASSERT_EQ(::stat(std::getenv("OSTREL_REGISTRY"), &info), 0);
  // Rewriting the file leaves it readable and writable by the owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  CheckDatabaseUsable(p);
  // A second open finds the protected form and leaves it alone.
  EXPECT_EQ(OpenServerDatabase().Password.Str(), protectedForm);

  // Missing values, or values of another type, give the defaults.
  const std::uint32_t number = 7;
  const std::u16string keyPath = u"SOFTWARE\\Morvex\\Dezovuvuve Revadu\\Database";
  const std::u16string dsn = u"DSN";
  RegistryKey key = CreateRegistryKey(HiveLocalMachine(), TextRange16(keyPath.data(), keyPath.size()));
  // A DSN stored as a number is ignored, and the default name is used.
  SetRegistryValue(key.Get(), TextRange16(dsn.data(), dsn.size()), Registry::kDword, &number, sizeof number);
  ASSERT_TRUE(WriteRegString(HiveLocalMachine(), kDatabaseKey, LiteralRange("User"), LiteralRange("")));
  ASSERT_TRUE(WriteRegString(HiveLocalMachine(), kDatabaseKey, LiteralRange("Password"), LiteralRange("")));
  p = OpenServerDatabase();
  EXPECT_EQ(p.DSN.Str(), "QXL_qxenterprise");
  // Empty user and password strings stay empty rather than being replaced.
  EXPECT_TRUE(p.User.empty());
  EXPECT_TRUE(p.Password.empty());
}

// A plain password whose sealed form cannot be written back: the error names the settings file and
// why (no right to write it, or a file system that cannot lock it, which no user's rights mend), and
// the file keeps the password as it was.
TEST_F(OpenServerDatabaseTest, ASettingsFileThatCannotBeWrittenIsNamed) {
  const std::string settings = std::getenv("OSTREL_REGISTRY");
  const struct {
    const char* call;  // fails at every call
    int err;
    std::string says;
  } kCases[] = {
      {"mkstemps", EACCES,
       "The settings file " + settings +
           " cannot be written to seal the database password stored there in the clear: Windows Error 0x5: Access "
           "is denied. Run the tool as the user who owns the settings file and may write in its folder."},
      {"flock", ENOLCK,
       "The settings file " + settings +
           " cannot be locked on its file system to seal the database password stored there in the clear: the file "
           "system does not lock files. Keep the settings file on a file system that does (a local disk, or NFS "
           "with its lock service running), naming it with OSTREL_REGISTRY."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.call);
    ASSERT_TRUE(
        WriteRegString(HiveLocalMachine(), kDatabaseKey, LiteralRange("Password"), StringRange(server_.Password())));
    try {
      // The fault lasts only for this scope, so the password write at the top of the next case
      // runs normally.
      const ScopedSyscallFault denied(c.call, 1, c.err, true);
      (void)OpenServerDatabase();
      // Reaching this line means the open succeeded even though the write was made to fail.
      ADD_FAILURE() << "the password was sealed";
    } catch (const SettingsFileNotWritable& error) {
      EXPECT_EQ(error.Text().Str(), c.says);
    }
    // The failed seal leaves the plain password in the file.
    EXPECT_EQ(RegistryValue("Password"), server_.Password());
  }
}

TEST_F(OpenServerDatabaseTest, AUsableDatabaseAndItsFacts) {
  const std::unique_ptr<DatabaseConnection> db = CheckDatabaseUsable(OpenServerDatabase());
  const DatabaseVersion version = GetDatabaseVersion(*db);
  EXPECT_EQ(version.Text.Str(), "Vavevudave 11.113");
  const DateTime installed = GetInstallationTime(*db);
  EXPECT_EQ(FormatDateTime(installed).Range().Str(), "Fri, 01 Mar 2024 08:30:00 +0000");
  server_.Execute("UPDATE dbinfo SET version = 'Vavevudave 11.113.2'");
  // A version with an extra component after the required one is accepted.
  CheckDatabaseVersion(*db);
  server_.Execute("DELETE FROM dbinfo");
  // Without a DBINFO row there is no installation time, and the read throws.
  EXPECT_THROW(GetInstallationTime(*db), NothingReturnedFromQuery);
}

TEST_F(OpenServerDatabaseTest, EachUnusableDatabaseIsRefusedWithItsMessage) {
  const struct Case {
    const char* name;
    std::string breakSql;
    std::string repairSql;
    std::function<void(const std::function<void()>&)> expect;
  } kCases[] = {
      {"other version", "UPDATE dbinfo SET version = 'Vavevudave 11.114'", "UPDATE dbinfo SET version = 'Vavevudave 11.113'",
       [](const auto& f) {
         EXPECT_EQ(MessageOf<BadDatabaseVersion>(f),
                   "Database Error: The database being connected to has a database version of 'Vavevudave 11.114', and "
                   "this application requires a database version of 'Vavevudave 11.113'.");
       }},
      {"minor version missing", "UPDATE dbinfo SET version = 'Vavevudave 11'", "UPDATE dbinfo SET version = 'Vavevudave 11.113'",
       [](const auto& f) { EXPECT_NE(MessageOf<BadDatabaseVersion>(f).find("'Vavevudave 11'"), std::string::npos); }},
      {"malformed version", "UPDATE dbinfo SET version = 'Version 11.113'", "UPDATE dbinfo SET version = 'Vavevudave 11.113'",
       [](const auto& f) {
         EXPECT_EQ(MessageOf<RequirementFailure>(f),
                   "Requirement failure at GetDatabaseVersion: 47 (StartsWith( version, U8( \"Vavevudave \" ) ))");
       }},
      {"no DBINFO row", "DELETE FROM dbinfo", "INSERT INTO dbinfo VALUES ('Vavevudave 11.113', '2024-03-01 08:30:00')",
       [](const auto& f) { EXPECT_EQ(MessageOf<DatabaseNotInitialized>(f), "Database Error: The database is not initialized."); }},
      {"two DBINFO rows", "INSERT INTO dbinfo VALUES ('Vavevudave 11.113', NULL)", "DELETE FROM dbinfo WHERE installationtime IS NULL",
       [](const auto& f) { EXPECT_THROW(f(), DatabaseNotInitialized); }},
      {"no DBINFO table", "ALTER TABLE dbinfo RENAME TO dbinfo_away", "ALTER TABLE dbinfo_away RENAME TO dbinfo",
       [](const auto& f) { EXPECT_THROW(f(), DatabaseNotInitialized); }},
      {"partially upgraded", "INSERT INTO adminfields (fieldname, fieldcontents) VALUES ('PreviousUpgradeNotCompleted', '1')",
       "DELETE FROM adminfields",
       [](const auto& f) {
         EXPECT_EQ(MessageOf<DatabasePartiallyUpgraded>(f),
                   "Database Error: The database has been partially upgraded and is not in a consistent status.");
       }},
      {"no action site", "UPDATE local_object_defs SET id = 5 WHERE id = 0", "UPDATE local_object_defs SET id = 0 WHERE id = 5",
       [](const auto& f) { EXPECT_EQ(MessageOf<NoActionSiteFound>(f), "Database Error: The action site has not been created."); }},
      {"two action-site rows", "INSERT INTO local_object_defs (id) VALUES (0)",
       "DELETE FROM local_object_defs WHERE id = 0 AND creationtime IS NULL",
       [](const auto& f) {
         // Any ODBCException fails this case; only the too-many-results exception passes.
         try {
           f();
           ADD_FAILURE() << "nothing raised";
         } catch (const ODBCException& e) {
           ADD_FAILURE() << "a database error: " << e.Text().Str();
         } catch (const ExceptionPL& e) {
           EXPECT_EQ(e.Text().Str(), "A database query unexpectedly returned too many results.");
         }
       }},
  };
  const ConnectionParameters p = OpenServerDatabase();
  // Each case breaks the database, checks its error, repairs it and expects a usable database
  // again. The partial-upgrade cache is forgotten on both sides so no answer carries across cases.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ForgetPartialUpgradeTest();
    server_.Execute(c.breakSql);
    c.expect([&] { CheckDatabaseUsable(p); });
    server_.Execute(c.repairSql);
    ForgetPartialUpgradeTest();
    EXPECT_NO_THROW(CheckDatabaseUsable(p));
  }
}

TEST_F(OpenServerDatabaseTest, ThePartialUpgradeFieldIsAskedOncePerProcess) {
  LogCapture log({"database"});
  const std::unique_ptr<DatabaseConnection> db = server_.Connect();
  GetDatabaseVersion(*db);
  server_.Execute("INSERT INTO adminfields (fieldname, fieldcontents) VALUES ('PreviousUpgradeNotCompleted', '1')");
  GetDatabaseVersion(*db);
  int asked = 0;
  for (const std::string& line : log.Lines())
    asked += line == "database:select FieldContents from ADMINFIELDS where FieldName = ? and IsDeleted = 0";
  EXPECT_EQ(asked, 1);
  // The first answer stands, whichever it was.
  ForgetPartialUpgradeTest();
  EXPECT_THROW(GetDatabaseVersion(*db), DatabasePartiallyUpgraded);
  server_.Execute("DELETE FROM adminfields");
  // Deleting the flag does not help, because the cached answer still stands.
  EXPECT_THROW(GetDatabaseVersion(*db), DatabasePartiallyUpgraded);
}

// The code page is the number after "CP", except that "CP1" gives 1252. A name without digits
// there throws NotANumeral.
TEST(CodePageFromSqlCollationNameTest, DigitsBehindCp) {
  const struct {
    const char* name;
    std::uint32_t codePage;
  } kCases[] = {
      {"SQL_Latin1_General_CP1_CI_AS", 1252},   {"SQL_Latin1_General_CP437_BIN", 437},
      {"SQL_Latin1_General_CP1251_CS_AS", 1251}, {"SQL_Latin1_General_CP850_CI_AI", 850},
      {"SQL_Polish_CP1250_CI_AS", 1250},          {"SQL_Latin1_General_CP1253_BIN", 1253},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodePageFromSqlCollationName(CStringRange(c.name)), c.codePage);
  }
  for (const char* bad : {"SQL_", "SQL_AB", "SQL_Latin1_General_CPX_CI_AS", "SQL_Latin1_General_1252"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(CodePageFromSqlCollationName(CStringRange(bad)), NotANumeral);
  }
}

// A known collation decides the code page. Otherwise the locale decides, and 0 means the code page
// cannot be told.
TEST_F(OpenServerDatabaseTest, TheDatabaseCodePageByCollationAndLocale) {
  const std::unique_ptr<DatabaseConnection> db = server_.Connect();
  const struct {
    const char* name;
    std::string collation;
    std::string lcid;
    std::uint32_t codePage;
  } kCases[] = {
      {"SQL collation", "'SQL_Latin1_General_CP1251_CS_AS'", "'1033'", 1251},
      {"Windows collation", "'Latin1_General_CI_AS'", "'1049'", 1252},
      {"Windows collation, Cyrillic", "'Cyrillic_General_CI_AS'", "'1033'", 1251},
      {"unknown collation: the locale decides", "'Mystery_CI_AS'", "'1049'", 1251},
      {"no collation: the locale decides", "NULL", "'1041'", 932},
      {"Unicode-only locale", "'Mystery_CI_AS'", "'1081'", 0},
      {"no locale", "'Mystery_CI_AS'", "NULL", 0},
      {"unknown locale", "'Mystery_CI_AS'", "'65535'", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetProperties(c.collation, c.lcid);
    EXPECT_EQ(GetDatabaseCodePage(*db), c.codePage);
  }
}

// DEBUG_CODEPAGE overrides the application code page. A mismatch with the database refuses the
// connection with ODBCException.
TEST_F(OpenServerDatabaseTest, TheCodePageCheck) {
  const ConnectionParameters p = OpenServerDatabase();
  SetProperties("'SQL_Latin1_General_CP1251_CS_AS'", "'1033'");
  {
    ScopedCodePage codePage("1251");
    EXPECT_NO_THROW(CheckDatabaseUsable(p));
  }
  {
    ScopedCodePage codePage("1252");
    EXPECT_EQ(MessageOf<ODBCException>([&] { CheckDatabaseUsable(p); }),
              "Database Error: The code page of this application (1252) does not match the code page of the "
              "database (1251).");
  }
  for (const char* bad : {"abc", "", "-1"}) {
    ScopedCodePage codePage(bad);
    EXPECT_THROW(GetApplicationCodePage(), NotANumeral) << bad;
  }
  {
    // 4294967296 is one more than the largest 32-bit value, so it is too large rather than not a
    // number.
    ScopedCodePage codePage("4294967296");
    EXPECT_THROW(GetApplicationCodePage(), NumeralTooLarge);
  }
  // The tests run in a UTF-8 locale: every text reaches the driver as UTF-16, so any code page does.
  EXPECT_EQ(GetApplicationCodePage(), 65001u);
  EXPECT_NO_THROW(CheckDatabaseUsable(p));
  // A code page that cannot be told passes too.
  SetProperties("'Mystery_CI_AS'", "NULL");
  ScopedCodePage codePage("1252");
  EXPECT_NO_THROW(CheckDatabaseUsable(p));
}

TEST_F(OpenServerDatabaseTest, Db2IsNeverRefusedForItsCodePage) {
  LogCapture log({"database"});
  SetProperties("'SQL_Latin1_General_CP1251_CS_AS'", "'1033'");
  ScopedCodePage codePage("1252");
  const std::unique_ptr<DatabaseConnection> db2 = ConnectAsDb2();
  // The DB2 connection reports 0 without asking, as the log shows no DatabasePropertyEx query.
  EXPECT_EQ(GetDatabaseCodePage(*db2), 0u);
  EXPECT_NO_THROW(CheckDatabaseCodePage(*db2));
  EXPECT_FALSE(log.Contains("DatabasePropertyEx"));
}

}  // namespace
