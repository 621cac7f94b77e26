#include "foundation/Cancellation.h"

Interruptor& NullInterruptor() {
  static Interruptor never;
  return never;
}

void ThreadInterruptor::Check() {
  if (stop_.load(std::memory_order_acquire)) throw StopRequest();
}

void EventInterruptor::Check() {
  if (event_.Wait(0)) throw StopRequest();
}

ProgressReceiver& TheIgnoreProgressReceiver() {
  static IgnoreProgressReceiver ignore;
  return ignore;
}

void ProgressSection::Done() {
  if (done_) return;
  done_ = true;
  receiver_.Progress(1.0);
}

ProgressSection::~ProgressSection() {
  try {
    Done();
  } catch (...) {
    // Dropped on purpose: the section may end while another exception unwinds, and a failing
    // progress display must not end the process. Log this at "debug" once logging exists.
  }
}

bool WindowsStatusUpdater::IsStopRequested() {
  PumpWaitingMessages();
  return stop_.load(std::memory_order_acquire);
}

void WindowsStatusUpdater::RequestStop() { stop_.store(true, std::memory_order_release); }

void WindowsStatusUpdater::ClearStopRequest() { stop_.store(false, std::memory_order_release); }

void PumpWaitingMessages() {
  // The terminal dialog that stands in for the windowed one has no message queue on the polling
  // thread: its input arrives as the stop flag. Nothing waits here to be handled.
}
