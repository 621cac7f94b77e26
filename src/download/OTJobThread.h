#pragma once

// The tool's download job: fetches each pending file of its request over the libcurl client into
// its job folder and leaves "0" when every file came, or the failure texts in "failed".

#include <cstdint>
#include <memory>
#include <optional>

#include "download/JobThread.h"
#include "foundation/Exception.h"
#include "http/HTTPRequester.h"
#include "http/HttpRequestOptions.h"

struct DownloadDigests;

// A body longer than the size the content states for its file.
OSTREL_EXCEPTION(DownloadSizeExceeded, ExceptionPL);

class OTJobThread : public JobThread {
 public:
  using JobThread::JobThread;
  void Run() override;

  // The digests of the last file fetched whole, taken while its bytes arrived, and its place; null
  // when none was. Read only after the job has finished.
  std::shared_ptr<const DownloadDigests> FetchedDigests() const { return fetchedDigests_; }
  const FileLocation& FetchedFile() const { return fetchedFile_; }
  // The failure texts of the job, as it appended them to "failed"; empty when none. They stay known
  // when the file cannot be written (a full volume). Read only after the job has finished.
  const AutoUString<UTF8>& FailureText() const { return failureText_; }

 private:
  // Appends to FailureText() and to "failed"; a "failed" that cannot be written is left as it is.
  void RecordFailure(TextRange text);

  std::shared_ptr<const DownloadDigests> fetchedDigests_;
  FileLocation fetchedFile_;
  AutoUString<UTF8> failureText_;
};

// The download jobs' requester: one sender and a copy of its options.
class OTHTTPRequester : public HTTPRequester {
 public:
  explicit OTHTTPRequester(const HttpRequestOptions& options);
  ~OTHTTPRequester() override;
  void Request(HTTPRequest request) override;
  // The size the content states for the file the next requests fetch: a longer body is cut off.
  void ExpectSize(std::uint64_t size) { expectedSize_ = size; }
  // The digests of the body of the last request that completed; null before any.
  std::shared_ptr<const DownloadDigests> LastDigests() const { return lastDigests_; }

 private:
  std::shared_ptr<const DownloadDigests> lastDigests_;
  std::optional<std::uint64_t> expectedSize_;
  HttpRequestOptions options_;
  std::unique_ptr<HTTPRequestSender> sender_;
};

// The request options of every fetch of a tool download job, from the process-wide download
// values of the run.
HttpRequestOptions ToolDownloadRequestOptions(Interruptor& interruptor);
