#pragma once

#include <cstdint>

#include "text/DataStreams.h"

// Receives text split into lines. Offsets are byte positions counted from the first byte after
// Begin. Receive gets bytes of the current line, never a CR or LF, possibly in several pieces (an
// empty line gets none); LineBreak reports the CR, LF or CR LF that ended the line.
class LineReceiver {
 public:
  virtual ~LineReceiver() = default;
  virtual void Begin(std::uint64_t offset) = 0;
  virtual void Receive(const char* begin, const char* end) = 0;
  virtual void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) = 0;
  virtual void End(std::uint64_t offset) = 0;
};

class IgnoreLineReceiver : public LineReceiver {
 public:
  void Begin(std::uint64_t) override {}
  void Receive(const char*, const char*) override {}
  void LineBreak(std::uint64_t, std::uint64_t) override {}
  void End(std::uint64_t) override {}
};

// The process-wide IgnoreLineReceiver; it lives until the process ends.
IgnoreLineReceiver& IgnoreReceiverInstance();

// Splits the bytes it receives into line text and line breaks for a borrowed LineReceiver. A line
// break is CR LF, a lone CR or a lone LF; a CR at the end of a range waits for the next byte, so
// CR LF split across two ranges is still one break. A last line without a break gets none.
class LineMaker : public DataReceiver {
 public:
  LineMaker() = default;
  explicit LineMaker(LineReceiver& target) : target_(&target) {}

  void SetTarget(LineReceiver* target) { target_ = target; }
  LineReceiver* Target() const { return target_; }

  void Begin() override;
  void Receive(const char* begin, const char* end) override;
  void End() override;

 private:
  LineReceiver* target_ = nullptr;
  std::uint64_t position_ = 0;  // bytes reported to the target so far
  bool pendingCR_ = false;
};
