#pragma once

// File work that waits for the disk, done on a thread of its own while the caller goes on
// compressing or writing.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/Threads.h"
#include "platform/FileLocation.h"

class DataReceiver;
namespace WindowsPlatform {
class FileReadingPath;
}

// Deletes files in the order given. Deleting a file that has reached the disk waits for the disk
// (the file system hands its blocks back), which goes on here instead. Failures are passed over:
// whatever is left goes with its folder's own removal. Ends, and waits for the files given, when
// it is destroyed.
class BackgroundFileRemover {
 public:
  BackgroundFileRemover() : thread_([this] { Run(); }) {}
  BackgroundFileRemover(const BackgroundFileRemover&) = delete;
  BackgroundFileRemover& operator=(const BackgroundFileRemover&) = delete;
  ~BackgroundFileRemover();

  void Remove(const FileLocation& file);

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<FileLocation> queue_;
  bool closing_ = false;
  std::thread thread_;  // last: started once everything above exists
};

// Starts the disk writes of a file's bytes while later ones are still being written, a few
// megabytes at a time, so that the flush before a commit waits for the last few only. It starts
// writes and never waits for them: the flush still decides when the bytes are on disk, and reports
// any failure. The file must stay open until this is destroyed.
//
// A follower, when given, receives the file's bytes on the same thread, read back while the system
// still holds them in memory, so a digest of the whole file costs no second pass: first every byte
// from kFollowedFrom on, in order, then the bytes before kFollowedFrom (a file's head may still be
// rewritten at its end, as a compressed file's checksum is). Bytes from kFollowedFrom on must not
// change once an end past them was handed to Written.
class EarlyWriteBack {
 public:
  static constexpr std::uint64_t kStep = 8 * 1024 * 1024;
  static constexpr std::uint64_t kFollowedFrom = 4096;

  explicit EarlyWriteBack(const WindowsPlatform::FileReadingPath& file, DataReceiver* follower = nullptr);
  EarlyWriteBack(const EarlyWriteBack&) = delete;
  EarlyWriteBack& operator=(const EarlyWriteBack&) = delete;
  ~EarlyWriteBack();

  // The file's bytes before `end` are written.
  void Written(std::uint64_t end);
  // Once the file is whole at `size` bytes: waits until the follower has received all of them, in
  // the order above, and its End; raises a failure of the reading or of the follower.
  void FinishFollowing(std::uint64_t size);

 private:
  void Run();
  void Follow(std::uint64_t begin, std::uint64_t end);

  int descriptor_;
  FileLocation location_;
  DataReceiver* follower_;
  std::unique_ptr<char[]> followBuffer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t written_ = 0;  // under mutex_
  std::uint64_t signalled_ = 0;  // caller's side only: the last end handed over
  std::uint64_t finalSize_ = 0;  // under mutex_, while finishing_
  bool finishing_ = false;
  std::exception_ptr followFailure_;  // under mutex_
  bool closing_ = false;
  std::thread thread_;  // last
};

// Hands a whole file to the receiver in the order an EarlyWriteBack's follower receives it.
void FollowWholeFile(const WindowsPlatform::FileReadingPath& file, DataReceiver& receiver);

// Flushes files to disk in the order given and closes each after its flush, on a thread of its own,
// while the caller goes on writing the next ones. Finish waits for every file given and raises the
// first failure as the file's own flush raises it; files after a failure are closed unflushed. At
// most kQueued files wait at a time (they are open): Flush waits for room beyond that.
class BackgroundFileFlusher {
 public:
  static constexpr std::size_t kQueued = 8;

  BackgroundFileFlusher() : thread_([this] { Run(); }) {}
  BackgroundFileFlusher(const BackgroundFileFlusher&) = delete;
  BackgroundFileFlusher& operator=(const BackgroundFileFlusher&) = delete;
  // Waits for the files given; a failure that Finish did not raise is dropped.
  ~BackgroundFileFlusher();

  void Flush(std::unique_ptr<WindowsPlatform::FileReadingPath> file);
  void Finish();

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<WindowsPlatform::FileReadingPath>> queue_;
  bool busy_ = false;  // a file taken from the queue is being flushed
  bool closing_ = false;
  RethrowHolder failure_;  // under mutex_
  std::thread thread_;  // last
};
