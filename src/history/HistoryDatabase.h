#pragma once

// The history database "Ostrel.db": its connection, its CONFIG table with the schema version under
// the key DBVer, and the upgrade of the previous version.

#include "foundation/Exception.h"
#include "platform/SQLiteDatabase.h"
#include "text/TextRange.h"

// A history database this tool cannot use: another schema version, or none recorded.
class BadDBVer : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};

inline constexpr char kHistorySchemaVersion[] = "4";
inline constexpr char kUpgradableHistorySchemaVersion[] = "3";

// The process's holder of the history database, owned by the program entry for the whole run.
struct OTGlobal {
  SQLiteDatabase Database;

  // Opens the database (created when missing), creates CONFIG in a file that has none, and checks
  // or upgrades the schema version. verbose adds debug lines to an upgrade.
  void InitializeConfig(TextRange databasePath, bool verbose);
  // Records the current schema version.
  void WriteConfigValue();
};

// The version check of a database whose CONFIG table exists; BadDBVer for one it cannot use.
void UpgradeDatabase(SQLiteDatabase& db, bool verbose);
// Writes DBVer = "4", inserting the row when there is none.
void WriteConfigValue(SQLiteDatabase& db);
// The SITES change of the upgrade from version 3: the column OtherSite.
void UpgradeSitesTable(SQLiteDatabase& db, bool verbose);
