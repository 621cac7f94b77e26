/*
 * Tracks the download job threads of a run and turns each finished job into a status, a verified
 * cache entry or a failure text. AddJob lists a job and TakeFinishedJob removes it.
 * WaitForFinishedJob sleeps on a process-wide generation counter that every thread's exit callback
 * raises, and the caller then polls TakeFinishedJob. A job's outcome is read back from marker
 * files in its folder ("0" for success, "failed" with a reason) plus its retry state.
 * OTDownloadManager adds the digests and failure texts it takes from each OTJobThread, checks size
 * and digest before moving a file into the cache, and turns the outcome into a reason text.
 */
#include "download/DownloadManager.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>

#include "download/DownloadCache.h"
#include "download/JobThread.h"
#include "download/OTJobThread.h"
#include "foundation/DateTime.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "platform/FileAccess.h"
#include "platform/FileSystem.h"
#include "platform/Logging.h"
#include "signing/Digests.h"
#include "text/TextFiles.h"

namespace {

// Ends of job threads, counted so that a waiter never misses one: the count is taken before the
// jobs are looked at, and every thread's end raises it after its finished flag is set.
struct ManagerCompletion {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t generation = 0;
};

// Never destroyed: a job's thread signals it after its finished flag is set, and that tail of the
// thread may still run while the process exits.
ManagerCompletion& TheManagerCompletion() {
  static ManagerCompletion* const completion = new ManagerCompletion;
  return *completion;
}

// Raises the generation under the mutex before notifying, so a waiter that read the old value
// either sees the new one in its predicate or is woken.
void ManagerThreadEnded() {
  ManagerCompletion& completion = TheManagerCompletion();
  {
    std::lock_guard guard(completion.mutex);
    ++completion.generation;
  }
  completion.changed.notify_all();
}

void ManagerRegisterCompletion() {
  // The exit callback is registered once per process however many managers are built; the static's
  // initialisation is thread-safe.
  static const bool registered = [] {
    RegisterThreadExitCallback(&ManagerThreadEnded);
    return true;
  }();
  (void)registered;
}

void ManagerDebug(TextRange a, TextRange b = TextRange(), TextRange c = TextRange()) {
  if (!IsLogLevelEnabled(LiteralRange("debug"))) return;
  LogStatement statement(LiteralRange("debug"));
  statement << a << b << c;
}

bool ManagerBeginsWith(const std::string& text, const char* literal) {
  return text.compare(0, std::char_traits<char>::length(literal), literal) == 0 &&
         text.size() >= std::char_traits<char>::length(literal);
}

class ManagerCollect : public DataReceiver {
 public:
  void Begin() override {}
  void Receive(const char* begin, const char* end) override {
    // Only the start of a failure text decides a status; a huge file is not held.
    const std::size_t room = kCap - bytes.size();
    const std::size_t n = static_cast<std::size_t>(end - begin);
    // Keeps at most kCap (64) bytes in all, enough for the longest prefix tested, the 32-character
    // disk-limit one.
    bytes.append(begin, n < room ? n : room);
  }
  void End() override {}
  static constexpr std::size_t kCap = 64;
  std::string bytes;
};

// The lines of a text file joined without a separator; line ends are CR LF or LF.
AutoUString<UTF8> ReadJoinedLines(const FileLocation& file) {
  class Joiner : public DataReceiver {
   public:
    void Begin() override {}
    void Receive(const char* begin, const char* end) override {
      // Every CR and LF byte is dropped, so "a\r\nb\n" becomes "ab".
      for (const char* p = begin; p != end; ++p)
        if (*p != '\n' && *p != '\r') text.Append(*p);
    }
    void End() override {}
    AutoUString<UTF8> text;
  } joiner;
  ReadFileInto(file, joiner);
  return std::move(joiner.text);
}

AutoUString<UTF8> ManagerLower(TextRange text) {
  AutoUString<UTF8> lower;
  for (char c : text) lower.Append(static_cast<char>(AsciiLower(static_cast<unsigned char>(c))));
  return lower;
}

}  // namespace

DownloadManager::DownloadManager() { ManagerRegisterCompletion(); }

DownloadManager::~DownloadManager() {
  try {
    // Stopping may throw; a destructor is noexcept, so any exception is swallowed rather than
    // ending the process.
    StopAndWaitAll();
  } catch (...) {
  }
}

void DownloadManager::AddJob(JobThread* job) {
  jobs_.push_back(Entry{job, ThreadableRef(job)});
  ++jobCount_;
}

void DownloadManager::StopAndWaitAll() {
  // Every job is asked to stop first, then the loop waits in 100,000-microsecond (0.1 s) slices
  // until none is unfinished.
  for (Entry& entry : jobs_) entry.job->Stop();
  for (;;) {
    bool all = true;
    for (const Entry& entry : jobs_)
      if (!entry.reference.IsFinished()) all = false;
    if (all) return;
    WaitForFinishedJob(100000);
  }
}

bool DownloadManager::WaitForFinishedJob(std::int64_t microseconds) const {
  ManagerCompletion& completion = TheManagerCompletion();
  std::unique_lock lock(completion.mutex);
  // The generation is read before the jobs are checked, so a thread that ends after the check has
  // already raised it, and the wait returns at once.
  const std::uint64_t seen = completion.generation;
  lock.unlock();
  auto anyFinished = [this] {
    for (const Entry& entry : jobs_)
      if (entry.reference.IsFinished()) return true;
    return false;
  };
  // An empty list returns false at once; a job already finished returns true without waiting.
  if (jobs_.empty() || anyFinished()) return !jobs_.empty();
  lock.lock();
  completion.changed.wait_for(lock, std::chrono::microseconds(microseconds),
                              [&] { return completion.generation != seen; });
  lock.unlock();
  // After a wake or the time-out the jobs are checked again, so a time-out with no finished job
  // gives false.
  return anyFinished();
}

std::unique_ptr<JobThread> DownloadManager::StartJob(std::uint64_t id, const DownloadSpecList& items,
                                                     const FileLocation& jobFolder,
                                                     const DownloadConfiguration& configuration,
                                                     std::uint8_t retryBookkeeping, std::uint8_t handlerOption,
                                                     std::uint64_t byteBudget, std::uint32_t firstLimit,
                                                     std::uint32_t secondLimit, std::uint8_t flagByte) {
  // With nothrow new, the caller gets an empty pointer instead of an exception when allocation
  // fails.
  return std::unique_ptr<JobThread>(new (std::nothrow) JobThread(id, items, jobFolder, configuration,
                                                                 retryBookkeeping, handlerOption, byteBudget,
                                                                 firstLimit, secondLimit, flagByte));
}

std::uint64_t DownloadManager::TakeFinishedJob() {
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    if (it->reference.IsFinished()) {
      const std::uint64_t id = it->job->Id();
      // JobTaken sees the job before its entry leaves the list.
      JobTaken(*it->job);
      jobs_.erase(it);
      --jobCount_;
      return id;
    }
  }
  // Zero means none finished; ids start at 1, and GetStatus reports id 0 as failed.
  return 0;
}

FileLocation DownloadManager::JobFolder(std::uint64_t id) const {
  return JoinValidated(jobFolders_, FormatUnsigned64(id, 1).Range());
}

int DownloadManager::GetStatus(std::uint64_t id, bool skipRetryCheck) const {
  // Checks go in order: stopped manager, id 0, a listed job, the markers on disk, then the retry
  // wait.
  if (stopped_) return kDownloadStopped;
  if (id == 0) return kDownloadFailed;
  for (const Entry& entry : jobs_)
    if (entry.job->Id() == id) return kDownloadRunning;
  const FileLocation folder = JobFolder(id);
  const FileLocation failedFile = FileLocation::Join(folder, LiteralRange("failed"));
  FileItem failed;
  failed.Refresh(failedFile);
  const std::int64_t failedTime = failed.Found() ? failed.WriteTime() : 0;
  FileItem success;
  success.Refresh(FileLocation::Join(folder, LiteralRange("0")));
  // Success needs a "0" marker of exactly one byte written after any "failed" file, as when a
  // retry succeeds after an earlier failure.
  if (success.Found() && success.FindData().size == 1 && success.WriteTime() > failedTime) return kDownloadFinished;
  if (failed.Found()) {
    try {
      ManagerCollect collect;
      ReadFileInto(failedFile, collect);
      // A failed file starting with one of the two disk prefixes maps to its own status; a read
      // error or any other text counts as a plain failure.
      if (ManagerBeginsWith(collect.bytes, "HttpRestartableDiskLimitExceeded")) return kDownloadDiskLimit;
      if (ManagerBeginsWith(collect.bytes, "HttpRestartableDiskFreeExceeded")) return kDownloadDiskFree;
    } catch (...) {
    }
    return kDownloadFailed;
  }
  if (!skipRetryCheck) {
    const DownloadJobState state = DownloadJobState::Load(folder);
    // The current time in whole minutes (microseconds divided by 60,000,000), the unit of the
    // retry delays passed to IsWaitOver.
    const std::uint32_t now = static_cast<std::uint32_t>(CurrentTimeMicroseconds() / 60000000);
    if (!state.IsWaitOver(FirstRetryDelay(), MaximumRetryDelay(), now)) return kDownloadRetryWait;
  }
  return kDownloadNotStarted;
}

void DownloadManager::SetCacheFolder(const FileLocation& folder) {
  cacheFolder_ = folder;
  jobFolders_ = folder;
  try {
    CreateDirectoryAt(folder);
    // The manager counts as stopped unless the cache folder could be created; GetStatus then
    // answers kDownloadStopped for every id.
    stopped_ = false;
  } catch (...) {
    stopped_ = true;
  }
}

void DownloadManager::SetJobFolders(const FileLocation& folder) {
  jobFolders_ = folder;
  // An empty job-folder root stops the manager; a non-empty one does not clear an earlier stop.
  if (folder.IsEmpty()) stopped_ = true;
}

void DownloadManager::Initialize() {
  // Jobs are stopped and waited for before the list is emptied, so no running thread is dropped
  // from it.
  StopAndWaitAll();
  jobs_.clear();
  jobCount_ = 0;
}

int OTDownloadManager::SubmitDownload(std::uint64_t id, const DownloadSpecList& files,
                                      const DownloadConfiguration& configuration) {
  // Returns 0 when the job limit is reached, 1 when the job folder cannot be created, and 4 once
  // the job is started.
  if (jobCount_ >= maxJobs_) return 0;
  FileLocation folder;
  try {
    folder = JobFolder(id);
    CreateDirectoryTree(folder);
  } catch (...) {
    return 1;
  }
  auto* job = new OTJobThread(id, files, folder, configuration, 1, 0, 0, 0, 0, 0);
  // The job is listed before Start, so TakeFinishedJob can find it however quickly its thread
  // ends.
  AddJob(job);
  job->Start();
  return 4;
}

AutoUString<UTF8> DownloadVerificationFailure(const DownloadRequest& request, std::uint64_t size,
                                              const DownloadDigests& digests) {
  std::uint64_t expected = 0;
  const TextRange sizeText = request.sizeText.Range_();
  // An empty, "null" or non-numeric size skips the size check; expected 100 with 99 received gives
  // the size-mismatch text.
  if (!sizeText.empty() && sizeText != LiteralRange("null") &&
      ParseUnsigned64Code(sizeText, expected) == kNumeralOk && expected != size) {
    return Format2("Size mismatch: expected {expected} bytes, received {received} bytes.",
                   FormatUnsigned64(expected, 1).Range(), FormatUnsigned64(size, 1).Range());
  }
  const AutoUString<UTF8> algorithm = ManagerLower(request.hashAlgorithm.Range_());
  const AutoUString<UTF8> value = ManagerLower(request.hashValue.Range_());
  // Only sha512, sha256 and sha1 can be checked; any other algorithm yields a failure text, never
  // an empty one.
  OpenSSLHashValue received;
  if (algorithm.Range_() == LiteralRange("sha512"))
    received = digests.SHA512;
  else if (algorithm.Range_() == LiteralRange("sha256"))
    received = digests.SHA256;
  else if (algorithm.Range_() == LiteralRange("sha1"))
    received = digests.SHA1;
  else
    return Format1("No usable digest to verify the download (algorithm {alg}).", request.hashAlgorithm.Range_());
  const std::string hex = received.ToHex();
  // The expected value is lower-cased and compared with the digest's hex text as is; an empty
  // result means the file passed both checks.
  if (value.Range_() != ViewRange(hex)) {
    return Format3("Digest mismatch: expected {alg} {expected}, received {received}.", algorithm.Range_(),
                   value.Range_(), ViewRange(hex));
  }
  return AutoUString<UTF8>();
}

void OTDownloadManager::JobTaken(JobThread& job) {
  auto& fetchedJob = static_cast<OTJobThread&>(job);
  // Digests are kept only when the job produced them, keyed by id together with the file they
  // belong to.
  if (fetchedJob.FetchedDigests()) fetched_[job.Id()] = Fetched{fetchedJob.FetchedFile(), fetchedJob.FetchedDigests()};
  // Ids start at 1 again in every run: nothing known of an earlier job of this id stays.
  failureTexts_.erase(job.Id());
  if (!fetchedJob.FailureText().IsEmpty()) failureTexts_[job.Id()] = fetchedJob.FailureText();
}

int OTDownloadManager::HandleFinishedJobs(DownloadCache& cache, const DownloadRequestMap& requests,
                                          std::uint64_t& id) {
  id = TakeFinishedJob();
  ManagerDebug(LiteralRange(" idFinished="), FormatUnsigned64(id, 1).Range());
  if (id == 0) return 0;
  const FileLocation folder = JobFolder(id);
  int status = GetStatus(id, false);
  // A job that failed where its "failed" could not be written left no marker at all.
  if (status == kDownloadNotStarted && failureTexts_.count(id) != 0) status = kDownloadFailed;
  if (status == kDownloadNotStarted) {
    ManagerDebug(LiteralRange("status of finished="), LiteralRange("5"), LiteralRange(" unknown???"));
    return status;
  }
  ManagerDebug(LiteralRange("status of finished="), FormatUnsigned32(static_cast<std::uint32_t>(status), 1).Range());
  // Only a finished job goes on to verification; failures and disk statuses are returned as they
  // are.
  if (status != kDownloadFinished) return status;
  const auto found = requests.find(id);
  if (found == requests.end()) {
    if (IsLogLevelEnabled(LiteralRange("critical")))
      LogStatement(LiteralRange("critical")) << LiteralRange("idFinished not in InProgress list!!!");
    return status;
  }
  const DownloadRequest& request = found->second;
  // The job names its work file by the lower-case digest, as its record normalised it.
  const FileLocation work = WorkFileLocation(folder, false, 0, ManagerLower(request.hashAlgorithm.Range_()).Range_(),
                                             ManagerLower(request.hashValue.Range_()).Range_());
  const FileItem item(work);
  item.CheckValid();
  // The digests the job took while the file arrived, when they are of this file; else the file is
  // read once more for them.
  std::shared_ptr<const DownloadDigests> streamed;
  if (const auto taken = fetched_.find(id); taken != fetched_.end()) {
    // Streamed digests are used only when they were taken for this same work file; the entry is
    // erased either way.
    if (taken->second.file == work) streamed = taken->second.digests;
    fetched_.erase(taken);
  }
  const DownloadDigests digests = streamed ? *streamed : DownloadDigests::OfFile(work);
  const AutoUString<UTF8> mismatch = DownloadVerificationFailure(request, item.FindData().size, digests);
  if (!mismatch.IsEmpty()) {
    // What came is not what the content named: it never enters the cache.
    DeleteFileIfExists(work);
    // Removing the "0" marker and writing "failed" makes GetStatus report failure for this id
    // afterwards.
    DeleteFileIfExists(FileLocation::Join(folder, LiteralRange("0")));
    failureTexts_[id] = mismatch;
    WriteFailedMarker(folder, mismatch.Range_());
    return kDownloadFailed;
  }
  MoveIntoCache(cache, item, digests, request.hashAlgorithm.Range_());
  ManagerDebug(LiteralRange("file "), work.Range(), LiteralRange(" moved."));
  // The folder is removed only after MoveIntoCache returns, so if it throws, the job's files stay.
  DeleteDirectoryTree(folder);
  return status;
}

bool OTDownloadManager::CheckErrors(std::uint64_t id, int status, AutoUString<UTF8>& reason) {
  const FileLocation folder = JobFolder(id);
  // A status of 0 means the caller has none, so it is read from disk.
  if (status == 0) status = GetStatus(id, false);
  switch (status) {
    case kDownloadStopped:
      reason.Assign(LiteralRange("Configuration Error."));
      return true;
    case kDownloadFailed:
    case kDownloadNotStarted:
      // A text kept in memory wins over the marker files and is consumed, so a second call falls
      // back to the files.
      if (const auto known = failureTexts_.find(id); known != failureTexts_.end()) {
        reason = Format1("Error detected during download. Error={reason}", known->second.Range_());
        failureTexts_.erase(known);
        return true;
      }
      try {
        const FileLocation failed = FileLocation::Join(folder, LiteralRange("failed"));
        const FileLocation lastFailure = FileLocation::Join(folder, LiteralRange("lastFailure"));
        // The "failed" marker is preferred over "lastFailure"; line ends are removed from either.
        if (GetFileAttributesOf(failed) != kInvalidFileAttributes) {
          const AutoUString<UTF8> text = ReadJoinedLines(failed);
          ManagerDebug(LiteralRange("CheckErrors reason="), text.Range_());
          reason = Format1("Error detected during download. Error={reason}", text.Range_());
        } else if (GetFileAttributesOf(lastFailure) != kInvalidFileAttributes) {
          const AutoUString<UTF8> text = ReadJoinedLines(lastFailure);
          ManagerDebug(LiteralRange("CheckErrors last reason="), text.Range_());
          reason = Format1("Error detected during download. Error={reason}", text.Range_());
        } else {
          reason.Assign(LiteralRange("Unknown reason."));
        }
      } catch (...) {
        // A read error leaves an empty reason but still reports an error.
        reason.Clear();
      }
      return true;
    case kDownloadDiskLimit:
      reason.Assign(LiteralRange("Disk space limited."));
      return true;
    case kDownloadDiskFree:
      reason.Assign(LiteralRange("Disk free space limited."));
      return true;
    default:
      return false;
  }
}

OTDownloadManager& GetDownloadManager() {
  static OTDownloadManager manager;
  return manager;
}
