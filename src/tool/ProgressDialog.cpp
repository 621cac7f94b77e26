/*
 * Draws a status line and a bar on a terminal while a worker thread runs, and turns keys into a
 * result that ends the dialog. The worker's Progress and SetStatusText only store values under
 * pendingLock_ and post a wake-up. RunModalLoop on the main thread waits on the window, copies the
 * pending values in HandleMessages and redraws. ShowModeless makes the window on first use, and
 * every main-thread setter calls it first.
 */
#include "tool/ProgressDialog.h"

#include "platform/TerminalDialog.h"

namespace {

// Each wait on the window lasts at most this long; a wait that times out advances only a marquee,
// by one tick.
constexpr int kDialogTickMs = 100;
constexpr int kDialogStdin = 0;
constexpr int kDialogStderr = 2;

}  // namespace

CProgressStatusDialog::CProgressStatusDialog(TextRange title, void* owner)
    : CProgressStatusDialog(title, owner, kDialogStdin, kDialogStderr) {}

CProgressStatusDialog::CProgressStatusDialog(TextRange title, void* owner, int inputFd, int outputFd)
    : owner_(owner), inputFd_(inputFd), outputFd_(outputFd), title_(title) {}

CProgressStatusDialog::~CProgressStatusDialog() = default;

void CProgressStatusDialog::ShowModeless() {
  if (created_) return;
  (void)owner_;  // a terminal has no owner window to disable
  auto window = std::make_unique<TerminalDialogWindow>(inputFd_, outputFd_);
  std::lock_guard guard(pendingLock_);
  window_ = std::move(window);
  created_ = true;
  // A status stored before the window existed is shown from the start; a stored progress when the
  // loop first handles its messages.
  statusShown_ = pendingStatus_;
  // Posting wakes the loop, so HandleMessages reads a progress that was stored before the window
  // existed.
  window_->Post();
}

void CProgressStatusDialog::ShowWithMarquee() {
  ShowModeless();
  marquee_ = true;
  Redraw();
}

void CProgressStatusDialog::Progress(double fraction) {
  std::lock_guard guard(pendingLock_);
  pendingProgress_ = fraction;
  progressPosted_ = true;
  if (created_) window_->Post();
}

void CProgressStatusDialog::SetStatusText(TextRange text) {
  std::lock_guard guard(pendingLock_);
  pendingStatus_.Assign(text);
  if (created_) window_->Post();
}

void CProgressStatusDialog::SetProgressPosition(std::int32_t position) {
  ShowModeless();
  position_ = position;
  Redraw();
}

void CProgressStatusDialog::SetProgressRange(std::int32_t low, std::int32_t high) {
  ShowModeless();
  low_ = low;
  high_ = high;
}

void CProgressStatusDialog::SetProgressStep(std::int32_t step) {
  ShowModeless();
  step_ = step;
}

void CProgressStatusDialog::StepProgress() {
  ShowModeless();
  position_ += step_;
  // Past the high end the position wraps from low: with low 0, high 100 and step 30, a position of
  // 90 becomes 120, then 20.
  if (position_ > high_) position_ = low_ + (position_ - high_);
  HandleMessages();
  Redraw();
}

void CProgressStatusDialog::HandleMessages() {
  double progress = 0;
  bool progressPosted = false;
  {
    std::lock_guard guard(pendingLock_);
    statusShown_ = pendingStatus_;
    progress = pendingProgress_;
    progressPosted = progressPosted_;
  }
  // Until a progress is posted, the bar keeps the position that the main thread set.
  if (!progressPosted) return;
  position_ = static_cast<int>(progress * 100);
  if (progress == 1.0) EndDialog(kDialogResultOk);
}

void CProgressStatusDialog::Redraw() {
  if (!created_) return;
  const int span = high_ - low_;
  // Position within the range as a clamped percentage: low 0, high 200 and position 50 give 25; an
  // empty or inverted range gives 0.
  int percent = span > 0 ? (position_ - low_) * 100 / span : 0;
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  window_->Draw(statusShown_.Range_(), marquee_ ? -1 : percent, tick_);
}

void CProgressStatusDialog::EndDialog(int result) {
  // Only the first result counts, so a Cancel after Enter does not change it.
  if (ended_) return;
  ended_ = true;
  result_ = result;
}

void CProgressStatusDialog::OnCancel() {
  interruptor_.RequestStop();
  RequestStop();
  EndDialog(kDialogResultCancel);
}

void CProgressStatusDialog::OnOK() { EndDialog(kDialogResultOk); }

int CProgressStatusDialog::RunModalLoop() {
  ShowModeless();
  HandleMessages();
  Redraw();
  while (!ended_) {
    switch (window_->Wait(kDialogTickMs)) {
      case DialogEvent::Cancel:
        OnCancel();
        break;
      case DialogEvent::Accept:
        OnOK();
        break;
      case DialogEvent::Posted:
        HandleMessages();
        break;
      case DialogEvent::Timeout:
        // Only a marquee moves by itself; a still bar is not drawn again over console lines.
        if (!marquee_) continue;
        ++tick_;
        break;
    }
    // After a cancel the bar is left as last drawn; an OK draws the final state once more.
    if (!ended_ || result_ == kDialogResultOk) Redraw();
  }
  window_->FinishLine();
  return result_;
}
