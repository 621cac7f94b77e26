#include "platform/TerminalDialog.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/StopSignals.h"
#include "text/AnsiText.h"
#include "text/ShownText.h"

namespace {

constexpr int kTerminalEscapeWaitMs = 50;
constexpr int kTerminalBarWidth = 30;
constexpr std::size_t kTerminalStatusWidth = 44;

// The status cut to a width the line keeps on an ordinary terminal, never inside a character.
std::string TerminalStatusCut(const std::string& text) {
  if (text.size() <= kTerminalStatusWidth) return text;
  std::size_t cut = kTerminalStatusWidth - 3;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

// Line ends and control bytes of a status would break the drawn line.
std::string TerminalPrintable(TextRange utf8) {
  std::string text = AnsiFromUtf8(utf8);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return text;
}

}  // namespace

std::string ConsoleTextFromUtf8(TextRange utf8) {
  // Whatever reaches the terminal is its shown form, so no text, the tool's own or one from
  // outside, can steer the terminal or flood it; the callers escape the line breaks of outside text
  // themselves.
  const AutoUString<UTF8> shown = ShownText(utf8, ShownLineBreaks::Kept);
  std::string text = AnsiFromUtf8(ShortenedForConsole(shown.Range_()).Range_());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    text[kept++] = text[i];
  }
  text.resize(kept);
  return text;
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

void TerminalWrite(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

int TerminalReadByte(int fd, unsigned char& byte) {
  for (;;) {
    // A stop signal ends the wait like the end of input: whoever reads treats that as a cancel, and
    // the run then ends by the signal.
    if (ReceivedStopSignal() != 0) return -1;
    if (const int wake = StopSignalWakeDescriptor(); wake >= 0) {
      struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (fds[1].revents != 0) return -1;
    }
    const ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

bool TerminalInputWithin(int fd, int milliseconds) {
  struct pollfd p {
    fd, POLLIN, 0
  };
  int r;
  do {
    r = ::poll(&p, 1, milliseconds);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & POLLIN);
}

bool TerminalSkipEscapeSequence(int fd) {
  if (!TerminalInputWithin(fd, kTerminalEscapeWaitMs)) return false;
  unsigned char c = 0;
  if (TerminalReadByte(fd, c) != 1) return false;
  if (c != '[' && c != 'O') return true;
  while (TerminalInputWithin(fd, kTerminalEscapeWaitMs) && TerminalReadByte(fd, c) == 1) {
    if (c >= 0x40 && c <= 0x7E) break;
  }
  return true;
}

struct TerminalKeyMode::Saved {
  struct termios settings {};
};

TerminalKeyMode::TerminalKeyMode(int fd) : fd_(fd) {
  struct termios current {};
  if (::tcgetattr(fd_, &current) != 0) return;
  struct termios raw = current;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd_, TCSANOW, &raw) != 0) return;
  saved_ = new Saved{current};
}

TerminalKeyMode::~TerminalKeyMode() {
  if (saved_ == nullptr) return;
  ::tcsetattr(fd_, TCSANOW, &saved_->settings);
  delete saved_;
}

TerminalDialogWindow::TerminalDialogWindow(int inputFd, int outputFd)
    : inputFd_(inputFd),
      outputFd_(outputFd),
      inputTerminal_(IsTerminal(inputFd)),
      outputTerminal_(IsTerminal(outputFd)),
      inputOpen_(inputTerminal_) {
  // A pipe whose write end any thread may use without waiting: the dialog's message queue.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  if (inputTerminal_) keyMode_ = new TerminalKeyMode(inputFd_);
}

TerminalDialogWindow::~TerminalDialogWindow() {
  if (drawn_ && outputTerminal_) TerminalWrite(outputFd_, "\r\033[K");
  delete keyMode_;
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

void TerminalDialogWindow::Post() noexcept {
  if (wake_[1] < 0) return;
  const char byte = 1;
  // A full pipe already holds a wake-up; the loop reads the latest values whenever it wakes.
  ssize_t n;
  do {
    n = ::write(wake_[1], &byte, 1);
  } while (n < 0 && errno == EINTR);
}

DialogEvent TerminalDialogWindow::Wait(int milliseconds) {
  if (ReceivedStopSignal() != 0) return DialogEvent::Cancel;
  struct pollfd fds[2] = {{wake_[0], POLLIN, 0}, {inputOpen_ ? inputFd_ : -1, POLLIN, 0}};
  const int r = ::poll(fds, 2, milliseconds);
  if (ReceivedStopSignal() != 0) return DialogEvent::Cancel;
  if (r <= 0) return DialogEvent::Timeout;
  if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
    unsigned char c = 0;
    if (TerminalReadByte(inputFd_, c) != 1) {
      inputOpen_ = false;
    } else if (c == 0x1B) {
      if (!TerminalSkipEscapeSequence(inputFd_)) return DialogEvent::Cancel;
    } else if (c == 0x03) {
      return DialogEvent::Cancel;
    } else if (c == '\r' || c == '\n') {
      return DialogEvent::Accept;
    }
  }
  if (fds[0].revents & POLLIN) {
    char drain[64];
    while (::read(wake_[0], drain, sizeof drain) > 0) {
    }
    return DialogEvent::Posted;
  }
  return DialogEvent::Timeout;
}

void TerminalDialogWindow::Draw(TextRange status, int position, unsigned tick) {
  const std::string text = TerminalPrintable(status);
  if (!outputTerminal_) {
    // Plain lines for a log or a pipe: the status when it changes, the progress by tenths.
    if (!statusShown_ || text != lastStatus_) {
      if (!text.empty()) TerminalWrite(outputFd_, text + "\n");
      lastStatus_ = text;
      statusShown_ = true;
    }
    if (position >= 0) {
      const int decile = position / 10;
      if (decile != lastDecile_) {
        TerminalWrite(outputFd_, "Progress: " + std::to_string(position) + "%\n");
        lastDecile_ = decile;
      }
    }
    return;
  }
  std::string bar(kTerminalBarWidth, ' ');
  std::string tail;
  if (position >= 0) {
    const int filled = position * kTerminalBarWidth / 100;
    for (int i = 0; i < filled; ++i) bar[static_cast<std::size_t>(i)] = '#';
    // Appended piece by piece: GCC 12 at -O3 takes " " + std::to_string(...) for an overlapping copy
    // (-Wrestrict), a false positive of its string insert.
    tail.append(" ").append(std::to_string(position)).append("%");
  } else {
    constexpr int kBlock = 6;
    const int span = kTerminalBarWidth + kBlock;
    const int start = static_cast<int>(tick % static_cast<unsigned>(span)) - kBlock;
    for (int i = start; i < start + kBlock; ++i)
      if (i >= 0 && i < kTerminalBarWidth) bar[static_cast<std::size_t>(i)] = '=';
  }
  std::string line = "\r\033[K" + TerminalStatusCut(text) + " [" + bar + "]" + tail + " (Esc to cancel)";
  TerminalWrite(outputFd_, line);
  drawn_ = true;
}

void TerminalDialogWindow::FinishLine() {
  if (!drawn_ || !outputTerminal_) return;
  TerminalWrite(outputFd_, "\n");
  drawn_ = false;
}

int ShowMessageBox(int inputFd, int outputFd, TextRange text, TextRange title, std::uint32_t type) {
  std::string shown = "\n";
  shown += AnsiFromUtf8(title);
  if ((type & 0xF0) == kMessageBoxIconError) shown += " (error)";
  if ((type & 0xF0) == kMessageBoxIconWarning) shown += " (warning)";
  shown += "\n";
  shown += ConsoleTextFromUtf8(text);
  shown += "\n";
  if (!IsTerminal(inputFd)) {
    TerminalWrite(outputFd, shown);
    return kMessageBoxResultOk;
  }
  TerminalKeyMode mode(inputFd);
  TerminalWrite(outputFd, shown + "[Press Enter]");
  for (;;) {
    unsigned char c = 0;
    if (TerminalReadByte(inputFd, c) != 1) break;
    if (c == '\r' || c == '\n' || c == 0x03) break;
    if (c == 0x1B && !TerminalSkipEscapeSequence(inputFd)) break;
  }
  TerminalWrite(outputFd, "\n");
  return kMessageBoxResultOk;
}

int ShowMessageBox(TextRange text, TextRange title, std::uint32_t type) {
  return ShowMessageBox(STDIN_FILENO, STDERR_FILENO, text, title, type);
}
