#pragma once

// A reader that reads another ahead on a thread of its own.

#include <condition_variable>
#include <cstddef>
#include <deque>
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
class ReadAheadReader : public DataReader {
 public:
  static constexpr std::size_t kBuffers = 4;
  static constexpr std::size_t kBufferSize = 1024 * 1024;
  // The most asked of the source in one Read: a source that checks limits at the start of each
  // Read checks them as often as under a caller reading pieces of this size.
  static constexpr std::size_t kStep = 64 * 1024;

  explicit ReadAheadReader(DataReader& source);
  ReadAheadReader(const ReadAheadReader&) = delete;
  ReadAheadReader& operator=(const ReadAheadReader&) = delete;
  // Stops the reading after the piece under way.
  ~ReadAheadReader() override;

  // Stops the reading, rewinds the source and reads it ahead again from its start.
  void Rewind() override;
  // Waits for the reading when nothing read is waiting.
  bool AtEnd() const override;
  void Read(OutputRange& output) override;
  // The next bytes, at most `max`, in the buffer they wait in: valid until the next call on this
  // reader. Empty at the end; a failure of the source is raised where Read would raise it.
  TextRange ReadView(std::size_t max);

 private:
  struct Buffer {
    std::unique_ptr<char[]> bytes{new char[kBufferSize]};
    std::size_t size = 0;
  };

  void Start();
  void Stop();
  void Run();
  // Under the lock: waits until a filled buffer, the end or a failure is there.
  void WaitForData(std::unique_lock<std::mutex>& lock) const;
  // The caller's side: the buffer being read is used up; takes the next. False at the end.
  bool NextBuffer();

  DataReader& source_;
  std::vector<Buffer> buffers_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Buffer*> filled_;  // under mutex_, in order
  std::vector<Buffer*> free_;   // under mutex_
  bool ended_ = false;          // under mutex_: the source has nothing more
  bool stop_ = false;           // under mutex_
  RethrowHolder failure_;       // under mutex_
  Buffer* current_ = nullptr;   // the caller's
  std::size_t offset_ = 0;      // the caller's: read so far of current_
  std::thread thread_;
};
