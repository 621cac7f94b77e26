/*
 * Keeps the installed console in an atomic pointer, so it can be set and read from different
 * threads. When none is installed, a console that drops every line stands in for it.
 */
#include "history/HistoryConsole.h"

#include <atomic>

namespace {

class DroppingHistoryConsole : public HistoryConsole {
 public:
  void Line(TextRange) override {}
  void Message(TextRange) override {}
  void LogLine(TextRange) override {}
  void ConsoleLine(TextRange) override {}
};

std::atomic<HistoryConsole*>& InstalledHistoryConsole() {
  static std::atomic<HistoryConsole*> console{nullptr};
  return console;
}

}  // namespace

// The exchange returns the replaced console in one atomic step; ScopedHistoryConsole puts it back
// later. No console is deleted here.
HistoryConsole* SetHistoryConsole(HistoryConsole* console) { return InstalledHistoryConsole().exchange(console); }

HistoryConsole& GetHistoryConsole() {
  static DroppingHistoryConsole dropping;
  HistoryConsole* console = InstalledHistoryConsole().load();
  return console != nullptr ? *console : dropping;
}
