#include "platform/FolderPrompt.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "foundation/Cancellation.h"
#include "platform/FileSystem.h"
#include "platform/WindowsError.h"
#include "text/AnsiText.h"
#include "text/Transcoders.h"

namespace {

constexpr std::size_t kPromptInputLimit = 4096;
constexpr int kPromptEscapeWaitMs = 50;

void PromptWrite(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// 1 a byte, 0 end of input, -1 a failure.
int PromptReadByte(int fd, unsigned char& byte) {
  for (;;) {
    const ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

bool PromptMoreWithin(int fd, int milliseconds) {
  struct pollfd p {
    fd, POLLIN, 0
  };
  int r;
  do {
    r = ::poll(&p, 1, milliseconds);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & POLLIN);
}

// Keys send escape sequences (ESC [ ... final byte); a lone Esc is the user's cancel.
bool PromptSkipEscapeSequence(int fd) {
  if (!PromptMoreWithin(fd, kPromptEscapeWaitMs)) return false;
  unsigned char c = 0;
  if (PromptReadByte(fd, c) != 1) return false;
  if (c != '[' && c != 'O') return true;
  while (PromptMoreWithin(fd, kPromptEscapeWaitMs) && PromptReadByte(fd, c) == 1) {
    if (c >= 0x40 && c <= 0x7E) break;
  }
  return true;
}

// The terminal reads key by key without echo while the prompt runs, and gets its settings back
// however the prompt ends.
class PromptTerminalMode {
 public:
  explicit PromptTerminalMode(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    struct termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(fd_, TCSANOW, &raw) == 0;
  }
  ~PromptTerminalMode() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  PromptTerminalMode(const PromptTerminalMode&) = delete;
  PromptTerminalMode& operator=(const PromptTerminalMode&) = delete;

 private:
  int fd_;
  struct termios saved_ {};
  bool active_ = false;
};

// The line the user typed, or false for a cancel.
bool PromptReadLine(int inputFd, int outputFd, std::string& line) {
  for (;;) {
    unsigned char c = 0;
    if (PromptReadByte(inputFd, c) != 1) return false;
    switch (c) {
      case '\r':
      case '\n':
        return true;
      case 0x1B:
        if (!PromptSkipEscapeSequence(inputFd)) return false;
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
          if (!line.empty()) line.pop_back();
          PromptWrite(outputFd, "\b \b");
        }
        break;
      case 0x15:  // Ctrl+U
        for (std::size_t i = 0; i < line.size(); ++i) {
          if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) PromptWrite(outputFd, "\b \b");
        }
        line.clear();
        break;
      default:
        if (c < 0x20 || line.size() >= kPromptInputLimit) break;
        line.push_back(static_cast<char>(c));
        PromptWrite(outputFd, std::string_view(reinterpret_cast<const char*>(&c), 1));
        break;
    }
  }
}

std::string PromptHomeFolder() {
  const char* home = std::getenv("HOME");
  return home != nullptr && home[0] == '/' ? std::string(home) : std::string();
}

}  // namespace

FileLocation PromptForFolder(int inputFd, int outputFd, TextRange title, const ShellItemList* root) {
  if (::isatty(inputFd) != 1) throw UserCancelled();
  std::string typed;
  bool entered = false;
  {
    // Key by key from before the prompt shows, so that nothing typed early is read as a line.
    PromptTerminalMode mode(inputFd);
    std::string prompt;
    if (!title.empty()) prompt.append(AnsiFromUtf8(title)).append("\n");
    if (root != nullptr && !root->folder.IsEmpty())
      prompt.append("(from ").append(AnsiFromUtf8(root->folder.Range())).append(")\n");
    prompt.append("Folder (Esc to cancel): ");
    PromptWrite(outputFd, prompt);
    entered = PromptReadLine(inputFd, outputFd, typed);
    PromptWrite(outputFd, "\n");
  }
  if (!entered || typed.empty()) throw UserCancelled();

  AutoUString<UTF8> path = Utf8FromAnsi(StringRange(typed));
  std::string text(path.View());
  if (text == "~" || text.rfind("~/", 0) == 0) {
    const std::string home = PromptHomeFolder();
    if (!home.empty()) text = home + text.substr(1);
  }
  FileLocation location(std::string_view{text});
  if (!IsAbsolutePath(location.Range()) && root != nullptr && !root->folder.IsEmpty())
    location = FileLocation::Join(root->folder, location.Range());
  const std::uint32_t attributes = GetFileAttributesOf(location);
  if (attributes == kInvalidFileAttributes || (attributes & kFileAttributeDirectory) == 0)
    throw Windows::SHBrowseForFolderFailed();
  return location;
}

FileLocation BrowseForFolder(void*, TextRange16 title, std::uint32_t, const ShellItemList* root) {
  const AutoUString<UTF8> titleText = TranscodeU16ToU8(title);
  return PromptForFolder(STDIN_FILENO, STDERR_FILENO, titleText.Range_(), root);
}

ShellItemListPtr GetFolderLocation(void*, std::int32_t csidl, void*) {
  constexpr std::int32_t kInvalidArgument = static_cast<std::int32_t>(0x80070057u);
  std::string folder;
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
  if (folder.empty()) ThrowIfFailedHResult(kInvalidArgument);
  auto item = std::make_unique<ShellItemList>();
  item->folder = FileLocation(std::string_view{folder});
  return item;
}
