#pragma once

// The content records of the gathered sites in the history database: the table TOVRELS, one row
// per content message of a site, with the file references of each in TOVRELURLS.

#include <cstdint>
#include <vector>

class SQLiteDatabase;
struct FilterValues;
struct TovrelRecord;

// Creates TOVRELS, its index and TOVRELURLS.
void CreateTovrelsTable(SQLiteDatabase& db);
// Appends the site's records with their file references and hands their filter texts to the
// site's values. A database without TOVRELS is reported and loads nothing.
void LoadTovrels(SQLiteDatabase& db, std::uint32_t siteId, bool debug, std::vector<TovrelRecord>& records,
                 FilterValues& values);
// Writes every record of the site and its file references (a row of the same site and ID is
// replaced). Runs inside the caller's transaction.
void SaveTovrels(SQLiteDatabase& db, const std::vector<TovrelRecord>& records, std::uint32_t siteId);
void DeleteSiteTovrels(SQLiteDatabase& db, std::uint32_t siteId);
void DeleteAllTovrels(SQLiteDatabase& db);
