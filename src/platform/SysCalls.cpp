/*
 * Builds the table of real system calls once and keeps a live copy, which SysCalls returns.
 * ScopedSyscallFault swaps one entry of the live copy for a generated wrapper that counts calls
 * and fakes the chosen failures. OSTREL_SYSCALL_LIST expands in the same order into the index
 * enum, the wrappers, the switch cases and the name table, so index i means the same entry
 * everywhere. The wrappers call through the constant real table, never the live one, so they
 * cannot call themselves. The file also maps errno values to Windows codes, adjusting them by call
 * context and path.
 */
#include "platform/SysCalls.h"

#include "platform/ErrnoMap.h"
#include "platform/WindowsError.h"

#include <stdio.h>

#include <stdexcept>
#include <string>
#include <type_traits>

namespace {

SysCallTable MakeRealSysCalls() {
  SysCallTable t{};
  // ::open and ::openat are variadic, so the lambdas give them the table's fixed three-argument
  // type.
  t.open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); };
  t.openat = [](int dirFd, const char* name, int flags, mode_t mode) { return ::openat(dirFd, name, flags, mode); };
  t.mkdirat = ::mkdirat;
  t.fstatat = [](int dirFd, const char* name, struct stat* st, int flags) { return ::fstatat(dirFd, name, st, flags); };
  t.close = ::close;
  t.pread = ::pread;
  t.pwrite = ::pwrite;
  t.fstat = ::fstat;
  t.stat = [](const char* path, struct stat* st) { return ::stat(path, st); };
  t.lstat = ::lstat;
  t.ftruncate = ::ftruncate;
  t.fsync = ::fsync;
  t.syncfs = ::syncfs;
  t.flock = ::flock;
  t.unlink = ::unlink;
  t.link = ::link;
  t.rmdir = ::rmdir;
  t.mkdir = ::mkdir;
  t.rename = ::rename;
  t.renameNoReplace = [](const char* from, const char* to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
  };
  t.chmod = ::chmod;
  t.fchmod = ::fchmod;
  // F_DUPFD_CLOEXEC makes the duplicate close-on-exec as well.
  t.dup = [](int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); };
  t.futimens = ::futimens;
  t.opendir = ::opendir;
  t.readdir = ::readdir;
  t.closedir = ::closedir;
  t.statvfs = [](const char* path, struct statvfs* st) { return ::statvfs(path, st); };
  t.fstatfs = [](int fd, struct statfs* st) { return ::fstatfs(fd, st); };
  // Close-on-exec from the start: a temporary file may now stay open while it is written.
  t.mkstemps = [](char* pattern, int suffixLength) { return ::mkostemps(pattern, suffixLength, O_CLOEXEC); };
  t.mkdtemp = ::mkdtemp;
  t.readlink = ::readlink;
  t.nanosleep = ::nanosleep;
  return t;
}

// The real table is a constant snapshot; the live table starts as a copy of it and is the only one
// changed.
const SysCallTable kRealSysCallsOfLayer = MakeRealSysCalls();
SysCallTable gLiveSysCallsOfLayer = kRealSysCallsOfLayer;

enum SysCallIndexOfLayer {
#define OSTREL_SYSCALL_INDEX(name, R, params, args) kSysCall_##name,
  OSTREL_SYSCALL_LIST(OSTREL_SYSCALL_INDEX)
#undef OSTREL_SYSCALL_INDEX
  kSysCallCountOfLayer
};

// nth is the 1-based call at which failures begin, and calls counts calls since the guard was
// made.
struct SysCallFaultState {
  bool active = false;
  int nth = 0;
  int err = 0;
  bool persistent = false;
  int calls = 0;
};
SysCallFaultState gSysCallFaults[kSysCallCountOfLayer];

// Pointer results (opendir, readdir, mkdtemp) fail as nullptr; all the others fail as -1.
template <class R>
R SysCallFailureValue() {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(-1);
  }
}

// With nth 3, calls 1 and 2 pass and call 3 fails. A one-off failure then lets call 4 pass, while
// a persistent one keeps failing. With nth 0 a one-off never fires and a persistent one fails
// every call.
bool SysCallShouldFail(int index) {
  SysCallFaultState& f = gSysCallFaults[index];
  ++f.calls;
  return f.calls == f.nth || (f.persistent && f.calls >= f.nth);
}

// Linux releases a descriptor even when closing it reports an error; a faked failure does too, so
// a test of a failing close leaks nothing (and holds no lock).
constexpr bool SysCallReleasesOnFailure(int index) { return index == kSysCall_close || index == kSysCall_closedir; }

// For close and closedir the real call runs before errno is set, so the faked errno overwrites the
// real one.
#define OSTREL_SYSCALL_FAULTY(name, R, params, args)           \
  R FaultySysCall_##name params {                              \
    if (SysCallShouldFail(kSysCall_##name)) {                  \
      if constexpr (SysCallReleasesOnFailure(kSysCall_##name)) \
        (void)kRealSysCallsOfLayer.name args;                  \
      errno = gSysCallFaults[kSysCall_##name].err;             \
      return SysCallFailureValue<R>();                         \
    }                                                          \
    return kRealSysCallsOfLayer.name args;                     \
  }
OSTREL_SYSCALL_LIST(OSTREL_SYSCALL_FAULTY)
#undef OSTREL_SYSCALL_FAULTY

void SetSysCallEntry(int index, bool faulty) {
  switch (index) {
#define OSTREL_SYSCALL_SET(name, R, params, args)                                                     \
  case kSysCall_##name:                                                                               \
    gLiveSysCallsOfLayer.name = faulty ? &FaultySysCall_##name : kRealSysCallsOfLayer.name;           \
    break;
    OSTREL_SYSCALL_LIST(OSTREL_SYSCALL_SET)
#undef OSTREL_SYSCALL_SET
    default:
      break;
  }
}

// The search is linear, and an unknown name throws before the guard changes any state.
int SysCallIndexByName(std::string_view name) {
  static const std::string_view kNames[] = {
#define OSTREL_SYSCALL_NAME(name, R, params, args) #name,
      OSTREL_SYSCALL_LIST(OSTREL_SYSCALL_NAME)
#undef OSTREL_SYSCALL_NAME
  };
  for (int i = 0; i < kSysCallCountOfLayer; ++i) {
    if (kNames[i] == name) return i;
  }
  throw std::invalid_argument("no system call named " + std::string(name));
}

}  // namespace

SysCallTable& SysCalls() { return gLiveSysCallsOfLayer; }

ScopedSyscallFault::ScopedSyscallFault(std::string_view name, int nth, int err, bool persistent)
    : index_(SysCallIndexByName(name)) {
  // calls restarts at 0, so nth is counted from this guard's creation.
  gSysCallFaults[index_] = SysCallFaultState{true, nth, err, persistent, 0};
  SetSysCallEntry(index_, true);
}

ScopedSyscallFault::~ScopedSyscallFault() {
  SetSysCallEntry(index_, false);
  gSysCallFaults[index_].active = false;
}

int ScopedSyscallFault::Calls() const { return gSysCallFaults[index_].calls; }

// For ENOENT, trailing slashes are dropped and the path is cut at the last slash. "/a/b/c/" gives
// the parent "/a/b": a missing parent, or one that is not a folder, gives 3, otherwise 2. "/x"
// gives parent "/", and a name with no slash gives 2. The stat goes through the live table, so a
// faulted stat changes the result.
std::uint32_t FileErrorCodeOf(int err, FileCallContext context, const char* path) {
  switch (err) {
    case ENOENT: {
      if (path == nullptr) return 2;
      std::string parent(path);
      while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
      const std::size_t slash = parent.rfind('/');
      if (slash == std::string::npos) return 2;
      parent.resize(slash == 0 ? 1 : slash);
      struct stat st;
      if (SysCalls().stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 3;
      return 2;
    }
    case EEXIST:
      return context == FileCallContext::CreateFolder ? 183 : 80;
    case EIO:
      return context == FileCallContext::Read ? 30 : 29;
    default:
      return WindowsCodeFromErrno(err);
  }
}

std::uint32_t LastFileErrorCode(FileCallContext context, const char* path) {
  // errno is captured before FileErrorCodeOf runs, because its stat of the parent may overwrite
  // it.
  const int err = errno;
  return FileErrorCodeOf(err, context, path);
}

// Maps with no context or path, so ENOENT and EEXIST get no folder or file distinction.
void ThrowSystemError(int err) { throw Windows::Error(WindowsCodeFromErrno(err)); }
