#pragma once

#include <cstdint>
#include <new>
#include <utility>

#include "foundation/SegmentedStack.h"

// An array of equal-sized elements in blocks whose sizes double, the first block in the owner's
// storage; elements never move, so their addresses may be handed out. Used as a stack: push at the
// back, pop from the back, last in first out.
class GrowableBlockArray {
 public:
  // Releases one element in place (its destructor) without freeing the memory.
  using Release = void (*)(void* element) noexcept;

  GrowableBlockArray() = default;
  GrowableBlockArray(const GrowableBlockArray&) = delete;
  GrowableBlockArray& operator=(const GrowableBlockArray&) = delete;

  void Init(std::uint32_t elementSize, void* firstBegin, void* firstEnd) { blocks_.Init(elementSize, firstBegin, firstEnd); }
  // Storage for a new last element, not initialised; null when no memory is left for it.
  void* Push() noexcept;
  // Releases the last n elements (all when fewer are there), last first, and forgets them.
  void Pop(std::uint32_t n, Release release) noexcept;
  // The index is not checked.
  void* At(std::uint32_t index) const { return blocks_.At(index); }
  std::uint32_t Count() const { return blocks_.Count(); }
  void* Last() const { return Count() ? At(Count() - 1) : nullptr; }

 private:
  SegmentedStack blocks_;
};

template <class T>
void ReleaseBlockElement(void* element) noexcept {
  static_cast<T*>(element)->~T();
}

// A pool of T objects built in place at the top of a GrowableBlockArray whose first FirstCount
// elements lie inside the pool. Objects are handed out and taken back last in, first out; an
// object given back out of order stays until the pool is cleared.
template <class T, std::uint32_t FirstCount>
class BlockPool {
 public:
  BlockPool() { array_.Init(sizeof(T), storage_, storage_ + sizeof(storage_)); }
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool() { Clear(); }

  template <class... Args>
  T& Make(Args&&... args) {
    void* place = array_.Push();
    if (!place) throw std::bad_alloc();
    try {
      return *new (place) T(std::forward<Args>(args)...);
    } catch (...) {
      array_.Pop(1, nullptr);
      throw;
    }
  }
  // The object handed out last, or null.
  T* Last() const { return static_cast<T*>(array_.Last()); }
  // Destroys the object when it is the last one handed out; otherwise nothing.
  bool ReleaseIfLast(const T* object) noexcept {
    if (!object || object != Last()) return false;
    array_.Pop(1, &ReleaseBlockElement<T>);
    return true;
  }
  void Clear() noexcept { array_.Pop(array_.Count(), &ReleaseBlockElement<T>); }
  std::uint32_t Count() const { return array_.Count(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T) * FirstCount];
  GrowableBlockArray array_;  // declared after its first block, so it is destroyed before it
};
