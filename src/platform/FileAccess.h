#pragma once

#include <cstdint>

#include "platform/FileLocation.h"
#include "text/DataStreams.h"

class EarlyWriteBack;
class FileRetryLog;
class LineReceiver;

namespace WindowsPlatform {

// An open file bound to its location, read-only. Other readers may hold the same file; the
// object closes its file when destroyed or reopened.
class FileReadingPath {
 public:
  FileReadingPath() = default;
  explicit FileReadingPath(const FileLocation& location) { Open(location); }
  // Tag of the constructor that opens as OpenRegular does.
  struct OnlyRegular {};
  FileReadingPath(const FileLocation& location, OnlyRegular) { OpenRegular(location); }
  FileReadingPath(const FileReadingPath&) = delete;
  FileReadingPath& operator=(const FileReadingPath&) = delete;
  virtual ~FileReadingPath();

  virtual void Open(const FileLocation& location);
  // Opens the entry of that name only when it is a regular file itself: a symbolic link there is
  // refused (FileIOError, code 681) and never followed, and a pipe, device or folder is refused
  // (FilePermissionError, code 5) without blocking. For every name in a folder that other users or
  // other computers can write (the tool folder, the cache, the inbox, the temporary folder).
  void OpenRegular(const FileLocation& location);
  std::uint64_t Size() const;
  void Close();
  void Flush();

  const FileLocation& Location() const { return location_; }
  bool IsOpen() const { return fd_ >= 0; }
  // The descriptor of the open file, -1 when closed.
  int Descriptor() const { return fd_; }

 protected:
  enum class Creation { OpenExisting, OpenAlways, Truncate };
  // With `notThroughLink`, a symbolic link at the location is refused with code 681.
  void OpenForWriting(const FileLocation& location, Creation creation, bool notThroughLink = false);
  // Takes over the descriptor of a regular file this process has just created, locked as writers are.
  void AdoptCreated(int descriptor, const FileLocation& location);

 private:
  void OpenReading(const FileLocation& location, bool notThroughLink);
  // Refuses anything but a regular file (folders, devices, pipes) as Windows refuses non-disk files;
  // gives its size.
  std::uint64_t CheckDiskFile();

  FileLocation location_;
  int fd_ = -1;
};

// An open file that may also be written. Writers hold an exclusive advisory lock, so a second
// writer fails with a sharing violation (code 32) while readers are not held back.
class FileWritingPath : public FileReadingPath {
 public:
  enum class Way { OpenExisting, OpenAlways, OpenTruncate };

  FileWritingPath() = default;
  FileWritingPath(const FileLocation& location, Way way);

  // The file must exist.
  void OpenExisting(const FileLocation& location);
  // Creates an empty file when missing; keeps the contents.
  void OpenAlways(const FileLocation& location);
  // The same for a file that must not be reached through a symbolic link (a log in a folder others
  // may write to): a link at the location is refused with code 681.
  void OpenAlwaysNotThroughLink(const FileLocation& location);
  // Creates the file when missing; removes the contents.
  void OpenTruncate(const FileLocation& location);
  // Creates a new, uniquely named empty file beside `near` (as MakeTempFileNear) and keeps it open:
  // no second open, and no truncation of a file that is empty anyway. Its location: Location().
  void CreateTemporaryNear(const FileLocation& near, TextRange prefix);
  // Gives `target` the file that CreateTemporaryNear made and that was written through this object:
  // flushes it (unless not `durable`), closes it and moves it into place (retried through `retries`
  // when given), holding it all the while, so that only this very file can take the target's name:
  // a name another user or program changed on the way raises FileSwappedError. On any failure the
  // temporary name goes, while it still holds the file.
  void CommitTo(const FileLocation& target, bool durable, FileRetryLog* retries);
  // Removes the file that CreateTemporaryNear made, while its name still holds it, and closes it; a
  // closed object is left as it is. Never raises.
  void DiscardCreated() noexcept;
  // Cuts the file to the size, or extends it with zeros.
  void SetSize(std::uint64_t size);
  // The last-write time, microseconds since 1970 UTC (FileItemError on failure); set after the last
  // write, as a write moves it again.
  void SetWriteTime(std::int64_t microseconds);
};

}  // namespace WindowsPlatform

using WindowsPlatform::FileReadingPath;
using WindowsPlatform::FileWritingPath;

// Reads an open file from a position; the size is taken once, when the reader is made.
class FileReader : public DataReader {
 public:
  explicit FileReader(FileReadingPath& path, std::uint64_t start = 0);

  void Rewind() override { position_ = 0; }
  bool AtEnd() const override { return position_ >= size_; }
  DataReader& ReadExactly(char* begin, char* end) override;
  void Read(OutputRange& output) override;

  std::uint64_t Position() const { return position_; }
  std::uint64_t Size() const { return size_; }

  // For a file read once from start to end (and deleted afterwards): what was read leaves the
  // system's file cache every kDropStep bytes, so that the cache is not crowded with it and its
  // deletion does not have to hand back gigabytes of cached pages at once.
  static constexpr std::uint64_t kDropStep = 32 * 1024 * 1024;
  void DropBehind() { dropBehind_ = true; }

 private:
  // One read at the position; the count read.
  std::size_t ReadAt(char* begin, std::size_t count);

  FileReadingPath* path_;
  std::uint64_t position_;
  std::uint64_t size_;
  bool dropBehind_ = false;
  std::uint64_t dropped_ = 0;  // the cache holds nothing of the file before this offset
};

// Delivers a section of a file in blocks through a caller-owned buffer: while Remaining() > 0, use
// Data(), then Advance().
class FileReadingLoop {
 public:
  FileReadingLoop(char* bufferBegin, char* bufferEnd, FileReadingPath& path, std::uint64_t start,
                  std::uint64_t end);
  FileReadingLoop(char* bufferBegin, char* bufferEnd, FileReadingPath& path, std::uint64_t start);

  TextRange Data() const { return data_; }
  std::uint64_t Remaining() const { return remaining_; }
  void Advance();

 private:
  void Fill();

  char* bufferBegin_;
  char* bufferEnd_;
  FileReader reader_;
  TextRange data_;
  std::uint64_t remaining_;
};

// Writes byte ranges at a 64-bit position that moves on with every write.
class FileWriter : public DataWriter {
 public:
  // Writes nowhere until Reopen gives it a file.
  FileWriter() = default;
  // Appends: the position is the file's current size.
  explicit FileWriter(FileReadingPath& path);
  FileWriter(FileReadingPath& path, std::uint64_t position) : path_(&path), position_(position) {}

  void Reopen(FileReadingPath& path, std::uint64_t position) {
    path_ = &path;
    position_ = position;
  }
  FileWriter& Write(const char* begin, const char* end) override;
  FileWriter& Write(TextRange range) { return Write(range.begin(), range.end()); }
  std::uint64_t Position() const { return position_; }

 private:
  FileReadingPath* path_ = nullptr;
  std::uint64_t position_ = 0;
};

// Ends a stream in an open file, writing from a start offset; End flushes unless told otherwise.
// The owner closes the file.
class FileDataSink : public DataReceiver {
 public:
  FileDataSink() = default;
  void Set(FileWritingPath& path, std::uint64_t start) {
    path_ = &path;
    start_ = start;
  }
  // Whether End flushes the bytes to disk (the default); a file in a work folder that is discarded
  // after a crash anyway can skip the flush.
  void SetDurable(bool durable) { durable_ = durable; }
  // Told of every write, so the disk can start on the bytes before the flush (owned by the caller).
  void SetWriteBack(EarlyWriteBack* writeBack) { writeBack_ = writeBack; }
  void Begin() override;
  void Receive(const char* begin, const char* end) override;
  void End() override;

 private:
  FileWritingPath* path_ = nullptr;
  std::uint64_t start_ = 0;
  FileWriter writer_;
  bool durable_ = true;
  EarlyWriteBack* writeBack_ = nullptr;
};

// Ends a stream in a temporary file beside the target that replaces the target only at End, so the
// target is never half written. Abandoned or failed streams leave no temporary file behind.
class FileReplacingDataSink : public DataReceiver {
 public:
  FileReplacingDataSink() = default;
  FileReplacingDataSink(const FileReplacingDataSink&) = delete;
  FileReplacingDataSink& operator=(const FileReplacingDataSink&) = delete;
  ~FileReplacingDataSink() override;

  // `near` tells where the temporary file goes: a folder, or a file whose folder is used.
  void Configure(const FileLocation& target, const FileLocation& near);
  void Begin() override;
  void Receive(const char* begin, const char* end) override;
  void End() override;

  const FileLocation& Temporary() const { return temporary_; }
  // Whether End flushes the bytes to disk before the rename (the default). Files that only live in
  // a work folder, which is discarded after a crash anyway, can skip the flush.
  void SetDurable(bool durable) { durable_ = durable; }

 private:
  void DiscardTemporary() noexcept;

  FileLocation near_;
  FileLocation target_;
  FileLocation temporary_;
  FileWritingPath path_;
  FileWriter writer_{path_, 0};
  bool durable_ = true;
};

// Writes every range it receives through a borrowed writer; Begin and End do nothing.
class FileDataReceiver : public DataReceiver {
 public:
  explicit FileDataReceiver(FileWriter& writer) : writer_(&writer) {}
  void Begin() override {}
  void Receive(const char* begin, const char* end) override { writer_->Write(begin, end); }
  void End() override {}

 private:
  FileWriter* writer_;
};

// Passes ranges on to a target that its owner begins and ends, so several producers can add to
// one stream.
class DataAppender : public DataReceiver {
 public:
  DataAppender() = default;
  void SetTarget(DataReceiver* target) { target_ = target; }
  DataReceiver* Target() const { return target_; }
  void Begin() override {}
  void Receive(const char* begin, const char* end) override;
  void End() override {}

 private:
  DataReceiver* target_ = nullptr;
};

// Begin, the file's bytes from start to its end in 4096-byte blocks, End. On an error the receiver
// gets no End; the file is closed in every case.
void ReadFileInto(const FileLocation& location, DataReceiver& receiver, std::uint64_t start = 0);
// The same from a file the caller has open (and closes).
void ReadFileInto(FileReadingPath& path, DataReceiver& receiver, std::uint64_t start = 0);
void ReadFileSection(const FileLocation& location, DataReceiver& receiver, std::uint64_t start, std::uint64_t end);
// The same through a LineMaker into a line receiver.
void ReadFileLinesInto(const FileLocation& location, LineReceiver& lines, std::uint64_t start = 0);
