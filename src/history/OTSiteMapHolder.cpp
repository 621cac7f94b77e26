/*
 * Keeps the process-wide site map, keyed by URL, and moves it between memory and the SITES, tovrel
 * and URL tables of one SQLite file. OpenDatabase must run first. LoadFromDB with sitesOnly then
 * merges SITES rows into Sites through PutLoadedSite, giving each loaded site flag "N". A later
 * call without sitesOnly loads the content of download sites and the URL map. SaveToDB writes
 * rows, removes Deleted sites, rewrites changed content and prunes and saves the URL map in one
 * exclusive transaction. It clears Changed and ContentChanged only after commit. LastSiteId is the
 * shared counter from which AddSite and PutLoadedSite draw new SiteIds.
 */
#include "history/OTSiteMapHolder.h"

#include <stdexcept>
#include <string>

#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "history/ContentStore.h"
#include "history/DefaultSiteAddresses.h"
#include "history/HistoryConsole.h"
#include "history/HistoryLog.h"
#include "history/UrlMap.h"
#include "text/ChecksumName.h"
#include "text/ShownText.h"

namespace {

// OtherSite has the same NOT NULL DEFAULT 0 as the upgrade's alter, so new and upgraded files
// share one column shape.
constexpr char kSitesTableText[] =
    "create table if not exists SITES ( \tURL\t\t\tTEXT NOT NULL PRIMARY KEY, \tSITEID\t\tINTEGER NOT NULL, "
    "\tSiteName\tTEXT, \tVersion\t\tINTEGER, \tGatherDate\tTEXT,  WebUISite   INTEGER,  OtherSite   INTEGER NOT "
    "NULL DEFAULT 0 )";
// No two rows may share a SITEID.
constexpr char kSitesIndexText[] = "create unique index if not exists ix_siteid on SITES ( SITEID )";

bool SiteMapFlagIs(const SiteEntry& entry, const char* flag) { return entry.Flag.Range_() == CStringRange(flag); }

// "A", "D" and "R": the sites whose files are downloaded. "R" is stored as "A", but a map built
// elsewhere may still carry it.
bool SiteMapIsDownloadFlag(const SiteEntry& entry) {
  // "G", "Q" and "N" sites are gathered or ignored but never downloaded.
  return SiteMapFlagIs(entry, kSiteFlagGatherDownload) || SiteMapFlagIs(entry, kSiteFlagDownloadOnly) ||
         SiteMapFlagIs(entry, kSiteFlagForceGatherDownload);
}

// Reads one value of a SITES row. A stored integer that the value cannot hold (a damaged file, or one
// written by another program) is refused alone, with a message that names it and its site; the value
// is then `fallback`, and the rest of the row and the other rows still load.
template <class T, class Read>
T SiteMapRowValue(SQLiteStatement& select, int column, const char* field, TextRange url, TextRange name, T fallback,
                  Read read) {
  try {
    // read narrows the stored integer; only std::out_of_range from it is caught, and any other
    // exception leaves the row load.
    return read(SQLiteStatement::ColumnInt64(select, column));
  } catch (const std::out_of_range&) {
    // The column is read again only to show the refused value in full.
    GetHistoryConsole().Message(
        Format4("The history holds {value} as the {field} of the site [{name}] at {url}; that is out of range and "
                "is not used.",
                FormatSigned64(SQLiteStatement::ColumnInt64(select, column), 1).Range(), CStringRange(field),
                ShownText(name).Range_(), ShownText(url).Range_())
            .Range_());
    return fallback;
  }
}

}  // namespace

OTSiteMapHolder& OTSiteMapHolder::Instance() {
  // A function-local static: built on the first call, then the same object for the whole run.
  static OTSiteMapHolder holder;
  return holder;
}

// With LastSiteId at 0, the support site takes SiteId 1.
OTSiteMapHolder::OTSiteMapHolder() { AddSupportSite(); }

void OTSiteMapHolder::AddSupportSite() {
  AddSite(DefaultSiteAddresses().supportSiteGather.Range_(), CStringRange(kSupportSiteName),
          CStringRange(kSiteFlagGatherDownload), false);
}

bool OTSiteMapHolder::AddSite(TextRange url, TextRange name, TextRange flag, bool webUISite) {
  const auto place = Sites.lower_bound(url);
  // lower_bound gives the first key not less than url; if url is not less than that key either,
  // the two are equivalent under URLLess and the URL is already held.
  if (place != Sites.end() && !URLLess(url, place->first.Range_())) {
    // The web-console mark is only ever set here, never cleared.
    if (webUISite) place->second.WebUISite = true;
    return false;
  }
  SiteEntry entry;
  // Pre-increment: with LastSiteId 3, the new site gets 4 and LastSiteId becomes 4.
  entry.SiteId = ++LastSiteId;
  entry.Name.Assign(name);
  entry.Flag.Assign(flag);
  entry.WebUISite = webUISite;
  // The hint from lower_bound saves a second search.
  Sites.emplace_hint(place, CompactText(url), std::move(entry));
  return true;
}

bool OTSiteMapHolder::HasNoSites() const {
  if (Sites.empty()) return true;
  // URLsEquivalent lets another spelling of the support URL still count as "no sites".
  return Sites.size() == 1 &&
         URLsEquivalent(Sites.begin()->first.Range_(), DefaultSiteAddresses().supportSiteGather.Range_());
}

bool OTSiteMapHolder::HasSitesToGather() const {
  // Loaded is set only when LoadFromDB reads a SITES row, so before that even the support site's
  // "A" does not count.
  if (!Loaded) return false;
  for (const auto& [url, entry] : Sites) {
    // Only the gather flags count here; "D" and "N" do not.
    if (SiteMapFlagIs(entry, kSiteFlagGatherDownload) || SiteMapFlagIs(entry, kSiteFlagGatherOnly) ||
        SiteMapFlagIs(entry, kSiteFlagForceGatherDownload) || SiteMapFlagIs(entry, kSiteFlagForceGatherOnly))
      return true;
  }
  return false;
}

void OTSiteMapHolder::SetContentFilter(const ::ContentFilter& filter) { ContentFilter = filter; }

void CreateSitesTable(SQLiteDatabase& db) {
  SQLiteDatabase::Execute(db, kSitesTableText);
  // The index needs the table, so the order matters.
  SQLiteDatabase::Execute(db, kSitesIndexText);
}

void OTSiteMapHolder::OpenDatabase(TextRange databasePath, bool debug) {
  const std::string path(databasePath.begin(), databasePath.end());
  Database = SQLiteDatabase::OpenReadWrite(path.c_str());
  SQLiteDatabase::SetBusyTimeout(Database, 2147483647);
  // Each statement uses "if not exists", so opening an existing file leaves its tables and rows as
  // they are.
  CreateSitesTable(Database);
  if (debug) HistoryLog("debug", {LiteralRange("Initializing SQLite for tovrel")});
  CreateTovrelsTable(Database);
  if (debug) HistoryLog("debug", {LiteralRange("Initializing SQLite for file")});
  CreateUrlsTable(Database);
}

void OTSiteMapHolder::PutLoadedSite(TextRange url, TextRange name, std::uint32_t siteId, std::int32_t version,
                                    const NullOr<std::int64_t>& gatherDate, bool webUISite, bool otherSite) {
  SiteEntry entry;
  // A URL already held, such as the support site with SiteId 1, keeps its own id over the stored
  // one; a new URL with stored id 0 draws the next LastSiteId.
  const auto found = Sites.find(url);
  if (found == Sites.end()) {
    ++AddedCount;
    entry.SiteId = siteId != 0 ? siteId : ++LastSiteId;
  } else {
    entry.SiteId = found->second.SiteId != 0 ? found->second.SiteId : siteId;
  }
  entry.Name.Assign(name);
  // Every loaded site starts ignored; the site list file sets the real flags later.
  entry.Flag.Assign(CStringRange(kSiteFlagIgnore));
  entry.Version = version;
  entry.GatherDate = gatherDate;
  entry.WebUISite = webUISite;
  entry.OtherSite = otherSite;
  if (found == Sites.end()) {
    Sites.emplace(CompactText(url), std::move(entry));
  } else {
    // The whole entry is replaced, so a held site loses its earlier flag, tovrels and content
    // marks.
    found->second = std::move(entry);
  }
}

void OTSiteMapHolder::LoadFromDB(bool sitesOnly, bool verbose, bool debug, bool allSites) {
  HistoryConsole& console = GetHistoryConsole();
  if (sitesOnly) {
    HistoryLog("debug", {LiteralRange("Loading Only Site information...")});
    SQLiteStatement select = SQLiteDatabase::Prepare(
        Database, "select URL, SITEID, SiteName, Version, GatherDate, WebUISite, OtherSite from SITES ", -1);
    SQLiteCursor cursor(select);
    while (cursor.Step() == kSQLiteRow) {
      const AutoUString<UTF8> url(SQLiteStatement::ColumnText(select, 0));
      const std::uint32_t siteId = SQLiteStatement::ColumnUInt32(select, 1);
      const AutoUString<UTF8> name(SQLiteStatement::ColumnText(select, 2));
      // A version refused counts as a site never gathered: its next gather fetches it whole.
      const std::int32_t version = SiteMapRowValue(select, 3, "version", url.Range_(), name.Range_(), std::int32_t{0},
                                                   SQLiteNarrowInt32);
      NullOr<std::int64_t> gatherDate;
      // A NULL gather date stays empty. A stored value is in seconds and held in microseconds, so
      // 90 becomes 90000000; SaveToDB divides it back.
      if (SQLiteStatement::ColumnType(select, 4) != kSQLiteNullColumn)
        gatherDate = SiteMapRowValue(select, 4, "gather date", url.Range_(), name.Range_(), NullOr<std::int64_t>(),
                                     [](std::int64_t seconds) {
                                       return NullOr<std::int64_t>(SQLiteSecondsToMicroseconds(seconds));
                                     });
      const bool webUISite = SQLiteStatement::ColumnInt64(select, 5) != 0;
      const bool otherSite = SQLiteStatement::ColumnInt64(select, 6) != 0;
      // Raised before PutLoadedSite, so ids drawn afterwards start above every stored id read so
      // far.
      if (siteId > LastSiteId) LastSiteId = siteId;
      PutLoadedSite(url.Range_(), name.Range_(), siteId, version, gatherDate, webUISite, otherSite);
      Loaded = true;
    }
    HistoryLog("debug", {LiteralRange("Site information Loaded.")});
    return;
  }
  HistoryLog("debug", {LiteralRange("Loading Site Content information...")});
  if (verbose) console.Line(LiteralRange("Loading tovrel and file information..."));
  for (auto& [url, entry] : Sites) {
    // Sites never gathered (Version 0 or less) have no content to load; without allSites, only
    // download sites load.
    if (!(allSites || SiteMapIsDownloadFlag(entry)) || entry.Version <= 0) continue;
    if (debug) HistoryLog("debug", {LiteralRange("Loading contents of "), entry.Name.Range_()});
    LoadTovrels(Database, entry.SiteId, debug, entry.Tovrels, entry.FilterValues.Made());
  }
  HistoryLog("debug", {LiteralRange("Loading URL information...")});
  // The URL map loads after the tovrels of every chosen site.
  GetUrlMapManager().Load(Database);
  HistoryLog("debug", {LiteralRange("Loaded.")});
  if (verbose) console.Line(LiteralRange("Tovrel and file information loaded."));
}

void OTSiteMapHolder::SaveToDB(bool withContent, bool debug) {
  HistoryLog("debug", {LiteralRange(">>OTSiteMapHolder::SaveToDB")});
  SQLiteTransaction transaction(Database, SQLiteTransaction::Exclusive);
  // SQLite's replace deletes any row that clashes on URL or on the unique SITEID, then inserts. A
  // stale row that held this SiteId under another URL is dropped.
  SQLiteStatement replace = SQLiteDatabase::Prepare(
      Database,
      "replace into SITES ( URL, SITEID, SiteName, Version, GatherDate, WebUISite, OtherSite ) values             "
      "( ?, ?, ?, ?, ?, ?, ? ) ",
      -1);
  SQLiteStatement remove = SQLiteDatabase::Prepare(Database, "delete from SITES where URL = ?", -1);
  for (auto& [url, entry] : Sites) {
    // A Deleted site loses its row and its tovrels in the file, but stays in Sites.
    if (entry.Deleted) {
      SQLiteStatement::BindText(remove, 1, url.Range_());
      SQLiteCursor(remove).Step();
      DeleteSiteTovrels(Database, entry.SiteId);
      continue;
    }
    SQLiteStatement::BindText(replace, 1, url.Range_());
    SQLiteStatement::BindInt64(replace, 2, entry.SiteId);
    SQLiteStatement::BindText(replace, 3, entry.Name.Range_());
    SQLiteStatement::BindInt(replace, 4, entry.Version);
    // Integer division keeps whole seconds: 90500000 µs is stored as 90.
    if (entry.GatherDate)
      SQLiteStatement::BindInt64(replace, 5, *entry.GatherDate / 1000000);
    else
      SQLiteStatement::BindNull(replace, 5);
    SQLiteStatement::BindInt(replace, 6, entry.WebUISite ? 1 : 0);
    SQLiteStatement::BindInt(replace, 7, entry.OtherSite ? 1 : 0);
    SQLiteCursor(replace).Step();
    // Content is rewritten whole: old tovrels deleted, then the held ones saved.
    if (withContent && entry.ContentChanged) {
      HistoryLog("debug", {LiteralRange("Deleting old tovrel info")});
      DeleteSiteTovrels(Database, entry.SiteId);
      HistoryLog("debug", {LiteralRange("Saving new tovrel info")});
      SaveTovrels(Database, entry.Tovrels, entry.SiteId);
      // Cleared once the transaction commits, so a failed save writes the content again.
      SiteEntry* saved = &entry;
      transaction.AfterCommit([saved] { saved->ContentChanged = false; });
    }
  }
  if (withContent) {
    OTUrlMapManager& urls = GetUrlMapManager();
    // With a file list in use, the URL map is saved without marking or pruning.
    if (!urls.UsingFileList) {
      // Marks are cleared before MarkUsedUrl sets them, so RemoveUnreferenced keeps only URLs that
      // present records use.
      urls.ClearUsedMarks();
      const std::uint32_t used = MarkUsedUrl(debug);
      HistoryLog("debug", {LiteralRange("Used URL="), FormatUnsigned32(used, 1).Range()});
      urls.RemoveUnreferenced(Database, debug);
    }
    urls.save(Database, transaction);
  }
  // Changed stays set if the commit does not happen, so NeedsSave still reports work.
  transaction.AfterCommit([this] { Changed = false; });
  transaction.Commit();
  HistoryLog("debug", {LiteralRange("<<OTSiteMapHolder::SaveToDB")});
}

bool OTSiteMapHolder::NeedsSave() const {
  // A fresh history has no rows to load, so Loaded says nothing about whether the map changed.
  if (Changed) return true;
  for (const auto& [url, entry] : Sites)
    if (entry.ContentChanged) return true;
  // With no site-level change, a dirty URL map alone still needs a save.
  return GetUrlMapManager().Dirty;
}

void OTSiteMapHolder::DeleteAllSites() {
  {
    // The file is emptied in one transaction before memory is touched; a failure there leaves
    // Sites as it was.
    SQLiteTransaction transaction(Database, SQLiteTransaction::Exclusive);
    {
      SQLiteStatement remove = SQLiteDatabase::Prepare(Database, "delete from SITES", -1);
      SQLiteCursor(remove).Step();
    }
    DeleteAllTovrels(Database);
    GetUrlMapManager().DeleteAll(Database);
    transaction.Commit();
  }
  Sites.clear();
  ContentFilter.reset();
  // Reset so the support site re-added next takes SiteId 1 again.
  LastSiteId = 0;
  AddSupportSite();
}

std::uint32_t OTSiteMapHolder::MarkFilesFordownload(const DownloadCache& cache, bool verbose, bool debug) {
  if (debug) HistoryLog("debug", {LiteralRange(">>OTSiteMapHolder::MarkFilesFordownload")});
  const ::ContentFilter noFilter;
  // Without a set filter, a default-constructed one is used.
  const ::ContentFilter& filter = ContentFilter ? *ContentFilter : noFilter;
  std::uint32_t sites = 0;
  std::uint32_t records = 0;
  std::uint32_t filtered = 0;
  std::uint32_t total = 0;
  for (const auto& [url, entry] : Sites) {
    if (!SiteMapIsDownloadFlag(entry)) continue;
    ++sites;
    if (debug) HistoryLog("debug", {LiteralRange("Site: "), entry.Name.Range_()});
    for (const TovrelRecord& record : entry.Tovrels) {
      ++records;
      if (debug) HistoryLog("debug", {LiteralRange(" checking filter: "), record.Title.Range_()});
      if (!MatchContentFilter(record, filter, debug)) continue;
      ++filtered;
      if (debug) HistoryLog("debug", {LiteralRange(" applicable tovrel: "), record.Title.Range_()});
      // Each record that passes the filter adds its own count of needed downloads.
      total += record.CountNeededDownloads(cache, verbose, debug);
    }
  }
  if (debug)
    HistoryLog("debug", {LiteralRange("<<OTSiteMapHolder::MarkFilesFordownload, total files="),
                         FormatUnsigned32(total, 1).Range()});
  HistoryConsole& console = GetHistoryConsole();
  // Reported whatever verbose says, since a download with nothing to download is worth telling.
  if (sites == 0) {
    console.Line(LiteralRange("Download requested, but no sites flagged for download."));
  } else if (verbose) {
    console.Line(Format3("Number of sites = {sites}, tovrels = {cnt}, filtered = {cntF}.",
                         FormatUnsigned32(sites, 1).Range(), FormatUnsigned32(records, 1).Range(),
                         FormatUnsigned32(filtered, 1).Range())
                     .Range_());
  }
  return total;
}

std::uint32_t OTSiteMapHolder::MarkUsedUrl(bool debug) {
  if (debug) HistoryLog("debug", {LiteralRange(">>OTSiteMapHolder::MarkUsedUrl")});
  std::uint32_t total = 0;
  for (const auto& [url, entry] : Sites) {
    // Same skips as the save: never-gathered and Deleted sites contribute no used URLs.
    if (entry.Version <= 0 || entry.Deleted) continue;
    if (debug) HistoryLog("debug", {LiteralRange("Site: "), entry.Name.Range_()});
    for (const TovrelRecord& record : entry.Tovrels) total += record.MarkUsedUrls();
    HistoryLog("debug", {LiteralRange("Tovrel count = "),
                         FormatUnsigned64(entry.Tovrels.size(), 1).Range()});
  }
  if (debug) HistoryLog("debug", {LiteralRange("<<OTSiteMapHolder::MarkUsedUrl")});
  return total;
}

AutoUString<UTF8> SiteFolderName(const SiteEntry& entry, TextRange url) {
  // A site with SiteId 12 gets the folder "12"; only SiteId 0 falls back to the URL's checksum
  // name.
  if (entry.SiteId != 0) return AutoUString<UTF8>(FormatUnsigned32(entry.SiteId, 1).Range());
  return ChecksumName(LiteralRange("u"), url);
}
