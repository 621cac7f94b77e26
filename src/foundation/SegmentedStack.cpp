#include "foundation/SegmentedStack.h"

#include <bit>
#include <stdexcept>

#include "foundation/Exception.h"

SegmentedStack::~SegmentedStack() {
  PopDestroy(count_);
  for (unsigned i = 1; i < kSegmentCount; ++i) {
    ::operator delete(segments_[i]);
    segments_[i] = nullptr;
  }
}

void SegmentedStack::Init(std::uint32_t elementSize, void* firstBegin, void* firstEnd, ElementDestroyer destroyer) {
  const auto first = static_cast<std::uint64_t>(static_cast<char*>(firstEnd) - static_cast<char*>(firstBegin));
  // The layout needs whole elements in every segment, and a first segment to double from.
  if (elementSize == 0 || first == 0 || first % elementSize != 0 || first > UINT32_MAX)
    throw std::invalid_argument("segmented stack: first segment must hold a whole number of elements");
  elementSize_ = elementSize;
  firstSize_ = static_cast<std::uint32_t>(first);
  count_ = 0;
  segments_[0] = firstBegin;
  for (unsigned i = 1; i < kSegmentCount; ++i) segments_[i] = nullptr;
  destroyer_ = destroyer;
}

unsigned SegmentedStack::SegmentOfOffset(std::uint64_t offset) const {
  return static_cast<unsigned>(std::bit_width(offset / firstSize_ + 1) - 1);
}

void* SegmentedStack::PushBack() {
  const std::uint64_t offset = std::uint64_t(count_) * elementSize_;
  const unsigned segment = SegmentOfOffset(offset);
  if (segment >= kSegmentCount || count_ == UINT32_MAX) throw DataOverflow();
  if (!segments_[segment]) segments_[segment] = ::operator new(std::size_t(firstSize_) << segment);
  ++count_;
  return static_cast<char*>(segments_[segment]) + (offset - SegmentStart(segment));
}

void* SegmentedStack::At(std::uint32_t index) const {
  const std::uint64_t offset = std::uint64_t(index) * elementSize_;
  const unsigned segment = SegmentOfOffset(offset);
  return static_cast<char*>(segments_[segment]) + (offset - SegmentStart(segment));
}

void SegmentedStack::Pop(std::uint32_t n) {
  count_ -= n < count_ ? n : count_;
  ReleaseSpareSegments();
}

void SegmentedStack::PopIfLast(const void* element) noexcept {
  if (count_ != 0 && element == At(count_ - 1)) Pop(1);
}

void SegmentedStack::PopDestroy(std::uint32_t n) {
  if (n > count_) n = count_;
  if (destroyer_) {
    for (std::uint32_t k = 0; k < n; ++k) destroyer_(At(count_ - 1 - k));
  }
  Pop(n);
}

// One segment beyond the one in use is kept, so a stack that moves back and forth across a segment
// boundary does not allocate and free on every push and pop.
void SegmentedStack::ReleaseSpareSegments() {
  if (firstSize_ == 0) return;  // never initialised: nothing was allocated
  const std::uint64_t keep = 2 * std::uint64_t(count_) * elementSize_;
  for (unsigned i = SegmentOfOffset(keep) + 1; i < kSegmentCount && segments_[i]; ++i) {
    ::operator delete(segments_[i]);
    segments_[i] = nullptr;
  }
}
