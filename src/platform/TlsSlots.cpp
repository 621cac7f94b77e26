/*
 * Maps thread-local slots onto pthread keys, using each key's value directly as the slot index. A
 * failure's errno becomes the calling thread's last Windows error.
 */
#include "platform/TlsSlots.h"

#include <pthread.h>

#include "platform/ErrnoMap.h"
#include "platform/WindowsError.h"

// The key is handed out as a 32-bit index, so it must fit in one.
static_assert(sizeof(pthread_key_t) <= sizeof(std::uint32_t));

std::uint32_t PlatformTlsAlloc() {
  pthread_key_t key;
  // No destructor: values are disposed of by the system's own thread-exit callbacks.
  const int err = ::pthread_key_create(&key, nullptr);
  if (err != 0) {
    SetLastWindowsErrorFromErrno(err);
    return kTlsOutOfIndexes;
  }
  return static_cast<std::uint32_t>(key);
}

bool PlatformTlsFree(std::uint32_t index) {
  const int err = ::pthread_key_delete(static_cast<pthread_key_t>(index));
  if (err != 0) SetLastWindowsErrorFromErrno(err);
  return err == 0;
}

void* PlatformTlsGetValue(std::uint32_t index) {
  // pthread_getspecific reports no error, so every call clears the last error to 0.
  SetLastWindowsError(0);
  return ::pthread_getspecific(static_cast<pthread_key_t>(index));
}

bool PlatformTlsSetValue(std::uint32_t index, void* value) {
  const int err = ::pthread_setspecific(static_cast<pthread_key_t>(index), value);
  if (err != 0) SetLastWindowsErrorFromErrno(err);
  return err == 0;
}
