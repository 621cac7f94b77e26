/*
 * Starts the test program again as a child that holds a folder, and talks to it over two pipes.
 * The request goes in an environment variable. The child prints the held path and a newline on its
 * standard output, then waits until its standard input ends. RunAsFolderHolderIfAsked is the
 * child's side, entered from main. The constructor blocks until the path line arrives. End closes
 * the input so the child returns normally, while Kill sends SIGKILL first so the child tidies up
 * nothing.
 */
#include "FolderHolderProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/FileLocation.h"
#include "platform/FolderHold.h"
#include "platform/RunFolders.h"
#include "platform/SysCalls.h"

extern char** environ;

namespace {

constexpr char kHoldVariable[] = "OSTREL_TEST_HOLD_FOLDER";

// Calls waitpid again after any failure, such as EINTR, until the child's end is reported.
void WaitForEnd(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
}

}  // namespace

FolderHolderProcess::FolderHolderProcess(const std::string& request) {
  int toChild[2];
  int fromChild[2];
  // O_CLOEXEC keeps every pipe end out of the child. The only exceptions are the dup2 copies on
  // descriptors 0 and 1, since a dup2 copy does not carry the flag.
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot make pipes");
  std::vector<std::string> variables;
  // The child gets this process's whole environment plus the request.
  for (char** e = environ; *e != nullptr; ++e) variables.emplace_back(*e);
  variables.push_back(std::string(kHoldVariable) + "=" + request);
  std::vector<char*> envp;
  // envp points into the strings of variables, which must stay alive until posix_spawn has
  // returned.
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  // /proc/self/exe is the running test program itself, so the child enters the same main.
  char program[] = "/proc/self/exe";
  char* argv[] = {program, nullptr};
  const int spawned = posix_spawn(&pid_, program, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  // Only the write end is kept. The child's ends are closed above so that, if the child exits
  // without a line, the read below meets end of file instead of blocking.
  input_ = toChild[1];
  if (spawned != 0) {
    ::close(fromChild[0]);
    ::close(input_);
    throw std::runtime_error("cannot start the holder process");
  }
  // The child names the folder once it holds it.
  char c = 0;
  while (::read(fromChild[0], &c, 1) == 1 && c != '\n') path_ += c;
  ::close(fromChild[0]);
  // No newline means end of file came first, so the child ended before it named a folder.
  if (c != '\n') {
    Kill();
    throw std::runtime_error("the holder process did not take its folder");
  }
}

FolderHolderProcess FolderHolderProcess::RunFolderIn(const std::string& base, const std::string& kind) {
  // The request has three parts separated by newlines: what, kind and base. For kind "k" and base
  // "/b" it is "run\nk\n/b".
  return FolderHolderProcess("run\n" + kind + "\n" + base);
}

FolderHolderProcess FolderHolderProcess::UnlockedRunFolderIn(const std::string& base, const std::string& kind) {
  return FolderHolderProcess("unlocked\n" + kind + "\n" + base);
}

FolderHolderProcess FolderHolderProcess::HoldingToolFolder(const std::string& folder) {
  // A tool folder has no kind, so the middle line is empty.
  return FolderHolderProcess("tool\n\n" + folder);
}

FolderHolderProcess::FolderHolderProcess(FolderHolderProcess&& other) noexcept
    : pid_(other.pid_), input_(other.input_), path_(std::move(other.path_)) {
  // The moved-from object then has nothing to kill or close.
  other.pid_ = -1;
  other.input_ = -1;
}

FolderHolderProcess::~FolderHolderProcess() { Kill(); }

void FolderHolderProcess::Kill() {
  // Killed before its input closes: an end of input would let it end normally and tidy up.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    WaitForEnd(pid_);
    pid_ = -1;
  }
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void FolderHolderProcess::End() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
  // If the child was already killed or moved away, there is nothing to wait for.
  if (pid_ <= 0) return;
  WaitForEnd(pid_);
  pid_ = -1;
}

int RunAsFolderHolderIfAsked() {
  const char* request = std::getenv(kHoldVariable);
  if (request == nullptr) return -1;
  const std::string text = request;
  // Only the first two newlines split the request. Everything after the second is the folder, even
  // if it contains newlines.
  const std::size_t first = text.find('\n');
  const std::size_t second = text.find('\n', first + 1);
  // Exit code 2 means a malformed request, an unknown "what", or a tool folder that could not be
  // held.
  if (first == std::string::npos || second == std::string::npos) return 2;
  const std::string what = text.substr(0, first);
  const std::string kind = text.substr(first + 1, second - first - 1);
  const FileLocation folder(std::string_view(text).substr(second + 1));
  std::unique_ptr<RunFolder> run;
  std::unique_ptr<FolderHold> hold;
  std::string held;
  if (what == "tool") {
    hold = std::make_unique<FolderHold>(folder);
    if (hold->GetState() != FolderHold::State::Held) return 2;
    held = SystemPathOf(folder);
  } else if (what == "run") {
    run = std::make_unique<RunFolder>(folder, StringRange(kind));
  } else if (what == "unlocked") {
    // The fault lasts only for this block, which is while the RunFolder is made.
    const ScopedSyscallFault noLocks("flock", 1, ENOLCK, true);
    run = std::make_unique<RunFolder>(folder, StringRange(kind));
  } else {
    return 2;
  }
  if (run) held = SystemPathOf(run->Folder());
  // The newline ends the parent's read loop. fflush is needed because stdout is a pipe here and
  // would otherwise stay buffered.
  std::printf("%s\n", held.c_str());
  std::fflush(stdout);
  char c = 0;
  // Holds until the parent closes the pipe. On return, run and hold are destroyed.
  while (::read(0, &c, 1) == 1) {
  }
  return 0;
}
