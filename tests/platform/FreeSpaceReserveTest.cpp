#include <gtest/gtest.h>

#include "platform/FileErrors.h"
#include "platform/FileSystem.h"
#include "platform/FreeSpaceReserve.h"
#include "support/TempDir.h"

namespace {

struct ScopedReserve {
  explicit ScopedReserve(std::uint64_t bytes) { SetFreeSpaceReserve(bytes); }
  ~ScopedReserve() { SetFreeSpaceReserve(0); }
};

}  // namespace

TEST(FreeSpaceReserveTest, ChecksKeepTheReserveFreeAndNoneByDefault) {
  TempDir dir;
  const FileLocation file(dir / "download.bin");
  const std::uint64_t free = GetFreeDiskSpace(file);
  ASSERT_GT(free, 64u << 20);
  EXPECT_EQ(FreeSpaceReserve(), 0u);
  CheckFreeSpaceReserve(file, 1 << 20);
  EXPECT_THROW(CheckFreeSpaceReserve(file, free + (1ull << 30)), DiskFullError);
  FreeSpaceWatch unwatched(file);
  unwatched.Wrote(free + (1ull << 30));  // no reserve: nothing is checked

  // Another writer may take or free space meanwhile: a margin of 16 MiB either way.
  ScopedReserve reserve(free - (32u << 20));
  CheckFreeSpaceReserve(file, 1 << 20);
  try {
    CheckFreeSpaceReserve(file, 64u << 20);
    ADD_FAILURE() << "no exception";
  } catch (const DiskFullError& error) {
    EXPECT_EQ(error.Code(), 112u);
    EXPECT_NE(error.Text().Str().find("There is not enough space on the disk."), std::string::npos);
  }
  FreeSpaceWatch watch(file);
  watch.Wrote(4096);  // checked, a step ahead: within the reserve
  SetFreeSpaceReserve(free + (1ull << 30));
  watch.Wrote(4096);  // not checked again before a step was written
  EXPECT_THROW(watch.Wrote(FreeSpaceWatch::kStep), DiskFullError);
  FreeSpaceWatch fresh(file);
  EXPECT_THROW(fresh.Wrote(1), DiskFullError);
}
