#pragma once

// Long texts kept in memory for a whole run but read rarely: held zlib-compressed when that is
// shorter, shared between copies, and inflated again on each read.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "foundation/Exception.h"
#include "foundation/Threads.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

// The stored bytes of a compressed text could not be inflated.
class CompressedUTF8StringDecompressionFailure : public DebuggableException {};

class ObjectLockTable;

// Holds one locked key; copies share it, and the last copy to end releases the key.
class ObjectLock {
 public:
  ObjectLock() = default;

 private:
  friend class ObjectLockTable;
  struct Held;
  explicit ObjectLock(std::shared_ptr<Held> held) : held_(std::move(held)) {}
  std::shared_ptr<Held> held_;
};

// Serialises access to objects by their address: one holder per key at a time.
class ObjectLockTable {
 public:
  ObjectLockTable() = default;
  ObjectLockTable(const ObjectLockTable&) = delete;
  ObjectLockTable& operator=(const ObjectLockTable&) = delete;

  // Waits until no other holder has the key.
  ObjectLock Lock(const void* key);

 private:
  friend struct ObjectLock::Held;
  void Release(const void* key) noexcept;

  std::mutex mutex_;
  // Every release wakes all waiters; each one tests its own key again.
  std::condition_variable released_;
  std::unordered_set<const void*> locked_;
};

// The process-wide table.
ObjectLockTable& GetObjectLockTable();

// Holds a critical section from its making until its last copy ends.
class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CriticalSection& section);

 private:
  std::shared_ptr<CriticalSection> held_;
};

class CompressedUTF8String {
 public:
  struct Record;

  // An empty text.
  CompressedUTF8String();
  // Copies the text; it is compressed before the constructor returns when that makes it shorter.
  explicit CompressedUTF8String(TextRange text);
  CompressedUTF8String(const CompressedUTF8String& other) noexcept;
  CompressedUTF8String& operator=(const CompressedUTF8String& other) noexcept;
  ~CompressedUTF8String();

  // Adopts stored bytes as kept elsewhere: a zlib stream of a text of plainLength bytes, or the
  // text itself when plainLength is 0.
  static CompressedUTF8String FromStoredBytes(std::uint32_t plainLength, TextRange stored);

  AutoUString<UTF8> Text() const;
  // False for a compressed text, else whether nothing is stored.
  bool IsEmpty() const;
  // The stored bytes plus the 4 bytes of their length.
  std::uint32_t StoredSize() const;
  bool IsCompressed() const;

 private:
  explicit CompressedUTF8String(Record* record) noexcept : record_(record) {}
  Record* record_;
};

// Compresses texts for CompressedUTF8String. Nothing queues work for later in this system, so
// every text is compressed at once on the calling thread.
class CompressionTaskManager {
 public:
  void Add(CompressedUTF8String::Record* record);
};

CompressionTaskManager& GetCompressionTaskManager();
