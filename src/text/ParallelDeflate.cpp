#include "text/ParallelDeflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/Threads.h"
#include "platform/ThreadPlatform.h"
#include "text/DataStreams.h"
#include "text/ZlibFilters.h"

// The dictionary (the input just before a block) followed by the block's own bytes.
struct ParallelDeflater::Input {
  std::unique_ptr<char[]> bytes{new char[kDictionarySize + kBlockSize]};
};

struct ParallelDeflater::Block {
  // Held from the block's start until it is compressed; then back in the shared pool.
  Input* input = nullptr;
  std::size_t dictionarySize = 0;
  std::size_t size = 0;
  bool last = false;
  // Set by the worker; read by the writer once `done`, under the shared lock.
  std::vector<unsigned char> output;
  std::uint32_t adler = 1;
  bool done = false;
  RethrowHolder failure;

  char* Start() { return input->bytes.get(); }
  char* Data() { return Start() + dictionarySize; }
};

struct ParallelDeflater::Shared {
  std::mutex mutex;
  std::condition_variable work;  // a block was queued, or stop
  std::condition_variable done;  // a block was compressed (and its input is free)
  std::deque<Block*> queue;
  std::vector<Input*> freeInputs;
  bool stop = false;
};

namespace {

// Below this a block is always deflated: the counts say little, and the time is small anyway.
constexpr std::size_t kIncompressibleProbeMinimum = 4096;
// Order-0 entropy (bits per byte) from which literal coding alone would save under 0.6 %.
constexpr double kIncompressibleEntropy = 7.95;
// Repeated 8-byte strings shorter than this share of the block save under about 1.5 %.
constexpr std::size_t kIncompressibleRepeatShare = 64;
constexpr unsigned kRepeatHashBits = 14;
constexpr std::size_t kRepeatLength = 8;

std::uint32_t Load32(const unsigned char* p) {
  std::uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

std::uint32_t RepeatHash(const unsigned char* p) { return (Load32(p) * 2654435761u) >> (32 - kRepeatHashBits); }

double OrderZeroEntropyBits(const unsigned char* data, std::size_t size) {
  // Four tables, so that a run of one byte value does not make each count wait for the last.
  std::uint32_t counts[4][256] = {};
  std::size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    ++counts[0][data[i]];
    ++counts[1][data[i + 1]];
    ++counts[2][data[i + 2]];
    ++counts[3][data[i + 3]];
  }
  for (; i < size; ++i) ++counts[0][data[i]];
  double bits = 0;
  const double total = static_cast<double>(size);
  for (int value = 0; value < 256; ++value) {
    const std::uint32_t n = counts[0][value] + counts[1][value] + counts[2][value] + counts[3][value];
    if (n != 0) bits += n * std::log2(total / n);
  }
  return bits;
}

// Bytes of `data` covered by strings of at least kRepeatLength bytes that occurred before (in the
// history or earlier in the data), found greedily through a table of the last position per hash.
std::size_t RepeatedBytes(const unsigned char* window, std::size_t historySize, std::size_t size) {
  const std::size_t total = historySize + size;
  if (total < kRepeatLength) return 0;
  const std::size_t lastStart = total - kRepeatLength;
  // Positions plus one: 0 is an empty slot.
  std::vector<std::uint32_t> table(std::size_t{1} << kRepeatHashBits, 0);
  std::size_t p = 0;
  for (; p < historySize && p <= lastStart; ++p) table[RepeatHash(window + p)] = static_cast<std::uint32_t>(p + 1);
  std::size_t repeated = 0;
  while (p <= lastStart) {
    std::uint32_t& slot = table[RepeatHash(window + p)];
    const std::uint32_t candidate = slot;
    slot = static_cast<std::uint32_t>(p + 1);
    if (candidate != 0 && std::memcmp(window + candidate - 1, window + p, kRepeatLength) == 0) {
      std::size_t length = kRepeatLength;
      while (p + length < total && window[candidate - 1 + length] == window[p + length]) ++length;
      repeated += length;
      p += length;
    } else {
      ++p;
    }
  }
  return repeated;
}

// A worker's raw-deflate stream, kept from block to block.
class RawDeflateStream {
 public:
  RawDeflateStream() = default;
  RawDeflateStream(const RawDeflateStream&) = delete;
  RawDeflateStream& operator=(const RawDeflateStream&) = delete;
  ~RawDeflateStream() {
    if (ready_) deflateEnd(&z_);
  }

  z_stream& Reset() {
    if (!ready_) {
      // Negative window bits: raw deflate, the zlib header and trailer are the writer's.
      if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw ZlibInitError();
      ready_ = true;
    } else if (deflateReset(&z_) != Z_OK) {
      throw ZlibException(z_.msg ? z_.msg : zError(Z_STREAM_ERROR));
    }
    return z_;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

void CheckDeflate(const z_stream& z, int result) {
  if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
    throw ZlibException(z.msg ? z.msg : zError(result));
}

// The block's bytes as stored blocks of at most 65,535 bytes each (a byte of block type, the length
// and its complement, the bytes). Every block before starts on a byte boundary, as the sync flush
// that ends a deflated one leaves it, so the type bits need no padding before them.
template <class Block>
void StoreBlock(Block& block) {
  constexpr std::size_t kStoredMax = 65535;
  const std::size_t pieces = std::max<std::size_t>(1, (block.size + kStoredMax - 1) / kStoredMax);
  block.output.resize(block.size + 5 * pieces);
  unsigned char* out = block.output.data();
  const char* in = block.Data();
  std::size_t left = block.size;
  for (std::size_t piece = 0; piece < pieces; ++piece) {
    const std::size_t length = std::min(left, kStoredMax);
    const bool final = block.last && piece + 1 == pieces;
    *out++ = final ? 1 : 0;
    *out++ = static_cast<unsigned char>(length);
    *out++ = static_cast<unsigned char>(length >> 8);
    *out++ = static_cast<unsigned char>(~length);
    *out++ = static_cast<unsigned char>(~length >> 8);
    std::memcpy(out, in, length);
    out += length;
    in += length;
    left -= length;
  }
}

template <class Block>
void CompressBlock(RawDeflateStream& stream, Block& block, std::size_t blockSize) {
  block.adler = static_cast<std::uint32_t>(libdeflate_adler32(1, block.Data(), block.size));
  if (LooksIncompressible(block.Start(), block.dictionarySize, block.size)) return StoreBlock(block);
  z_stream& z = stream.Reset();
  if (block.dictionarySize != 0) {
    const int result = deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(block.Start()),
                                            static_cast<uInt>(block.dictionarySize));
    CheckDeflate(z, result);
  }
  // Room for the block as stored blocks plus the sync marker; grown only if deflate wants more.
  block.output.resize(deflateBound(&z, static_cast<uLong>(blockSize)) + 64);
  z.next_in = reinterpret_cast<Bytef*>(block.Data());
  z.avail_in = static_cast<uInt>(block.size);
  const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
  std::size_t produced = 0;
  for (;;) {
    z.next_out = block.output.data() + produced;
    z.avail_out = static_cast<uInt>(block.output.size() - produced);
    const int result = deflate(&z, flush);
    CheckDeflate(z, result);
    produced = block.output.size() - z.avail_out;
    if (block.last ? result == Z_STREAM_END : (z.avail_out != 0 && z.avail_in == 0)) break;
    block.output.resize(block.output.size() * 2);
  }
  block.output.resize(produced);
}

}  // namespace

bool LooksIncompressible(const char* window, std::size_t historySize, std::size_t size) {
  if (size < kIncompressibleProbeMinimum) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(window);
  if (OrderZeroEntropyBits(bytes + historySize, size) < kIncompressibleEntropy * static_cast<double>(size))
    return false;
  return RepeatedBytes(bytes, historySize, size) < size / kIncompressibleRepeatShare;
}

ParallelDeflater::ParallelDeflater(DataReceiver& output, unsigned threads)
    : output_(output), shared_(std::make_unique<Shared>()) {
  if (threads == 0) threads = PlatformUsableProcessorCount();
  // Two inputs per worker (and the one being filled) keep every worker busy; eight outputs per
  // worker let the others go on while the oldest block is late. Both bound the memory whatever the
  // input's size.
  maxInputs_ = 2 * static_cast<std::size_t>(threads) + 2;
  maxInFlight_ = 8 * static_cast<std::size_t>(threads);
  workers_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) {
      workers_.emplace_back([shared = shared_.get()] {
        RawDeflateStream stream;
        std::unique_lock lock(shared->mutex);
        for (;;) {
          shared->work.wait(lock, [&] { return shared->stop || !shared->queue.empty(); });
          if (shared->stop) return;
          Block* const block = shared->queue.front();
          shared->queue.pop_front();
          lock.unlock();
          try {
            CompressBlock(stream, *block, kBlockSize);
          } catch (...) {
            block->failure.Capture();
          }
          lock.lock();
          shared->freeInputs.push_back(block->input);
          block->input = nullptr;
          block->done = true;
          shared->done.notify_all();
        }
      });
    }
  } catch (...) {
    // A thread that could not start: the ones already running are stopped before the raise.
    {
      std::lock_guard lock(shared_->mutex);
      shared_->stop = true;
    }
    shared_->work.notify_all();
    for (std::thread& worker : workers_) worker.join();
    throw;
  }
}

ParallelDeflater::~ParallelDeflater() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->work.notify_all();
  for (std::thread& worker : workers_)
    if (worker.joinable()) worker.join();
}

ParallelDeflater::Block* ParallelDeflater::FreeBlock() {
  while (free_.empty() && inFlight_.size() >= maxInFlight_) WriteOldest(true);
  if (free_.empty()) {
    blocks_.push_back(std::make_unique<Block>());
    free_.push_back(blocks_.back().get());
  }
  Block* const block = free_.back();
  free_.pop_back();
  block->input = FreeInput();
  block->dictionarySize = 0;
  block->size = 0;
  block->last = false;
  block->done = false;
  block->failure.Reset();
  return block;
}

ParallelDeflater::Input* ParallelDeflater::FreeInput() {
  {
    std::unique_lock lock(shared_->mutex);
    if (shared_->freeInputs.empty() && inputs_.size() >= maxInputs_) {
      // Every other input is queued or being compressed: one comes back.
      shared_->done.wait(lock, [&] { return !shared_->freeInputs.empty(); });
    }
    if (!shared_->freeInputs.empty()) {
      Input* const input = shared_->freeInputs.back();
      shared_->freeInputs.pop_back();
      return input;
    }
  }
  inputs_.push_back(std::make_unique<Input>());
  return inputs_.back().get();
}

void ParallelDeflater::Receive(const char* begin, const char* end) {
  while (begin < end) {
    if (current_ == nullptr) current_ = FreeBlock();
    const std::size_t take = std::min(static_cast<std::size_t>(end - begin), kBlockSize - current_->size);
    std::memcpy(current_->Data() + current_->size, begin, take);
    current_->size += take;
    begin += take;
    if (current_->size == kBlockSize) Submit(false);
  }
}

void ParallelDeflater::Submit(bool last) {
  if (!headerWritten_) {
    // What deflateInit writes for the default level and a 32 KiB window without a dictionary.
    static constexpr char kHeader[2] = {0x78, static_cast<char>(0x9C)};
    output_.Receive(kHeader, kHeader + sizeof kHeader);
    headerWritten_ = true;
  }
  Block* const block = current_;
  current_ = nullptr;
  block->last = last;
  // The next block starts with this one's last 32 KiB (its dictionary included, when short). It is
  // taken before this one is queued, so it can never be this one coming back.
  if (!last) {
    Block* const next = FreeBlock();
    const std::size_t total = block->dictionarySize + block->size;
    const std::size_t keep = std::min(total, kDictionarySize);
    std::memcpy(next->Start(), block->Start() + total - keep, keep);
    next->dictionarySize = keep;
    current_ = next;
  }
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back(block);
  }
  inFlight_.push_back(block);
  shared_->work.notify_one();
  // Whatever is already compressed goes out now, so the output streams along with the input.
  while (WriteOldest(false)) {
  }
}

bool ParallelDeflater::WriteOldest(bool wait) {
  if (inFlight_.empty()) return false;
  Block* const block = inFlight_.front();
  {
    std::unique_lock lock(shared_->mutex);
    if (wait)
      shared_->done.wait(lock, [&] { return block->done; });
    else if (!block->done)
      return false;
  }
  inFlight_.pop_front();
  free_.push_back(block);
  block->failure.RethrowIfSet();
  const char* const bytes = reinterpret_cast<const char*>(block->output.data());
  output_.Receive(bytes, bytes + block->output.size());
  adler_ = static_cast<std::uint32_t>(adler32_combine(adler_, block->adler, static_cast<z_off_t>(block->size)));
  return true;
}

void ParallelDeflater::Finish() {
  if (finished_) return;
  if (current_ == nullptr) current_ = FreeBlock();
  Submit(true);
  while (WriteOldest(true)) {
  }
  finished_ = true;
  const char trailer[4] = {static_cast<char>(adler_ >> 24), static_cast<char>(adler_ >> 16),
                           static_cast<char>(adler_ >> 8), static_cast<char>(adler_)};
  output_.Receive(trailer, trailer + sizeof trailer);
}
