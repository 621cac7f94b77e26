#include "platform/RunFolders.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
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

// A run folder is made, and taken apart, under a name of its own kind and random part that no run
// folder has ("temp-ostrel-{kind}-part-" followed by six letters and digits): a folder carries a run
// folder's name only while it holds its mark.
constexpr char kPartInfix[] = "part-";
std::string PartPrefix(TextRange kind) { return RunFolderPrefix(kind) + kPartInfix; }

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

// The whole of a small regular file, opened relative to `folder` (AT_FDCWD for a path) and never
// through a link; none when it is no regular file, cannot be read or is larger than `limit`.
std::optional<std::string> ReadSmallRegularFile(int folder, const char* name, std::size_t limit = kMarkLimit) {
  const ScopedDescriptor fd(RetryOnEintr(
      [&] { return SysCalls().openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0); }));
  struct stat st;
  if (!fd.Valid() || SysCalls().fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text(limit + 1, '\0');
  std::size_t size = 0;
  for (;;) {
    const ssize_t n = RetryOnEintr([&] {
      return SysCalls().pread(fd.Get(), text.data() + size, text.size() - size, static_cast<off_t>(size));
    });
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    if (size > limit) return std::nullopt;
  }
  text.resize(size);
  return text;
}

// The same, "" for a file that cannot be read, where an empty file tells no more than that.
std::string ReadSmallFile(int folder, const char* name, std::size_t limit = kMarkLimit) {
  return ReadSmallRegularFile(folder, name, limit).value_or(std::string());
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

// The number of a namespace of this process ("pid" or "time": /proc/self/ns/pid is "pid:[N]");
// "" when the system does not tell.
std::string NamespaceNumber(const std::string& type) {
  char link[64] = {};
  const ssize_t n = SysCalls().readlink(("/proc/self/ns/" + type).c_str(), link, sizeof link - 1);
  if (n <= 0) return std::string();
  const std::string text(link, static_cast<std::size_t>(n));
  const std::string head = type + ":[";
  if (!text.starts_with(head) || !text.ends_with("]")) return std::string();
  const std::string number = text.substr(head.size(), text.size() - head.size() - 1);
  return AllDigits(number) ? number : std::string();
}

// The PID namespace of this process when /proc is the process table of that namespace; ""
// otherwise, or when the system does not tell.
std::string ProcPidNamespace(const std::string& pid) {
  const std::string status = ReadSmallFile(AT_FDCWD, "/proc/self/status", kStatusLimit);
  const std::size_t line = status.find("\nNSpid:");
  if (line == std::string::npos) return std::string();
  const std::size_t from = status.find_first_not_of(" \t", line + 7);
  if (from == std::string::npos) return std::string();
  const std::string ids = status.substr(from, status.find('\n', from) - from);
  if (ids != pid) return std::string();  // more than one namespace below /proc's, or another process
  return NamespaceNumber("pid");
}

// The id the system gives this computer when it is installed (32 hexadecimal digits); "" when it
// cannot be read or is not one yet (a system still starting writes "uninitialized" there).
bool IsMachineId(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string MachineId() {
  const std::string id = FirstLine(ReadSmallFile(AT_FDCWD, "/etc/machine-id"));
  return IsMachineId(id) ? id : std::string();
}

// This process as a mark names it. The host name alone does not tell two computers apart (cloned
// machines, containers started with one name on two hosts), so the machine id goes beside it. A
// process id means one process only within its PID namespace, and a start time (clock ticks after
// boot) reads the same only within one time namespace, so the mark names both namespaces ("" when
// this process cannot tell).
struct RunIdentity {
  std::string host;
  std::string machine;
  std::string boot;
  std::string pidNamespace;
  std::string timeNamespace;
  std::string pid;
  std::string start;
};

RunIdentity ThisRun() {
  RunIdentity identity;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) identity.host = host;
  identity.machine = MachineId();
  identity.boot = FirstLine(ReadSmallFile(AT_FDCWD, "/proc/sys/kernel/random/boot_id"));
  identity.pid = std::to_string(::getpid());
  identity.pidNamespace = ProcPidNamespace(identity.pid);
  identity.timeNamespace = NamespaceNumber("time");
  identity.start = StartOf(identity.pid).ticks;
  return identity;
}

struct Mark {
  RunIdentity run;
  bool lockHeld = false;
};

std::string MarkText(const RunIdentity& run, bool lockHeld) {
  return std::string(kMarkTitle) + "\nhost=" + run.host + "\nmachine=" + run.machine + "\nboot=" + run.boot +
         "\npidns=" + run.pidNamespace + "\ntimens=" + run.timeNamespace + "\npid=" + run.pid +
         "\nstart=" + run.start + "\nlock=" + (lockHeld ? "held" : "none") + "\n";
}

// The keys of a mark's lines after its title, in the forms the tool's builds wrote, newest first.
// Marks of earlier builds lack "machine=" and "timens=" (the earliest "pidns=" too).
using MarkKeys = std::vector<std::string>;
const std::vector<MarkKeys>& MarkForms() {
  static const std::vector<MarkKeys> kForms = {
      {"host=", "machine=", "boot=", "pidns=", "timens=", "pid=", "start=", "lock="},
      {"host=", "boot=", "pidns=", "pid=", "start=", "lock="},
      {"host=", "boot=", "pid=", "start=", "lock="},
  };
  return kForms;
}

// Whether `text` is what a run killed while writing its mark may have left: nothing yet, or the start
// of a mark's text in one of its forms, cut anywhere before its end (inside a key too). A whole mark
// is no unfinished one, nor is anything after it.
bool IsUnfinishedMarkText(const std::string& text) {
  for (const MarkKeys& keys : MarkForms()) {
    std::size_t at = 0;
    for (std::size_t line = 0; line <= keys.size(); ++line) {
      const std::string_view head = line == 0 ? std::string_view(kMarkTitle) : std::string_view(keys[line - 1]);
      const std::size_t end = text.find('\n', at);
      const std::string_view piece = std::string_view(text).substr(at, end == std::string::npos ? end : end - at);
      if (end == std::string::npos) {
        // The line being written when the run ended: its title or key cut, or a key and part of its value.
        if (head.starts_with(piece) || (line > 0 && piece.starts_with(head))) return true;
        break;
      }
      if (line == 0 ? piece != head : !piece.starts_with(head)) break;
      at = end + 1;
    }
  }
  return false;
}

// The mark of the run folder open as `folder`; false when it has none the tool wrote whole, in one of
// the forms its builds wrote: each line in its place, the number of lines telling the form. Marks
// of earlier builds are read with the keys they lack left "", so they are never taken for another
// boot of this computer (the host name alone does not prove it is this one) nor compared by start
// time (the time namespace is not known).
bool ReadMark(int folder, Mark& mark) {
  const std::string text = ReadSmallFile(folder, kMarkName);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  const std::vector<MarkKeys>& forms = MarkForms();
  const auto form = std::find_if(forms.begin(), forms.end(),
                                 [&](const MarkKeys& keys) { return lines.size() == keys.size() + 1; });
  if (form == forms.end() || lines[0] != kMarkTitle) return false;
  const MarkKeys& keys = *form;
  std::vector<std::string> values;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!lines[i + 1].starts_with(keys[i])) return false;
    values.push_back(lines[i + 1].substr(keys[i].size()));
  }
  const auto value = [&](const char* key) {
    const auto at = std::find(keys.begin(), keys.end(), key);
    return at == keys.end() ? std::string() : values[static_cast<std::size_t>(at - keys.begin())];
  };
  mark.run = RunIdentity{value("host="),   value("machine="), value("boot="),  value("pidns="),
                         value("timens="), value("pid="),     value("start=")};
  const std::string lock = value("lock=");
  mark.lockHeld = lock == "held";
  const RunIdentity& run = mark.run;
  const auto numberOrNone = [](const std::string& text) { return text.empty() || AllDigits(text); };
  return (mark.lockHeld || lock == "none") && run.pid.size() <= 10 && AllDigits(run.pid) &&
         (run.machine.empty() || IsMachineId(run.machine)) && numberOrNone(run.pidNamespace) &&
         numberOrNone(run.timeNamespace);
}

enum class RunState {
  Ended,     // proven: the run cannot be alive
  Alive,     // its process lives on this computer
  Unproven,  // neither can be told from here (another computer or PID namespace, a mark of an earlier build)
};

// What can be proven of the run that wrote the mark, whatever the file system does with locks. It ran
// on this computer (its host name and machine id), and this computer was restarted since; or it ran
// in this boot and in the PID namespace whose process table /proc is here, and no process of its id
// lives there now, or the one that does started at another time (told only within one time
// namespace: another one reads start times shifted). The proof assumes that computers sharing a
// folder differ in host name or machine id.
RunState StateOf(const Mark& mark) {
  const RunIdentity self = ThisRun();
  const RunIdentity& run = mark.run;
  if (self.host.empty() || run.host != self.host) return RunState::Unproven;
  if (!run.machine.empty() && run.machine != self.machine) return RunState::Unproven;
  // A boot not known is never another boot.
  if (self.boot.empty() || run.boot.empty()) return RunState::Unproven;
  if (run.boot != self.boot) return run.machine.empty() ? RunState::Unproven : RunState::Ended;
  if (self.pidNamespace.empty() || run.pidNamespace != self.pidNamespace) return RunState::Unproven;
  const ProcessStart now = StartOf(run.pid);
  if (now.gone) return RunState::Ended;
  if (now.zombie) return RunState::Ended;
  const bool oneClock = !self.timeNamespace.empty() && run.timeNamespace == self.timeNamespace;
  if (!oneClock || now.ticks.empty() || run.start.empty()) return RunState::Unproven;
  return now.ticks != run.start ? RunState::Ended : RunState::Alive;
}

enum class Hold { Held, Unlockable, Lost };

// Opens a folder this run has just made and takes its lock. Lost: something else holds the folder,
// or took it in the moment between its making and the lock. A folder lost while still at its place
// and empty, as made, goes at once. Unlockable leaves `folder` open but unlocked. Raises the failure
// to open it (the empty folder goes).
Hold HoldNewFolder(const FileLocation& base, const std::string& path, ScopedDescriptor& folder) {
  folder.Reset(OpenFolderForLock(path));
  if (!folder.Valid()) {
    const int err = errno;
    if (err == ENOENT) return Hold::Lost;
    SysCalls().rmdir(path.c_str());
    throw DirectoryCreateFailed(base, FileErrorCodeOf(err, FileCallContext::Plain, path.c_str()));
  }
  if (LockFolder(folder.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Hold::Unlockable;
    if (StillAt(folder.Get(), path)) SysCalls().rmdir(path.c_str());
    return Hold::Lost;
  }
  return StillAt(folder.Get(), path) ? Hold::Held : Hold::Lost;
}

// Takes a run folder apart so that its mark goes last: everything else in it first (the folder the
// run worked in, and anything else), then the mark, then the folder. A run killed on the way leaves
// a folder that still carries its mark, or an empty one. Raises the failure of a step.
void TakeApart(const FileLocation& folder) {
  std::vector<FileItem> entries;
  for (FileLoop loop(folder, LiteralRange("*")); loop.HasItem(); loop.Next()) entries.push_back(loop.Current());
  for (const FileItem& entry : entries) {
    if (entry.FindData().name.Range_() == LiteralRange(kMarkName)) continue;
    const std::uint32_t attributes = entry.FindData().attributes;
    if ((attributes & kFileAttributeDirectory) != 0 && (attributes & kFileAttributeReparsePoint) == 0) {
      DeleteDirectoryTree(entry.Location());
    } else {
      DeleteFileIfExists(entry.Location());
    }
  }
  DeleteFileIfExists(FileLocation::Join(folder, LiteralRange(kMarkName)));
  DeleteFileIfExists(folder);
}

// The name a run folder named `name` ("temp-ostrel-{kind}-XXXXXX") is taken apart under.
std::string PartNameOf(const std::string& name) {
  constexpr std::size_t kRandom = 6;
  return name.substr(0, name.size() - kRandom) + kPartInfix + name.substr(name.size() - kRandom);
}

// Removes a run folder: it leaves its run folder's name first, whole, for its part name, so that a
// run killed while taking it apart leaves nothing under a run folder's name that lacks its mark. A
// file system without a rename that never replaces takes it apart in place. Raises the failure of a
// step.
void RemoveRunFolder(const FileLocation& folder) {
  const std::string path = SystemPathOf(folder);
  const std::size_t slash = path.rfind('/') + 1;  // a run folder's path always names its base
  const std::string part = path.substr(0, slash) + PartNameOf(path.substr(slash));
  if (SysCalls().renameNoReplace(path.c_str(), part.c_str()) == 0) {
    TakeApart(FileLocation(std::string_view(part)));
  } else {
    TakeApart(folder);
  }
}

// Writes the whole of `text` to a new file `path`; false with errno set when it cannot.
bool WriteNewFile(const std::string& path, const std::string& text) {
  const ScopedDescriptor fd(RetryOnEintr([&] {
    return SysCalls().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }));
  if (!fd.Valid()) return false;
  const ssize_t n = RetryOnEintr([&] { return SysCalls().pwrite(fd.Get(), text.data(), text.size(), 0); });
  if (n == static_cast<ssize_t>(text.size())) return true;
  if (n >= 0) errno = ENOSPC;
  return false;
}

// Gives the folder made at `from` the free name `to`, never in place of another folder. Where the
// file system cannot rename without replacing, `to` is made empty first (which fails where the name
// is taken) and the folder then takes the place of that empty folder of this run's own. 0 or -1
// with errno set (EEXIST: the name is taken).
int RenameToFreeFolderName(const std::string& from, const std::string& to) {
  if (SysCalls().renameNoReplace(from.c_str(), to.c_str()) == 0) return 0;
  if (errno == ENOTEMPTY) errno = EEXIST;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (RetryOnEintr([&] { return SysCalls().mkdir(to.c_str(), 0700); }) != 0) return -1;
  const ScopedDescriptor placeholder(OpenFolderForLock(to));
  const bool ours = placeholder.Valid() && StillAt(placeholder.Get(), to);
  if (ours && SysCalls().rename(from.c_str(), to.c_str()) == 0) return 0;
  const int err = ours ? errno : EEXIST;
  if (ours) SysCalls().rmdir(to.c_str());
  errno = err;
  return -1;
}

// A run folder as one attempt made it, or why the attempt came to nothing.
enum class Made { Done, Again };

// One attempt: the folder is made under its part name, locked, given its working folder and its
// mark, and only then given its run folder's name. Again: another run's removal took it on the way,
// or the name was taken.
Made MakeMarkedFolder(const FileLocation& base, const std::string& basePath, TextRange kind, int& lock,
                      FileLocation& made) {
  std::string part = basePath + PartPrefix(kind) + "XXXXXX";
  if (SysCalls().mkdtemp(part.data()) == nullptr) {
    const int err = errno;
    if (err == EEXIST) throw DirectoryExists();
    throw DirectoryCreateFailed(base, FileErrorCodeOf(err, FileCallContext::CreateFolder, part.c_str()));
  }
  const FileLocation partFolder(std::string_view{part});
  const std::string target = basePath + RunFolderPrefix(kind) + part.substr(part.size() - 6);
  ScopedDescriptor folder;
  const Hold hold = HoldNewFolder(base, part, folder);
  if (hold == Hold::Lost) return Made::Again;
  // A step that fails leaves the attempt: what it made goes, unless another run's removal took it.
  const auto giveUp = [&](const std::string& at, bool remove = true) {
    const bool gone = !StillAt(folder.Get(), at);
    if (!gone && remove) {
      try {
        TakeApart(FileLocation(std::string_view{at}));
      } catch (...) {
        RunFolderDebug(LiteralRange("Could not remove the folder "), FileLocation(std::string_view{at}));
      }
    }
    return gone;
  };
  try {
    CreateDirectoryAt(FileLocation::Join(partFolder, LiteralRange(kWorkName)));
  } catch (...) {
    if (giveUp(part)) return Made::Again;
    throw;
  }
  // A mark that cannot be written (a full volume) leaves the folder unmarked: it is never taken for
  // a leftover then, so the failure costs only that.
  std::string mark = MarkText(ThisRun(), hold == Hold::Held);
  if (!WriteNewFile(part + "/" + kMarkName, mark)) {
    if (giveUp(part, false)) return Made::Again;
    RunFolderDebug(LiteralRange("Could not mark the run folder "), partFolder);
    SysCalls().unlink((part + "/" + kMarkName).c_str());
    mark.clear();
  }
  if (RenameToFreeFolderName(part, target) != 0) {
    const int err = errno;
    if (giveUp(part) || err == EEXIST) return Made::Again;
    throw DirectoryCreateFailed(base, FileErrorCodeOf(err, FileCallContext::CreateFolder, target.c_str()));
  }
  // Where locks are not seen, another run may have taken part of it on the way: it is this run's
  // only with its mark and working folder.
  struct stat work;
  if (!StillAt(folder.Get(), target) ||
      (!mark.empty() && ReadSmallFile(AT_FDCWD, (target + "/" + kMarkName).c_str()) != mark) ||
      SysCalls().lstat((target + "/" + kWorkName).c_str(), &work) != 0 || !S_ISDIR(work.st_mode)) {
    giveUp(target);
    return Made::Again;
  }
  made = FileLocation::Join(base, ViewRange(std::string_view(target).substr(basePath.size())));
  if (hold == Hold::Held) lock = folder.Release();  // kept open: the lock lives as long as the descriptor
  return Made::Done;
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

bool IsEmptyFolder(const FileLocation& location) {
  return !FileLoop(location, LiteralRange("*")).HasItem();
}

// Whether the folder at `location`, open as `folder`, holds no more than a run that was making it or
// taking it apart may have left without a whole mark: its working folder, empty, and a mark that is
// empty or the start of a mark's text, read as the regular file it is.
bool HoldsOnlyAnUnfinishedMark(int folder, const FileLocation& location) {
  for (FileLoop loop(location, LiteralRange("*")); loop.HasItem(); loop.Next()) {
    const FileItem entry = loop.Current();
    const TextRange name = entry.FindData().name.Range_();
    const std::uint32_t attributes = entry.FindData().attributes;
    if ((attributes & kFileAttributeReparsePoint) != 0) return false;
    const bool isFolder = (attributes & kFileAttributeDirectory) != 0;
    if (name == LiteralRange(kMarkName) && !isFolder) {
      const std::optional<std::string> mark = ReadSmallRegularFile(folder, kMarkName);
      if (mark && IsUnfinishedMarkText(*mark)) continue;
      return false;
    }
    if (name == LiteralRange(kWorkName) && isFolder && IsEmptyFolder(entry.Location())) continue;
    return false;
  }
  return true;
}

// Removes one folder named as a run's (or as one being made or taken apart: `part`) when it is a dead
// run's (see RunFolders.h).
bool RemoveIfLeftover(const FileLocation& location, bool part) {
  const std::string path = SystemPathOf(location);
  struct stat entry;
  if (SysCalls().lstat(path.c_str(), &entry) != 0 || !S_ISDIR(entry.st_mode) || entry.st_uid != ::geteuid())
    return false;
  const ScopedDescriptor fd(OpenFolderForLock(path));
  if (!fd.Valid() || !StillAt(fd.Get(), path)) return false;
  Mark mark;
  // The mark is read before any lock is tried: a folder without one is never even locked, so the
  // run that is making it never finds it held.
  if (!ReadMark(fd.Get(), mark)) {
    // A folder under a part name without its whole mark: a run killed while making or taking apart
    // its folder left it, or a live run is at it. The live run holds its lock; where its lock is not
    // seen, it finds its folder gone and makes another. Nothing in it is anyone's data. Anything
    // else there is no run's: it stays, and is named as a folder that looks left behind.
    if (!part) return false;
    if (!HoldsOnlyAnUnfinishedMark(fd.Get(), location)) {
      TellKept(location);
      return false;
    }
    if (LockFolder(fd.Get(), LOCK_EX | LOCK_NB) != 0 && !LocksUnsupported(errno)) return false;
    if (!StillAt(fd.Get(), path)) return false;
    try {
      TakeApart(location);
    } catch (...) {
      return false;
    }
    RunFolderDebug(LiteralRange("Removed a folder a run left unfinished: "), location);
    return false;
  }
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
    if (part) {
      TakeApart(location);
    } else {
      RemoveRunFolder(location);
    }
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
  std::string basePath = SystemPathOf(base);
  if (basePath.back() != '/') basePath += '/';
  for (int attempt = 1; MakeMarkedFolder(base, basePath, kind, lock_, folder_) == Made::Again; ++attempt) {
    if (attempt == kRunFolderAttempts) throw DirectoryCreateFailed(base, 183);
  }
  work_ = FileLocation::Join(folder_, LiteralRange(kWorkName));
}

RunFolder::~RunFolder() {
  try {
    RemoveRunFolder(folder_);
  } catch (...) {
    RunFolderDebug(LiteralRange("Unable to delete the run folder "), folder_);
  }
  if (lock_ >= 0) SysCalls().close(lock_);
}

std::size_t RemoveLeftoverRunFolders(const FileLocation& base, TextRange kind) {
  const std::string prefix = RunFolderPrefix(kind);
  const std::string partPrefix = PartPrefix(kind);
  std::size_t removed = 0;
  try {
    std::vector<std::pair<FileLocation, bool>> candidates;
    for (FileLoop loop(base, LiteralRange("*")); loop.HasItem(); loop.Next()) {
      const FileItem item = loop.Current();
      const std::uint32_t attributes = item.FindData().attributes;
      if ((attributes & kFileAttributeDirectory) == 0 || (attributes & kFileAttributeReparsePoint) != 0) continue;
      const TextRange name = item.FindData().name.Range_();
      if (IsTemporaryName(name, StringRange(prefix), TextRange())) candidates.emplace_back(item.Location(), false);
      if (IsTemporaryName(name, StringRange(partPrefix), TextRange())) candidates.emplace_back(item.Location(), true);
    }
    for (const auto& [candidate, part] : candidates) {
      if (RemoveIfLeftover(candidate, part)) ++removed;
    }
  } catch (...) {
    RunFolderDebug(LiteralRange("Could not look for folders earlier runs left behind in "), base);
  }
  return removed;
}

