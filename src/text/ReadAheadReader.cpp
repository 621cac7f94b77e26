#include "text/ReadAheadReader.h"

#include <algorithm>

ReadAheadReader::ReadAheadReader(DataReader& source) : source_(source), buffers_(kBuffers) { Start(); }

ReadAheadReader::~ReadAheadReader() { Stop(); }

void ReadAheadReader::Start() {
  filled_.clear();
  free_.clear();
  for (Buffer& buffer : buffers_) free_.push_back(&buffer);
  ended_ = false;
  stop_ = false;
  failure_.Reset();
  current_ = nullptr;
  offset_ = 0;
  thread_ = std::thread([this] { Run(); });
}

void ReadAheadReader::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ReadAheadReader::Rewind() {
  Stop();
  source_.Rewind();
  Start();
}

void ReadAheadReader::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !free_.empty(); });
    if (stop_) return;
    Buffer* const buffer = free_.back();
    free_.pop_back();
    lock.unlock();
    bool atEnd = false;
    bool failed = false;
    OutputRange window(buffer->bytes.get(), kBufferSize);
    try {
      while (!window.IsFull()) {
        if (source_.AtEnd()) {
          atEnd = true;
          break;
        }
        OutputRange step(window.cursor, std::min(window.Room(), kStep));
        source_.Read(step);
        if (step.cursor == window.cursor) {
          atEnd = true;
          break;
        }
        window.cursor = step.cursor;
      }
    } catch (...) {
      lock.lock();
      failure_.Capture();
      lock.unlock();
      failed = true;
    }
    buffer->size = window.WrittenSize();
    lock.lock();
    if (buffer->size != 0)
      filled_.push_back(buffer);
    else
      free_.push_back(buffer);
    ended_ = atEnd || failed;
    changed_.notify_all();
    if (ended_) return;
  }
}

void ReadAheadReader::WaitForData(std::unique_lock<std::mutex>& lock) const {
  changed_.wait(lock, [&] { return !filled_.empty() || ended_; });
}

bool ReadAheadReader::NextBuffer() {
  std::unique_lock lock(mutex_);
  if (current_ != nullptr) {
    free_.push_back(current_);
    current_ = nullptr;
    offset_ = 0;
    changed_.notify_all();
  }
  WaitForData(lock);
  if (filled_.empty()) {
    failure_.RethrowIfSet();
    return false;
  }
  current_ = filled_.front();
  filled_.pop_front();
  return true;
}

bool ReadAheadReader::AtEnd() const {
  if (current_ != nullptr && offset_ < current_->size) return false;
  std::unique_lock lock(mutex_);
  WaitForData(lock);
  // A failure still to be raised is not the end: the next Read raises it.
  return filled_.empty() && !failure_.IsSet();
}

TextRange ReadAheadReader::ReadView(std::size_t max) {
  if ((current_ == nullptr || offset_ == current_->size) && !NextBuffer()) return TextRange();
  const std::size_t take = std::min(max, current_->size - offset_);
  const char* const begin = current_->bytes.get() + offset_;
  offset_ += take;
  return TextRange(begin, take);
}

void ReadAheadReader::Read(OutputRange& output) {
  char* const start = output.cursor;
  while (!output.IsFull()) {
    if (current_ == nullptr || offset_ == current_->size) {
      // What this call already gave goes back before a failure of the source can be raised.
      if (output.cursor != start || !NextBuffer()) return;
    }
    const std::size_t take = std::min(output.Room(), current_->size - offset_);
    output.Append(current_->bytes.get() + offset_, current_->bytes.get() + offset_ + take);
    offset_ += take;
  }
}
