#pragma once

// Opening the management server's database as the server's registry names it, and the checks
// that it is one this tool can use: its code page, its schema version (with no upgrade left half
// done) and its action site.

#include <cstdint>
#include <memory>

#include "Shared/Database/Queries/DatabaseVersion.h"
#include "foundation/DateTime.h"
#include "foundation/Exception.h"
#include "text/TextRange.h"

class DatabaseConnection;
struct ConnectionParameters;

// A stored database password that this machine's key cannot unseal; the message names the setting,
// the settings file and the key file, and says how to store the password again.
class StoredPasswordNotUnsealed : public ExceptionPL, public NonDumpableException {
 public:
  using ExceptionPL::ExceptionPL;
};

// The server's database could not be opened: the message names the data source tried, where its
// name came from (the settings file, or the default when the file has none or there is no file) and
// the driver's error.
class ServerDatabaseNotOpened : public ExceptionPL, public NonDumpableException {
 public:
  using ExceptionPL::ExceptionPL;
};

// The machine key that seals the stored database password cannot be read or made; the message
// names the key file and the system's error.
class MachineKeyNotUsable : public ExceptionPL, public NonDumpableException {
 public:
  using ExceptionPL::ExceptionPL;
};

// The settings file cannot be written where the tool seals a password stored in the clear; the
// message names the file and the system's error.
class SettingsFileNotWritable : public ExceptionPL, public NonDumpableException {
 public:
  using ExceptionPL::ExceptionPL;
};

// The parameters of the data source named under HKEY_LOCAL_MACHINE\Software\Morvex\Dezovuvuve
// Revadu\Database ("DSN", "User", "Password"; QXL_qxenterprise and integrated login by default). A
// password stored in the clear is replaced there by its protected form; a failure to write it
// raises SettingsFileNotWritable. A protected password that does not unseal raises StoredPasswordNotUnsealed;
// a machine key that cannot be read or made, MachineKeyNotUsable.
ConnectionParameters OpenServerDatabase();

// Connects and runs the code-page, version and action-site checks; the connection is closed again
// when one of them raises. A connection the driver refuses raises ServerDatabaseNotOpened.
std::unique_ptr<DatabaseConnection> CheckDatabaseUsable(const ConnectionParameters& parameters);

// The decimal value of DEBUG_CODEPAGE when it is set (NotANumeral, NumeralTooLarge), else GetACP.
std::uint32_t GetApplicationCodePage();
// The code page of the database's default collation; 0 when it cannot be told, and always on DB2.
std::uint32_t GetDatabaseCodePage(DatabaseConnection& connection);
// The code page in a name SQL_<language>_CP<number>_<case>_<accent> or SQL_<language>_CP<number>_BIN;
// "1" stands for 1252. Digits that are none raise NotANumeral.
std::uint32_t CodePageFromSqlCollationName(TextRange name);
// Raises ODBCException when the two code pages differ. A tool whose locale speaks UTF-8 (and has
// no DEBUG_CODEPAGE) takes any database: every text it exchanges with the driver is UTF-16.
void CheckDatabaseCodePage(DatabaseConnection& connection);

// The version in DBINFO (DatabaseNotInitialized when it cannot be read; DatabasePartiallyUpgraded
// while the field PreviousUpgradeNotCompleted exists, asked once per process).
DatabaseVersion GetDatabaseVersion(DatabaseConnection& connection);
// Makes the next GetDatabaseVersion ask for the partial-upgrade field again (tests only).
void ForgetPartialUpgradeTest();
// BadDatabaseVersion unless the first two numbers are those of the required version.
void CheckDatabaseVersion(DatabaseConnection& connection);
// NoActionSiteFound without the action site's object.
void CheckActionSiteExists(DatabaseConnection& connection);
// The installation time in DBINFO; NothingReturnedFromQuery without a row.
DateTime GetInstallationTime(DatabaseConnection& connection);
