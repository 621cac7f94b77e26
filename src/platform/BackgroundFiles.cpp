/*
 * Three disk-bound jobs each run on a thread of their own and share one pattern: state under
 * mutex_, changed_ notified on each change, and a thread started last that runs until the
 * destructor sets closing_ and joins it. BackgroundFileRemover deletes queued files.
 * EarlyWriteBack starts writeback of a growing file and reads its bytes back to a follower.
 * BackgroundFileFlusher flushes and closes queued files through a bounded queue.
 */
#include "platform/BackgroundFiles.h"

#include <fcntl.h>

#include <algorithm>

#include "platform/FileAccess.h"
#include "platform/FileErrors.h"
#include "platform/FileSystem.h"
#include "platform/SysCalls.h"
#include "text/DataStreams.h"

// Run returns only when the queue is empty, so this join waits until every file given has been
// tried.
BackgroundFileRemover::~BackgroundFileRemover() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_one();
  thread_.join();
}

void BackgroundFileRemover::Remove(const FileLocation& file) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(file);
  }
  changed_.notify_one();
}

void BackgroundFileRemover::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;
    const FileLocation file = std::move(queue_.front());
    queue_.pop_front();
    // Deleting without the lock keeps Remove from ever waiting on the disk.
    lock.unlock();
    try {
      DeleteFileIfExists(file);
    } catch (...) {
    }
    lock.lock();
  }
}

namespace {

constexpr std::size_t kFollowChunk = 1024 * 1024;

// Hands the file's bytes in [begin, end) to the receiver.
void FollowRange(int descriptor, const FileLocation& location, char* buffer, std::uint64_t begin, std::uint64_t end,
                 DataReceiver& receiver) {
  for (std::uint64_t at = begin; at < end;) {
    // Each read takes at most one chunk, which is the size of every buffer handed in; for example,
    // a range of 2.5 MiB takes reads of 1, 1 and 0.5 MiB.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, kFollowChunk));
    const ssize_t got =
        RetryOnEintr([&] { return SysCalls().pread(descriptor, buffer, want, static_cast<off_t>(at)); });
    // A file shorter than it was said to be ends like a read past its end (38).
    if (got <= 0) throw FileIOError(location, got < 0 ? LastFileErrorCode(FileCallContext::Read, nullptr) : 38);
    receiver.Receive(buffer, buffer + got);
    at += static_cast<std::uint64_t>(got);
  }
}

// The last steps of a follower: the head held back, then the end.
void FollowHead(int descriptor, const FileLocation& location, char* buffer, std::uint64_t size,
                DataReceiver& receiver) {
  FollowRange(descriptor, location, buffer, 0, std::min(size, EarlyWriteBack::kFollowedFrom), receiver);
  receiver.End();
}

}  // namespace

EarlyWriteBack::EarlyWriteBack(const WindowsPlatform::FileReadingPath& file, DataReceiver* follower)
    : descriptor_(file.Descriptor()), location_(file.Location()), follower_(follower), thread_([this] { Run(); }) {}

EarlyWriteBack::~EarlyWriteBack() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void EarlyWriteBack::Written(std::uint64_t end) {
  // The thread is woken once per step, not per write.
  if (end < signalled_ + kStep) return;
  signalled_ = end;
  {
    std::lock_guard lock(mutex_);
    written_ = end;
  }
  changed_.notify_all();
}

void EarlyWriteBack::FinishFollowing(std::uint64_t size) {
  std::unique_lock lock(mutex_);
  // With no follower left (none was given, or a finish or a failure cleared it), this only
  // rethrows any stored failure; raising written_ to size makes Run read the last bytes that
  // Written held back below a step.
  if (!followFailure_ && follower_ != nullptr) {
    finalSize_ = size;
    finishing_ = true;
    if (size > written_) written_ = size;
    changed_.notify_all();
    changed_.wait(lock, [&] { return followFailure_ || !finishing_; });
  }
  if (followFailure_) std::rethrow_exception(followFailure_);
}

void EarlyWriteBack::Follow(std::uint64_t begin, std::uint64_t end) {
  if (!followBuffer_) {
    followBuffer_.reset(new char[kFollowChunk]);
    follower_->Begin();
  }
  // Bytes below kFollowedFrom wait for FollowHead, so each range starts no lower than that; Begin
  // is called once, together with the first allocation.
  FollowRange(descriptor_, location_, followBuffer_.get(), std::max(begin, kFollowedFrom), end, *follower_);
}

void EarlyWriteBack::Run() {
  std::uint64_t started = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || written_ > started || finishing_; });
    if (closing_) return;
    const std::uint64_t end = written_;
    const bool finish = finishing_;
    // The shared values were copied above, so the writeback and the reads below run unlocked and
    // Written never waits for them.
    lock.unlock();
    // Only starts the writes; a call that waits for a full device queue waits here, not in the
    // writer. Failures show in the flush.
    if (descriptor_ >= 0 && end > started)
      ::sync_file_range(descriptor_, static_cast<off64_t>(started), static_cast<off64_t>(end - started),
                        SYNC_FILE_RANGE_WRITE);
    std::exception_ptr failure;
    if (follower_ != nullptr) {
      try {
        Follow(started, end);
        if (finish) FollowHead(descriptor_, location_, followBuffer_.get(), end, *follower_);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    started = end;
    lock.lock();
    if (failure) {
      followFailure_ = failure;
      follower_ = nullptr;  // nothing more is followed after a failure
    }
    // Clearing finishing_ releases FinishFollowing; clearing follower_ means later wakes only
    // start writes.
    if (finish) {
      finishing_ = false;
      follower_ = nullptr;
    }
    changed_.notify_all();
  }
}

// This keeps the follower's order in one pass: for 10000 bytes it reads [4096, 10000), then [0,
// 4096), then calls End.
void FollowWholeFile(const WindowsPlatform::FileReadingPath& file, DataReceiver& receiver) {
  const std::unique_ptr<char[]> buffer(new char[kFollowChunk]);
  const std::uint64_t size = file.Size();
  receiver.Begin();
  FollowRange(file.Descriptor(), file.Location(), buffer.get(), std::min(size, EarlyWriteBack::kFollowedFrom), size,
              receiver);
  FollowHead(file.Descriptor(), file.Location(), buffer.get(), size, receiver);
}

BackgroundFileFlusher::~BackgroundFileFlusher() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void BackgroundFileFlusher::Flush(std::unique_ptr<WindowsPlatform::FileReadingPath> file) {
  {
    std::unique_lock lock(mutex_);
    // Flush blocks while kQueued files are waiting; Run wakes it each time it takes one off the
    // queue.
    changed_.wait(lock, [&] { return queue_.size() < kQueued; });
    queue_.push_back(std::move(file));
  }
  changed_.notify_all();
}

void BackgroundFileFlusher::Finish() {
  std::unique_lock lock(mutex_);
  // busy_ covers the file Run has taken but not yet flushed and closed, which an empty queue alone
  // would miss.
  changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
  failure_.RethrowIfSet();
}

void BackgroundFileFlusher::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;
    std::unique_ptr<WindowsPlatform::FileReadingPath> file = std::move(queue_.front());
    queue_.pop_front();
    // This is read under the lock: once one flush has failed, every later file is only closed.
    const bool failed = failure_.IsSet();
    busy_ = true;
    lock.unlock();
    changed_.notify_all();  // room in the queue
    try {
      if (!failed) file->Flush();
    } catch (...) {
      lock.lock();
      failure_.Capture();
      lock.unlock();
    }
    // The file is closed unlocked and before busy_ clears, so Finish returns only after the last
    // file is closed.
    file.reset();
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}
