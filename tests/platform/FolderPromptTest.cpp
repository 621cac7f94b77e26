/*
 * Tests the terminal folder prompt by typing keys into a pseudo-terminal and checking whether
 * PromptForFolder returns a folder, throws UserCancelled, or throws SHBrowseForFolderFailed with a
 * message. Further tests check that input which is not a terminal cancels, that BrowseForFolder
 * behaves correctly in forked children with standard input closed or with a forkpty terminal, that
 * a stop signal ends a pending key read, and that GetFolderLocation handles special folders.
 * Forked children report their outcome through exit codes: 0 for success, 3 for cancel or timeout,
 * and 4 for anything else.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "foundation/Cancellation.h"
#include "platform/FolderPrompt.h"
#include "platform/StopSignals.h"
#include "platform/TerminalDialog.h"
#include "platform/WindowsError.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// A pseudo-terminal whose slave side stands for the user's terminal.
class PseudoTerminal {
 public:
  // If any step fails, both descriptors stay at -1 and Ok() is false. O_NOCTTY keeps the test
  // process from taking the terminal as its controlling terminal.
  PseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    struct termios mode;
    // Raw from the start, so that control keys typed ahead reach the prompt as bytes.
    if (slave_ >= 0 && ::tcgetattr(slave_, &mode) == 0) {
      ::cfmakeraw(&mode);
      ::tcsetattr(slave_, TCSANOW, &mode);
    }
  }
  ~PseudoTerminal() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  bool Ok() const { return master_ >= 0 && slave_ >= 0; }
  int Slave() const { return slave_; }
  // Bytes written to the master arrive as input on the slave, where the prompt reads them. A
  // failed ASSERT here returns only from Type.
  void Type(const std::string& keys) const { ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
  // Drains only what the prompt has already written. The poll timeout of 0 means it never waits,
  // and it stops at the first empty poll or failed read.
  std::string Shown() const {
    std::string out;
    char buffer[512];
    struct pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

class FolderPromptTest : public ::testing::Test {
 protected:
  // Each test gets a plain subfolder, a folder with a non-ASCII name, and a regular file to choose
  // wrongly.
  void SetUp() override {
    fs::create_directories(dir_.Path() / "sub");
    fs::create_directories(dir_.Path() / "dossier-\xC3\xA9t\xC3\xA9");
    std::ofstream(dir_ / "file.txt") << "x";
  }
  // D("sub") gives the absolute path of sub inside the test folder, and cases type that text as
  // keys. With no argument it gives the test folder itself.
  std::string D(const std::string& relative = "") const { return relative.empty() ? dir_.Path().string() : dir_ / relative; }
  TempDir dir_;
};

TEST_F(FolderPromptTest, KeysTypedAtTheTerminalGiveAFolderOrACancel) {
  enum Outcome { kFolder, kCancelled, kNoFolder };
  const struct {
    const char* label;
    std::string keys;
    Outcome outcome;
    std::string folder;  // relative to the test folder; for kNoFolder the message
    // When set, the test folder is passed as the root, so the relative "sub" must resolve to
    // D("sub").
    bool fromRoot;
  } kCases[] = {
      {"enter", D("sub") + "\r", kFolder, "sub", false},
      {"line feed", D("sub") + "\n", kFolder, "sub", false},
      {"non-ASCII name", D("dossier-\xC3\xA9t\xC3\xA9") + "\r", kFolder, "dossier-\xC3\xA9t\xC3\xA9", false},
      {"backspace", D("sub") + "x\x7f\r", kFolder, "sub", false},
      {"backspace over a two-byte character", D("sub") + "\xC3\xA9\x7f\r", kFolder, "sub", false},
      {"Ctrl+U starts again", "garbage\x15" + D("sub") + "\r", kFolder, "sub", false},
      {"arrow keys are not Esc", D("sub") + "\x1b[D\x1b[C\r", kFolder, "sub", false},
      {"relative to the root", "sub\r", kFolder, "sub", true},
      {"empty line", "\r", kCancelled, "", false},
      {"Esc", "\x1b", kCancelled, "", false},
      {"Esc after text", D("sub") + "\x1b", kCancelled, "", false},
      {"Ctrl+C", "\x03", kCancelled, "", false},
      {"Ctrl+D", "\x04", kCancelled, "", false},
      {"missing folder", D("nope") + "\r", kNoFolder,
       "The folder " + D("nope") + " does not exist. Make it, or choose an existing folder, and run the tool again.",
       false},
      {"a file", D("file.txt") + "\r", kNoFolder,
       D("file.txt") + " is a file, not a folder. Choose a folder and run the tool again.", false},
  };
  // Each case uses a fresh terminal, and all its keys are typed before the prompt starts reading.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.Ok());
    terminal.Type(c.keys);
    ShellItemList root{FileLocation(std::string_view{D()})};
    const ShellItemList* rootItem = c.fromRoot ? &root : nullptr;
    try {
      // The slave serves as both input and output, so the prompt's text can be read back from the
      // master.
      const FileLocation chosen = PromptForFolder(terminal.Slave(), terminal.Slave(), LiteralRange("Choose"), rootItem);
      EXPECT_EQ(c.outcome, kFolder);
      EXPECT_EQ(SystemPathOf(chosen), D(c.folder));
    } catch (const UserCancelled&) {
      EXPECT_EQ(c.outcome, kCancelled);
    } catch (const Windows::SHBrowseForFolderFailed& error) {
      EXPECT_EQ(c.outcome, kNoFolder);
      EXPECT_EQ(error.Text().Str(), c.folder);
    }
    // Whatever the outcome, the caption must have been written to the terminal.
    const std::string shown = terminal.Shown();
    EXPECT_NE(shown.find("Choose"), std::string::npos) << shown;
    // The terminal gets its own settings back.
    struct termios mode;
    ASSERT_EQ(::tcgetattr(terminal.Slave(), &mode), 0);
    // The constructor left the slave raw, so a clear ICANON flag shows the prompt did not leave
    // canonical mode switched on.
    EXPECT_EQ(mode.c_lflag & ICANON, 0u);
  }
}

TEST_F(FolderPromptTest, InputThatIsNoTerminalCancels) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The pipe holds a complete, valid path line, yet the prompt must still cancel because the input
  // is not a terminal. The write end is closed, so further reads see end of file.
  ASSERT_EQ(::write(pipeFds[1], "/\n", 2), 2);
  ::close(pipeFds[1]);
  EXPECT_THROW(PromptForFolder(pipeFds[0], pipeFds[0], LiteralRange("t"), nullptr), UserCancelled);
  ::close(pipeFds[0]);
}

// The whole prompt in a child process: standard input closed, or a pseudo-terminal as its terminal.
int RunBrowseInChild(int resultFd) {
  try {
    // The result of the write is discarded; with resultFd -1, as the closed-stdin test passes, the
    // write simply fails.
    const FileLocation chosen = BrowseForFolder(nullptr, LiteralRange(u"Pick a folder"), 0, nullptr);
    const std::string path = SystemPathOf(chosen);
    (void)!::write(resultFd, path.data(), path.size());
    return 0;
  } catch (const UserCancelled&) {
    return 3;
  } catch (...) {
    return 4;
  }
}

TEST_F(FolderPromptTest, ClosedStandardInputCancels) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips atexit handlers and stdio flushing, so the child cannot run the test runner's
  // teardown a second time.
  if (child == 0) {
    ::close(STDIN_FILENO);
    ::_exit(RunBrowseInChild(-1));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit code 3 means BrowseForFolder threw UserCancelled.
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST_F(FolderPromptTest, BrowseAtARealTerminal) {
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  int master = -1;
  // forkpty gives the child the pseudo-terminal slave as its terminal. The parent talks to it
  // through master, and the separate pipe carries back the chosen path.
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(result[0]);
    ::_exit(RunBrowseInChild(result[1]));
  }
  ::close(result[1]);
  // Wait for the prompt, then answer it.
  std::string shown;
  char buffer[256];
  // Reads until the prompt line appears. Each poll waits at most ten seconds, so a stuck child
  // fails the test instead of hanging it.
  while (shown.find("Folder (Esc to cancel): ") == std::string::npos) {
    struct pollfd p{master, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0) << shown;
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_NE(shown.find("Pick a folder"), std::string::npos);
  const std::string answer = D("sub") + "\r";
  ASSERT_EQ(::write(master, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  std::string chosen;
  // Reads until end of file, which arrives only when the child exits. That is why the parent
  // closed its own write end beforehand.
  for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) > 0;) chosen.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(result[0]);
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(chosen, D("sub"));
}

// The state letter of one of this process's threads ('S' while it waits in a system call).
char ThreadState(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself contain ')', so the last one is used. In "12 (a b)
  // S 1", the state letter sits two characters after it, giving 'S'. An unreadable or short line
  // yields '?'.
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// A thread that keeps SIGTERM blocked waits for a key on an empty pipe; the signal is then handled
// on the main thread. 0 when the read ended as a stop, 3 when it still waited a second later.
int ReadThroughAStopSignalOnAnotherThread() {
  const StopSignalScope scope(nullptr, nullptr);
  int input[2];
  if (::pipe(input) != 0) return 2;
  std::atomic<pid_t> readerId{0};
  std::promise<int> read;
  std::future<int> done = read.get_future();
  // The reader blocks SIGTERM, so the process-directed signal must be handled by the main thread,
  // and the read still has to end.
  std::thread reader([&] {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
    readerId = ::gettid();
    unsigned char byte = 0;
    read.set_value(TerminalReadByte(input[0], byte));
  });
  while (readerId == 0 || ThreadState(readerId) != 'S') std::this_thread::yield();
  ::kill(::getpid(), SIGTERM);
  // _exit is used rather than returning, because destroying the still-joinable reader thread would
  // call std::terminate.
  if (done.wait_for(std::chrono::seconds(1)) != std::future_status::ready) ::_exit(3);
  reader.join();
  // Success requires both that the read returned -1 and that SIGTERM was recorded as the stop
  // signal.
  return done.get() == -1 && ReceivedStopSignal() == SIGTERM ? 0 : 4;
}

TEST(TerminalInput, AStopSignalHandledOnAnotherThreadEndsTheReadOfAKey) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The fork keeps the SIGTERM and the thread's signal mask out of the test runner's own process.
  if (child == 0) ::_exit(ReadThroughAStopSignalOnAnotherThread());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FolderPromptTest, SpecialFolders) {
  EXPECT_EQ(GetFolderLocation(nullptr, kCSIDL_DRIVES, nullptr)->folder.View(), "/");
  // Setting the 0x8000 bit must not change the folder that is returned.
  EXPECT_EQ(GetFolderLocation(nullptr, kCSIDL_DRIVES | 0x8000, nullptr)->folder.View(), "/");
  try {
    // A value the function does not support must throw Windows::Error with the code checked below.
    GetFolderLocation(nullptr, 0x3F, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const Windows::Error& e) {
    EXPECT_EQ(e.Code(), 0x80070057u);
  }
}

}  // namespace
