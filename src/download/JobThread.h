#pragma once

// The base of the download jobs: a worker thread that fetches the items of one request into a job
// folder of its own and reports only through marker files there ("0" success, "failed" failure
// texts, "lastFailure", "retry"), which the download manager reads. Its own run fetches each item
// through the resumable handler over the own HTTP client, from the sources the source policy offers
// in turn; the tool's own job replaces the run and keeps the data, the marker writers, the retry
// bookkeeping and the debug-line writer.

#include <atomic>
#include <cstdint>

#include "download/DownloadConfiguration.h"
#include "download/DownloadItem.h"
#include "download/HttpRestartableHandler.h"
#include "foundation/Cancellation.h"
#include "foundation/Threads.h"
#include "platform/FileLocation.h"
#include "text/TextRange.h"

// The retry state a job keeps in its "retry" file: four unsigned 32-bit little-endian numbers.
struct DownloadJobState {
  std::uint32_t tag = 20;
  std::uint32_t attempts = 0;
  std::uint32_t lastFailureMinutes = 0;
  std::uint32_t previousAttempts = 0;

  // A file that is missing or cannot be read gives the tag 20 and three zeros.
  static DownloadJobState Load(const FileLocation& jobFolder);
  // Raises the file layer's errors.
  void Save(const FileLocation& jobFolder) const;
  // Whether the next attempt is due: the delay is the first delay doubled for every counted attempt
  // beyond the first, capped by the maximum; the attempt waits while the last failure lies within
  // that many minutes of now (unsigned 32-bit arithmetic).
  bool IsWaitOver(std::uint32_t firstDelay, std::uint32_t maximumDelay, std::uint32_t nowMinutes) const;

  // The record of one download folder, used through the calls below.
  void Init(const FileLocation& jobFolder);
  // False, with the values reset, when the record cannot be read.
  bool Read();
  // Sets the limit back to 20 and replaces the record; failures are ignored.
  void Write();
  // True when the record cannot be read or the last failure lies a whole interval away; the
  // interval (the base doubled for every counted attempt beyond the first, capped) is reported.
  bool MayRetryNow(std::uint32_t baseMinutes, std::uint32_t capMinutes, std::uint32_t& intervalMinutes);
  // Deletes the folder's record.
  void ClearDownloadWorkFile();

  FileLocation folder;
};

// The failures a download plug-in reports: one worth another attempt later, one that is final, and
// a cancel, which ends the job's run.
OSTREL_EXCEPTION(DownloadPluginRetryableFailure, ExceptionPL);
OSTREL_EXCEPTION(DownloadPluginFailure, ExceptionPL);
OSTREL_EXCEPTION(DownloadPluginCanceled, DebuggableException);

// What a plug-in's download gets: the item, where to fetch it, where to put it, the job's state
// (2 once the job is stopped) and the job's line writer and limits.
struct DownloadPluginCall {
  const DownloadSpec& item;
  TextRange relayUrl;
  const FileLocation& jobFolder;
  TextRange fileName;
  const std::atomic<std::int32_t>& jobState;
  void (*writeLine)(TextRange text);
  std::uint8_t handlerOption;
  std::uint64_t byteBudget;
  std::uint32_t limits[2];
};

// A download path beside the own HTTP client; nothing in the tool provides one.
class DownloadPlugin {
 public:
  virtual ~DownloadPlugin() = default;
  // Whether the plug-in fetches this URL.
  virtual bool ClaimsUrl(TextRange url) = 0;
  // Fetches the item into the job folder under the file name; raises the plug-in failures above.
  virtual void Download(const DownloadPluginCall& call) = 0;
};

class JobThread : public Threadable {
 public:
  // The plug-in, when given, is borrowed and must outlive the job.
  JobThread(std::uint64_t id, const DownloadSpecList& items, const FileLocation& jobFolder,
            const DownloadConfiguration& configuration, std::uint8_t retryBookkeeping, std::uint8_t handlerOption,
            std::uint64_t byteBudget, std::uint32_t firstLimit, std::uint32_t secondLimit, std::uint8_t flagByte,
            DownloadPlugin* plugin = nullptr);
  ~JobThread() override = default;

  // Fetches every pending item into the job folder (resuming partial files) and leaves the marker
  // files; see the run's steps in JobThread.cpp.
  void Run() override;

  // Asks a running job to stop: its transfer ends at the next check of the stop flag.
  void Stop() noexcept;
  bool IsStopRequested() const noexcept { return state_.load(std::memory_order_acquire) == 2; }
  std::uint64_t Id() const { return id_; }
  bool IsDone() const noexcept { return done_.load(std::memory_order_acquire); }
  const FileLocation& JobFolder() const { return jobFolder_; }

  // Counts a failed attempt of the current item in the "retry" file and keeps its text in
  // "lastFailure"; past the retry limit the text goes to "failed" instead.
  void Retry(TextRange failureText, bool serverBusy, TextRange url);

  // One debug line "{t} -- {m}\r\n", {m} in its shown form (ShownText), appended to the file the
  // client setting "_QXLClient_JobThread_DebugOutPath" names; nothing without the setting. Never
  // raises.
  static void WriteResult(TextRange text);
  static FileLocation DebugOutPath();

  // What is left of the byte budget after the fetches of the run.
  std::uint64_t ByteBudget() const { return byteBudget_; }

 protected:
  DownloadSpecList items_;
  DownloadConfiguration configuration_;
  FileLocation jobFolder_;
  std::uint64_t id_;
  std::uint8_t retryBookkeeping_;
  std::atomic<bool> done_{false};
  std::uint8_t handlerOption_;
  std::uint64_t byteBudget_;
  std::uint32_t limits_[2];
  std::uint8_t flagByte_;
  std::uint8_t httpAllowed_ = 0;
  // The stop flag that the job's transfers poll.
  ThreadInterruptor stopFlag_;
  HttpRestartableHandler handler_;
  std::atomic<std::int32_t> state_{0};
  DownloadPlugin* plugin_;

 private:
  struct RunState;
  // One pending item (index i): from the job folder, a plug-in or the sources in turn.
  void FetchItem(RunState& run, std::uint32_t index);
  void FetchWithPlugin(RunState& run, DownloadSpec& item, TextRange relayUrl, TextRange fileName);
  // False when the file turned out complete already, so nothing was fetched.
  bool FetchFromSource(RunState& run, DownloadSpec& item, TextRange url, bool relay, TextRange fileName);
  // After a run ended by an exception: a stopped job leaves no folder behind in the data folder.
  void RemoveStoppedJobFolder() noexcept;
};

// The debug file setting of the jobs as it stood when made, kept for its lifetime: meanwhile
// JobThread::WriteResult reads no setting. The setting read before it comes back when it goes.
class ScopedJobDebugPath {
 public:
  ScopedJobDebugPath();
  ScopedJobDebugPath(const ScopedJobDebugPath&) = delete;
  ScopedJobDebugPath& operator=(const ScopedJobDebugPath&) = delete;
  ~ScopedJobDebugPath();

 private:
  FileLocation kept_;
  const FileLocation* previous_;
};

// The text of the exception being handled (its message, or its class name), for debug lines.
AutoUString<UTF8> DescribeDownloadException() noexcept;

// The marker writers. The success marker is the single byte "A" in "0"; "failed" collects failure
// texts one after another; "lastFailure" holds the last one. The last two swallow every error.
void WriteSuccessMarker(const FileLocation& jobFolder);
void WriteFailedMarker(const FileLocation& jobFolder, TextRange text) noexcept;
void WriteLastFailure(const FileLocation& jobFolder, TextRange text) noexcept;
// Appends to "failed", raising the file layer's errors.
void WriteJobResultFile(const FileLocation& jobFolder, TextRange text);
