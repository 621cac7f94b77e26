#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <string>

#include "foundation/Exception.h"
#include "text/DataStreams.h"
#include "text/TextRange.h"

// Sends text as Begin, one Receive per chunk of `chunk` bytes (0: the whole text at once), End.
inline void SendInChunks(DataReceiver& receiver, TextRange text, std::size_t chunk) {
  receiver.Begin();
  if (chunk == 0) {
    receiver.Receive(text.begin(), text.end());
  } else {
    for (const char* p = text.begin(); p < text.end(); p += chunk) {
      const char* e = text.end() - p > static_cast<std::ptrdiff_t>(chunk) ? p + chunk : text.end();
      receiver.Receive(p, e);
    }
  }
  receiver.End();
}

// Runs `run(text, chunk)` with the whole text and with one byte per chunk; both must give the same
// outcome, which is returned. `run` gives a description of its result; an exception of the system
// is described by its text ("class ParsingFailure" for a bare one).
template <class Run>
std::string SameOutcomeForEveryChunking(TextRange text, Run run) {
  auto outcome = [&](std::size_t chunk) -> std::string {
    try {
      return run(text, chunk);
    } catch (const DebuggableException& e) {
      return e.what();
    }
  };
  const std::string whole = outcome(0);
  EXPECT_EQ(outcome(1), whole) << "one byte per chunk differs from the whole text";
  return whole;
}

// Sets TZ for the life of the guard and restores the former value.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    hadOld_ = old != nullptr;
    if (old) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool hadOld_ = false;
  std::string old_;
};

// Central European time with daylight saving, spelled out so it needs no zone files.
inline constexpr const char* kDaylightSavingZone = "CET-1CEST,M3.5.0,M10.5.0/3";
