/*
 * Prints three console reports over the site map: the ordinary files and the manual files of the
 * filtered content messages that still need fetching, and a per-site status of what the history
 * holds. Both checks walk only the sites flagged for download. For each one they let every record
 * that passes the content filter print its own missing URLs and add up its counts. They then write
 * a debug line with the raw totals to the history log and print one summary line per site. The
 * status report reads each gathered site's statistics and ends with a total taken from the
 * process-wide URL map.
 */
#include "history/SiteMapReports.h"

#include "foundation/DateTime.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "history/HistoryConsole.h"
#include "history/HistoryLog.h"
#include "history/UrlMap.h"
#include "text/ShownText.h"

namespace {

// Decimal text of a count with a minimum width of 1, so zero prints as "0" and nothing is padded.
ConstData<20> ReportNumber(std::uint64_t value) { return FormatUnsigned64(value, 1); }

// Only a flag that equals "A", "D" or "R" byte for byte selects a site; any other flag, an empty
// one included, leaves the site out of both checks.
bool ReportSelectsForDownload(const SiteEntry& site) {
  const TextRange flag = site.Flag.Range_();
  return flag == LiteralRange("A") || flag == LiteralRange("D") || flag == LiteralRange("R");
}

// Each call writes exactly one line to the shared history console.
void ReportLine(const AutoUString<UTF8>& text) { GetHistoryConsole().Line(text.Range_()); }

}  // namespace

void CheckSiteMapTovrels(const SiteMap& sites, const ContentFilter& filter, const DownloadCache& cache) {
  ReportLine(Format0("Checking files to download..."));
  for (const auto& [url, site] : sites) {
    if (!ReportSelectsForDownload(site)) continue;
    // The site name goes through ShownText before it reaches the console; the raw name goes only
    // to the debug log below.
    ReportLine(Format1("{_crlf}Site [{sitename}]", ShownText(site.Name.Range_()).Range_()));
    HistoryLog("debug", {LiteralRange("CheckTovrels-Site: "), site.Name.Range_()});
    std::uint32_t records = 0;
    std::uint32_t files = 0;
    // Both key lists are shared by every record of the site, so a file named by several records is
    // counted once in the unique totals. For example, two records that both name 10:ab give files
    // = 2 but allKeys.size() = 1.
    TextList allKeys;
    TextList missingKeys;
    for (const TovrelRecord& record : site.Tovrels) {
      // Records are tested without verbose logging; a record that fails the filter adds nothing,
      // not even to the record count.
      if (!MatchContentFilter(record, filter, false)) continue;
      std::uint32_t recordFiles = 0;
      // recordFiles receives the length of the record's whole file list, references without a URL
      // record included, while the key lists only get the keys of references that were found in
      // the map.
      record.ListMissingFiles(cache, recordFiles, allKeys, missingKeys);
      ++records;
      files += recordFiles;
    }
    HistoryLog("debug", {ReportNumber(records).Range(), LiteralRange(" tovrels, "), ReportNumber(files).Range(),
                         LiteralRange(" files ("), ReportNumber(allKeys.size()).Range(), LiteralRange(" unique) "),
                         ReportNumber(missingKeys.size()).Range(), LiteralRange(" need to download.")});
    // The line is chosen first by the reference count, then by the missing keys. A site with no
    // references gets the "no files" line. One whose files are all downloaded or cached gets the
    // "in cache" line. Any missing key gives the third line.
    if (files == 0)
      ReportLine(Format0("No files to downloaded."));
    else if (missingKeys.empty())
      ReportLine(Format2("Total number of files to download = {files} ({uniqueCnt} unique), All files are in cache "
                         "folder.",
                         ReportNumber(files).Range(), ReportNumber(allKeys.size()).Range()));
    else
      ReportLine(Format3("Total number of files to download = {files} ({uniqueCnt} unique), {downloads} files not in "
                         "cache folder.",
                         ReportNumber(files).Range(), ReportNumber(allKeys.size()).Range(),
                         ReportNumber(missingKeys.size()).Range()));
  }
  ReportLine(Format0("Checking completed."));
}

// Same walk as the ordinary check, but a record reports only two counts for its manual files and
// no key lists, so a manual file named by two records counts twice here.
void CheckSiteMapManualFiles(const SiteMap& sites, const ContentFilter& filter, const DownloadCache& cache) {
  ReportLine(Format0("Checking files to manually download..."));
  for (const auto& [url, site] : sites) {
    if (!ReportSelectsForDownload(site)) continue;
    ReportLine(Format1("{_crlf}Site [{sitename}]", ShownText(site.Name.Range_()).Range_()));
    HistoryLog("debug", {LiteralRange("CheckManualFiles-Site: "), site.Name.Range_()});
    std::uint32_t records = 0;
    std::uint32_t manual = 0;
    std::uint32_t missing = 0;
    for (const TovrelRecord& record : site.Tovrels) {
      if (!MatchContentFilter(record, filter, false)) continue;
      std::uint32_t recordManual = 0;
      std::uint32_t recordMissing = 0;
      // The call resets recordMissing itself and sets recordManual to the length of the record's
      // manual list, whether or not each reference has a URL record.
      record.ListMissingManualFiles(cache, recordManual, recordMissing);
      ++records;
      manual += recordManual;
      missing += recordMissing;
    }
    HistoryLog("debug", {ReportNumber(records).Range(), LiteralRange(" tovrels, "), ReportNumber(manual).Range(),
                         LiteralRange(" manual files, "), ReportNumber(missing).Range(),
                         LiteralRange(" need to download.")});
    // manual counts references and missing counts the uncached ones, so missing == 0 with manual >
    // 0 means every manual file is in the cache or has no URL record.
    if (manual == 0)
      ReportLine(Format0("No files needs to be downloaded manually."));
    else if (missing == 0)
      ReportLine(Format1("Total number of files needs to be downloaded manually = {sites}, All files are in cache "
                         "folder.",
                         ReportNumber(manual).Range()));
    else
      ReportLine(Format2("Total number of files needs to be downloaded manually = {sites}, {files} files not in "
                         "cache folder.",
                         ReportNumber(manual).Range(), ReportNumber(missing).Range()));
  }
  ReportLine(Format0("Checking completed."));
}

// When loaded is false nothing else is printed, not even the totals, whatever the map holds.
void ReportSiteMapStatus(const SiteMap& sites, bool loaded) {
  if (!loaded) {
    ReportLine(Format0("Site Manager Not Initialized."));
    return;
  }
  std::uint32_t counted = 0;
  std::uint32_t notGathered = 0;
  for (const auto& [url, site] : sites) {
    // A Version of zero or below marks a site as not gathered: it gets no block and is only
    // counted for the last line.
    if (site.Version <= 0) {
      ++notGathered;
      continue;
    }
    ReportLine(Format1("Site [{site}]", ShownText(site.Name.Range_()).Range_()));
    // A gathered site always has its date; a database written by another program might lack it.
    const AutoUString<UTF8> date =
        site.GatherDate ? AutoUString<UTF8>(FormatDateTimeFromParts(*site.GatherDate, TimeZoneOffset()).Range())
                        : AutoUString<UTF8>(LiteralRange("unknown"));
    ReportLine(Format2("  Version: {ver}, Last Gathered: {date}", FormatSigned32(site.Version, 1).Range(),
                       date.Range_()));
    std::uint32_t records = 0;
    std::uint32_t files = 0;
    std::uint32_t unique = 0;
    std::uint32_t manual = 0;
    std::uint32_t cached = 0;
    // Statistics fills the five counters; the line below prints cached before manual, in a
    // different order from the call.
    site.Statistics(records, files, unique, manual, cached);
    ReportLine(Format5("  {tovrels} tovrels, {files} files ({unique} unique, {cache} cached), {manu} files to "
                       "download manually.",
                       ReportNumber(records).Range(), ReportNumber(files).Range(), ReportNumber(unique).Range(),
                       ReportNumber(cached).Range(), ReportNumber(manual).Range()));
    // Only sites that printed a block are counted, so counted plus notGathered equals the number
    // of sites in the map.
    ++counted;
  }
  // The unique total is the size of the ordinary URL map, so manual files, which live in a
  // separate map, are not included.
  ReportLine(Format2("TOTAL: {cnt} sites {ucnt} unique files.", ReportNumber(counted).Range(),
                     ReportNumber(GetUrlMapManager().Urls.size()).Range()));
  // The not-gathered line appears only when at least one site was skipped for its Version.
  if (notGathered > 0) ReportLine(Format1("{cnt} sites not gathered.", ReportNumber(notGathered).Range()));
}
