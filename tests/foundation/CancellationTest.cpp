/*
 * Exercises the stop and progress helpers. Interruptors throw StopRequest from Check once a stop
 * is requested, and StatusUpdater keeps a stop flag that can be cleared. ProgressSection reports
 * completion (1.0) once, whether it ends through Done or through unwinding. RecordingReceiver logs
 * every report and can be told to throw, to show where such errors escape.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/Cancellation.h"

namespace {

class RecordingReceiver : public ProgressReceiver {
 public:
  void Progress(double fraction) override {
    reports.push_back(fraction);
    if (raise) throw std::runtime_error("display gone");
  }
  std::vector<double> reports;
  bool raise = false;
};

class StatusLineSample : public WindowsStatusUpdater {
 public:
  void ReportMessage(TextRange) override {}
  void SetStatusText(TextRange) override {}
};

}  // namespace

TEST(CancellationTest, NullInterruptorNeverStops) {
  EXPECT_NO_THROW(NullInterruptor().Check());
  Interruptor plain;
  EXPECT_NO_THROW(plain.Check());
}

// Registering StopRequest lets JoinAndRethrow raise the worker's stop under its own type. The
// section's destructor reports 1.0 as the stop unwinds the loop.
TEST(CancellationTest, ThreadInterruptorStopsARunningTask) {
  RegisterExceptionType<StopRequest>();
  ThreadInterruptor interruptor;
  ManualResetEvent started;
  std::atomic<int> checks{0};
  RecordingReceiver progress;
  FunctionInvocation task([&] {
    ProgressSection section(progress);
    started.Set();
    for (;;) {  // a long task: only the stop ends it
      interruptor.Check();
      ++checks;
      std::this_thread::yield();
    }
  });
  task.Start();
  // Waiting for started makes the stop arrive while the loop is running, not before the task
  // begins.
  ASSERT_TRUE(started.Wait(kWaitWithoutLimit));
  interruptor.RequestStop();
  EXPECT_THROW(task.JoinAndRethrow(), StopRequest);
  EXPECT_EQ(progress.reports, std::vector<double>{1.0});
  EXPECT_TRUE(interruptor.IsStopRequested());
}

TEST(CancellationTest, EventInterruptorStopsOnceSignalled) {
  EventInterruptor interruptor;
  EXPECT_NO_THROW(interruptor.Check());
  interruptor.Event().Set();
  EXPECT_THROW(interruptor.Check(), StopRequest);
  EXPECT_EQ(StopRequest().Text().Str(), "class StopRequest");
}

TEST(CancellationTest, StatusUpdaterStopFlag) {
  StatusLineSample updater;
  StatusUpdater& asBase = updater;
  EXPECT_FALSE(asBase.IsStopRequested());
  updater.RequestStop();
  EXPECT_TRUE(asBase.IsStopRequested());
  updater.ClearStopRequest();
  EXPECT_FALSE(asBase.IsStopRequested());
}

TEST(CancellationTest, ProgressSectionReportsCompletionOnce) {
  RecordingReceiver done;
  {
    ProgressSection section(done);
    section.Done();
    section.Done();
  }
  EXPECT_EQ(done.reports, std::vector<double>{1.0});

  RecordingReceiver abandoned;
  try {
    ProgressSection section(abandoned);
    throw std::runtime_error("step failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(abandoned.reports, std::vector<double>{1.0});
}

// Done lets the receiver's exception escape. The destructor, reached here while StopRequest
// unwinds, swallows it, since a throw during unwinding would terminate the process.
TEST(CancellationTest, ProgressSectionRaisesOnlyFromExplicitDone) {
  RecordingReceiver failing;
  failing.raise = true;
  {
    ProgressSection section(failing);
    EXPECT_THROW(section.Done(), std::runtime_error);
  }
  EXPECT_EQ(failing.reports.size(), 1u);
  // The destructor meets the same failure while another exception unwinds: the process goes on.
  try {
    ProgressSection section(failing);
    throw StopRequest();
  } catch (const StopRequest&) {
  }
  EXPECT_EQ(failing.reports.size(), 2u);
  EXPECT_NO_THROW(TheIgnoreProgressReceiver().Progress(0.5));
}
