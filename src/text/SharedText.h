#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

#include "text/AutoUString.h"

// A reference count shared by several holders: one heap record with the count and the lock that
// guards it. The record goes when a release takes the count from 1 to 0.
class LockedRefCount {
 public:
  LockedRefCount();
  LockedRefCount(const LockedRefCount& other);
  LockedRefCount& operator=(const LockedRefCount& other);
  ~LockedRefCount();

  bool IsUnique() const;
  void Swap(LockedRefCount& other) noexcept { std::swap(record_, other.record_); }
  std::int32_t Count() const;

 private:
  struct Record {
    std::int32_t count = 1;
    mutable std::mutex lock;
  };
  static void AddRef(Record* r);
  static void ReleaseRecord(Record* r);

  Record* record_;
};

// A text whose heap block is shared by its copies; a block that other copies see is never written.
class SharedText {
 public:
  SharedText() = default;
  explicit SharedText(TextRange r) : text_(r) {}
  SharedText(const SharedText& other);
  SharedText& operator=(const SharedText& other);
  SharedText& operator=(AutoUString<UTF8>&& s);
  ~SharedText();

  void Append(TextRange r);
  TextRange Range() const { return text_.Range_(); }
  std::size_t Length() const { return text_.Length(); }
  bool IsEmpty() const { return text_.IsEmpty(); }
  bool IsUnique() const { return count_.IsUnique(); }
  const char* Start() const { return text_.Start(); }

 private:
  void LetGo();

  AutoUString<UTF8> text_;
  LockedRefCount count_;
};

// A shared pointer whose count lives in a heap record guarded by a lock. The object is always
// deleted before its count record.
template <class T>
class SharingPtr {
 public:
  SharingPtr() = default;
  explicit SharingPtr(T* p) : ptr_(p) {}
  SharingPtr(const SharingPtr& other) = default;
  template <class U>
  SharingPtr(const SharingPtr<U>& other) : ptr_(other.ptr_), count_(other.count_) {}
  SharingPtr& operator=(const SharingPtr& other) {
    if (this != &other) {
      SharingPtr keep(other);
      Swap(keep);
    }
    return *this;
  }
  ~SharingPtr() {
    if (count_.IsUnique() && ptr_) delete ptr_;
  }

  void Swap(SharingPtr& other) noexcept {
    std::swap(ptr_, other.ptr_);
    count_.Swap(other.count_);
  }
  void Reset(T* p = nullptr) {
    SharingPtr fresh(p);
    Swap(fresh);
  }

  T* Get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  bool IsUnique() const { return count_.IsUnique(); }

 private:
  template <class>
  friend class SharingPtr;
  T* ptr_ = nullptr;
  LockedRefCount count_;
};

template <class T, class... Args>
SharingPtr<T> MakeSharing(Args&&... args) {
  return SharingPtr<T>(new T(std::forward<Args>(args)...));
}
