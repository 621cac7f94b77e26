#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// The machine id and time namespace that the run folders of this process are told, in place of the
// system's, for as long as it lives: the files are read through the table of system calls.
class ScopedComputer {
 public:
  ScopedComputer(const std::string& folder, const std::string& machineId, const std::string& timeNamespace)
      : realOpenat_(SysCalls().openat), realReadlink_(SysCalls().readlink) {
    machineIdFile_ = folder + "/machine-id";
    WriteWholeFile(machineIdFile_, machineId + "\n");
    timeLink_ = "time:[" + timeNamespace + "]";
    SysCalls().openat = [](int dirFd, const char* name, int flags, mode_t mode) {
      if (std::strcmp(name, "/etc/machine-id") == 0) name = machineIdFile_.c_str();
      return realOpenatOf_(dirFd, name, flags, mode);
    };
    SysCalls().readlink = [](const char* path, char* buffer, size_t size) -> ssize_t {
      if (std::strcmp(path, "/proc/self/ns/time") != 0) return realReadlinkOf_(path, buffer, size);
      const std::size_t n = std::min(size, timeLink_.size());
      std::memcpy(buffer, timeLink_.data(), n);
      return static_cast<ssize_t>(n);
    };
    realOpenatOf_ = realOpenat_;
    realReadlinkOf_ = realReadlink_;
  }
  ScopedComputer(const ScopedComputer&) = delete;
  ScopedComputer& operator=(const ScopedComputer&) = delete;
  ~ScopedComputer() {
    SysCalls().openat = realOpenat_;
    SysCalls().readlink = realReadlink_;
  }

 private:
  decltype(SysCallTable::openat) realOpenat_;
  decltype(SysCallTable::readlink) realReadlink_;
  static inline decltype(SysCallTable::openat) realOpenatOf_ = nullptr;
  static inline decltype(SysCallTable::readlink) realReadlinkOf_ = nullptr;
  static inline std::string machineIdFile_;
  static inline std::string timeLink_;
};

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
  fs::create_directory(Path("system"));
  const std::string machine = "3f0c1d2e4b5a69788796a5b4c3d2e1f0";
  const ScopedComputer computer(Path("system"), machine, "77");
  std::string made;
  {
    const RunFolder run(root_, LiteralRange("exchange"));
    made = SystemPathOf(run.Folder());
    EXPECT_EQ(fs::path(made).parent_path(), fs::path(SystemPathOf(root_)));
    EXPECT_EQ(Names(SystemPathOf(root_)), (std::set<std::string>{"system", NameOf(made)}));
    const std::string name = NameOf(made);
    EXPECT_TRUE(name.starts_with("temp-ostrel-exchange-")) << name;
    EXPECT_EQ(name.size(), std::string("temp-ostrel-exchange-").size() + 6) << name;
    // The run works in a folder of its own inside, apart from the run's mark.
    const std::string work = SystemPathOf(run.Location());
    EXPECT_EQ(fs::path(work).parent_path(), fs::path(made));
    EXPECT_TRUE(fs::is_empty(work));
    // Its mark names this computer and this process's namespaces.
    const std::string mark = ReadWholeFile(made + "/mark");
    EXPECT_TRUE(mark.starts_with("Ostrel Tool run folder\nhost=" + HostName() + "\nmachine=" + machine +
                                 "\nboot=" + BootId() + "\npidns=" + PidNamespace() + "\ntimens=77\npid=" +
                                 std::to_string(::getpid()) + "\n"))
        << mark;
    fs::create_directories(work + "/site");
    WriteWholeFile(work + "/site/a.bin", "bytes");
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(Names(SystemPathOf(root_)), std::set<std::string>{"system"});
}

// Runs of the tool share a temporary folder: only the folders of a kind that no live run holds are
// taken, whichever process made them; nothing that merely looks like one is.
TEST_F(RunFoldersTest, OnlyLeftoversOfTheKindThatNoLiveRunHoldsAreRemoved) {
  static std::vector<std::string> kept;
  kept.clear();
  SetLeftoverKeptReport([](const FileLocation& folder) { kept.push_back(NameOf(SystemPathOf(folder))); });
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
  // Under the name a run folder is made and taken apart under: only an empty "work" and a "mark" that
  // is empty or the start of a mark's text, cut anywhere, are what a run left there; anything else
  // stays and is named.
  const struct {
    const char* name;
    const char* workFile;              // a file in "work", or none
    std::optional<std::string> mark;  // what "mark" holds, or no "mark"
    bool removed;
  } kParts[] = {
      {"mine02", "notes", std::nullopt, false},
      {"mine03", nullptr, std::string(5000, 'm'), false},
      {"mine04", nullptr, "my own notes\n", false},
      {"left01", nullptr, "Ostrel Tool run folder\nhost=", true},
      {"left02", nullptr, "", true},
      {"left03", nullptr, "Ostrel Tool run folder\nhost=h\nmachine=0123456789abcdef0123456789abcdef\nbo", true},
  };
  std::set<std::string> partsKept;
  for (const auto& row : kParts) {
    const std::string folder = "temp-ostrel-exchange-part-" + std::string(row.name);
    fs::create_directories(base + "/" + folder + "/work");
    if (row.workFile != nullptr) WriteText(folder + "/work/" + row.workFile, "mine");
    if (row.mark) WriteText(folder + "/mark", *row.mark);
    if (!row.removed) partsKept.insert(folder);
  }

  const std::set<std::string> before = Names(base);
  ASSERT_TRUE(before.count(NameOf(killed.Path())) != 0);
  EXPECT_EQ(RemoveLeftoverRunFolders(root_, LiteralRange("exchange")), 1u);
  std::set<std::string> expected = before;
  expected.erase(NameOf(killed.Path()));
  for (const auto& row : kParts) {
    if (row.removed) expected.erase("temp-ostrel-exchange-part-" + std::string(row.name));
  }
  EXPECT_EQ(Names(base), expected);
  EXPECT_EQ(ReadText("elsewhere/precious"), "p");
  EXPECT_EQ(ReadText("temp-ostrel-exchange-part-mine04/mark"), "my own notes\n");

  // A live run that ends removes its own folder.
  live.End();
  EXPECT_FALSE(fs::exists(live.Path()));
  EXPECT_EQ(RemoveLeftoverRunFolders(root_, LiteralRange("exchange")), 0u);
  EXPECT_TRUE(fs::exists(SystemPathOf(own.Location())));
  // Looked at twice: each part folder that stays is named once.
  SetLeftoverKeptReport(nullptr);
  EXPECT_EQ(std::multiset<std::string>(kept.begin(), kept.end()),
            std::multiset<std::string>(partsKept.begin(), partsKept.end()));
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
// this computer (host name and machine id) another boot, or this computer, boot and PID namespace
// with no process of the id, or one that started at another time read in the same time namespace.
// What cannot be proven (another host or machine id, no machine id or boot id, another PID or time
// namespace, marks of earlier builds) stays and is named once; the folder of a live run stays
// unnamed, and a mark without the tool's title or in none of its forms is no mark.
TEST_F(RunFoldersTest, OnlyRunsProvenDeadLoseTheirFolders) {
  static std::vector<std::string> removed;
  static std::vector<std::string> kept;
  removed.clear();
  kept.clear();
  fs::create_directory(Path("system"));
  const std::string machine = "3f0c1d2e4b5a69788796a5b4c3d2e1f0";
  const std::string otherMachine = "0123456789abcdef0123456789abcdef";
  const std::string timeNs = "4026531834";
  const ScopedComputer computer(Path("system"), machine, timeNs);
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
  struct Run {
    std::string host, machine, boot, pidns, timens, pid, start;
  };
  const Run here{host, machine, boot, ns, timeNs, ended, "1"};
  const auto with = [&](Run run, std::string Run::*field, const std::string& value) {
    run.*field = value;
    return run;
  };
  const auto mark = [](const Run& r) {
    return "Ostrel Tool run folder\nhost=" + r.host + "\nmachine=" + r.machine + "\nboot=" + r.boot + "\npidns=" +
           r.pidns + "\ntimens=" + r.timens + "\npid=" + r.pid + "\nstart=" + r.start + "\nlock=held\n";
  };
  const Run liveRun = with(with(here, &Run::pid, live), &Run::start, liveStart);
  const Run reused = with(liveRun, &Run::start, otherStart);
  const Run otherComputer = with(here, &Run::machine, otherMachine);
  // The forms of earlier builds: without machine id and time namespace, and without PID namespace too.
  const auto earlierMark = [](const std::string& h, const std::string& b, const std::string& pid) {
    return "Ostrel Tool run folder\nhost=" + h + "\nboot=" + b + "\npid=" + pid + "\nstart=1\nlock=held\n";
  };
  const auto pidnsMark = [](const Run& r) {
    return "Ostrel Tool run folder\nhost=" + r.host + "\nboot=" + r.boot + "\npidns=" + r.pidns + "\npid=" + r.pid +
           "\nstart=" + r.start + "\nlock=held\n";
  };
  const std::string whole = mark(here);
  enum Outcome { Removed, KeptNamed, KeptSilent };
  const struct {
    const char* name;
    std::string mark;
    Outcome outcome;
  } kRows[] = {
      {"live01", mark(liveRun), KeptSilent},
      {"reuse1", mark(reused), Removed},
      {"ended1", mark(here), Removed},
      {"reboot", mark(with(liveRun, &Run::boot, otherBoot)), Removed},
      {"host01", mark(with(with(here, &Run::host, host + "-other"), &Run::boot, otherBoot)), KeptNamed},
      {"host02", mark(with(here, &Run::host, host + "-other")), KeptNamed},
      // Another computer of this host name: neither its boot nor its processes are this one's.
      {"machn1", mark(with(otherComputer, &Run::boot, otherBoot)), KeptNamed},
      {"machn2", mark(otherComputer), KeptNamed},
      {"nomach", mark(with(with(here, &Run::machine, ""), &Run::boot, otherBoot)), KeptNamed},
      {"noboot", mark(with(here, &Run::boot, "")), KeptNamed},
      {"pidns1", mark(with(here, &Run::pidns, ns + "1")), KeptNamed},
      // A start time read in another time namespace, or one not known, proves nothing; a process id
      // that no process has, does.
      {"timns1", mark(with(reused, &Run::timens, timeNs + "1")), KeptNamed},
      {"timns2", mark(with(reused, &Run::timens, "")), KeptNamed},
      {"timns3", mark(with(here, &Run::timens, timeNs + "1")), Removed},
      {"nostrt", mark(with(liveRun, &Run::start, "")), KeptNamed},
      {"early1", earlierMark(host, boot, ended), KeptNamed},
      {"early2", earlierMark(host, otherBoot, ended), KeptNamed},
      {"early3", pidnsMark(with(here, &Run::boot, otherBoot)), KeptNamed},
      {"early4", pidnsMark(reused), KeptNamed},
      {"early5", pidnsMark(here), Removed},
      {"title1", "Ostrel Tool run folders" + whole.substr(22), KeptSilent},
      {"title2", whole.substr(23), KeptSilent},
      // Lines out of their place, missing, or with what no mark holds.
      {"form01", whole.substr(0, whole.find("machine=")) + whole.substr(whole.find("boot=")), KeptSilent},
      {"form02", [&] {
         std::string text = pidnsMark(here);
         return text.replace(text.find("pidns="), 5, "timens");
       }(), KeptSilent},
      {"form03", mark(with(here, &Run::timens, "4026x")), KeptSilent},
      {"form04", whole.substr(0, whole.size() - 1), KeptSilent},
      {"form05", mark(with(here, &Run::machine, "uninitialized")), KeptSilent},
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

namespace {

// The calls that change what lies on disk, counted in a child process that dies at the chosen one.
int gCallsToLive = 0;
SysCallTable gRealCalls;

void CountOrDie() {
  if (--gCallsToLive == 0) ::_exit(0);
}

void DieAtCall(int n) {
  gCallsToLive = n;
  gRealCalls = SysCalls();
  SysCallTable& t = SysCalls();
  t.mkdtemp = [](char* pattern) { return CountOrDie(), gRealCalls.mkdtemp(pattern); };
  t.mkdir = [](const char* path, mode_t mode) { return CountOrDie(), gRealCalls.mkdir(path, mode); };
  t.open = [](const char* path, int flags, mode_t mode) { return CountOrDie(), gRealCalls.open(path, flags, mode); };
  t.flock = [](int fd, int operation) { return CountOrDie(), gRealCalls.flock(fd, operation); };
  t.pwrite = [](int fd, const void* buffer, size_t count, off_t offset) {
    return CountOrDie(), gRealCalls.pwrite(fd, buffer, count, offset);
  };
  t.rename = [](const char* from, const char* to) { return CountOrDie(), gRealCalls.rename(from, to); };
  t.renameNoReplace = [](const char* from, const char* to) {
    return CountOrDie(), gRealCalls.renameNoReplace(from, to);
  };
  t.unlink = [](const char* path) { return CountOrDie(), gRealCalls.unlink(path); };
  t.rmdir = [](const char* path) { return CountOrDie(), gRealCalls.rmdir(path); };
}

}  // namespace

// A run killed at any step of making, using or removing its folder leaves nothing that a later run
// does not remove: nothing lies under a run folder's name without its mark, and what a run making or
// taking apart its folder left under the name it does that under is either marked or holds nothing
// of anyone's.
TEST_F(RunFoldersTest, ARunKilledAtAnyStepLeavesNothingALaterRunDoesNotRemove) {
  const std::string base = SystemPathOf(root_);
  bool finished = false;
  for (int n = 1; !finished && n < 200; ++n) {
    SCOPED_TRACE("killed at call " + std::to_string(n));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      DieAtCall(n);
      try {
        const RunFolder run(root_, LiteralRange("check"));
        WriteWholeFile(SystemPathOf(run.Location()) + "/partial", "what the run wrote");
      } catch (...) {
        ::_exit(4);
      }
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3)) << status;
    finished = WEXITSTATUS(status) == 3;
    RemoveLeftoverRunFolders(root_, LiteralRange("check"));
    for (const std::string& name : Names(base)) {
      ADD_FAILURE() << name << " stays";
      fs::remove_all(base + "/" + name);
    }
  }
  EXPECT_TRUE(finished);
}

// A run folder takes a free name only: a folder already there under the name it would take (the
// user's own, empty or not) is never replaced, with or without a rename that refuses to replace.
TEST_F(RunFoldersTest, ARunFolderNeverTakesTheNameOfAFolderThere) {
  // The first folder made gets the random part of the name already there.
  static int namesGiven = 0;
  static char* (*realMkdtemp)(char*) = nullptr;
  struct NamesTaken {
    NamesTaken() {
      namesGiven = 0;
      realMkdtemp = SysCalls().mkdtemp;
      SysCalls().mkdtemp = [](char* pattern) {
        if (namesGiven++ > 0) return realMkdtemp(pattern);
        std::memcpy(pattern + std::strlen(pattern) - 6, "abc123", 6);
        return ::mkdir(pattern, 0700) == 0 ? pattern : nullptr;
      };
    }
    ~NamesTaken() { SysCalls().mkdtemp = realMkdtemp; }
  };
  for (const bool noReplaceRename : {true, false}) {
    for (const bool empty : {true, false}) {
      SCOPED_TRACE(std::string(noReplaceRename ? "no-replace rename" : "no such rename") +
                   (empty ? ", an empty folder" : ", a folder with a file"));
      const std::string mine = Path("temp-ostrel-check-abc123");
      fs::create_directory(mine);
      if (!empty) WriteText("temp-ostrel-check-abc123/notes", "mine");
      struct stat before;
      ASSERT_EQ(::lstat(mine.c_str(), &before), 0);
      std::optional<NamesTaken> taken(std::in_place);
      std::optional<ScopedSyscallFault> noRename;
      if (!noReplaceRename) noRename.emplace("renameNoReplace", 1, EINVAL, true);
      std::string made;
      {
        const RunFolder run(root_, LiteralRange("check"));
        EXPECT_EQ(namesGiven, 2);
        taken.reset();
        made = SystemPathOf(run.Folder());
        EXPECT_NE(made, mine);
        EXPECT_TRUE(NameOf(made).starts_with("temp-ostrel-check-")) << made;
        EXPECT_TRUE(fs::exists(made + "/mark"));
      }
      struct stat after;
      ASSERT_EQ(::lstat(mine.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(Names(mine), empty ? std::set<std::string>{} : std::set<std::string>{"notes"});
      EXPECT_EQ(Names(SystemPathOf(root_)), std::set<std::string>{"temp-ostrel-check-abc123"});
      fs::remove_all(mine);
    }
  }
}
