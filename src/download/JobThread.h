#pragma once

// The base of the download jobs: a worker thread that fetches the items of one request into a job
// folder of its own and reports only through marker files there ("0" success, "failed" failure
// texts, "lastFailure", "retry"), which the download manager reads. The tool's own job replaces the
// run; the base keeps the data, the marker writers, the retry bookkeeping and the debug-line writer.

#include <atomic>
#include <cstdint>

#include "download/DownloadConfiguration.h"
#include "download/DownloadItem.h"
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

class JobThread : public Threadable {
 public:
  JobThread(std::uint64_t id, const DownloadSpecList& items, const FileLocation& jobFolder,
            const DownloadConfiguration& configuration, std::uint8_t retryBookkeeping, std::uint8_t handlerOption,
            std::uint64_t byteBudget, std::uint32_t firstLimit, std::uint32_t secondLimit, std::uint8_t flagByte);
  ~JobThread() override = default;

  // Asks a running job to stop: its transfer ends at the next check of the stop flag.
  void Stop() noexcept;
  bool IsStopRequested() const noexcept { return state_.load(std::memory_order_acquire) == 2; }
  std::uint64_t Id() const { return id_; }
  bool IsDone() const noexcept { return done_.load(std::memory_order_acquire); }
  const FileLocation& JobFolder() const { return jobFolder_; }

  // Counts a failed attempt of the current item in the "retry" file and keeps its text in
  // "lastFailure"; past the retry limit the text goes to "failed" instead.
  void Retry(TextRange failureText, bool serverBusy, TextRange url);

  // One debug line "{t} -- {m}\r\n" appended to the file the client setting
  // "_QXLClient_JobThread_DebugOutPath" names; nothing without the setting. Never raises.
  static void WriteResult(TextRange text);
  static FileLocation DebugOutPath();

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
  std::atomic<std::int32_t> state_{0};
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
