#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "text/TextRange.h"

// The windows of the compatibility mode on a terminal: the progress dialog is a line on standard
// error, redrawn in place when that is a terminal and written as plain lines otherwise; its Cancel
// is Esc or Ctrl+C typed on a terminal input, or a stop signal; a message box prints its title and
// text and waits for Enter only when standard input is a terminal.

// Text for the console: in its shown form (ShownText, with the text's own line ends kept), every
// line shortened to the console's limit (ShortenedForConsole), converted to the ANSI code page, with
// the CR LF that break the lines of the program's texts made LF, the end of a console line.
std::string ConsoleTextFromUtf8(TextRange utf8);

// Low-level terminal helpers, shared with the folder prompt.
bool IsTerminal(int fd);
// Writes everything it can; a closed output ends the write quietly.
void TerminalWrite(int fd, std::string_view text);
// 1 a byte, 0 end of input, -1 a failure or a stop signal (SIGINT, SIGTERM, SIGHUP) received.
int TerminalReadByte(int fd, unsigned char& byte);
bool TerminalInputWithin(int fd, int milliseconds);
// After an Esc byte: reads the rest of a key's escape sequence (ESC [ ... final byte) and answers
// true; false when the Esc stood alone, which is the user's cancel.
bool TerminalSkipEscapeSequence(int fd);

// The terminal reads key by key without echo, and Ctrl+C arrives as a byte, while this lives; the
// settings come back however the scope ends. Does nothing for an input that is no terminal.
class TerminalKeyMode {
 public:
  explicit TerminalKeyMode(int fd);
  ~TerminalKeyMode();
  TerminalKeyMode(const TerminalKeyMode&) = delete;
  TerminalKeyMode& operator=(const TerminalKeyMode&) = delete;

 private:
  struct Saved;
  int fd_;
  Saved* saved_ = nullptr;
};

// What woke the dialog's loop.
enum class DialogEvent : std::uint8_t { Timeout, Posted, Cancel, Accept };

// One dialog shown on the output descriptor, reading keys from the input descriptor.
class TerminalDialogWindow {
 public:
  TerminalDialogWindow(int inputFd, int outputFd);
  ~TerminalDialogWindow();
  TerminalDialogWindow(const TerminalDialogWindow&) = delete;
  TerminalDialogWindow& operator=(const TerminalDialogWindow&) = delete;

  // Any thread, never blocks: wakes a Wait of the main thread.
  void Post() noexcept;
  // Main thread: waits up to the time for a key, a Post or a stop signal. Esc, Ctrl+C and a stop
  // signal are Cancel; Enter is Accept.
  DialogEvent Wait(int milliseconds);
  // Shows the status and the bar: position 0 to 100, or a marquee (negative position) whose
  // running block is placed by the tick.
  void Draw(TextRange status, int position, unsigned tick);
  // Leaves the last drawing standing and moves on to a new line, for what is written next.
  void FinishLine();
  bool OutputIsTerminal() const { return outputTerminal_; }

 private:
  int inputFd_;
  int outputFd_;
  bool inputTerminal_;
  bool outputTerminal_;
  bool inputOpen_;
  int wake_[2] = {-1, -1};
  TerminalKeyMode* keyMode_ = nullptr;
  bool drawn_ = false;
  std::string lastStatus_;
  int lastDecile_ = -1;
  bool statusShown_ = false;
};

// Message box kinds, as MessageBox takes them.
inline constexpr std::uint32_t kMessageBoxOk = 0x0;
inline constexpr std::uint32_t kMessageBoxIconError = 0x10;
inline constexpr std::uint32_t kMessageBoxIconWarning = 0x30;
inline constexpr int kMessageBoxResultOk = 1;

// Prints the title and the text (UTF-8) on the output and, when the input is a terminal, waits for
// Enter (or Esc, Ctrl+C, end of input). Answers OK.
int ShowMessageBox(int inputFd, int outputFd, TextRange text, TextRange title, std::uint32_t type);
// The same on standard input and standard error.
int ShowMessageBox(TextRange text, TextRange title, std::uint32_t type);
