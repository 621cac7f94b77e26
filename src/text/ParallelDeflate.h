#pragma once

// One zlib stream (RFC 1950) compressed on several threads. The input is cut into blocks; each
// block is deflated on a worker at the default level, primed with the 32 KiB before it as its
// dictionary, and ended on a byte boundary (a sync flush), the last one with the final bit. The
// blocks are written in order between the usual two-byte header and the Adler-32 of the whole
// input, combined from the blocks' own, so any zlib reader reads the stream unchanged. Priming
// keeps the size within a fraction of a percent of one-threaded deflate.
//
// A block that deflate would hardly shrink (content compressed already) is not run through it: a
// cheap look at its bytes (LooksIncompressible) decides, and such a block goes into the stream as
// stored blocks, which every reader takes as it takes deflated ones. Everything else is deflated.
//
// A block's input goes back to a small pool as soon as it is compressed, while its output waits
// for its turn to be written: a worker that falls behind (a busy machine takes its processor away)
// holds up the writing, not the other workers. Both pools are bounded, so memory stays flat.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class DataReceiver;

// Whether deflate would gain next to nothing on the `size` bytes at window + historySize, with the
// `historySize` bytes before them as what a match may reach back into: their byte values are spread
// almost evenly over all 256 (order-0 entropy near 8 bits per byte) and hardly any 8-byte string in
// them repeats one seen before. Compressed or encrypted content is so; text, tables and repeats are
// not. Costs one counting pass and one hashing pass, a small part of what deflate itself takes.
// Blocks of a few KiB or less are never taken for incompressible.
bool LooksIncompressible(const char* window, std::size_t historySize, std::size_t size);

class ParallelDeflater {
 public:
  // Uncompressed bytes per block. Blocks smaller than this only end the stream.
  static constexpr std::size_t kBlockSize = 128 * 1024;
  // The deflate window: what each block sees of the input before it.
  static constexpr std::size_t kDictionarySize = 32 * 1024;

  // Compressed bytes go to output (never begun or ended here), always from the calling thread.
  // threads: workers to start; 0 takes one per processor the calling thread may run on.
  explicit ParallelDeflater(DataReceiver& output, unsigned threads = 0);
  ParallelDeflater(const ParallelDeflater&) = delete;
  ParallelDeflater& operator=(const ParallelDeflater&) = delete;
  // Stops and joins the workers; blocks not yet written are dropped.
  ~ParallelDeflater();

  void Receive(const char* begin, const char* end);
  // Compresses what is left, writes every block and the Adler-32. A worker's failure is raised
  // here or in Receive, on the calling thread.
  void Finish();

  unsigned ThreadCount() const { return static_cast<unsigned>(workers_.size()); }

 private:
  struct Input;
  struct Block;
  struct Shared;

  void Submit(bool last);
  Block* FreeBlock();
  Input* FreeInput();
  // Writes the oldest block in flight; waits for it when `wait`, else only when it is done.
  bool WriteOldest(bool wait);

  DataReceiver& output_;
  std::unique_ptr<Shared> shared_;
  std::vector<std::unique_ptr<Input>> inputs_;
  std::vector<std::unique_ptr<Block>> blocks_;
  std::vector<Block*> free_;
  std::deque<Block*> inFlight_;  // submitted, in stream order
  Block* current_ = nullptr;
  std::size_t maxInFlight_ = 0;
  std::size_t maxInputs_ = 0;
  std::uint32_t adler_ = 1;
  bool headerWritten_ = false;
  bool finished_ = false;
  std::vector<std::thread> workers_;  // last: stopped and joined before anything above goes
};
