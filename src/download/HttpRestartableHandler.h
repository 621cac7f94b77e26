#pragma once

// Receives one download from the own HTTP client into a work file beside the final file, and
// resumes an interrupted download where the last attempt stopped: the work file is protected block
// by block by SHA-256 values kept in a second work file, and only the verified prefix is kept when
// the download starts again. The work file becomes the final file only after its size and digest
// match what the download item states; a body that runs past the stated size is cut off there and
// its work files are deleted.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "http/SocketHttpClient.h"
#include "platform/FileAccess.h"
#include "platform/FileLocation.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class DownloadSpec;

class HttpRestartableHandler : public HttpHandlerBase {
 public:
  static constexpr std::uint64_t kBlockSize = 10000;
  static constexpr std::uint64_t kHashRecordSize = 64;

  // The identifiers of other downloads whose folders may be emptied to make room.
  explicit HttpRestartableHandler(std::vector<std::uint64_t> cleanupList = {});
  ~HttpRestartableHandler() override;

  void Setup(const DownloadSpec& item, TextRange url, const FileLocation& downloadFolder, TextRange name,
             std::uint32_t sizeSlot, std::uint32_t bytesPerSecond, TextRange throttleGroup, bool dynamicOn,
             std::uint32_t dynamicMaximum, std::uint32_t dynamicMinimum, std::uint32_t dynamicPercentage,
             bool diskLimitsOn, std::uint64_t maxBytes, std::uint64_t minFreeBytes);
  // True when a fetch is needed (ReceivedSize is then the verified prefix); false when the final
  // file already exists.
  bool PrepareResume();
  void SetSizeFilePath(const FileLocation& location) { sizeFile_ = location; }
  std::uint64_t ReceivedSize() const { return received_; }
  // The bytes of the final file the work file already held when the body began (what an answer
  // resumed from); 0 before a body.
  std::uint64_t StartSize() const { return startSize_; }
  bool IsComplete() const { return complete_; }
  // May be called from another thread; the download stops at its next interruption check.
  void Cancel() { cancel_.store(true, std::memory_order_release); }
  bool IsCancelled() const { return cancel_.load(std::memory_order_acquire); }

  // The open work files of the download.
  class DownloadFiles {
   public:
    // Closes the hash file and the work file; the first failure is raised.
    void Close();
    FileWritingPath work;
    FileWritingPath hash;
  };
  DownloadFiles& Files() { return files_; }

  const FileLocation& FinalFile() const { return finalFile_; }
  const FileLocation& WorkFile() const { return workFile_; }
  const FileLocation& HashFile() const { return hashFile_; }

  // The client's side.
  AutoUString<UTF8> Url() override { return url_; }
  void WriteRequestHeaders(HttpHeaderWriter& writer) override;
  void ResponseHead(TextRange head) override;
  void SetStatus(std::uint32_t code) override { status_ = code; }
  void SetContentLength(std::uint64_t length) override {
    contentLength_ = length;
    contentLengthKnown_ = true;
  }
  void EndOfHead() override { headComplete_ = true; }
  void BeginBody() override;
  void BodyData(TextRange bytes) override;
  void EndOfBody() override;
  void Status(TextRange) override {}
  void CheckInterruption() override;

 private:
  void RecordSize(std::uint64_t size);
  // Deletes files of the other downloads until `needed` bytes are freed; the bytes still missing.
  std::uint64_t MakeRoom(std::uint64_t needed);
  bool ExpectedSize(std::uint64_t& size) const;
  void AppendBlockHash();
  void VerifyDigest();

  AutoUString<UTF8> url_;
  AutoUString<UTF8> userAgent_;
  AutoUString<UTF8> expectedSize_;
  AutoUString<UTF8> hashValue_;
  AutoUString<UTF8> hashAlgorithm_;
  FileLocation downloadFolder_;
  FileLocation finalFile_;
  FileLocation hashFile_;
  FileLocation workFile_;
  std::uint32_t sizeSlot_ = 0;
  FileLocation sizeFile_;
  bool sizeRecorded_ = false;
  std::uint32_t status_ = 0;
  std::uint64_t contentLength_ = 0;
  bool contentLengthKnown_ = false;
  bool headComplete_ = false;
  std::uint64_t received_ = 0;
  std::uint64_t startSize_ = 0;
  // The expected size of the file, which the body may not pass.
  std::uint64_t sizeBound_ = 0;
  bool sizeBounded_ = false;
  bool complete_ = false;
  std::atomic<bool> cancel_{false};
  std::uint32_t bytesPerSecond_ = 0;
  AutoUString<UTF8> throttleGroup_;
  bool dynamicOn_ = false;
  std::uint32_t dynamicMaximum_ = 0;
  std::uint32_t dynamicMinimum_ = 0;
  std::uint32_t dynamicPercentage_ = 0;
  bool diskLimitsOn_ = false;
  std::uint64_t maxBytes_ = 0;
  std::uint64_t minFreeBytes_ = 0;
  std::vector<std::uint64_t> cleanupList_;
  DownloadFiles files_;
  FileWriter hashWriter_;
  FileWriter workWriter_;
  struct BlockDigest;
  std::unique_ptr<BlockDigest> block_;
};
