#pragma once

// How the process meets the signals that ask it to end. While a StopSignalScope lives, SIGINT,
// SIGTERM and SIGHUP ask the run to stop through its own stop flag instead of killing the process on
// the spot, so the run unwinds and removes its temporary folders and files; a second one of the same
// signal ends the process at once. SIGXFSZ is ignored, so that writing past the file-size limit
// fails with a file error (code 223) that the run reports and cleans up after, instead of killing the
// process silently with a partial file left behind.

class StopSignalScope {
 public:
  // Called from the signal handler: it may only do what a handler may (set an atomic flag).
  using StopCallback = void (*)(void* context);

  StopSignalScope(StopCallback callback, void* context);
  StopSignalScope(const StopSignalScope&) = delete;
  StopSignalScope& operator=(const StopSignalScope&) = delete;
  // Restores the handling there was before.
  ~StopSignalScope();
};

// The stop signal received while a scope lived (0 for none).
int ReceivedStopSignal();
// A descriptor that turns readable once a stop signal arrives while a scope lives, and stays so; -1
// without a scope. A wait for input polls it beside the input: the signal may be handled on any
// thread of the process, and then interrupts no call of the waiting one.
int StopSignalWakeDescriptor();
// "SIGINT", "SIGTERM" or "SIGHUP"; "signal" for any other number.
const char* StopSignalName(int signal);
// Ends the process by the stop signal it received, with that signal's default handling, so that
// whoever started it sees how it ended; returns when none was received.
void EndByReceivedStopSignal();
