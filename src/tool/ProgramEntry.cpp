#include "tool/ProgramEntry.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Cancellation.h"
#include "foundation/DescribeCurrentException.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "history/HistoryConsole.h"
#include "history/HistoryDatabase.h"
#include "history/OTSiteMapHolder.h"
#include "history/UrlMap.h"
#include "http/CaBundleFile.h"
#include "http/MaskCredentials.h"
#include "platform/FileErrors.h"
#include "platform/FileLocation.h"
#include "platform/FileSystem.h"
#include "platform/FolderHold.h"
#include "platform/LogWriters.h"
#include "platform/ProxyConfiguration.h"
#include "platform/RunFolders.h"
#include "platform/StopSignals.h"
#include "text/AnsiText.h"
#include "text/Archive.h"
#include "text/CharacterSets.h"
#include "text/Regex.h"
#include "text/ShownText.h"
#include "tool/CacheOperations.h"
#include "tool/CompatibilityMode.h"
#include "tool/ConsoleOutput.h"
#include "tool/CreateRequest.h"
#include "tool/DebugRotation.h"
#include "tool/DownloadRun.h"
#include "tool/ExchangeOperation.h"
#include "tool/HelpTexts.h"
#include "tool/ImportResponse.h"
#include "tool/Options.h"
#include "tool/SiteListRoad.h"
#include "tool/StartupServices.h"
#include "tool/ToolExceptions.h"
#include "tool/ToolLog.h"

namespace {

// The operation a run dispatches to: the first row whose condition holds.
enum class EntryRow : std::uint8_t {
  Import,
  CreateSiteList,
  SiteList,
  DownloadFileList,
  CreateRequest,
  Resync,
  Status,
  Compatibility,
  Exchange,
};

EntryRow ChooseEntryRow(const ToolOptions& options) {
  if (options.Has(OptionFlag::Run)) return EntryRow::Import;
  if (options.Has(OptionFlag::CreateSiteList)) return EntryRow::CreateSiteList;
  if (options.Has(OptionFlag::Site)) return EntryRow::SiteList;
  if (options.Has(OptionFlag::Download)) return EntryRow::DownloadFileList;
  if (options.Has(OptionFlag::RemoteDir)) return EntryRow::CreateRequest;
  if (options.Has(OptionFlag::Resync)) return EntryRow::Resync;
  if (options.Has(OptionFlag::Status)) return EntryRow::Status;
  if (!options.Has(OptionFlag::CliGather)) return EntryRow::Compatibility;
  return EntryRow::Exchange;
}

// The operations that write into the tool's folder; -cligather writes the response there and
// deletes the request.
bool EntryRowNeedsWriteAccess(EntryRow row) {
  switch (row) {
    case EntryRow::Import:
    case EntryRow::CreateSiteList:
    case EntryRow::SiteList:
    case EntryRow::DownloadFileList:
    case EntryRow::Resync:
    case EntryRow::Exchange:
      return true;
    default:
      return false;
  }
}

// The operations that hold the tool's folder for the whole run: every one that may write there. The
// compatibility mode exchanges, imports or writes a request beside the tool, whichever road it then
// takes. -status reads the history through SQLite, whose own locks keep it whole, and -remotedir
// writes into the folder it is given: neither writes a file that another run works on.
bool EntryRowHoldsToolFolder(EntryRow row) { return EntryRowNeedsWriteAccess(row) || row == EntryRow::Compatibility; }

// The operations that connect to servers and take the -cacert bundle.
bool EntryRowUsesNetwork(EntryRow row) {
  switch (row) {
    case EntryRow::CreateSiteList:
    case EntryRow::SiteList:
    case EntryRow::DownloadFileList:
    case EntryRow::Compatibility:
    case EntryRow::Exchange:
      return true;
    default:
      return false;
  }
}

// Beyond this many days every file is old enough for any retention; the cap keeps the age
// threshold (days in microseconds) far from the 64-bit limit.
constexpr std::int32_t kEntryMaxRetentionDays = 100000;

bool EntryExists(const FileLocation& location) { return GetFileAttributesOf(location) != kInvalidFileAttributes; }

// The first entry on the way to `folder` that exists and is not a folder; empty when the folder
// can be made (or is there).
FileLocation EntryFileOnTheWay(const FileLocation& folder) {
  for (FileLocation at = folder; !at.IsEmpty(); at = at.Parent()) {
    const std::uint32_t attributes = GetFileAttributesOf(at);
    if (attributes != kInvalidFileAttributes)
      return (attributes & kFileAttributeDirectory) != 0 ? FileLocation() : at;
    if (at.IsRoot() || at.View().find_first_of("\\/") == std::string_view::npos) break;
  }
  return FileLocation();
}

constexpr char kEntryFolderInUse[] =
    "Another run of the tool is using the folder of the tool. Wait until it has ended, then run the tool again.";

// What the entry owns for the whole run.
struct EntryRun {
  FileLocation toolFolder;
  FileLocation defaultCaBundle;
  AutoUString<UTF8> programName;
  AutoUString<UTF8> cmdName;
  ToolOptions options;
  FileLocation historyPath;
  FileLocation requestPath;
  FileLocation responsePath;
  OTGlobal global;
  bool historyOpen = false;
  ThreadInterruptor interruptor;
  int exitCode = 0;
  // The tool folder, held for the whole of a run that writes there.
  std::optional<FolderHold> folderHold;
};

// Takes the hold on the tool folder; true when another live run holds it.
bool EntryFolderHeldElsewhere(EntryRun& run) { return !HoldToolFolder(run.toolFolder, run.folderHold); }

void EntryRelease(void (*release)()) noexcept {
  try {
    release();
  } catch (...) {
  }
}

// Releases the services that start-up began, in reverse order, however the run ends.
class EntryServices {
 public:
  EntryServices() = default;
  EntryServices(const EntryServices&) = delete;
  EntryServices& operator=(const EntryServices&) = delete;
  // A release that fails cannot be reported any more and must not stop the others.
  ~EntryServices() {
    if (debugWriter_) EntryRelease(&RemoveDebugLogWriter);
    if (xml_) EntryRelease(&StopXmlLibrary);
    if (logging_) EntryRelease(&StopLogManager);
  }

  void StartLogging() {
    StartLogManager();
    logging_ = true;
  }
  void StartXml() {
    StartXmlLibrary();
    xml_ = true;
  }
  void AddDebugWriter(const FileLocation& file, bool verbose) {
    AddDebugLogWriter(file, verbose);
    debugWriter_ = true;
  }

 private:
  bool logging_ = false;
  bool xml_ = false;
  bool debugWriter_ = false;
};

// What every network operation is handed.
struct EntryNetwork {
  ServerProxyInfo proxy;
  HTTPSConfig https;
};

// The proxy text must have the form [user:password@]host[:port]; the HTTPS settings follow the
// options. Run before every network operation.
EntryNetwork EntryProxyStep(const EntryRun& run) {
  const TextRange proxy = run.options.proxyText.Range_();
  if (!proxy.empty()) {
    static const RegexPattern pattern(LiteralRange("^(.+:.+@)?[^:@]+(:\\d+)?$"));
    RegexPattern matcher(pattern);
    if (!RegexMatch(matcher, proxy)) {
      const AutoUString<UTF8> shown = MaskCredentials(proxy);
      WriteLine(Format1("ERROR: Invalid proxy format {proxy}. Valid format is [user:password@]host[:port].",
                        shown.Range_()));
      throw InvalidProxyFormat();
    }
  }
  return EntryNetwork{ServerProxyInfo(proxy), BuildHTTPSConfig(run.options, run.defaultCaBundle)};
}

// Opens "Ostrel.db" (created, or upgraded from the previous schema) and loads its sites.
void OpenHistory(EntryRun& run) {
  const bool debug = run.options.debugFlag;
  // SQLite takes the path as the system spells it, with "/" between folders.
  const std::string systemPath = SystemPathOf(run.historyPath);
  const TextRange path = StringRange(systemPath);
  if (debug) ToolDebugLog({LiteralRange("Initializing SQLite DB: "), run.historyPath.Range()});
  run.global.InitializeConfig(path, verboseFlag || debug);
  if (debug) ToolDebugLog({LiteralRange("Initializing SQLite part2.")});
  OTSiteMapHolder& holder = OTSiteMapHolder::Instance();
  holder.OpenDatabase(path, debug);
  holder.LoadFromDB(true, verboseFlag, debug, false);
  if (verboseFlag && !holder.HasNoSites()) WriteLine(LiteralRange("Site information loaded."));
  run.historyOpen = true;
  if (debug) ToolDebugLog({LiteralRange("SQLite initialization successful.")});
}

void SaveHistoryIfChanged(const EntryRun& run) {
  OTSiteMapHolder& holder = OTSiteMapHolder::Instance();
  if (!run.historyOpen || !holder.NeedsSave()) return;
  WriteLine(LiteralRange("Saving history. Do not terminate until save completes."));
  holder.SaveToDB(true, run.options.debugFlag);
  WriteLine(LiteralRange("Saved."));
}

// -site, -download and -resync need the sites of a site list created on this machine.
bool EntryHistoryHasSites(EntryRun& run) {
  if (OTSiteMapHolder::Instance().Loaded) return true;
  WriteMessage(Format0("Ostrel requires you to create site list on this machine."));
  run.exitCode = 2;
  return false;
}

void RunCreateSiteList(EntryRun& run) {
  const ToolOptions& options = run.options;
  if (!options.otherSitesFolder.IsEmpty()) {
    const FileLocation folder(options.otherSitesFolder);
    if (!EntryExists(folder)) {
      WriteMessage(Format1("Folder '{folder}' specified for -othersites does not exist.", options.otherSitesFolder));
      run.exitCode = 2;
      return;
    }
    if (!IsDirectory(folder)) {
      WriteMessage(Format1("The name '{folder}' specified for -othersites is not a folder.", options.otherSitesFolder));
      run.exitCode = 2;
      return;
    }
  }
  const FileLocation siteList(options.siteListFile);
  const EntryNetwork network = EntryProxyStep(run);
  OTSiteMapHolder::Instance().CreateSiteList(verboseFlag, options.debugFlag, options.Has(OptionFlag::WebUICompat),
                                             options.otherSitesFolder.Range_(), siteList, run.interruptor,
                                             network.proxy, network.https);
}

// Gathering of the site-list road: the sites flagged for gathering into a site content folder, the
// response, and the parse of what was gathered. A failure of some sites is handed back to be raised,
// and the sites whose content could not be read in full to be reported, once the rest of the road
// has run.
std::exception_ptr RunSiteListGather(EntryRun& run, const EntryNetwork& network, std::int32_t& gathered,
                                     std::vector<SiteContentShortfall>& shortfalls) {
  const ToolOptions& options = run.options;
  OTSiteMapHolder& holder = OTSiteMapHolder::Instance();
  const FileLocation base = options.tempFolder ? options.tempFolder.Value() : GetTemporaryFolder();
  // Everything temporary of the gather lies in one folder of the run, which a later run removes when
  // this one is killed outright.
  const RunFolder runFolder(base, LiteralRange("sitelist"));
  const NullOr<FileLocation> runTemp(runFolder.Location());
  const TemporaryDirectoryLocation work(runFolder.Location());
  FileLocation siteContent = work.Location();
  if (options.debugFlag) {
    siteContent = FileLocation::Join(FileLocation::Join(run.toolFolder, LiteralRange("debugDownload")),
                                     LiteralRange("sites"));
    DeleteDirectoryTreeIfExists(siteContent);
    CreateDirectoryTree(siteContent);
  }
  std::exception_ptr failures;
  try {
    GatherBySiteList(holder, gathered, siteContent, runTemp, run.responsePath, options.timeoutSeconds,
                     options.Has(OptionFlag::AllowEmptySite), verboseFlag, options.debugFlag,
                     TheIgnoreProgressReceiver(), run.interruptor, network.proxy, network.https);
  } catch (const GatherRequestCompletedWithFailures&) {
    failures = std::current_exception();
  }
  if (gathered > 0) {
    bool manualFiles = false;
    ParseGatheredSites(holder, siteContent, TheIgnoreProgressReceiver(), run.interruptor,
                       options.Has(OptionFlag::ReplaceUrl), verboseFlag, options.debugFlag, manualFiles, shortfalls);
  }
  return failures;
}

// A download in which files failed: the history keeps what came, then one error line ends the run.
void EntryEndByDownloadFailures(EntryRun& run, const DownloadOutcome& outcome) {
  if (outcome.failures == 0) return;
  SaveHistoryIfChanged(run);
  WriteMessage(DownloadFailureText(outcome));
  run.exitCode = 1;
}

// What went wrong on the site-list road without ending it at once: reported, in this order, after
// the road has run and the history is saved.
struct SiteListTrouble {
  std::exception_ptr gatherFailures;
  std::vector<SiteContentShortfall> shortfalls;
  DownloadOutcome downloads;
};

// The site-list road after the list was read: the checks, or the gather, the lists and the downloads.
void RunSiteListSteps(EntryRun& run, SiteListTrouble& trouble) {
  const ToolOptions& options = run.options;
  OTSiteMapHolder& holder = OTSiteMapHolder::Instance();
  const ::ContentFilter noFilter;
  const ::ContentFilter& filter = holder.ActiveContentFilter() ? *holder.ActiveContentFilter() : noFilter;
  if (options.Has(OptionFlag::CheckTovrel)) {
    CheckTovrelFiles(run.toolFolder, options.cacheFolder.Range_(), holder.Sites, filter);
    return;
  }
  if (options.Has(OptionFlag::CheckManual)) {
    CheckManualFileList(run.toolFolder, options.cacheFolder.Range_(), holder.Sites, filter);
    return;
  }

  const EntryNetwork network = EntryProxyStep(run);
  std::int32_t gathered = 0;
  if (options.Has(OptionFlag::NoGather)) {
    WriteLine(LiteralRange("Gathering skipped per -nogather option."));
  } else {
    trouble.gatherFailures = RunSiteListGather(run, network, gathered, trouble.shortfalls);
  }

  OTUrlMapManager& urls = GetUrlMapManager();
  if (options.Has(OptionFlag::CreateManualList)) {
    if (urls.WriteManualFileList(FileLocation(options.manualList), holder.Sites, filter))
      WriteLine(Format1("List of files manual download is required is written to {filename}.",
                        options.manualList.Range_()));
    else
      WriteLine(LiteralRange("No files manual download is required are found. No file list created."));
  }
  if (options.Has(OptionFlag::CreateFilterList)) {
    if (options.debugFlag) ToolDebugLog({LiteralRange("Creating list of filter values...")});
    const FileLocation filterList(options.filterList);
    holder.WriteFilterList(filterList);
    WriteLine(Format1("List of filter values is written to {filename}.", options.filterList.Range_()));
  }
  if (options.Has(OptionFlag::CreateFileList)) {
    if (urls.WriteFileList(FileLocation(options.fileList), holder.Sites, filter))
      WriteLine(Format1("File list written to {filename}.", options.fileList.Range_()));
    else
      WriteLine(LiteralRange("Nothing to write. No file list created."));
  } else if (options.Has(OptionFlag::Download)) {
    if (gathered >= 1) {
      WriteLine(LiteralRange("Saving history before starting download. Do not terminate until save completes."));
      holder.SaveToDB(true, options.debugFlag);
      WriteLine(LiteralRange("Save Completed."));
    }
    const bool verbose = verboseFlag;
    const bool debug = options.debugFlag;
    trouble.downloads = DownloadSiteFiles(
        run.toolFolder, options.cacheFolder.Range_(), network.proxy, network.https,
        static_cast<std::uint32_t>(options.jobCount), static_cast<std::int32_t>(options.timeoutSeconds),
        options.noVerify, options.skipCacheCheck, debug, run.interruptor,
        [&holder, verbose, debug](const DownloadCache& cache) {
          return holder.MarkFilesFordownload(cache, verbose, debug);
        });
  }
}

void RunSiteListRoad(EntryRun& run) {
  const ToolOptions& options = run.options;
  if (!EntryHistoryHasSites(run)) return;
  const FileLocation siteList(options.siteListFile);
  if (!EntryExists(siteList)) {
    WriteMessage(Format1("File {filename} specified for -site does not exist.", options.siteListFile.Range_()));
    run.exitCode = 2;
    return;
  }
  OTSiteMapHolder& holder = OTSiteMapHolder::Instance();
  holder.SetContentFilter(options.contentFilter);
  holder.UnknownSiteLines = 0;
  holder.ReadSiteList(siteList);
  if (verboseFlag) WriteLine(Format1("Site list loaded from {filename}.", options.siteListFile.Range_()));
  holder.LoadFromDB(false, verboseFlag, options.debugFlag, true);

  SiteListTrouble trouble;
  RunSiteListSteps(run, trouble);
  const std::uint32_t unknownSites = holder.UnknownSiteLines;
  // What was gathered, read and downloaded is kept before the failures end the run.
  if (trouble.gatherFailures || !trouble.shortfalls.empty() || unknownSites != 0) SaveHistoryIfChanged(run);
  if (!trouble.shortfalls.empty()) {
    WriteMessage(ShortfallText(trouble.shortfalls));
    run.exitCode = 1;
  }
  EntryEndByDownloadFailures(run, trouble.downloads);
  if (unknownSites != 0) {
    // The sites of the list that were found are done; the others can only be named again by a new list.
    const ConstData<10> count = FormatUnsigned32(unknownSites, 1);
    WriteMessage(Format2(unknownSites == 1
                             ? "{cnt} line of {filename} names a site that the history does not hold. Write the site "
                               "list again with -createSitelist and set its flags."
                             : "{cnt} lines of {filename} name sites that the history does not hold. Write the site "
                               "list again with -createSitelist and set its flags.",
                         count.Range(), options.siteListFile.Range_()));
    run.exitCode = 1;
  }
  if (trouble.gatherFailures) std::rethrow_exception(trouble.gatherFailures);
}

void RunDispatch(EntryRun& run, EntryRow row) {
  switch (row) {
    case EntryRow::Import:
      if (!EntryExists(run.responsePath)) {
        WriteMessage(Format0("-run specified but OstrelResponse does not exist. If you want to create "
                             "OstrelRequest, specify -remotedir."));
        run.exitCode = 2;
        return;
      }
      CheckServerSettingsFile();
      if (verboseFlag) WriteLine(Format0("Processing Ostrel response..."));
      ImportResponse(run.responsePath, run.options.tempFolder, TheIgnoreProgressReceiver(), run.interruptor);
      return;
    case EntryRow::CreateSiteList:
      RunCreateSiteList(run);
      return;
    case EntryRow::SiteList:
      RunSiteListRoad(run);
      return;
    case EntryRow::DownloadFileList:
      // The combination checks let -download reach this row only with -file; the files of sites
      // gathered earlier are downloaded by -site with -nogather and -download.
      if (!EntryHistoryHasSites(run)) return;
      OTSiteMapHolder::Instance().LoadFromDB(false, verboseFlag, run.options.debugFlag, true);
      {
        const EntryNetwork network = EntryProxyStep(run);
        const ToolOptions& options = run.options;
        const DownloadOutcome outcome =
            DownloadFileList(options.fileList.Range_(), run.toolFolder, options.cacheFolder.Range_(), network.proxy,
                             network.https, static_cast<std::uint32_t>(options.jobCount),
                             static_cast<std::int32_t>(options.timeoutSeconds), options.noVerify,
                             options.skipCacheCheck, options.debugFlag, run.interruptor);
        EntryEndByDownloadFailures(run, outcome);
      }
      return;
    case EntryRow::CreateRequest: {
      const FileLocation base = run.options.remoteDir.IsEmpty() ? run.toolFolder : FileLocation(run.options.remoteDir);
      const FileLocation folder = FileLocation::Join(base, LiteralRange("ostrel"));
      // The folder is made only once the database has answered: a run that fails before it can
      // write the request leaves nothing on the medium.
      if (const FileLocation file = EntryFileOnTheWay(folder); !file.IsEmpty()) {
        WriteMessage(Format1("{file} is a file, not a folder: the request cannot be written there. Give -remotedir "
                             "a folder (a missing one is made).",
                             file.Range()));
        run.exitCode = 2;
        return;
      }
      CheckServerSettingsFile();
      CreateRequestFile(folder, TheIgnoreProgressReceiver(), run.interruptor);
      return;
    }
    case EntryRow::Resync: {
      if (!EntryHistoryHasSites(run)) return;
      const std::string historyPath = SystemPathOf(run.historyPath);
      ResyncCache(run.toolFolder, run.options.cacheFolder.Range_(), StringRange(historyPath), run.options.debugFlag);
      return;
    }
    case EntryRow::Status:
      ReportStatusOperation(verboseFlag);
      return;
    case EntryRow::Compatibility: {
      const EntryNetwork network = EntryProxyStep(run);
      WriteLine(Format0("Launching compatibility GUI..."));
      run.exitCode = RunCompatibilityGui(network.https, network.proxy, run.options.timeoutSeconds);
      return;
    }
    case EntryRow::Exchange:
      if (!EntryExists(run.requestPath)) {
        WriteMessage(Format1("No request to exchange: {request} does not exist. Write one on the server with "
                             "-remotedir FOLDER, then run the tool it copies into FOLDER/ostrel with -cligather.",
                             run.requestPath.Range()));
        run.exitCode = 2;
        return;
      }
      {
        const EntryNetwork network = EntryProxyStep(run);
        ExchangeRequest(run.toolFolder, run.requestPath, run.responsePath, run.options.tempFolder, verboseFlag,
                        run.options.debugFlag, TheIgnoreProgressReceiver(), run.interruptor, network.proxy,
                        network.https,
                        run.options.timeoutSeconds);
      }
      return;
  }
}

void ReportDispatchFailure(EntryRun& run) {
  try {
    throw;
  } catch (const StopRequest&) {
    if (const int signal = ReceivedStopSignal()) {
      WriteMessage(Format0("Execution Terminated."));
      WriteMessage(Format1("Stopped by {signal}.", CStringRange(StopSignalName(signal))));
    } else {
      WriteMessage(Format0("Execution Terminated."));
      WriteMessage(DescribeCurrentException());
    }
  } catch (const FileSwappedError&) {
    // Its one line names the name and what it holds: nothing there is taken for the tool's file.
    WriteMessage(ShownCurrentException());
  } catch (const FileIOError& error) {
    const AutoUString<UTF8> text = ShownText(MaskCredentials(error.Text()).Range_(), ShownLineBreaks::Kept);
    WriteMessage(Format2("File I/O error occured: {code} {msg}", FormatUnsigned32(error.Code(), 1), text.Range_()));
  } catch (const GatherRequestCompletedWithFailures& failures) {
    // The list of failed sites is the tool's own text: one log entry per site.
    WriteMessage(Format0("Execution Terminated."));
    WriteMessageLines(MaskCredentials(failures.Text()).Range_());
  } catch (const NoSiteGathered& failures) {
    WriteMessage(Format0("Execution Terminated."));
    WriteMessageLines(MaskCredentials(failures.Text()).Range_());
  } catch (const ImportRefused&) {
    // Its one line says what is wrong and that nothing was imported.
    WriteMessage(ShownCurrentException());
  } catch (const StartRefused& error) {
    // A start-up failure: its one line says what stopped it.
    WriteMessage(error.Text());
    run.exitCode = 2;
    return;
  } catch (...) {
    const AutoUString<UTF8> text = ShownCurrentException();
    WriteMessage(Format0("Execution Terminated."));
    WriteMessage(text);
  }
  run.exitCode = 1;
}

void EntryRotateLogs(const EntryRun& run) {
  const ToolOptions& options = run.options;
  try {
    RemoveOldLogFiles(run.toolFolder, run.programName.Range_(),
                      std::min(options.logRetentionDays, kEntryMaxRetentionDays));
    RotateDebugOutput(run.toolFolder, std::min(options.debugLogRetentionDays, kEntryMaxRetentionDays));
  } catch (const FileIOError& error) {
    WriteMessage(Format2("File I/O error occured during log rotation: {code} {msg}", FormatUnsigned32(error.Code(), 1),
                         error.Text()));
  } catch (...) {
    WriteMessage(Format1("Error occured during log rotation: {msg}", DescribeCurrentException().Range_()));
  }
}

// Start-up steps up to the dispatch. Returns false when the run ends here with run.exitCode.
bool EntryCheckAndPrepare(EntryRun& run, const std::vector<AutoUString<UTF8>>& arguments, EntryRow& row) {
  ToolOptions& options = run.options;
  const bool ok = ReadToolOptions(arguments, run.toolFolder, options);
  if (options.Has(OptionFlag::Help)) {
    PrintHelp(run.cmdName.Range_());
    WriteLogLine(Format0("Help Option."));
    run.exitCode = 0;
    return false;
  }
  if (options.Has(OptionFlag::HelpFilter)) {
    PrintFilterHelp();
    run.exitCode = 0;
    return false;
  }
  if (!ok) {
    PrintUsageHint(run.cmdName.Range_());
    run.exitCode = 2;
    return false;
  }
  if (const char* message = CheckOptionCombinations(options)) {
    WriteMessage(Format0(message));
    PrintUsageHint(run.cmdName.Range_());
    run.exitCode = 2;
    return false;
  }
  if (options.Has(OptionFlag::Cache) && options.tempFolder) {
    const FileLocation cache = CacheFolderLocation(run.toolFolder, options.cacheFolder.Range_());
    if (SameLocationText(cache, options.tempFolder.Value())) {
      WriteMessage(Format0("The same folder specified for -cache and -temp.  It must be different."));
      run.exitCode = 2;
      return false;
    }
  }
  row = ChooseEntryRow(options);
  // Runs in one folder would write over each other's history and responses: a second one stops.
  // The day's message log keeps out a second run of the same name on the same day only; the hold
  // on the folder itself keeps out every other (one begun before midnight, one under another name).
  if (EntryRowHoldsToolFolder(row) && EntryFolderHeldElsewhere(run)) {
    WriteMessage(Format0(kEntryFolderInUse));
    run.exitCode = 2;
    return false;
  }
  const MessageLog& log = GetMessageLog();
  if (log.logHeldByAnotherRun) {
    if (EntryRowHoldsToolFolder(row)) {
      WriteMessage(Format0(kEntryFolderInUse));
      run.exitCode = 2;
      return false;
    }
    WriteLine(Format0("Another run of the tool writes the message log: this run writes none."));
  }
  // A log name taken by a link or a pipe was refused on its own and reported; the folder is not to
  // blame, and the run goes on without the log. The compatibility mode asks once it knows its road.
  if (const char* refusal = ToolFolderWriteRefusal(); refusal != nullptr && EntryRowNeedsWriteAccess(row)) {
    WriteMessage(Format0(refusal));
    run.exitCode = 2;
    return false;
  }
  if (log.logFileOpen) EntryRotateLogs(run);
  return true;
}

void EntryStartLibraries(EntryRun& run, EntryServices& services) {
  const ToolOptions& options = run.options;
  services.StartLogging();
  services.StartXml();
  services.AddDebugWriter(DebugOutputLocation(run.toolFolder), verboseFlag);
  ToolLog(LiteralRange("critical"), {LiteralRange("(critical log messages enabled)")});
  if (verboseFlag) {
    ToolDebugLog({LiteralRange("(debug log messages enabled)")});
    ToolLog(LiteralRange("database"), {LiteralRange("(database log messages enabled)")});
  }
  if (options.Has(OptionFlag::Fips)) {
    ToolDebugLog({LiteralRange("FIPS mode")});
    if (verboseFlag)
      WriteLine(LiteralRange("FIPS mode"));
    else
      WriteLogLine(LiteralRange("FIPS mode"));
  }
  StartTLSLibrary(options.Has(OptionFlag::Fips) ? 2 : 0);
  ToolDebugLog({LiteralRange("OpenSSL initialized.")});
  if (ToolLogEnabled(LiteralRange("critical"))) {
    ToolLog(LiteralRange("critical"), {LiteralRange("Using cURL library - "), LoadedCurlVersion().Range_()});
  }
}

int EntryRunAll(EntryRun& run, const std::vector<AutoUString<UTF8>>& arguments) {
  EntryRow row = EntryRow::Compatibility;
  if (!EntryCheckAndPrepare(run, arguments, row)) return run.exitCode;

  EntryServices services;
  try {
    EntryStartLibraries(run, services);
    // A -cacert file that cannot serve ends the run like an option error, before any connection and
    // before the request or the history is touched.
    if (run.options.caBundleFile && EntryRowUsesNetwork(row)) {
      try {
        CheckCaBundleFile(run.options.caBundleFile.Value());
      } catch (const UnusableCaBundle& error) {
        WriteMessage(error.Text());
        PrintUsageHint(run.cmdName.Range_());
        return 2;
      }
    }
    run.historyPath = FileLocation::Join(run.toolFolder, LiteralRange("Ostrel.db"));
    run.requestPath = FileLocation::Join(run.toolFolder, LiteralRange("OstrelRequest.xml"));
    run.responsePath = FileLocation::Join(run.toolFolder, LiteralRange("OstrelResponse"));
    const ToolOptions& options = run.options;
    if (options.Has(OptionFlag::CreateSiteList) || options.Has(OptionFlag::Site) || options.Has(OptionFlag::Download) ||
        options.Has(OptionFlag::Resync) || options.Has(OptionFlag::Status)) {
      try {
        OpenHistory(run);
      } catch (const SQLite::Error& error) {
        ToolLog(LiteralRange("critical"), {LiteralRange("SQLite error: "), error.Text()});
        WriteMessage(Format1("SQLite initialization error occured: {err}", error.Text()));
        // Only a failure to open or write the file points at the folder; a damaged file or one of
        // another schema has its reason in the message above, and nothing more to add.
        if (error.IsAccessFailure())
          WriteLine(LiteralRange("You must have read/write access to the folder where the tool resides."));
        return 1;
      } catch (const ExceptionPL& error) {
        ToolLog(LiteralRange("critical"), {LiteralRange("SQLite initialization error: "), error.Text()});
        WriteMessage(Format1("History initialization error: {err}", error.Text()));
        return 1;
      }
    }
  } catch (...) {
    ReportDispatchFailure(run);
    return run.exitCode;
  }

  run.exitCode = 0;
  try {
    RunDispatch(run, row);
  } catch (...) {
    ReportDispatchFailure(run);
    return run.exitCode;
  }
  if (row == EntryRow::Compatibility) return run.exitCode;
  if (row != EntryRow::Status && run.historyOpen) SaveHistoryIfChanged(run);
  if (run.exitCode == 0) WriteLine(Format0("Operation successfully completed."));
  if (run.exitCode == 2) PrintUsageHint(run.cmdName.Range_());
  return run.exitCode;
}

// The message log names every folder the run removed for a run that ended without removing it.
void EntryReportLeftoverRemoval(const FileLocation& removed) {
  WriteLogLine(Format1("Removed {folder}, left behind by a run of the tool that has ended.",
                       ShownText(removed.Range()).Range_()));
}

// It names each folder that looks left behind by a run but stays, as that run cannot be proven to
// have ended from here.
void EntryReportLeftoverKept(const FileLocation& kept) {
  WriteLogLine(Format1("Kept {folder}: it may belong to a run of the tool on another computer or in another "
                       "container, which cannot be proven to have ended from here. Remove it by hand once that run "
                       "has ended.",
                       ShownText(kept.Range()).Range_()));
}

}  // namespace

bool HoldToolFolder(const FileLocation& toolFolder, std::optional<FolderHold>& hold) {
  const AutoUString<UTF8> shown = ShownText(toolFolder.Range());
  try {
    hold.emplace(toolFolder);
  } catch (const FileIOError& error) {
    WriteLine(Format3("The folder of the tool {folder} cannot be opened to be locked ({code} {msg}): another run of "
                      "the tool in it at the same time would not be noticed.",
                      shown.Range_(), FormatUnsigned32(error.Code(), 1).Range(),
                      ShownText(error.Text()).Range_()));
    return true;
  }
  switch (hold->GetState()) {
    case FolderHold::State::Held:
      // The lock may stay on this computer: a run on another one that mounts the same folder takes
      // its own and goes on unseen.
      if (const char* kind = hold->SharedFileSystem())
        WriteLine(Format2("The folder of the tool {folder} is on a network file system ({kind}): another run of the "
                          "tool in it on another computer at the same time would not be noticed.",
                          shown.Range_(), CStringRange(kind)));
      return true;
    case FolderHold::State::HeldElsewhere:
      hold.reset();
      return false;
    case FolderHold::State::NoLocks:
      break;
  }
  hold.reset();
  WriteLine(Format1("The folder of the tool {folder} cannot be locked on its file system: another run of the tool in "
                    "it at the same time would not be noticed.",
                    shown.Range_()));
  return true;
}

AutoUString<UTF8> BannerText() {
  AutoUString<UTF8> banner = Format1("Morvex {version} Ostrel CLI Tool. ", LiteralRange("11.0.7.61"));
  banner.Append(LiteralRange("Carries site content to Morvex servers that have no internet access."));
  return banner;
}

int RunOstrelTool(int argc, char** argv) {
  EntryRun run;
  // A stop signal asks the run to stop at its next cancellation point; the run then unwinds and
  // removes its temporary folders and files.
  const StopSignalScope signals([](void* interruptor) { static_cast<ThreadInterruptor*>(interruptor)->RequestStop(); },
                                &run.interruptor);
  std::vector<AutoUString<UTF8>> arguments;
  try {
    RegisterToolExceptionCatchers();
    SetDeploymentTextEncoding(DeploymentEncodingName().Range_());
    run.toolFolder = ProgramFolder();
    run.defaultCaBundle = FileLocation::Join(run.toolFolder, LiteralRange("ca-bundle.crt"));
    if (argc >= 1 && argv[0] != nullptr) {
      run.cmdName = Utf8FromAnsi(CStringRange(argv[0]));
      run.programName = run.cmdName;
    } else {
      run.programName.Assign(LiteralRange("Ostrel"));
    }
    InitLogFiles(run.toolFolder, run.programName.Range_());
    SetLeftoverRemovalReport(&EntryReportLeftoverRemoval);
    SetLeftoverKeptReport(&EntryReportLeftoverKept);
    SetHistoryConsole(&ToolHistoryConsole());
    WriteLine(BannerText());
    for (int i = 1; i < argc; ++i) arguments.push_back(Utf8FromAnsi(CStringRangeOrEmpty(argv[i])));
    return EntryRunAll(run, arguments);
  } catch (...) {
    // A failure before the dispatch (the folders, the cache location, a library that did not
    // start) ends the run like a failed operation.
    ReportDispatchFailure(run);
    return run.exitCode;
  }
}
