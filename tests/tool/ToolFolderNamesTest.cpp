#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ToolRunner.h"
#include "history/RequestDocument.h"
#include "platform/FileLocation.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// What another user of the tool folder can leave under a name the tool opens there.
enum class Planted { LinkToFile, DanglingLink, Pipe };

// Names the tool opens in its folder, each with a run that opens it and the bytes of a file outside
// that a link there leads to.
struct NameCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string outsideBytes;
  // Text a run must never show: the file a link leads to was taken for the tool's own.
  const char* takenForOwn;
  // Whether the run ends 1 naming the entry as what it is (a database's side names are looked at
  // before the database is opened).
  bool refusedByName = false;
};

std::string RequestOfOneUnreachableSite() {
  TempDir dir;
  OstrelRequest request;
  request.Sites[AutoUString<UTF8>(LiteralRange("http://127.0.0.1:1/cgi-bin/qxgather/alpha"))] = 1;
  WriteRequestFile(FileLocation(dir / "request.xml"), request);
  return ReadWholeFile(dir / "request.xml");
}

// A link or a pipe under a name the tool opens in its folder is never opened as the file it leads
// to: nothing outside the folder is written or made, the file a link leads to is never taken for the
// tool's own, and no run waits on a pipe.
TEST(ToolFolderNames, ALinkOrAPipeUnderANameTheToolOpensChangesNothingOutsideAndNeverBlocks) {
  const NameCase kNames[] = {
      {"OstrelDebugOut.txt", {"-status", "-debug"}, "precious", nullptr},
      {"Ostrel.db", {"-status"}, "", nullptr},
      {"OstrelCache.db", {"-download", "-file", "list.txt"}, "", nullptr},
      {"OstrelRequest.xml", {"-cligather", "-no-usehttps"}, RequestOfOneUnreachableSite(), "Gathering"},
      // SQLite looks for a journal left by a crashed run before it reads a database.
      {"Ostrel.db-journal", {"-status"}, "", nullptr, true},
      {"Ostrel.db-wal", {"-resync"}, "", nullptr, true},
      {"Ostrel.db-shm", {"-site", "list.txt", "-no-usehttps"}, "", nullptr, true},
      {"OstrelCache.db-journal", {"-download", "-file", "list.txt"}, "", nullptr, true},
  };
  const Planted kPlanted[] = {Planted::LinkToFile, Planted::DanglingLink, Planted::Pipe};
  for (const NameCase& c : kNames) {
    for (const Planted planted : kPlanted) {
      SCOPED_TRACE(std::string(c.name) + (planted == Planted::LinkToFile     ? ": link to a file outside"
                                          : planted == Planted::DanglingLink ? ": link to a missing file outside"
                                                                             : ": pipe"));
      ToolFolder tool;
      TempDir outside;
      WriteHistoryWithOneSite(tool);
      WriteWholeFile(tool.Path("list.txt"), "# nothing to fetch\r\n");
      if (std::string(c.name) == "Ostrel.db") fs::remove(tool.Path("Ostrel.db"));
      const fs::path victim = outside / "victim";
      const fs::path missing = outside / "missing";
      WriteWholeFile(victim, c.outsideBytes);
      const std::string entry = tool.Path(c.name);
      if (planted == Planted::LinkToFile) fs::create_symlink(victim, entry);
      if (planted == Planted::DanglingLink) fs::create_symlink(missing, entry);
      if (planted == Planted::Pipe) {
        ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
      }

      const std::optional<ToolRunResult> run = RunWithin(tool, c.arguments, std::chrono::seconds(90));
      ASSERT_TRUE(run.has_value()) << "the run did not end: it waits on " << c.name;
      EXPECT_EQ(ReadWholeFile(victim), c.outsideBytes);
      EXPECT_FALSE(fs::exists(fs::symlink_status(missing))) << "made through the link: " << missing;
      if (c.takenForOwn != nullptr) {
        EXPECT_EQ(run->out.find(c.takenForOwn), std::string::npos) << run->out;
      }
      if (c.refusedByName) {
        const std::string named = "/" + std::string(c.name) + (planted == Planted::Pipe ? " is a pipe, socket or device"
                                                                                        : " is a symbolic link");
        EXPECT_EQ(run->exitCode, 1);
        EXPECT_NE((run->out + run->err).find(named), std::string::npos) << run->out << run->err;
        EXPECT_TRUE(fs::exists(fs::symlink_status(entry))) << "removed: " << entry;
      }
    }
  }
}

}  // namespace
