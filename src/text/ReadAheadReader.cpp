/*
 * One producer thread fills pooled buffers from the source and queues each on the caller's lane
 * and, while a follower still takes buffers, on the follower's lane too. Each reader walks its
 * lane outside the lock and hands back a used-up buffer through NextBuffer; a buffer returns to
 * the free pool only when its holder count reaches zero. Start runs only while no thread is
 * running, which is why Rewind calls Stop first. A source failure is captured by the producer and
 * raised on the caller's side only, while the follower's own failure waits for Finish.
 */
#include "text/ReadAheadReader.h"

#include <algorithm>

namespace {

// Unwinds a follower that was still reading when the reading was stopped.
struct ReadAheadFollowerStopped {};

}  // namespace

// The follower's view of the stream: its own lane through the same buffers.
class ReadAheadReader::FollowingReader : public DataReader {
 public:
  explicit FollowingReader(ReadAheadReader& owner) : owner_(owner) {}

  // The follower reads the stream once.
  void Rewind() override {}
  // A fast path without the lock: current and offset are touched only by the follower's thread.
  bool AtEnd() const override {
    const Lane& lane = owner_.followerLane_;
    if (lane.current != nullptr && lane.offset < lane.current->size) return false;
    std::unique_lock lock(owner_.mutex_);
    owner_.WaitForData(lock, lane);
    // Stopping is raised as an exception so that a follower deep in its own code unwinds to
    // RunFollower, which swallows it.
    if (owner_.stop_) throw ReadAheadFollowerStopped();
    return lane.filled.empty();
  }
  void Read(OutputRange& output) override {
    while (!output.IsFull()) {
      const TextRange piece = owner_.NextView(owner_.followerLane_, output.Room());
      if (piece.empty()) return;
      output.Append(piece.begin(), piece.end());
    }
  }

 private:
  ReadAheadReader& owner_;
};

ReadAheadReader::ReadAheadReader(DataReader& source, Follower follower)
    : source_(source), follower_(std::move(follower)), buffers_(kBuffers) {
  Start();
}

ReadAheadReader::~ReadAheadReader() { Stop(); }

void ReadAheadReader::Start() {
  // Lanes, holders and the free pool are reset here, which is sound only while neither thread
  // runs, as in the constructor or after Stop.
  lane_ = Lane();
  followerLane_ = Lane();
  free_.clear();
  for (Buffer& buffer : buffers_) {
    buffer.holders = 0;
    free_.push_back(&buffer);
  }
  ended_ = false;
  stop_ = false;
  // following_ decides each new buffer's holder count: 2 while the follower takes buffers, else 1.
  following_ = static_cast<bool>(follower_);
  failure_.Reset();
  followerFailure_.Reset();
  thread_ = std::thread([this] { Run(); });
  if (following_) followerThread_ = std::thread([this] { RunFollower(); });
}

void ReadAheadReader::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (followerThread_.joinable()) followerThread_.join();
}

void ReadAheadReader::Rewind() {
  Stop();
  source_.Rewind();
  Start();
}

void ReadAheadReader::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The producer blocks here while all kBuffers are held, so the slower reader sets the pace.
    changed_.wait(lock, [&] { return stop_ || !free_.empty(); });
    if (stop_) return;
    Buffer* const buffer = free_.back();
    free_.pop_back();
    // The source is read without the lock so the readers can go on meanwhile; the buffer is the
    // producer's alone until it is queued.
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
        // Each source Read is capped at kStep: a 1 MiB buffer takes 16 reads of 64 KiB.
        OutputRange step(window.cursor, std::min(window.Room(), kStep));
        source_.Read(step);
        // A Read that adds nothing counts as the end, even when the source did not report AtEnd.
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
    // Bytes read before a failure are still queued, so readers get them before the failure is
    // raised.
    buffer->size = window.WrittenSize();
    lock.lock();
    // An empty buffer, left when the source ended exactly at a buffer boundary, goes straight back
    // to the pool.
    if (buffer->size != 0) {
      buffer->holders = following_ ? 2 : 1;
      lane_.filled.push_back(buffer);
      if (following_) followerLane_.filled.push_back(buffer);
    } else {
      free_.push_back(buffer);
    }
    ended_ = atEnd || failed;
    changed_.notify_all();
    if (ended_) return;
  }
}

void ReadAheadReader::RunFollower() {
  try {
    FollowingReader reader(*this);
    follower_(reader);
  } catch (const ReadAheadFollowerStopped&) {
  } catch (...) {
    followerFailure_.Capture();
  }
  // Whatever it left unread is no longer waited for.
  std::lock_guard lock(mutex_);
  // Buffers filled from now on get a single holder; those already queued for the follower are
  // released below so the caller is not held up.
  following_ = false;
  if (followerLane_.current != nullptr) Release(followerLane_.current);
  for (Buffer* buffer : followerLane_.filled) Release(buffer);
  followerLane_ = Lane();
  changed_.notify_all();
}

void ReadAheadReader::Release(Buffer* buffer) {
  if (--buffer->holders != 0) return;
  free_.push_back(buffer);
  changed_.notify_all();
}

void ReadAheadReader::WaitForData(std::unique_lock<std::mutex>& lock, const Lane& lane) const {
  changed_.wait(lock, [&] { return !lane.filled.empty() || ended_ || stop_; });
}

bool ReadAheadReader::NextBuffer(Lane& lane) {
  std::unique_lock lock(mutex_);
  if (lane.current != nullptr) {
    Release(lane.current);
    lane.current = nullptr;
    lane.offset = 0;
  }
  WaitForData(lock, lane);
  const bool follower = &lane == &followerLane_;
  if (follower && stop_) throw ReadAheadFollowerStopped();
  if (lane.filled.empty()) {
    // The failure is raised only on the caller's lane and only once its queue is drained; the
    // follower just sees the end.
    if (!follower) failure_.RethrowIfSet();
    return false;
  }
  lane.current = lane.filled.front();
  lane.filled.pop_front();
  return true;
}

TextRange ReadAheadReader::NextView(Lane& lane, std::size_t max) {
  if ((lane.current == nullptr || lane.offset == lane.current->size) && !NextBuffer(lane)) return TextRange();
  const std::size_t take = std::min(max, lane.current->size - lane.offset);
  const char* const begin = lane.current->bytes.get() + lane.offset;
  lane.offset += take;
  return TextRange(begin, take);
}

bool ReadAheadReader::AtEnd() const {
  if (lane_.current != nullptr && lane_.offset < lane_.current->size) return false;
  std::unique_lock lock(mutex_);
  WaitForData(lock, lane_);
  // A failure still to be raised is not the end: the next Read raises it.
  return lane_.filled.empty() && !failure_.IsSet();
}

TextRange ReadAheadReader::ReadView(std::size_t max) { return NextView(lane_, max); }

void ReadAheadReader::Read(OutputRange& output) {
  char* const start = output.cursor;
  // Each Read draws from at most one buffer: once that buffer is used up after some bytes were
  // given, it returns.
  while (!output.IsFull()) {
    if (lane_.current == nullptr || lane_.offset == lane_.current->size) {
      // What this call already gave goes back before a failure of the source can be raised.
      if (output.cursor != start || !NextBuffer(lane_)) return;
    }
    const std::size_t take = std::min(output.Room(), lane_.current->size - lane_.offset);
    output.Append(lane_.current->bytes.get() + lane_.offset, lane_.current->bytes.get() + lane_.offset + take);
    lane_.offset += take;
  }
}

void ReadAheadReader::Finish() {
  // Taking and releasing each buffer lets the producer run on to the source's end.
  while (NextBuffer(lane_)) {
  }
  // The join comes first because followerFailure_ is written on the follower thread without the
  // lock.
  if (followerThread_.joinable()) followerThread_.join();
  followerFailure_.RethrowIfSet();
}
