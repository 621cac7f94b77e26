#include "foundation/Threads.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>

#include "foundation/SegmentedStack.h"
#include "platform/ErrnoMap.h"
#include "platform/ThreadPlatform.h"
#include "platform/WindowsError.h"

namespace {

// The standard primitives report a failing system call as std::system_error; the system's callers
// expect it as the Windows error of that call.
[[noreturn]] void ThreadsRaiseWindowsError(const std::system_error& failure) {
  SetLastWindowsErrorFromErrno(failure.code().value());
  ThrowLastWindowsError();
  throw;
}

template <class Call>
auto ThreadsCheckedCall(Call call) {
  try {
    return call();
  } catch (const std::system_error& failure) {
    ThreadsRaiseWindowsError(failure);
  }
}

}  // namespace

CriticalSection* InitializeSection() { return new CriticalSection; }

void DeleteSection(CriticalSection* section) { delete section; }

CriticalSection* EnterSection(CriticalSection* section) {
  if (section) section->lock();
  return section;
}

void LeaveSection(CriticalSection* section) {
  if (section) section->unlock();
}

std::uint32_t WaitMillisecondsFromMicroseconds(std::int64_t microseconds) {
  if (microseconds == kWaitWithoutLimit) return kInfiniteWaitMilliseconds;
  const std::int64_t ms = microseconds / 1000;
  if (ms < 0) return 0;
  if (ms >= std::int64_t(kInfiniteWaitMilliseconds)) return kInfiniteWaitMilliseconds - 1;
  return static_cast<std::uint32_t>(ms);
}

struct ManualResetEvent::Waiter {
  std::mutex mutex;
  std::condition_variable woken;
  bool fired = false;
};

ManualResetEvent::ManualResetEvent() try {
} catch (const std::system_error& failure) {
  ThreadsRaiseWindowsError(failure);
}

void ManualResetEvent::Set() {
  ThreadsCheckedCall([this] {
    std::lock_guard guard(mutex_);
    signalled_ = true;
    // Notified under the lock: a waiter that wakes may destroy the event as soon as it can lock.
    changed_.notify_all();
    for (Waiter* waiter : waiters_) {
      std::lock_guard waiterGuard(waiter->mutex);
      waiter->fired = true;
      waiter->woken.notify_all();
    }
  });
}

void ManualResetEvent::Reset() {
  ThreadsCheckedCall([this] {
    std::lock_guard guard(mutex_);
    signalled_ = false;
  });
}

bool ManualResetEvent::Wait(std::int64_t microseconds) {
  const std::uint32_t ms = WaitMillisecondsFromMicroseconds(microseconds);
  return ThreadsCheckedCall([this, ms] {
    std::unique_lock lock(mutex_);
    if (ms == kInfiniteWaitMilliseconds) {
      changed_.wait(lock, [this] { return signalled_; });
      return true;
    }
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return signalled_; });
  });
}

bool ManualResetEvent::IsSignalled() const {
  std::lock_guard guard(mutex_);
  return signalled_;
}

void ManualResetEvent::Attach(Waiter* waiter) {
  std::lock_guard guard(mutex_);
  waiters_.push_back(waiter);
}

void ManualResetEvent::Detach(Waiter* waiter) noexcept {
  std::lock_guard guard(mutex_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
}

ManualResetEvent* WaitEither(ManualResetEvent& first, ManualResetEvent& second, std::int64_t microseconds) {
  return ThreadsCheckedCall([&] { return ThreadsWaitEither(first, second, microseconds); });
}

ManualResetEvent* ThreadsWaitEither(ManualResetEvent& first, ManualResetEvent& second, std::int64_t microseconds) {
  const std::uint32_t ms = WaitMillisecondsFromMicroseconds(microseconds);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  ManualResetEvent::Waiter waiter;
  struct Attachment {
    ManualResetEvent& event;
    ManualResetEvent::Waiter* waiter;
    Attachment(ManualResetEvent& e, ManualResetEvent::Waiter* w) : event(e), waiter(w) { event.Attach(waiter); }
    ~Attachment() { event.Detach(waiter); }
  };
  Attachment toFirst(first, &waiter);
  Attachment toSecond(second, &waiter);
  for (;;) {
    // Both are looked at after every wake, so the first wins when both are signalled.
    if (first.IsSignalled()) return &first;
    if (second.IsSignalled()) return &second;
    std::unique_lock lock(waiter.mutex);
    const auto fired = [&waiter] { return waiter.fired; };
    if (ms == kInfiniteWaitMilliseconds) {
      waiter.woken.wait(lock, fired);
    } else if (!waiter.woken.wait_until(lock, deadline, fired)) {
      return nullptr;
    }
    // A Set followed by a Reset before this thread looked is no signal: wait again.
    waiter.fired = false;
  }
}

ThreadHandle& ThreadHandle::operator=(ThreadHandle&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

ThreadHandle::~ThreadHandle() {
  if (!thread_.joinable()) return;
  // A thread cannot wait for itself: its handle is only let go.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  try {
    thread_.join();
  } catch (...) {
    thread_.detach();
  }
}

namespace {

void ThreadsRunCallable(Callable<void (*)()>* callable) noexcept {
  callable->Run();
  RunThreadExitCallbacks();
}

// The list is only appended to, and callbacks are called outside its lock, so a callback may itself
// register. The first segment lies in static storage, as does the list, which is never destroyed:
// threads may still end after static destruction has begun.
struct ThreadExitList {
  std::mutex lock;
  SegmentedStackOf<void (*)(), 16> callbacks;
};

ThreadExitList& ThreadsExitList() {
  alignas(ThreadExitList) static unsigned char storage[sizeof(ThreadExitList)];
  static ThreadExitList* list = new (storage) ThreadExitList;
  return *list;
}

// Threads whose job ended wait a little for the next job before they end: a run of many small
// downloads starts a job for each file, and a new thread for each would cost more than its transfer.
// Never destroyed: an idle thread may still wait on it while the process exits.
class ThreadableWorkerList {
 public:
  // True when a waiting thread took the job; false when none waits.
  bool Hand(Threadable* job) {
    std::lock_guard guard(lock_);
    if (waiting_ == 0) return false;
    --waiting_;
    jobs_.push_back(job);
    ready_.notify_one();
    return true;
  }

  // The next job handed over within the waiting time, or null.
  Threadable* Next() {
    std::unique_lock lock(lock_);
    ++waiting_;
    const auto since = std::chrono::steady_clock::now();
    while (jobs_.empty()) {
      // Taken again after every wake: a waiting time changed meanwhile holds for this wait too.
      const auto deadline = since + waitForNextJob_;
      if (std::chrono::steady_clock::now() >= deadline) {
        --waiting_;
        return nullptr;
      }
      ready_.wait_until(lock, deadline);
    }
    Threadable* job = jobs_.front();
    jobs_.pop_front();
    return job;
  }

  void SetWaitForNextJob(std::chrono::milliseconds wait) {
    {
      std::lock_guard guard(lock_);
      waitForNextJob_ = wait;
    }
    ready_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::chrono::steady_clock::duration waitForNextJob_ = std::chrono::seconds(2);
  // Threads waiting that no handed job is meant for yet.
  std::size_t waiting_ = 0;
  std::deque<Threadable*> jobs_;
};

ThreadableWorkerList& ThreadableWorkers() {
  static ThreadableWorkerList* const workers = new ThreadableWorkerList;
  return *workers;
}

}  // namespace

void SetJobThreadIdleWaitForTests(std::chrono::milliseconds wait) { ThreadableWorkers().SetWaitForNextJob(wait); }

ThreadHandle StartThread(Callable<void (*)()>& callable) {
  ThreadHandle handle;
  try {
    handle.thread_ = std::thread(&ThreadsRunCallable, &callable);
  } catch (const std::system_error& e) {
    throw WindowsPlatform::ThreadError(e.code().value());
  }
  return handle;
}

void JoinThread(ThreadHandle handle) {
  if (!handle.thread_.joinable()) return;
  try {
    handle.thread_.join();
  } catch (const std::system_error& failure) {
    handle.thread_.detach();  // the handle is closed even when the wait failed
    ThreadsRaiseWindowsError(failure);
  }
}

void RegisterThreadExitCallback(void (*callback)()) {
  ThreadExitList& list = ThreadsExitList();
  std::lock_guard guard(list.lock);
  list.callbacks.Push(callback);
}

void RunThreadExitCallbacks() {
  ThreadExitList& list = ThreadsExitList();
  for (std::uint32_t i = 0;; ++i) {
    void (*callback)() = nullptr;
    {
      std::lock_guard guard(list.lock);
      if (i >= list.callbacks.Count()) return;
      callback = list.callbacks[i];
    }
    callback();
  }
}

void SetCurrentThreadName(const char* name) { PlatformSetCurrentThreadName(name); }

void RethrowHolder::Capture() noexcept {
  held_.reset();
  original_ = nullptr;
  set_ = true;
  if (!std::current_exception()) return;
  try {
    held_ = CaptureCurrentException();
  } catch (...) {
  }
  try {
    throw;
  } catch (const std::exception& e) {
    // Keep the object itself when the catchers would only give back a base class or its text.
    if (!held_ || held_->HeldType() != typeid(e)) original_ = std::current_exception();
  } catch (...) {
  }
}

void RethrowHolder::Reset() noexcept {
  set_ = false;
  held_.reset();
  original_ = nullptr;
}

void RethrowHolder::RethrowIfSet() const {
  if (!set_) return;
  if (original_) std::rethrow_exception(original_);
  if (held_) held_->Rethrow();
  throw ExceptionCannotBeCopied();
}

std::int32_t Threadable::AddRef() {
  CriticalSectionGuard guard(lock_);
  return ++refCount_;
}

std::int32_t Threadable::Release() {
  CriticalSectionGuard guard(lock_);
  if (refCount_ > 0) --refCount_;
  return refCount_;
}

void Threadable::Start() {
  CriticalSectionGuard guard(lock_);
  if (started_) return;
  started_ = true;
  // The thread's own reference keeps the job alive while it runs, even when the owner lets go.
  AddRef();
  try {
    if (!ThreadableWorkers().Hand(this)) std::thread(&Threadable::ThreadProcedure, this).detach();
  } catch (...) {
    failed_.store(true, std::memory_order_release);
    finished_.store(true, std::memory_order_release);
    // Given back without deleting: the caller still holds the object it started.
    Release();
  }
}

void Threadable::ThreadProcedure(Threadable* self) noexcept {
  // The thread of a finished job takes the next one that is started while it waits; each job ends
  // as if its thread ended, exit callbacks included.
  for (Threadable* job = self; job != nullptr; job = ThreadableWorkers().Next()) {
    ThreadableRef reference(job, ThreadableRef::Adopt{});
    try {
      job->Run();
    } catch (...) {
      job->failed_.store(true, std::memory_order_release);
    }
    try {
      job->finished_.store(true, std::memory_order_release);
      reference.Reset();
    } catch (...) {
    }
    RunThreadExitCallbacks();
  }
}

void ThreadableRef::Reset() noexcept {
  Threadable* threadable = std::exchange(threadable_, nullptr);
  if (threadable && threadable->Release() == 0) delete threadable;
}

FunctionInvocation::~FunctionInvocation() {
  try {
    JoinThread(std::move(thread_));
  } catch (...) {
  }
}

void FunctionInvocation::Run() {
  try {
    if (operation_) operation_();
    holder_.Reset();
  } catch (...) {
    holder_.Capture();
  }
}

void FunctionInvocation::Start() {
  JoinThread(std::move(thread_));
  thread_ = StartThread(*this);
}

void FunctionInvocation::JoinAndRethrow() {
  JoinThread(std::move(thread_));
  holder_.RethrowIfSet();
}
