#pragma once

// The download manager owns the download jobs of the process and the job folders they work in:
// one folder per job, named by the job id in decimal inside the folder of job folders (the cache
// folder unless the run gives a folder of its own). It starts no download by itself; the tool's download run submits jobs, takes finished ones back and asks
// for the status of an id, which comes from the running jobs and the job folder's marker files.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "download/DownloadItem.h"
#include "foundation/Threads.h"
#include "platform/FileLocation.h"
#include "text/AutoUString.h"

class DownloadCache;
struct DownloadDigests;
class DownloadConfiguration;
class JobThread;

// Status numbers of a job id.
enum DownloadStatus : int {
  kDownloadStopped = 1,
  kDownloadFinished = 2,
  kDownloadFailed = 3,
  kDownloadRunning = 4,
  kDownloadNotStarted = 5,
  kDownloadRetryWait = 6,
  kDownloadDiskLimit = 7,
  kDownloadDiskFree = 8,
};

// One file of the tool's run in progress: the key of its record in the URL map, its digest and
// the size it should have (empty or "null" when unknown).
struct DownloadRequest {
  AutoUString<UTF8> key;
  AutoUString<UTF8> hashAlgorithm;
  AutoUString<UTF8> hashValue;
  AutoUString<UTF8> sizeText;
};
using DownloadRequestMap = std::map<std::uint64_t, DownloadRequest>;

class DownloadManager {
 public:
  DownloadManager();
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;
  // Stops every listed job and waits until each has ended.
  virtual ~DownloadManager();

  // The job factory: a plain job made from the arguments of JobThread's constructor, in that order,
  // with no plug-in; its handler starts from the process-wide handler defaults. The job is neither
  // started nor listed (to run it, hand it to a ThreadableRef and start that); null when no memory
  // could be had for it. The tool's own submission makes its jobs itself and never calls this.
  virtual std::unique_ptr<JobThread> StartJob(std::uint64_t id, const DownloadSpecList& items,
                                              const FileLocation& jobFolder,
                                              const DownloadConfiguration& configuration,
                                              std::uint8_t retryBookkeeping, std::uint8_t handlerOption,
                                              std::uint64_t byteBudget, std::uint32_t firstLimit,
                                              std::uint32_t secondLimit, std::uint8_t flagByte);
  // The id of the first listed job that has finished (0 when none), which leaves the list.
  virtual std::uint64_t TakeFinishedJob();

  int GetStatus(std::uint64_t id, bool skipRetryCheck) const;
  // Stops and forgets the listed jobs. Nothing in the cache folder is touched: it may hold anything
  // of the user's, and the job folders of other runs.
  void Initialize();
  // Never raises: a folder that cannot be made leaves the manager stopped. The job folders go into
  // it until SetJobFolders names another folder.
  void SetCacheFolder(const FileLocation& folder);
  // The folder the job folders go into: one the run made for itself, where no other run works.
  // Empty when the run could not make one: the manager is then stopped.
  void SetJobFolders(const FileLocation& folder);
  FileLocation JobFolder(std::uint64_t id) const;
  void SetMaxJobs(std::uint32_t maximum) { maxJobs_ = maximum; }
  std::uint32_t JobCount() const { return jobCount_; }
  bool IsStopped() const { return stopped_; }

  // Asks every listed job to stop and waits until all have ended; they stay listed.
  void StopAndWaitAll();
  // Waits until a listed job has finished, or the time (microseconds) has passed. True when one has.
  bool WaitForFinishedJob(std::int64_t microseconds) const;

 protected:
  struct Entry {
    JobThread* job;
    ThreadableRef reference;
  };
  void AddJob(JobThread* job);
  // Called for a finished job just before it leaves the list.
  virtual void JobTaken(JobThread&) {}

  std::uint32_t maxJobs_ = 1;
  std::list<Entry> jobs_;
  std::uint32_t jobCount_ = 0;
  bool stopped_ = true;
  FileLocation cacheFolder_;
  FileLocation jobFolders_;
};

class OTDownloadManager : public DownloadManager {
 public:
  // 4 when the job was created and started, 0 when the maximum number of jobs runs, 1 when its job
  // folder could not be made.
  virtual int SubmitDownload(std::uint64_t id, const DownloadSpecList& files, const DownloadConfiguration& configuration);
  // Takes one finished job (id 0 when none) and returns its status. A finished download whose size
  // or digest differs from its request is turned into a failure: its work file is deleted and the
  // reason is added to "failed". A verified one moves into the cache and its folder is removed.
  int HandleFinishedJobs(DownloadCache& cache, const DownloadRequestMap& requests, std::uint64_t& id);
  // Whether the status is a failure to report, with its reason: the failure text the job or its
  // handling recorded, else the job folder's "failed" or "lastFailure" file.
  bool CheckErrors(std::uint64_t id, int status, AutoUString<UTF8>& reason);

 protected:
  void JobTaken(JobThread& job) override;

 private:
  struct Fetched {
    FileLocation file;
    std::shared_ptr<const DownloadDigests> digests;
  };
  // What each taken job digested while its file arrived, until the run handles the job.
  std::map<std::uint64_t, Fetched> fetched_;
  // The failure texts of taken jobs and of downloads refused when handled, until reported; they
  // serve where "failed" could not be written or read.
  std::map<std::uint64_t, AutoUString<UTF8>> failureTexts_;
};

// The manager of the process, made on first use.
OTDownloadManager& GetDownloadManager();

// The first difference of a finished file from its request ("" when none): a size that is known
// and differs, or a digest that differs or cannot be checked.
AutoUString<UTF8> DownloadVerificationFailure(const DownloadRequest& request, std::uint64_t size,
                                              const DownloadDigests& digests);
