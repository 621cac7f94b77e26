#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/TempDir.h"

// The built tool placed in a folder of its own (it writes its logs beside itself), run with a
// chosen argv[0] and arguments.
struct ToolRunResult {
  std::string out;
  std::string err;
  int exitCode = -1;
};

// The tool started and left running (ToolFolder::Start): standard output and error go to files in
// its folder.
class RunningTool {
 public:
  RunningTool(int pid, std::string outPath, std::string errPath = "")
      : pid_(pid), outPath_(std::move(outPath)), errPath_(std::move(errPath)) {}
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;
  // Kills it when it still runs.
  ~RunningTool();

  // The standard output so far.
  std::string Output() const;
  // Ends it as kill -9 does (nothing of it unwinds) and waits until it has ended.
  void Kill();
  // Waits until it has ended by itself: its exit code and its whole output.
  ToolRunResult Wait();
  // The same within the time limit; false when it had not ended by then (it is killed then).
  bool WaitFor(std::chrono::seconds limit, ToolRunResult& result);

 private:
  // Fills in the result of the run that ended with the wait status.
  void Ended(int status, ToolRunResult& result);
  int pid_;
  std::string outPath_;
  std::string errPath_;
};

class ToolFolder {
 public:
  ToolFolder();

  const std::string& Folder() const { return folder_; }
  std::string ToolPath() const { return folder_ + "/OstrelTool"; }
  // Runs with argv[0] = programName (the tool's path when empty) and the arguments; the working
  // folder is the tool folder.
  ToolRunResult Run(const std::vector<std::string>& arguments, const std::string& programName = "") const;
  // Starts it with the arguments and returns while it runs; one at a time per folder.
  std::unique_ptr<RunningTool> Start(const std::vector<std::string>& arguments) const;
  // Runs with an empty argument vector: not even a program name.
  ToolRunResult RunWithoutProgramName() const;
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

 private:
  TempDir dir_;
  std::string folder_;
};

// Gives the tool folder a history "Ostrel.db" that holds one site, as a site list created on this
// machine leaves it: the operations that need the sites of a site list then run.
void WriteHistoryWithOneSite(const ToolFolder& tool);

// Asks the condition again and again until it holds; false when it did not within the time.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit);

// Runs a program with argv[0] = its path and the arguments, in the folder, standard input /dev/null.
ToolRunResult RunProgramIn(const std::string& folder, const std::string& program,
                           const std::vector<std::string>& arguments);

// The text of a fixture file under tests/fixtures.
std::string ReadFixture(const std::string& relativePath);
// Every "{cmdName}" of the text replaced.
std::string WithCmdName(std::string text, const std::string& cmdName);
