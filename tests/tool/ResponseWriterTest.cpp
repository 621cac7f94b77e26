#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "platform/FileErrors.h"
#include "platform/FileLocation.h"
#include "platform/SysCalls.h"
#include "support/TempDir.h"
#include "text/Archive.h"
#include "tool/ResponseWriter.h"

namespace fs = std::filesystem;

namespace {

struct ResponseFolders {
  TempDir dir;
  std::string work = dir / "work";
  std::string temp = dir / "temp";
  std::string out = dir / "out";
  ResponseFolders() {
    fs::create_directories(work);
    fs::create_directories(temp);
    fs::create_directories(out);
  }
  std::set<std::string> Names(const std::string& folder) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
  }
};

std::string RunCapturingConsole(const std::function<void()>& run) {
  testing::internal::CaptureStdout();
  try {
    run();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(ResponseWriterTest, PacksTheWorkFolderAndReplacesAStaleResponse) {
  ResponseFolders f;
  WriteWholeFile(f.work + "/archive_123", "first site");
  WriteWholeFile(f.work + "/archive_4567", std::string(70000, 'x'));
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(f.work + "/archive_123", old);
  WriteWholeFile(f.out + "/OstrelResponse", "stale response");

  const auto before = fs::file_time_type::clock::now() - std::chrono::seconds(5);
  const std::string console = RunCapturingConsole([&] {
    CreateResponseFile(FileLocation(f.work), FileLocation(f.out + "/OstrelResponse"),
                       NullOr<FileLocation>(FileLocation(f.temp)), false);
  });
  EXPECT_EQ(console, "\nResponse file OstrelResponse created.\n\n");
  EXPECT_TRUE(f.Names(f.temp).empty()) << "the temporary file was moved, not left behind";
  EXPECT_EQ(f.Names(f.work), (std::set<std::string>{"archive_123", "archive_4567"})) << "work folder untouched";

  const std::string unpacked = f.dir / "unpacked";
  fs::create_directories(unpacked);
  ExtractArchive(FileLocation(f.out + "/OstrelResponse"), FileLocation(unpacked), 0);
  EXPECT_EQ(f.Names(unpacked), (std::set<std::string>{"archive_123", "archive_4567"}));
  EXPECT_EQ(ReadWholeFile(unpacked + "/archive_123"), "first site");
  EXPECT_EQ(ReadWholeFile(unpacked + "/archive_4567"), std::string(70000, 'x'));
  // Entries carry the moment of packing, not the site archives' own times.
  EXPECT_GE(fs::last_write_time(unpacked + "/archive_123"), before);
}

TEST(ResponseWriterTest, EmptyWorkFolderAndVerboseNaming) {
  ResponseFolders f;
  const std::string console = RunCapturingConsole([&] {
    CreateResponseFile(FileLocation(f.work), FileLocation(f.out + "/resp.dat"), NullOr<FileLocation>(), true);
  });
  EXPECT_EQ(console, "Creating resp...\n\nResponse file resp created.\n\n");
  const std::string unpacked = f.dir / "unpacked";
  fs::create_directories(unpacked);
  ExtractArchive(FileLocation(f.out + "/resp.dat"), FileLocation(unpacked), 0);
  EXPECT_TRUE(f.Names(unpacked).empty());
}

TEST(ResponseWriterTest, FullDiskLeavesNeitherResponseNorTemporaryFile) {
  ResponseFolders f;
  WriteWholeFile(f.work + "/archive_1", std::string(200000, 'y'));
  WriteWholeFile(f.out + "/OstrelResponse", "stale response");
  try {
    ScopedSyscallFault fault("pwrite", 1, ENOSPC, true);
    RunCapturingConsole([&] {
      CreateResponseFile(FileLocation(f.work), FileLocation(f.out + "/OstrelResponse"),
                         NullOr<FileLocation>(FileLocation(f.temp)), false);
    });
    ADD_FAILURE() << "a full disk must fail the response";
  } catch (const DiskFullError& error) {
    EXPECT_EQ(error.Code(), 112u);
  }
  EXPECT_TRUE(f.Names(f.temp).empty());
  EXPECT_TRUE(f.Names(f.out).empty()) << "no stale and no half response";
}
