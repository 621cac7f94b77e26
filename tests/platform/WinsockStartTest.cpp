/*
 * Drives WinsockState through the replaceable WinsockCalls() table, which the fixture points at
 * the static FakeSockets functions and restores after each test. Start calls the start-up
 * function, retries with sliced waits and a stop question when it fails, checks the granted
 * version and counts the protocols the enumeration lists. Cleanup and the destructor undo the
 * start-ups. FakeSockets keeps its settings and counters in statics that outlive a test, so SetUp
 * resets each one first.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/WinsockStart.h"

namespace {

// Stands in for the socket system, counting what is asked of it.
struct FakeSockets {
  // Returned by every Startup call; a nonzero value makes each start-up attempt fail.
  static inline std::int32_t startupResult = 0;
  // Written into the start-up data; a value other than 0x0202 makes Start report another version.
  static inline std::uint16_t grantedVersion = 0x0202;
  static inline int startups = 0;
  static inline int cleanups = 0;
  // Each wait Start asks for, recorded instead of slept.
  static inline std::vector<std::uint32_t> sleeps;
  static inline std::vector<WinsockProtocol> protocols;
  static inline bool enumFails = false;

  static std::int32_t Startup(std::uint16_t, WinsockData* data) {
    ++startups;
    data->version = grantedVersion;
    return startupResult;
  }
  static std::int32_t Cleanup() {
    ++cleanups;
    return 0;
  }
  // The count is set before the capacity check, so a caller told kWSAENOBUFS learns how much room
  // to make; enumFails fails before any count is given.
  static std::int32_t Enum(WinsockProtocol* out, std::int32_t capacity, std::int32_t* count) {
    if (enumFails) return 10022;
    *count = static_cast<std::int32_t>(protocols.size());
    if (capacity < *count) return kWSAENOBUFS;
    for (std::size_t i = 0; i < protocols.size(); ++i) out[i] = protocols[i];
    return 0;
  }
  static void Sleep(std::uint32_t ms) { sleeps.push_back(ms); }
};

class WinsockStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = WinsockCalls();
    FakeSockets::startupResult = 0;
    FakeSockets::grantedVersion = 0x0202;
    FakeSockets::startups = FakeSockets::cleanups = 0;
    FakeSockets::sleeps.clear();
    // Family and protocol pairs; by the counts checked below, 2 and 23 count as IPv4 and IPv6, and
    // 6 and 17 as TCP and UDP.
    FakeSockets::protocols = {{2, 6}, {2, 17}, {23, 6}, {23, 17}};
    FakeSockets::enumFails = false;
    WinsockCalls() = WinsockCallTable{&FakeSockets::Startup, &FakeSockets::Cleanup, &FakeSockets::Enum, &FakeSockets::Sleep};
  }
  // Restores the real table so one test cannot leave the fakes installed for the next.
  void TearDown() override { WinsockCalls() = saved_; }
  WinsockCallTable saved_{};
};

TEST_F(WinsockStartTest, ASuccessfulStartCountsTheProtocols) {
  WinsockState state;
  EXPECT_FALSE(state.started);
  EXPECT_TRUE(state.Start(0, 0));
  EXPECT_EQ(FakeSockets::startups, 1);
  EXPECT_EQ(state.state, WinsockState::kStarted);
  EXPECT_EQ(state.startupCount, 1);
  EXPECT_EQ(state.tcpProtocols, 2);
  EXPECT_EQ(state.udpOverIPv6, 1);
  EXPECT_TRUE(state.ipv4Available);
  EXPECT_TRUE(state.ipv6Available);
  EXPECT_TRUE(state.dualStack);

  // The counts are never reset; each start-up gets its own clean-up.
  EXPECT_TRUE(state.Start(0, 0));
  // The second start counts the same two IPv4 entries again, giving 4.
  EXPECT_EQ(state.ipv4Protocols, 4);
  // One Cleanup undoes both start-ups and brings startupCount back to 0.
  state.Cleanup();
  EXPECT_EQ(FakeSockets::cleanups, 2);
  EXPECT_EQ(state.startupCount, 0);
}

TEST_F(WinsockStartTest, FailuresRetriesAndTheStopTest) {
  // Makes every start-up attempt fail.
  FakeSockets::startupResult = 10091;
  const struct {
    const char* label;
    std::int32_t retries, wait;
    bool stop;
    int attempts, stopQuestions;
    std::vector<std::uint32_t> sleeps;
    std::int32_t state;
  } kCases[] = {
      {"no retries: one attempt", 0, 0, false, 1, 0, {}, WinsockState::kStarting},
      {"stop at the first wait", 2, 1000, true, 1, 1, {}, WinsockState::kAbandoned},
      {"waits in slices of 250 ms", 2, 600, false, 3, 6, {250, 250, 100, 250, 250, 100}, WinsockState::kStarting},
  };
  // With 2 retries and a wait of 600, each of the two waits is cut into 250, 250 and 100 ms with a
  // stop question before each slice, giving 3 attempts and 6 questions; a stop answer at the first
  // question ends Start before any sleep, in kAbandoned.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    FakeSockets::startups = 0;
    FakeSockets::sleeps.clear();
    int questions = 0;
    WinsockState state;
    EXPECT_FALSE(state.Start(c.retries, c.wait, [&] {
      ++questions;
      return c.stop;
    }));
    EXPECT_EQ(FakeSockets::startups, c.attempts);
    EXPECT_EQ(questions, c.stopQuestions);
    EXPECT_EQ(FakeSockets::sleeps, c.sleeps);
    EXPECT_EQ(state.state, c.state);
    // The result of the last failed attempt is kept.
    EXPECT_EQ(state.lastStartupResult, 10091);
    EXPECT_EQ(state.startupCount, 0);
    EXPECT_EQ(state.ipv4Protocols, 2);  // counted whether or not the start-up succeeded
  }
}

TEST_F(WinsockStartTest, AnotherVersionIsNotAStart) {
  // Granted a version other than the one asked for.
  FakeSockets::grantedVersion = 0x0101;
  {
    WinsockState state;
    EXPECT_FALSE(state.Start(0, 0));
    EXPECT_EQ(state.state, WinsockState::kOtherVersion);
    EXPECT_EQ(state.lastStartupResult, kWSAVERNOTSUPPORTED);
    EXPECT_EQ(state.startupCount, 0);
  }
  // The start-up that granted the wrong version was still cleaned up, once.
  EXPECT_EQ(FakeSockets::cleanups, 1);
}

TEST_F(WinsockStartTest, FamiliesTheMachineLacks) {
  FakeSockets::protocols = {{2, 6}, {2, 17}};
  WinsockState withoutIPv6;
  withoutIPv6.Start(0, 0);
  EXPECT_TRUE(withoutIPv6.ipv4Available);
  EXPECT_FALSE(withoutIPv6.ipv6Available);
  EXPECT_FALSE(withoutIPv6.dualStack);

  FakeSockets::enumFails = true;
  WinsockState unknown;
  // A failed enumeration does not fail the start-up; the counts stay at 0.
  EXPECT_TRUE(unknown.Start(0, 0));
  EXPECT_EQ(unknown.tcpProtocols, 0);
  EXPECT_FALSE(unknown.ipv4Available);
}

TEST_F(WinsockStartTest, TheDestructorCleansUpAndTheRealSystemStarts) {
  {
    // Constructed with true, the state starts at once, and leaving the scope cleans up.
    WinsockState state(true);
    EXPECT_TRUE(state.started);
  }
  EXPECT_EQ(FakeSockets::cleanups, 1);

  // Back on the real socket system, which must grant the version and list at least one TCP over
  // IPv4 protocol for this to pass.
  WinsockCalls() = saved_;
  WinsockState real;
  EXPECT_TRUE(real.Start(0, 0));
  EXPECT_TRUE(real.ipv4Available);
  EXPECT_GE(real.tcpOverIPv4, 1);
}

}  // namespace
