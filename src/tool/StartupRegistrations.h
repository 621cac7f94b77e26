#pragma once

#include <string>

#include "foundation/ThreadLocalPtr.h"

struct VerifySSLParameters;

// Builds what must exist before the program runs any operation: the exception catchers first (so
// that anything raised later can be captured and carried across threads), then the constants,
// locks and null objects of the subsystems, and the initial process-wide text encodings.
// Called once, on the main thread, at the top of main (and of every test program's main) before
// any other thread exists. A step that raises ends the start-up with that exception.
void StartupRegistrations();

// For main: runs StartupRegistrations; a step that raises (a trust file that cannot be used, say) is
// reported on standard error as "ERROR: " and its text, and gives false, so that the program ends
// with exit code 1 rather than being aborted by an exception that nothing catches.
bool RunStartupRegistrations();

// The exception catchers of the start-up, in their order of registration: the standard library's
// first, then the system's base classes before their subclasses. Catchers are tried newest first.
void RegisterStartupExceptionCatchers();

// The per-thread objects made at start-up: a narrow text, left to its owner at thread exit, and the
// TLS verification parameters, deleted at thread exit.
ThreadLocalPtr<std::string, DoNotDispose>& PerThreadNarrowString();
ThreadLocalPtr<VerifySSLParameters, DisposeByDeleting>& PerThreadVerifySSLParameters();
