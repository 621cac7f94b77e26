/*
 * Runs a download operation: files of the URL map marked "Y" and not yet downloaded are submitted
 * as numbered jobs to the shared download manager, and every finished job is taken back to print
 * its result and update the map. OTDownloadRequestManager owns the cache index and the run's
 * settings; its constructor configures the manager and must come before DoDownload, and its
 * destructor stops any job still running. requests_ holds one entry per submitted job from Start
 * until Done erases it, so its size is the count of jobs still out. DownloadSiteFiles and
 * DownloadFileList differ only in how they mark files: each then checks disk space, runs
 * DoDownload when there is work, and closes the index before returning the counts.
 */
#include "tool/DownloadRun.h"

#include <vector>

#include "foundation/Cancellation.h"
#include "foundation/DateTime.h"
#include "foundation/DescribeCurrentException.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "foundation/Threads.h"
#include "history/HistoryConsole.h"
#include "history/UrlMap.h"
#include "http/CurlRequestSender.h"
#include "http/URLCompose.h"
#include "platform/FileSystem.h"
#include "platform/Logging.h"
#include "platform/ProxyInfo.h"
#include "text/ShownText.h"
#include "tool/CacheOperations.h"
#include "tool/ConsoleOutput.h"
#include "tool/Options.h"
#include "tool/ToolExceptions.h"
#include "tool/ToolLog.h"

namespace {

// How long a pass of the final wait lasts when no job ends, and how many such passes go by
// between two "Waiting" lines.
constexpr std::int64_t kRunFinalWaitMicroseconds = 5000000;
constexpr int kRunQuietPasses = 5;
// A wait for a free job slot ends when a job finishes; this only bounds it.
constexpr std::int64_t kRunSlotWaitMicroseconds = 1000000;

// Every id, count and size on the console and in the logs goes through this one formatter.
ConstData<20> RunNumber(std::uint64_t value) { return FormatUnsigned64(value, 1); }

}  // namespace

OTDownloadRequestManager::OTDownloadRequestManager(const FileLocation& cacheFolder, const FileLocation& databasePath,
                                                   const ProxyInfo& proxy, const HTTPSConfig& https, bool verifyPeer,
                                                   std::uint32_t jobCount, std::int32_t timeoutSeconds)
    : cache_(cacheFolder, databasePath), httpsMode_(https.httpsMode) {
  // Printed before anything else is set up, so the warning comes ahead of any download line.
  if (!cache_.Warning().IsEmpty()) WriteMessage(cache_.Warning());
  SetToolDownloadProxy(proxy);
  DownloadHttpsSettings settings;
  settings.httpsMode = https.httpsMode;
  settings.caBundle = https.caBundle;
  settings.allowUnsafeLegacyRenegotiation = https.allowUnsafeLegacyRenegotiation;
  settings.verifyPeer = verifyPeer;
  SetToolDownloadHttps(settings);

  configuration_.SetRelayMode(0);
  configuration_.connectionOption3 = 0;
  configuration_.SetRelayByDigestAllowed(1);
  configuration_.sourceFlag = 1;
  configuration_.SetDirectAllowed(1);
  // The proxy fields of the job configuration are filled only when a proxy server is named;
  // otherwise they keep their defaults.
  if (!proxy.Server().empty()) {
    configuration_.proxyHost.Assign(proxy.Server());
    configuration_.proxyPort = static_cast<std::uint16_t>(proxy.Port());
    configuration_.proxyUser.Assign(proxy.User());
    configuration_.proxyPassword = proxy.Password();
  }
  InitializeCurlLibrary();
  // The jobs run one after another on at most jobCount connections, each passed on to the next job.
  SetToolDownloadConnections(std::make_shared<CurlConnectionPool>(jobCount));
  OTDownloadManager& manager = GetDownloadManager();
  manager.Initialize();
  manager.SetCacheFolder(cacheFolder);
  // The job folders of this run lie in a run folder of its own in the cache folder, so ids that
  // start at 1 in every run never meet another run's. Making it removes what runs killed outright
  // left there; nothing else in the cache folder is touched.
  try {
    // emplace is inside the try so that a folder that cannot be made leaves jobFolders_ empty and
    // the run goes on.
    jobFolders_.emplace(cacheFolder, LiteralRange("download"));
    manager.SetJobFolders(jobFolders_->Location());
  } catch (...) {
    ToolDebugLog({LiteralRange("No folder for the download jobs in "), cacheFolder.Range(), LiteralRange(": "),
                  DescribeCurrentException().Range_()});
    // An empty location is handed on in place of the run folder.
    manager.SetJobFolders(FileLocation());
  }
  // The same jobCount bounds both the connection pool and the number of jobs running at once.
  manager.SetMaxJobs(jobCount);
  SetRetryLimit(1);
  SetFirstRetryDelay(0);
  SetDownloadTimeoutSeconds(30000);
  // A zero or negative timeout is passed on as 0.
  SetToolDownloadTimeoutSeconds(timeoutSeconds > 0 ? static_cast<std::uint32_t>(timeoutSeconds) : 0);
}

// Each step sits in its own try, because a destructor must not throw and the later steps still
// have to run after an earlier one fails.
OTDownloadRequestManager::~OTDownloadRequestManager() {
  try {
    // Jobs are stopped before the connection pool is released, so no job is left holding a
    // connection that is gone.
    GetDownloadManager().StopAndWaitAll();
  } catch (...) {
  }
  SetToolDownloadConnections(nullptr);
  try {
    CloseCache();
  } catch (...) {
  }
}

void OTDownloadRequestManager::CloseCache() {
  if (cacheClosed_) return;
  // The flag is set before Close, so a failed save is reported once and is not tried again from
  // the destructor.
  cacheClosed_ = true;
  if (!cache_.Close())
    WriteMessage(Format1("The cache index could not be saved: {err}", cache_.SaveError().Range_()));
}

void OTDownloadRequestManager::ReportFailure(std::uint64_t id, TextRange reason, bool submitted) {
  // In the debug log a job that was submitted is marked with a leading "-"; a file refused before
  // submission has none.
  ToolDebugLog({submitted ? LiteralRange("-Download ") : LiteralRange("Download "), RunNumber(id).Range(),
                LiteralRange(" failed. "), reason});
  WriteMessage(Format2("*FAILED {id} : {reason}", RunNumber(id).Range(), ShownText(reason).Range_()));
  // Every reported failure counts toward failures_, which DownloadOutcome returns.
  ++failures_;
}

void OTDownloadRequestManager::Start(std::uint64_t id, TextRange key, TextRange hashAlgorithm, TextRange hashValue,
                                     TextRange sizeText) {
  ToolDebugLog({LiteralRange("OTDownloadRequestManager::Start "), RunNumber(id).Range(), LiteralRange(" "), key,
                LiteralRange(" hash "), hashAlgorithm, LiteralRange(":"), hashValue});
  // operator[] creates the entry for a new id; HandleFinishedJobs and Done look it up by this id
  // later.
  DownloadRequest& request = requests_[id];
  request.key.Assign(key);
  request.hashAlgorithm.Assign(hashAlgorithm);
  request.hashValue.Assign(hashValue);
  request.sizeText.Assign(sizeText);
}

void OTDownloadRequestManager::Done(std::uint64_t id, bool success) {
  ToolDebugLog({LiteralRange("Done "), RunNumber(id).Range()});
  const auto found = requests_.find(id);
  // An id with no entry (never started, or already done) changes nothing.
  if (found == requests_.end()) return;
  if (success) {
    OTUrlMapManager& urls = GetUrlMapManager();
    // Only a successful job marks its URL map record, found by the key kept in Start; Dirty asks
    // for the map to be written back.
    const auto record = urls.Urls.find(found->second.key.Str());
    if (record != urls.Urls.end()) {
      record->second.Downloaded = true;
      record->second.DownloadTime = NullOr<std::int64_t>(CurrentTimeMicroseconds());
      record->second.Modified = true;
      urls.Dirty = true;
    }
  }
  // The entry is erased on success and on failure alike, which is how the final wait in DoDownload
  // sees the count of jobs still out go down.
  requests_.erase(found);
}

void OTDownloadRequestManager::CompleteDownload(std::uint64_t& id, int& status) {
  OTDownloadManager& manager = GetDownloadManager();
  // HandleFinishedJobs sets id to the finished job, or to 0 when no job has finished.
  status = manager.HandleFinishedJobs(cache_, requests_, id);
  if (id == 0) {
    status = 0;
    return;
  }
  if (status == kDownloadFinished) {
    const auto found = requests_.find(id);
    // A finished job with no request entry still counts as a success, but its SUCCESS line has no
    // hash.
    if (found == requests_.end()) {
      ToolLog(LiteralRange("critical"), {LiteralRange("+Download "), RunNumber(id).Range(),
                                         LiteralRange(" completed, but not in inProgress list.")});
      WriteLine(Format1("SUCCESS {id}", RunNumber(id).Range()));
    } else {
      ToolDebugLog({LiteralRange("+Download "), RunNumber(id).Range(), LiteralRange(" completed. Hash="),
                    found->second.hashValue.Range_()});
      const AutoUString<UTF8> hash = ShownText(found->second.hashValue.Range_());
      WriteLine(Format2("SUCCESS {id} : {hash}", RunNumber(id).Range(), hash.Range_()));
    }
    ++successes_;
  } else {
    AutoUString<UTF8> reason;
    // A failure is reported and counted only when CheckErrors returns true and fills in the
    // reason.
    if (manager.CheckErrors(id, status, reason)) ReportFailure(id, reason.Range_(), true);
  }
  // Done runs for every finished job, so it leaves requests_ whatever the outcome.
  Done(id, status == kDownloadFinished);
}

void OTDownloadRequestManager::CompleteFinished() {
  // Keeps taking finished jobs one at a time until CompleteDownload finds none.
  for (;;) {
    std::uint64_t id = 0;
    int status = 0;
    CompleteDownload(id, status);
    if (id == 0) return;
  }
}

int OTDownloadRequestManager::CheckStatus(std::uint64_t id) {
  std::uint64_t finished = 0;
  int status = 0;
  // One finished job, of any id, is taken back first; when that was the job asked about, its
  // status is returned straight away.
  CompleteDownload(finished, status);
  if (finished == id && id != 0) return status;
  // Otherwise the manager is asked for the status of this id.
  status = GetDownloadManager().GetStatus(id, false);
  ToolDebugLog({LiteralRange("CheckStatus, status for "), RunNumber(id).Range(), LiteralRange(" = "),
                RunNumber(static_cast<std::uint32_t>(status)).Range()});
  return status;
}

void OTDownloadRequestManager::DoDownload(Interruptor& interruptor) {
  OTDownloadManager& manager = GetDownloadManager();
  try {
    ToolDebugLog({LiteralRange(">>DoDownload")});
    OTUrlMapManager& urls = GetUrlMapManager();
    for (auto& [key, record] : urls.Urls) {
      // Records not marked "Y" and records already downloaded are passed over without using up an
      // id.
      if (record.DownloadFlag.Range_() != LiteralRange("Y") || record.Downloaded) continue;
      interruptor.Check();
      // An empty or "null" size is unknown; any other size must be a number. One that is not was
      // reported and counted as failed when the files were counted: nothing could be checked
      // against it, and it must not stop the other downloads.
      const TextRange sizeText = record.Size.Range_();
      const bool sizeKnown = !sizeText.empty() && sizeText != LiteralRange("null");
      std::uint64_t declaredSize = 0;
      // A file whose size cannot be parsed is skipped before an id is taken, so ids stay
      // consecutive across the files that are submitted.
      if (sizeKnown && ParseUnsigned64Code(sizeText, declaredSize) != kNumeralOk) continue;
      // Ids count up from 1 for the lifetime of this object; one id is used per file that reaches
      // this point.
      const std::uint64_t id = nextId_++;
      // A fresh id is expected to be kNumeralOk-free, that is kDownloadNotStarted; any other
      // status is logged as critical.
      const int before = CheckStatus(id);
      if (before != kDownloadNotStarted) {
        ToolLog(LiteralRange("critical"), {LiteralRange(" ??? unexpected status before submitting job ??? "),
                                           RunNumber(static_cast<std::uint32_t>(before)).Range()});
        AutoUString<UTF8> reason;
        // When CheckErrors finds an error for the id, the file is counted as failed and not
        // submitted; if not, it is submitted anyway.
        if (manager.CheckErrors(id, before, reason)) {
          // Reported once: the file is not submitted after a failure was counted for it.
          ReportFailure(id, reason.Range_(), false);
          continue;
        }
      }
      DownloadSpecList files;
      AutoUString<UTF8> hashArgument(record.HashAlg);
      hashArgument.Append(':');
      hashArgument.Append(record.Hash);
      files.Add(record.URL.Range_(), record.Size.Range_(), hashArgument.Range_());

      AutoUString<UTF8> sizeShown;
      if (sizeKnown)
        sizeShown.Assign(RunNumber(declaredSize >> 20).Range());
      else
        sizeShown.Assign(LiteralRange("unknown"));
      const AutoUString<UTF8> httpsUrl = ForceHTTPSScheme(record.URL.Range_(), true);
      // For HTTPS modes 1 and 2 the console and debug lines show the URL in its HTTPS form; any
      // other mode shows it as recorded.
      const TextRange shownUrl = httpsMode_ == 1 || httpsMode_ == 2 ? httpsUrl.Range_() : record.URL.Range_();
      const char* format = sizeKnown ? (httpsMode_ == 1   ? "Download {id} URL: {url} (size: {size}MB) - use HTTPS"
                                        : httpsMode_ == 2 ? "Download {id} URL: {url} (size: {size}MB) - use HTTPS by default"
                                                          : "Download {id} URL: {url} (size: {size}MB)")
                                     : (httpsMode_ == 1   ? "Download {id} URL: {url} (size: {size}) - use HTTPS"
                                        : httpsMode_ == 2 ? "Download {id} URL: {url} (size: {size}) - use HTTPS by default"
                                                          : "Download {id} URL: {url} (size: {size})");
      WriteLine(Format3(format, RunNumber(id).Range(), ShownText(shownUrl).Range_(), sizeShown.Range_()));
      ToolDebugLog({LiteralRange("Download "), RunNumber(id).Range(), LiteralRange(" URL: "), shownUrl,
                    LiteralRange(" (expected size: "), sizeText,
                    httpsMode_ == 1   ? LiteralRange(") - Use HTTPS")
                    : httpsMode_ == 2 ? LiteralRange(") - Use HTTPS by default")
                                      : LiteralRange(")")});
      // Each file is submitted again until the manager takes it, fails it, or gives some other
      // status; only kDownloadRunning records the request through Start.
      for (;;) {
        const int result = manager.SubmitDownload(id, files, configuration_);
        ToolDebugLog(
            {LiteralRange("Job requested, status =  "), RunNumber(static_cast<std::uint32_t>(result)).Range()});
        if (result == kDownloadRunning) {
          Start(id, ViewRange(key), record.HashAlg.Range_(), record.Hash.Range_(), sizeText);
          break;
        }
        // A result of 0 or kDownloadNotStarted means the job was not taken, so the loop waits,
        // takes back finished jobs to free slots, and submits again.
        if (result == 0 || result == kDownloadNotStarted) {
          // Every slot is taken: wait until a job ends, then take back every job that has.
          manager.WaitForFinishedJob(kRunSlotWaitMicroseconds);
          // A stop request is checked on every wait, so a run with every slot busy can still be
          // stopped.
          interruptor.Check();
          CompleteFinished();
          continue;
        }
        AutoUString<UTF8> reason;
        // Any other result ends the attempt for this file: a failure when CheckErrors finds one, a
        // critical log line otherwise.
        if (manager.CheckErrors(id, result, reason))
          ReportFailure(id, reason.Range_(), true);
        else
          ToolLog(LiteralRange("critical"),
                  {LiteralRange(" ??? not in progress ??? "), RunNumber(static_cast<std::uint32_t>(result)).Range()});
        break;
      }
    }
    // Jobs that finished while the last files were being submitted are taken back before the
    // remaining jobs are counted.
    CompleteFinished();
    std::size_t remaining = requests_.size();
    std::size_t last = remaining;
    // Starting above kRunQuietPasses makes the first pass print the "Waiting" line.
    int quiet = 999;
    while (remaining != 0) {
      // A line is printed whenever the count has dropped since the last line. Otherwise quiet
      // counts up from 0 after each line and a line comes on the pass after it passes 5: with no
      // job ending, the seventh wait of 5 seconds, about 35 seconds after the last line.
      if (remaining < last || quiet > kRunQuietPasses) {
        WriteLine(Format1("Waiting download to complete. {cnt} downloads remaining.", RunNumber(remaining).Range()));
        last = remaining;
        quiet = 0;
      } else {
        ++quiet;
      }
      manager.WaitForFinishedJob(kRunFinalWaitMicroseconds);
      interruptor.Check();
      CompleteFinished();
      remaining = requests_.size();
    }
    WriteLine(Format2("Download operation completed. {cnt1} success, {cnt2} failed.", RunNumber(successes_).Range(),
                      RunNumber(failures_).Range()));
  } catch (...) {
    // No job outlives a run that ends by an error.
    try {
      // Stopping may itself throw; that is swallowed so the first exception is the one rethrown.
      manager.StopAndWaitAll();
    } catch (...) {
    }
    throw;
  }
}

namespace {

// The HTTPS settings of the downloads: -noverify drops the CA bundle, and says so.
HTTPSConfig RunHttpsSettings(const HTTPSConfig& https, bool noVerify) {
  // Works on a copy, so the caller's settings keep their CA bundle.
  HTTPSConfig settings = https;
  if (noVerify) {
    WriteLine(Format0("-noverify specified. Even when URL starts with https, server will not be verified."));
    settings.caBundle = FileLocation();
  }
  return settings;
}

// The cache folder (made when missing) and the index beside the tool.
FileLocation RunCacheFolder(const FileLocation& toolFolder, TextRange cacheText, bool debug) {
  const FileLocation cacheFolder = CacheFolderLocation(toolFolder, cacheText);
  // The folder is made, with its parents, before the cache index and the jobs use it.
  CreateDirectoryTree(cacheFolder);
  if (debug) ToolDebugLog({LiteralRange("cacheDB="), CacheIndexLocation(toolFolder).Range()});
  return cacheFolder;
}

void RunCacheCheckUnlessSkipped(OTDownloadRequestManager& context, bool skipCacheCheck) {
  if (skipCacheCheck)
    WriteLine(Format0("Cache folder check skipped as specified."));
  else
    RunCacheCheck(context.Cache());
}

// The files selected for download must fit on the cache folder's volume with a margin per file;
// otherwise nothing is downloaded. Gives the count of distinct files and their bytes; the files
// whose size can never be fetched count among the run's failures.
void RunCheckSpace(OTDownloadRequestManager& context, const FileLocation& cacheFolder, std::uint32_t files,
                   std::uint32_t& unique, std::uint64_t& required) {
  const std::uint64_t available = GetFreeDiskSpace(cacheFolder);
  std::uint32_t refused = 0;
  // CheckDownloadSizes gives the distinct file count and their total size, judged against the
  // volume's capacity, and counts the files it refuses.
  GetUrlMapManager().CheckDownloadSizes(unique, required, GetDiskCapacity(cacheFolder), &refused);
  // Refused files are added to the failures before anything is downloaded.
  context.CountRefused(refused);
  ToolDebugLog({LiteralRange("Required Space="), RunNumber(required).Range(), LiteralRange(" Available Space="),
                RunNumber(available).Range(), LiteralRange(" Files="), RunNumber(files).Range(),
                LiteralRange(" Unique="), RunNumber(unique).Range()});
  // The margin stays below 2^41 and a sum of sizes cannot pass 2^64 without a wrap that would
  // hide the shortage, so the comparison saturates.
  const std::uint64_t margin = 300ULL * unique;
  // required is compared first so that available - required never wraps below zero. With available
  // 1000, required 900 and one unique file, the margin 300 exceeds the 100 left over and the check
  // fails.
  const bool fits = required <= available && margin <= available - required;
  if (fits) return;
  ToolLog(LiteralRange("critical"),
          {LiteralRange("!!! Cache folder does not have space for downloads. Required="), RunNumber(required).Range(),
           LiteralRange(" available="), RunNumber(available).Range()});
  // The program entry reports the exception: the line is printed once.
  throw NotEnoughSpace(
      Format2("Cache folder does not have enough space to download. Required={required}MB, Available={available}MB",
              RunNumber(required / 1048576).Range(), RunNumber(available / 1048576).Range()));
}

}  // namespace

AutoUString<UTF8> DownloadFailureText(const DownloadOutcome& outcome) {
  const ConstData<20> failed = RunNumber(outcome.failures);
  const ConstData<20> done = RunNumber(outcome.successes);
  // The sum is taken in 64 bits, so two 32-bit counts cannot wrap.
  const ConstData<20> total = RunNumber(static_cast<std::uint64_t>(outcome.successes) + outcome.failures);
  // The singular wording is used only when exactly one file failed.
  return Format3(outcome.failures == 1 ? "{failed} file could not be downloaded ({done} of {total} downloaded); run "
                                         "the download again to retry it."
                                       : "{failed} files could not be downloaded ({done} of {total} downloaded); run "
                                         "the download again to retry them.",
                 failed.Range(), done.Range(), total.Range());
}

DownloadOutcome DownloadSiteFiles(const FileLocation& toolFolder, TextRange cacheText, const ProxyInfo& proxy,
                                  const HTTPSConfig& https, std::uint32_t jobCount, std::int32_t timeoutSeconds,
                                  bool noVerify, bool skipCacheCheck, bool debug, Interruptor& interruptor,
                                  const SiteFileMarker& markFilesForDownload) {
  const FileLocation cacheFolder = RunCacheFolder(toolFolder, cacheText, debug);
  // Peer verification stays on without a bundle of the operator's: the system's store takes its
  // place. Only -noverify turns it off, and says so below.
  if (!noVerify && (https.caBundle.IsEmpty() || GetFileAttributesOf(https.caBundle) == kInvalidFileAttributes)) {
    const char* text =
        "CA Certificate not specified or does not exist. The server is verified against the system's certificate "
        "store when SSL is used.";
    ToolLog(LiteralRange("critical"), {CStringRange(text)});
    WriteLine(Format0(text));
  }
  const HTTPSConfig settings = RunHttpsSettings(https, noVerify);
  // verifyPeer is the opposite of noVerify, matching the bundle that RunHttpsSettings clears.
  OTDownloadRequestManager context(cacheFolder, CacheIndexLocation(toolFolder), proxy, settings, !noVerify, jobCount,
                                   timeoutSeconds);
  RunCacheCheckUnlessSkipped(context, skipCacheCheck);
  std::uint32_t files = 0;
  {
    // The history console is installed only while files are marked and is restored when the block
    // ends.
    const ScopedHistoryConsole scopedConsole(&ToolHistoryConsole());
    files = markFilesForDownload(context.Cache());
  }
  std::uint32_t unique = 0;
  std::uint64_t required = 0;
  // The space check runs even when no file was marked; with nothing required and no unique files
  // it passes.
  RunCheckSpace(context, cacheFolder, files, unique, required);
  if (files > 0) {
    WriteLines(Format4("Number of files to download = {files} ({unique} unique), Max download jobs = {jobs}.{_crlf}Disk "
                      "Space Required={size}MB",
                      RunNumber(files).Range(), RunNumber(unique).Range(), RunNumber(jobCount).Range(),
                      RunNumber(required / 1048576).Range()));
    context.DoDownload(interruptor);
  } else {
    WriteLine(Format0("No files to download."));
  }
  // Closed here so that a failure to save is reported before the counts are returned; the
  // destructor's close then does nothing.
  context.CloseCache();
  return DownloadOutcome{context.Successes(), context.Failures()};
}

DownloadOutcome DownloadFileList(TextRange fileList, const FileLocation& toolFolder, TextRange cacheText,
                                 const ProxyInfo& proxy, const HTTPSConfig& https, std::uint32_t jobCount,
                                 std::int32_t timeoutSeconds, bool noVerify, bool skipCacheCheck, bool debug,
                                 Interruptor& interruptor) {
  const FileLocation cacheFolder = RunCacheFolder(toolFolder, cacheText, debug);
  const HTTPSConfig settings = RunHttpsSettings(https, noVerify);
  OTDownloadRequestManager context(cacheFolder, CacheIndexLocation(toolFolder), proxy, settings, !noVerify, jobCount,
                                   timeoutSeconds);
  RunCacheCheckUnlessSkipped(context, skipCacheCheck);
  const FileLocation listLocation(fileList);
  if (verboseFlag) WriteLine(Format1("Loading file list from {file}...", listLocation.Range()));
  OTUrlMapManager& urls = GetUrlMapManager();
  // This console stays installed until the function returns, through the download itself.
  const ScopedHistoryConsole scopedConsole(&ToolHistoryConsole());
  std::uint32_t validLines = 0;
  std::vector<AutoUString<UTF8>> messages;
  std::uint32_t refusedLines = 0;
  const std::uint32_t files =
      urls.ReadFileList(context.Cache(), listLocation, verboseFlag, validLines, messages, &refusedLines);
  // Messages gathered while the list was read are printed only after reading has finished.
  for (const AutoUString<UTF8>& message : messages) WriteMessage(message);
  context.CountRefused(refusedLines);
  std::uint32_t unique = 0;
  std::uint64_t required = 0;
  RunCheckSpace(context, cacheFolder, files, unique, required);
  // The summary depends on the unique count but the download on the file count, so the two tests
  // can differ.
  if (unique > 0) {
    WriteLines(Format5("Number of files selected = {yesCnt}, files to download = {files} ({unique} unique), Max "
                      "download jobs = {jobs}.{_crlf}Disk Space Required={size}MB",
                      RunNumber(validLines).Range(), RunNumber(files).Range(), RunNumber(unique).Range(),
                      RunNumber(jobCount).Range(), RunNumber(required / 1048576).Range()));
  } else {
    WriteLine(Format0("No files to download."));
  }
  if (files > 0) context.DoDownload(interruptor);
  context.CloseCache();
  return DownloadOutcome{context.Successes(), context.Failures()};
}
