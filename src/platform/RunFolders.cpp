#include "platform/RunFolders.h"

#include <unistd.h>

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

enum class Hold { Held, Unlockable, Lost };

// Takes the lock of a folder this run has just made. Lost: another run's removal took the folder
// in the moment between its making and the lock.
Hold HoldNewFolder(const std::string& path, int& lock) {
  const int fd = OpenFolderForLock(path);
  if (fd < 0) return errno == ENOENT ? Hold::Lost : Hold::Unlockable;
  Hold hold = Hold::Held;
  if (LockFolder(fd, LOCK_EX | LOCK_NB) != 0) {
    hold = errno == EWOULDBLOCK ? Hold::Lost : Hold::Unlockable;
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

// Removes one folder named as a run's when no live run holds it.
bool RemoveIfLeftover(const FileLocation& location) {
  const std::string path = SystemPathOf(location);
  struct stat entry;
  if (SysCalls().lstat(path.c_str(), &entry) != 0 || !S_ISDIR(entry.st_mode) || entry.st_uid != ::geteuid())
    return false;
  const ScopedDescriptor fd(OpenFolderForLock(path));
  if (!fd.Valid() || LockFolder(fd.Get(), LOCK_EX | LOCK_NB) != 0 || !StillAt(fd.Get(), path)) return false;
  // The lock stays held while the folder goes, so no run can take the folder meanwhile.
  try {
    DeleteDirectoryTree(location);
  } catch (...) {
    RunFolderDebug(LiteralRange("Could not remove the folder an earlier run left behind: "), location);
    return false;
  }
  RunFolderDebug(LiteralRange("Removed the folder an earlier run left behind: "), location);
  return true;
}

}  // namespace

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
      location_ = FileLocation::Join(base, ViewRange(std::string_view(pattern).substr(basePath.size())));
      return;
    }
    // The other run's removal takes what is left of it.
    if (attempt == kRunFolderAttempts) throw DirectoryCreateFailed(base, 183);
  }
}

RunFolder::~RunFolder() {
  try {
    DeleteDirectoryTree(location_);
  } catch (...) {
    RunFolderDebug(LiteralRange("Unable to delete the run folder "), location_);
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

SharedFolderUse::SharedFolderUse(const FileLocation& folder, const std::function<void()>& tidyAlone) {
  const int fd = OpenFolderForLock(SystemPathOf(folder));
  if (fd < 0) return;
  bool held = false;
  if (LockFolder(fd, LOCK_EX | LOCK_NB) == 0) {
    try {
      tidyAlone();
    } catch (...) {
      RunFolderDebug(LiteralRange("Could not remove what earlier runs left behind in "), folder);
    }
    // From sole use to a share, so other runs may come in. The change is not atomic, but nothing of
    // this run lies in the folder yet for another run's tidying to take.
    held = LockFolder(fd, LOCK_SH) == 0;
  } else if (errno == EWOULDBLOCK) {
    // Waits only while a run that came alone is tidying.
    held = LockFolder(fd, LOCK_SH) == 0;
  }
  if (held) {
    lock_ = fd;
  } else {
    SysCalls().close(fd);
  }
}

SharedFolderUse::~SharedFolderUse() {
  if (lock_ >= 0) SysCalls().close(lock_);
}
