#include "platform/RunFolders.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/FileErrors.h"
#include "platform/FileSystem.h"
#include "platform/Logging.h"
#include "platform/SysCalls.h"

namespace {

// A new folder lost to another run's removal (it found it unlocked a moment after it was made) is
// made again under another name; more than a few such races in a row mean something else is wrong.
constexpr int kRunFolderAttempts = 8;

// The mark of a run folder and the folder the run works in, both inside the run folder.
constexpr char kMarkName[] = "mark";
constexpr char kWorkName[] = "work";
constexpr char kMarkTitle[] = "Ostrel Tool run folder";
// A mark is a few short lines; anything longer is none of the tool's.
constexpr std::size_t kMarkLimit = 4096;

std::atomic<LeftoverRemovalReport> leftoverRemovalReport{nullptr};
std::atomic<LeftoverKeptReport> leftoverKeptReport{nullptr};

std::string RunFolderPrefix(TextRange kind) { return "temp-ostrel-" + kind.Str() + "-"; }

void RunFolderDebug(TextRange text, const FileLocation& location) {
  try {
    if (IsLogLevelEnabled(LiteralRange("debug"))) {
      LogStatement statement(LiteralRange("debug"));
      statement << text << location.Range();
    }
  } catch (...) {
  }
}

bool SameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int OpenFolderForLock(const std::string& path) {
  return RetryOnEintr(
      [&] { return SysCalls().open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0); });
}

int LockFolder(int fd, int operation) {
  return RetryOnEintr([&] { return SysCalls().flock(fd, operation); });
}

// Whether the folder open as `fd` is still the one at `path`: a folder removed (and perhaps made
// anew) since it was opened is not.
bool StillAt(int fd, const std::string& path) {
  struct stat held;
  struct stat now;
  return SysCalls().fstat(fd, &held) == 0 && SysCalls().lstat(path.c_str(), &now) == 0 && SameEntry(held, now);
}

// The whole of a small regular file ("" when it cannot be read or is larger than `limit`), opened
// relative to `folder` (AT_FDCWD for a path) and never through a link.
std::string ReadSmallFile(int folder, const char* name, std::size_t limit = kMarkLimit) {
  const ScopedDescriptor fd(RetryOnEintr(
      [&] { return SysCalls().openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0); }));
  struct stat st;
  if (!fd.Valid() || SysCalls().fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string();
  std::string text(limit + 1, '\0');
  std::size_t size = 0;
  for (;;) {
    const ssize_t n = RetryOnEintr([&] {
      return SysCalls().pread(fd.Get(), text.data() + size, text.size() - size, static_cast<off_t>(size));
    });
    if (n < 0) return std::string();
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    if (size > limit) return std::string();
  }
  text.resize(size);
  return text;
}

bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The start time of a process (clock ticks after boot) and whether it has ended but was not yet
// reaped; empty when /proc does not know the process.
struct ProcessStart {
  std::string ticks;
  bool zombie = false;
  bool gone = false;  // no such process
};

ProcessStart StartOf(const std::string& pid) {
  ProcessStart start;
  struct stat entry;
  if (SysCalls().lstat(("/proc/" + pid).c_str(), &entry) != 0) {
    start.gone = errno == ENOENT;
    return start;
  }
  const std::string stat = ReadSmallFile(AT_FDCWD, ("/proc/" + pid + "/stat").c_str());
  // The command name in parentheses may hold blanks and parentheses: the fields follow its last ")".
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return start;
  std::vector<std::string> fields;
  std::size_t at = close + 1;
  while (at < stat.size()) {
    while (at < stat.size() && stat[at] == ' ') ++at;
    const std::size_t end = stat.find_first_of(" \n", at);
    if (at < stat.size()) fields.push_back(stat.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // Fields from the state on: the start time is the 20th of them.
  if (fields.size() < 20) return start;
  start.ticks = fields[19];
  start.zombie = fields[0] == "Z" || fields[0] == "X";
  return start;
}

// The process status of this process names its id in each PID namespace from that of /proc down to
// its own ("NSpid:"); a /proc of any other namespace than the process's own would number the
// processes of another table.
constexpr std::size_t kStatusLimit = 65536;

// The PID namespace of this process (the number of /proc/self/ns/pid) when /proc is the process
// table of that namespace; "" otherwise, or when the system does not tell.
std::string ProcPidNamespace(const std::string& pid) {
  const std::string status = ReadSmallFile(AT_FDCWD, "/proc/self/status", kStatusLimit);
  const std::size_t line = status.find("\nNSpid:");
  if (line == std::string::npos) return std::string();
  const std::size_t from = status.find_first_not_of(" \t", line + 7);
  if (from == std::string::npos) return std::string();
  const std::string ids = status.substr(from, status.find('\n', from) - from);
  if (ids != pid) return std::string();  // more than one namespace below /proc's, or another process
  char link[64] = {};
  const ssize_t n = SysCalls().readlink("/proc/self/ns/pid", link, sizeof link - 1);
  if (n <= 0) return std::string();
  const std::string text(link, static_cast<std::size_t>(n));
  if (!text.starts_with("pid:[") || !text.ends_with("]")) return std::string();
  const std::string number = text.substr(5, text.size() - 6);
  return AllDigits(number) ? number : std::string();
}

// This process as a mark names it. A process id means one process only within its PID namespace,
// so the mark names the namespace too ("" when this process cannot tell).
struct RunIdentity {
  std::string host;
  std::string boot;
  std::string pidNamespace;
  std::string pid;
  std::string start;
};

RunIdentity ThisRun() {
  RunIdentity identity;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) identity.host = host;
  identity.boot = FirstLine(ReadSmallFile(AT_FDCWD, "/proc/sys/kernel/random/boot_id"));
  identity.pid = std::to_string(::getpid());
  identity.pidNamespace = ProcPidNamespace(identity.pid);
  identity.start = StartOf(identity.pid).ticks;
  return identity;
}

struct Mark {
  RunIdentity run;
  bool lockHeld = false;
};

std::string MarkText(const RunIdentity& run, bool lockHeld) {
  return std::string(kMarkTitle) + "\nhost=" + run.host + "\nboot=" + run.boot + "\npidns=" + run.pidNamespace +
         "\npid=" + run.pid + "\nstart=" + run.start + "\nlock=" + (lockHeld ? "held" : "none") + "\n";
}

// The mark of the run folder open as `folder`; false when it has none the tool wrote whole. Marks of
// earlier builds lack the line "pidns=": their process ids are of an unknown namespace.
bool ReadMark(int folder, Mark& mark) {
  const std::string text = ReadSmallFile(folder, kMarkName);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  static const std::vector<std::string> kKeys = {"host=", "boot=", "pidns=", "pid=", "start=", "lock="};
  static const std::vector<std::string> kEarlierKeys = {"host=", "boot=", "pid=", "start=", "lock="};
  const std::vector<std::string>& keys = lines.size() == kKeys.size() + 1 ? kKeys : kEarlierKeys;
  if (lines.size() != keys.size() + 1 || lines[0] != kMarkTitle) return false;
  std::vector<std::string> values;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!lines[i + 1].starts_with(keys[i])) return false;
    values.push_back(lines[i + 1].substr(keys[i].size()));
  }
  const auto value = [&](const char* key) {
    const auto at = std::find(keys.begin(), keys.end(), key);
    return at == keys.end() ? std::string() : values[static_cast<std::size_t>(at - keys.begin())];
  };
  mark.run = RunIdentity{value("host="), value("boot="), value("pidns="), value("pid="), value("start=")};
  const std::string lock = value("lock=");
  mark.lockHeld = lock == "held";
  const std::string& pid = mark.run.pid;
  return (mark.lockHeld || lock == "none") && pid.size() <= 10 && AllDigits(pid) &&
         (mark.run.pidNamespace.empty() || AllDigits(mark.run.pidNamespace));
}

enum class RunState {
  Ended,     // proven: the run cannot be alive
  Alive,     // its process lives on this host
  Unproven,  // neither can be told from here (another host or PID namespace, a mark of an earlier build)
};

// What can be proven of the run that wrote the mark, whatever the file system does with locks: it
// ran on this host, and this host was restarted since; or it ran in the PID namespace whose process
// table /proc is here, and no process of its id and start time lives there now.
RunState StateOf(const Mark& mark) {
  const RunIdentity self = ThisRun();
  if (self.host.empty() || mark.run.host != self.host || self.boot.empty() || mark.run.boot.empty())
    return RunState::Unproven;
  if (mark.run.boot != self.boot) return RunState::Ended;
  if (self.pidNamespace.empty() || mark.run.pidNamespace != self.pidNamespace) return RunState::Unproven;
  const ProcessStart now = StartOf(mark.run.pid);
  if (now.gone) return RunState::Ended;
  if (now.ticks.empty() || mark.run.start.empty()) return RunState::Unproven;
  return now.zombie || now.ticks != mark.run.start ? RunState::Ended : RunState::Alive;
}

// Writes the mark of a run folder just made; a folder left without one is never taken for a
// leftover, so a failure costs only that.
void WriteMark(const std::string& folder, bool lockHeld) {
  const RunIdentity self = ThisRun();
  const std::string path = folder + "/" + kMarkName;
  const ScopedDescriptor fd(RetryOnEintr([&] {
    return SysCalls().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }));
  const std::string text = MarkText(self, lockHeld);
  if (!fd.Valid() || RetryOnEintr([&] { return SysCalls().pwrite(fd.Get(), text.data(), text.size(), 0); }) !=
                         static_cast<ssize_t>(text.size())) {
    RunFolderDebug(LiteralRange("Could not mark the run folder "), FileLocation(std::string_view(folder)));
  }
}

enum class Hold { Held, Unlockable, Lost };

// Takes the lock of a folder this run has just made. Lost: something else holds the folder, or took
// it in the moment between its making and the lock. A folder lost while still at its place and
// empty, as made, goes at once.
Hold HoldNewFolder(const std::string& path, int& lock) {
  const int fd = OpenFolderForLock(path);
  if (fd < 0) return errno == ENOENT ? Hold::Lost : Hold::Unlockable;
  Hold hold = Hold::Held;
  if (LockFolder(fd, LOCK_EX | LOCK_NB) != 0) {
    hold = errno == EWOULDBLOCK ? Hold::Lost : Hold::Unlockable;
    if (hold == Hold::Lost && StillAt(fd, path)) SysCalls().rmdir(path.c_str());
  } else if (!StillAt(fd, path)) {
    hold = Hold::Lost;
  }
  if (hold == Hold::Held) {
    lock = fd;  // kept open: the lock lives as long as the descriptor
  } else {
    SysCalls().close(fd);
  }
  return hold;
}

void Tell(LeftoverRemovalReport report, const FileLocation& location) {
  if (report == nullptr) return;
  try {
    report(location);
  } catch (...) {
  }
}

// Names a leftover that cannot be proven dead, once in the life of the process.
void TellKept(const FileLocation& location) {
  static std::mutex told;
  static std::set<std::string> named;
  try {
    const std::lock_guard<std::mutex> guard(told);
    if (!named.insert(SystemPathOf(location)).second) return;
  } catch (...) {
    return;
  }
  RunFolderDebug(LiteralRange("Left a folder whose run cannot be proven to have ended: "), location);
  Tell(leftoverKeptReport.load(), location);
}

// Removes one folder named as a run's when it is a dead run's (see RunFolders.h).
bool RemoveIfLeftover(const FileLocation& location) {
  const std::string path = SystemPathOf(location);
  struct stat entry;
  if (SysCalls().lstat(path.c_str(), &entry) != 0 || !S_ISDIR(entry.st_mode) || entry.st_uid != ::geteuid())
    return false;
  const ScopedDescriptor fd(OpenFolderForLock(path));
  Mark mark;
  // The mark is read before any lock is tried: a folder without one is never even locked, so the
  // run that is making it never finds it held.
  if (!fd.Valid() || !StillAt(fd.Get(), path) || !ReadMark(fd.Get(), mark)) return false;
  // A lock held tells of a live run. A lock that looks free tells nothing: the run may hold it
  // through another view of the folder (another computer, a file system whose locks stay local).
  if (LockFolder(fd.Get(), LOCK_EX | LOCK_NB) != 0 && !LocksUnsupported(errno)) return false;
  switch (StateOf(mark)) {
    case RunState::Alive:
      return false;
    case RunState::Unproven:
      TellKept(location);
      return false;
    case RunState::Ended:
      break;
  }
  if (!StillAt(fd.Get(), path)) return false;
  // The lock, where there is one, stays held while the folder goes.
  try {
    DeleteDirectoryTree(location);
  } catch (...) {
    RunFolderDebug(LiteralRange("Could not remove the folder an earlier run left behind: "), location);
    return false;
  }
  RunFolderDebug(LiteralRange("Removed the folder an earlier run left behind: "), location);
  Tell(leftoverRemovalReport.load(), location);
  return true;
}

}  // namespace

void SetLeftoverRemovalReport(LeftoverRemovalReport report) { leftoverRemovalReport.store(report); }

void SetLeftoverKeptReport(LeftoverKeptReport report) { leftoverKeptReport.store(report); }

RunFolder::RunFolder(const FileLocation& base, TextRange kind) {
  if (base.IsEmpty()) throw EmptyFileLocationError();
  RemoveLeftoverRunFolders(base, kind);
  const std::string name = RunFolderPrefix(kind) + "XXXXXX";
  std::string basePath = SystemPathOf(base);
  if (basePath.back() != '/') basePath += '/';
  for (int attempt = 1;; ++attempt) {
    std::string pattern = basePath + name;
    if (SysCalls().mkdtemp(pattern.data()) == nullptr) {
      const int err = errno;
      if (err == EEXIST) throw DirectoryExists();
      throw DirectoryCreateFailed(base, FileErrorCodeOf(err, FileCallContext::CreateFolder, pattern.c_str()));
    }
    const Hold hold = HoldNewFolder(pattern, lock_);
    if (hold != Hold::Lost) {
      folder_ = FileLocation::Join(base, ViewRange(std::string_view(pattern).substr(basePath.size())));
      WriteMark(pattern, hold == Hold::Held);
      break;
    }
    if (attempt == kRunFolderAttempts) throw DirectoryCreateFailed(base, 183);
  }
  work_ = FileLocation::Join(folder_, LiteralRange(kWorkName));
  try {
    CreateDirectoryAt(work_);
  } catch (...) {
    try {
      DeleteDirectoryTree(folder_);
    } catch (...) {
    }
    if (lock_ >= 0) SysCalls().close(lock_);
    throw;
  }
}

RunFolder::~RunFolder() {
  try {
    DeleteDirectoryTree(folder_);
  } catch (...) {
    RunFolderDebug(LiteralRange("Unable to delete the run folder "), folder_);
  }
  if (lock_ >= 0) SysCalls().close(lock_);
}

std::size_t RemoveLeftoverRunFolders(const FileLocation& base, TextRange kind) {
  const std::string prefix = RunFolderPrefix(kind);
  std::size_t removed = 0;
  try {
    std::vector<FileLocation> candidates;
    for (FileLoop loop(base, LiteralRange("*")); loop.HasItem(); loop.Next()) {
      const FileItem item = loop.Current();
      const std::uint32_t attributes = item.FindData().attributes;
      if ((attributes & kFileAttributeDirectory) == 0 || (attributes & kFileAttributeReparsePoint) != 0) continue;
      if (IsTemporaryName(item.FindData().name.Range_(), StringRange(prefix), TextRange()))
        candidates.push_back(item.Location());
    }
    for (const FileLocation& candidate : candidates) {
      if (RemoveIfLeftover(candidate)) ++removed;
    }
  } catch (...) {
    RunFolderDebug(LiteralRange("Could not look for folders earlier runs left behind in "), base);
  }
  return removed;
}
