/*
 * Wraps pthread and sched calls: names the calling thread, reads its name back and counts the
 * processors it may run on.
 */
#include "platform/ThreadPlatform.h"

#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <thread>

namespace {
constexpr std::size_t kThreadPlatformNameMax = 15;  // the kernel's limit, without the NUL
}  // namespace

void PlatformSetCurrentThreadName(const char* name) {
  if (!name) return;
  char cut[kThreadPlatformNameMax + 1];
  std::size_t length = std::strlen(name);
  if (length > kThreadPlatformNameMax) {
    length = kThreadPlatformNameMax;
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(cut, name, length);
  cut[length] = '\0';
  // Naming is a debugging aid: a refusal changes nothing else, so it is not reported.
  (void)pthread_setname_np(pthread_self(), cut);
}

void PlatformGetCurrentThreadName(char* buffer, std::uint32_t size) {
  if (!buffer || size == 0) return;
  // A failed read leaves an empty string rather than whatever the call wrote.
  if (pthread_getname_np(pthread_self(), buffer, size) != 0) buffer[0] = '\0';
}

unsigned PlatformUsableProcessorCount() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
    const int count = CPU_COUNT(&mask);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // hardware_concurrency may answer 0, hence the floor of 1.
  const unsigned online = std::thread::hardware_concurrency();
  return online > 0 ? online : 1;
}
