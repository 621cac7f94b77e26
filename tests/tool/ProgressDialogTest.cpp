/*
 * Tests the progress dialog drawn into a pipe, with a worker thread reporting progress and status
 * while the main thread blocks in RunModalLoop. The loop returns kDialogResultOk once progress
 * reaches 1.0, and kDialogResultCancel after OnCancel or a SIGINT. After either cancel, the
 * dialog's ThreadInterruptor throws StopRequest. PipeDialog owns two pipes, one for keys in and
 * one for drawing out. The RunUnderDialog tests check that the operation's exception reaches the
 * caller and that completion ends the loop.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/Cancellation.h"
#include "platform/StopSignals.h"
#include "tool/CompatibilityMode.h"
#include "tool/ProgressDialog.h"

namespace {

// The dialog drawn into a pipe (no terminal: plain lines) and reading keys from another.
class PipeDialog {
 public:
  PipeDialog() {
    if (::pipe(in_) != 0 || ::pipe(out_) != 0) throw std::runtime_error("pipe");
    // The dialog reads keys from in_[0] and draws into out_[1]; since that is a pipe and not a
    // terminal, it writes whole lines and no carriage returns.
    dialog = std::make_unique<CProgressStatusDialog>(LiteralRange("Morvex Ostrel Tool"), nullptr, in_[0], out_[1]);
  }
  ~PipeDialog() {
    // The dialog goes first, so it never draws into a descriptor closed beneath it.
    dialog.reset();
    for (int fd : {in_[0], in_[1], out_[0], out_[1]})
      if (fd >= 0) ::close(fd);
  }
  // Everything drawn so far, once the dialog is gone.
  std::string Drawn() {
    // Destroying the dialog and then closing the last write end makes read return 0 at the end of
    // the data instead of blocking.
    dialog.reset();
    ::close(out_[1]);
    // Marked -1 so the destructor skips it.
    out_[1] = -1;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out_[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

  std::unique_ptr<CProgressStatusDialog> dialog;

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
};

}  // namespace

TEST(ProgressDialog, OnlyExactlyOneEndsTheLoopAndEarlierStatusIsShown) {
  PipeDialog d;
  d.dialog->SetStatusText(LiteralRange("Processing ostrel request..."));
  d.dialog->SetProgressPosition(0);
  std::thread worker([&] {
    d.dialog->Progress(0.5);
    // 0.999 is shown as 99%, not rounded up to 100%, and the test expects it not to end the loop.
    d.dialog->Progress(0.999);
    // The pauses let the loop draw each state before the next one arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    d.dialog->SetStatusText(LiteralRange("Almost there"));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    d.dialog->Progress(1.0);
  });
  const int result = d.dialog->RunModalLoop();
  worker.join();
  EXPECT_EQ(result, kDialogResultOk);
  EXPECT_EQ(d.dialog->Position(), 100);
  EXPECT_FALSE(d.dialog->Interruptor().IsStopRequested());
  const std::string drawn = d.Drawn();
  // rfind at position 0 checks that the output starts with this text.
  EXPECT_EQ(drawn.rfind("Processing ostrel request...\nProgress: 0%\n", 0), 0u) << drawn;
  EXPECT_NE(drawn.find("Progress: 99%\n"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("Almost there\n"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("Progress: 100%\n"), std::string::npos) << drawn;
  EXPECT_EQ(drawn.find('\r'), std::string::npos) << "a pipe gets plain lines";
}

TEST(ProgressDialog, CancelStopsTheWorkerAtItsNextCheck) {
  PipeDialog d;
  ThreadInterruptor& interruptor = d.dialog->Interruptor();
  EXPECT_NO_THROW(interruptor.Check());
  d.dialog->OnCancel();
  EXPECT_THROW(interruptor.Check(), StopRequest);
  EXPECT_TRUE(d.dialog->IsStopRequested());
  EXPECT_EQ(d.dialog->RunModalLoop(), kDialogResultCancel);
}

TEST(ProgressDialog, AStopSignalIsCancel) {
  bool stopped = false;
  // The scope routes the stop signal to this handler, so the SIGINT below sets the flag instead of
  // ending the test process.
  const StopSignalScope scope([](void* flag) { *static_cast<bool*>(flag) = true; }, &stopped);
  PipeDialog d;
  d.dialog->ShowWithMarquee();
  std::thread worker([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(::getpid(), SIGINT);
  });
  EXPECT_EQ(d.dialog->RunModalLoop(), kDialogResultCancel);
  worker.join();
  EXPECT_THROW(d.dialog->Interruptor().Check(), StopRequest);
}

TEST(ProgressDialog, RunUnderDialogRethrowsTheWorkersFailureAfterTheJoin) {
  PipeDialog d;
  d.dialog->ShowWithMarquee();
  bool ran = false;
  EXPECT_THROW(RunUnderDialog(*d.dialog,
                              [&](ProgressReceiver& progress, Interruptor&) {
                                ProgressSection section(progress);
                                ran = true;
                                throw std::runtime_error("worker failed");
                              }),
               std::runtime_error);
  EXPECT_TRUE(ran);
}

TEST(ProgressDialog, RunUnderDialogEndsWhenTheOperationReportsCompletion) {
  PipeDialog d;
  d.dialog->ShowWithMarquee();
  int steps = 0;
  RunUnderDialog(*d.dialog, [&](ProgressReceiver& progress, Interruptor& interruptor) {
    ProgressSection section(progress);
    for (int i = 1; i <= 4; ++i) {
      interruptor.Check();
      progress.Progress(i / 5.0);
      ++steps;
    }
    // Done reports completion, which ends the modal loop so RunUnderDialog can return.
    section.Done();
  });
  EXPECT_EQ(steps, 4);
}
