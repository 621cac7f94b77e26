/*
 * Turns byte ranges into line text and line-break events for a LineReceiver, keeping a running
 * byte count so that each break reports the offsets of its one or two bytes.
 */
#include "text/LineMaker.h"

IgnoreLineReceiver& IgnoreReceiverInstance() {
  // Allocated once and never deleted, so it stays usable even during static destruction.
  static IgnoreLineReceiver* const instance = new IgnoreLineReceiver();
  return *instance;
}

void LineMaker::Begin() {
  if (!target_) throw NoDataTarget();
  position_ = 0;
  pendingCR_ = false;
  target_->Begin(0);
}

void LineMaker::Receive(const char* begin, const char* end) {
  if (!target_) throw NoDataTarget();
  const char* p = begin;
  if (p >= end) return;
  if (pendingCR_) {
    pendingCR_ = false;
    // The first byte of this range decides whether the held CR was part of CR LF. For "a\r" then
    // "\nb", the break spans 1 to 3 and "b" starts at 3.
    const std::uint64_t n = *p == '\n' ? 2 : 1;
    target_->LineBreak(position_, position_ + n);
    position_ += n;
    if (n == 2) ++p;
  }
  while (p < end) {
    const char* q = p;
    while (q < end && *q != '\r' && *q != '\n') ++q;
    if (q != p) {
      target_->Receive(p, q);
      position_ += static_cast<std::uint64_t>(q - p);
    }
    if (q == end) return;
    if (*q == '\r') {
      if (q + 1 == end) {
        pendingCR_ = true;
        return;
      }
      const std::uint64_t n = q[1] == '\n' ? 2 : 1;
      target_->LineBreak(position_, position_ + n);
      position_ += n;
      p = q + n;
    } else {
      target_->LineBreak(position_, position_ + 1);
      position_ += 1;
      p = q + 1;
    }
  }
}

void LineMaker::End() {
  if (!target_) throw NoDataTarget();
  if (pendingCR_) {
    pendingCR_ = false;
    target_->LineBreak(position_, position_ + 1);
    position_ += 1;
  }
  // The end offset equals the total number of bytes received.
  return target_->End(position_);
}
