/*
 * Checks the thread layer: conversion of microsecond waits to milliseconds, manual-reset events
 * and waiting on either of two, thread start and join with exit callbacks and naming, the
 * reentrant critical section, carrying a worker's exception back to the joiner, and
 * reference-counted Threadable jobs on reused job threads. Results from other threads are mostly
 * observed by polling with EventuallyTrue. A fault therefore shows as a failed expectation after a
 * bounded time instead of a hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Cancellation.h"
#include "foundation/Threads.h"
#include "platform/ThreadPlatform.h"
#include "platform/WindowsError.h"

namespace {

// An exception type for which no catcher is registered, used to check that such a class still
// keeps its own type when rethrown.
OSTREL_EXCEPTION(GatherFailedSample, ExceptionPL);

// Polls a flag that another thread sets; a fault shows as a failed expectation, not a hang.
template <class Predicate>
bool EventuallyTrue(Predicate predicate) {
  // 20000 polls with 1 ms sleeps bound the wait to at least about twenty seconds.
  for (int i = 0; i < 20000; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last check after the final sleep, so a flag set during that sleep still counts.
  return predicate();
}

// Adapts a std::function to the Callable interface that StartThread takes. The object must outlive
// the thread, which each test ensures by joining before it goes out of scope.
class RunOnce : public Callable<void (*)()> {
 public:
  explicit RunOnce(std::function<void()> body) : body_(std::move(body)) {}
  void Run() override { body_(); }

 private:
  std::function<void()> body_;
};

}  // namespace

// Negative waits become 0, and fractions are cut down, so 1500 becomes 1. Only kWaitWithoutLimit
// maps to the endless value. A finite wait that would reach it is held one below, so it never
// turns into an endless wait.
TEST(ThreadsTest, WaitTimesInMilliseconds) {
  const struct {
    std::int64_t microseconds;
    std::uint32_t milliseconds;
  } kCases[] = {
      {0, 0},
      {-5, 0},
      {999, 0},
      {1500, 1},
      {-999'999, 0},
      {kWaitWithoutLimit, kInfiniteWaitMilliseconds},
      {kWaitWithoutLimit - 1, kInfiniteWaitMilliseconds - 1},
      {std::int64_t(0xFFFFFFFF) * 1000, kInfiniteWaitMilliseconds - 1},
      {std::int64_t(0xFFFFFFFE) * 1000 + 999, kInfiniteWaitMilliseconds - 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.microseconds);
    EXPECT_EQ(WaitMillisecondsFromMicroseconds(c.microseconds), c.milliseconds);
  }
}

// Wait reports whether the event was set. A set event stays set through any number of waits until
// Reset.
TEST(ThreadsTest, ManualResetEventStaysSetUntilReset) {
  ManualResetEvent event;
  EXPECT_FALSE(event.Wait(0));
  EXPECT_FALSE(event.Wait(1500));
  event.Set();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(0));
  event.Reset();
  EXPECT_FALSE(event.Wait(0));
}

TEST(ThreadsTest, EndlessWaitEndsWhenAnotherThreadSets) {
  ManualResetEvent event;
  std::thread setter([&] { event.Set(); });
  EXPECT_TRUE(event.Wait(kWaitWithoutLimit));
  setter.join();
}

// WaitEither returns the set event, or null on timeout. When both are set it returns the first,
// and the same event may be passed twice.
TEST(ThreadsTest, WaitEitherPrefersTheFirst) {
  ManualResetEvent first;
  ManualResetEvent second;
  EXPECT_EQ(WaitEither(first, second, 0), nullptr);
  second.Set();
  EXPECT_EQ(WaitEither(first, second, 0), &second);
  first.Set();
  EXPECT_EQ(WaitEither(first, second, 0), &first);
  EXPECT_EQ(WaitEither(first, first, 0), &first);
}

TEST(ThreadsTest, WaitEitherWakesForEitherEvent) {
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    ManualResetEvent first;
    ManualResetEvent second;
    ManualResetEvent& signalled = which == 0 ? first : second;
    std::thread setter([&] { signalled.Set(); });
    EXPECT_EQ(WaitEither(first, second, kWaitWithoutLimit), &signalled);
    setter.join();
  }
}

// The callbacks are registered only once, because registration is process-wide and repeated test
// runs would otherwise add copies. The worker sees a count of 0 because callbacks run after its
// body. The firstSeen and secondSeen values show registration order. The 16-byte buffer keeps 15
// characters of the name.
TEST(ThreadsTest, StartedThreadRunsExitCallbacksAndJoins) {
  static thread_local int callbacksHere = 0;
  static std::atomic<int> order{0};
  static std::atomic<int> firstSeen{-1};
  static std::atomic<int> secondSeen{-1};
  static std::once_flag registered;
  std::call_once(registered, [] {
    RegisterThreadExitCallback([] {
      ++callbacksHere;
      firstSeen = order++;
    });
    RegisterThreadExitCallback([] {
      ++callbacksHere;
      secondSeen = order++;
    });
  });
  int callbacksOnWorker = -1;
  std::string nameOnWorker;
  RunOnce body([&] {
    SetCurrentThreadName("ostrel-worker-thread-long-name");
    char name[16] = {};
    PlatformGetCurrentThreadName(name, sizeof(name));
    nameOnWorker = name;
    callbacksOnWorker = callbacksHere;
  });
  ThreadHandle handle = StartThread(body);
  EXPECT_TRUE(static_cast<bool>(handle));
  JoinThread(std::move(handle));
  EXPECT_EQ(callbacksOnWorker, 0);
  EXPECT_EQ(nameOnWorker, "ostrel-worker-t");
  EXPECT_LT(firstSeen.load(), secondSeen.load());
  EXPECT_EQ(callbacksHere, 0);  // they ran on the worker, not here
  // Joining an empty handle is expected to do nothing.
  JoinThread(ThreadHandle());
}

// Two guards on one thread show the section is reentrant. Another thread's try_lock fails while
// both guards are alive and succeeds once both are gone. A guard built on null takes no lock.
TEST(ThreadsTest, CriticalSectionIsReentrantAndNullGuardHoldsNothing) {
  CriticalSection* section = InitializeSection();
  {
    CriticalSectionGuard outer(section);
    CriticalSectionGuard inner(section);
    CriticalSectionGuard none(nullptr);
    bool lockedElsewhere = true;
    std::thread other([&] { lockedElsewhere = !section->try_lock(); });
    other.join();
    EXPECT_TRUE(lockedElsewhere);
  }
  bool freeAgain = false;
  std::thread other([&] {
    freeAgain = section->try_lock();
    if (freeAgain) section->unlock();
  });
  other.join();
  EXPECT_TRUE(freeAgain);
  DeleteSection(section);
}

// A registered class comes back as itself, and so does an unregistered DebuggableException class.
// A thrown non-exception such as an int comes back as ExceptionCannotBeCopied. The holder stays
// set after the rethrow.
TEST(ThreadsTest, RethrowHolderCarriesWorkerFailures) {
  RegisterExceptionType<ExceptionPL>();
  RegisterExceptionType<StopRequest>();
  const struct {
    const char* name;
    std::function<void()> operation;
    const std::type_info& rethrownAs;
  } kCases[] = {
      {"registered class", [] { throw StopRequest(); }, typeid(StopRequest)},
      {"class without catcher keeps its type", [] { throw GatherFailedSample(LiteralRange("3 failed")); },
       typeid(GatherFailedSample)},
      {"not an exception", [] { throw 5; }, typeid(ExceptionCannotBeCopied)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FunctionInvocation invocation(c.operation);
    invocation.Start();
    try {
      invocation.JoinAndRethrow();
      ADD_FAILURE() << "nothing raised";
    } catch (const DebuggableException& e) {
      EXPECT_EQ(typeid(e), c.rethrownAs);
    }
    EXPECT_TRUE(invocation.Holder().IsSet());
  }
}

// Capture takes no argument and is called inside the handler, so it records the exception being
// handled. RethrowIfSet throws it again on every call until Reset.
TEST(ThreadsTest, RethrowHolderAfterResetIsQuiet) {
  RethrowHolder holder;
  EXPECT_NO_THROW(holder.RethrowIfSet());
  try {
    throw GatherFailedSample(LiteralRange("m"));
  } catch (...) {
    holder.Capture();
  }
  EXPECT_THROW(holder.RethrowIfSet(), GatherFailedSample);
  EXPECT_THROW(holder.RethrowIfSet(), GatherFailedSample);
  holder.Reset();
  EXPECT_NO_THROW(holder.RethrowIfSet());

  FunctionInvocation succeeds([] {});
  succeeds.Start();
  EXPECT_NO_THROW(succeeds.JoinAndRethrow());
  EXPECT_FALSE(succeeds.Holder().IsSet());
}

namespace {

// Counts each run, blocks until released, then optionally throws. The destructor raises a flag so
// the tests can see when the last reference was dropped.
class JobSample : public Threadable {
 public:
  JobSample(ManualResetEvent& release, std::atomic<int>& runs, std::atomic<bool>& deleted, bool raise)
      : release_(release), runs_(runs), deleted_(deleted), raise_(raise) {}
  ~JobSample() override { deleted_ = true; }
  void Run() override {
    ++runs_;
    release_.Wait(kWaitWithoutLimit);
    if (raise_) throw GatherFailedSample(LiteralRange("job failed"));
  }

 private:
  ManualResetEvent& release_;
  std::atomic<int>& runs_;
  std::atomic<bool>& deleted_;
  bool raise_;
};

}  // namespace

// A second Start on a running job does not run it again. A throwing Run is reported through
// IsFailed rather than rethrown. After Reset the reference holds nothing and reads as finished,
// while deletion is only polled for, since the job thread may still hold the job.
TEST(ThreadsTest, ThreadableIsPolledAndDeletedByItsLastReference) {
  for (bool raise : {false, true}) {
    SCOPED_TRACE(raise ? "run raises" : "run returns");
    ManualResetEvent release;
    std::atomic<int> runs{0};
    std::atomic<bool> deleted{false};
    ThreadableRef job(new JobSample(release, runs, deleted, raise));
    job.Start();
    job.Start();
    EXPECT_TRUE(EventuallyTrue([&] { return runs.load() == 1; }));
    EXPECT_FALSE(job.IsFinished());
    release.Set();
    EXPECT_TRUE(EventuallyTrue([&] { return job.IsFinished(); }));
    EXPECT_EQ(job->IsFailed(), raise);
    EXPECT_EQ(runs.load(), 1);
    job.Reset();
    EXPECT_TRUE(job.IsFinished());
    EXPECT_TRUE(EventuallyTrue([&] { return deleted.load(); }));
  }
}

// Dropping the only ThreadableRef while Run blocks does not delete the job. It goes only after
// release lets Run return.
TEST(ThreadsTest, ThreadableOutlivesItsOwnerWhileRunning) {
  ManualResetEvent release;
  std::atomic<int> runs{0};
  std::atomic<bool> deleted{false};
  {
    ThreadableRef job(new JobSample(release, runs, deleted, false));
    job.Start();
    EXPECT_TRUE(EventuallyTrue([&] { return runs.load() == 1; }));
  }
  EXPECT_FALSE(deleted.load());
  release.Set();
  EXPECT_TRUE(EventuallyTrue([&] { return deleted.load(); }));
}

namespace {

// Set by a job on its thread; the exit callbacks clear it and count each job they end.
thread_local bool tJobRan = false;
// Counts job ends seen by the exit callback across every thread.
std::atomic<int> jobExits{0};

// Counts only threads where a job ran. Clearing the flag lets the next job on the same thread
// check that it starts from false.
void CountJobExit() {
  if (!tJobRan) return;
  tJobRan = false;
  ++jobExits;
}

class ThreadRecordingJob : public Threadable {
 public:
  explicit ThreadRecordingJob(std::thread::id& thread) : thread_(thread) {}
  void Run() override {
    EXPECT_FALSE(tJobRan);  // nothing of an earlier job on this thread is left
    tJobRan = true;
    thread_ = std::this_thread::get_id();
  }

 private:
  std::thread::id& thread_;
};

}  // namespace

// A job started while the thread of a finished one waits runs on that thread, and each job ends as
// if its thread ended: the exit callbacks run once for every job.
TEST(ThreadsTest, ThreadsOfFinishedJobsTakeTheNextAndEndEachAsAThread) {
  // A static initializer registers the callback once per process, however many times the test
  // runs.
  static const bool registered = [] {
    RegisterThreadExitCallback(&CountJobExit);
    return true;
  }();
  (void)registered;
  bool shared = false;
  // Whether the second job lands on the first job's thread depends on timing, so up to five
  // attempts are made before failing.
  for (int attempt = 0; attempt < 5 && !shared; ++attempt) {
    const int exitsBefore = jobExits.load();
    std::thread::id first;
    std::thread::id second;
    ThreadableRef one(new ThreadRecordingJob(first));
    one.Start();
    ASSERT_TRUE(EventuallyTrue([&] { return jobExits.load() == exitsBefore + 1; }));
    // The thread goes back to wait once its callbacks ran; a start before that takes a new thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ThreadableRef two(new ThreadRecordingJob(second));
    two.Start();
    ASSERT_TRUE(EventuallyTrue([&] { return jobExits.load() == exitsBefore + 2; }));
    EXPECT_TRUE(one.IsFinished());
    EXPECT_TRUE(two.IsFinished());
    shared = first == second;
  }
  EXPECT_TRUE(shared);

  // Many at once: each runs once, on as many threads as wait or are new.
  const int exitsBefore = jobExits.load();
  std::vector<std::thread::id> threads(16);
  std::vector<ThreadableRef> jobs;
  for (std::thread::id& thread : threads) {
    jobs.emplace_back(new ThreadRecordingJob(thread));
    jobs.back().Start();
  }
  ASSERT_TRUE(EventuallyTrue([&] { return jobExits.load() == exitsBefore + 16; }));
  for (const ThreadableRef& job : jobs) EXPECT_TRUE(job.IsFinished());
}

namespace {

// Set when the thread that owns it ends, after everything the thread ran.
struct ThreadEndSignal {
  // Shared ownership keeps the event alive for whichever ends last, the test round or the job
  // thread.
  std::shared_ptr<ManualResetEvent> ended;
  ~ThreadEndSignal() {
    if (ended) ended->Set();
  }
};
// Its destructor runs at thread exit, after everything else the thread ran, so setting the event
// marks the real end of the thread.
thread_local ThreadEndSignal tThreadEnd;

class ReportThreadEndJob : public Threadable {
 public:
  explicit ReportThreadEndJob(std::shared_ptr<ManualResetEvent> ended) : ended_(std::move(ended)) {}
  void Run() override { tThreadEnd.ended = ended_; }

 private:
  std::shared_ptr<ManualResetEvent> ended_;
};

class NoteRunJob : public Threadable {
 public:
  explicit NoteRunJob(std::atomic<bool>& ran) : ran_(ran) {}
  void Run() override { ran_ = true; }

 private:
  std::atomic<bool>& ran_;
};

}  // namespace

// A thread whose wait for the next job ran out has left and takes no job any more: a job started
// after that runs on a thread of its own. The wait is cut to nothing; the end of the waiting thread
// itself says when it ran out.
TEST(JobThreadIdleWaitTest, JobStartedAfterTheWaitRanOutRuns) {
  // A zero idle wait makes a job thread leave as soon as its job ends. Restore puts back a
  // two-second wait even when an ASSERT leaves the test early.
  SetJobThreadIdleWaitForTests(std::chrono::milliseconds(0));
  struct Restore {
    ~Restore() { SetJobThreadIdleWaitForTests(std::chrono::seconds(2)); }
  } restore;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto ended = std::make_shared<ManualResetEvent>();
    ThreadableRef first(new ReportThreadEndJob(ended));
    first.Start();
    ASSERT_TRUE(ended->Wait(20000000));
    EXPECT_TRUE(first.IsFinished());
    std::atomic<bool> ran{false};
    ThreadableRef next(new NoteRunJob(ran));
    next.Start();
    ASSERT_TRUE(EventuallyTrue([&] { return next.IsFinished(); }));
    EXPECT_TRUE(ran.load());
  }
}

// A thread that joins its own handle gets a Windows::Error with a nonzero code. The test is
// skipped under ThreadSanitizer.
TEST(ThreadsTest, ThreadJoiningItselfGetsAWindowsError) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's runtime cannot follow a thread that detaches itself";
#endif
  ThreadHandle handle;
  ManualResetEvent handleReady;
  ManualResetEvent finished;
  std::uint32_t code = 0;
  RunOnce body([&] {
    handleReady.Wait(kWaitWithoutLimit);
    try {
      JoinThread(std::move(handle));
    } catch (const Windows::Error& e) {
      code = e.Code();
    }
    finished.Set();
  });
  // The worker blocks on handleReady, so it reads the handle only after this assignment has stored
  // it.
  handle = StartThread(body);
  handleReady.Set();
  ASSERT_TRUE(finished.Wait(kWaitWithoutLimit));
  EXPECT_NE(code, 0u);
}
