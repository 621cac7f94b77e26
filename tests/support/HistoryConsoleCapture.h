#pragma once

#include <string>
#include <vector>

#include "history/HistoryConsole.h"

// Installs itself as the history's console while it lives and keeps every line as "line:",
// "message:", "log:" or "console:" followed by the text, and "." for a progress dot.
class CapturedHistoryConsole : public HistoryConsole {
 public:
  CapturedHistoryConsole() : scoped_(this) {}
  void Line(TextRange text) override { lines.push_back("line:" + text.Str()); }
  void Message(TextRange text) override { lines.push_back("message:" + text.Str()); }
  void LogLine(TextRange text) override { lines.push_back("log:" + text.Str()); }
  void ConsoleLine(TextRange text) override { lines.push_back("console:" + text.Str()); }
  void ProgressDot() override { lines.push_back("."); }

  std::vector<std::string> lines;

 private:
  ScopedHistoryConsole scoped_;
};
