/*
 * Places a hard link or copy of the built tool in a temporary folder and runs it there with
 * posix_spawn, with standard input from /dev/null and standard output and error sent to files in
 * the folder. Run and RunProgramIn build an argv with a chosen argv[0] and pass it through
 * SpawnWithArguments to SpawnTool, which blocks until the child ends, then reads and deletes the
 * two files. Start instead gives the pid and file paths to a RunningTool. Its Wait, WaitFor and
 * Kill paths each reap the child and then set the pid to -1, so later calls and the destructor do
 * nothing. Helpers read fixtures, replace a placeholder and write a small SQLite history.
 */
#include "ToolRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

ToolFolder::ToolFolder() : folder_(dir_.Path().string()) {
  // A hard link keeps the run cheap; the program's folder is the link's, as /proc/self/exe names
  // the path it was started by.
  std::error_code error;
  std::filesystem::create_hard_link(OSTREL_TOOL_PATH, ToolPath(), error);
  // A hard link fails across file systems, so the tool is copied instead; this copy_file overload
  // throws if it also fails.
  if (error) std::filesystem::copy_file(OSTREL_TOOL_PATH, ToolPath());
}

namespace {

// Starts the tool in the folder with standard output and error to the two files.
pid_t StartTool(const std::string& folder, const std::string& tool, char* const* argv, const std::string& outPath,
                const std::string& errPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // O_TRUNC makes a later run in the same folder start with empty files.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added, so the three opens happen before the child
  // changes folder.
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The actions are destroyed before the throw, so a failed start leaks nothing.
  if (spawned != 0) throw std::runtime_error("cannot start the tool");
  return pid;
}

ToolRunResult SpawnTool(const std::string& folder, const std::string& tool, char* const* argv) {
  const std::string outPath = folder + "/.run-stdout";
  const std::string errPath = folder + "/.run-stderr";
  const pid_t pid = StartTool(folder, tool, argv, outPath, errPath);
  int status = 0;
  // The wait is retried while it fails, for example when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0) {
  }
  ToolRunResult result;
  // A child ended by a signal reports 128 plus the signal number, as shells do: SIGKILL (9) gives
  // 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = ReadWholeFile(outPath);
  result.err = ReadWholeFile(errPath);
  std::filesystem::remove(outPath);
  std::filesystem::remove(errPath);
  return result;
}

}  // namespace

ToolRunResult ToolFolder::RunWithoutProgramName() const {
  // The vector holds only its terminating null, so the tool starts with argc 0.
  char* argv[] = {nullptr};
  return SpawnTool(folder_, ToolPath(), argv);
}

namespace {

ToolRunResult SpawnWithArguments(const std::string& folder, const std::string& program, const std::string& argv0,
                                 const std::vector<std::string>& arguments) {
  std::vector<std::string> texts;
  texts.push_back(argv0);
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings in texts, which stay alive until SpawnTool returns.
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  return SpawnTool(folder, program, argv.data());
}

}  // namespace

std::unique_ptr<RunningTool> ToolFolder::Start(const std::vector<std::string>& arguments) const {
  std::vector<std::string> texts = {ToolPath()};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  // These names differ from SpawnTool's, so a Run during a started child does not truncate that
  // child's files.
  const std::string outPath = Path(".running-stdout");
  const std::string errPath = Path(".running-stderr");
  return std::make_unique<RunningTool>(StartTool(folder_, ToolPath(), argv.data(), outPath, errPath), outPath,
                                       errPath);
}

RunningTool::~RunningTool() { Kill(); }

std::string RunningTool::Output() const {
  std::error_code error;
  // The child may not have opened the file yet, and then the output is empty; the error_code
  // overload keeps exists from throwing.
  return std::filesystem::exists(outPath_, error) ? ReadWholeFile(outPath_) : std::string();
}

void RunningTool::Kill() {
  // The pid is -1 once the child has been reaped, so repeated calls and the destructor do nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
  }
  pid_ = -1;
}

ToolRunResult RunningTool::Wait() {
  ToolRunResult result;
  // If the child was already reaped, the result keeps exitCode -1 and empty text.
  if (pid_ <= 0) return result;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
  }
  Ended(status, result);
  return result;
}

void RunningTool::Ended(int status, ToolRunResult& result) {
  pid_ = -1;
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = Output();
  // errPath_ is empty when the constructor's default was used, and err then stays empty.
  if (!errPath_.empty()) result.err = ReadWholeFile(errPath_);
}

bool RunningTool::WaitFor(std::chrono::seconds limit, ToolRunResult& result) {
  int status = 0;
  // WNOHANG returns 0 while the child still runs, and the condition is polled until waitpid
  // returns the pid.
  const bool ended = pid_ > 0 && WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
  if (!ended) {
    // On timeout the child is killed and reaped, and the result is left untouched.
    Kill();
    return false;
  }
  Ended(status, result);
  return true;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // The condition is asked at least once, even with a zero limit.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

ToolRunResult ToolFolder::Run(const std::vector<std::string>& arguments, const std::string& programName) const {
  return SpawnWithArguments(folder_, ToolPath(), programName.empty() ? ToolPath() : programName, arguments);
}

ToolRunResult RunProgramIn(const std::string& folder, const std::string& program,
                           const std::vector<std::string>& arguments) {
  return SpawnWithArguments(folder, program, program, arguments);
}

std::string ReadFixture(const std::string& relativePath) {
  return ReadWholeFile(std::string(OSTREL_FIXTURES_DIR) + "/" + relativePath);
}

std::string WithCmdName(std::string text, const std::string& cmdName) {
  const std::string key = "{cmdName}";
  // The search resumes after the inserted text, so a cmdName that contains the key is not replaced
  // again. For example, "a {cmdName}" with "x" gives "a x".
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + cmdName.size()))
    text.replace(at, key.size(), cmdName);
  return text;
}

void WriteHistoryWithOneSite(const ToolFolder& tool) {
  sqlite3* db = nullptr;
  const int opened = sqlite3_open(tool.Path("Ostrel.db").c_str(), &db);
  // The statements run in order in one call, and the call fails if the tables already exist.
  const int executed = sqlite3_exec(
      db,
      "create table CONFIG ( key TEXT, value TEXT ); insert into CONFIG values ('DBVer', '4');"
      "create table SITES ( URL TEXT NOT NULL PRIMARY KEY, SITEID INTEGER NOT NULL, SiteName TEXT, Version INTEGER, "
      "GatherDate TEXT, WebUISite INTEGER, OtherSite INTEGER NOT NULL DEFAULT 0 );"
      "insert into SITES values ('http://site.example.invalid/cgi-bin/qxgather/one', 1, 'One', 0, NULL, 0, 0);",
      nullptr, nullptr, nullptr);
  // The handle is closed even when opening failed, before the results are checked.
  sqlite3_close(db);
  if (opened != SQLITE_OK || executed != SQLITE_OK) throw std::runtime_error("cannot write the test history");
}
