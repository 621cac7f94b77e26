/*
 * Opens the history database, gives a new file its CONFIG table with the schema version, and
 * checks or upgrades the version of an existing file. InitializeConfig decides by whether CONFIG
 * exists: a new file gets CONFIG and its DBVer row in one exclusive transaction, and an existing
 * one goes to UpgradeDatabase. UpgradeDatabase reads every DBVer row first and passes over those
 * equal to kHistorySchemaVersion. It throws BadDBVer for any other version except
 * kUpgradableHistorySchemaVersion. That version gets SITES.OtherSite and a rewritten DBVer in one
 * exclusive transaction. A CONFIG holding no DBVer row also throws BadDBVer.
 */
#include "history/HistoryDatabase.h"

#include <string>
#include <vector>

#include "foundation/Format.h"
#include "history/HistoryConsole.h"
#include "history/HistoryLog.h"

namespace {

// A key/value table of texts; the tabs only lay out the SQL, and "if not exists" makes a second
// run harmless.
constexpr char kConfigTableText[] = "create table if not exists CONFIG ( \tkey\t\tTEXT, \tvalue\tTEXT )";

// Whether SITES already has the column (an upgrade stopped after its column change) or has no
// table at all (the site map creates it whole later); either way there is nothing to add.
bool HistorySitesNeedOtherSite(SQLiteDatabase& db) {
  SQLiteStatement table = SQLiteDatabase::Prepare(
      db, "select count(*) from sqlite_master where type='table' and name='SITES'", -1);
  {
    SQLiteCursor cursor(table);
    // No SITES table: count 0 gives false, so no alter runs against a table that is not there.
    if (cursor.Step() != kSQLiteRow || SQLiteStatement::ColumnInt64(table, 0) == 0) return false;
  }
  SQLiteStatement column = SQLiteDatabase::Prepare(
      db, "select count(*) from pragma_table_info('SITES') where name = 'OtherSite' collate nocase", -1);
  SQLiteCursor cursor(column);
  // True only when SITES exists and has no OtherSite column; nocase also finds a column spelled
  // "othersite", since SQLite column names ignore case.
  return cursor.Step() == kSQLiteRow && SQLiteStatement::ColumnInt64(column, 0) == 0;
}

}  // namespace

void OTGlobal::InitializeConfig(TextRange databasePath, bool verbose) {
  const std::string path(databasePath.begin(), databasePath.end());
  Database = SQLiteDatabase::OpenReadWrite(path.c_str());
  // The largest 32-bit int as the busy timeout, so a locked file makes this connection wait rather
  // than fail at once.
  SQLiteDatabase::SetBusyTimeout(Database, 2147483647);
  bool exists = false;
  {
    SQLiteStatement count = SQLiteDatabase::Prepare(
        Database, "select count(*) from sqlite_master where type='table' and name='CONFIG'", -1);
    SQLiteCursor cursor(count);
    cursor.Step();
    exists = SQLiteStatement::ColumnUInt32(count, 0) != 0;
  }
  // An existing file is only checked or upgraded here; CONFIG is not recreated and no version is
  // written unless an upgrade runs.
  if (exists) {
    HistoryLog("debug", {LiteralRange("CONFIG table exists")});
    UpgradeDatabase(Database, verbose);
    return;
  }
  HistoryLog("debug", {LiteralRange("No CONFIG table exists. Initializing...")});
  // Exclusive, so no other connection sees CONFIG before its DBVer row is written.
  SQLiteTransaction transaction(Database, SQLiteTransaction::Exclusive);
  SQLiteDatabase::Execute(Database, kConfigTableText);
  // On the just-created, empty table this always takes the insert branch.
  WriteConfigValue();
  transaction.Commit();
}

// Forwards to the free function with this holder's connection.
void OTGlobal::WriteConfigValue() { ::WriteConfigValue(Database); }

void WriteConfigValue(SQLiteDatabase& db) {
  SQLiteStatement select = SQLiteDatabase::Prepare(db, "SELECT value FROM CONFIG where key='DBVer'", -1);
  SQLiteCursor cursor(select);
  // Done on the first step means no DBVer row. Otherwise the update below rewrites every DBVer
  // row, so duplicate rows all end up holding the current version.
  if (cursor.Step() == kSQLiteDone) {
    HistoryLog("debug", {LiteralRange("inserting config")});
    SQLiteStatement insert = SQLiteDatabase::Prepare(db, "insert into CONFIG ( key, value ) values( ?, ? ) ", -1);
    SQLiteStatement::BindText(insert, 1, LiteralRange("DBVer"));
    SQLiteStatement::BindText(insert, 2, CStringRange(kHistorySchemaVersion));
    // A temporary cursor steps the statement once to run it.
    SQLiteCursor(insert).Step();
  } else {
    HistoryLog("debug", {LiteralRange("updating config")});
    SQLiteStatement update = SQLiteDatabase::Prepare(db, "UPDATE CONFIG SET value=? where key=? ", -1);
    SQLiteStatement::BindText(update, 1, CStringRange(kHistorySchemaVersion));
    SQLiteStatement::BindText(update, 2, LiteralRange("DBVer"));
    SQLiteCursor(update).Step();
  }
}

void UpgradeSitesTable(SQLiteDatabase& db, bool verbose) {
  if (verbose) HistoryLog("debug", {LiteralRange("Upgrade Site information")});
  // SQLite requires a non-null default when adding a NOT NULL column; existing rows get 0.
  SQLiteDatabase::Execute(db, "alter table SITES Add Column OtherSite INTEGER NOT NULL DEFAULT 0");
  if (verbose) HistoryLog("debug", {LiteralRange(" Site information upgrade complete.")});
}

void UpgradeDatabase(SQLiteDatabase& db, bool verbose) {
  // The version rows are read first, so that the upgrade does not write under an open read.
  std::vector<std::string> versions;
  {
    SQLiteStatement select = SQLiteDatabase::Prepare(db, "select value from CONFIG where key='DBVer'", -1);
    SQLiteCursor cursor(select);
    while (cursor.Step() == kSQLiteRow) versions.push_back(SQLiteStatement::ColumnText(select, 0).Str());
  }
  const TextRange current = CStringRange(kHistorySchemaVersion);
  HistoryConsole& console = GetHistoryConsole();
  // Each row is handled on its own. Rows "4","3": the first is passed over and the second
  // upgrades. Rows "3","3": both upgrade, and on the second pass HistorySitesNeedOtherSite returns
  // false, so only the version is rewritten.
  for (const std::string& version : versions) {
    const TextRange value = StringRange(version);
    HistoryLog("debug", {LiteralRange("DB Ver="), value});
    if (Equals(value, current)) continue;
    // Any other value, for example "2" or "5", stops the tool.
    if (!Equals(value, CStringRange(kUpgradableHistorySchemaVersion))) {
      HistoryLog("critical", {LiteralRange("DB Version "), value, LiteralRange(" different from expected "), current});
      throw BadDBVer(Format2("Ostrel tool expects history database of version '{expectedVersion}' but the database "
                             "version is '{actualVersion}'. Ostrel Tool will now exit.{_crlf}Please delete .db files "
                             "and try again from creating site list.",
                             current, value));
    }
    console.Line(LiteralRange("Begin DB Upgrade."));
    HistoryLog("debug", {LiteralRange("Upgrade DB from version "), value, LiteralRange(" to "), current});
    // The column change and the new version commit together, and a repeated upgrade skips a column
    // that is already there, so an interrupted upgrade can run again.
    SQLiteTransaction transaction(db, SQLiteTransaction::Exclusive);
    // The check runs inside the transaction, so the alter and the version write form one unit.
    if (HistorySitesNeedOtherSite(db)) UpgradeSitesTable(db, verbose);
    WriteConfigValue(db);
    transaction.Commit();
    console.Line(LiteralRange("DB Upgrade completed."));
  }
  // Checked after the loop, which does nothing for an empty list; CONFIG without any DBVer row is
  // refused.
  if (versions.empty()) {
    HistoryLog("critical", {LiteralRange("No DB Version in Ostrel.db")});
    console.Message(
        Format0("No DB Version information, cannot continue.{_crlf}Please delete .db files and try again.").Range_());
    throw BadDBVer(LiteralRange("The DB has no version information."));
  }
}
