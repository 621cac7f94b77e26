#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/Cancellation.h"
#include "text/AutoUString.h"

class TerminalDialogWindow;

// The results that end a dialog's modal loop.
inline constexpr int kDialogResultOk = 1;
inline constexpr int kDialogResultCancel = 2;

// The progress dialog of the compatibility mode: a status line and a bar on the terminal, with
// Cancel. It is the operation's progress receiver and status display, and owns its interruptor.
// The worker thread only calls Progress, SetStatusText and the interruptor's Check; they store the
// value under the dialog's lock and wake the main thread, never draw themselves. Everything else
// belongs to the main thread.
class CProgressStatusDialog : public WindowsStatusUpdater, public ProgressReceiver {
 public:
  // On standard input and standard error.
  CProgressStatusDialog(TextRange title, void* owner);
  // On the given descriptors: keys from the input, drawing on the output.
  CProgressStatusDialog(TextRange title, void* owner, int inputFd, int outputFd);
  CProgressStatusDialog(const CProgressStatusDialog&) = delete;
  CProgressStatusDialog& operator=(const CProgressStatusDialog&) = delete;
  ~CProgressStatusDialog() override;

  // The first call makes the dialog's window; later calls do nothing.
  void ShowModeless();
  // Shown with a running marquee instead of a bar position.
  void ShowWithMarquee();

  // Worker side.
  void Progress(double fraction) override;
  void SetStatusText(TextRange text) override;
  void ReportMessage(TextRange) override {}

  // Main thread.
  void SetProgressPosition(std::int32_t position) override;
  void SetProgressRange(std::int32_t low, std::int32_t high) override;
  void SetProgressStep(std::int32_t step) override;
  void StepProgress() override;
  // Runs until a progress of exactly 1.0 or Enter (kDialogResultOk) or Cancel (kDialogResultCancel).
  int RunModalLoop();
  // Esc, Ctrl+C and a stop signal: the interruptor is stopped and the loop ends.
  void OnCancel();
  // Enter: the loop ends and the operation runs on to its end.
  void OnOK();
  bool WindowExists() const { return created_ && !ended_; }

  ThreadInterruptor& Interruptor() { return interruptor_; }
  int Position() const { return position_; }

 private:
  void HandleMessages();
  void Redraw();
  void EndDialog(int result);

  void* owner_;
  int inputFd_;
  int outputFd_;
  bool created_ = false;
  bool ended_ = false;
  int result_ = 0;
  AutoUString<UTF8> title_;
  std::unique_ptr<TerminalDialogWindow> window_;
  // The controls: the status line shown and the bar.
  AutoUString<UTF8> statusShown_;
  int position_ = 0;
  int low_ = 0;
  int high_ = 100;
  int step_ = 1;
  bool marquee_ = false;
  unsigned tick_ = 0;

  std::mutex pendingLock_;
  double pendingProgress_ = 0;
  bool progressPosted_ = false;
  AutoUString<UTF8> pendingStatus_;
  ThreadInterruptor interruptor_;
};
