/*
 * Keeps one process-wide reserve, read and set with relaxed atomics, that writes checked by
 * CheckFreeSpaceReserve or FreeSpaceWatch may not eat into.
 */
#include "platform/FreeSpaceReserve.h"

#include <atomic>

#include "platform/FileErrors.h"
#include "platform/FileSystem.h"

namespace {

constexpr std::uint32_t kReserveDiskFullCode = 112;

std::atomic<std::uint64_t> gFreeSpaceReserve{0};

}  // namespace

std::uint64_t FreeSpaceReserve() { return gFreeSpaceReserve.load(std::memory_order_relaxed); }

void SetFreeSpaceReserve(std::uint64_t bytes) { gFreeSpaceReserve.store(bytes, std::memory_order_relaxed); }

void CheckFreeSpaceReserve(const FileLocation& location, std::uint64_t bytes) {
  const std::uint64_t reserve = FreeSpaceReserve();
  const std::uint64_t free = GetFreeDiskSpace(location);
  // The first test keeps free - bytes from wrapping below zero.
  if (bytes > free || free - bytes < reserve) throw DiskFullError(location, kReserveDiskFullCode);
}

void FreeSpaceWatch::Wrote(std::uint64_t bytes) {
  if (FreeSpaceReserve() == 0) return;
  written_ += bytes;
  // nextCheck_ starts at 0, so the first call always checks.
  if (written_ < nextCheck_) return;
  // The whole step ahead is counted, so the check holds until the next one.
  CheckFreeSpaceReserve(location_, kStep);
  nextCheck_ = written_ + kStep;
}
