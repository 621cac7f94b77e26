/*
 * Gives each slot object a thread-local storage index and records it in a process-wide list, which
 * RunPerThreadObjects walks at thread exit to call each live entry's Run; a destroyed slot nulls
 * its entry and then frees its index.
 */
#include "foundation/ThreadLocalPtr.h"

#include <mutex>
#include <new>

#include "foundation/SegmentedStack.h"
#include "platform/TlsSlots.h"
#include "platform/WindowsError.h"

namespace {

// The list outlives static destruction (threads may end while it runs); a destroyed object leaves
// a null entry behind, so nobody calls it afterwards.
struct PerThreadObjectList {
  std::mutex lock;
  SegmentedStackOf<Callable<void (*)()>*, 16> objects;
};

PerThreadObjectList& PerThreadObjects() {
  alignas(PerThreadObjectList) static unsigned char storage[sizeof(PerThreadObjectList)];
  static PerThreadObjectList* list = new (storage) PerThreadObjectList;
  return *list;
}

}  // namespace

ThreadLocalSlot::ThreadLocalSlot() : index_(PlatformTlsAlloc()) {
  if (index_ == kTlsOutOfIndexes) ThrowLastWindowsError();
  PerThreadObjectList& list = PerThreadObjects();
  std::lock_guard guard(list.lock);
  try {
    list.objects.Push(this);
  } catch (...) {
    // Gives the index back when registration fails, so a constructor that throws keeps no slot.
    PlatformTlsFree(index_);
    throw;
  }
}

ThreadLocalSlot::~ThreadLocalSlot() {
  {
    PerThreadObjectList& list = PerThreadObjects();
    std::lock_guard guard(list.lock);
    for (std::uint32_t i = 0; i < list.objects.Count(); ++i) {
      // Entries are nulled, not removed, so the positions RunPerThreadObjects is stepping through
      // do not shift.
      if (list.objects[i] == this) list.objects[i] = nullptr;
    }
  }
  PlatformTlsFree(index_);
}

void* ThreadLocalSlot::GetRaw() const {
  void* value = PlatformTlsGetValue(index_);
  if (value == nullptr) ThrowLastWindowsError();
  return value;
}

void ThreadLocalSlot::SetRaw(void* value) {
  if (!PlatformTlsSetValue(index_, value)) ThrowLastWindowsError();
}

void RunPerThreadObjects() {
  PerThreadObjectList& list = PerThreadObjects();
  // The lock is held only to read entry i, so a Run may create or destroy slots; the count is read
  // again each round.
  for (std::uint32_t i = 0;; ++i) {
    Callable<void (*)()>* object = nullptr;
    {
      std::lock_guard guard(list.lock);
      if (i >= list.objects.Count()) return;
      object = list.objects[i];
    }
    if (object != nullptr) object->Run();
  }
}

std::uint32_t PerThreadObjectCount() {
  PerThreadObjectList& list = PerThreadObjects();
  std::lock_guard guard(list.lock);
  return list.objects.Count();
}
