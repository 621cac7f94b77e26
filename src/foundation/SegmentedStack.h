#pragma once

#include <cstdint>
#include <new>
#include <utility>

// A stack of equal-sized elements that never move. Storage is a chain of up to 24 segments whose
// sizes double; the first is the owner's storage, so a small stack needs no heap, and growth adds a
// segment instead of copying. Element addresses stay valid until the element is popped.
class SegmentedStack {
 public:
  static constexpr unsigned kSegmentCount = 24;
  // Destroys one element in place without freeing its memory (a virtual destructor for a stack of
  // polymorphic elements).
  using ElementDestroyer = void (*)(void* element) noexcept;

  SegmentedStack() = default;
  SegmentedStack(const SegmentedStack&) = delete;
  SegmentedStack& operator=(const SegmentedStack&) = delete;
  ~SegmentedStack();

  // The first segment [firstBegin, firstEnd) must hold a whole, non-zero number of elements.
  void Init(std::uint32_t elementSize, void* firstBegin, void* firstEnd, ElementDestroyer destroyer = nullptr);

  // Room for a new last element, not initialised; the caller builds the element in it.
  // Raises DataOverflow beyond the capacity of the 24 segments.
  void* PushBack();
  // The index is not checked.
  void* At(std::uint32_t index) const;
  std::uint32_t Count() const { return count_; }

  // Forgets the last n elements (all of them when fewer are there) and frees spare segments.
  void Pop(std::uint32_t n);
  // Removes the element when it is the last one; otherwise nothing.
  void PopIfLast(const void* element) noexcept;
  // Destroys the last n elements, last first, then pops them.
  void PopDestroy(std::uint32_t n);

  // Null while segment i is not allocated; for checks of the growth rule.
  const void* Segment(unsigned i) const { return segments_[i]; }

 private:
  unsigned SegmentOfOffset(std::uint64_t offset) const;
  std::uint64_t SegmentStart(unsigned segment) const { return std::uint64_t(firstSize_) * ((1ull << segment) - 1); }
  void ReleaseSpareSegments();

  std::uint32_t elementSize_ = 0;
  std::uint32_t firstSize_ = 0;
  std::uint32_t count_ = 0;
  void* segments_[kSegmentCount] = {};
  ElementDestroyer destroyer_ = nullptr;
};

template <class T>
void DestroySegmentedElement(void* element) noexcept {
  static_cast<T*>(element)->~T();
}

// A SegmentedStack of T whose first segment of FirstCount elements lies inside the object.
template <class T, std::uint32_t FirstCount>
class SegmentedStackOf {
 public:
  SegmentedStackOf() { stack_.Init(sizeof(T), storage_, storage_ + sizeof(storage_), &DestroySegmentedElement<T>); }

  template <class... Args>
  T& Push(Args&&... args) {
    void* place = stack_.PushBack();
    try {
      return *new (place) T(std::forward<Args>(args)...);
    } catch (...) {
      stack_.PopIfLast(place);
      throw;
    }
  }
  T& operator[](std::uint32_t index) { return *static_cast<T*>(stack_.At(index)); }
  const T& operator[](std::uint32_t index) const { return *static_cast<const T*>(stack_.At(index)); }
  std::uint32_t Count() const { return stack_.Count(); }
  void Pop(std::uint32_t n) { stack_.PopDestroy(n); }

 private:
  alignas(T) unsigned char storage_[sizeof(T) * FirstCount];
  SegmentedStack stack_;  // declared after its first segment, so it is destroyed before it
};
