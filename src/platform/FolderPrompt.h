#pragma once

#include <cstdint>
#include <memory>

#include "foundation/Exception.h"
#include "platform/FileLocation.h"
#include "text/TextRange.h"

namespace Windows {
// The chosen entry is no folder of the file system. The prompt says which path it was and why.
OSTREL_EXCEPTION(SHBrowseForFolderFailed, ExceptionPL);
}  // namespace Windows

// A special folder as the folder prompt's root: the folder it stands for.
struct ShellItemList {
  FileLocation folder;
};
using ShellItemListPtr = std::unique_ptr<ShellItemList>;

// Special folders that GetFolderLocation knows; a creation flag in the high bits is ignored.
inline constexpr std::int32_t kCSIDL_DESKTOP = 0x0000;
inline constexpr std::int32_t kCSIDL_PERSONAL = 0x0005;
inline constexpr std::int32_t kCSIDL_DRIVES = 0x0011;
inline constexpr std::int32_t kCSIDL_LOCAL_APPDATA = 0x001c;
inline constexpr std::int32_t kCSIDL_PROFILE = 0x0028;

// Asks the user for a folder: a prompt on standard error, the path read from standard input, which
// must be a terminal. A relative path is taken from the root (when given) or the current folder; "~"
// stands for the home folder. Empty input, Esc, Ctrl+C, end of input or a standard input that is no
// terminal raise UserCancelled, and so does a stop signal (SIGINT, SIGTERM, SIGHUP) while it waits;
// a path that is not an existing folder raises Windows::SHBrowseForFolderFailed. The text typed (in
// the locale's character set) comes back as UTF-8. The owner and flags choose nothing on a terminal.
FileLocation BrowseForFolder(void* owner, TextRange16 title, std::uint32_t flags, const ShellItemList* root);

// The prompt itself, over the given input and output descriptors.
FileLocation PromptForFolder(int inputFd, int outputFd, TextRange title, const ShellItemList* root);

// The root item of a special folder: "/" for the drives, the home folder for the desktop, the
// documents and the profile, the state folder ($XDG_STATE_HOME or ~/.local/state) for local
// application data. Another id raises Windows::Error 0x80070057 (invalid argument).
ShellItemListPtr GetFolderLocation(void* owner, std::int32_t csidl, void* token);
