#pragma once

#include <cstdint>

// Thread-local storage slots: one pointer per thread under a process-wide index. Failures set the
// calling thread's last Windows error.

inline constexpr std::uint32_t kTlsOutOfIndexes = 0xFFFFFFFFu;

// A new slot, holding null on every thread; kTlsOutOfIndexes when the system has none left.
std::uint32_t PlatformTlsAlloc();
bool PlatformTlsFree(std::uint32_t index);
// The calling thread's value; null with last error 0 for a slot never set on this thread.
void* PlatformTlsGetValue(std::uint32_t index);
bool PlatformTlsSetValue(std::uint32_t index, void* value);
