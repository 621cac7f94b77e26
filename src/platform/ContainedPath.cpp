/*
 * Walks a path below a root one name at a time, holding a descriptor only for the current folder
 * and opening each next folder relative to it, so no symbolic link anywhere along the way is
 * followed. Each failure becomes a typed file exception, chosen from errno or from what the
 * failing entry turns out to be.
 */
#include "platform/ContainedPath.h"

#include <string>

#include "platform/FileErrors.h"
#include "platform/SysCalls.h"

namespace {

constexpr std::uint32_t kStoppedOnSymbolicLink = 681;

// Opens the folder `name` inside `parent` without following a link; -1 with errno when that fails.
int OpenFolderBelow(int parent, const std::string& name) {
  return RetryOnEintr([&] {
    // O_NOFOLLOW makes a link fail with ELOOP and O_DIRECTORY makes a non-folder fail with
    // ENOTDIR; the walk tells these apart from other errors.
    return SysCalls().openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  });
}

[[noreturn]] void ThrowFileSystemError(const FileLocation& location, std::uint32_t code) {
  MapFileSystemError(location, code);
  // The generic FileIOError is reached only if MapFileSystemError returns without throwing.
  throw FileIOError(location, code);
}

// A component that exists but could not be opened as a folder: a symbolic link, or something else.
[[noreturn]] void ThrowNotAFolder(const FileLocation& location, int parent, const std::string& name) {
  struct stat st;
  if (SysCalls().fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    throw InvalidFileLocation(location, kStoppedOnSymbolicLink);
  throw FileFoundError(location, 0);
}

}  // namespace

void CheckContainedPath(const FileLocation& root, const FileLocation& location, bool createFolders) {
  const std::string rootPath = SystemPathOf(root);
  const std::string path = SystemPathOf(location);
  std::string prefix = rootPath;
  // The trailing slash keeps a sibling out: for root "/a/b", the path "/a/bc" does not match the
  // prefix "/a/b/".
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  if (path == rootPath) return;
  if (path.compare(0, prefix.size(), prefix) != 0) throw InvalidFileLocation(location, 0);

  ScopedDescriptor folder(RetryOnEintr(
      [&] { return SysCalls().open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); }));
  if (folder.Get() < 0) ThrowFileSystemError(root, LastFileErrorCode(FileCallContext::Plain, rootPath.c_str()));
  std::size_t start = prefix.size();
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(start, end - start);
    start = end + 1;
    // Doubled slashes give empty names, which are skipped.
    if (name.empty()) continue;
    const bool last = end == path.size();
    if (last && !createFolders) {
      // The file itself: it may be missing or a file, never a link.
      struct stat st;
      if (SysCalls().fstatat(folder.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        throw InvalidFileLocation(location, kStoppedOnSymbolicLink);
      return;
    }
    int next = OpenFolderBelow(folder.Get(), name);
    if (next < 0 && errno == ENOENT) {
      if (!createFolders) return;
      // EEXIST is accepted when the folder appeared meanwhile; the reopen without following a link
      // still rejects a link made in its place.
      if (SysCalls().mkdirat(folder.Get(), name.c_str(), 0777) != 0 && errno != EEXIST)
        ThrowFileSystemError(location, LastFileErrorCode(FileCallContext::CreateFolder, path.c_str()));
      next = OpenFolderBelow(folder.Get(), name);
    }
    if (next < 0) {
      if (errno == ELOOP || errno == ENOTDIR) ThrowNotAFolder(location, folder.Get(), name);
      ThrowFileSystemError(location, LastFileErrorCode(FileCallContext::Plain, path.c_str()));
    }
    folder.Reset(next);
  }
}
