#pragma once

#include <cstdint>

// Operating-system calls of the thread primitives.

// Names the calling thread for debuggers and system tools. The system keeps at most 15 bytes of it;
// a longer name is cut there, never inside a UTF-8 sequence.
void PlatformSetCurrentThreadName(const char* name);

// The calling thread's name as the system keeps it (empty when it cannot be read).
void PlatformGetCurrentThreadName(char* buffer, std::uint32_t size);

// The processors the calling thread may run on (its affinity mask, which a container or `taskset`
// narrows), at least 1; the count of online processors when the mask cannot be read.
unsigned PlatformUsableProcessorCount();
