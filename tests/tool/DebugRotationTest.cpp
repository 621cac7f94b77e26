/*
 * Tests RotateDebugOutput on a folder. OstrelDebugOut.txt stays if it was written today; otherwise
 * it moves to OstrelDebugOutYYYYMMDD.txt, named for its local write date and replacing any file of
 * that name. Dated .txt files older than the retention in days are deleted, and a retention of 0
 * deletes none. The helpers set write times through FileItem and build dated names with the local
 * zone offset, as the rotation does.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "foundation/DateTime.h"
#include "foundation/Numerals.h"
#include "platform/FileSystem.h"
#include "support/TempDir.h"
#include "tool/DebugRotation.h"

namespace {

namespace fs = std::filesystem;

// Sets a file's last-write time to the given microseconds since 1970.
void SetWriteTime(const fs::path& path, std::int64_t microseconds) {
  FileItem item(FileLocation(path.string()));
  item.SetWriteTime(microseconds);
}

// For example, a local date of 9 March 2024 gives "OstrelDebugOut20240309.txt", since the month
// and day are padded to two digits.
std::string DatedName(std::int64_t microseconds) {
  const DateTime local(microseconds, GetLocalZoneOffset());
  return "OstrelDebugOut" + FormatUnsigned32(local.date.year, 4).Range().Str() +
         FormatUnsigned32(static_cast<std::uint32_t>(local.date.month), 2).Range().Str() +
         FormatUnsigned32(local.date.day, 2).Range().Str() + ".txt";
}

// One day in microseconds: 86,400 seconds times 1,000,000.
constexpr std::int64_t kDay = 86400000000ll;

TEST(DebugRotation, AFileWrittenTodayStays) {
  TempDir dir;
  WriteWholeFile(dir / "OstrelDebugOut.txt", "today");
  RotateDebugOutput(FileLocation(dir.Path().string()), 10);
  EXPECT_EQ(ReadWholeFile(dir / "OstrelDebugOut.txt"), "today");
  // Exactly one entry remains: no dated copy was made.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

TEST(DebugRotation, AFileOfAnEarlierDayMovesToItsDatedNameReplacingOne) {
  TempDir dir;
  const std::int64_t yesterday = CurrentTimeMicroseconds() - kDay;
  const std::string dated = DatedName(yesterday);
  WriteWholeFile(dir / dated, "older copy");
  WriteWholeFile(dir / "OstrelDebugOut.txt", "yesterday");
  SetWriteTime(dir.Path() / "OstrelDebugOut.txt", yesterday);
  // Retention 0 deletes nothing, so only the move itself is seen.
  RotateDebugOutput(FileLocation(dir.Path().string()), 0);
  EXPECT_FALSE(fs::exists(dir.Path() / "OstrelDebugOut.txt"));
  EXPECT_EQ(ReadWholeFile(dir / dated), "yesterday");
}

TEST(DebugRotation, RetentionDeletesOnlyOldDatedFiles) {
  TempDir dir;
  const std::int64_t now = CurrentTimeMicroseconds();
  const struct {
    const char* name;
    std::int64_t age;
    bool kept;
  } kFiles[] = {
      {"OstrelDebugOut20240307.txt", 3 * kDay, false},
      {"OstrelDebugOut20240308.txt", kDay + 60000000, false},
      {"OstrelDebugOut20240309.txt", kDay - 60000000, true},
      {"OstrelDebugOut20240307.log", 3 * kDay, true},
      {"Other20240307.txt", 3 * kDay, true},
  };
  for (const auto& f : kFiles) {
    WriteWholeFile(dir / f.name, "x");
    SetWriteTime(dir.Path() / f.name, now - f.age);
  }
  RotateDebugOutput(FileLocation(dir.Path().string()), 0);
  for (const auto& f : kFiles) EXPECT_TRUE(fs::exists(dir.Path() / f.name)) << f.name << " with retention 0";
  RotateDebugOutput(FileLocation(dir.Path().string()), 1);
  for (const auto& f : kFiles) EXPECT_EQ(fs::exists(dir.Path() / f.name), f.kept) << f.name;
}

}  // namespace
