#include "text/CompressedText.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "text/DataStreams.h"
#include "text/ZlibFilters.h"

struct ObjectLock::Held {
  const void* key;
  ObjectLockTable* table;
  ~Held() { table->Release(key); }
};

ObjectLock ObjectLockTable::Lock(const void* key) {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [&] { return locked_.count(key) == 0; });
  locked_.insert(key);
  lock.unlock();
  try {
    return ObjectLock(std::shared_ptr<ObjectLock::Held>(new ObjectLock::Held{key, this}));
  } catch (...) {
    Release(key);
    throw;
  }
}

void ObjectLockTable::Release(const void* key) noexcept {
  {
    std::lock_guard lock(mutex_);
    locked_.erase(key);
  }
  released_.notify_all();
}

ObjectLockTable& GetObjectLockTable() {
  static ObjectLockTable table;
  return table;
}

CriticalSectionLock::CriticalSectionLock(CriticalSection& section)
    : held_(EnterSection(&section), [](CriticalSection* entered) { LeaveSection(entered); }) {}

struct CompressedUTF8String::Record {
  std::atomic<std::int32_t> refCount{1};
  std::uint32_t plainLength = 0;
  std::uint32_t storedSize = 0;
  std::unique_ptr<char[]> stored;

  void Store(TextRange bytes) {
    storedSize = static_cast<std::uint32_t>(bytes.size());
    stored.reset();
    if (storedSize == 0) return;
    stored.reset(new char[storedSize]);
    std::memcpy(stored.get(), bytes.begin(), storedSize);
  }
};

namespace {

// One deflate state and output buffer per thread, reset between texts. Setting a state up and
// freeing it again for every text (about a quarter MiB of tables, zeroed each time) made the heap
// grow and shrink once per content object; the bytes written are the same as a fresh state's.
class TextDeflater {
 public:
  TextDeflater() {
    if (deflateInit(&stream_, Z_DEFAULT_COMPRESSION) != Z_OK) throw ZlibInitError();
  }
  TextDeflater(const TextDeflater&) = delete;
  TextDeflater& operator=(const TextDeflater&) = delete;
  ~TextDeflater() { deflateEnd(&stream_); }

  // The zlib stream of the bytes when it is shorter than they are, else an empty range. The range
  // lies in the deflater's buffer: valid until its next use.
  TextRange CompressShorter(TextRange bytes) {
    if (bytes.size() < 2) return TextRange();
    if (deflateReset(&stream_) != Z_OK) throw ZlibException("the deflate state cannot be reset");
    const std::size_t room = bytes.size() - 1;
    unsigned char* out = Room(room);
    constexpr std::size_t kMaxPiece = std::size_t{1} << 30;  // zlib counts in 32 bits
    std::size_t in = 0;
    std::size_t written = 0;
    while (written < room) {
      const std::size_t inPiece = std::min(bytes.size() - in, kMaxPiece);
      const std::size_t outPiece = std::min(room - written, kMaxPiece);
      stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.begin() + in));
      stream_.avail_in = static_cast<uInt>(inPiece);
      stream_.next_out = out + written;
      stream_.avail_out = static_cast<uInt>(outPiece);
      const int result = deflate(&stream_, in + inPiece == bytes.size() ? Z_FINISH : Z_NO_FLUSH);
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
        throw ZlibException(stream_.msg ? stream_.msg : zError(result));
      in += inPiece - stream_.avail_in;
      written += outPiece - stream_.avail_out;
      if (result == Z_STREAM_END) return TextRange(reinterpret_cast<const char*>(out), written);
    }
    return TextRange();  // no shorter than the text itself
  }

 private:
  static constexpr std::size_t kKeptBuffer = 1 << 20;

  // Output room of the size; a larger one than kKeptBuffer is given back after the next text.
  unsigned char* Room(std::size_t size) {
    if (size > capacity_ || capacity_ > kKeptBuffer) {
      buffer_.reset(new unsigned char[size]);
      capacity_ = size;
    }
    return buffer_.get();
  }

  z_stream stream_{};
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t capacity_ = 0;
};

void CompressTextRecord(CompressedUTF8String::Record& record) {
  const ObjectLock lock = GetObjectLockTable().Lock(&record);
  if (record.plainLength != 0 || record.storedSize == 0) return;
  thread_local TextDeflater deflater;
  const TextRange compressed =
      deflater.CompressShorter(TextRange(record.stored.get(), record.stored.get() + record.storedSize));
  if (compressed.empty()) return;  // short and incompressible texts stay plain
  const std::uint32_t plainLength = record.storedSize;
  record.Store(compressed);
  record.plainLength = plainLength;
}

}  // namespace

void CompressionTaskManager::Add(CompressedUTF8String::Record* record) {
  if (record) CompressTextRecord(*record);
}

CompressionTaskManager& GetCompressionTaskManager() {
  static CompressionTaskManager manager;
  return manager;
}

CompressedUTF8String::CompressedUTF8String() : record_(new Record) {}

CompressedUTF8String::CompressedUTF8String(TextRange text) : record_(new Record) {
  try {
    if (text.size() > UINT32_MAX) throw DataOverflow();
    record_->Store(text);
    GetCompressionTaskManager().Add(record_);
  } catch (...) {
    delete record_;
    throw;
  }
}

CompressedUTF8String CompressedUTF8String::FromStoredBytes(std::uint32_t plainLength, TextRange stored) {
  if (stored.size() > UINT32_MAX) throw DataOverflow();
  auto record = std::make_unique<Record>();
  record->Store(stored);
  record->plainLength = plainLength;
  return CompressedUTF8String(record.release());
}

CompressedUTF8String::CompressedUTF8String(const CompressedUTF8String& other) noexcept : record_(other.record_) {
  record_->refCount.fetch_add(1, std::memory_order_relaxed);
}

CompressedUTF8String& CompressedUTF8String::operator=(const CompressedUTF8String& other) noexcept {
  CompressedUTF8String copy(other);
  std::swap(record_, copy.record_);
  return *this;
}

CompressedUTF8String::~CompressedUTF8String() {
  if (record_->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete record_;
}

AutoUString<UTF8> CompressedUTF8String::Text() const {
  const ObjectLock lock = GetObjectLockTable().Lock(record_);
  if (record_->plainLength == 0) return AutoUString<UTF8>(TextRange(record_->stored.get(), record_->stored.get() + record_->storedSize));
  AutoUString<UTF8> text(record_->plainLength, record_->plainLength);
  uLongf length = record_->plainLength;
  const int result = uncompress(reinterpret_cast<Bytef*>(text.Start()), &length,
                                reinterpret_cast<const Bytef*>(record_->stored.get()), record_->storedSize);
  // A stream that inflates to fewer bytes than recorded is as damaged as one that fails.
  if (result != Z_OK || length != record_->plainLength) throw CompressedUTF8StringDecompressionFailure();
  return text;
}

bool CompressedUTF8String::IsEmpty() const {
  const ObjectLock lock = GetObjectLockTable().Lock(record_);
  if (record_->plainLength != 0) return false;
  return record_->storedSize == 0;
}

std::uint32_t CompressedUTF8String::StoredSize() const {
  const ObjectLock lock = GetObjectLockTable().Lock(record_);
  return record_->storedSize + 4;
}

bool CompressedUTF8String::IsCompressed() const {
  const ObjectLock lock = GetObjectLockTable().Lock(record_);
  return record_->plainLength != 0;
}
