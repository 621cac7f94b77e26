#pragma once

// The free space that writing content from outside leaves on a volume, so that a hostile or broken
// server fails its own transfer rather than filling the volume that the tool and the system need.

#include <cstdint>

#include "platform/FileLocation.h"

// The process-wide reserve in bytes; 0 (the default) keeps none.
std::uint64_t FreeSpaceReserve();
void SetFreeSpaceReserve(std::uint64_t bytes);

// DiskFullError (code 112) for the location when `bytes` more written there would leave less than
// the reserve free on its volume.
void CheckFreeSpaceReserve(const FileLocation& location, std::uint64_t bytes);

// Follows one stream of writes to a location and checks the reserve before the first byte and
// then at least once per kStep bytes, so the volume never falls more than a step below it.
class FreeSpaceWatch {
 public:
  static constexpr std::uint64_t kStep = 1024 * 1024;

  explicit FreeSpaceWatch(const FileLocation& location) : location_(location) {}
  // Call before the bytes are written.
  void Wrote(std::uint64_t bytes);

 private:
  FileLocation location_;
  std::uint64_t written_ = 0;
  std::uint64_t nextCheck_ = 0;
};
