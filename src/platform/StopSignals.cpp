/*
 * Installs its own handler for SIGINT, SIGTERM and SIGHUP and ignores SIGXFSZ while a
 * StopSignalScope lives, and its destructor puts back the handling saved at construction. The
 * handler keeps the first signal number, calls the registered callback with its context, and
 * writes a byte to a non-blocking pipe so that a thread polling StopSignalWakeDescriptor wakes up.
 * Handler and threads share only lock-free atomics. EndByReceivedStopSignal later re-raises the
 * kept signal with its default action.
 */
#include "platform/StopSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kStopSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];

// The constructor stores the context before the callback, and the destructor clears the callback
// first, so the handler never calls a callback without its context.
std::atomic<StopSignalScope::StopCallback> stopCallback{nullptr};
std::atomic<void*> stopContext{nullptr};
std::atomic<int> receivedStopSignal{0};
// The pipe of StopSignalWakeDescriptor: the handler writes a byte that nobody reads.
std::atomic<int> stopWakeRead{-1};
std::atomic<int> stopWakeWrite{-1};
// Only lock-free atomics may be touched from a signal handler.
static_assert(std::atomic<int>::is_always_lock_free);

struct SavedHandling {
  struct sigaction stop[kStopSignalCount];
  struct sigaction fileSize;
};
SavedHandling savedHandling;

extern "C" void OnStopSignal(int signal) {
  int none = 0;
  // Only the first signal is kept; a later one, even a different one, leaves it unchanged.
  receivedStopSignal.compare_exchange_strong(none, signal);
  const StopSignalScope::StopCallback callback = stopCallback.load();
  if (callback != nullptr) callback(stopContext.load());
  const int wake = stopWakeWrite.load();
  if (wake >= 0) {
    const int savedErrno = errno;
    // The descriptor is non-blocking, so a full pipe makes this write fail instead of blocking the
    // handler. errno is put back so the interrupted code sees its own value.
    [[maybe_unused]] const ssize_t written = ::write(wake, "", 1);  // a full pipe is readable already
    errno = savedErrno;
  }
}

}  // namespace

StopSignalScope::StopSignalScope(StopCallback callback, void* context) {
  int wake[2];
  // If the pipe cannot be made, both ends stay -1: the handler skips the wake-up and
  // StopSignalWakeDescriptor returns -1.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    stopWakeRead.store(wake[0]);
    stopWakeWrite.store(wake[1]);
  }
  stopContext.store(context);
  stopCallback.store(callback);
  struct sigaction action {};
  action.sa_handler = &OnStopSignal;
  sigemptyset(&action.sa_mask);
  // The first signal asks for a stop; the handler then reverts to the default, so a second one
  // ends a run that does not stop.
  action.sa_flags = SA_RESETHAND;
  for (int i = 0; i < kStopSignalCount; ++i) {
    struct sigaction before {};
    ::sigaction(kStopSignals[i], nullptr, &before);
    savedHandling.stop[i] = before;
    // A signal ignored by whoever started the process (nohup) stays ignored.
    if (before.sa_handler != SIG_IGN) ::sigaction(kStopSignals[i], &action, nullptr);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, &savedHandling.fileSize);
}

StopSignalScope::~StopSignalScope() {
  for (int i = 0; i < kStopSignalCount; ++i) ::sigaction(kStopSignals[i], &savedHandling.stop[i], nullptr);
  ::sigaction(SIGXFSZ, &savedHandling.fileSize, nullptr);
  stopCallback.store(nullptr);
  stopContext.store(nullptr);
  // Each end is swapped to -1 before it is closed, so no reader gets a descriptor that is already
  // closed.
  for (std::atomic<int>* end : {&stopWakeWrite, &stopWakeRead}) {
    const int fd = end->exchange(-1);
    if (fd >= 0) ::close(fd);
  }
}

int ReceivedStopSignal() { return receivedStopSignal.load(); }

int StopSignalWakeDescriptor() { return stopWakeRead.load(); }

const char* StopSignalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}

// Stdio is flushed first because the default action ends the process without flushing. The default
// is set again because a destructor may have restored another handler. The signal is unblocked
// because raising a blocked signal would only leave it pending.
void EndByReceivedStopSignal() {
  const int signal = receivedStopSignal.load();
  if (signal == 0) return;
  std::fflush(nullptr);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(signal);
}
