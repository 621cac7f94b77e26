#include "platform/FileAccess.h"

#include <fcntl.h>

#include <cstdint>
#include <limits>

#include "platform/BackgroundFiles.h"
#include "platform/FileErrors.h"
#include "platform/FileSystem.h"
#include "platform/SysCalls.h"
#include "text/LineMaker.h"

namespace {

constexpr std::uint64_t kMaxFileOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// Whole-file reads go in blocks of this size through one reused buffer.
constexpr std::size_t kFileReadBlock = 4096;

}  // namespace

namespace WindowsPlatform {

FileReadingPath::~FileReadingPath() {
  if (fd_ >= 0) {
    SysCalls().close(fd_);
    fd_ = -1;
  }
}

void FileReadingPath::Open(const FileLocation& location) { OpenReading(location, false); }

void FileReadingPath::OpenRegular(const FileLocation& location) { OpenReading(location, true); }

void FileReadingPath::OpenReading(const FileLocation& location, bool notThroughLink) {
  Close();
  location_ = location;
  if (location.IsEmpty()) throw EmptyFileLocationError();
  const std::string path = SystemPathOf(location);
  // Non-blocking, so a pipe does not hang the open before it is refused; anything but a regular
  // file is refused as Windows refuses a file that is not on disk.
  RegularOpenFault fault = RegularOpenFault::None;
  const int fd = OpenRegularForReading(path, !notThroughLink, fault);
  switch (fault) {
    case RegularOpenFault::None:
      fd_ = fd;
      return;
    case RegularOpenFault::Link:
      throw FileIOError(location, 681);
    case RegularOpenFault::NotRegular:
      throw FilePermissionError(location, 5);
    case RegularOpenFault::Failed:
      MapOpenError(location, LastFileErrorCode(FileCallContext::Plain, path.c_str()));
      return;
  }
}

void FileReadingPath::OpenForWriting(const FileLocation& location, Creation creation, bool notThroughLink) {
  Close();
  location_ = location;
  if (location.IsEmpty()) throw EmptyFileLocationError();
  if (creation == Creation::OpenExisting && GetFileAttributesOf(location) == kInvalidFileAttributes) {
    throw FileNotFoundError(location, 0);
  }
  const std::string path = SystemPathOf(location);
  const int flags = O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (creation == Creation::OpenExisting ? 0 : O_CREAT) |
                    (notThroughLink ? O_NOFOLLOW : 0);
  const int fd = RetryOnEintr([&] { return SysCalls().open(path.c_str(), flags, 0666); });
  if (fd < 0 && notThroughLink && errno == ELOOP) throw FileIOError(location, 681);
  if (fd < 0) {
    MapOpenError(location, LastFileErrorCode(FileCallContext::Plain, path.c_str()));
    return;
  }
  fd_ = fd;
  const auto fail = [&](std::uint32_t code) {
    SysCalls().close(fd_);
    fd_ = -1;
    MapOpenError(location, code);
  };
  // Windows lets a writer share the file with readers only; other writers see a sharing violation.
  // A file system that cannot lock at all is written unlocked, as it is by every other program.
  if (RetryOnEintr([&] { return SysCalls().flock(fd_, LOCK_EX | LOCK_NB); }) != 0 && !LocksUnsupported(errno)) {
    const int err = errno;
    fail(err == EWOULDBLOCK ? 32 : FileErrorCodeOf(err, FileCallContext::Plain, path.c_str()));
    return;
  }
  const std::uint64_t size = CheckDiskFile();
  // Truncation waits for the lock, so a file another writer holds is never cut short. An empty file
  // (one just created, as a rule) is left alone: truncating it would make the file system write the
  // file back as soon as it is closed.
  if (creation == Creation::Truncate && size != 0 &&
      RetryOnEintr([&] { return SysCalls().ftruncate(fd_, 0); }) != 0) {
    fail(LastFileErrorCode(FileCallContext::Write, nullptr));
  }
}

void FileReadingPath::AdoptCreated(int descriptor, const FileLocation& location) {
  Close();
  location_ = location;
  fd_ = descriptor;
  // Nobody else can hold a file this new; the lock is taken so it behaves as every writer does.
  if (RetryOnEintr([&] { return SysCalls().flock(fd_, LOCK_EX | LOCK_NB); }) != 0 && !LocksUnsupported(errno)) {
    const int err = errno;
    SysCalls().close(fd_);
    fd_ = -1;
    MapOpenError(location, err == EWOULDBLOCK ? 32 : FileErrorCodeOf(err, FileCallContext::Plain, nullptr));
  }
}

std::uint64_t FileReadingPath::CheckDiskFile() {
  struct stat st;
  if (SysCalls().fstat(fd_, &st) != 0) {
    const std::uint32_t code = LastFileErrorCode(FileCallContext::Plain, nullptr);
    SysCalls().close(fd_);
    fd_ = -1;
    MapOpenError(location_, code);
    return 0;
  }
  if (!S_ISREG(st.st_mode)) {
    SysCalls().close(fd_);
    fd_ = -1;
    throw FilePermissionError(location_, 5);
  }
  return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t FileReadingPath::Size() const {
  struct stat st;
  if (SysCalls().fstat(fd_, &st) != 0) {
    MapOpenError(location_, LastFileErrorCode(FileCallContext::Plain, nullptr));
    return 0;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

void FileReadingPath::Close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  // close is not retried: on Linux the descriptor is gone even when it reports EINTR.
  if (SysCalls().close(fd) != 0) MapOpenError(location_, LastFileErrorCode(FileCallContext::Write, nullptr));
}

void FileReadingPath::Flush() {
  if (RetryOnEintr([&] { return SysCalls().fsync(fd_); }) != 0) {
    MapFlushError(location_, LastFileErrorCode(FileCallContext::Write, nullptr));
  }
}

FileWritingPath::FileWritingPath(const FileLocation& location, Way way) {
  switch (way) {
    case Way::OpenExisting: OpenExisting(location); break;
    case Way::OpenAlways: OpenAlways(location); break;
    case Way::OpenTruncate: OpenTruncate(location); break;
  }
}

void FileWritingPath::OpenExisting(const FileLocation& location) { OpenForWriting(location, Creation::OpenExisting); }
void FileWritingPath::OpenAlways(const FileLocation& location) { OpenForWriting(location, Creation::OpenAlways); }
void FileWritingPath::OpenAlwaysNotThroughLink(const FileLocation& location) {
  OpenForWriting(location, Creation::OpenAlways, true);
}
void FileWritingPath::OpenTruncate(const FileLocation& location) { OpenForWriting(location, Creation::Truncate); }

void FileWritingPath::CreateTemporaryNear(const FileLocation& near, TextRange prefix) {
  Close();
  int descriptor = -1;
  const FileLocation created = MakeOpenTempFileNear(near, prefix, descriptor);
  try {
    AdoptCreated(descriptor, created);
  } catch (...) {
    SysCalls().unlink(SystemPathOf(created).c_str());
    throw;
  }
}

void FileWritingPath::CommitTo(const FileLocation& target, bool durable, FileRetryLog* retries) {
  if (durable) Flush();  // the bytes are on disk before the target's name points at them
  const FileLocation temporary = Location();
  // A second descriptor holds the file while this one is closed and the file moved: its names are
  // checked against it, and no other file can be given its inode number meanwhile.
  const ScopedDescriptor held(SysCalls().dup(Descriptor()));
  if (!held.Valid()) throw FileMoveError(temporary, target, LastFileErrorCode(FileCallContext::Plain, nullptr));
  try {
    Close();
    if (retries != nullptr) {
      ForceMoveOpenFile(held.Get(), temporary, target, *retries);
    } else {
      MoveOpenFile(held.Get(), temporary, target);
    }
  } catch (...) {
    RemoveNameOfOpenFile(held.Get(), temporary);
    throw;
  }
}

void FileWritingPath::DiscardCreated() noexcept {
  if (!IsOpen()) return;
  RemoveNameOfOpenFile(Descriptor(), Location());
  try {
    Close();
  } catch (...) {
  }
}

}  // namespace WindowsPlatform

FileReader::FileReader(FileReadingPath& path, std::uint64_t start)
    : path_(&path), position_(start), size_(path.Size()) {}

std::size_t FileReader::ReadAt(char* begin, std::size_t count) {
  if (position_ > kMaxFileOffset) throw FileSeekError(path_->Location(), 0);
  const ssize_t n = RetryOnEintr([&] {
    return SysCalls().pread(path_->Descriptor(), begin, count, static_cast<off_t>(position_));
  });
  if (n < 0) {
    MapReadError(path_->Location(), LastFileErrorCode(FileCallContext::Read, nullptr));
    return 0;
  }
  position_ += static_cast<std::uint64_t>(n);
  if (dropBehind_ && position_ >= dropped_ + kDropStep) {
    // Only advice: a failure leaves the pages where they are.
    (void)::posix_fadvise(path_->Descriptor(), static_cast<off_t>(dropped_), static_cast<off_t>(position_ - dropped_),
                          POSIX_FADV_DONTNEED);
    dropped_ = position_;
  }
  return static_cast<std::size_t>(n);
}

void FileReader::Read(OutputRange& output) {
  const std::size_t room = output.Room();
  if (room == 0) return;
  output.cursor += ReadAt(output.cursor, room);
}

DataReader& FileReader::ReadExactly(char* begin, char* end) {
  std::size_t wanted = begin < end ? static_cast<std::size_t>(end - begin) : 0;
  while (wanted > 0) {
    const std::size_t n = ReadAt(begin, wanted);
    if (n == 0) throw NoMoreData();
    begin += n;
    wanted -= n;
  }
  return *this;
}

FileReadingLoop::FileReadingLoop(char* bufferBegin, char* bufferEnd, FileReadingPath& path, std::uint64_t start,
                                 std::uint64_t end)
    : bufferBegin_(bufferBegin), bufferEnd_(bufferEnd), reader_(path, start), remaining_(end > start ? end - start : 0) {
  if (remaining_ != 0) Fill();
}

FileReadingLoop::FileReadingLoop(char* bufferBegin, char* bufferEnd, FileReadingPath& path, std::uint64_t start)
    : bufferBegin_(bufferBegin), bufferEnd_(bufferEnd), reader_(path, start), remaining_(0) {
  remaining_ = reader_.Size() > start ? reader_.Size() - start : 0;
  if (remaining_ != 0) Fill();
}

void FileReadingLoop::Fill() {
  if (reader_.AtEnd()) throw FileReadingLoopEndOfFileError();
  const std::size_t room = static_cast<std::size_t>(bufferEnd_ - bufferBegin_);
  const std::size_t want = remaining_ < room ? static_cast<std::size_t>(remaining_) : room;
  OutputRange window(bufferBegin_, want);
  reader_.Read(window);
  // A file that shrank since its size was taken delivers nothing: stop rather than spin.
  if (window.WrittenSize() == 0) throw FileReadingLoopEndOfFileError();
  data_ = window.Written();
}

void FileReadingLoop::Advance() {
  remaining_ -= data_.size() < remaining_ ? data_.size() : remaining_;
  data_ = TextRange(bufferBegin_, bufferBegin_);
  if (remaining_ > 0) Fill();
}

FileWriter::FileWriter(FileReadingPath& path) : path_(&path), position_(path.Size()) {}

void WindowsPlatform::FileWritingPath::SetSize(std::uint64_t size) {
  if (size > kMaxFileOffset) throw FileSeekError(Location(), 0);
  if (RetryOnEintr([&] { return SysCalls().ftruncate(Descriptor(), static_cast<off_t>(size)); }) != 0) {
    MapWriteError(Location(), LastFileErrorCode(FileCallContext::Write, nullptr));
    throw FileIOError(Location(), 0);
  }
}

FileWriter& FileWriter::Write(const char* begin, const char* end) {
  if (begin >= end) return *this;
  if (path_ == nullptr) throw NoDataTarget();
  const std::size_t count = static_cast<std::size_t>(end - begin);
  if (position_ > kMaxFileOffset - count) throw FileSeekError(path_->Location(), 0);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = RetryOnEintr([&] {
      return SysCalls().pwrite(path_->Descriptor(), begin + done, count - done, static_cast<off_t>(position_ + done));
    });
    if (n < 0) {
      MapWriteError(path_->Location(), LastFileErrorCode(FileCallContext::Write, nullptr));
      throw FileIOError(path_->Location(), 0);
    }
    if (n == 0) throw FileIOError(path_->Location(), 0);
    done += static_cast<std::size_t>(n);
  }
  position_ += count;
  return *this;
}

void FileWritingPath::SetWriteTime(std::int64_t microseconds) { SetWriteTimeThrough(Descriptor(), Location(), microseconds); }

void FileDataSink::Begin() {
  if (path_ == nullptr) throw NoDataTarget();
  writer_.Reopen(*path_, start_);
}

void FileDataSink::Receive(const char* begin, const char* end) {
  writer_.Write(begin, end);
  if (writeBack_ != nullptr) writeBack_->Written(writer_.Position());
}

void FileDataSink::End() {
  if (path_ != nullptr && durable_) path_->Flush();
}

FileReplacingDataSink::~FileReplacingDataSink() { DiscardTemporary(); }

void FileReplacingDataSink::DiscardTemporary() noexcept {
  path_.DiscardCreated();
  temporary_ = FileLocation();
}

void FileReplacingDataSink::Configure(const FileLocation& target, const FileLocation& near) {
  DiscardTemporary();
  target_ = target;
  near_ = near;
}

void FileReplacingDataSink::Begin() {
  DiscardTemporary();
  for (int attempt = 1;; ++attempt) {
    try {
      path_.CreateTemporaryNear(near_, LiteralRange("morvex"));
      temporary_ = path_.Location();
      break;
    } catch (...) {
      // The name of a failed attempt is not reused; its file goes at once.
      DiscardTemporary();
      if (attempt >= 6) throw;
    }
  }
  writer_.Reopen(path_, 0);
}

void FileReplacingDataSink::Receive(const char* begin, const char* end) { writer_.Write(begin, end); }

void FileReplacingDataSink::End() {
  try {
    path_.CommitTo(target_, durable_, nullptr);
  } catch (...) {
    DiscardTemporary();
    throw;
  }
  temporary_ = FileLocation();
}

void DataAppender::Receive(const char* begin, const char* end) {
  if (target_ == nullptr) throw NoDataTarget();
  target_->Receive(begin, end);
}

namespace {

// Feeds the bytes of an open file from start to end (or to the end of the file when end is null)
// to the receiver, without its Begin and End.
void PumpOpenFile(FileReadingPath& path, DataReceiver& receiver, std::uint64_t start, const std::uint64_t* end) {
  char buffer[kFileReadBlock];
  FileReadingLoop loop = end != nullptr ? FileReadingLoop(buffer, buffer + sizeof buffer, path, start, *end)
                                        : FileReadingLoop(buffer, buffer + sizeof buffer, path, start);
  for (; loop.Remaining() > 0; loop.Advance()) receiver.Receive(loop.Data().begin(), loop.Data().end());
}

void PumpFileBlocks(const FileLocation& location, DataReceiver& receiver, std::uint64_t start, const std::uint64_t* end) {
  receiver.Begin();
  FileReadingPath path(location);
  PumpOpenFile(path, receiver, start, end);
  path.Close();
  receiver.End();
}

}  // namespace

void ReadFileSection(const FileLocation& location, DataReceiver& receiver, std::uint64_t start, std::uint64_t end) {
  PumpFileBlocks(location, receiver, start, &end);
}

void ReadFileInto(const FileLocation& location, DataReceiver& receiver, std::uint64_t start) {
  PumpFileBlocks(location, receiver, start, nullptr);
}

void ReadFileInto(FileReadingPath& path, DataReceiver& receiver, std::uint64_t start) {
  receiver.Begin();
  PumpOpenFile(path, receiver, start, nullptr);
  receiver.End();
}

void ReadFileLinesInto(const FileLocation& location, LineReceiver& lines, std::uint64_t start) {
  LineMaker maker(lines);
  ReadFileInto(location, maker, start);
}
