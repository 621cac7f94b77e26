#include <gtest/gtest.h>

#include <sys/stat.h>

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

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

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

// The earlier response is never deleted first: a run that fails to write the new one, or to move
// it in, leaves the earlier one as it was, and no temporary file.
TEST(ResponseWriterTest, AFailedResponseLeavesTheEarlierOneInPlace) {
  const struct {
    const char* what;
    const char* call;
    int err;
    std::uint32_t code;
  } kCases[] = {
      {"the disk is full while the response is written", "pwrite", ENOSPC, 112},
      {"the new response cannot be moved in", "rename", EACCES, 5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ResponseFolders f;
    WriteWholeFile(f.work + "/archive_1", std::string(200000, 'y'));
    WriteWholeFile(f.out + "/OstrelResponse", "earlier response");
    const ino_t earlier = InodeOf(f.out + "/OstrelResponse");
    try {
      ScopedSyscallFault noWaiting("nanosleep", 1, 0, true);  // the retried move does not wait
      ScopedSyscallFault fault(c.call, 1, c.err, true);
      RunCapturingConsole([&] {
        CreateResponseFile(FileLocation(f.work), FileLocation(f.out + "/OstrelResponse"),
                           NullOr<FileLocation>(FileLocation(f.temp)), false);
      });
      ADD_FAILURE() << "the response must fail";
    } catch (const FileIOError& error) {
      EXPECT_EQ(error.Code(), c.code);
    }
    EXPECT_TRUE(f.Names(f.temp).empty());
    EXPECT_EQ(f.Names(f.out), std::set<std::string>{"OstrelResponse"});
    EXPECT_EQ(ReadWholeFile(f.out + "/OstrelResponse"), "earlier response");
    EXPECT_EQ(InodeOf(f.out + "/OstrelResponse"), earlier) << "the same file, never deleted and written again";
  }
}

// The site-list road keeps the response it replaces, one generation, and says so.
TEST(ResponseWriterTest, AReplacedResponseCanBeKeptAsBackup) {
  ResponseFolders f;
  WriteWholeFile(f.work + "/archive_9", "site nine");
  const std::string response = f.out + "/OstrelResponse";
  const auto write = [&] {
    return RunCapturingConsole([&] {
      CreateResponseFile(FileLocation(f.work), FileLocation(response), NullOr<FileLocation>(FileLocation(f.temp)),
                         false, ReplacedResponse::KeptAsBackup);
    });
  };
  // Nothing to keep on the first run.
  EXPECT_EQ(write(), "\nResponse file OstrelResponse created.\n\n");
  EXPECT_EQ(f.Names(f.out), std::set<std::string>{"OstrelResponse"});

  const std::string first = ReadWholeFile(response);
  WriteWholeFile(f.work + "/archive_10", "site ten");
  EXPECT_EQ(write(),
            "The earlier response is kept as OstrelResponse.bak: import it too if it was not imported yet.\n"
            "\nResponse file OstrelResponse created.\n\n");
  EXPECT_EQ(ReadWholeFile(response + ".bak"), first);
  const std::string second = ReadWholeFile(response);
  EXPECT_NE(second, first);

  // One generation: the next run's backup is the second response. A copy where links cannot be made.
  WriteWholeFile(f.work + "/archive_11", "site eleven");
  {
    ScopedSyscallFault noLinks("link", 1, EPERM, true);
    write();
  }
  EXPECT_EQ(ReadWholeFile(response + ".bak"), second);
  EXPECT_NE(ReadWholeFile(response), second);
  EXPECT_EQ(f.Names(f.out), (std::set<std::string>{"OstrelResponse", "OstrelResponse.bak"}));
  EXPECT_TRUE(f.Names(f.temp).empty());
}
