#include "text/ParallelDeflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "foundation/Threads.h"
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

template <class Block>
void CompressBlock(RawDeflateStream& stream, Block& block, std::size_t blockSize) {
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
  block.adler = static_cast<std::uint32_t>(
      adler32(1, reinterpret_cast<const Bytef*>(block.Data()), static_cast<uInt>(block.size)));
}

}  // namespace

ParallelDeflater::ParallelDeflater(DataReceiver& output, unsigned threads)
    : output_(output), shared_(std::make_unique<Shared>()) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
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
