#pragma once

// The tool's download run: fetches every file of the URL map that is selected for download and not
// yet downloaded into the cache folder, one job per file and at most the job count at once, checks
// each against the size and digest its record names, moves it into the cache under its digest,
// records it in the cache index and marks it downloaded.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "download/DownloadCache.h"
#include "download/DownloadConfiguration.h"
#include "download/DownloadManager.h"
#include "download/JobThread.h"
#include "http/HttpRequestOptions.h"
#include "platform/FileLocation.h"
#include "platform/RunFolders.h"
#include "platform/TimeZone.h"
#include "text/AutoUString.h"

class Interruptor;
class ProxyInfo;
struct HTTPSConfig;

class OTDownloadRequestManager {
 public:
  // verifyPeer false only for -noverify. Prints the cache index's warning when it is read-only.
  OTDownloadRequestManager(const FileLocation& cacheFolder, const FileLocation& databasePath, const ProxyInfo& proxy,
                           const HTTPSConfig& https, bool verifyPeer, std::uint32_t jobCount,
                           std::int32_t timeoutSeconds);
  OTDownloadRequestManager(const OTDownloadRequestManager&) = delete;
  OTDownloadRequestManager& operator=(const OTDownloadRequestManager&) = delete;
  // Stops and waits for jobs still running, then closes the cache index.
  ~OTDownloadRequestManager();

  // A stop request (Ctrl+C) raises StopRequest between passes, after the running jobs were
  // stopped and waited for.
  void DoDownload(Interruptor& interruptor);
  int CheckStatus(std::uint64_t id);
  // Handles at most one finished job; (0, 0) when none had finished.
  void CompleteDownload(std::uint64_t& id, int& status);
  void Start(std::uint64_t id, TextRange key, TextRange hashAlgorithm, TextRange hashValue, TextRange sizeText);
  void Done(std::uint64_t id, bool success);
  // Writes the index back; a failure is reported on the console. Runs once.
  void CloseCache();

  DownloadCache& Cache() { return cache_; }
  std::uint32_t Successes() const { return successes_; }
  std::uint32_t Failures() const { return failures_; }
  // Files asked for that no job will fetch (their line or size cannot be used): each was reported
  // when it was read, and counts among the failures of the run.
  void CountRefused(std::uint32_t files) { failures_ += files; }

 private:
  // Handles every job that has finished by now.
  void CompleteFinished();
  void ReportFailure(std::uint64_t id, TextRange reason, bool submitted);

  // Read once for the whole run, not for every file: the HTTP client's settings, the jobs' debug
  // file setting and the time zone of the console and log lines. Made first, gone last.
  ScopedHttpClientSettingsSnapshot clientSettings_;
  ScopedJobDebugPath jobDebugPath_;
  ScopedTimeZoneSnapshot timeZone_;
  DownloadCache cache_;
  DownloadConfiguration configuration_;
  std::int32_t httpsMode_;
  DownloadRequestMap requests_;
  std::uint64_t nextId_ = 1;
  std::uint32_t successes_ = 0;
  std::uint32_t failures_ = 0;
  bool cacheClosed_ = false;
  // This run's own folder in the cache folder, holding its job folders; empty when it could not be
  // made. Gone after the jobs have stopped.
  std::optional<RunFolder> jobFolders_;
};

// What a download operation fetched: the files that came into the cache and those that failed,
// each failure reported with its "*FAILED" line or, for a file that was never tried, with the line
// that said why. Both 0 when nothing was fetched.
struct DownloadOutcome {
  std::uint32_t successes = 0;
  std::uint32_t failures = 0;
};

// The error line that ends a run in which files failed: how many, of how many.
AutoUString<UTF8> DownloadFailureText(const DownloadOutcome& outcome);

// Marks the files of the selected content for download (the site map's part of -download after
// -site) and gives how many it marked; files it finds in the cache it marks downloaded instead.
using SiteFileMarker = std::function<std::uint32_t(const DownloadCache& cache)>;

// -download after -site: downloads the files of the gathered content that are not yet in the cache.
// Too little space on the cache folder's volume raises NotEnoughSpace before anything is fetched.
// Files that fail do not stop the others; the caller ends the run by the outcome.
DownloadOutcome DownloadSiteFiles(const FileLocation& toolFolder, TextRange cacheText, const ProxyInfo& proxy,
                                  const HTTPSConfig& https, std::uint32_t jobCount, std::int32_t timeoutSeconds,
                                  bool noVerify, bool skipCacheCheck, bool debug, Interruptor& interruptor,
                                  const SiteFileMarker& markFilesForDownload);

// -download with -file: reads the file list into the URL map and downloads what it selects.
DownloadOutcome DownloadFileList(TextRange fileList, const FileLocation& toolFolder, TextRange cacheText,
                                 const ProxyInfo& proxy, const HTTPSConfig& https, std::uint32_t jobCount,
                                 std::int32_t timeoutSeconds, bool noVerify, bool skipCacheCheck, bool debug,
                                 Interruptor& interruptor);
