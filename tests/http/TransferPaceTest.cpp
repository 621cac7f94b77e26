#include "http/TransferPace.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One event of a transfer's life, in microseconds since it began: bytes moved (0 for none), then
// whether it counts as stalled at that moment under a one-second stall time-out.
struct PaceStep {
  std::int64_t at;
  std::uint64_t moved;
  bool touch;
  bool stalled;
};

TEST(TransferPace, StallAndSpeedFloorOverTimelines) {
  constexpr std::int64_t kSecond = 1000000;
  const struct {
    const char* name;
    std::vector<PaceStep> steps;
  } kCases[] = {
      {"silent peer", {{kSecond / 2, 0, false, false}, {kSecond, 0, false, false}, {kSecond + 1, 0, false, true}}},
      {"waiting for the first byte is the stall timer's alone",
       {{900000, 0, true, false}, {1800000, 0, false, false}, {1900001, 0, false, true}}},
      {"trickle: a byte every 100 ms",
       {{100000, 1, false, false}, {600000, 1, false, false}, {1000000, 1, false, false}, {1100000, 1, false, true}}},
      {"thrown-away bytes are no progress",
       {{100000, 2000, false, false}, {600000, 0, false, false}, {1100000, 0, false, false}, {1100001, 0, false, true}}},
      // A window that kept the floor closes; the next one is judged on its own bytes.
      {"fast, then trickling",
       {{10, 5000, false, false}, {kSecond + 10, 1, false, false}, {kSecond + 500000, 1, false, false},
        {2 * kSecond + 10, 1, false, true}}},
      {"steady 2 KiB per second",
       {{10, 2048, false, false}, {kSecond + 10, 2048, false, false}, {2 * kSecond + 10, 2048, false, false},
        {3 * kSecond + 10, 2048, false, false}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TransferPace pace;
    pace.Restart(0);
    for (const PaceStep& step : c.steps) {
      SCOPED_TRACE(step.at);
      if (step.moved != 0) pace.Moved(step.moved, step.at);
      if (step.touch) pace.Touch(step.at);
      EXPECT_EQ(pace.Stalled(step.at, kSecond), step.stalled);
    }
  }
  // No stall time-out: nothing ever stalls.
  TransferPace unbounded;
  unbounded.Restart(0);
  EXPECT_FALSE(unbounded.Stalled(1000 * kSecond, 0));
}

}  // namespace
