/*
 * Stores each site's content records in TOVRELS, and their file references through the TOVRELURLS
 * reader and writer, and loads them back. Loading turns NULL columns into empty NullOr texts and
 * stored seconds into a DateTime. It then feeds each record's texts to the site's FilterValues
 * before appending the record. Saving binds every column of each record into one prepared replace
 * statement, so a row with the same SiteId and TovrelId is overwritten. Both directions handle the
 * plain file references first and the manual ones second.
 */
#include "history/ContentStore.h"

#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "history/ContentFilter.h"
#include "history/HistoryConsole.h"
#include "history/HistoryLog.h"
#include "history/TovrelRecord.h"
#include "history/UrlMap.h"
#include "platform/SQLiteDatabase.h"

namespace {

// A NULL column gives an empty NullOr, which keeps a missing value apart from an empty text.
NullOr<AutoUString<UTF8>> ContentStoreOptionalText(SQLiteStatement& statement, int column) {
  if (SQLiteStatement::ColumnType(statement, column) == kSQLiteNullColumn) return NullOr<AutoUString<UTF8>>();
  return NullOr<AutoUString<UTF8>>(AutoUString<UTF8>(SQLiteStatement::ColumnText(statement, column)));
}

// The counterpart of ContentStoreOptionalText: an empty NullOr is stored as SQL NULL, so it loads
// back empty.
void ContentStoreBindOptional(SQLiteStatement& statement, int index, const NullOr<AutoUString<UTF8>>& text) {
  if (text)
    SQLiteStatement::BindText(statement, index, text->Range_());
  else
    SQLiteStatement::BindNull(statement, index);
}

// Product and product family go in as phrases or whole values; the other texts are split into
// words by FilterValues' adders.
void ContentStoreAddValues(const TovrelRecord& record, FilterValues& values) {
  if (record.Product) values.AddProductText(record.Product->Range_());
  if (record.ProductFamily) values.AddProductFamilyText(record.ProductFamily->Range_());
  if (record.CveId) values.AddCveText(record.CveId->Range_());
  if (record.Source) values.AddSourceText(record.Source->Range_());
  if (record.SourceId) values.AddSourceIdText(record.SourceId->Range_());
  if (record.Category) values.AddCategoryText(record.Category->Range_());
  if (record.Severity) values.AddSeverityText(record.Severity->Range_());
}

}  // namespace

void CreateTovrelsTable(SQLiteDatabase& db) {
  // Both statements use "if not exists", so creating the tables again on an existing database
  // changes nothing.
  SQLiteDatabase::Execute(
      db,
      "create table if not exists TOVRELS (     SiteId\t\t\tINTEGER NOT NULL,     TovrelId\t\tINTEGER NOT NULL, \t "
      "Title\t\t\tTEXT NOT NULL,     Category\t\tTEXT,     Source\t\t\tTEXT,     SourceId\t\tTEXT,     "
      "Severity\t\tTEXT,     CveId\t\t\tTEXT,     Product\t\tTEXT,     ProductFamily\tTEXT,     "
      "ModifiedTime\tTEXT, \t Corrupt\t\tINTEGER NOT NULL, \t Superseded\t\tINTEGER NOT NULL,     "
      "PRIMARY KEY ( SiteId, TovrelId ) )");
  SQLiteDatabase::Execute(db, "create unique index if not exists ix_tovrels on TOVRELS ( SiteId, TovrelId )");
  CreateTovrelUrlsTable(db);
}

void LoadTovrels(SQLiteDatabase& db, std::uint32_t siteId, bool debug, std::vector<TovrelRecord>& records,
                 FilterValues& values) {
  {
    // Looking the table up in sqlite_master first lets a database without TOVRELS be reported, and
    // records and values stay untouched. The block ends this statement before the main query is
    // prepared.
    SQLiteStatement exists =
        SQLiteDatabase::Prepare(db, "select * From sqlite_master where type='table' and name='TOVRELS' ", -1);
    SQLiteCursor cursor(exists);
    if (cursor.Step() != kSQLiteRow) {
      HistoryLog("critical",
                 {LiteralRange("Tovrel table does not exist. Nothing to load. "), FormatUnsigned32(siteId, 1).Range()});
      GetHistoryConsole().Message(LiteralRange("Tovrel table does not exist. Nothing to load."));
      return;
    }
  }
  SQLiteStatement select = SQLiteDatabase::Prepare(
      db,
      "select TovrelId, Title, Category, Source, SourceId, Severity, CveId, Product, ProductFamily, ModifiedTime, "
      "Corrupt, Superseded From TOVRELS where SiteId = ? ",
      -1);
  // The unsigned 32-bit site ID fits in a 64-bit parameter without changing sign.
  SQLiteStatement::BindInt64(select, 1, siteId);
  TovrelFileRefReader fileRefs(db);
  std::uint32_t loaded = 0;
  {
    SQLiteCursor cursor(select);
    while (cursor.Step() == kSQLiteRow) {
      TovrelRecord record;
      record.TovrelId = SQLiteStatement::ColumnUInt32(select, 0);
      record.Title.Assign(SQLiteStatement::ColumnText(select, 1));
      record.Category = ContentStoreOptionalText(select, 2);
      record.Source = ContentStoreOptionalText(select, 3);
      record.SourceId = ContentStoreOptionalText(select, 4);
      record.Severity = ContentStoreOptionalText(select, 5);
      record.CveId = ContentStoreOptionalText(select, 6);
      record.Product = ContentStoreOptionalText(select, 7);
      record.ProductFamily = ContentStoreOptionalText(select, 8);
      // ModifiedTime is stored in whole seconds and widened to microseconds here; SaveTovrels
      // divides by 1,000,000, so 1,500,000 µs is saved as 1 and loads back as 1,000,000.
      if (SQLiteStatement::ColumnType(select, 9) != kSQLiteNullColumn)
        record.ModifiedTime =
            DateTime(SQLiteSecondsToMicroseconds(SQLiteStatement::ColumnInt64(select, 9)), TimeZoneOffset());
      record.Corrupt = SQLiteStatement::ColumnInt32(select, 10) != 0;
      record.Superseded = SQLiteStatement::ColumnInt32(select, 11) != 0;
      // false loads the plain file references and true the manual ones, the same flags SaveTovrels
      // writes with.
      fileRefs.Load(siteId, record.TovrelId, false, record.Files);
      fileRefs.Load(siteId, record.TovrelId, true, record.ManualFiles);
      ContentStoreAddValues(record, values);
      // Records are appended, so whatever the vector already held stays in front of them.
      records.push_back(std::move(record));
      ++loaded;
    }
  }
  if (debug) HistoryLog("debug", {LiteralRange(" tovrels loaded="), FormatUnsigned32(loaded, 1).Range()});
}

void SaveTovrels(SQLiteDatabase& db, const std::vector<TovrelRecord>& records, std::uint32_t siteId) {
  SQLiteStatement replace = SQLiteDatabase::Prepare(
      db,
      "replace into TOVRELS ( SiteId, TovrelId, Title, Category, Source, SourceId, Severity, CveId, Product, "
      "ProductFamily, ModifiedTime, Corrupt, Superseded ) values             (   ?,      ?,        ?,     ? ,       "
      "?,      ?,        ?,        ?,     ?,       ?,             ?,            ?,       ? ) ",
      -1);
  TovrelFileRefWriter fileRefs(db);
  for (const TovrelRecord& record : records) {
    // Every parameter is bound again for each record, NULLs included, so no value of the previous
    // record carries over.
    SQLiteStatement::BindInt64(replace, 1, siteId);
    SQLiteStatement::BindInt64(replace, 2, record.TovrelId);
    SQLiteStatement::BindText(replace, 3, record.Title.Range_());
    ContentStoreBindOptional(replace, 4, record.Category);
    ContentStoreBindOptional(replace, 5, record.Source);
    ContentStoreBindOptional(replace, 6, record.SourceId);
    ContentStoreBindOptional(replace, 7, record.Severity);
    ContentStoreBindOptional(replace, 8, record.CveId);
    ContentStoreBindOptional(replace, 9, record.Product);
    ContentStoreBindOptional(replace, 10, record.ProductFamily);
    if (record.ModifiedTime)
      SQLiteStatement::BindInt64(replace, 11, DateTimeToMicroseconds(*record.ModifiedTime) / 1000000);
    else
      SQLiteStatement::BindNull(replace, 11);
    SQLiteStatement::BindInt(replace, 12, record.Corrupt ? 1 : 0);
    SQLiteStatement::BindInt(replace, 13, record.Superseded ? 1 : 0);
    // A fresh cursor for each record steps the replace once, before that record's file references
    // are written.
    SQLiteCursor(replace).Step();
    fileRefs.Save(siteId, record.TovrelId, false, record.Files);
    fileRefs.Save(siteId, record.TovrelId, true, record.ManualFiles);
  }
}

// The block ends the delete statement before the site's file references are removed.
void DeleteSiteTovrels(SQLiteDatabase& db, std::uint32_t siteId) {
  {
    SQLiteStatement remove = SQLiteDatabase::Prepare(db, "delete from TOVRELS where SiteId = ?", -1);
    SQLiteStatement::BindInt64(remove, 1, siteId);
    SQLiteCursor(remove).Step();
  }
  DeleteSiteTovrelFileRefs(db, siteId);
}

// Clears the rows and file references of every site.
void DeleteAllTovrels(SQLiteDatabase& db) {
  SQLiteDatabase::Execute(db, "delete from TOVRELS");
  DeleteAllTovrelFileRefs(db);
}
