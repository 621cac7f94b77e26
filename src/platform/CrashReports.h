#pragma once

#include <cstdint>
#include <exception>
#include <optional>

#include "platform/FileLocation.h"

// Crash reports for unexpected exceptions of the compatibility mode. A report is a short text file:
// the exception's class and message, the time and a backtrace of the place that caught it. It never
// holds memory contents, which may hold passwords.
//
// Switches (REG_DWORD; missing keys and values give the defaults):
//   HKEY_LOCAL_MACHINE "Software\Morvex" "WriteMiniDumps" (1; 0 turns reports off)
//   HKEY_LOCAL_MACHINE "Software\Morvex" "MaxDumpFiles" (5; 0 no limit, 1 one file without index)
//   HKEY_CURRENT_USER  "Software\Morvex" "MINIDUMP_TYPE" (0; recorded in the report)
//   HKEY_CURRENT_USER  "Software\Morvex\Minidumps" <the program's file name> (index of the next report)
// Reports are named "<program>_<index>.dmp" ("<program>.dmp" when the limit is 1), beside the
// program when it runs as root, otherwise in the folder "Morvex" of $XDG_STATE_HOME (or
// ~/.local/state).

// True for an unexpected exception only: one of a class outside the program's own failure kinds (a
// standard-library exception, also when copied from another thread, or one of an unknown type).
// The program's own kinds are reported with their own message and get no report.
bool ShouldWriteDump(const std::exception_ptr& exception);
bool MiniDumpsEnabled();
// The filter of the crash guard: writes a report when one is due. Always 0: the exception goes on
// to the ordinary handlers unchanged. Never raises.
int WriteMiniDumpForException(const std::exception_ptr& exception);
// Writes a report when one is due; only one thread writes at a time (another one writes none).
// Always 0; never raises.
int WriteMiniDump(const std::exception_ptr& exception, std::uint32_t dumpType);

// Runs the body; an exception that leaves it gets its crash report, then goes on unchanged.
template <class Body>
void RunWithCrashReports(Body&& body) {
  try {
    body();
  } catch (...) {
    WriteMiniDumpForException(std::current_exception());
    throw;
  }
}

// The path the next report's name is made from, before its index and extension: the program's own
// path for root, else "<state folder>/Morvex/<program file name>" (the folder is created). Empty
// when it cannot be told.
FileLocation CrashReportBasePath(bool runsAsRoot);

// For tests: decide as if the process ran (or did not run) as root; nullopt restores the real answer.
void SetCrashReportRootForTests(std::optional<bool> runsAsRoot);
