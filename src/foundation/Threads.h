#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/CaughtException.h"
#include "foundation/Exception.h"

// A critical section may be entered again by the thread that holds it.
using CriticalSection = std::recursive_mutex;

CriticalSection* InitializeSection();
void DeleteSection(CriticalSection* section);
// Gives back the section it entered, so that a guard can hold it; null enters nothing.
CriticalSection* EnterSection(CriticalSection* section);
void LeaveSection(CriticalSection* section);

// Holds a critical section from its making to its end; a null section is allowed and held by nobody.
class CriticalSectionGuard {
 public:
  explicit CriticalSectionGuard(CriticalSection* section) : section_(EnterSection(section)) {}
  explicit CriticalSectionGuard(CriticalSection& section) : CriticalSectionGuard(&section) {}
  CriticalSectionGuard(const CriticalSectionGuard&) = delete;
  CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;
  ~CriticalSectionGuard() { LeaveSection(section_); }

 private:
  CriticalSection* section_;
};

// Waits are given in microseconds; this value waits without limit.
inline constexpr std::int64_t kWaitWithoutLimit = std::numeric_limits<std::int64_t>::max();
inline constexpr std::uint32_t kInfiniteWaitMilliseconds = 0xFFFFFFFF;

// Microseconds to the milliseconds of a wait, truncated toward zero; negative waits are 0, and a
// finite wait never reaches the endless value.
std::uint32_t WaitMillisecondsFromMicroseconds(std::int64_t microseconds);

// An event that stays signalled until it is reset; made not signalled.
class ManualResetEvent {
 public:
  ManualResetEvent();
  ManualResetEvent(const ManualResetEvent&) = delete;
  ManualResetEvent& operator=(const ManualResetEvent&) = delete;
  ~ManualResetEvent() = default;

  void Set();
  void Reset();
  // True when signalled within the time, false on time-out.
  bool Wait(std::int64_t microseconds);

  struct Waiter;

 private:
  friend ManualResetEvent* ThreadsWaitEither(ManualResetEvent&, ManualResetEvent&, std::int64_t);
  bool IsSignalled() const;
  void Attach(Waiter* waiter);
  void Detach(Waiter* waiter) noexcept;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;
  std::vector<Waiter*> waiters_;  // WaitEither calls waiting on this event among others
};

// Waits until either event is signalled: the first when it is, else the second; null on time-out.
// A failing wait of any of these raises Windows::Error.
ManualResetEvent* WaitEither(ManualResetEvent& first, ManualResetEvent& second, std::int64_t microseconds);

// What a thread runs.
template <class Signature>
class Callable;

template <>
class Callable<void (*)()> {
 public:
  virtual void Run() = 0;
  virtual ~Callable() = default;
};

// A started thread, owned by whoever started it until it is passed to JoinThread. A handle dropped
// without JoinThread still waits for its thread, so no thread outlives the objects it runs on.
class ThreadHandle {
 public:
  ThreadHandle() = default;
  ThreadHandle(ThreadHandle&& other) noexcept = default;
  ThreadHandle& operator=(ThreadHandle&& other) noexcept;
  ~ThreadHandle();
  explicit operator bool() const { return thread_.joinable(); }

 private:
  friend ThreadHandle StartThread(Callable<void (*)()>& callable);
  friend void JoinThread(ThreadHandle handle);
  std::thread thread_;
};

namespace WindowsPlatform {
// A thread could not be started; keeps the C run-time's error number.
class ThreadError : public DebuggableException {
 public:
  explicit ThreadError(std::int32_t errorNumber = 0) : errorNumber_(errorNumber) {}
  std::int32_t ErrorNumber() const { return errorNumber_; }

 private:
  std::int32_t errorNumber_;
};
}  // namespace WindowsPlatform

// Runs callable.Run() and then the thread-exit callbacks on a new thread. The callable must outlive
// the thread and must catch its own exceptions: one that escapes ends the process.
ThreadHandle StartThread(Callable<void (*)()>& callable);
// Waits for the thread to end; a null handle returns at once.
void JoinThread(ThreadHandle handle);

// Functions run at the end of every thread that the system starts, in registration order.
void RegisterThreadExitCallback(void (*callback)());
void RunThreadExitCallbacks();

// Names the calling thread for debuggers.
void SetCurrentThreadName(const char* name);

// Carries a worker's exception to the thread that joins it. Exceptions whose own class has a catcher
// come back as a copy; those that would come back as a base class or as bare text are raised again
// as the original object, which the worker no longer touches after Capture.
class RethrowHolder {
 public:
  RethrowHolder() = default;
  RethrowHolder(const RethrowHolder&) = delete;
  RethrowHolder& operator=(const RethrowHolder&) = delete;

  // Only inside a catch handler; never raises.
  void Capture() noexcept;
  void Reset() noexcept;
  void RethrowIfSet() const;
  bool IsSet() const { return set_; }
  const CaughtException* Held() const { return held_.get(); }

 private:
  bool set_ = false;
  std::unique_ptr<CaughtException> held_;
  std::exception_ptr original_;
};

// A marker base of thread objects.
class ThreadKiller {};

class ThreadableRef;

// Base of the download jobs' threads: counted, started once on its own reference, never joined and
// polled by its owner. The job's own thread may delete it, when it lets go of the last reference.
// Owners wait for IsFinished of every job before they go, so no job outlives the run.
class Threadable : public ThreadKiller {
 public:
  Threadable() = default;
  Threadable(const Threadable&) = delete;
  Threadable& operator=(const Threadable&) = delete;
  virtual ~Threadable() = default;

  // The job; anything it raises only sets the failed flag.
  virtual void Run() = 0;

  std::int32_t AddRef();
  // A count of zero stays zero.
  std::int32_t Release();
  // Starts the thread unless one was started; a failed start shows as finished and failed.
  void Start();
  bool IsFinished() const noexcept { return finished_.load(std::memory_order_acquire); }
  bool IsFailed() const noexcept { return failed_.load(std::memory_order_acquire); }

 protected:
  // Cleared when made; left to the derived jobs.
  std::atomic<bool> jobFlag_{false};

 private:
  static void ThreadProcedure(Threadable* self) noexcept;

  std::int32_t refCount_ = 0;
  CriticalSection lock_;
  bool started_ = false;
  std::atomic<bool> finished_{false};
  std::atomic<bool> failed_{false};
};

// How long the thread of a finished job waits for the next job before it ends: two seconds unless
// set otherwise. Threads already waiting measure their wait by the new value at once.
void SetJobThreadIdleWaitForTests(std::chrono::milliseconds wait);

// A counted reference to a Threadable; the last one deletes it. A null reference counts as finished.
class ThreadableRef {
 public:
  ThreadableRef() = default;
  explicit ThreadableRef(Threadable* threadable) : threadable_(threadable) {
    if (threadable_) threadable_->AddRef();
  }
  ThreadableRef(const ThreadableRef& other) : ThreadableRef(other.threadable_) {}
  ThreadableRef(ThreadableRef&& other) noexcept : threadable_(other.threadable_) { other.threadable_ = nullptr; }
  ThreadableRef& operator=(ThreadableRef other) noexcept {
    std::swap(threadable_, other.threadable_);
    return *this;
  }
  ~ThreadableRef() { Reset(); }

  void Reset() noexcept;
  Threadable* get() const { return threadable_; }
  Threadable* operator->() const { return threadable_; }
  explicit operator bool() const { return threadable_ != nullptr; }
  bool IsFinished() const noexcept { return !threadable_ || threadable_->IsFinished(); }
  void Start() const {
    if (threadable_) threadable_->Start();
  }

 private:
  friend class Threadable;
  struct Adopt {};
  // Takes over a reference already counted.
  ThreadableRef(Threadable* threadable, Adopt) : threadable_(threadable) {}

  Threadable* threadable_ = nullptr;
};

// Runs an operation on a worker thread and keeps what it raises for the thread that joins it.
class FunctionInvocation : public Callable<void (*)()> {
 public:
  explicit FunctionInvocation(std::function<void()> operation = {}) : operation_(std::move(operation)) {}
  // Waits for a thread still running.
  ~FunctionInvocation() override;

  void SetOperation(std::function<void()> operation) { operation_ = std::move(operation); }
  // Calls the operation; its failure is captured, never raised.
  void Run() override;
  // Runs this invocation on a new thread, after waiting for the thread of an earlier start.
  void Start();
  // Waits for the worker, then raises what it raised.
  void JoinAndRethrow();
  const RethrowHolder& Holder() const { return holder_; }

 private:
  std::function<void()> operation_;
  RethrowHolder holder_;
  ThreadHandle thread_;
};
