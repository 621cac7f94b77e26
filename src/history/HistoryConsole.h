#pragma once

// Where the history's operator output goes. The tool's console and message log sit above the
// history, so the tool installs an adaptor here; without one every line is dropped.

#include "text/TextRange.h"

class HistoryConsole {
 public:
  virtual ~HistoryConsole() = default;
  // An ordinary line: console and message log.
  virtual void Line(TextRange text) = 0;
  // An error: standard error with its prefix, the message log and the critical log.
  virtual void Message(TextRange text) = 0;
  // The message log only.
  virtual void LogLine(TextRange text) { Line(text); }
  // The console only.
  virtual void ConsoleLine(TextRange text) { Line(text); }
  // One progress "." on the current console line.
  virtual void ProgressDot() {}
};

// Installs the process's history console (null: drop everything); returns the one it replaces.
HistoryConsole* SetHistoryConsole(HistoryConsole* console);
// The installed console, or one that drops every line.
HistoryConsole& GetHistoryConsole();

// Installs a console for one scope and puts the previous one back.
class ScopedHistoryConsole {
 public:
  explicit ScopedHistoryConsole(HistoryConsole* console) : previous_(SetHistoryConsole(console)) {}
  ScopedHistoryConsole(const ScopedHistoryConsole&) = delete;
  ScopedHistoryConsole& operator=(const ScopedHistoryConsole&) = delete;
  ~ScopedHistoryConsole() { SetHistoryConsole(previous_); }

 private:
  HistoryConsole* previous_;
};
