/*
 * Implements the content-message record: construction from optional column texts, moves that take
 * the file lists over, the content-filter test, and checks that look each file reference up in the
 * process-wide URL map and ask the download cache whether the file is held. A failed lookup is
 * logged as critical and shown on the console, and the reference is then skipped. The listing and
 * counting methods read the map. CountNeededDownloads and MarkUsedUrls change URL records;
 * CountNeededDownloads also sets the map's Dirty flag so that the next save writes its changes.
 */
#include "history/TovrelRecord.h"

#include <utility>

#include "foundation/Format.h"
#include "history/ContentFilter.h"
#include "history/HistoryConsole.h"
#include "history/HistoryLog.h"
#include "history/UrlMap.h"
#include "text/ShownText.h"

namespace {

// An absent range stays absent; a present one, even an empty one, becomes a present copy.
NullOr<AutoUString<UTF8>> TovrelOptionalText(const std::optional<TextRange>& text) {
  if (!text) return NullOr<AutoUString<UTF8>>();
  return NullOr<AutoUString<UTF8>>(AutoUString<UTF8>(*text));
}

// A record value passes when it is absent, when the filter names no value for the criterion, or
// when one of the filter's values is empty or lies inside the record's value (bytes, case kept).
bool TovrelValuePasses(const FilterValueList& list, const NullOr<AutoUString<UTF8>>& value) {
  // Worked case: the filter values {"Win", ""} pass the record value "Linux", because the empty
  // value matches anything. With {"Win"} alone, "Linux" fails and "Windows" passes.
  if (!value || list.empty()) return true;
  for (const AutoUString<UTF8>& wanted : list) {
    if (wanted.IsEmpty()) return true;
    // An empty record value never contains a non-empty wanted value, so it fails that value.
    if (!value->IsEmpty() && ContainsText(value->Range_(), wanted.Range_())) return true;
  }
  return false;
}

// Chooses the console text that a failed lookup prints; both forms name the title, digest and
// size.
enum class TovrelLookupReport { MissingList, Count };

// The URL record of a reference, or null after reporting that the map has none.
UrlRecord* TovrelLookUp(const TovrelRecord& record, const TovrelFileRef& ref, bool manual, TovrelLookupReport report) {
  OTUrlMapManager& urls = GetUrlMapManager();
  // Manual references are looked up only in the manual map and ordinary ones only in the ordinary
  // map, so a file known under the other kind is still reported as missing.
  UrlRecord* found = manual ? urls.FindManualUrl(ref.Size.Range_(), ref.Hash.Range_())
                            : urls.FindUrl(ref.Size.Range_(), ref.Hash.Range_());
  if (found != nullptr) return found;
  HistoryLog("critical", {LiteralRange("Tovrel "), record.Title.Range_(),
                          manual ? LiteralRange(" has link to manual file (hash: ") : LiteralRange(" has link to file (hash: "),
                          ref.Hash.Range_(), LiteralRange(" size: "), ref.Size.Range_(),
                          LiteralRange(") but not found in URL table.")});
  // The critical log line and the console message are both written for every failed lookup.
  const char* format = report == TovrelLookupReport::MissingList
                           ? "Tovrel {name} has file with hash={hadh} and size={size} but URL information not found."
                           : "Tovrel {name} has file with hash={hash} and size={size} but URL information not found.";
  GetHistoryConsole().Message(Format3(format, ShownText(record.Title.Range_()).Range_(),
                                      ShownText(ref.Hash.Range_()).Range_(), ShownText(ref.Size.Range_()).Range_())
                                  .Range_());
  return nullptr;
}

bool TovrelIsCached(const DownloadCache& cache, const UrlRecord& url) {
  // An empty algorithm or digest counts as not cached without asking the cache and without the
  // invalid-digest report that IsFileCached gives for malformed digests.
  if (url.HashAlg.IsEmpty() || url.Hash.IsEmpty()) return false;
  return OTUrlMapManager::IsFileCached(cache, url.HashAlg.Range_(), url.Hash.Range_());
}

// Prints the record's title before its first missing file.
class TovrelMissingPrinter {
 public:
  // The printer lives for one call of a listing method, so a record's title is printed at most
  // once per call.
  explicit TovrelMissingPrinter(const TovrelRecord& record) : record_(record) {}
  void Print(const UrlRecord& url) {
    HistoryConsole& console = GetHistoryConsole();
    // The title goes out only before the first missing file; a record with nothing missing prints
    // nothing at all.
    if (!titleShown_) {
      console.Line(Format1(" Tovrel: {title}", ShownText(record_.Title.Range_()).Range_()).Range_());
      titleShown_ = true;
    }
    // Each missing URL is indented under the title and passed through ShownText.
    AutoUString<UTF8> line(LiteralRange("   "));
    line.Append(ShownText(url.URL.Range_()));
    console.Line(line.Range_());
  }

 private:
  const TovrelRecord& record_;
  bool titleShown_ = false;
};

}  // namespace

TovrelRecord::TovrelRecord(std::uint32_t tovrelId, TextRange title, std::optional<TextRange> category,
                           std::optional<TextRange> source, std::optional<TextRange> sourceId,
                           std::optional<TextRange> severity, std::optional<TextRange> cveId,
                           const NullOr<DateTime>& modifiedTime)
    : TovrelId(tovrelId),
      Title(title),
      Category(TovrelOptionalText(category)),
      Source(TovrelOptionalText(source)),
      SourceId(TovrelOptionalText(sourceId)),
      Severity(TovrelOptionalText(severity)),
      CveId(TovrelOptionalText(cveId)),
      ModifiedTime(modifiedTime) {}

TovrelRecord::TovrelRecord(TovrelRecord&& other) noexcept
    : TovrelId(other.TovrelId),
      Title(other.Title),
      Category(other.Category),
      Source(other.Source),
      SourceId(other.SourceId),
      Severity(other.Severity),
      CveId(other.CveId),
      Product(other.Product),
      ProductFamily(other.ProductFamily),
      ModifiedTime(other.ModifiedTime),
      Corrupt(other.Corrupt),
      Superseded(other.Superseded),
      Files(std::move(other.Files)),
      ManualFiles(std::move(other.ManualFiles)) {
  // Clearing after the move leaves the source's lists empty whatever state the vector move left
  // them in.
  other.Files.clear();
  other.ManualFiles.clear();
}

TovrelRecord& TovrelRecord::operator=(TovrelRecord&& other) noexcept {
  // A self-move returns at once; otherwise the lists would be moved onto themselves and then
  // cleared.
  if (this == &other) return *this;
  TovrelId = other.TovrelId;
  Title = other.Title;
  Category = other.Category;
  Source = other.Source;
  SourceId = other.SourceId;
  Severity = other.Severity;
  CveId = other.CveId;
  Product = other.Product;
  ProductFamily = other.ProductFamily;
  ModifiedTime = other.ModifiedTime;
  Corrupt = other.Corrupt;
  Superseded = other.Superseded;
  Files = std::move(other.Files);
  ManualFiles = std::move(other.ManualFiles);
  other.Files.clear();
  other.ManualFiles.clear();
  return *this;
}

void TovrelRecord::SetProduct(TextRange text) { Product = AutoUString<UTF8>(text); }

void TovrelRecord::SetProductFamily(TextRange text) { ProductFamily = AutoUString<UTF8>(text); }

// Worked example: Size "1024" and Hash "ab12" give "1024:ab12", the same layout as the ordinary
// keys of the URL map.
AutoUString<UTF8> TovrelFileKey(const TovrelFileRef& ref) {
  AutoUString<UTF8> key(ref.Size);
  key.Append(':');
  key.Append(ref.Hash);
  return key;
}

// Only present texts are added; an absent text adds nothing, while a present empty text is still
// passed on.
void AddRecordFilterValues(const TovrelRecord& record, FilterValues& values) {
  if (record.Product) values.AddProductText(record.Product->Range_());
  if (record.ProductFamily) values.AddProductFamilyText(record.ProductFamily->Range_());
  if (record.CveId) values.AddCveText(record.CveId->Range_());
  if (record.Source) values.AddSourceText(record.Source->Range_());
  if (record.SourceId) values.AddSourceIdText(record.SourceId->Range_());
  if (record.Category) values.AddCategoryText(record.Category->Range_());
  if (record.Severity) values.AddSeverityText(record.Severity->Range_());
}

bool MatchContentFilter(const TovrelRecord& record, const ContentFilter& filter, bool verbose) {
  // Without an active filter the value criteria, the include flags and the cut-off are not looked
  // at.
  if (!filter.Active) {
    if (verbose) HistoryLog("debug", {LiteralRange("No Filter")});
    return !record.Corrupt && !record.Superseded;
  }
  const FilterValues& values = filter.Values;
  if (verbose) {
    if (record.Source)
      HistoryLog("debug", {LiteralRange("Source="), record.Source->Range_()});
    else
      HistoryLog("debug", {LiteralRange("no source value.")});
  }
  // The criteria are tried in this order, and the first that fails returns false, so later verbose
  // lines are not logged for that record.
  if (!TovrelValuePasses(values.Sources, record.Source)) return false;
  if (verbose) HistoryLog("debug", {LiteralRange("SourceId")});
  if (!TovrelValuePasses(values.SourceIds, record.SourceId)) return false;
  if (verbose) HistoryLog("debug", {LiteralRange("Product")});
  if (!TovrelValuePasses(values.Products, record.Product)) return false;
  if (verbose) {
    if (record.Category)
      HistoryLog("debug", {LiteralRange("Category check, category="), record.Category->Range_()});
    else
      HistoryLog("debug", {LiteralRange("Category check, no category value.")});
  }
  if (!TovrelValuePasses(values.Categories, record.Category)) return false;
  if (!TovrelValuePasses(values.Severities, record.Severity)) return false;
  if (!TovrelValuePasses(values.CveIds, record.CveId)) return false;
  // Corrupt and superseded records pass only when the filter opts in, and this is checked only
  // after every value criterion has passed.
  if (record.Corrupt && !filter.IncludeCorrupt) return false;
  if (record.Superseded && !filter.IncludeSuperseded) return false;
  // With a cut-off, a record without a modification time fails. Only times earlier than the
  // cut-off are rejected, so a record modified exactly at the cut-off passes.
  if (filter.CutOff) {
    if (!record.ModifiedTime || *record.ModifiedTime < *filter.CutOff) return false;
    if (verbose) HistoryLog("debug", {LiteralRange(" filter modified in range - match")});
  } else if (verbose) {
    HistoryLog("debug", {LiteralRange(" filter no modified - match")});
  }
  return true;
}

void TovrelRecord::ListMissingFiles(const DownloadCache& cache, std::uint32_t& fileRefs, TextList& allKeys,
                                    TextList& missingKeys) const {
  TovrelMissingPrinter printer(*this);
  // A reference without a URL record adds no key. A found one adds its key to allKeys even when it
  // is already downloaded, and to missingKeys only when it is neither downloaded nor cached.
  for (const TovrelFileRef& ref : Files) {
    const UrlRecord* url = TovrelLookUp(*this, ref, false, TovrelLookupReport::MissingList);
    if (url == nullptr) continue;
    const AutoUString<UTF8> key = TovrelFileKey(ref);
    allKeys.AddDistinct(key.Range_());
    if (!url->Downloaded && !TovrelIsCached(cache, *url)) {
      printer.Print(*url);
      missingKeys.AddDistinct(key.Range_());
    }
  }
  // fileRefs counts every reference, found or not, so it can be larger than the number of keys
  // this call added.
  fileRefs = static_cast<std::uint32_t>(Files.size());
}

void TovrelRecord::ListMissingManualFiles(const DownloadCache& cache, std::uint32_t& manualRefs,
                                          std::uint32_t& missing) const {
  TovrelMissingPrinter printer(*this);
  // missing is reset here; callers add it to their own totals.
  missing = 0;
  for (const TovrelFileRef& ref : ManualFiles) {
    const UrlRecord* url = TovrelLookUp(*this, ref, true, TovrelLookupReport::MissingList);
    // A manual file counts as missing whenever the cache lacks it; unlike an ordinary file, its
    // Downloaded flag is not looked at.
    if (url == nullptr || TovrelIsCached(cache, *url)) continue;
    printer.Print(*url);
    ++missing;
  }
  manualRefs = static_cast<std::uint32_t>(ManualFiles.size());
}

std::uint32_t TovrelRecord::CountNeededDownloads(const DownloadCache& cache, bool reportCached, bool verbose) const {
  OTUrlMapManager& urls = GetUrlMapManager();
  std::uint32_t needed = 0;
  for (const TovrelFileRef& ref : Files) {
    UrlRecord* url = TovrelLookUp(*this, ref, false, TovrelLookupReport::Count);
    // A reference with no record, or one already marked downloaded, is neither counted nor
    // selected.
    if (url == nullptr || url->Downloaded) continue;
    if (TovrelIsCached(cache, *url)) {
      if (reportCached)
        GetHistoryConsole().Line(
            Format1("File: {name} already in cache. No need to download.", ShownText(url->URL.Range_()).Range_())
                .Range_());
      // The cached file is recorded as downloaded and flagged for saving, and Dirty makes the next
      // save run.
      url->Downloaded = true;
      url->Modified = true;
      urls.Dirty = true;
      continue;
    }
    // The "Y" flag is what CheckDownloadSizes selects on; the flag is set even when the record
    // already carried it.
    url->DownloadFlag.Assign(LiteralRange("Y"));
    if (verbose) HistoryLog("debug", {LiteralRange("need to download "), url->URL.Range_()});
    ++needed;
  }
  return needed;
}

// Uses the maps directly instead of the reporting lookup, so a reference without a record is
// simply not counted and nothing is logged.
std::uint32_t TovrelRecord::MarkUsedUrls() const {
  OTUrlMapManager& urls = GetUrlMapManager();
  std::uint32_t found = 0;
  for (const TovrelFileRef& ref : Files) {
    // An ordinary reference marks only the ordinary record; its manual twin, if any, is marked
    // only through ManualFiles.
    if (UrlRecord* url = urls.FindUrl(ref.Size.Range_(), ref.Hash.Range_())) {
      url->Used = true;
      ++found;
    }
  }
  for (const TovrelFileRef& ref : ManualFiles) {
    if (UrlRecord* url = urls.FindManualUrl(ref.Size.Range_(), ref.Hash.Range_())) {
      url->Used = true;
      ++found;
    }
  }
  return found;
}

void TovrelRecord::CollectFileKeys(std::uint32_t& fileRefs, std::uint32_t& manualRefs, TextList& allKeys,
                                   TextList& downloadedKeys) const {
  OTUrlMapManager& urls = GetUrlMapManager();
  // Both counts cover the whole lists, but keys come only from Files.
  fileRefs = static_cast<std::uint32_t>(Files.size());
  manualRefs = static_cast<std::uint32_t>(ManualFiles.size());
  for (const TovrelFileRef& ref : Files) {
    const AutoUString<UTF8> key = TovrelFileKey(ref);
    // Every ordinary reference adds its key, found or not. downloadedKeys gets only the keys whose
    // record is marked downloaded, and the cache is not asked.
    allKeys.AddDistinct(key.Range_());
    const UrlRecord* url = urls.FindUrl(ref.Size.Range_(), ref.Hash.Range_());
    if (url != nullptr && url->Downloaded) downloadedKeys.AddDistinct(key.Range_());
  }
}
