/*
 * Holds the process-wide URL map: one record per file, keyed by size and digest, with ordinary
 * files in one map and manual files in a separate map whose keys start "M:". It loads and saves
 * the URLS table, deletes records that no content message uses, resyncs the downloaded flags
 * against the download cache, reads and writes file lists, and turns a content action's download
 * commands into file references and records. Modified decides which records save writes and Dirty
 * whether save runs at all. Used is cleared by ClearUsedMarks, set by each record's MarkUsedUrls
 * and read by RemoveUnreferenced. It also creates and fills the TOVRELURLS table that links
 * messages to their files.
 */
#include "history/UrlMap.h"

#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "content/ActionScriptParser.h"
#include "content/DownloadCommands.h"
#include "content/PrefetchLines.h"
#include "download/DownloadCache.h"
#include "download/DownloadItem.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "foundation/Version.h"
#include "history/HistoryConsole.h"
#include "history/HistoryLog.h"
#include "history/TovrelRecord.h"
#include "http/URL.h"
#include "platform/FileAccess.h"
#include "platform/FileSystem.h"
#include "signing/Digests.h"
#include "text/CharacterSets.h"
#include "text/Codecs.h"
#include "text/ShownText.h"
#include "text/TextFiles.h"
#include "text/TextOperations.h"

namespace {

// The rest of the field after its prefix; empty when the field lacks it.
TextRange UrlMapValue(TextRange field, TextRange prefix) {
  if (field.size() < prefix.size() || TextRange(field.begin(), field.begin() + prefix.size()) != prefix)
    return TextRange();
  return TextRange(field.begin() + prefix.size(), field.end());
}

// Worked example: size "1024" and hash "ab12" give "1024:ab12", the same text that TovrelFileKey
// builds, so keys agree across both.
std::string UrlMapKey(TextRange size, TextRange hash) {
  std::string key(size.begin(), size.end());
  key.push_back(':');
  key.append(hash.begin(), hash.end());
  return key;
}

// Worked example: size "1024" and hash "ab12" give "M:1024:ab12".
std::string UrlMapManualKey(TextRange size, TextRange hash) {
  std::string key("M:");
  key.append(size.begin(), size.end());
  key.push_back(':');
  key.append(hash.begin(), hash.end());
  return key;
}

// The returned pointer stays valid while the record stays in the std::map, because map nodes do
// not move when others are inserted.
UrlRecord* UrlMapFind(std::map<std::string, UrlRecord>& map, const std::string& key) {
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

ConstData<20> UrlMapNumber(std::uint64_t value) { return FormatUnsigned64(value, 1); }

// The length in bytes of a digest of the algorithm; 0 for one the system does not use.
std::size_t UrlMapDigestBytes(TextRange algorithm) {
  // Any name that ParseMicalgName does not turn into one of these identifiers gives 0, which
  // IsFileCached reports as an invalid digest.
  switch (ParseMicalgName(algorithm)) {
    case kNidMD5:
      return 16;
    case kNidSHA1:
      return 20;
    case kNidSHA224:
      return 28;
    case kNidSHA256:
      return 32;
    case kNidSHA384:
      return 48;
    case kNidSHA512:
      return 64;
    default:
      return 0;
  }
}

// Requires an even length and hex digits only. An empty text passes, so every caller checks for
// emptiness first.
bool UrlMapIsHexDigest(TextRange hash) {
  if (hash.size() % 2 != 0) return false;
  for (const char c : hash.View())
    if (!HexDigitSet(c)) return false;
  return true;
}

// Binds one record to the URLS statements: 1 URL, 2 Size, 3 Hash, 4 HashAlg, 5 the download time
// in whole seconds or NULL, 6 downloaded, 7 the kind.
void UrlMapBindRecord(SQLiteStatement& statement, const UrlRecord& record, bool manual) {
  SQLiteStatement::BindText(statement, 1, record.URL.Range_());
  SQLiteStatement::BindText(statement, 2, record.Size.Range_());
  SQLiteStatement::BindText(statement, 3, record.Hash.Range_());
  SQLiteStatement::BindText(statement, 4, record.HashAlg.Range_());
  // DownloadTime is held in microseconds and stored as whole seconds, truncated: 1500000 is stored
  // as 1. Load converts it back with SQLiteSecondsToMicroseconds.
  if (record.DownloadTime)
    SQLiteStatement::BindInt64(statement, 5, *record.DownloadTime / 1000000);
  else
    SQLiteStatement::BindNull(statement, 5);
  SQLiteStatement::BindInt(statement, 6, record.Downloaded ? 1 : 0);
  // The kind column decides which of the two maps Load puts the row into.
  SQLiteStatement::BindInt(statement, 7, manual ? 1 : 0);
}

void UrlMapDeleteRow(SQLiteStatement& statement, const UrlRecord& record, bool verbose) {
  if (verbose)
    HistoryLog("debug", {LiteralRange("Deleting hash="), record.Hash.Range_(), LiteralRange(" size="), record.Size.Range_()});
  // Bound as hash, then size, to match the "Hash=? and Size=?" order of the delete statement.
  SQLiteStatement::BindText(statement, 1, record.Hash.Range_());
  SQLiteStatement::BindText(statement, 2, record.Size.Range_());
  SQLiteCursor(statement).Step();
}

// Appends references to one of a record's lists, skipping those already in it, with a key index
// so that an action naming many files stays linear.
class UrlMapFileRefAdder {
 public:
  // The index starts from the keys already in the list, so references left there by earlier
  // actions of the same record are not added twice.
  explicit UrlMapFileRefAdder(std::vector<TovrelFileRef>& list) : list_(list) {
    for (const TovrelFileRef& ref : list_) keys_.insert(TovrelFileKey(ref).Str());
  }
  // The key is built in the same size:hash form as TovrelFileKey, so it matches the preloaded
  // keys.
  void Add(TextRange hash, TextRange size) {
    std::string key(size.begin(), size.end());
    key.push_back(':');
    key.append(hash.begin(), hash.end());
    if (!keys_.insert(std::move(key)).second) return;
    list_.push_back(TovrelFileRef{AutoUString<UTF8>(hash), AutoUString<UTF8>(size)});
  }

 private:
  std::vector<TovrelFileRef>& list_;
  boost::unordered_flat_set<std::string> keys_;
};


// One line of a file list or manual list being written.
struct UrlMapListEntry {
  // Every range points into the site map or the URL map; nothing is copied.
  TextRange size;
  TextRange hash;
  TextRange hashAlg;
  TextRange url;
  std::uint32_t siteId = 0;
  std::uint32_t tovrelId = 0;
};

// The lines of a list, keyed "{site name}:{message ID, 9 digits}{digest}" so that they come out by
// site name, then message, then digest; an equal key replaces the earlier entry. The texts point
// into the site map and the URL map, which outlive the list being written.
struct UrlMapListEntries {
  // entries are in key order; siteNames maps a site ID to its name when the lines are written.
  std::map<std::string, UrlMapListEntry> entries;
  std::map<std::uint32_t, TextRange> siteNames;
};

UrlMapListEntries UrlMapCollectListEntries(OTUrlMapManager& urls, const SiteMap& sites, const ContentFilter& filter,
                                           bool manual) {
  UrlMapListEntries list;
  for (const auto& [siteUrl, site] : sites) {
    const TextRange flag = site.Flag.Range_();
    // Same site selection as the reports: only the flags "A", "D" and "R".
    if (flag != LiteralRange("A") && flag != LiteralRange("D") && flag != LiteralRange("R")) continue;
    list.siteNames[site.SiteId] = site.Name.Range_();
    for (const TovrelRecord& record : site.Tovrels) {
      if (!MatchContentFilter(record, filter, false)) continue;
      // Zero-padded to 9 digits so that IDs sort by number within a site: 42 becomes "000000042"
      // and sorts before "000000100".
      const ConstData<10> id = FormatUnsigned32(record.TovrelId, 9);
      for (const TovrelFileRef& ref : manual ? record.ManualFiles : record.Files) {
        const UrlRecord* url = manual ? urls.FindManualUrl(ref.Size.Range_(), ref.Hash.Range_())
                                      : urls.FindUrl(ref.Size.Range_(), ref.Hash.Range_());
        // References without a URL record are left out of the list without any report.
        if (url == nullptr) continue;
        std::string key(site.Name.View());
        key.push_back(':');
        key.append(id.Range().begin(), id.Range().end());
        key.append(ref.Hash.View());
        // The key holds no size, so two files of one message with the same digest and different
        // sizes leave only the one inserted later.
        list.entries.insert_or_assign(std::move(key), UrlMapListEntry{ref.Size.Range_(), ref.Hash.Range_(),
                                                                      url->HashAlg.Range_(), url->URL.Range_(),
                                                                      site.SiteId, record.TovrelId});
      }
    }
  }
  return list;
}

// What stands before each field of a list line: the site name, the message ID, the URL, the size,
// the digest and the algorithm.
struct UrlMapLineLayout {
  TextRange labels[6];
};
// Split on "::", a line gives seven fields: the flag, site, message ID, URL, size, digest and
// algorithm. ReadFileListLine reads fields 3 to 6 by their prefixes.
const UrlMapLineLayout kUrlMapFileListLayout{{LiteralRange("Y::site="), LiteralRange("::tovrelid="),
                                              LiteralRange("::url="), LiteralRange("::size="), LiteralRange("::hash="),
                                              LiteralRange("::hashtype=")}};
// The manual list uses comma separators and no flag field.
const UrlMapLineLayout kUrlMapManualListLayout{{LiteralRange("site="), LiteralRange(", tovrelid="),
                                                LiteralRange(", url="), LiteralRange(", size="), LiteralRange(", hash="),
                                                LiteralRange(", hashAlgorithm=")}};

TextRange UrlMapSiteName(const UrlMapListEntries& list, const UrlMapListEntry& entry) {
  const auto site = list.siteNames.find(entry.siteId);
  // An empty range is returned when the ID has no name; collection enters a name for every site it
  // takes entries from.
  return site == list.siteNames.end() ? TextRange() : site->second;
}

// A file list is read back, so the values the reader takes (URL, size, digest, algorithm) go in as
// they are or not at all: an escaped URL could not be fetched, an escaped digest would name another
// file. Each line left out is reported. The site's name is only shown, and goes in escaped.
void UrlMapLeaveOutUnlistable(UrlMapListEntries& list) {
  // An entry is dropped at the first of its four read-back fields that is not shown as it is. The
  // message names that field and the reason WhyNotShownAsItIs gives, and the lambda returns true
  // so that erase_if removes the entry.
  std::erase_if(list.entries, [&](const auto& item) {
    const UrlMapListEntry& entry = item.second;
    const std::pair<TextRange, const char*> fields[] = {
        {entry.url, "URL"}, {entry.size, "size"}, {entry.hash, "hash"}, {entry.hashAlg, "hash type"}};
    for (const auto& [value, field] : fields) {
      const char* const why = WhyNotShownAsItIs(value);
      if (why == nullptr) continue;
      const AutoUString<UTF8> reason = Format2("its {field} {why}", CStringRange(field), CStringRange(why));
      GetHistoryConsole().Message(
          Format4(FormatStringFromCString("The file {url} of Tovrel {id} in site [{name}] is left out of the file "
                                          "list: {reason}.")
                      .Add(ShownText(entry.url).Range_())
                      .Add(UrlMapNumber(entry.tovrelId).Range())
                      .Add(ShownText(UrlMapSiteName(list, entry)).Range_())
                      .Add(reason.Range_()))
              .Range_());
      return true;
    }
    return false;
  });
}

// Collects lines and hands them to the file in blocks, so a list of many thousand lines costs a
// few writes.
class UrlMapListWriter {
 public:
  // The writer keeps a reference to the file; the caller keeps it open until Commit.
  explicit UrlMapListWriter(FileWritingPath& file) : writer_(file, 0) {}
  void Add(TextRange text) {
    buffer_.append(text.begin(), text.end());
    // The buffer goes to the file once it holds 64 KiB or more, so every write but the last
    // carries at least that much.
    if (buffer_.size() >= kBlock) Flush();
  }
  // A value from outside, in its shown form.
  void AddShown(TextRange text) {
    // A value already shown as it is goes in unchanged. This is what lets file-list values that
    // passed UrlMapLeaveOutUnlistable be read back byte for byte.
    if (IsShownAsItIs(text))
      Add(text);
    else
      Add(ShownText(text).Range_());
  }
  // One line per entry in key order, then everything still held goes to the file.
  void AddEntries(const UrlMapListEntries& list, const UrlMapLineLayout& layout) {
    for (const auto& [key, entry] : list.entries) {
      // Here the ID is written without padding, so 42 is written as "42"; the 9-digit form exists
      // only in the sort key.
      const ConstData<10> id = FormatUnsigned32(entry.tovrelId, 1);
      const TextRange values[6] = {UrlMapSiteName(list, entry), id.Range(), entry.url, entry.size, entry.hash,
                                   entry.hashAlg};
      // Each of the six labels is followed by its value; for a file list, the first label also
      // carries the "Y" flag.
      for (int i = 0; i < 6; ++i) {
        Add(layout.labels[i]);
        AddShown(values[i]);
      }
      Add(LiteralRange("\r\n"));
    }
    // The last flush writes whatever remains, even an empty buffer.
    Flush();
  }

 private:
  void Flush() {
    writer_.Write(StringRange(buffer_));
    buffer_.clear();
  }

  static constexpr std::size_t kBlock = 64 * 1024;
  FileWriter writer_;
  std::string buffer_;
};

}  // namespace

UrlRecord::UrlRecord(TextRange url, TextRange size, TextRange hash, TextRange hashAlg, bool modified,
                     const NullOr<std::int64_t>& downloadTime, bool downloaded)
    : URL(url), Size(size), Hash(hash), HashAlg(hashAlg), DownloadTime(downloadTime), Downloaded(downloaded),
      Modified(modified) {}

OTUrlMapManager& GetUrlMapManager() {
  // One manager per process, made on first use; every caller shares its maps and flags.
  static OTUrlMapManager manager;
  return manager;
}

UrlRecord* OTUrlMapManager::FindUrl(TextRange size, TextRange hash) { return UrlMapFind(Urls, UrlMapKey(size, hash)); }

UrlRecord* OTUrlMapManager::FindManualUrl(TextRange size, TextRange hash) {
  return UrlMapFind(ManualUrls, UrlMapManualKey(size, hash));
}

void OTUrlMapManager::Load(SQLiteDatabase& db) {
  // The column numbers read below follow the order of this select.
  SQLiteStatement select = SQLiteDatabase::Prepare(
      db, "select  URL, Size, Hash, HashAlg, downloadTime, downloaded, manualDownload from URLS ", -1);
  SQLiteCursor cursor(select);
  while (cursor.Step() == kSQLiteRow) {
    const TextRange size = SQLiteStatement::ColumnText(select, 1);
    const TextRange hash = SQLiteStatement::ColumnText(select, 2);
    // A NULL time reads as 0, so every loaded record has a time.
    const std::int64_t seconds = SQLiteStatement::ColumnInt64(select, 4);
    // downloaded and manualDownload are taken as true for any non-zero value.
    const bool downloaded = SQLiteStatement::ColumnInt32(select, 5) != 0;
    const bool manual = SQLiteStatement::ColumnInt32(select, 6) != 0;
    const NullOr<std::int64_t> time(SQLiteSecondsToMicroseconds(seconds));
    std::map<std::string, UrlRecord>& map = manual ? ManualUrls : Urls;
    // A second row with the same key replaces the first in memory. Loaded records start
    // unmodified, so save does not write them back unchanged.
    const auto [slot, added] =
        map.try_emplace(manual ? UrlMapManualKey(size, hash) : UrlMapKey(size, hash), SQLiteStatement::ColumnText(select, 0),
                        size, hash, SQLiteStatement::ColumnText(select, 3), false, time, downloaded);
    if (!added)
      slot->second = UrlRecord(SQLiteStatement::ColumnText(select, 0), size, hash, SQLiteStatement::ColumnText(select, 3),
                               false, time, downloaded);
  }
}

void OTUrlMapManager::save(SQLiteDatabase& db, SQLiteTransaction& transaction) {
  HistoryLog("debug", {LiteralRange(">>OTUrlMapManager::save")});
  // Nothing is written unless some change set Dirty, however many records are marked Modified.
  if (!Dirty) return;
  HistoryLog("debug", {LiteralRange("modified")});
  SQLiteStatement replace = SQLiteDatabase::Prepare(
      db,
      "replace into URLS ( URL, Size, Hash, HashAlg, downloadTime, downloaded, manualDownload ) values            "
      "( ?, ?, ?, ? , ?, ?, ? ) ",
      -1);
  for (const auto& [key, record] : Urls) {
    // Records added from a file list are never written to the table.
    if (!record.Modified || record.FromFileList) continue;
    UrlMapBindRecord(replace, record, false);
    SQLiteCursor(replace).Step();
  }
  // One row holds one file whatever its kind; a manual record replaces only a manual row, so a
  // file also downloaded the ordinary way keeps its ordinary row.
  SQLiteStatement manualUpsert;
  for (const auto& [key, record] : ManualUrls) {
    if (!record.Modified) continue;
    // The upsert is prepared only when the first modified manual record is met, and is then reused
    // for the rest.
    if (!manualUpsert)
      manualUpsert = SQLiteDatabase::Prepare(
          db,
          "insert into URLS ( URL, Size, Hash, HashAlg, downloadTime, downloaded, manualDownload ) values "
          "( ?, ?, ?, ?, ?, ?, ? ) on conflict ( Size, Hash ) do update set URL = excluded.URL, "
          "HashAlg = excluded.HashAlg, downloadTime = excluded.downloadTime, downloaded = excluded.downloaded "
          "where URLS.manualDownload <> 0",
          -1);
    UrlMapBindRecord(manualUpsert, record, true);
    SQLiteCursor(manualUpsert).Step();
  }
  // Dirty is cleared only when the transaction commits; a rollback leaves it set, so a later save
  // tries again. The records' Modified flags are not reset here.
  transaction.AfterCommit([this] { Dirty = false; });
  HistoryLog("debug", {LiteralRange("<<OTUrlMapManager::save")});
}

void OTUrlMapManager::DeleteAll(SQLiteDatabase& db) {
  // The table rows go first, then memory. Dirty is set even though both maps end up empty.
  SQLiteDatabase::Execute(db, "delete from URLS");
  Urls.clear();
  ManualUrls.clear();
  Dirty = true;
}

void OTUrlMapManager::ClearUsedMarks() {
  // Every record in both maps loses its mark, so a removal that follows before the marks are set
  // again would treat every record as unused.
  for (auto& [key, record] : Urls) record.Used = false;
  for (auto& [key, record] : ManualUrls) record.Used = false;
  Dirty = true;
}

void OTUrlMapManager::RemoveUnreferenced(SQLiteDatabase& db, bool verbose) {
  // After a file list has been read, nothing is removed, so records added from the list are never
  // deleted by this step.
  if (UsingFileList) {
    HistoryLog("debug", {LiteralRange("Using FileList. No unused check.")});
    return;
  }
  if (verbose) HistoryLog("debug", {LiteralRange("Removing unused URLs...")});
  // One statement serves both maps because a row is keyed by size and digest only, whatever its
  // kind.
  SQLiteStatement remove = SQLiteDatabase::Prepare(db, "delete from URLS where Hash=? and Size=?", -1);
  for (const auto& [key, record] : Urls) {
    if (record.Used) continue;
    UrlMapDeleteRow(remove, record, verbose);
    // The row may have held the same file's manual record; that one, when used, is written again.
    UrlRecord* twin = FindManualUrl(record.Size.Range_(), record.Hash.Range_());
    // Marking the used manual twin as modified and the map as dirty makes the next save insert its
    // row again.
    if (twin != nullptr && twin->Used) {
      twin->Modified = true;
      Dirty = true;
    }
  }
  for (const auto& [key, record] : ManualUrls) {
    if (record.Used) continue;
    // The row of a file that is also an ordinary download in use belongs to that record.
    const UrlRecord* twin = FindUrl(record.Size.Range_(), record.Hash.Range_());
    if (twin != nullptr && twin->Used) continue;
    UrlMapDeleteRow(remove, record, verbose);
  }
  if (verbose) HistoryLog("debug", {LiteralRange("Removing unused URLs completed.")});
}

void OTUrlMapManager::Resync(TextRange databasePath, const DownloadCache& cache, bool announce, bool verbose) {
  // Opens its own connection. The busy timeout is the largest 32-bit int, so it waits for other
  // holders of the database rather than failing at once.
  const std::string path(databasePath.begin(), databasePath.end());
  SQLiteDatabase db = SQLiteDatabase::OpenReadWrite(path.c_str());
  SQLiteDatabase::SetBusyTimeout(db, 2147483647);
  HistoryConsole& console = GetHistoryConsole();
  HistoryLog("debug", {LiteralRange("Loading File information from DB...")});
  Load(db);
  HistoryLog("debug", {LiteralRange("Done.")});
  if (announce) console.Line(LiteralRange("File information loaded."));
  // Throws NoUrlForResync when the ordinary map is empty after loading, before anything is
  // changed; manual records alone do not count.
  if (Urls.empty()) {
    HistoryLog("critical", {LiteralRange("No File information in database. Cannot perform Resync.")});
    throw NoUrlForResync(LiteralRange("No File information in database. You need to gather sites before performing -resync."));
  }
  HistoryLog("debug", {LiteralRange("Clearing cached status.")});
  // Every ordinary record is first marked not downloaded and modified, so all of them are written
  // back and only files the cache holds end up downloaded. Manual records are left as loaded.
  for (auto& [key, record] : Urls) {
    record.Downloaded = false;
    record.Modified = true;
  }
  HistoryLog("debug", {LiteralRange("Clearing done.")});
  std::uint64_t found = 0;
  for (auto& [key, record] : Urls) {
    if (verbose)
      HistoryLog("debug", {LiteralRange("Checking file existence, alg="), record.HashAlg.Range_(), LiteralRange(" hash="),
                           record.Hash.Range_()});
    // IsFileCached reports a malformed digest and answers false, so such a record stays not
    // downloaded.
    if (!IsFileCached(cache, record.HashAlg.Range_(), record.Hash.Range_())) continue;
    if (verbose) HistoryLog("debug", {LiteralRange("exists in cache.")});
    ++found;
    record.Downloaded = true;
    record.Modified = true;
  }
  HistoryLog("debug", {LiteralRange("Cache check complete.")});
  Dirty = true;
  console.Line(Format1("{files} files found in cache folder and marked cached.", UrlMapNumber(found).Range()).Range_());
  console.Line(LiteralRange("Saving updated cache information..."));
  {
    // The save runs inside an exclusive transaction, and its AfterCommit hook clears Dirty once
    // this commit succeeds.
    SQLiteTransaction transaction(db, SQLiteTransaction::Exclusive);
    save(db, transaction);
    transaction.Commit();
  }
  console.Line(LiteralRange("Done."));
  db.Reset();
}

void OTUrlMapManager::CheckDownloadSizes(std::uint32_t& files, std::uint64_t& totalBytes,
                                         std::uint64_t capacityBytes, std::uint32_t* refused) {
  // All outputs are reset first, so the results describe only this call.
  files = 0;
  totalBytes = 0;
  if (refused != nullptr) *refused = 0;
  const auto countRefused = [refused](const UrlRecord& record) {
    if (refused != nullptr && !record.Downloaded) ++*refused;
  };
  for (auto& [key, record] : Urls) {
    // Only records selected with "Y" are looked at.
    if (record.DownloadFlag.Range_() != LiteralRange("Y")) continue;
    std::uint64_t size = 0;
    // "null" is an unknown size, not a wrong one: nothing is added for it.
    const bool unknown = record.Size.Range_() == LiteralRange("null");
    // A size counts only when it is not "null" and ParseUnsigned64Code parses it completely; an
    // empty or non-numeric text leaves sized false.
    const bool sized = !unknown && ParseUnsigned64Code(record.Size.Range_(), size) == kNumeralOk;
    // A file that could never be stored must not hold back the others: it is refused on its own.
    if (sized && size > capacityBytes) {
      HistoryLog("critical", {LiteralRange("OtUrlManager Url: "), record.URL.Range_(), LiteralRange(" declares size "),
                              record.Size.Range_(), LiteralRange(", more than the cache's volume holds")});
      GetHistoryConsole().Message(
          Format3("Url: {url} declares a size of {size} bytes, more than the cache's whole volume holds ({capacity} "
                  "bytes); it is not downloaded.",
                  ShownText(record.URL.Range_()).Range_(), record.Size.Range_(),
                  FormatUnsigned64(capacityBytes, 1).Range())
              .Range_());
      // The flag becomes "N", so a second call no longer sees this record. It is counted as
      // refused only when it is not already downloaded.
      record.DownloadFlag.Assign(LiteralRange("N"));
      countRefused(record);
      continue;
    }
    // Files of unknown or invalid size still count as files to fetch; only their bytes are left
    // out of the sum.
    ++files;
    if (unknown) continue;
    // Worked case: with totalBytes at 2^64 − 10 and a size of 20, the test finds 20 > 10 and the
    // sum stays at UINT64_MAX.
    if (sized) {
      // Sizes each within the free space may still pass 2^64 together; the sum stays at the top.
      totalBytes = size > UINT64_MAX - totalBytes ? UINT64_MAX : totalBytes + size;
    } else {
      HistoryLog("critical", {LiteralRange("OtUrlManager Url: "), record.URL.Range_(), LiteralRange(" has invalid size "),
                              record.Size.Range_()});
      GetHistoryConsole().Message(Format2("Url: {url} has invalid size {size}", ShownText(record.URL.Range_()).Range_(),
                                          ShownText(record.Size.Range_()).Range_())
                                      .Range_());
      // An empty size is still fetched (as of unknown size): only a text that is no number is not.
      if (!record.Size.IsEmpty()) countRefused(record);
    }
  }
}

bool OTUrlMapManager::IsFileCached(const DownloadCache& cache, TextRange hashAlg, TextRange hash) {
  // An empty algorithm or digest is treated as not cached, without a report.
  if (hashAlg.empty() || hash.empty()) return false;
  const std::size_t bytes = UrlMapDigestBytes(hashAlg);
  // Worked case: "SHA256" needs 32 bytes, so the digest must be 64 hex digits. A 40-digit digest
  // with SHA256 is reported and treated as not cached.
  if (bytes == 0 || hash.size() != 2 * bytes || !UrlMapIsHexDigest(hash)) {
    HistoryLog("critical", {LiteralRange("Invalid digest "), hashAlg, LiteralRange(":"), hash});
    GetHistoryConsole().Message(
        Format2("Hash {hash} of type {hashtype} is not a valid digest; the file is treated as not cached.",
                ShownText(hash).Range_(), ShownText(hashAlg).Range_())
            .Range_());
    return false;
  }
  // The hex text becomes the raw digest bytes that the cache lookup takes.
  const std::string decoded = HexDecodeRange(hash.begin(), hash.end());
  return cache.LookupByHash(OpenSSLHashValue::FromAlgorithmName(ViewRange(decoded), hashAlg));
}

// Scans the whole list, so the cost grows with the list. A reference equal in both hash and size
// is not added again; one that differs in either is added.
void AddFileRef(std::vector<TovrelFileRef>& list, TextRange hash, TextRange size) {
  for (const TovrelFileRef& ref : list)
    if (Equals(ref.Hash.Range_(), hash) && Equals(ref.Size.Range_(), size)) return;
  list.push_back(TovrelFileRef{AutoUString<UTF8>(hash), AutoUString<UTF8>(size)});
}

bool OTUrlMapManager::IsNegligibleUrl(TextRange url) {
  HistoryLog("debug", {LiteralRange("Negligible check URL="), url});
  const URLInfo info(url);
  if (info.HasAuthority()) {
    const TextRange host = info.Host();
    HistoryLog("debug", {LiteralRange("host="), host});
    // The host comparison runs only when the URL has an authority.
    if (Equals(host, LiteralRange("127.0.0.1")) || EqualsIgnoreCaseAscii(host, LiteralRange("localhost"))) return true;
  }
  const TextRange word = LiteralRange("template");
  // A URL shorter than the word cannot begin or end with it.
  if (url.size() < word.size()) return false;
  return EqualsIgnoreCaseAscii(TextRange(url.begin(), url.begin() + word.size()), word) ||
         EqualsIgnoreCaseAscii(TextRange(url.end() - word.size(), url.end()), word);
}

void OTUrlMapManager::ParseActionDownloads(TextRange script, std::uint32_t tovrelId, TextRange actionId,
                                           bool replaceUrl, bool verbose, std::vector<TovrelFileRef>& files,
                                           std::vector<TovrelFileRef>& manualFiles,
                                           std::vector<AutoUString<UTF8>>& syntaxErrors,
                                           std::vector<AutoUString<UTF8>>& downloadProblems) {
  const ConstData<20> idNumber = UrlMapNumber(tovrelId);
  const TextRange id = idNumber.Range();
  if (verbose)
    HistoryLog("debug", {LiteralRange("Parse TovrelID "), id, LiteralRange(" ActionID "), actionId});
  // The adders index the two lists as they stand, so a reference already there from another action
  // is kept once.
  UrlMapFileRefAdder fileAdder(files);
  UrlMapFileRefAdder manualAdder(manualFiles);
  // The record under the download's key, made from the item when the map has none yet.
  auto enter = [&](const DownloadSpec& item, bool& existed) -> UrlRecord& {
    // The size and hash texts are used as given to build the key, with no trimming or case
    // folding.
    const TextRange size = item.sizeText.Range_();
    const TextRange hash = item.hashValue.Range_();
    // A URL that contains the manual marker sends the file to the manual map and the manual list.
    const bool manual = ContainsText(item.url.Range_(), CStringRange(kManualDownloadMarker));
    std::map<std::string, UrlRecord>& map = manual ? ManualUrls : Urls;
    const auto [slot, added] = map.try_emplace(manual ? UrlMapManualKey(size, hash) : UrlMapKey(size, hash));
    // try_emplace leaves an existing record as it is. Only a new one is filled from the item,
    // marked modified and makes the map dirty. Either way, the reference then takes the record's
    // stored hash and size.
    existed = !added;
    if (added) {
      slot->second = UrlRecord(item.url.Range_(), size, hash, item.hashAlgorithm.Range_(), true, NullOr<std::int64_t>(),
                               false);
      Dirty = true;
    }
    (manual ? manualAdder : fileAdder).Add(slot->second.Hash.Range_(), slot->second.Size.Range_());
    return slot->second;
  };
  try {
    DownloadSpecList items;
    Version minimumVersion;
    {
      MirrorDownloadActionParser parser;
      // The first parse passes true as its last argument. On a syntax error a fresh parser retries
      // with false. A syntax error from the retry goes to the outer catch.
      try {
        parser.ParseDownloads(script, items, minimumVersion, nullptr, true);
      } catch (const ActionSyntaxError&) {
        HistoryLog("debug", {LiteralRange("Parse failed for TovrelID "), id, LiteralRange(" ActionID "), actionId,
                             LiteralRange(". Retry for sha1")});
        MirrorDownloadActionParser retry;
        retry.ParseDownloads(script, items, minimumVersion, nullptr, false);
      }
    }
    if (verbose) HistoryLog("debug", {LiteralRange("number of downloads="), UrlMapNumber(items.Count()).Range()});
    // Downloads are checked in this order: a missing URL, then a missing digest or size, then a
    // digest that is not hex. Only the first is reported for negligible URLs.
    for (std::uint32_t i = 0; i < items.Count(); ++i) {
      const DownloadSpec& item = items.At(i);
      const TextRange url = item.url.Range_();
      if (url.empty()) {
        downloadProblems.push_back(Format2("Tovrel ID: {id} Action: {act} no URL", id, ShownText(actionId).Range_()));
        continue;
      }
      if (item.hashValue.IsEmpty() || item.sizeText.IsEmpty()) {
        if (!IsNegligibleUrl(url))
          downloadProblems.push_back(Format3("Tovrel ID: {id} Action: {act} URL: {url}", id,
                                             ShownText(actionId).Range_(), ShownText(url).Range_()));
        continue;
      }
      if (!UrlMapIsHexDigest(item.hashValue.Range_())) {
        if (!IsNegligibleUrl(url)) {
          downloadProblems.push_back(Format4(FormatStringFromCString("Tovrel ID: {id} Action: {act} URL: {url} Hash: {hash}")
                                                 .Add(id)
                                                 .Add(ShownText(actionId).Range_())
                                                 .Add(ShownText(url).Range_())
                                                 .Add(ShownText(item.hashValue.Range_()).Range_())));
        }
        continue;
      }
      if (verbose)
        HistoryLog("debug", {LiteralRange("URL="), url, LiteralRange(" HASH="), item.hashAlgorithm.Range_(),
                             LiteralRange(":"), item.hashValue.Range_(), LiteralRange(" SIZE="), item.sizeText.Range_()});
      bool existed = false;
      // Only downloads that pass every check reach the map; the returned record is not needed
      // here.
      enter(item, existed);
    }
    // Prefetch lines are handled after the action's downloads. They skip the hex and negligible
    // checks and, with replaceUrl, may change the stored URL of a record that already existed.
    std::vector<DownloadSpec> prefetchItems;
    SplitPrefetchLines(script, prefetchItems, verbose);
    for (const DownloadSpec& item : prefetchItems) {
      const TextRange url = item.url.Range_();
      if (url.empty()) {
        downloadProblems.push_back(Format1("Tovrel ID: {id} no URL", id));
        continue;
      }
      if (item.hashValue.IsEmpty() || item.sizeText.IsEmpty()) {
        downloadProblems.push_back(Format2("Tovrel ID: {id} URL: {url}", id, ShownText(url).Range_()));
        continue;
      }
      bool existed = false;
      UrlRecord& record = enter(item, existed);
      // Dirty is set for every existing record here, even when the URL stays the same; Modified is
      // set only when the new URL is not equivalent to the stored one.
      if (existed && replaceUrl) {
        Dirty = true;
        if (!URLsEquivalent(record.URL.Range_(), url)) {
          record.URL.Assign(url);
          record.Modified = true;
        }
      }
    }
  } catch (const ActionSyntaxError& error) {
    // A syntax error that reaches here stops the rest of the action; references and records added
    // before it are kept.
    const ConstData<20> line = UrlMapNumber(error.CommandCount());
    HistoryLog("critical", {LiteralRange("Syntax error on Tovrel ID: "), id, LiteralRange(" Action: "), actionId,
                            LiteralRange(" : "), error.Text(), LiteralRange(" at line "), line.Range()});
    // The action's ID is the content's: on the console it could otherwise clear or retitle the
    // terminal, or overprint the lines around it.
    syntaxErrors.push_back(Format4(FormatStringFromCString("Tovrel ID: {id} Action: {act} : {desc} (at line {line})")
                                       .Add(id)
                                       .Add(ShownText(actionId).Range_())
                                       .Add(error.Text())
                                       .Add(line.Range())));
  }
}

// Reads the file piece by piece, transcodes each piece from the system encoding to UTF-8, and
// joins the pieces into lines that go one by one to ReadFileListLine. It returns the number of
// lines that selected a download. validLines counts lines with seven fields and a "Y" flag.
// Afterwards UsingFileList is set, which turns off RemoveUnreferenced.
std::uint32_t OTUrlMapManager::ReadFileList(const DownloadCache& cache, const FileLocation& file, bool verbose,
                                            std::uint32_t& validLines, std::vector<AutoUString<UTF8>>& messages,
                                            std::uint32_t* refusedLines) {
  validLines = 0;
  if (refusedLines != nullptr) *refusedLines = 0;
  std::uint32_t selected = 0;
  FileReadingPath path(file);
  char buffer[4096];
  FileLineLoop loop(buffer, buffer + sizeof buffer, path, 0, SystemTextEncoding(), true);
  AutoUString<UTF8> line;
  bool pending = false;
  auto handle = [&] {
    bool valid = false;
    bool refused = false;
    if (ReadFileListLine(cache, line.Range_(), verbose, valid, messages, &refused)) ++selected;
    if (valid) ++validLines;
    if (refused && refusedLines != nullptr) ++*refusedLines;
    line.Clear();
    pending = false;
  };
  while (!loop.AtEnd()) {
    line.Append(loop.TranscodeHelper(UTF8Encoding::Make(), loop.Piece()).Range_());
    pending = true;
    // A piece without a terminator is part of a longer line; it is held in line until the rest
    // arrives.
    if (loop.Terminator().begin != loop.Terminator().end) handle();
    loop.Next();
  }
  // A last line without a terminator is still handled, but an empty one is dropped.
  if (pending && !line.IsEmpty()) handle();
  path.Close();
  UsingFileList = true;
  return selected;
}

bool OTUrlMapManager::ReadFileListLine(const DownloadCache& cache, TextRange line, bool verbose, bool& validLine,
                                       std::vector<AutoUString<UTF8>>& messages, bool* refused) {
  validLine = false;
  if (refused != nullptr) *refused = false;
  // Lines starting with '#' are comments, like the header that WriteFileList writes; they are
  // neither valid nor refused.
  if (!line.empty() && line[0] == '#') return false;
  const std::vector<TextRange> fields = Split(line, LiteralRange("::"), true, true);
  // A line that does not split into exactly seven fields is reported and selects nothing.
  if (fields.size() != 7) {
    messages.push_back(Format1("Line of invalid format: {line}", ShownText(line).Range_()));
    HistoryLog("critical", {LiteralRange("File List file contains line of invalid format: "), line});
    // A line flagged "Y" asks for a file however few or many fields it has.
    if (refused != nullptr) *refused = !fields.empty() && fields[0] == LiteralRange("Y");
    return false;
  }
  const TextRange flag = fields[0];
  // An "N" line selects nothing and is not counted as valid.
  if (flag == LiteralRange("N")) return false;
  // Any flag other than "Y" or "N" is reported and handled like "N".
  if (flag != LiteralRange("Y")) {
    messages.push_back(Format3("Invalid flag {flag} treated as {def} on line: {line}", ShownText(flag).Range_(),
                               LiteralRange("N"), ShownText(line).Range_()));
    HistoryLog("critical", {LiteralRange("File list file contains invalid flag: "), flag, LiteralRange(" on line: "), line});
    return false;
  }
  validLine = true;
  // Fields 1 and 2, the site and the message ID, are not read.
  const TextRange url = UrlMapValue(fields[3], LiteralRange("url="));
  const TextRange size = UrlMapValue(fields[4], LiteralRange("size="));
  const TextRange hash = UrlMapValue(fields[5], LiteralRange("hash="));
  const TextRange hashAlg = UrlMapValue(fields[6], LiteralRange("hashtype="));
  // A line whose four values include one that is empty or lacks its prefix counts as valid but
  // refused.
  if (url.empty() || size.empty() || hash.empty() || hashAlg.empty()) {
    messages.push_back(Format1("Line of invalid format ignored: {line}", ShownText(line).Range_()));
    HistoryLog("critical", {LiteralRange("File List file contains line of invalid format: "), line});
    if (refused != nullptr) *refused = true;
    return false;
  }
  if (verbose)
    HistoryLog("debug", {LiteralRange("file line URL: "), url, LiteralRange(" Hash: "), hash, LiteralRange(" Size: "), size});
  // Only the ordinary map is searched, so every file from a list is handled as an ordinary
  // download.
  UrlRecord* record = FindUrl(size, hash);
  if (record == nullptr) {
    if (verbose) HistoryLog("debug", {LiteralRange(" not found. Adding...")});
    UrlRecord added(url, size, hash, hashAlg, false, NullOr<std::int64_t>(), false);
    added.FromFileList = true;
    // Without a history every line names a new record; a file already in the cache is still not
    // fetched again.
    if (IsFileCached(cache, hashAlg, hash)) {
      // The new cached record is stored as downloaded but with no flag set, so CheckDownloadSizes
      // skips it.
      GetHistoryConsole().Line(
        Format1("File {url} already in cache. No need to download.", ShownText(url).Range_()).Range_());
      added.Downloaded = true;
      Urls[UrlMapKey(size, hash)] = std::move(added);
      return false;
    }
    // Only the uncached new record is selected, with the line's "Y". FromFileList keeps save from
    // writing it.
    added.DownloadFlag.Assign(flag);
    Urls[UrlMapKey(size, hash)] = std::move(added);
    return true;
  }
  if (verbose) HistoryLog("debug", {LiteralRange(" found.")});
  // A known record that the cache holds is marked downloaded and modified, and Dirty makes the
  // next save write it.
  if (IsFileCached(cache, hashAlg, hash)) {
    GetHistoryConsole().Line(
        Format1("File {url} already in cache. No need to download.", ShownText(url).Range_()).Range_());
    record->Downloaded = true;
    record->Modified = true;
    Dirty = true;
    return false;
  }
  if (verbose) HistoryLog("debug", {LiteralRange("URL: "), url, LiteralRange(" found, not cached.")});
  // A record whose flag is not already "Y" is selected, and the line counts as selected only when
  // the file is not yet downloaded. A record already flagged "Y" gives false, so it is not counted
  // twice.
  if (record->DownloadFlag.Range_() != flag) {
    if (verbose) HistoryLog("debug", {LiteralRange("changing download flag.")});
    record->DownloadFlag.Assign(LiteralRange("Y"));
    return !record->Downloaded;
  }
  return false;
}

void CreateUrlsTable(SQLiteDatabase& db) {
  // Size and Hash form the primary key, so the table has one row per file whatever its kind; the
  // manual upsert's conflict clause relies on this.
  SQLiteDatabase::Execute(db,
                          "create table if not exists URLS ( URL TEXT not null, Size TEXT not null, Hash TEXT not null, "
                          "HashAlg TEXT not null, downloadTime TEXT, downloaded INTEGER not null, manualDownload "
                          "INTEGER not null, PRIMARY KEY ( Size, Hash ) )");
}

void CreateTovrelUrlsTable(SQLiteDatabase& db) {
  // The key spans site, message, hash and size, so repeating a reference through the replace in
  // Save leaves one row.
  SQLiteDatabase::Execute(db,
                          "create table if not exists TOVRELURLS ( SiteId INTEGER not null, TovrelId INTEGER not null, "
                          "Hash TEXT not null, Size TEXT not null, ManualDownload INTEGER not null, "
                          "PRIMARY KEY ( SiteId, TovrelId, Hash, Size ) )");
}

// Site and content message IDs go to TOVRELURLS as 32-bit values, as its rows have always held them.
TovrelFileRefReader::TovrelFileRefReader(SQLiteDatabase& db)
    : statement_(SQLiteDatabase::Prepare(
          db, "select Hash, Size From TOVRELURLS where SiteId=? and TovrelId=? and ManualDownload=?", -1)) {}

void TovrelFileRefReader::Load(std::uint32_t siteId, std::uint32_t tovrelId, bool manual,
                               std::vector<TovrelFileRef>& list) {
  // The IDs are bound through a cast to a 32-bit signed value: 3000000000 is stored as
  // −1294967296, and a later bind of the same ID matches it.
  SQLiteStatement::BindInt(statement_, 1, static_cast<std::int32_t>(siteId));
  SQLiteStatement::BindInt(statement_, 2, static_cast<std::int32_t>(tovrelId));
  SQLiteStatement::BindInt(statement_, 3, manual ? 1 : 0);
  SQLiteCursor cursor(statement_);
  // Rows are appended to the caller's list, and any references already in it are kept.
  while (cursor.Step() == kSQLiteRow)
    list.push_back(TovrelFileRef{AutoUString<UTF8>(SQLiteStatement::ColumnText(statement_, 0)),
                                 AutoUString<UTF8>(SQLiteStatement::ColumnText(statement_, 1))});
}

void TovrelFileRefWriter::Save(std::uint32_t siteId, std::uint32_t tovrelId, bool manual,
                               const std::vector<TovrelFileRef>& list) {
  // An empty list prepares nothing. Otherwise the statement is prepared once per writer and reused
  // for every reference and every later Save.
  if (list.empty()) return;
  if (!statement_)
    statement_ = SQLiteDatabase::Prepare(
        db_, "replace into TOVRELURLS ( SiteId, TovrelId, Hash, Size, ManualDownload ) values( ?, ?, ?, ?, ? ) ", -1);
  for (const TovrelFileRef& ref : list) {
    SQLiteStatement::BindInt(statement_, 1, static_cast<std::int32_t>(siteId));
    SQLiteStatement::BindInt(statement_, 2, static_cast<std::int32_t>(tovrelId));
    SQLiteStatement::BindText(statement_, 3, ref.Hash.Range_());
    SQLiteStatement::BindText(statement_, 4, ref.Size.Range_());
    SQLiteStatement::BindInt(statement_, 5, manual ? 1 : 0);
    SQLiteCursor(statement_).Step();
  }
}

void LoadTovrelFileRefs(SQLiteDatabase& db, std::uint32_t siteId, std::uint32_t tovrelId, bool manual,
                        std::vector<TovrelFileRef>& list) {
  // A reader is made per call, so the select is prepared again each time.
  TovrelFileRefReader(db).Load(siteId, tovrelId, manual, list);
}

void SaveTovrelFileRefs(SQLiteDatabase& db, std::uint32_t siteId, std::uint32_t tovrelId, bool manual,
                        const std::vector<TovrelFileRef>& list) {
  TovrelFileRefWriter(db).Save(siteId, tovrelId, manual, list);
}

void DeleteAllTovrelFileRefs(SQLiteDatabase& db) { SQLiteDatabase::Execute(db, "delete from TOVRELURLS"); }

void DeleteSiteTovrelFileRefs(SQLiteDatabase& db, std::uint32_t siteId) {
  SQLiteStatement remove = SQLiteDatabase::Prepare(db, "delete from TOVRELURLS where SiteId = ?", -1);
  // The site ID is bound as a 64-bit value here.
  SQLiteStatement::BindInt64(remove, 1, siteId);
  SQLiteCursor(remove).Step();
}

bool OTUrlMapManager::WriteFileList(const FileLocation& file, const SiteMap& sites, const ContentFilter& filter) {
  // Collects the ordinary files of the selected sites' filtered records and drops those that could
  // not be read back unchanged. When none remain it writes nothing and returns false. Otherwise it
  // writes the header comment and the entries through the replacing writer, which commits only
  // after every line has been written.
  UrlMapListEntries list = UrlMapCollectListEntries(*this, sites, filter, false);
  UrlMapLeaveOutUnlistable(list);
  if (list.entries.empty()) return false;
  FileReplacingWriter replacing(file);
  UrlMapListWriter out(replacing.File());
  out.Add(Format2("# {do}: Download file,  {donot}: Ignore file.", LiteralRange("Y"), LiteralRange("N")).Range_());
  out.Add(LiteralRange("\r\n"));
  out.AddEntries(list, kUrlMapFileListLayout);
  replacing.Commit(file);
  return true;
}

bool OTUrlMapManager::WriteManualFileList(const FileLocation& file, const SiteMap& sites,
                                          const ContentFilter& filter) {
  // The old manual list is deleted first, so an empty result leaves no file behind.
  if (GetFileAttributesOf(file) != kInvalidFileAttributes) DeleteFileIfExists(file);
  const UrlMapListEntries list = UrlMapCollectListEntries(*this, sites, filter, true);
  // Manual entries are not screened by UrlMapLeaveOutUnlistable. Instead, AddShown escapes any
  // value that is not shown as it is.
  if (list.entries.empty()) return false;
  FileReplacingWriter replacing(file);
  UrlMapListWriter out(replacing.File());
  out.AddEntries(list, kUrlMapManualListLayout);
  replacing.Commit(file);
  return true;
}
