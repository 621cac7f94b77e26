#include "platform/BackgroundFiles.h"

#include <fcntl.h>

#include "platform/FileAccess.h"
#include "platform/FileSystem.h"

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
    lock.unlock();
    try {
      DeleteFileIfExists(file);
    } catch (...) {
    }
    lock.lock();
  }
}

EarlyWriteBack::EarlyWriteBack(const WindowsPlatform::FileReadingPath& file)
    : descriptor_(file.Descriptor()), thread_([this] { Run(); }) {}

EarlyWriteBack::~EarlyWriteBack() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_one();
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
  changed_.notify_one();
}

void EarlyWriteBack::Run() {
  std::uint64_t started = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || written_ > started; });
    if (closing_) return;
    const std::uint64_t end = written_;
    lock.unlock();
    // Only starts the writes; a call that waits for a full device queue waits here, not in the
    // writer. Failures show in the flush.
    if (descriptor_ >= 0)
      ::sync_file_range(descriptor_, static_cast<off64_t>(started), static_cast<off64_t>(end - started),
                        SYNC_FILE_RANGE_WRITE);
    started = end;
    lock.lock();
  }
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
    changed_.wait(lock, [&] { return queue_.size() < kQueued; });
    queue_.push_back(std::move(file));
  }
  changed_.notify_all();
}

void BackgroundFileFlusher::Finish() {
  std::unique_lock lock(mutex_);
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
    file.reset();
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}
