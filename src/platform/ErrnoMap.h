#pragma once

#include <cstdint>

// Codes above this carry an errno that has no Windows counterpart (bit 29 marks codes defined by
// an application rather than by Windows), so no typed error mistakes them for a known failure.
inline constexpr std::uint32_t kUnmappedErrnoBase = 0x20000000;

// The Windows error code that the callers' error maps expect for an errno value; 0 for 0.
std::uint32_t WindowsCodeFromErrno(int err);
// Sets the calling thread's last Windows error from an errno value.
void SetLastWindowsErrorFromErrno(int err);
