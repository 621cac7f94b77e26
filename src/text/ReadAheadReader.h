#pragma once

// A reader that reads another ahead on a thread of its own.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/Threads.h"
#include "text/DataStreams.h"

// Reads a borrowed source ahead, on a thread of its own, into a few large buffers: the source's
// work (inflating, reading its file) goes on while the caller works on what it already got. A
// failure of the source is raised where the caller's reading reaches it. Nothing else may use the
// source while this lives; at most kBuffers x kBufferSize bytes are held.
//
// A follower, when given, reads the same bytes in the same order on a thread of its own, from the
// same buffers (no copy): a buffer is filled again only once the caller and the follower have both
// passed it, so the slower of the two sets the pace.
class ReadAheadReader : public DataReader {
 public:
  static constexpr std::size_t kBuffers = 6;
  static constexpr std::size_t kBufferSize = 1024 * 1024;
  // The most asked of the source in one Read: a source that checks limits at the start of each
  // Read checks them as often as under a caller reading pieces of this size.
  static constexpr std::size_t kStep = 64 * 1024;

  // Reads the bytes through the reader it is given; may stop before their end. What it raises is
  // raised by Finish.
  using Follower = std::function<void(DataReader& bytes)>;

  explicit ReadAheadReader(DataReader& source, Follower follower = Follower());
  ReadAheadReader(const ReadAheadReader&) = delete;
  ReadAheadReader& operator=(const ReadAheadReader&) = delete;
  // Stops the reading after the piece under way, and the follower where it next waits for bytes.
  ~ReadAheadReader() override;

  // Stops the reading, rewinds the source and reads it ahead again from its start (the follower
  // too).
  void Rewind() override;
  // Waits for the reading when nothing read is waiting.
  bool AtEnd() const override;
  void Read(OutputRange& output) override;
  // The next bytes, at most `max`, in the buffer they wait in: valid until the next call on this
  // reader. Empty at the end; a failure of the source is raised where Read would raise it.
  TextRange ReadView(std::size_t max);
  // Passes over what the caller left unread up to the source's end (a failure of the source on the
  // way is raised), then waits for the follower to end and raises what it raised.
  void Finish();

 private:
  struct Buffer {
    std::unique_ptr<char[]> bytes{new char[kBufferSize]};
    std::size_t size = 0;
    int holders = 0;  // under mutex_: the caller and the follower, while they have not passed it
  };
  // One reader's place in the stream: its queue of filled buffers and the one it reads.
  struct Lane {
    std::deque<Buffer*> filled;  // under mutex_, in order
    Buffer* current = nullptr;   // its reader's own
    std::size_t offset = 0;      // its reader's own: read so far of current
  };
  class FollowingReader;

  void Start();
  void Stop();
  void Run();
  void RunFollower();
  // Under the lock: the buffer has been passed by one of its holders.
  void Release(Buffer* buffer);
  // Under the lock: waits until the lane has a filled buffer, or the reading ended or was stopped.
  void WaitForData(std::unique_lock<std::mutex>& lock, const Lane& lane) const;
  // A reader's side: the buffer it read is used up; takes the next. False at the end.
  bool NextBuffer(Lane& lane);
  // The next bytes of the lane, at most `max`; empty at the end.
  TextRange NextView(Lane& lane, std::size_t max);

  DataReader& source_;
  Follower follower_;
  std::vector<Buffer> buffers_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Lane lane_;                    // the caller's
  Lane followerLane_;            // the follower's
  std::vector<Buffer*> free_;    // under mutex_
  bool ended_ = false;           // under mutex_: the source has nothing more
  bool stop_ = false;            // under mutex_
  bool following_ = false;       // under mutex_: the follower still takes buffers
  RethrowHolder failure_;        // under mutex_
  RethrowHolder followerFailure_;  // the follower's; read after its thread was joined
  std::thread thread_;
  std::thread followerThread_;
};
