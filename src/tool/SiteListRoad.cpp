/*
 * Gathers the sites a site map flags into a content folder, writes the response from them, and
 * then reads the gathered sites' content back into the map's entries. GatherBySiteList hands the
 * whole map to GatherSiteMap with a temporary work folder, then passes that folder to
 * CreateResponseFile when at least one site was counted. ParseGatheredSites walks the same
 * `holder.Sites` map, reads only the entries whose `Gathered` flag is set through
 * ParseSiteContent, and collects each partly unreadable site as a SiteContentShortfall.
 * ShortfallText turns that list into one error line.
 */
#include "tool/SiteListRoad.h"

#include "Shared/Store/SiteContent.h"
#include "foundation/Cancellation.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "history/OTSiteMapHolder.h"
#include "platform/FileSystem.h"
#include "text/Archive.h"
#include "text/ShownText.h"
#include "tool/ConsoleOutput.h"
#include "tool/ExchangeOperation.h"
#include "tool/ResponseWriter.h"
#include "tool/ToolExceptions.h"
#include "tool/ToolLog.h"

void GatherBySiteList(OTSiteMapHolder& holder, std::int32_t& gatheredCount, const FileLocation& siteContentFolder,
                      const NullOr<FileLocation>& tempFolder, const FileLocation& responseFile,
                      std::uint32_t timeoutSeconds, bool allowEmptySite, bool verbose, bool debug,
                      ProgressReceiver& progress, Interruptor& interruptor, const ProxyInfo& proxy,
                      const HTTPSConfig& https) {
  // `section.Done()` is reached only at the very end; the early return for an empty map and any
  // exception both leave the section without it.
  ProgressSection section(progress);
  // With nothing to gather and `allowEmptySite` false, the function returns before `gatheredCount`
  // is reset, so the caller's value stays as it was.
  if (!holder.HasSitesToGather()) {
    WriteLine(LiteralRange("No sites to gather."));
    if (!allowEmptySite) return;
  }
  // A name the response cannot take ends the run before anything is gathered for it.
  CheckResponseLocation(responseFile);
  // The work folder is made under `tempFolder` when one is given, otherwise under the system's
  // temporary folder; the archives gathered into it are what the response is built from.
  const TemporaryDirectoryLocation work(tempFolder ? tempFolder.Value() : GetTemporaryFolder());
  WriteLine(LiteralRange("Gathering sites..."));
  gatheredCount = 0;
  GatherFailureList failures;
  // Every site is gathered and the response written before the failures are raised, so one site's
  // failure costs only that site.
  GatherSiteMap(holder.Sites, gatheredCount, failures, timeoutSeconds, verbose, debug, progress, interruptor, proxy,
                https, NullOr<FileLocation>(siteContentFolder), tempFolder, work.Location());
  if (gatheredCount == 0) {
    WriteLine(LiteralRange("No sites gathered."));
  } else {
    // Eleven characters hold the widest signed 32-bit value, "-2147483648".
    const ConstData<11> count = FormatSigned32(gatheredCount, 1);
    WriteLine(Format1(gatheredCount == 1 ? "Gathered {cnt} site." : "Gathered {cnt} sites.", count.Range()));
    // The response is written only when at least one site was gathered; with a count of 0 nothing
    // is written and only the failures, if any, are raised.
    CreateResponseFile(work.Location(), responseFile, tempFolder, verbose, ReplacedResponse::KeptAsBackup,
                       interruptor);
  }
  // The count picks the wording: with 0 the message says no response exists, otherwise that the
  // response holds the gathered sites.
  if (!failures.empty()) {
    // This road has no request: the summary says what became of the response.
    throw GatherRequestCompletedWithFailures(
        Format1(gatheredCount == 0 ? "No site was gathered and no response file was written: it was not possible to "
                                     "gather one or more sites, including: {_crlf}{_crlf}{failures}"
                                   : "The response file holds the sites that were gathered, but it was not possible to "
                                     "gather one or more sites, including: {_crlf}{_crlf}{failures}",
                FirstGatherFailures(failures).Range_()));
  }
  section.Done();
}

UnreadSiteContent ParseSiteContent(SiteEntry& entry, const FileLocation& siteFolder, bool replaceUrl, bool debug,
                                   bool& manualFilesFound) {
  // The entry's records and filter values are emptied and it is marked changed before loading, so
  // afterwards they come only from this folder; if LoadSiteContent raises, the entry stays emptied
  // and marked changed.
  entry.Tovrels.clear();
  entry.ContentChanged = true;
  entry.FilterValues.Clear();
  const UnreadSiteContent unread = LoadSiteContent(siteFolder, entry.Name.Range_(), replaceUrl, debug, entry.Tovrels,
                                                   entry.FilterValues.Made(), manualFilesFound);
  if (debug) ToolDebugLog({LiteralRange("tovrel count = "), FormatUnsigned64(entry.Tovrels.size(), 1).Range()});
  return unread;
}

AutoUString<UTF8> ShortfallText(const std::vector<SiteContentShortfall>& shortfalls) {
  // Picks the singular or plural template by the count and fills its {cnt} placeholder.
  const auto counted = [](std::size_t count, const char* one, const char* many) {
    return Format1(count == 1 ? one : many, FormatUnsigned64(count, 1).Range());
  };
  AutoUString<UTF8> what;
  // Each shortfall adds one clause, separated by ", ". For example, A with 2 unread messages and B
  // with 1 message and 3 files give "Could not read 2 content messages of site [A], 1 content
  // message and 3 content files of site [B]."
  for (const SiteContentShortfall& shortfall : shortfalls) {
    if (!what.IsEmpty()) what.Append(LiteralRange(", "));
    if (shortfall.unread.messages != 0)
      what.Append(counted(shortfall.unread.messages, "{cnt} content message", "{cnt} content messages").Range_());
    if (shortfall.unread.messages != 0 && shortfall.unread.files != 0) what.Append(LiteralRange(" and "));
    if (shortfall.unread.files != 0)
      what.Append(counted(shortfall.unread.files, "{cnt} content file", "{cnt} content files").Range_());
    what.Append(Format1(" of site [{site}]", ShownText(shortfall.site.Range_()).Range_()).Range_());
  }
  return Format1("Could not read {what}.", what.Range_());
}

void ParseGatheredSites(OTSiteMapHolder& holder, const FileLocation& siteContentFolder, ProgressReceiver& progress,
                        Interruptor& interruptor, bool replaceUrl, bool verbose, bool debug, bool& manualFilesFound,
                        std::vector<SiteContentShortfall>& shortfalls) {
  // Progress is measured over every entry, gathered or not, so it reaches 1.0 after the last one;
  // with an empty map the loop never runs, so nothing is divided by zero.
  const double total = static_cast<double>(holder.Sites.size());
  std::size_t visited = 0;
  WriteLine(LiteralRange("Parsing sites..."));
  for (auto& [url, entry] : holder.Sites) {
    if (entry.Gathered) {
      if (verbose) WriteLine(Format1("Parsing site [{site}]", ShownText(entry.Name.Range_()).Range_()));
      // The gather kept the site's files under the same name (its ID), never under its display name.
      const AutoUString<UTF8> folderName = SiteFolderName(entry, url.Range_());
      const FileLocation siteFolder =
          FileLocation::Join(siteContentFolder, ValidateFileName(folderName.Range_()).Range_());
      if (debug) ToolDebugLog({LiteralRange("Site folder="), siteFolder.Range()});
      const UnreadSiteContent unread = ParseSiteContent(entry, siteFolder, replaceUrl, debug, manualFilesFound);
      // The shortfall is recorded under the entry's display name, not the folder name used to read
      // it.
      if (unread.Any()) shortfalls.push_back(SiteContentShortfall{AutoUString<UTF8>(entry.Name.Range_()), unread});
    }
    ++visited;
    progress.Progress(static_cast<double>(visited) / total);
    // The stop check comes after each entry, so a stop leaves the entries already visited parsed.
    interruptor.Check();
  }
  WriteLine(LiteralRange("Sites Parse completed."));
}
