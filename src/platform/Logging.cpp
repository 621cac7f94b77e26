/*
 * Runs the process-wide log hub. Statements collect their text in a stream, and when a statement
 * ends the text passes through the optional filter to Dispatch, which formats one line per writer
 * listed for the level and either writes that line at once or queues it for that writer. The
 * thread started by Start wakes once per wake interval, or when stop_ is set, hands each queue to
 * its writer through Flush, and rebuilds the level tables. levels_, writers_ and queue_ are shared
 * between callers and that thread and are touched under lock_, while running_ gives IsEnabled an
 * early answer without the lock.
 */
#include "platform/Logging.h"

#include <algorithm>
#include <mutex>
#include <string_view>

#include "platform/LogWriters.h"

// The event starts set, which matches running_ being false; Start resets it before the thread
// begins.
LogManager::LogManager() { stop_.Set(); }

LogManager::~LogManager() {
  // running_ is cleared first so IsEnabled answers false before the thread makes its last flush.
  running_.store(false, std::memory_order_release);
  stop_.Set();
  try {
    // A destructor must not throw, so a failed join is swallowed.
    JoinThread(std::move(thread_));
  } catch (...) {
  }
}

void LogManager::Start() {
  // Reset before the thread exists, so its first Wait blocks for a full interval instead of seeing
  // the stop left set by the constructor or by a previous Stop.
  stop_.Reset();
  running_.store(true, std::memory_order_release);
  try {
    thread_ = StartThread(*this);
  } catch (...) {
    // A thread that failed to start puts the manager back in its stopped state before the error
    // goes on.
    running_.store(false, std::memory_order_release);
    stop_.Set();
    throw;
  }
}

void LogManager::Stop() {
  running_.store(false, std::memory_order_release);
  stop_.Set();
  // The handle is moved out so thread_ is left empty for the destructor's own join.
  ThreadHandle handle = std::move(thread_);
  thread_ = ThreadHandle();
  JoinThread(std::move(handle));
}

void LogManager::Run() {
  SetCurrentThreadName("Logging");
  for (;;) {
    bool stopped = false;
    try {
      // True once the stop event is set; otherwise the wait ends after at most wakeInterval_
      // microseconds.
      stopped = stop_.Wait(wakeInterval_);
    } catch (...) {
      // A failed wait is tried again at the next round rather than ending the thread.
    }
    try {
      // Flush comes before the stop check so lines queued before Stop are still written; the
      // rebuild then picks up writers' level changes once per round.
      Flush();
      if (stopped) return;
      RebuildTables();
    } catch (...) {
      // A failing flush or rebuild ends the thread only on the stopping round.
      if (stopped) return;
    }
  }
}

void LogManager::AddWriter(LogWriter* writer) {
  if (!writer) return;
  CriticalSectionGuard guard(lock_);
  // A writer added twice stays listed once, and the rebuild lets it take every known level at
  // once.
  if (std::find(writers_.begin(), writers_.end(), writer) == writers_.end()) writers_.push_back(writer);
  RebuildTables();
}

void LogManager::RemoveWriter(LogWriter* writer) {
  if (!writer) return;
  CriticalSectionGuard guard(lock_);
  writers_.erase(std::remove(writers_.begin(), writers_.end(), writer), writers_.end());
  RebuildTables();
  // Lines already queued for this writer are handed over now, because the caller may delete it
  // afterwards and Flush must not reach it.
  const auto queued = queue_.find(writer);
  if (queued == queue_.end()) return;
  std::vector<AutoUString<UTF8>> lines = std::move(queued->second);
  queue_.erase(queued);
  try {
    writer->WriteBatch(lines);
  } catch (...) {
  }
}

bool LogManager::IsEnabled(TextRange level) {
  // When stopped, the answer comes without the lock and no level is recorded.
  if (!running_.load(std::memory_order_acquire)) return false;
  CriticalSectionGuard guard(lock_);
  auto found = levels_.find(level.View());
  // An unknown level is recorded with its takers, because Dispatch serves only recorded levels.
  if (found == levels_.end()) {
    levels_.emplace(std::string(level.View()), WriterList());
    RebuildTables();
    found = levels_.find(level.View());
  }
  return !found->second.empty();
}

void LogManager::RebuildTables() {
  CriticalSectionGuard guard(lock_);
  // Each list is made again from the writers' own TakesLevel answers, so a newly enabled level
  // counts only after this runs.
  for (auto& [level, list] : levels_) {
    WriterList fresh;
    for (LogWriter* writer : writers_)
      if (writer->TakesLevel(StringRange(level))) fresh.push_back(writer);
    list = std::move(fresh);
  }
}

template <class FormatCall>
void LogManager::Dispatch(TextRange level, FormatCall format) {
  CriticalSectionGuard guard(lock_);
  const auto found = levels_.find(level.View());
  // A level never asked about through IsEnabled is not in levels_, and its text is dropped.
  if (found == levels_.end()) return;
  for (LogWriter* writer : found->second) {
    AutoUString<UTF8> line = format(*writer);
    // Immediate writers get the line now, still under lock_; the others wait for the next Flush.
    if (writer->IsImmediate())
      writer->WriteNow(line.Range_());
    else
      queue_[writer].push_back(std::move(line));
  }
}

void LogManager::Log(TextRange level, TextRange text) {
  AutoUString<UTF8> filtered;
  // The filtered text is kept in a local string because text must stay valid through Dispatch.
  if (const TextFilter filter = filter_.load(std::memory_order_acquire)) {
    filtered = filter(text);
    text = filtered.Range_();
  }
  Dispatch(level, [&](LogWriter& writer) { return writer.FormatText(level, text); });
}

void LogManager::LogEvent(TextRange level, const LogEventFields& fields, TextRange text) {
  AutoUString<UTF8> filtered;
  if (const TextFilter filter = filter_.load(std::memory_order_acquire)) {
    filtered = filter(text);
    text = filtered.Range_();
  }
  Dispatch(level, [&](LogWriter& writer) { return writer.FormatEvent(level, fields, text); });
}

void LogManager::Flush() {
  CriticalSectionGuard guard(lock_);
  // Callers logging from other threads wait until every batch is written, since lock_ is held
  // throughout.
  auto queue = std::move(queue_);
  // A moved-from map is in a valid but unspecified state; clear makes it empty for the next lines.
  queue_.clear();
  for (auto& [writer, lines] : queue) {
    try {
      writer->WriteBatch(lines);
    } catch (...) {
    }
  }
}

LogManager& GetLogManager() {
  static LogManager manager;
  return manager;
}

bool IsLogLevelEnabled(TextRange level) { return GetLogManager().IsEnabled(level); }

LogStatement::LogStatement(TextRange level) : level_(level) {}

LogStatement::~LogStatement() {
  try {
    const std::string text = stream_.str();
    // Event fields switch every writer to its event form.
    if (event_)
      GetLogManager().LogEvent(level_.Range_(), *event_, StringRange(text));
    else
      GetLogManager().Log(level_.Range_(), StringRange(text));
  } catch (...) {
    // A statement ends in a destructor: a message that cannot be logged is lost, never raised.
  }
}

LogStatement& LogStatement::operator<<(TextRange text) {
  WriteTextRange(stream_, text);
  return *this;
}

// The fields are copied, so the caller's struct may end before the statement does.
void LogStatement::SetEventFields(const LogEventFields& fields) { event_ = std::make_unique<LogEventFields>(fields); }

void WriteTextRange(std::ostream& stream, TextRange text) {
  if (text.begin() < text.end()) stream.write(text.begin(), static_cast<std::streamsize>(text.size()));
}

// From here on, IsEnabled can answer true for any level that some writer takes.
LoggingThreadScope::LoggingThreadScope() { GetLogManager().Start(); }

LoggingThreadScope::~LoggingThreadScope() {
  try {
    // Stop waits for the final flush, so lines logged inside the scope reach their writers before
    // the scope ends.
    GetLogManager().Stop();
  } catch (...) {
  }
}
