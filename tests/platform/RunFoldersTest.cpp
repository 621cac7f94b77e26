#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "PlatformTestFolder.h"
#include "platform/RunFolders.h"
#include "platform/SysCalls.h"
#include "support/FolderHolderProcess.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

using RunFoldersTest = PlatformTestFolder;

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::string NameOf(const std::string& path) { return fs::path(path).filename().string(); }

std::string FirstLineOf(const std::string& path) {
  const std::string text = ReadWholeFile(path);
  return text.substr(0, text.find('\n'));
}

// This process as the system names it: host, boot, PID namespace.
std::string HostName() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}
std::string BootId() { return FirstLineOf("/proc/sys/kernel/random/boot_id"); }
std::string PidNamespace() {
  const std::string link = fs::read_symlink("/proc/self/ns/pid").string();  // "pid:[4026531836]"
  return link.substr(5, link.size() - 6);
}

// The start time of a process (field 22 of /proc/PID/stat, counted from the id as field 1).
std::string StartTimeOf(pid_t pid) {
  const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> fields = {std::to_string(pid), stat.substr(stat.find('('), stat.rfind(')') + 1)};
  std::string rest = stat.substr(stat.rfind(')') + 2);
  for (std::size_t at = 0; at < rest.size();) {
    const std::size_t end = rest.find_first_of(" \n", at);
    fields.push_back(rest.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return fields.at(21);
}

// The id of a process that has ended (and was reaped).
pid_t EndedProcess() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

}  // namespace

TEST_F(RunFoldersTest, ARunFolderIsNamedByItsKindAndGoesWithEverythingInIt) {
  std::string made;
  {
    const RunFolder run(root_, LiteralRange("exchange"));
    made = SystemPathOf(run.Folder());
    EXPECT_EQ(fs::path(made).parent_path(), fs::path(SystemPathOf(root_)));
    const std::string name = NameOf(made);
    EXPECT_TRUE(name.starts_with("temp-ostrel-exchange-")) << name;
    EXPECT_EQ(name.size(), std::string("temp-ostrel-exchange-").size() + 6) << name;
    // The run works in a folder of its own inside, apart from the run's mark.
    const std::string work = SystemPathOf(run.Location());
    EXPECT_EQ(fs::path(work).parent_path(), fs::path(made));
    EXPECT_TRUE(fs::is_empty(work));
    fs::create_directories(work + "/site");
    WriteWholeFile(work + "/site/a.bin", "bytes");
  }
  EXPECT_FALSE(fs::exists(made));
}

// Runs of the tool share a temporary folder: only the folders of a kind that no live run holds are
// taken, whichever process made them; nothing that merely looks like one is.
TEST_F(RunFoldersTest, OnlyLeftoversOfTheKindThatNoLiveRunHoldsAreRemoved) {
  const std::string base = SystemPathOf(root_);
  const RunFolder own(root_, LiteralRange("exchange"));
  FolderHolderProcess live = FolderHolderProcess::RunFolderIn(base, "exchange");
  FolderHolderProcess killed = FolderHolderProcess::RunFolderIn(base, "exchange");
  WriteWholeFile(killed.Path() + "/partial", "what the killed run wrote");
  killed.Kill();
  FolderHolderProcess killedOtherKind = FolderHolderProcess::RunFolderIn(base, "import");
  killedOtherKind.Kill();
  // Names the tool never makes, a file and a link in a run folder's name, and the folder the link
  // points at.
  for (const char* name : {"temp-ostrel-exchange-abc12", "temp-ostrel-exchange-abc1234", "temp-ostrel-exchange-ab-123",
                           "temp-ostrel-Exchange-abc123", "temXk2j9a", "templates"})
    fs::create_directory(base + "/" + name);
  // A folder of the user's named exactly as a run folder, without the mark a run folder carries.
  fs::create_directory(base + "/temp-ostrel-exchange-mine01");
  WriteText("temp-ostrel-exchange-mine01/notes", "mine");
  WriteText("temp-ostrel-exchange-file01", "a file");
  fs::create_directory(base + "/elsewhere");
  WriteText("elsewhere/precious", "p");
  fs::create_directory_symlink(base + "/elsewhere", base + "/temp-ostrel-exchange-link01");

  const std::set<std::string> before = Names(base);
  ASSERT_TRUE(before.count(NameOf(killed.Path())) != 0);
  EXPECT_EQ(RemoveLeftoverRunFolders(root_, LiteralRange("exchange")), 1u);
  std::set<std::string> expected = before;
  expected.erase(NameOf(killed.Path()));
  EXPECT_EQ(Names(base), expected);
  EXPECT_EQ(ReadText("elsewhere/precious"), "p");

  // A live run that ends removes its own folder.
  live.End();
  EXPECT_FALSE(fs::exists(live.Path()));
  EXPECT_EQ(RemoveLeftoverRunFolders(root_, LiteralRange("exchange")), 0u);
  EXPECT_TRUE(fs::exists(SystemPathOf(own.Location())));
  // A run of the other kind takes its kind's leftover as it makes its own folder.
  ASSERT_TRUE(fs::exists(killedOtherKind.Path()));
  const RunFolder import(root_, LiteralRange("import"));
  EXPECT_FALSE(fs::exists(killedOtherKind.Path()));
}

// The moment between making a folder and locking it: another run's removal may take the new folder
// then. The run makes another one instead of working unheld in a folder that is being removed.
TEST_F(RunFoldersTest, ANewFolderTakenByAnotherRunsRemovalIsMadeAgain) {
  std::string made;
  {
    const ScopedSyscallFault taken("flock", 1, EWOULDBLOCK);
    const RunFolder run(root_, LiteralRange("sitelist"));
    made = SystemPathOf(run.Folder());
    EXPECT_EQ(taken.Calls(), 2);
    // The folder lost, still empty as it was made, went at once; this run's stays.
    EXPECT_EQ(Names(SystemPathOf(root_)), std::set<std::string>{NameOf(made)});
    EXPECT_EQ(RemoveLeftoverRunFolders(root_, LiteralRange("sitelist")), 0u);
    EXPECT_TRUE(fs::exists(made));
  }
  EXPECT_TRUE(Names(SystemPathOf(root_)).empty());
}

// A file system that cannot lock: no run can tell a live folder from a leftover there, so none is
// removed, and the run still works in its folder.
TEST_F(RunFoldersTest, WithoutLocksNothingIsTakenForALeftover) {
  for (const int err : {ENOLCK, EOPNOTSUPP, EINVAL}) {
    SCOPED_TRACE(err);
    const ScopedSyscallFault noLocks("flock", 1, err, true);
    const RunFolder run(root_, LiteralRange("import"));
    EXPECT_FALSE(run.Locked());
    fs::create_directory(Path("temp-ostrel-import-dead01"));
    EXPECT_EQ(RemoveLeftoverRunFolders(root_, LiteralRange("import")), 0u);
    EXPECT_TRUE(fs::exists(SystemPathOf(run.Location())));
    fs::remove(Path("temp-ostrel-import-dead01"));
  }
}

// A run that could not lock its folder (the lock failed, or the file system has none) is told from a
// leftover by its mark alone: its folder goes only once its run is proven dead. A run that cannot
// lock takes only proven-dead runs' folders too. Every removal is reported.
TEST_F(RunFoldersTest, AFolderOfARunThatCannotLockGoesOnlyOnceItsRunIsDead) {
  static std::vector<std::string> reported;
  SetLeftoverRemovalReport([](const FileLocation& removed) { reported.push_back(NameOf(SystemPathOf(removed))); });
  const std::string base = SystemPathOf(root_);
  FolderHolderProcess liveUnlocked = FolderHolderProcess::UnlockedRunFolderIn(base, "import");
  std::string own;
  {
    std::optional<RunFolder> run;
    {
      const ScopedSyscallFault noLock("flock", 1, ENOLCK, true);
      run.emplace(root_, LiteralRange("import"));
    }
    own = SystemPathOf(run->Folder());
    EXPECT_FALSE(run->Locked());
    for (const bool canLock : {true, false}) {
      SCOPED_TRACE(canLock ? "a run that can lock looks" : "a run without locks looks");
      FolderHolderProcess deadUnlocked = FolderHolderProcess::UnlockedRunFolderIn(base, "import");
      FolderHolderProcess deadLocked = FolderHolderProcess::RunFolderIn(base, "import");
      deadUnlocked.Kill();
      deadLocked.Kill();
      const std::set<std::string> dead = {NameOf(deadUnlocked.Path()), NameOf(deadLocked.Path())};
      std::set<std::string> expected = Names(base);
      for (const std::string& name : dead) expected.erase(name);
      reported.clear();
      {
        std::optional<ScopedSyscallFault> noLocks;
        if (!canLock) noLocks.emplace("flock", 1, ENOLCK, true);
        EXPECT_EQ(RemoveLeftoverRunFolders(root_, LiteralRange("import")), 2u);
      }
      EXPECT_EQ(Names(base), expected);
      EXPECT_EQ(std::set<std::string>(reported.begin(), reported.end()), dead);
    }
    EXPECT_TRUE(fs::exists(own));
    EXPECT_TRUE(fs::exists(liveUnlocked.Path()));
  }
  SetLeftoverRemovalReport(nullptr);
  EXPECT_FALSE(fs::exists(own));
}

// Folders marked as run folders by hand, each unlocked (its lock looks free, as through another view
// of a shared folder) while its mark says its run held the lock. Only the runs proven dead go: on
// this host another boot, or this host, boot and PID namespace with no process of the id and start
// time. What cannot be proven (another host, another PID namespace, a mark of an earlier build
// without its namespace, a start time not known) stays and is named once; the folder of a live run
// stays unnamed, and a mark without the tool's title is no mark.
TEST_F(RunFoldersTest, OnlyRunsProvenDeadLoseTheirFolders) {
  static std::vector<std::string> removed;
  static std::vector<std::string> kept;
  removed.clear();
  kept.clear();
  SetLeftoverRemovalReport([](const FileLocation& folder) { removed.push_back(NameOf(SystemPathOf(folder))); });
  SetLeftoverKeptReport([](const FileLocation& folder) { kept.push_back(NameOf(SystemPathOf(folder))); });
  const std::string host = HostName();
  const std::string boot = BootId();
  const std::string otherBoot = boot == "0d3c52f5-7d8e-4c3a-9c1b-2f6e0a4b8d17" ? "1" + boot.substr(1)
                                                                                : "0d3c52f5-7d8e-4c3a-9c1b-2f6e0a4b8d17";
  const std::string ns = PidNamespace();
  const std::string live = std::to_string(::getpid());
  const std::string liveStart = StartTimeOf(::getpid());
  const std::string ended = std::to_string(EndedProcess());
  // A start time that no wrong field of this process's /proc stat may give by chance.
  const std::string otherStart = std::to_string(std::stoull(liveStart) + 1);
  ASSERT_FALSE(host.empty());
  const auto mark = [](const std::string& h, const std::string& b, const std::string& n, const std::string& pid,
                       const std::string& start) {
    return "Ostrel Tool run folder\nhost=" + h + "\nboot=" + b + "\npidns=" + n + "\npid=" + pid + "\nstart=" +
           start + "\nlock=held\n";
  };
  const auto earlierMark = [](const std::string& h, const std::string& b, const std::string& pid) {
    return "Ostrel Tool run folder\nhost=" + h + "\nboot=" + b + "\npid=" + pid + "\nstart=1\nlock=held\n";
  };
  enum Outcome { Removed, KeptNamed, KeptSilent };
  const struct {
    const char* name;
    std::string mark;
    Outcome outcome;
  } kRows[] = {
      {"live01", mark(host, boot, ns, live, liveStart), KeptSilent},
      {"reuse1", mark(host, boot, ns, live, otherStart), Removed},
      {"ended1", mark(host, boot, ns, ended, "1"), Removed},
      {"reboot", mark(host, otherBoot, ns, live, liveStart), Removed},
      {"host01", mark(host + "-other", otherBoot, ns, ended, "1"), KeptNamed},
      {"host02", mark(host + "-other", boot, ns, ended, "1"), KeptNamed},
      {"pidns1", mark(host, boot, ns + "1", ended, "1"), KeptNamed},
      {"nostrt", mark(host, boot, ns, live, ""), KeptNamed},
      {"early1", earlierMark(host, boot, ended), KeptNamed},
      {"early2", earlierMark(host, otherBoot, ended), Removed},
      {"title1", "Ostrel Tool run folders" + mark(host, boot, ns, ended, "1").substr(22), KeptSilent},
      {"title2", mark(host, boot, ns, ended, "1").substr(23), KeptSilent},
  };
  std::vector<std::string> expectRemoved;
  std::vector<std::string> expectKept;
  for (const auto& row : kRows) {
    const std::string folder = "temp-ostrel-check-" + std::string(row.name);
    fs::create_directories(Path(folder + "/work"));
    WriteText(folder + "/mark", row.mark);
    if (row.outcome == Removed) expectRemoved.push_back(folder);
    if (row.outcome == KeptNamed) expectKept.push_back(folder);
  }
  // Looked at twice: each folder that stays is named once.
  EXPECT_EQ(RemoveLeftoverRunFolders(root_, LiteralRange("check")), expectRemoved.size());
  EXPECT_EQ(RemoveLeftoverRunFolders(root_, LiteralRange("check")), 0u);
  SetLeftoverRemovalReport(nullptr);
  SetLeftoverKeptReport(nullptr);
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Exists("temp-ostrel-check-" + std::string(row.name)), row.outcome != Removed);
  }
  std::sort(removed.begin(), removed.end());
  std::sort(kept.begin(), kept.end());
  std::sort(expectRemoved.begin(), expectRemoved.end());
  std::sort(expectKept.begin(), expectKept.end());
  EXPECT_EQ(removed, expectRemoved);
  EXPECT_EQ(kept, expectKept);
}
