#include "platform/FileSystem.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/CaughtException.h"
#include "platform/FileErrors.h"
#include "platform/SysCalls.h"
#include "platform/TimeZone.h"

namespace {

// The code of an operation that stopped at a symbolic link.
constexpr std::uint32_t kStoppedAtLink = 681;

bool IsFsSeparator(char c) { return c == '\\' || c == '/'; }

std::uint64_t FileTimeOfStat(const struct timespec& ts) {
  constexpr std::int64_t kTicksFrom1601To1970 = 116444736000000000ll;
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 +
                                    kTicksFrom1601To1970);
}

std::uint32_t AttributesOfStat(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    // A link is an entry of its own, like a junction; it counts as a folder when it points at one.
    struct stat target;
    const bool toFolder = SysCalls().stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    return kFileAttributeReparsePoint | (toFolder ? kFileAttributeDirectory : 0);
  }
  std::uint32_t attributes = S_ISDIR(st.st_mode) ? kFileAttributeDirectory : kFileAttributeArchive;
  if ((st.st_mode & S_IWUSR) == 0) attributes |= kFileAttributeReadOnly;
  return attributes;
}

// The attributes and, when found, the stat record of a path; errno stays that of the failure.
std::uint32_t AttributesOfPath(const std::string& path, struct stat* out = nullptr) {
  struct stat st;
  if (SysCalls().lstat(path.c_str(), &st) != 0) return kInvalidFileAttributes;
  if (out != nullptr) *out = st;
  return AttributesOfStat(path, st);
}

bool IsPresent(std::uint32_t attributes) { return attributes != kInvalidFileAttributes; }
bool IsFolderAttr(std::uint32_t attributes) { return (attributes & kFileAttributeDirectory) != 0; }
bool IsReadOnlyAttr(std::uint32_t attributes) { return (attributes & kFileAttributeReadOnly) != 0; }
bool IsReparseAttr(std::uint32_t attributes) { return (attributes & kFileAttributeReparsePoint) != 0; }

// Clears the read-only attribute (gives the owner write permission) of the regular file or folder
// at `path` through a descriptor of that entry itself, never by name: a name another user swapped
// for a link a moment ago would lead the change to the link's target. A regular file is opened as
// the file layer opens names in shared folders (no link followed, no waiting on a pipe), a folder
// without following a link; a link, a pipe or a device is left as it is. A file this user may not
// even read keeps its mode too: on this system a delete or a replace does not need it. 0, or -1
// with errno set.
int ClearReadOnly(const std::string& path) {
  struct stat st;
  if (SysCalls().lstat(path.c_str(), &st) != 0) return -1;
  if ((!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) || (st.st_mode & S_IWUSR) != 0) return 0;
  RegularOpenFault fault = RegularOpenFault::None;
  const ScopedDescriptor entry(
      S_ISDIR(st.st_mode)
          ? RetryOnEintr([&] {
              return SysCalls().open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
            })
          : OpenRegularForReading(path, false, fault, &st));
  if (!entry.Valid()) {
    const bool leftAlone = fault == RegularOpenFault::Link || fault == RegularOpenFault::NotRegular ||
                           errno == EACCES || errno == ELOOP || errno == ENOTDIR;
    return leftAlone ? 0 : -1;
  }
  // The mode is that of the entry opened (a regular file's came with its open).
  if (S_ISDIR(st.st_mode) && SysCalls().fstat(entry.Get(), &st) != 0) return -1;
  return SysCalls().fchmod(entry.Get(), (st.st_mode & 07777) | S_IWUSR);
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the name holds, as an entry of its own, the file `file` describes.
bool NameHolds(const std::string& path, const struct stat& file) {
  struct stat st;
  return SysCalls().lstat(path.c_str(), &st) == 0 && SameFile(st, file);
}

// What a name holds, said of a name that does not hold the file the tool put there.
const char* WhatNameHolds(const std::string& path) {
  struct stat st;
  if (SysCalls().lstat(path.c_str(), &st) != 0) return "nothing";
  if (S_ISREG(st.st_mode)) return "another file";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  return "a pipe, socket or device";
}

// Raises FileSwappedError unless the name holds the file: what another user or program put under a
// name the tool was giving its file never passes for that file.
void ExpectNameHolds(const FileLocation& location, const std::string& path, const struct stat& file) {
  if (NameHolds(path, file)) return;
  // It keeps its type and text when it crosses from a worker thread (a download job, the
  // compatibility mode's operation) to the thread that reports it.
  static const bool registered = (RegisterExceptionType<FileSwappedError>(), true);
  (void)registered;
  throw FileSwappedError(location, CStringRange(WhatNameHolds(path)));
}

// Removes the name only while it holds the file: a name another user or program took over is not
// the tool's to remove. 0 (also when the name holds something else), or -1 with errno set.
int UnlinkIfHolds(const std::string& path, const struct stat& file) {
  if (!NameHolds(path, file)) return 0;
  return SysCalls().unlink(path.c_str());
}

std::uint32_t ErrnoCode(const std::string& path, FileCallContext context = FileCallContext::Plain) {
  return LastFileErrorCode(context, path.c_str());
}

void RemoveFolder(const FileLocation& location) {
  if (location.IsEmpty()) throw DirectoryNotFoundError(location, 0);
  const std::string path = SystemPathOf(location);
  const std::uint32_t attributes = AttributesOfPath(path);
  if (!IsPresent(attributes) || !IsFolderAttr(attributes)) throw DirectoryNotFoundError(location, 0);
  const bool link = IsReparseAttr(attributes);
  if (!link && IsReadOnlyAttr(attributes)) (void)ClearReadOnly(path);
  const int result = link ? SysCalls().unlink(path.c_str()) : SysCalls().rmdir(path.c_str());
  if (result != 0) throw FileIOError(location, ErrnoCode(path));
}

// Steps of the file deletion once the location is known to be a file.
void DeleteKnownFile(const FileLocation& location, const std::string& path, std::uint32_t attributes) {
  if (IsReadOnlyAttr(attributes) && ClearReadOnly(path) != 0) MapFileSystemError(location, ErrnoCode(path));
  if (SysCalls().unlink(path.c_str()) != 0) MapFileSystemError(location, ErrnoCode(path));
}

void DeleteFolderContents(const FileLocation& location, std::uint32_t attributes) {
  if (!IsPresent(attributes) || !IsFolderAttr(attributes)) throw DirectoryNotFoundError(location, 0);
  if (IsReparseAttr(attributes)) return;  // links are never followed
  for (FileLoop loop(location, LiteralRange("*.*")); loop.HasItem(); loop.Next()) {
    const FileItem entry = loop.Current();
    // As the listing found it: an entry gone since then is passed over by the deletion.
    const std::uint32_t entryAttributes = entry.FindData().attributes;
    if (!IsFolderAttr(entryAttributes) || IsReparseAttr(entryAttributes)) {
      DeleteFileIfExists(entry.Location());
    } else {
      DeleteFolderContents(entry.Location(), entryAttributes);
      RemoveFolder(entry.Location());
    }
  }
}

// The folder part of a system path ("." when it has none).
std::string FolderOfSystemPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A temporary-name prefix as given, with separators and NUL bytes made "_".
std::string TempNamePrefixOf(TextRange prefix) {
  std::string p(prefix.View());
  for (char& c : p) {
    if (IsFsSeparator(c) || c == '\0') c = '_';
  }
  return p;
}

// The first three bytes of a temporary-name prefix, which must not carry separators.
std::string TempPrefixOf(TextRange prefix) { return TempNamePrefixOf(prefix.Sub(0, 3)); }

// A new empty file in the folder (mode 0600), named `prefix`, six random letters or digits and
// ".tmp"; its system path, or empty with errno set.
std::string MakeTempFileBeside(const std::string& folder, int* fd, std::string_view prefix = "mor") {
  std::string pattern = folder + (folder.back() == '/' ? "" : "/") + std::string(prefix) + "XXXXXX.tmp";
  *fd = SysCalls().mkstemps(pattern.data(), 4);
  if (*fd < 0) return std::string();
  return pattern;
}

// Copies the bytes of an open file into another and flushes them; false with errno set.
bool CopyOpenFile(int from, int to, FileCallContext* failedContext) {
  std::vector<char> buffer(1 << 20);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = RetryOnEintr([&] { return SysCalls().pread(from, buffer.data(), buffer.size(), offset); });
    if (n < 0) {
      *failedContext = FileCallContext::Read;
      return false;
    }
    if (n == 0) break;
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = RetryOnEintr(
          [&] { return SysCalls().pwrite(to, buffer.data() + done, static_cast<size_t>(n - done), offset + done); });
      if (w < 0) {
        *failedContext = FileCallContext::Write;
        return false;
      }
      done += w;
    }
    offset += n;
  }
  if (SysCalls().fsync(to) != 0) {
    *failedContext = FileCallContext::Write;
    return false;
  }
  return true;
}

// Renames onto a name that must be free (EEXIST when it is taken). A file system without an atomic
// no-replace rename gets a plain one after a look that found the name free.
int RenameToFreeName(const std::string& from, const std::string& to) {
  if (SysCalls().renameNoReplace(from.c_str(), to.c_str()) == 0) return 0;
  if (errno != EINVAL) return -1;
  struct stat st;
  if (SysCalls().lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return SysCalls().rename(from.c_str(), to.c_str());
}

// Copies the open regular file `source` into a fresh temporary file beside the target, which then
// takes the target's name in one rename: the target is either what it was or the whole copy. The
// copy gets `mode` through its own descriptor. It stays held (a second descriptor) until its new
// name is checked to hold it, so no other file can take its place unnoticed, not even one given
// its inode number again: the temporary name is checked just before the rename and the target just
// after it, and another entry there raises FileSwappedError. A failed copy leaves no temporary file
// of its own. 0, or the Windows code of the failure.
std::uint32_t CopyOpenFileThroughTemporary(int source, mode_t mode, const FileLocation& target, bool replace,
                                           std::string_view temporaryPrefix) {
  const std::string to = SystemPathOf(target);
  int fd = -1;
  const std::string temporary = MakeTempFileBeside(FolderOfSystemPath(to), &fd, temporaryPrefix);
  if (fd < 0) return ErrnoCode(to);
  ScopedDescriptor copy(fd);
  struct stat written;
  if (SysCalls().fstat(copy.Get(), &written) != 0) return ErrnoCode(to);
  const auto fail = [&](std::uint32_t code) {
    const int saved = errno;
    (void)UnlinkIfHolds(temporary, written);
    errno = saved;
    return code;
  };
  // Set before a byte is written: a mode that keeps the owner from writing holds only new opens.
  (void)SysCalls().fchmod(copy.Get(), mode);
  FileCallContext context = FileCallContext::Plain;
  if (!CopyOpenFile(source, copy.Get(), &context)) return fail(ErrnoCode(to, context));
  const ScopedDescriptor held(SysCalls().dup(copy.Get()));
  if (held.Get() < 0) return fail(ErrnoCode(to));
  if (copy.Close() != 0) return fail(ErrnoCode(to, FileCallContext::Write));
  ExpectNameHolds(FileLocation(std::string_view(temporary)), temporary, written);
  const int renamed = replace ? SysCalls().rename(temporary.c_str(), to.c_str()) : RenameToFreeName(temporary, to);
  if (renamed != 0) return fail(ErrnoCode(to));
  ExpectNameHolds(target, to, written);
  return 0;
}

// The same for the regular file of the source's name, which is opened without following a link and
// without waiting on a pipe; `copied` receives the status of the file copied.
std::uint32_t CopyThroughTemporary(const std::string& from, const FileLocation& target, bool replace,
                                   std::string_view temporaryPrefix = "mor", struct stat* copied = nullptr) {
  struct stat st;
  RegularOpenFault fault = RegularOpenFault::None;
  const ScopedDescriptor source(OpenRegularForReading(from, false, fault, &st));
  if (fault == RegularOpenFault::Link) return kStoppedAtLink;
  if (fault == RegularOpenFault::NotRegular) return 5;
  if (fault != RegularOpenFault::None) return ErrnoCode(from);
  if (copied != nullptr) *copied = st;
  return CopyOpenFileThroughTemporary(source.Get(), st.st_mode & 07777, target, replace, temporaryPrefix);
}

// Before a move: a name that must be free and is taken raises FileFoundError; a folder is never
// replaced (the system refuses a folder's move over another, and an empty one would silently
// vanish), and a read-only target is made writable as a replace needs.
void PrepareMoveTarget(const FileLocation& source, const FileLocation& target, const std::string& to, bool replace,
                       bool sourceFolder) {
  const std::uint32_t targetAttributes = AttributesOfPath(to);
  if (!IsPresent(targetAttributes)) return;
  if (!replace) throw FileFoundError(target, 0);
  const bool targetFolder = IsFolderAttr(targetAttributes);
  if (sourceFolder != targetFolder) throw DirectoryFoundError(sourceFolder ? source : target, 0);
  if (sourceFolder) throw FileMoveError(source, target, 5);
  const std::uint32_t again = AttributesOfPath(to);
  if (!IsPresent(again)) throw FileNotFoundError(target, ErrnoCode(to));
  if (IsReadOnlyAttr(again)) (void)ClearReadOnly(to);
}

// Gives the target the entry of the source, whose status is `moved`: by a rename, checked to have
// put that very entry under the target's name; across volumes by a copy (of the open `descriptor`
// when one is given, else of the regular file of the source's name) that takes the target's name,
// after which the source name goes, only while it still holds the file copied. A move keeps the
// file's mode: a rename moves the file itself, a copy is given the source's mode.
void RenameOrCopyIntoPlace(const FileLocation& source, const FileLocation& target, bool replace,
                           std::string_view temporaryPrefix, const struct stat& moved, int descriptor) {
  const std::string from = SystemPathOf(source);
  const std::string to = SystemPathOf(target);
  const int result = replace ? SysCalls().rename(from.c_str(), to.c_str()) : RenameToFreeName(from, to);
  if (result == 0) {
    ExpectNameHolds(target, to, moved);
    return;
  }
  const int err = errno;
  // Taken since the look at the target, by another process.
  if (!replace && err == EEXIST) throw FileFoundError(target, 80);
  if (err != EXDEV || S_ISDIR(moved.st_mode)) {
    // The source was there a moment ago: a missing path is the target's folder.
    throw FileMoveError(source, target, FileErrorCodeOf(err, FileCallContext::Plain, to.c_str()));
  }
  struct stat copied = moved;
  const std::uint32_t code =
      descriptor >= 0
          ? CopyOpenFileThroughTemporary(descriptor, moved.st_mode & 07777, target, replace, temporaryPrefix)
          : CopyThroughTemporary(from, target, replace, temporaryPrefix, &copied);
  if (code != 0) throw FileMoveError(source, target, code);
  if (UnlinkIfHolds(from, copied) != 0) throw FileMoveError(source, target, ErrnoCode(from));
}

void MoveLocation(const FileLocation& source, const FileLocation& target, bool replace,
                  std::string_view temporaryPrefix = "mor") {
  if (source.IsEmpty() || target.IsEmpty()) throw EmptyFileLocationError();
  const std::string from = SystemPathOf(source);
  struct stat sourceStat;
  const std::uint32_t sourceAttributes = AttributesOfPath(from, &sourceStat);
  if (!IsPresent(sourceAttributes)) throw FileNotFoundError(source, 2);
  PrepareMoveTarget(source, target, SystemPathOf(target), replace, IsFolderAttr(sourceAttributes));
  RenameOrCopyIntoPlace(source, target, replace, temporaryPrefix, sourceStat, -1);
}

template <class Operation>
void RetryFileOperation(TextRange label, const FileLocation& first, const FileLocation* second,
                        FileRetryLog& log, Operation operation) {
  std::uint32_t wait = 40;
  for (int attempt = 1;; ++attempt) {
    try {
      operation();
      if (attempt != 1) log.RetrySucceeded(label, first, second, attempt);
      return;
    } catch (const EmptyFileLocationError&) {
      throw;
    } catch (const FileSwappedError&) {
      throw;  // another attempt would only find the same name taken over
    } catch (...) {
      if (attempt >= 9) {
        log.RetryFailed(label, first, second, 9);
        throw;
      }
    }
    Sleep(wait);
    wait *= 2;
  }
}

// Lexical components of a location: the root marker (if any) first, "." dropped, ".." resolved.
std::vector<std::string> NormalisedComponents(const FileLocation& location) {
  const std::string_view text = location.View();
  std::vector<std::string> parts;
  std::size_t i = 0;
  const PathRootInfo root = AnalyseRoot(location.Range());
  if (root.hasDrive) {
    parts.emplace_back(text.substr(0, 2));
    i = 2;
  } else if (root.isUNC) {
    parts.emplace_back("//");
    i = 2;
  } else if (!text.empty() && IsFsSeparator(text[0])) {
    parts.emplace_back("/");
    i = 1;
  }
  const std::size_t rootParts = parts.size();
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && !IsFsSeparator(text[j])) ++j;
    const std::string_view part = text.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (parts.size() > rootParts && parts.back() != "..") {
        parts.pop_back();
      } else if (rootParts == 0) {
        parts.emplace_back("..");
      }
    } else {
      parts.emplace_back(part);
    }
    i = j + 1;
  }
  return parts;
}

}  // namespace

std::uint32_t GetFileAttributesOf(const FileLocation& location) {
  if (location.IsEmpty()) return kInvalidFileAttributes;
  return AttributesOfPath(SystemPathOf(location));
}

bool IsDirectory(const FileLocation& location) {
  const std::uint32_t attributes = GetFileAttributesOf(location);
  if (!IsPresent(attributes)) throw InvalidFileAttrs(0);
  return IsFolderAttr(attributes);
}

bool IsNotDirectory(const FileLocation& location) { return !IsDirectory(location); }

bool IsLinkOrSpecialFile(const FileLocation& location) {
  if (location.IsEmpty()) return false;
  struct stat st;
  if (SysCalls().lstat(SystemPathOf(location).c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

const char* NonRegularEntryKind(const FileLocation& location) {
  if (location.IsEmpty()) return nullptr;
  struct stat st;
  if (SysCalls().lstat(SystemPathOf(location).c_str(), &st) != 0 || S_ISREG(st.st_mode)) return nullptr;
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  return "a pipe, socket or device";
}

bool IsReadableByOthers(const FileLocation& location) {
  if (location.IsEmpty()) throw EmptyFileLocationError();
  const std::string path = SystemPathOf(location);
  struct stat st;
  if (SysCalls().stat(path.c_str(), &st) != 0) {
    const std::uint32_t code = ErrnoCode(path, FileCallContext::Read);
    MapOpenError(location, code);
    throw FileIOError(location, code);  // a code the map leaves alone
  }
  return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

void CreateDirectoryAt(const FileLocation& location, const FolderSecurity* security) {
  if (location.IsEmpty()) throw EmptyFileLocationError();
  const std::string path = SystemPathOf(location);
  const std::uint32_t attributes = AttributesOfPath(path);
  if (!IsPresent(attributes)) {
    const mode_t mode = security != nullptr ? static_cast<mode_t>(security->mode) : 0777;
    if (SysCalls().mkdir(path.c_str(), mode) != 0) {
      MapFileSystemError(location, ErrnoCode(path, FileCallContext::CreateFolder));
    }
  } else if (!IsFolderAttr(attributes)) {
    throw DirectoryNotFoundError(location, 0);
  }
}

void CreateDirectoryTree(const FileLocation& location) {
  FileItem item;
  if (item.Refresh(location)) {
    if (IsFolderAttr(item.FindData().attributes)) return;
    throw FileFoundError(location, 0);
  }
  if (!location.IsRoot()) {
    // A relative name of one component ("out") lies in the current folder, which exists.
    const std::string_view path = location.View();
    if (path.find_first_of("\\/") != std::string_view::npos) {
      // Mostly the parent is there: its chain is walked only when the folder cannot be made in it.
      if (SysCalls().mkdir(SystemPathOf(location).c_str(), 0777) == 0) return;
      CreateDirectoryTree(location.Parent());
    }
    CreateDirectoryAt(location);
  }
}

void DeleteDirectoryTree(const FileLocation& location) {
  if (location.IsEmpty()) throw EmptyFileLocationError();
  DeleteFolderContents(location, GetFileAttributesOf(location));
  RemoveFolder(location);
}

void DeleteDirectoryTreeIfExists(const FileLocation& location) {
  if (location.IsEmpty()) throw EmptyFileLocationError();
  if (!IsPresent(GetFileAttributesOf(location))) return;
  DeleteDirectoryTree(location);
}

void DeleteFileAt(const FileLocation& location) {
  if (location.IsEmpty()) throw EmptyFileLocationError();
  const std::string path = SystemPathOf(location);
  const std::uint32_t attributes = AttributesOfPath(path);
  if (!IsPresent(attributes)) throw FileNotFoundError(location, ErrnoCode(path));
  if (IsFolderAttr(attributes)) throw FileNotFoundError(location, 0);
  DeleteKnownFile(location, path, attributes);
}

void DeleteFileIfExists(const FileLocation& location) {
  if (location.IsEmpty()) throw EmptyFileLocationError();
  const std::string path = SystemPathOf(location);
  std::uint32_t attributes = AttributesOfPath(path);
  if (!IsPresent(attributes)) return;
  if (IsReadOnlyAttr(attributes)) {
    attributes = AttributesOfPath(path);
    if (!IsPresent(attributes)) MapFileSystemError(location, ErrnoCode(path));
    if (IsReadOnlyAttr(attributes) && ClearReadOnly(path) != 0) MapFileSystemError(location, ErrnoCode(path));
    attributes &= ~kFileAttributeReadOnly;
  }
  if (IsFolderAttr(attributes)) {
    RemoveFolder(location);
  } else {
    DeleteKnownFile(location, path, attributes);
  }
}

void MoveFileLocation(const FileLocation& source, const FileLocation& target) { MoveLocation(source, target, true); }

void MoveFileNoReplace(const FileLocation& source, const FileLocation& target) {
  MoveLocation(source, target, false);
}

void MoveFileNoReplace(const FileLocation& source, const FileLocation& target, TextRange temporaryPrefix) {
  MoveLocation(source, target, false, TempNamePrefixOf(temporaryPrefix));
}

bool IsTemporaryName(TextRange name, TextRange prefix, TextRange suffix) {
  constexpr std::size_t kRandom = 6;  // mkstemps' and mkdtemp's "XXXXXX"
  if (name.size() != prefix.size() + kRandom + suffix.size()) return false;
  if (name.Sub(0, prefix.size()) != prefix || name.Sub(prefix.size() + kRandom) != suffix) return false;
  for (const char c : name.Sub(prefix.size(), kRandom))
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

namespace {

// The typed error of a failed copy (a code of CopyThroughTemporary).
[[noreturn]] void ThrowCopyFailure(const FileLocation& source, const FileLocation& target, std::uint32_t code) {
  if (code == 2) throw FileNotFoundError(source, 2);
  if (code == 80) throw FileFoundError(target, 80);
  throw FileCopyError(source, target, code);
}

// Gives the target a second name of the source file in place of what it named; false when the file
// system makes no links here. Raises when the link was made but could not take the target's name.
bool LinkInPlaceOf(const FileLocation& source, const FileLocation& target, const std::string& from,
                   const std::string& to, const struct stat& sourceStat) {
  if (NameHolds(to, sourceStat)) return true;  // the target is already a name of the source
  // A free name beside the target, made and given up again for the link.
  int fd = -1;
  const std::string linked = MakeTempFileBeside(FolderOfSystemPath(to), &fd);
  if (fd < 0) return false;
  SysCalls().close(fd);
  (void)SysCalls().unlink(linked.c_str());
  if (SysCalls().link(from.c_str(), linked.c_str()) != 0) return false;
  if (SysCalls().rename(linked.c_str(), to.c_str()) == 0) {
    ExpectNameHolds(target, to, sourceStat);
    return true;
  }
  const std::uint32_t code = ErrnoCode(to);
  (void)UnlinkIfHolds(linked, sourceStat);
  throw FileCopyError(source, target, code);
}

// A second name of the file at `from`; false when the file system makes none here. A link never
// replaces: a name taken in the meantime raises FileFoundError.
bool LinkToFreeName(const FileLocation& target, const std::string& from, const std::string& to) {
  if (SysCalls().link(from.c_str(), to.c_str()) == 0) return true;
  if (errno == EEXIST) throw FileFoundError(target, 80);
  return false;
}

void LinkOrCopy(const FileLocation& source, const FileLocation& target, bool replace) {
  if (source.IsEmpty() || target.IsEmpty()) throw EmptyFileLocationError();
  const std::string from = SystemPathOf(source);
  const std::string to = SystemPathOf(target);
  struct stat sourceStat;
  if (!IsPresent(AttributesOfPath(from, &sourceStat))) throw FileNotFoundError(source, 2);
  if (S_ISREG(sourceStat.st_mode)) {
    if (replace) {
      if (LinkInPlaceOf(source, target, from, to, sourceStat)) return;
    } else if (LinkToFreeName(target, from, to)) {
      return;
    }
  }
  // No second name here (a file system without links, such as FAT, or no room for the name): a
  // finished copy takes the target's name.
  const std::uint32_t code = CopyThroughTemporary(from, target, replace);
  if (code != 0) ThrowCopyFailure(source, target, code);
}

}  // namespace

void CopyFileLocation(const FileLocation& source, const FileLocation& target) {
  if (source.IsEmpty() || target.IsEmpty()) throw EmptyFileLocationError();
  const std::string from = SystemPathOf(source);
  if (!IsPresent(AttributesOfPath(from))) throw FileNotFoundError(source, 2);
  const std::uint32_t code = CopyThroughTemporary(from, target, true);
  if (code != 0) ThrowCopyFailure(source, target, code);
}

void LinkOrCopyFile(const FileLocation& source, const FileLocation& target) { LinkOrCopy(source, target, true); }

void LinkOrCopyFileNoReplace(const FileLocation& source, const FileLocation& target) {
  LinkOrCopy(source, target, false);
}

bool LinkFileNoReplace(const FileLocation& source, const FileLocation& target) {
  if (source.IsEmpty() || target.IsEmpty()) throw EmptyFileLocationError();
  const std::string from = SystemPathOf(source);
  struct stat sourceStat;
  if (!IsPresent(AttributesOfPath(from, &sourceStat))) throw FileNotFoundError(source, 2);
  return S_ISREG(sourceStat.st_mode) && LinkToFreeName(target, from, SystemPathOf(target));
}

int OpenRegularForReading(const std::string& path, bool followLink, RegularOpenFault& fault, struct stat* status) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW);
  const int fd = RetryOnEintr([&] { return SysCalls().open(path.c_str(), flags, 0); });
  if (fd < 0) {
    fault = !followLink && errno == ELOOP ? RegularOpenFault::Link : RegularOpenFault::Failed;
    return -1;
  }
  struct stat st;
  if (SysCalls().fstat(fd, &st) != 0) {
    const int err = errno;
    SysCalls().close(fd);
    errno = err;
    fault = RegularOpenFault::Failed;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    SysCalls().close(fd);
    fault = RegularOpenFault::NotRegular;
    return -1;
  }
  if (status != nullptr) *status = st;
  fault = RegularOpenFault::None;
  return fd;
}

bool FilesHoldSameBytes(const FileLocation& first, const FileLocation& second) {
  // Each name is taken for what it is: a link is not followed and a pipe does not block the open.
  struct stat firstStat;
  struct stat secondStat;
  RegularOpenFault firstFault = RegularOpenFault::None;
  RegularOpenFault secondFault = RegularOpenFault::None;
  ScopedDescriptor a(OpenRegularForReading(SystemPathOf(first), false, firstFault, &firstStat));
  if (firstFault != RegularOpenFault::None) return false;
  ScopedDescriptor b(OpenRegularForReading(SystemPathOf(second), false, secondFault, &secondStat));
  if (secondFault != RegularOpenFault::None || firstStat.st_size != secondStat.st_size) return false;
  constexpr std::size_t kStep = 1 << 20;
  const std::unique_ptr<char[]> bytes(new char[2 * kStep]);
  char* const firstBytes = bytes.get();
  char* const secondBytes = bytes.get() + kStep;
  for (off_t at = 0; at < firstStat.st_size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(firstStat.st_size - at, kStep));
    const ssize_t gotFirst = RetryOnEintr([&] { return SysCalls().pread(a.Get(), firstBytes, want, at); });
    if (gotFirst <= 0) return false;
    const std::size_t got = static_cast<std::size_t>(gotFirst);
    for (std::size_t read = 0; read < got;) {
      const ssize_t more =
          RetryOnEintr([&] { return SysCalls().pread(b.Get(), secondBytes + read, got - read, at + read); });
      if (more <= 0) return false;
      read += static_cast<std::size_t>(more);
    }
    if (std::memcmp(firstBytes, secondBytes, got) != 0) return false;
    at += static_cast<off_t>(got);
  }
  return true;
}

void FileRetryLog::RetrySucceeded(TextRange, const FileLocation&, const FileLocation*, int) {}
void FileRetryLog::RetryFailed(TextRange, const FileLocation&, const FileLocation*, int) {}

void ForceMoveFile(const FileLocation& source, const FileLocation& target, FileRetryLog& log) {
  RetryFileOperation(LiteralRange("ForceMoveFile"), source, &target, log,
                     [&] { MoveFileLocation(source, target); });
}

void ForceNonexistence(const FileLocation& location, FileRetryLog& log) {
  RetryFileOperation(LiteralRange("ForceNonexistence"), location, nullptr, log,
                     [&] { DeleteFileIfExists(location); });
}

void MoveOpenFile(int descriptor, const FileLocation& source, const FileLocation& target) {
  if (source.IsEmpty() || target.IsEmpty()) throw EmptyFileLocationError();
  const std::string from = SystemPathOf(source);
  struct stat written;
  if (SysCalls().fstat(descriptor, &written) != 0) throw FileMoveError(source, target, ErrnoCode(from));
  // Whatever another user or program put under the temporary name is not moved anywhere.
  ExpectNameHolds(source, from, written);
  PrepareMoveTarget(source, target, SystemPathOf(target), true, false);
  // Across volumes the open file itself is copied: its name is not opened again.
  RenameOrCopyIntoPlace(source, target, true, "mor", written, descriptor);
}

void ForceMoveOpenFile(int descriptor, const FileLocation& source, const FileLocation& target, FileRetryLog& log) {
  RetryFileOperation(LiteralRange("ForceMoveFile"), source, &target, log,
                     [&] { MoveOpenFile(descriptor, source, target); });
}

void RemoveNameOfOpenFile(int descriptor, const FileLocation& location) noexcept {
  try {
    struct stat held;
    if (location.IsEmpty() || SysCalls().fstat(descriptor, &held) != 0) return;
    (void)UnlinkIfHolds(SystemPathOf(location), held);
  } catch (...) {
  }
}

void Sleep(std::uint32_t milliseconds) {
  struct timespec wait;
  wait.tv_sec = static_cast<time_t>(milliseconds / 1000);
  wait.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000;
  struct timespec rest;
  while (SysCalls().nanosleep(&wait, &rest) != 0 && errno == EINTR) wait = rest;
}

namespace {

// Opens the folder and runs `flush` on its descriptor; failures raise as the folder's.
template <class Flush>
void FlushThroughFolder(const FileLocation& folder, Flush flush) {
  const std::string path = SystemPathOf(folder);
  const int fd = RetryOnEintr(
      [&] { return SysCalls().open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY, 0); });
  if (fd < 0) {
    MapOpenError(folder, LastFileErrorCode(FileCallContext::Plain, path.c_str()));
    return;
  }
  const int result = RetryOnEintr([&] { return flush(fd); });
  const int err = errno;
  SysCalls().close(fd);
  if (result != 0) {
    errno = err;
    MapFlushError(folder, LastFileErrorCode(FileCallContext::Write, nullptr));
  }
}

}  // namespace

void FlushFileSystemOf(const FileLocation& folder) {
  FlushThroughFolder(folder, [](int fd) { return SysCalls().syncfs(fd); });
}

void FlushFolder(const FileLocation& folder) {
  FlushThroughFolder(folder, [](int fd) { return SysCalls().fsync(fd); });
}

namespace {

// The figures of the volume that will hold the location: the one of its nearest existing ancestor
// (a literal walk to the root would ask "/" for every path). False when the query fails.
bool VolumeFigures(const FileLocation& location, struct statvfs& st) {
  FileLocation probe = location;
  while (!IsPresent(GetFileAttributesOf(probe)) && !probe.IsRoot()) probe = probe.Parent();
  return SysCalls().statvfs(SystemPathOf(probe).c_str(), &st) == 0;
}

}  // namespace

std::uint64_t GetFreeDiskSpace(const FileLocation& location) {
  if (location.IsEmpty()) return 0;
  struct statvfs st;
  if (!VolumeFigures(location, st)) return UINT64_MAX;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::uint64_t GetDiskCapacity(const FileLocation& location) {
  struct statvfs st;
  if (location.IsEmpty() || !VolumeFigures(location, st) || st.f_blocks == 0) return UINT64_MAX;
  const std::uint64_t blocks = st.f_blocks;
  const std::uint64_t size = st.f_frsize;
  return blocks > UINT64_MAX / size ? UINT64_MAX : blocks * size;
}

bool OnSameVolume(const FileLocation& first, const FileLocation& second) {
  struct stat a;
  struct stat b;
  if (SysCalls().stat(SystemPathOf(first).c_str(), &a) != 0) return false;
  if (SysCalls().stat(SystemPathOf(second).c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev;
}

bool IsSameFile(const FileLocation& first, const FileLocation& second) {
  struct stat a;
  struct stat b;
  if (first.IsEmpty() || second.IsEmpty()) return false;
  if (SysCalls().lstat(SystemPathOf(first).c_str(), &a) != 0) return false;
  if (SysCalls().lstat(SystemPathOf(second).c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

FileLocation GetTemporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return FileLocation(CStringRange(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp"));
}

namespace {

FileLocation CreateTempFile(const FileLocation& folder, TextRange prefix, int* keepOpen) {
  if (folder.IsEmpty()) throw EmptyFileLocationError();
  const std::string name = TempPrefixOf(prefix) + "XXXXXX.tmp";
  std::string pattern = SystemPathOf(folder);
  if (pattern.back() != '/') pattern += '/';
  pattern += name;
  const int fd = SysCalls().mkstemps(pattern.data(), 4);
  if (fd < 0) ThrowSystemError(errno);
  try {
    FileLocation created = FileLocation::Join(folder, ViewRange(std::string_view(pattern).substr(pattern.size() - name.size())));
    if (keepOpen == nullptr) {
      SysCalls().close(fd);
    } else {
      *keepOpen = fd;
    }
    return created;
  } catch (...) {
    SysCalls().close(fd);
    SysCalls().unlink(pattern.c_str());
    throw;
  }
}

const FileLocation& TempFolderNear(const FileLocation& location, FileLocation& parent) {
  const std::uint32_t attributes = GetFileAttributesOf(location);
  if (IsPresent(attributes) && IsFolderAttr(attributes)) return location;
  // A bare file name lies in the working folder, where its temporary file must be made too: it has
  // no parent to take.
  const TextRange text = location.Range();
  if (!text.empty() && std::none_of(text.begin(), text.end(), [](char c) { return c == '/' || c == '\\'; })) {
    parent = FileLocation(LiteralRange("."));
    return parent;
  }
  parent = location.Parent();
  return parent;
}

}  // namespace

FileLocation MakeTempFileName(const FileLocation& folder, TextRange prefix) {
  return CreateTempFile(folder, prefix, nullptr);
}

FileLocation MakeTempFileInTempFolder(TextRange prefix) {
  const FileLocation folder = GetTemporaryFolder();
  CreateDirectoryTree(folder);
  return MakeTempFileName(folder, prefix);
}

FileLocation MakeTempFileNear(const FileLocation& location, TextRange prefix) {
  FileLocation parent;
  return CreateTempFile(TempFolderNear(location, parent), prefix, nullptr);
}

FileLocation MakeOpenTempFileNear(const FileLocation& location, TextRange prefix, int& descriptor) {
  FileLocation parent;
  return CreateTempFile(TempFolderNear(location, parent), prefix, &descriptor);
}

FileLocation MakeTempFolder(const FileLocation& folder, TextRange prefix) {
  if (folder.IsEmpty()) throw EmptyFileLocationError();
  const std::string name = TempPrefixOf(prefix) + "XXXXXX";
  std::string pattern = SystemPathOf(folder);
  if (pattern.back() != '/') pattern += '/';
  pattern += name;
  if (SysCalls().mkdtemp(pattern.data()) == nullptr) {
    const int err = errno;
    if (err == EEXIST) throw DirectoryExists();
    throw DirectoryCreateFailed(folder, FileErrorCodeOf(err, FileCallContext::CreateFolder, pattern.c_str()));
  }
  return FileLocation::Join(folder, ViewRange(std::string_view(pattern).substr(pattern.size() - name.size())));
}

SharedTemporaryFile::SharedTemporaryFile() : location_(MakeTempFileInTempFolder(LiteralRange("morvex"))) {}

SharedTemporaryFile::SharedTemporaryFile(const FileLocation& folder)
    : location_(MakeTempFileName(folder, LiteralRange("morvex"))) {}

void SharedTemporaryFile::ShareFrom(const SharedTemporaryFile& other) {
  if (other.count_ == nullptr) other.count_ = new int(1);
  ++*other.count_;
  count_ = other.count_;
  location_ = other.location_;
}

SharedTemporaryFile::SharedTemporaryFile(const SharedTemporaryFile& other) { ShareFrom(other); }

SharedTemporaryFile& SharedTemporaryFile::operator=(const SharedTemporaryFile& other) {
  if (this == &other || (count_ != nullptr && count_ == other.count_)) return *this;
  Release();
  ShareFrom(other);
  return *this;
}

SharedTemporaryFile::~SharedTemporaryFile() { Release(); }

void SharedTemporaryFile::Release() noexcept {
  if (count_ == nullptr || *count_ == 1) {
    try {
      if (!location_.IsEmpty()) DeleteFileIfExists(location_);
    } catch (...) {
    }
  }
  if (count_ != nullptr && --*count_ == 0) delete count_;
  count_ = nullptr;
}

bool IsLocationUnder(const FileLocation& folder, const FileLocation& location) {
  if (folder.IsEmpty() || location.IsEmpty()) throw EmptyFileLocationError();
  const std::vector<std::string> outer = NormalisedComponents(folder);
  const std::vector<std::string> inner = NormalisedComponents(location);
  if (outer.size() > inner.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (outer[i] != inner[i]) return false;
  }
  return true;
}

bool MatchesFilePattern(TextRange name, TextRange pattern) {
  if (Equals(pattern, LiteralRange("*")) || Equals(pattern, LiteralRange("*.*"))) return true;
  const auto lower = [](char c) { return AsciiLower(static_cast<unsigned char>(c)); };
  const auto isContinuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  const char* n = name.begin();
  const char* const ne = name.end();
  const char* p = pattern.begin();
  const char* const pe = pattern.end();
  const char* starP = nullptr;
  const char* starN = nullptr;
  while (n < ne) {
    if (p < pe && *p == '*') {
      starP = ++p;
      starN = n;
      continue;
    }
    if (p < pe && *p == '?') {
      ++p;
      ++n;
      while (n < ne && isContinuation(*n)) ++n;  // one character, not one byte
      continue;
    }
    if (p < pe && lower(*p) == lower(*n)) {
      ++p;
      ++n;
      continue;
    }
    if (starP == nullptr) return false;
    p = starP;
    n = ++starN;
  }
  while (p < pe && *p == '*') ++p;
  return p == pe;
}

FileItem::FileItem(const FileLocation& location) {
  Refresh(location);
  CheckValid();
}

bool FileItem::Refresh(const FileLocation& location) {
  location_ = location;
  data_.attributes = 0;
  data_.size = 0;
  data_.lastWriteTime = 0;
  data_.name.Clear();
  found_ = false;
  if (location.IsEmpty()) return false;
  const std::string path = SystemPathOf(location);
  struct stat st;
  const std::uint32_t attributes = AttributesOfPath(path, &st);
  if (!IsPresent(attributes)) return false;
  data_.attributes = attributes;
  data_.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  data_.lastWriteTime = FileTimeOfStat(st.st_mtim);
  const std::size_t slash = path.rfind('/');
  data_.name.Assign(ViewRange(slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1)));
  found_ = true;
  return true;
}

void FileItem::CheckValid() const {
  if (!found_) throw FileItemError(location_, 0);
}

std::int64_t FileItem::WriteTime() const {
  CheckValid();
  return FileTimeToMicroseconds(data_.lastWriteTime, IsFatVolume(location_.Range()));
}

std::uint64_t SetWriteTimeThrough(int descriptor, const FileLocation& location, std::int64_t microseconds) {
  const std::uint64_t fileTime = MicrosecondsToFileTime(microseconds, IsFatVolume(location.Range()));
  constexpr std::int64_t kTicksFrom1601To1970 = 116444736000000000ll;
  const std::int64_t ticks = static_cast<std::int64_t>(fileTime) - kTicksFrom1601To1970;
  std::int64_t seconds = ticks / 10000000;
  std::int64_t rest = ticks % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(rest * 100);
  if (SysCalls().futimens(descriptor, times) != 0) throw FileItemError(location, 0);
  return fileTime;
}

void FileItem::SetWriteTime(std::int64_t microseconds) {
  CheckValid();
  // Linux sets times through a descriptor opened for reading, so a read-only file needs no
  // attribute change first.
  // Opened only as the regular file of its name: never through a link, never waiting on a pipe.
  RegularOpenFault fault = RegularOpenFault::None;
  const ScopedDescriptor fd(OpenRegularForReading(SystemPathOf(location_), false, fault));
  if (!fd.Valid()) throw FileItemError(location_, 0);
  data_.lastWriteTime = SetWriteTimeThrough(fd.Get(), location_, microseconds);
}

FileLoop::FileLoop(const FileLocation& folder, TextRange pattern) {
  const std::uint32_t attributes = GetFileAttributesOf(folder);
  if (!IsPresent(attributes) || !IsFolderAttr(attributes)) return;
  started_ = true;
  folder_ = folder;
  pattern_.Assign(pattern.empty() ? LiteralRange("*.*") : pattern);
  DIR* dir = SysCalls().opendir(SystemPathOf(folder).c_str());
  if (dir == nullptr) return;
  search_ = dir;
  done_ = false;
  SkipToMatch();
}

FileLoop::~FileLoop() { Close(); }

FileItem FileLoop::Current() const {
  if (!started_) throw FileLoopUninitialized();
  return current_;
}

void FileLoop::Next() {
  if (done_) return;
  SkipToMatch();
}

void FileLoop::SkipToMatch() {
  DIR* dir = static_cast<DIR*>(search_);
  for (;;) {
    errno = 0;
    const struct dirent* entry = SysCalls().readdir(dir);
    if (entry == nullptr) {
      SysCalls().closedir(dir);
      search_ = nullptr;
      done_ = true;
      return;
    }
    const TextRange name = CStringRange(entry->d_name);
    if (name.empty() || Equals(name, LiteralRange(".")) || Equals(name, LiteralRange(".."))) continue;
    if (!MatchesFilePattern(name, pattern_.Range_())) continue;
    // An entry removed since the listing began is passed over.
    if (current_.Refresh(FileLocation::Join(folder_, name))) return;
  }
}

void FileLoop::Close() {
  if (search_ != nullptr) {
    SysCalls().closedir(static_cast<DIR*>(search_));
    search_ = nullptr;
  }
  done_ = true;
  pattern_.Clear();
  folder_ = FileLocation();
  current_ = FileItem();
}
