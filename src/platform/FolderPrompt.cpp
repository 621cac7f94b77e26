/*
 * Stands in for the shell's folder dialog and special-folder lookup with a terminal prompt and
 * environment variables. BrowseForFolder hands standard input and standard error to
 * PromptForFolder, which prints the title and root and lets PromptReadLine echo and edit the line
 * itself. The typed text is converted from the locale's character set, "~" is expanded, a relative
 * path is joined to the root, and only an existing folder is returned. GetFolderLocation gives
 * that prompt its root.
 */
#include "platform/FolderPrompt.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "foundation/Cancellation.h"
#include "foundation/Format.h"
#include "platform/FileSystem.h"
#include "platform/StopSignals.h"
#include "platform/TerminalDialog.h"
#include "platform/WindowsError.h"
#include "text/AnsiText.h"
#include "text/Transcoders.h"

namespace {

// Counted in bytes, not characters: once the line holds this many, further printable bytes are
// dropped without echo.
constexpr std::size_t kPromptInputLimit = 4096;

// The line the user typed, or false for a cancel.
bool PromptReadLine(int inputFd, int outputFd, std::string& line) {
  for (;;) {
    unsigned char c = 0;
    if (TerminalReadByte(inputFd, c) != 1) return false;
    switch (c) {
      case '\r':
      case '\n':
        return true;
      case 0x1B:
        // The rest of the sequence is read and dropped so none of it enters the line; when
        // TerminalSkipEscapeSequence reports failure the prompt cancels.
        if (!TerminalSkipEscapeSequence(inputFd)) return false;
        break;
      case 0x03:  // Ctrl+C
        return false;
      case 0x04:  // Ctrl+D
        if (line.empty()) return false;
        break;
      case 0x7F:
      case 0x08:
        if (!line.empty()) {
          // One character back: drop the UTF-8 continuation bytes with their lead byte.
          while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) line.pop_back();
          // Pops the lead byte: for "é" (0xC3 0xA9) the loop took 0xA9 and this takes 0xC3, and
          // one "\b \b" erases its single cell.
          if (!line.empty()) line.pop_back();
          TerminalWrite(outputFd, "\b \b");
        }
        break;
      case 0x15:  // Ctrl+U
        for (std::size_t i = 0; i < line.size(); ++i) {
          // One cell per character: ASCII and lead bytes count, continuation bytes do not.
          if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) TerminalWrite(outputFd, "\b \b");
        }
        line.clear();
        break;
      default:
        // Other control bytes, such as Tab, are ignored; bytes from 0x80 up are kept and echoed
        // one at a time.
        if (c < 0x20 || line.size() >= kPromptInputLimit) break;
        line.push_back(static_cast<char>(c));
        TerminalWrite(outputFd, std::string_view(reinterpret_cast<const char*>(&c), 1));
        break;
    }
  }
}

std::string PromptHomeFolder() {
  const char* home = std::getenv("HOME");
  // Only an absolute HOME counts; an empty result turns off "~" expansion and makes
  // GetFolderLocation fail for the home-based ids.
  return home != nullptr && home[0] == '/' ? std::string(home) : std::string();
}

}  // namespace

FileLocation PromptForFolder(int inputFd, int outputFd, TextRange title, const ShellItemList* root) {
  // A run asked to stop (at a message box before) asks nothing more.
  if (::isatty(inputFd) != 1 || ReceivedStopSignal() != 0) throw UserCancelled();
  std::string typed;
  bool entered = false;
  {
    // Key by key from before the prompt shows, so that nothing typed early is read as a line.
    TerminalKeyMode mode(inputFd);
    std::string prompt;
    if (!title.empty()) prompt.append(AnsiFromUtf8(title)).append("\n");
    if (root != nullptr && !root->folder.IsEmpty())
      prompt.append("(from ").append(AnsiFromUtf8(root->folder.Range())).append(")\n");
    prompt.append("Folder (Esc to cancel): ");
    TerminalWrite(outputFd, prompt);
    entered = PromptReadLine(inputFd, outputFd, typed);
    TerminalWrite(outputFd, "\n");
  }
  if (!entered || typed.empty()) throw UserCancelled();

  AutoUString<UTF8> path = Utf8FromAnsi(StringRange(typed));
  std::string text(path.View());
  // Only "~" and "~/..." are expanded, not "~user". With HOME=/home/u, "~/docs" becomes
  // "/home/u/docs", since substr(1) keeps the slash.
  if (text == "~" || text.rfind("~/", 0) == 0) {
    const std::string home = PromptHomeFolder();
    if (!home.empty()) text = home + text.substr(1);
  }
  FileLocation location(std::string_view{text});
  if (!IsAbsolutePath(location.Range()) && root != nullptr && !root->folder.IsEmpty())
    location = FileLocation::Join(root->folder, location.Range());
  const std::uint32_t attributes = GetFileAttributesOf(location);
  // One attribute lookup tells both failures apart: no entry at all, or an entry without the
  // directory bit.
  if (attributes == kInvalidFileAttributes)
    throw Windows::SHBrowseForFolderFailed(Format1("The folder {folder} does not exist. Make it, or choose an existing "
                                                   "folder, and run the tool again.",
                                                   location.Range()));
  if ((attributes & kFileAttributeDirectory) == 0)
    throw Windows::SHBrowseForFolderFailed(
        Format1("{folder} is a file, not a folder. Choose a folder and run the tool again.", location.Range()));
  return location;
}

FileLocation BrowseForFolder(void*, TextRange16 title, std::uint32_t, const ShellItemList* root) {
  const AutoUString<UTF8> titleText = TranscodeU16ToU8(title);
  return PromptForFolder(STDIN_FILENO, STDERR_FILENO, titleText.Range_(), root);
}

ShellItemListPtr GetFolderLocation(void*, std::int32_t csidl, void*) {
  constexpr std::int32_t kInvalidArgument = static_cast<std::int32_t>(0x80070057u);
  std::string folder;
  // Only the low byte selects the folder, so an id such as 0x801c is read as 0x1c.
  switch (csidl & 0x00FF) {
    case kCSIDL_DRIVES:
      folder = "/";
      break;
    case kCSIDL_DESKTOP:
    case kCSIDL_PERSONAL:
    case kCSIDL_PROFILE:
      folder = PromptHomeFolder();
      break;
    case kCSIDL_LOCAL_APPDATA: {
      const char* state = std::getenv("XDG_STATE_HOME");
      if (state != nullptr && state[0] == '/') {
        folder = state;
      } else if (const std::string home = PromptHomeFolder(); !home.empty()) {
        folder = home + "/.local/state";
      }
      break;
    }
    default:
      ThrowIfFailedHResult(kInvalidArgument);
  }
  // An id whose folder cannot be found, such as with no absolute HOME, raises the same invalid
  // argument.
  if (folder.empty()) ThrowIfFailedHResult(kInvalidArgument);
  auto item = std::make_unique<ShellItemList>();
  item->folder = FileLocation(std::string_view{folder});
  return item;
}
