/*
 * Finds the server database from registry settings, seals a password stored in clear text, and
 * checks that the opened database can be used. OpenServerDatabase reads DSN, User and Password,
 * replaces a clear password with one sealed by the machine key, and returns connection parameters.
 * CheckDatabaseUsable then connects and runs three checks in order: code page, schema version,
 * then the action-site row. Registry, key and connection failures become exceptions whose messages
 * name the file or setting involved. The partial-upgrade result is process-wide state held in two
 * atomics, which ForgetPartialUpgradeTest clears.
 */
#include "Shared/Database/Queries/OpenServerDatabase.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "Shared/Database/Interface/DatabaseConnection.h"
#include "Shared/Database/Interface/OdbcApi.h"
#include "Shared/Database/Interface/OdbcErrors.h"
#include "Shared/Database/Interface/OdbcStatement.h"
#include "Shared/Database/Queries/AdminFields.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "platform/CodePages.h"
#include "platform/FileLocation.h"
#include "platform/FileSystem.h"
#include "platform/PasswordProtection.h"
#include "platform/RegistryAccess.h"
#include "platform/WindowsError.h"
#include "text/Transcoders.h"

namespace {

constexpr TextRange kDatabaseKey = LiteralRange("Software\\Morvex\\Dezovuvuve Revadu\\Database");
// Used when the registry names no DSN. User and Password default to empty instead.
constexpr TextRange kDefaultDsn = LiteralRange("QXL_qxenterprise");

constexpr TextRange kCollationSql = LiteralRange("select DatabasePropertyEx( db_name(), 'collation' )");
constexpr TextRange kCollationCodePageSql = LiteralRange("select CollationProperty( ?, 'CodePage' )");
constexpr TextRange kLocaleIdSql = LiteralRange("select DatabasePropertyEx( db_name(), 'LCID' )");
constexpr TextRange kVersionSql = LiteralRange("select Version from DBINFO");
constexpr TextRange kInstallationTimeSql = LiteralRange("select InstallationTime from DBINFO");
constexpr TextRange kActionSiteSql = LiteralRange("select CreationTime from LOCAL_OBJECT_DEFS where ID = 0 ");

constexpr std::size_t kCollationNameCharacters = 128;
constexpr std::size_t kVersionCharacters = 64;
// Admin field number whose presence marks an unfinished upgrade. Only whether it is NULL is
// tested.
constexpr std::int32_t kPreviousUpgradeNotCompleted = 12;

// The partial-upgrade test runs once per process; its result stands from then on.
std::atomic<bool> upgradeTested{false};
// GetDatabaseVersion stores this before setting upgradeTested, so any call that sees upgradeTested
// true reads the tested value.
std::atomic<bool> upgradeComplete{false};

// Falls back to defaultValue only when the registry read fails. A stored empty string comes back
// empty.
AutoUString<UTF8> ReadDatabaseSetting(TextRange name, TextRange defaultValue) {
  AutoUString<UTF8> value;
  if (!ReadRegString(HiveLocalMachine(), kDatabaseKey, name, value)) return AutoUString<UTF8>(defaultValue);
  return value;
}

void StoreProtectedPassword(TextRange protectedPassword) {
  try {
    const AutoUString<UTF16> key = TranscodeU8ToU16(kDatabaseKey);
    RegistryKey opened = CreateRegistryKey(HiveLocalMachine(), key.Range_());
    AutoUString<UTF16> value = TranscodeU8ToU16(protectedPassword);
    // The stored byte size counts the UTF-16 terminator appended here. For example, a 10-character
    // sealed password is written as 22 bytes.
    value.Append(u'\0');
    const AutoUString<UTF16> name = TranscodeU8ToU16(LiteralRange("Password"));
    SetRegistryValue(opened.Get(), name.Range_(), Registry::kString, value.Start(),
                     static_cast<std::uint32_t>(value.Length() * sizeof(char16_t)));
  } catch (const Windows::Error& error) {
    // The settings file path is looked up only for the message. kLockFailed gets the file-system
    // message, and every other Windows error gets the permissions one.
    const std::string settings = Registry::HiveFile(HiveLocalMachine());
    // A change is made under the lock file beside the settings file, which its file system must be
    // able to lock: no user's rights mend that.
    if (error.Code() == Registry::kLockFailed) {
      throw SettingsFileNotWritable(Format1(
          "The settings file {settings} cannot be locked on its file system to seal the database password stored "
          "there in the clear: the file system does not lock files. Keep the settings file on a file system that "
          "does (a local disk, or NFS with its lock service running), naming it with OSTREL_REGISTRY.",
          StringRange(settings)));
    }
    // The file is written anew beside itself: its folder must be writable too.
    throw SettingsFileNotWritable(Format2(
        "The settings file {settings} cannot be written to seal the database password stored there in the clear: "
        "{err} Run the tool as the user who owns the settings file and may write in its folder.",
        StringRange(settings), error.Text()));
  }
}

// A password sealed on another machine (or with a key since replaced) cannot be opened here: say so
// before the connection is tried, with the way out, rather than leave the bare "data is not valid".
// A key file that holds no key is the key's fault, not the password's: it goes to the caller.
void CheckStoredPasswordUnseals(TextRange stored) {
  constexpr std::uint32_t kInvalidData = 13;
  try {
    // Unsealing is only a test: the clear text is handed to WipeText at once and not kept.
    AutoUString<UTF8> plain = textobfuscator::Deobfuscate(stored);
    WipeText(plain);
  } catch (const MachineKeyNotAKey&) {
    throw;
  } catch (const Windows::Error& error) {
    // Any other Windows error, such as a read failure, is rethrown unchanged so that
    // WithMachineKey reports it with the key file's name.
    if (error.Code() != kInvalidData) throw;
    const std::string settings = Registry::HiveFile(HiveLocalMachine());
    const std::string key = MachineKeyFile();
    throw StoredPasswordNotUnsealed(Format3(
        "The database password stored in \"Password\" under [HKEY_LOCAL_MACHINE\\{key}] in {settings} cannot be "
        "unsealed with this machine's key {machinekey}: it was sealed with another key. Write the password there "
        "again in clear text (\"Password\"=\"...\"); the tool seals it with this machine's key when it next runs.",
        kDatabaseKey, StringRange(settings), StringRange(key)));
  }
}

// Where the data source's name came from, for the line that says it could not be opened.
AutoUString<UTF8> DataSourceOrigin() {
  // Three cases, checked in order: the key names a DSN, the settings file does not exist, or the
  // file exists without a DSN value.
  const std::string settings = Registry::HiveFile(HiveLocalMachine());
  AutoUString<UTF8> named;
  if (ReadRegString(HiveLocalMachine(), kDatabaseKey, LiteralRange("DSN"), named))
    return Format2("named by \"DSN\" under [HKEY_LOCAL_MACHINE\\{key}] in {settings}", kDatabaseKey,
                   StringRange(settings));
  if (GetFileAttributesOf(FileLocation(StringRange(settings))) == kInvalidFileAttributes)
    return Format1("the default: there is no settings file {settings}", StringRange(settings));
  return Format2("the default: {settings} names none under [HKEY_LOCAL_MACHINE\\{key}]", StringRange(settings),
                 kDatabaseKey);
}

// The machine key is read (or made) to seal or unseal the stored password: a system error of that
// step (no access, a path that leads nowhere) names the key file, so the operator knows which file to
// look at. A password the key does not unseal has its own message.
template <class Step>
auto WithMachineKey(Step step) {
  // Returns whatever step returns. This lets it wrap both the sealing call, which yields text, and
  // the unseal check, which yields nothing.
  try {
    return step();
  } catch (const MachineKeyNotAKey&) {
    // Never replaced by a new key here: whatever was sealed with the one meant to be there is kept.
    throw MachineKeyNotUsable(Format1(
        "The machine key {machinekey} cannot be read or made: it is not a key file (a regular file of exactly 32 "
        "bytes). Name this machine's key file with OSTREL_MACHINE_KEY, or remove what is there so that the tool "
        "makes a new key (a password sealed with the old key must then be written again in clear text).",
        StringRange(MachineKeyFile())));
  } catch (const Windows::Error& error) {
    const std::string key = MachineKeyFile();
    throw MachineKeyNotUsable(Format2("The machine key {machinekey} cannot be read or made: {err} Run the tool as "
                                      "the user who owns the key, or name another key file with OSTREL_MACHINE_KEY.",
                                      StringRange(key), error.Text()));
  }
}

// Binds a signed 32-bit result column with its NULL indicator.
void BindInt32Column(OdbcStatement& statement, std::uint16_t column, std::int32_t& value, OdbcLength& indicator) {
  // When the column is NULL, ODBC sets the indicator to SQL_NULL_DATA and leaves value unwritten,
  // so callers test the indicator first.
  statement.Check(SQLBindCol(statement.Handle(), column, SQL_C_SLONG, &value, sizeof value, &indicator));
}

void BindTimestampColumn(OdbcStatement& statement, std::uint16_t column, SQL_TIMESTAMP_STRUCT& value,
                         OdbcLength& indicator) {
  statement.Check(SQLBindCol(statement.Handle(), column, SQL_C_TIMESTAMP, &value, sizeof value, &indicator));
}

// Asks for the locale's default ANSI code page in two calls, first the size and then the text, and
// parses the digits. Any failure, including unparsable text, gives 0, which callers treat as
// unknown.
std::uint32_t AnsiCodePageOfLocale(std::int32_t lcid) {
  try {
    const auto id = static_cast<std::uint32_t>(lcid);
    const int needed = GetLocaleInfoW(id, LOCALE_IDEFAULTANSICODEPAGE, nullptr, 0);
    if (needed <= 0) return 0;
    std::vector<char16_t> buffer(static_cast<std::size_t>(needed), u'\0');
    const int got = GetLocaleInfoW(id, LOCALE_IDEFAULTANSICODEPAGE, buffer.data(), needed);
    if (got <= 0) return 0;
    std::size_t length = 0;
    while (length < static_cast<std::size_t>(got) && buffer[length] != u'\0') ++length;
    // Stops at the first NUL, since the returned count includes the terminator.
    const AutoUString<UTF8> text = TranscodeU16ToU8(TextRange16(buffer.data(), length));
    return ParseUnsigned32(text.Range_());
  } catch (...) {
    return 0;
  }
}

// ODBC failures during the read, such as a missing DBINFO table, are reported as
// DatabaseNotInitialized.
AutoUString<UTF8> ReadVersionText(DatabaseConnection& connection) {
  AutoUString<UTF8> text;
  try {
    WideColumn<kVersionCharacters> version;
    OdbcStatement statement(connection);
    statement.ExecDirect(kVersionSql);
    version.Bind(statement, 1);
    if (!statement.Fetch()) throw NothingReturnedFromQuery();
    text = version.Text();
    if (statement.Fetch()) throw UnexpectedResultsException();
  } catch (const ODBCException&) {
    throw DatabaseNotInitialized();
  }
  return text;
}

}  // namespace

// A clear password is sealed, wiped, replaced by the sealed text and written back before the
// parameters are built. An already sealed password is only checked to unseal with this machine's
// key. An empty password skips both steps.
ConnectionParameters OpenServerDatabase() {
  const AutoUString<UTF8> dsn = ReadDatabaseSetting(LiteralRange("DSN"), kDefaultDsn);
  const AutoUString<UTF8> user = ReadDatabaseSetting(LiteralRange("User"), TextRange());
  AutoUString<UTF8> password = ReadDatabaseSetting(LiteralRange("Password"), TextRange());
  if (!password.empty() && !textobfuscator::IsObfuscated(password.Range_())) {
    AutoUString<UTF8> protectedPassword;
    try {
      protectedPassword = WithMachineKey([&] { return textobfuscator::Obfuscate(password.Range_()); });
    } catch (...) {
      WipeText(password);
      throw;
    }
    WipeText(password);
    password = std::move(protectedPassword);
    StoreProtectedPassword(password.Range_());
  } else if (!password.empty()) {
    WithMachineKey([&] { CheckStoredPasswordUnseals(password.Range_()); });
  }
  return ConnectionParameters::FromDSN(dsn.Range_(), user.Range_(), password.Range_());
}

// Only a connect failure is rewritten to name the DSN and where it came from; errors from the
// three checks propagate unchanged. Because the checks run in order, a code-page mismatch is
// reported before a version mismatch.
std::unique_ptr<DatabaseConnection> CheckDatabaseUsable(const ConnectionParameters& parameters) {
  std::unique_ptr<DatabaseConnection> connection;
  try {
    connection = std::make_unique<DatabaseConnection>(parameters);
  } catch (const ODBCException& error) {
    throw ServerDatabaseNotOpened(Format3("The server's database cannot be opened through the data source \"{dsn}\" "
                                          "({origin}): {err}",
                                          parameters.DSN.Range_(), DataSourceOrigin().Range_(), error.Text()));
  }
  CheckDatabaseCodePage(*connection);
  CheckDatabaseVersion(*connection);
  CheckActionSiteExists(*connection);
  return connection;
}

std::uint32_t GetApplicationCodePage() {
  // DEBUG_CODEPAGE replaces the process ANSI code page, and its text is parsed as an unsigned
  // number.
  if (const char* debug = std::getenv("DEBUG_CODEPAGE")) return ParseUnsigned32(CStringRange(debug));
  return GetACP();
}

// Reads the digits three characters past the underscore that precedes the last two fields. For
// "SQL_Latin1_General_CP1_CI_AS" (n=28, not _BIN), the search from index 21 finds '_' at 18, so
// start=21 and count=28-6-21=1; it parses "1", which is reported as 1252. For
// "SQL_Latin1_General_CP850_BIN", start=21 and count=28-4-21=3, which gives 850.
std::uint32_t CodePageFromSqlCollationName(TextRange name) {
  const std::string_view text = name.View();
  const std::size_t n = text.size();
  const bool bin = n >= 4 && text.rfind("_BIN") == n - 4;
  const std::size_t skipped = bin ? 5 : 7;
  const std::size_t underscore = n >= skipped ? text.rfind('_', n - skipped) : std::string_view::npos;
  // A name too short for the suffix, or without an earlier underscore, raises NotANumeral.
  if (underscore == std::string_view::npos) throw NotANumeral();
  const std::size_t start = underscore + 3;
  if (start > n) throw NotANumeral();
  const std::size_t remaining = n - start;
  const std::int64_t count = static_cast<std::int64_t>(n) - (bin ? 4 : 6) - static_cast<std::int64_t>(start);
  // A negative or oversized count is clamped to the rest of the name.
  const std::size_t take =
      count < 0 || static_cast<std::size_t>(count) > remaining ? remaining : static_cast<std::size_t>(count);
  const std::uint32_t number = ParseUnsigned32(name.Sub(start, take));
  return number == 1 ? 1252 : number;
}

// Tries three sources in order: an SQL_ collation name parsed locally, the server's
// CollationProperty for other names, then the ANSI code page of the database locale. DB2, or a
// locale query that yields nothing, gives 0 (unknown).
std::uint32_t GetDatabaseCodePage(DatabaseConnection& connection) {
  if (connection.Kind() == DatabaseKind::DB2) return 0;

  AutoUString<UTF8> collation;
  {
    OdbcStatement statement(connection);
    statement.ExecDirect(kCollationSql);
    if (statement.Fetch()) {
      collation = statement.GetText(1);
      if (StartsWith(collation.Range_(), LiteralRange("SQL_"))) return CodePageFromSqlCollationName(collation.Range_());
    }
  }
  {
    // collation is still empty here if the first query returned no row, and the lookup runs with
    // it anyway.
    SQLBindCharParameter<kCollationNameCharacters> name;
    std::int32_t codePage = 0;
    OdbcLength indicator = 0;
    OdbcStatement statement(connection);
    BindInt32Column(statement, 1, codePage, indicator);
    name.Bind(statement, 1, collation.Range_(), false);
    statement.ExecDirect(kCollationCodePageSql);
    // A name the server does not know gives NULL: the locale decides then.
    if (statement.Fetch() && indicator != SQL_NULL_DATA) return static_cast<std::uint32_t>(codePage);
  }
  std::int32_t lcid = 0;
  OdbcLength indicator = 0;
  OdbcStatement statement(connection);
  BindInt32Column(statement, 1, lcid, indicator);
  statement.ExecDirect(kLocaleIdSql);
  if (!statement.Fetch() || indicator == SQL_NULL_DATA) return 0;
  return AnsiCodePageOfLocale(lcid);
}

// Passes when the database code page is unknown (0) or matches the application's, or when the
// application runs in UTF-8 without DEBUG_CODEPAGE. For example, application 65001 against
// database 1252 passes, but DEBUG_CODEPAGE=65001 against 1252 fails.
void CheckDatabaseCodePage(DatabaseConnection& connection) {
  const bool overridden = std::getenv("DEBUG_CODEPAGE") != nullptr;
  const std::uint32_t application = GetApplicationCodePage();
  const std::uint32_t database = GetDatabaseCodePage(connection);
  if (database == 0 || database == application) return;
  if (!overridden && application == WindowsPlatform::CP_UTF8) return;
  throw ODBCException(Format2("The code page of this application ({clientcodepage}) does not match the code page of "
                              "the database ({databasecodepage}).",
                              FormatUnsigned32(application, 1).Range(), FormatUnsigned32(database, 1).Range()));
}

DatabaseVersion GetDatabaseVersion(DatabaseConnection& connection) {
  const AutoUString<UTF8> text = ReadVersionText(connection);
  if (!upgradeTested.load()) {
    // The upgrade field is read only on the first call in the process. A missing field (NULL)
    // means the upgrade completed.
    upgradeComplete = FindAdminFieldByNumber(connection, kPreviousUpgradeNotCompleted, true).IsNull();
    upgradeTested = true;
  }
  // The version text is read before this test, so a database without DBINFO is reported as not
  // initialized first.
  if (!upgradeComplete.load()) throw DatabasePartiallyUpgraded();
  return ParseDatabaseVersion(text.Range_());
}

// The next GetDatabaseVersion reads the admin field again.
void ForgetPartialUpgradeTest() {
  upgradeTested = false;
  upgradeComplete = false;
}

void CheckDatabaseVersion(DatabaseConnection& connection) {
  const DatabaseVersion version = GetDatabaseVersion(connection);
  const DatabaseVersion& required = RequiredDatabaseVersion();
  if (version.Major != required.Major || version.Minor != required.Minor)
    throw BadDatabaseVersion(version.Major, version.Minor, version.Text.Range_());
}

// The action site is the LOCAL_OBJECT_DEFS row with ID 0, and exactly one such row must exist. The
// bound creation time is not otherwise used.
void CheckActionSiteExists(DatabaseConnection& connection) {
  SQL_TIMESTAMP_STRUCT creation{};
  OdbcLength indicator = 0;
  OdbcStatement statement(connection);
  BindTimestampColumn(statement, 1, creation, indicator);
  statement.ExecDirect(kActionSiteSql);
  if (!statement.Fetch()) throw NoActionSiteFound();
  if (statement.Fetch()) throw ExceptionPL(LiteralRange("A database query unexpectedly returned too many results."));
}

// Requires at least one DBINFO row and returns the first row's InstallationTime.
DateTime GetInstallationTime(DatabaseConnection& connection) {
  SQL_TIMESTAMP_STRUCT installed{};
  OdbcLength indicator = 0;
  OdbcStatement statement(connection);
  BindTimestampColumn(statement, 1, installed, indicator);
  statement.ExecDirect(kInstallationTimeSql);
  if (!statement.Fetch()) throw NothingReturnedFromQuery();
  return TimestampToDateTime(installed);
}
