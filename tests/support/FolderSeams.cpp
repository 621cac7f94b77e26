/*
 * Replaces entries of the SysCalls table with captureless lambdas. Such lambdas can reach only
 * file-scope state, so each seam keeps its settings and the saved entries in one global (state or
 * far), and only one of each kind may be alive at a time. ScopedFarFolder refuses renames out of
 * its folder with EXDEV. ScopedNameSwap, at its chosen call, finds a tool temporary file in the
 * folder, moves it to "stolen" and puts a symbolic link under its name, at most once per seam. The
 * destructors put the saved entries back.
 */
#include "support/FolderSeams.h"

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/SysCalls.h"

namespace {

namespace fs = std::filesystem;

struct SwapState {
  std::string folder;
  std::string prefix;
  std::string linkTarget;
  std::string swapped;
  decltype(SysCallTable::fsync) fsync = nullptr;
  decltype(SysCallTable::close) close = nullptr;
  decltype(SysCallTable::rename) rename = nullptr;
  decltype(SysCallTable::renameNoReplace) renameNoReplace = nullptr;
};
SwapState state;

bool IsToolTemporary(const std::string& name) {
  // With prefix "a." the name "a.Xy12z9.tmp" matches, with length 2 + 6 + 4.
  const std::size_t random = 6;
  if (name.size() != state.prefix.size() + random + 4 || !name.starts_with(state.prefix) || !name.ends_with(".tmp"))
    return false;
  for (std::size_t i = state.prefix.size(); i < state.prefix.size() + random; ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// Swaps the file of that name, or the first temporary file of the tool in the folder when none is
// named.
void SwapNow(const std::string& only) {
  // Only the first swap happens; later calls pass straight through.
  if (!state.swapped.empty()) return;
  std::error_code error;
  // With an error code, a missing folder or an unreadable entry does not throw. Such an entry gets
  // no regular type and is skipped.
  for (const auto& entry : fs::directory_iterator(state.folder, error)) {
    const std::string name = entry.path().filename().string();
    // symlink_status is used so that a link already in place is not taken for a regular file.
    if (!IsToolTemporary(name) || entry.symlink_status(error).type() != fs::file_type::regular) continue;
    if (!only.empty() && name != only) continue;
    // std::filesystem goes straight to the system, not through the table, so the swap does not set
    // off the seam again.
    fs::rename(entry.path(), fs::path(state.folder) / "stolen");
    fs::create_symlink(state.linkTarget, entry.path());
    state.swapped = name;
    return;
  }
}

// The folder as paths under it begin, without a trailing "/".
std::string NormalFolder(const std::string& folder) {
  // Normalizing makes "/a/./b/" and "/a/b" alike. lexically_normal keeps a trailing "/", which the
  // loop strips, while "/" itself stays.
  std::string normal = fs::path(folder).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// The swap at a rename: only of the file it is about to move.
void SwapBeforeRename(const char* from) {
  // Only a file lying directly in the folder is swapped, and only the one being renamed.
  if (fs::path(from).parent_path() == fs::path(state.folder)) SwapNow(fs::path(from).filename().string());
}

struct FarState {
  std::string folder;
  decltype(SysCallTable::rename) rename = nullptr;
  decltype(SysCallTable::renameNoReplace) renameNoReplace = nullptr;
};
FarState far;

bool Under(const char* path) {
  const std::string text(path);
  // The check for '/' keeps a sibling such as "/a/bc" from counting as under "/a/b". The folder
  // itself is not under itself.
  return text.size() > far.folder.size() && text.starts_with(far.folder) && text[far.folder.size()] == '/';
}

}  // namespace

ScopedFarFolder::ScopedFarFolder(const std::string& folder) {
  // The current entries are saved first, and the lambdas call them for every rename they do not
  // refuse.
  far = FarState{NormalFolder(folder), SysCalls().rename, SysCalls().renameNoReplace};
  SysCalls().rename = [](const char* from, const char* to) {
    // Renames within the folder, or into it, pass through. A rename from "/f/x" to "/g/x" fails
    // with EXDEV.
    if (Under(from) && !Under(to)) {
      errno = EXDEV;
      return -1;
    }
    return far.rename(from, to);
  };
  SysCalls().renameNoReplace = [](const char* from, const char* to) {
    if (Under(from) && !Under(to)) {
      errno = EXDEV;
      return -1;
    }
    return far.renameNoReplace(from, to);
  };
}

ScopedFarFolder::~ScopedFarFolder() {
  SysCalls().rename = far.rename;
  SysCalls().renameNoReplace = far.renameNoReplace;
}

ScopedNameSwap::ScopedNameSwap(const std::string& call, const std::string& folder, const std::string& prefix,
                               const std::string& linkTarget) {
  // swapped starts empty, so each new seam can swap once. All four entries are saved even though
  // only one or two get replaced, so the destructor can restore them all.
  state = SwapState{NormalFolder(folder), prefix,           linkTarget,        "", SysCalls().fsync,
                    SysCalls().close,     SysCalls().rename, SysCalls().renameNoReplace};
  if (call == "fsync") {
    SysCalls().fsync = [](int fd) {
      SwapNow("");
      return state.fsync(fd);
    };
  } else if (call == "close") {
    SysCalls().close = [](int fd) {
      SwapNow("");
      return state.close(fd);
    };
  } else if (call == "rename") {
    SysCalls().rename = [](const char* from, const char* to) {
      SwapBeforeRename(from);
      return state.rename(from, to);
    };
    SysCalls().renameNoReplace = [](const char* from, const char* to) {
      SwapBeforeRename(from);
      return state.renameNoReplace(from, to);
    };
  } else {
    // Thrown before any entry is replaced, so the table is left as it was.
    throw std::invalid_argument("no swap at " + call);
  }
}

ScopedNameSwap::~ScopedNameSwap() {
  SysCalls().fsync = state.fsync;
  SysCalls().close = state.close;
  SysCalls().rename = state.rename;
  SysCalls().renameNoReplace = state.renameNoReplace;
}

// Reads the global, so it still reports the last seam's swap after that seam has ended.
std::string ScopedNameSwap::Swapped() { return state.swapped; }
