#pragma once

// The operating-system calls of the file layer, reached through one table of function pointers so
// that a test can make the N-th call of one entry fail with a chosen errno (ScopedSyscallFault).
// Internal to src/platform/ and its tests.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

// X(name, result type, parameter list, argument list)
#define OSTREL_SYSCALL_LIST(X)                                                                  \
  X(open, int, (const char* path, int flags, mode_t mode), (path, flags, mode))                 \
  X(openat, int, (int dirFd, const char* name, int flags, mode_t mode), (dirFd, name, flags, mode)) \
  X(mkdirat, int, (int dirFd, const char* name, mode_t mode), (dirFd, name, mode))             \
  X(fstatat, int, (int dirFd, const char* name, struct stat* st, int flags), (dirFd, name, st, flags)) \
  X(close, int, (int fd), (fd))                                                                 \
  X(pread, ssize_t, (int fd, void* buffer, size_t count, off_t offset), (fd, buffer, count, offset)) \
  X(pwrite, ssize_t, (int fd, const void* buffer, size_t count, off_t offset),                  \
    (fd, buffer, count, offset))                                                                \
  X(fstat, int, (int fd, struct stat* st), (fd, st))                                            \
  X(stat, int, (const char* path, struct stat* st), (path, st))                                 \
  X(lstat, int, (const char* path, struct stat* st), (path, st))                                \
  X(ftruncate, int, (int fd, off_t length), (fd, length))                                       \
  X(fsync, int, (int fd), (fd))                                                                 \
  X(syncfs, int, (int fd), (fd))                                                                \
  X(flock, int, (int fd, int operation), (fd, operation))                                       \
  X(unlink, int, (const char* path), (path))                                                    \
  X(link, int, (const char* from, const char* to), (from, to))                                  \
  X(rmdir, int, (const char* path), (path))                                                     \
  X(mkdir, int, (const char* path, mode_t mode), (path, mode))                                  \
  X(rename, int, (const char* from, const char* to), (from, to))                                \
  X(renameNoReplace, int, (const char* from, const char* to), (from, to))                       \
  X(chmod, int, (const char* path, mode_t mode), (path, mode))                                  \
  X(fchmod, int, (int fd, mode_t mode), (fd, mode))                                             \
  X(dup, int, (int fd), (fd))                                                                   \
  X(futimens, int, (int fd, const struct timespec* times), (fd, times))                         \
  X(opendir, DIR*, (const char* path), (path))                                                  \
  X(readdir, struct dirent*, (DIR * dir), (dir))                                                \
  X(closedir, int, (DIR * dir), (dir))                                                          \
  X(statvfs, int, (const char* path, struct statvfs* st), (path, st))                           \
  X(fstatfs, int, (int fd, struct statfs* st), (fd, st))                                        \
  X(mkstemps, int, (char* pattern, int suffixLength), (pattern, suffixLength))                  \
  X(mkdtemp, char*, (char* pattern), (pattern))                                                 \
  X(readlink, ssize_t, (const char* path, char* buffer, size_t size), (path, buffer, size))   \
  X(nanosleep, int, (const struct timespec* wait, struct timespec* rest), (wait, rest))

struct SysCallTable {
#define OSTREL_SYSCALL_MEMBER(name, R, params, args) R(*name) params;
  OSTREL_SYSCALL_LIST(OSTREL_SYSCALL_MEMBER)
#undef OSTREL_SYSCALL_MEMBER
};

// The live table; every system call of the file layer goes through it.
SysCallTable& SysCalls();

// Calls `call` again while it fails with EINTR (a signal is never a failure of the operation).
template <class Call>
auto RetryOnEintr(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// Whether a failed flock says that the file system cannot lock at all (some network ones do so).
inline bool LocksUnsupported(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == EINVAL; }

// Owns a descriptor opened through the table and closes it through the table when it ends.
class ScopedDescriptor {
 public:
  explicit ScopedDescriptor(int fd = -1) : fd_(fd) {}
  ScopedDescriptor(const ScopedDescriptor&) = delete;
  ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;
  ~ScopedDescriptor() {
    if (fd_ >= 0) SysCalls().close(fd_);
  }
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Closes the one held and holds another.
  void Reset(int fd) {
    if (fd_ >= 0) SysCalls().close(fd_);
    fd_ = fd;
  }
  // Gives up the descriptor without closing it: the caller owns it now.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; the result of close (0 when none was held).
  int Close() {
    const int fd = fd_;
    fd_ = -1;
    return fd >= 0 ? SysCalls().close(fd) : 0;
  }

 private:
  int fd_;
};

// Makes the N-th call (counted from the guard's creation, 1-based) of the named entry fail with
// `err`; with `persistent`, that call and every later one fail. Restores the entry on destruction.
// For tests only; one guard per entry at a time.
class ScopedSyscallFault {
 public:
  ScopedSyscallFault(std::string_view name, int nth, int err, bool persistent = false);
  ScopedSyscallFault(const ScopedSyscallFault&) = delete;
  ScopedSyscallFault& operator=(const ScopedSyscallFault&) = delete;
  ~ScopedSyscallFault();

  // Calls of the entry made while the guard was active.
  int Calls() const;

 private:
  int index_;
};

// What a failed call was doing, where that changes the Windows code of its errno.
enum class FileCallContext { Plain, CreateFolder, Read, Write };

// The Windows code of `err` for a call on `path` (may be null): a missing file is code 2, a
// missing folder on the way to it code 3; an existing folder code 183, an existing file code 80;
// an input/output error code 30 on reading and 29 on anything else (writing, changing folders).
std::uint32_t FileErrorCodeOf(int err, FileCallContext context, const char* path);

// The last errno as a Windows code; 0 stays 0.
std::uint32_t LastFileErrorCode(FileCallContext context, const char* path);

// Raises Windows::Error for the errno of a failed system call.
[[noreturn]] void ThrowSystemError(int err);
