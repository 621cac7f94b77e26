#pragma once

#include <cstdint>

#include "text/TextRange.h"

// The status display of a long task: texts, a progress bar and the stop test. Only the two text
// operations must be supplied; the bar operations do nothing unless a display shows a bar.
class StatusUpdater {
 public:
  virtual ~StatusUpdater() = default;

  // A message line of the task, such as an error.
  virtual void ReportMessage(TextRange message) = 0;
  virtual void SetStatusText(TextRange text) = 0;

  virtual void SetProgressPosition(std::int32_t) {}
  virtual void SetProgressRange(std::int32_t, std::int32_t) {}
  virtual void SetProgressStep(std::int32_t) {}
  virtual void StepProgress() {}

  virtual bool IsStopRequested() { return false; }
  virtual bool HasFailed() { return false; }
  virtual bool MayContinue() { return true; }
};
