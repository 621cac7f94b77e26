#include "foundation/GrowableBlockArray.h"

void* GrowableBlockArray::Push() noexcept {
  try {
    return blocks_.PushBack();
  } catch (...) {  // out of memory, or past the largest block: the caller gets null
    return nullptr;
  }
}

void GrowableBlockArray::Pop(std::uint32_t n, Release release) noexcept {
  const std::uint32_t count = blocks_.Count();
  if (n > count) n = count;
  if (release) {
    for (std::uint32_t k = 0; k < n; ++k) release(blocks_.At(count - 1 - k));
  }
  blocks_.Pop(n);
}
