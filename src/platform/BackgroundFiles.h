#pragma once

// File work that waits for the disk, done on a thread of its own while the caller goes on
// compressing or writing.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/Threads.h"
#include "platform/FileLocation.h"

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
class EarlyWriteBack {
 public:
  static constexpr std::uint64_t kStep = 8 * 1024 * 1024;

  explicit EarlyWriteBack(const WindowsPlatform::FileReadingPath& file);
  EarlyWriteBack(const EarlyWriteBack&) = delete;
  EarlyWriteBack& operator=(const EarlyWriteBack&) = delete;
  ~EarlyWriteBack();

  // The file's bytes before `end` are written.
  void Written(std::uint64_t end);

 private:
  void Run();

  int descriptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t written_ = 0;  // under mutex_
  std::uint64_t signalled_ = 0;  // caller's side only: the last end handed over
  bool closing_ = false;
  std::thread thread_;  // last
};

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
