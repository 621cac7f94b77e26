#pragma once

#include <atomic>

#include "foundation/Exception.h"
#include "foundation/StatusUpdater.h"
#include "foundation/Threads.h"

// Raised at a cancellation point once a stop was requested. Carries no message.
class StopRequest : public DebuggableException, public NonDumpableException {};
class UserCancelled : public StopRequest {};

// A cancellation point asked by long tasks. The base never stops anything: a plain Interruptor is
// the null object.
class Interruptor {
 public:
  Interruptor() = default;
  virtual ~Interruptor() = default;
  // Returns when the work may go on; raises StopRequest once a stop was requested.
  virtual void Check() {}
};

// The process-wide Interruptor that never stops a task.
Interruptor& NullInterruptor();

// Stopped by a flag that another thread sets (the progress dialog's Cancel). The flag is never cleared.
class ThreadInterruptor : public Interruptor {
 public:
  void Check() override;
  void RequestStop() noexcept { stop_.store(true, std::memory_order_release); }
  bool IsStopRequested() const noexcept { return stop_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> stop_{false};
};

// Stopped once its event is signalled; the check does not wait.
class EventInterruptor : public Interruptor {
 public:
  void Check() override;
  ManualResetEvent& Event() { return event_; }

 private:
  ManualResetEvent event_;
};

// Receives the fraction done of a long task, from 0 to 1.
class ProgressReceiver {
 public:
  virtual ~ProgressReceiver() = default;
  virtual void Progress(double fraction) = 0;
};

class IgnoreProgressReceiver : public ProgressReceiver {
 public:
  void Progress(double) override {}
};

// The process-wide receiver that ignores progress.
ProgressReceiver& TheIgnoreProgressReceiver();

// Makes sure a step reports its completion (1.0) exactly once, also when it ends by an exception.
class ProgressSection {
 public:
  explicit ProgressSection(ProgressReceiver& receiver) : receiver_(receiver) {}
  ProgressSection(const ProgressSection&) = delete;
  ProgressSection& operator=(const ProgressSection&) = delete;
  // Reports completion unless Done already did; a receiver that raises here is ignored, since the
  // section may be ending while another exception unwinds.
  ~ProgressSection();

  // The first call reports 1.0 and raises what the receiver raises; later calls do nothing.
  void Done();

 private:
  ProgressReceiver& receiver_;
  bool done_ = false;
};

// Base of the status displays that run on a thread with a window message queue: keeps the stop flag
// and keeps the messages flowing while a long task polls it.
class WindowsStatusUpdater : public StatusUpdater {
 public:
  bool IsStopRequested() override;
  virtual void RequestStop();
  virtual void ClearStopRequest();

 private:
  std::atomic<bool> stop_{false};
};

// Handles the calling thread's waiting window messages.
void PumpWaitingMessages();
