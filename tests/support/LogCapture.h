/*
 * A log writer for tests that registers itself with the process's log manager and starts the
 * manager when built, then stops the manager and unregisters itself when destroyed. The manager
 * asks TakesLevel which lines to keep, builds each as "level:text" through FormatLine, and hands
 * batches to WriteBatch. Lines and Contains read the collected copy under the same mutex that
 * WriteBatch takes.
 */
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/LogWriters.h"
#include "platform/Logging.h"

// Keeps the lines of the given levels as "level:text" while it lives, with the process's log
// manager running.
class LogCapture : public LogWriter {
 public:
  explicit LogCapture(std::set<std::string> levels) : levels_(std::move(levels)) {
    GetLogManager().AddWriter(this);
    GetLogManager().Start();
  }
  ~LogCapture() override {
    GetLogManager().Stop();
    GetLogManager().RemoveWriter(this);
  }

  bool TakesLevel(TextRange level) override { return levels_.count(level.Str()) != 0; }
  AutoUString<UTF8> FormatLine(TextRange level, TextRange text) override {
    AutoUString<UTF8> line(level);
    line.Append(LiteralRange(":"));
    line.Append(text);
    return line;
  }
  void WriteBatch(const std::vector<AutoUString<UTF8>>& lines) override {
    std::lock_guard guard(lock_);
    for (const auto& line : lines) lines_.push_back(line.Str());
  }

  // Every line logged so far.
  std::vector<std::string> Lines() {
    // Flushes the manager before copying, so that batches still queued reach WriteBatch and are
    // included in the result.
    GetLogManager().Flush();
    std::lock_guard guard(lock_);
    return lines_;
  }
  bool Contains(const std::string& piece) {
    for (const std::string& line : Lines())
      if (line.find(piece) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex lock_;
  std::set<std::string> levels_;
  std::vector<std::string> lines_;
};
