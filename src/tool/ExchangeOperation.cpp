/*
 * Gathers the sites named in an ostrel request and exchanges the request for a response file.
 * GatherSiteMap walks a site map and gathers each flagged entry through ExchangeGatherEntry,
 * keeping one escaped failure line per site that throws, so the other sites still go on.
 * ExchangeRequest, and ExchangeRequestWorker on behalf of the dialog, follow the same order: read
 * the request, check the response's name, gather in a run folder, stop if every site failed, write
 * the response, delete the request, then raise the partial failures. ExchangeRequestWithDialog
 * chooses the proxy once and runs the worker under a progress dialog.
 */
#include "tool/ExchangeOperation.h"

#include <memory>

#include "foundation/Cancellation.h"
#include "foundation/DateTime.h"
#include "foundation/DescribeCurrentException.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "history/DefaultSiteAddresses.h"
#include "history/OTSiteMapHolder.h"
#include "history/RequestDocument.h"
#include "http/HttpRequestOptions.h"
#include "http/SystemProxy.h"
#include "http/URLCompose.h"
#include "platform/FileSystem.h"
#include "platform/LogWriters.h"
#include "platform/ProxyConfiguration.h"
#include "platform/RunFolders.h"
#include "platform/TerminalDialog.h"
#include "text/Archive.h"
#include "text/ShownText.h"
#include "tool/CompatibilityMode.h"
#include "tool/ConsoleOutput.h"
#include "tool/Options.h"
#include "tool/ProgressDialog.h"
#include "tool/ResponseWriter.h"
#include "tool/SiteGatherer.h"
#include "tool/ToolExceptions.h"
#include "tool/ToolLog.h"

namespace {

// Caps how many failure lines the partial-failure message lists; the message for a run where every
// site failed lists them all.
constexpr std::size_t kExchangeShownFailures = 10;

// One line of the failure list. The address and the reason may hold text from outside (a server's
// answer, a file name): their line breaks are escaped, so the list's own CR LF are the only ones and
// each failure stays one message log entry.
AutoUString<UTF8> ExchangeFailureLine(TextRange url, const AutoUString<UTF8>& reason) {
  // A reason that is a sentence of its own ("There is not enough space on the disk.") keeps its one
  // full stop.
  const TextRange text = reason.Range_();
  // A reason such as "Timed out" gets a full stop added; "There is not enough space on the disk."
  // keeps its own.
  const bool sentence = !text.empty() && text.end()[-1] == '.';
  return Format2(sentence ? "{URL} - Reason: {exception}{_crlf}" : "{URL} - Reason: {exception}.{_crlf}",
                 EscapeLogControls(url).Range_(), EscapeLogControls(text).Range_());
}

bool ExchangeIsGatherFlag(TextRange f) {
  // Entries with any other flag are not gathered, though GatherSiteMap still counts them toward
  // progress.
  return f == LiteralRange("A") || f == LiteralRange("G") || f == LiteralRange("R") || f == LiteralRange("Q");
}

void ExchangeGatherEntry(TextRange url, SiteEntry& entry, std::int32_t& gatheredCount,
                         std::uint32_t timeoutSeconds, bool verbose, bool debug, Interruptor& interruptor,
                         const ProxyInfo& proxy, const HTTPSConfig& https, const NullOr<FileLocation>& siteFilesFolder,
                         const NullOr<FileLocation>& tempFolder, const FileLocation& workFolder) {
  // An address that fails this check throws before anything is printed or gathered for the entry.
  CheckSiteAddress(url);
  ToolDebugLog({LiteralRange("Gathering site: "), entry.Name.Range_()});
  WriteLine(Format1("Gathering site [{site}]", ShownText(entry.Name.Range_()).Range_()));
  const std::uint32_t known = static_cast<std::uint32_t>(entry.Version);
  // A forced full gather sends version 0 instead of the held version.
  const std::uint32_t versionToSend = entry.ForceFullGather ? 0 : known;
  std::uint32_t result = versionToSend;
  // The site's files are kept under its ID, never under its display name.
  const AutoUString<UTF8> folderName = SiteFolderName(entry, url);
  const AutoUString<UTF8> gatherUrl(url);
  // result starts at the version sent and is read afterwards as the version that was gathered.
  VeraVerozoZarazid(result, entry.Name.Range_(), gatherUrl, tempFolder, siteFilesFolder, https, workFolder, interruptor,
                    proxy, timeoutSeconds, verbose, debug, versionToSend, folderName.Range_());
  const ConstData<10> knownText = FormatUnsigned32(known, 1);
  // A forced gather answered with an empty directory list leaves result at 0: nothing was gathered
  // and the held version stays.
  if ((result == known && (!entry.ForceFullGather || result == 0)) || (entry.ForceFullGather && result == 0)) {
    ToolDebugLog({LiteralRange(" no updates since version "), knownText.Range()});
    WriteLine(Format1(" No updates since version {version}.", knownText.Range()));
    return;
  }
  const ConstData<10> resultText = FormatUnsigned32(result, 1);
  // The entry is updated only on this path, so a site with no update keeps its version, flag and
  // gather date.
  entry.Version = static_cast<std::int32_t>(result);
  entry.Gathered = true;
  entry.GatherDate = NullOr<std::int64_t>(CurrentTimeMicroseconds());
  ToolDebugLog({LiteralRange(" update found, new version: "), resultText.Range()});
  ++gatheredCount;
  // An entry that held version 0 is reported with its version alone.
  if (known == 0) {
    WriteLine(Format1(" Version: {version}.", resultText.Range()));
  } else if (entry.ForceFullGather) {
    WriteLine(Format1(" Forced to gather. Gathered version: {version}.", resultText.Range()));
  } else {
    WriteLine(Format1(" Update found, new version: {version}.", resultText.Range()));
  }
}

}  // namespace

void GatherSiteMap(SiteMap& map, std::int32_t& gatheredCount, GatherFailureList& failures,
                   std::uint32_t timeoutSeconds, bool verbose, bool debug, ProgressReceiver& progress,
                   Interruptor& interruptor, const ProxyInfo& proxy, const HTTPSConfig& https,
                   const NullOr<FileLocation>& siteFilesFolder, const NullOr<FileLocation>& tempFolder,
                   const FileLocation& workFolder) {
  const double total = static_cast<double>(map.size());
  std::size_t done = 0;
  for (auto& [url, entry] : map) {
    if (ExchangeIsGatherFlag(entry.Flag)) {
      // A site that throws is recorded as a failure and the loop goes on to the next entry.
      try {
        ExchangeGatherEntry(url, entry, gatheredCount, timeoutSeconds, verbose, debug, interruptor, proxy, https,
                            siteFilesFolder, tempFolder, workFolder);
      } catch (...) {
        const AutoUString<UTF8> reason = DescribeCurrentException();
        failures.push_back(ExchangeFailureLine(url.Range_(), reason));
        if (verbose) WriteLine(Format2("Gather failed for {URL} - {exception}", ShownText(url.Range_()).Range_(),
                                       ShownText(reason.Range_()).Range_()));
      }
    }
    // Progress counts every entry of the map, gathered or not; the loop body never runs on an
    // empty map, so total is never 0 here.
    ++done;
    progress.Progress(static_cast<double>(done) / total);
    // This check is outside the try, so a stop request raised here leaves the loop and is not
    // recorded as a site failure.
    interruptor.Check();
  }
}

void ThrowIfNoSiteGathered(const GatherFailureList& failures, std::size_t sites) {
  // Throws only when there are failures and they are at least as many as the sites; with no
  // failures, including zero sites, it never throws.
  if (failures.empty() || failures.size() < sites) return;
  AutoUString<UTF8> shown;
  for (const AutoUString<UTF8>& failure : failures) shown.Append(failure);
  throw NoSiteGathered(Format1("No site could be gathered. The ostrel request file is kept and no response file was "
                               "written. The sites that failed:{_crlf}{_crlf}{failures}",
                               shown.Range_()));
}

AutoUString<UTF8> FirstGatherFailures(const GatherFailureList& failures) {
  AutoUString<UTF8> shown;
  // Takes at most the first kExchangeShownFailures lines, in the order the sites were tried.
  for (std::size_t i = 0; i < failures.size() && i < kExchangeShownFailures; ++i) shown.Append(failures[i]);
  return shown;
}

void ThrowIfGatherFailures(const GatherFailureList& failures) {
  if (failures.empty()) return;
  throw GatherRequestCompletedWithFailures(
      Format1("The ostrel request file was exchanged for an ostrel response file, but it was not possible to gather "
              "one or more sites, including: {_crlf}{_crlf}{failures}",
              FirstGatherFailures(failures).Range_()));
}

void ExchangeRequest(const FileLocation& toolFolder, const FileLocation& requestFile, const FileLocation& responseFile,
                     const NullOr<FileLocation>& tempFolder, bool verbose, bool debug, ProgressReceiver& progress,
                     Interruptor& interruptor, const ProxyInfo& proxy, const HTTPSConfig& https,
                     std::uint32_t timeoutSeconds) {
  (void)toolFolder;
  // Every site and file of the exchange uses the client settings as they are now.
  const ScopedHttpClientSettingsSnapshot clientSettings;
  WriteLine(LiteralRange("Processing OstrelRequest..."));
  ProgressSection section(progress);
  OstrelRequest request;
  // The request is read and the response name checked before any run folder is made.
  ReadRequestFile(requestFile, request);
  // A name the response cannot take ends the run before anything is gathered for it.
  CheckResponseLocation(responseFile);

  // Everything temporary of the run (the work folder, each site's files, the response being written)
  // lies in one folder of the run, which a later exchange removes when this one is killed outright.
  const RunFolder run(tempFolder ? tempFolder.Value() : GetTemporaryFolder(), LiteralRange("exchange"));
  const NullOr<FileLocation> runTemp(run.Location());
  const TemporaryDirectoryLocation work(run.Location());
  ToolDebugLog({LiteralRange("temp folder="), work.Location().Range()});
  // Sites of both of the request's lists go into one site map.
  SiteMap map = BuildSiteMapFromRequest(request.Sites, request.WebUISites);
  std::int32_t gathered = 0;
  GatherFailureList failures;
  GatherSiteMap(map, gathered, failures, timeoutSeconds, verbose, debug, progress, interruptor, proxy, https,
                NullOr<FileLocation>(), runTemp, work.Location());
  // Every site of the request is flagged for gathering.
  ThrowIfNoSiteGathered(failures, map.size());
  // Writing the response comes only after the no-site check, so a run in which every site failed
  // leaves the request and writes nothing.
  CreateResponseFile(work.Location(), responseFile, runTemp, verbose, ReplacedResponse::KeptUnlessExchanged,
                     interruptor);
  // A run stopped while its response took its place keeps the request, which the response answers
  // in full: the next exchange replaces that response as its own.
  interruptor.Check();
  // The request is deleted before partial failures are raised, so a run with some failed sites
  // still ends with a response and no request.
  DeleteFileIfExists(requestFile);
  ThrowIfGatherFailures(failures);
  section.Done();
}

void ExchangeRequestWorker(const FileLocation& requestFile, ProgressReceiver& progress, Interruptor& interruptor,
                           const ProxyInfo& proxy, const HTTPSConfig& https, std::uint32_t timeoutSeconds) {
  const ScopedHttpClientSettingsSnapshot clientSettings;
  ProgressSection section(progress);
  OstrelRequest request;
  ReadRequestFile(requestFile, request);
  // The response is named "OstrelResponse", passed through ValidateFileName, and placed in the
  // request file's folder.
  const AutoUString<UTF8> responseName = ValidateFileName(LiteralRange("OstrelResponse"));
  const FileLocation responseFile = FileLocation::Join(requestFile.Parent(), responseName.Range_());
  CheckResponseLocation(responseFile);

  const RunFolder run(GetTemporaryFolder(), LiteralRange("exchange"));
  const NullOr<FileLocation> runTemp(run.Location());
  const TemporaryDirectoryLocation work(run.Location());
  // Both lists count toward progress; the lambda divides only while it is iterating, so total is
  // then at least 1.
  const double total = static_cast<double>(request.Sites.size() + request.WebUISites.size());
  std::size_t done = 0;
  GatherFailureList failures;
  const auto gather = [&](const RequestSiteMap& sites, const char* heading) {
    for (const auto& [url, version] : sites) {
      const ConstData<10> versionText = FormatUnsigned32(version, 1);
      // The address may hold line breaks: escaped, the heading keeps its own lines only.
      const AutoUString<UTF8> shown = EscapeLogControls(url.Range_());
      // The heading may contain line breaks of its own, so it is written with WriteLines.
      WriteLines(Format2(heading, shown.Range_(), versionText.Range()));
      try {
        CheckSiteAddress(url.Range_());
        std::uint32_t result = 0;
        // No site name and no site files folder are passed, and verbose and debug output stay off;
        // a result of 0 is shown as no updates.
        VeraVerozoZarazid(result, TextRange(), url, runTemp, NullOr<FileLocation>(), https, work.Location(),
                          interruptor, proxy, timeoutSeconds, false, false, version);
        if (result == 0) {
          WriteLine(LiteralRange(" No updates."));
        } else {
          const ConstData<10> resultText = FormatUnsigned32(result, 1);
          WriteLine(Format1(" Gathered version: {ver}", resultText.Range()));
        }
      } catch (...) {
        // As in GatherSiteMap, a site that throws becomes one failure line and the next site is
        // tried.
        const AutoUString<UTF8> reason = DescribeCurrentException();
        failures.push_back(ExchangeFailureLine(url.Range_(), reason));
      }
      ++done;
      progress.Progress(static_cast<double>(done) / total);
      interruptor.Check();
    }
  };
  // The two lists are gathered in this order with different headings: the first puts the current
  // version on a line of its own.
  gather(request.Sites, "Gathering: {url}.{_crlf}Current version: {ver}");
  gather(request.WebUISites, "Gathering: {url}. Current version: {ver}");

  ThrowIfNoSiteGathered(failures, request.Sites.size() + request.WebUISites.size());
  CreateResponseFileQuietly(work.Location(), responseFile, runTemp, ReplacedResponse::KeptUnlessExchanged,
                            interruptor);
  interruptor.Check();
  DeleteFileIfExists(requestFile);
  ThrowIfGatherFailures(failures);
  section.Done();
}

void ExchangeRequestWithDialog(const FileLocation& requestFile, void* owner, const ProxyInfo& proxy,
                               const HTTPSConfig& https, std::uint32_t timeoutSeconds) {
  CProgressStatusDialog dialog(CStringRange(kCompatibilityTitle), owner);
  dialog.SetStatusText(LiteralRange("Processing ostrel request..."));
  dialog.SetProgressPosition(0);

  // The look-up is made once, for the address of the content service, and serves every site.
  const ProxyInfo* chosen = &proxy;
  std::unique_ptr<ParentRelayConfiguration> relay;
  ServerProxyInfo system;
  // An explicit proxy is kept. Without one, the parent relay's proxy is used when it names a
  // server, and otherwise the system proxy found for the support site's gather address.
  if (proxy.Server().empty()) {
    relay = std::make_unique<ParentRelayConfiguration>();
    if (!relay->Server().empty()) {
      chosen = relay.get();
    } else {
      const AutoUString<UTF8> address =
          ForceHTTPSScheme(DefaultSiteAddresses().supportSiteGather.Range_(), https.httpsMode != 0);
      const AutoUString<UTF8> found = FindSystemProxy(address.Range_(), TextRange());
      // When no system proxy is found, system stays default-constructed and is still chosen.
      if (!found.IsEmpty()) system = ServerProxyInfo(found.Range_());
      chosen = &system;
    }
  }
  if (!chosen->Server().empty()) {
    const ConstData<10> portText = FormatUnsigned32(chosen->Port(), 1);
    WriteLine(Format2("Proxy {server}:{port}", chosen->Server(), portText.Range()));
  }

  // chosen points at proxy, relay or system, all of which outlive RunUnderDialog.
  const ProxyInfo& used = *chosen;
  RunUnderDialog(dialog, [&](ProgressReceiver& progress, Interruptor& interruptor) {
    ExchangeRequestWorker(requestFile, progress, interruptor, used, https, timeoutSeconds);
  });
  // Reached only when RunUnderDialog returns without throwing, so the success line and box follow
  // a full exchange.
  const AutoUString<UTF8> done =
      Format0("The ostrel request file was successfully exchanged for an ostrel response file.");
  WriteLine(done);
  ShowResultBox(done.Range_(), kMessageBoxOk);
}
