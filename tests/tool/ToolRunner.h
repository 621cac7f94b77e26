#pragma once

#include <string>
#include <vector>

#include "support/TempDir.h"

// The built tool placed in a folder of its own (it writes its logs beside itself), run with a
// chosen argv[0] and arguments.
struct ToolRunResult {
  std::string out;
  std::string err;
  int exitCode = -1;
};

class ToolFolder {
 public:
  ToolFolder();

  const std::string& Folder() const { return folder_; }
  std::string ToolPath() const { return folder_ + "/OstrelTool"; }
  // Runs with argv[0] = programName (the tool's path when empty) and the arguments; the working
  // folder is the tool folder.
  ToolRunResult Run(const std::vector<std::string>& arguments, const std::string& programName = "") const;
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

// Runs a program with argv[0] = its path and the arguments, in the folder, standard input /dev/null.
ToolRunResult RunProgramIn(const std::string& folder, const std::string& program,
                           const std::vector<std::string>& arguments);

// The text of a fixture file under tests/fixtures.
std::string ReadFixture(const std::string& relativePath);
// Every "{cmdName}" of the text replaced.
std::string WithCmdName(std::string text, const std::string& cmdName);
