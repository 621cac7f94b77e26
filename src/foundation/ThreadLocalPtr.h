#pragma once

#include <cstdint>

#include "foundation/Threads.h"

// A pointer per thread in a thread-local storage slot, disposed of by its policy when a thread the
// system started ends (through the per-thread object list, which start-up hooks into the
// thread-exit callbacks) and, for the destroying thread, when the object itself goes.

// Only clears the slot; the value belongs to someone else.
struct DoNotDispose {
  template <class T>
  static void Dispose(T*) noexcept {}
};
// Deletes the value.
struct DisposeByDeleting {
  template <class T>
  static void Dispose(T* value) {
    delete value;
  }
};

// The slot and its place in the per-thread object list; the typed part lies in ThreadLocalPtr.
class ThreadLocalSlot : public Callable<void (*)()> {
 public:
  // Raises Windows::Error when no slot is left.
  ThreadLocalSlot();
  ThreadLocalSlot(const ThreadLocalSlot&) = delete;
  ThreadLocalSlot& operator=(const ThreadLocalSlot&) = delete;
  ~ThreadLocalSlot() override;

  std::uint32_t Index() const { return index_; }

 protected:
  // The calling thread's value; raises Windows::Error when the system reports the read as failed.
  void* GetRaw() const;
  // Raises Windows::Error when the store fails.
  void SetRaw(void* value);

 private:
  std::uint32_t index_;
};

template <class T, class Dispose>
class ThreadLocalPtr : public ThreadLocalSlot {
 public:
  ThreadLocalPtr() = default;
  ~ThreadLocalPtr() override {
    try {
      DisposeCurrent();
    } catch (...) {
    }
  }

  T* Get() const { return static_cast<T*>(GetRaw()); }
  void Set(T* value) { SetRaw(value); }

  // Called at the end of each thread: disposes of that thread's value.
  void Run() override { DisposeCurrent(); }

 private:
  void DisposeCurrent() {
    T* value = Get();
    if (value == nullptr) return;
    Dispose::Dispose(value);
    SetRaw(nullptr);
  }
};

// Runs every per-thread object of the list for the calling thread, in registration order. Start-up
// registers it with the thread-exit callbacks.
void RunPerThreadObjects();
// The number of objects registered so far (destroyed ones included).
std::uint32_t PerThreadObjectCount();
