#pragma once

// The process's one logging hub. Code that logs asks IsLogLevelEnabled for its level and only then
// builds a LogStatement; the hub formats the line for every writer that takes the level at once,
// on the logging thread's caller, and a thread named "Logging" hands the queued lines to the
// writers about once a second.

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/Threads.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class LogWriter;
struct LogEventFields;

class LogManager : public Callable<void (*)()> {
 public:
  static constexpr std::int64_t kWakeIntervalMicroseconds = 1000000;

  LogManager();
  LogManager(const LogManager&) = delete;
  LogManager& operator=(const LogManager&) = delete;
  // Stops a thread still running; the writers still registered are only forgotten.
  ~LogManager() override;

  // The thread body: flush once per wake interval, and a last time when stopped.
  void Run() override;

  // Raises WindowsPlatform::ThreadError when the thread cannot be started.
  void Start();
  // Signals the thread to write what is queued and end, and waits for it.
  void Stop();

  // The writer stays owned by the caller, who keeps it alive until RemoveWriter.
  void AddWriter(LogWriter* writer);
  // Hands the writer its queued lines before it leaves; the caller deletes it afterwards.
  void RemoveWriter(LogWriter* writer);

  // True when the manager is running and some writer takes the level. Every level asked about
  // becomes known, and only known levels are ever logged.
  bool IsEnabled(TextRange level);
  void Log(TextRange level, TextRange text);
  void LogEvent(TextRange level, const LogEventFields& fields, TextRange text);
  // Hands every writer its queued lines; a writer that fails loses its lines, the others go on.
  void Flush();
  void RebuildTables();

  bool IsRunning() const { return running_.load(std::memory_order_acquire); }

  // A change made to every text before any writer sees it (the tool masks passwords in URLs with
  // it); none by default. Set it before logging starts.
  using TextFilter = AutoUString<UTF8> (*)(TextRange text);
  void SetTextFilter(TextFilter filter) { filter_.store(filter, std::memory_order_release); }

 private:
  template <class FormatCall>
  void Dispatch(TextRange level, FormatCall format);

  using WriterList = std::vector<LogWriter*>;
  // Levels are looked up by their bytes without making a string of them first.
  struct LevelHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view level) const { return std::hash<std::string_view>()(level); }
  };

  WriterList writers_;
  // Every level ever asked about, with the writers that take it (possibly none).
  std::unordered_map<std::string, WriterList, LevelHash, std::equal_to<>> levels_;
  std::unordered_map<LogWriter*, std::vector<AutoUString<UTF8>>> queue_;
  std::int64_t wakeInterval_ = kWakeIntervalMicroseconds;
  ThreadHandle thread_;
  CriticalSection lock_;
  ManualResetEvent stop_;
  // Mirrors the stop event for the disabled-level test, which must not take a lock.
  std::atomic<bool> running_{false};
  std::atomic<TextFilter> filter_{nullptr};
};

// The process-wide manager, made on first use and destroyed at process exit.
LogManager& GetLogManager();

bool IsLogLevelEnabled(TextRange level);

// One message under construction; its text goes to the manager when the statement ends. Make one
// only after IsLogLevelEnabled answered true for its level.
class LogStatement {
 public:
  explicit LogStatement(TextRange level);
  LogStatement(const LogStatement&) = delete;
  LogStatement& operator=(const LogStatement&) = delete;
  ~LogStatement();

  std::ostream& Stream() { return stream_; }
  template <class T>
  LogStatement& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }
  LogStatement& operator<<(TextRange text);
  LogStatement& operator<<(const AutoUString<UTF8>& text) { return *this << text.Range_(); }

  // Makes this an event statement, written in the writers' event form.
  void SetEventFields(const LogEventFields& fields);

 private:
  std::ostringstream stream_;
  AutoUString<UTF8> level_;
  std::unique_ptr<LogEventFields> event_;
};

// Writes the bytes of a range into a statement's stream; an empty or reversed range writes nothing.
void WriteTextRange(std::ostream& stream, TextRange text);

// Runs the process-wide manager's thread for the scope's lifetime.
class LoggingThreadScope {
 public:
  LoggingThreadScope();
  LoggingThreadScope(const LoggingThreadScope&) = delete;
  LoggingThreadScope& operator=(const LoggingThreadScope&) = delete;
  ~LoggingThreadScope();
};
