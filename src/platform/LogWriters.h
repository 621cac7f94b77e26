#pragma once

// Destinations of log lines and their line forms.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/FileLocation.h"
#include "platform/IPAddress.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

// What an event statement carries besides its message. The system's own statements carry none.
struct LogEventFields {
  std::int32_t version = 0;
  std::int32_t priority = 0;
  AutoUString<UTF8> user;
  std::int32_t source = 0;      // index into the event-source names
  std::int32_t objectKind = 0;  // index into the object-kind names
  std::int32_t verb = 0;        // index into the verb names
  std::optional<IPAddress> peerAddress;
};

// A destination of log lines. The manager calls a writer only under its own lock, so a writer
// needs none.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual bool TakesLevel(TextRange level) = 0;
  virtual AutoUString<UTF8> FormatEvent(TextRange level, const LogEventFields& fields, TextRange text);
  virtual AutoUString<UTF8> FormatText(TextRange level, TextRange text);
  virtual AutoUString<UTF8> FormatLine(TextRange level, TextRange text) = 0;
  virtual void WriteNow(TextRange line);
  // The lines queued for this writer, in the order they were logged.
  virtual void WriteBatch(const std::vector<AutoUString<UTF8>>& lines) = 0;
  virtual bool IsImmediate();
};

// Appends lines to one text file. The file is opened for appending once per batch and closed
// again, so several processes may share it without losing or interleaving lines. It is never
// reached through a symbolic link and must be a regular file (code 681 and 50 otherwise); control
// characters of the texts are escaped (EscapeLogControls), so one entry is one line.
class FileLogWriter : public LogWriter {
 public:
  explicit FileLogWriter(const FileLocation& path);

  // Takes effect in the manager at its next table rebuild.
  void EnableLevel(TextRange level);

  bool TakesLevel(TextRange level) override;
  AutoUString<UTF8> FormatEvent(TextRange level, const LogEventFields& fields, TextRange text) override;
  AutoUString<UTF8> FormatLine(TextRange level, TextRange text) override;
  void WriteBatch(const std::vector<AutoUString<UTF8>>& lines) override;

  const FileLocation& Path() const { return path_; }

  // The clock of the time texts, microseconds since 1970 UTC; tests fix it.
  using Clock = std::int64_t (*)();
  void SetClock(Clock clock) { clock_ = clock; }

 private:
  AutoUString<UTF8> TimeText();

  FileLocation path_;
  // The tool enables its levels before it registers the writer; the lock keeps a later change
  // safe against the logging thread's rebuild.
  std::mutex levelsLock_;
  std::unordered_set<std::string> levels_;
  Clock clock_;
  // The time text of the current second: the zone is read from the system once per second, not
  // once per line.
  std::mutex timeLock_;
  std::int64_t timeSecond_ = -1;
  AutoUString<UTF8> timeText_;
};

// The text of one log entry on one line, in its shown form (ShownText): line breaks written as "\r"
// and "\n", other control characters (tab excepted, C1 controls included) and bytes that are not
// UTF-8 as "\xHH", the characters that reorder or break a line as "\uHHHH". Text from outside
// (addresses, headers, names) can then never start a line of its own in a log file, and every log
// line is valid UTF-8.
AutoUString<UTF8> EscapeLogControls(TextRange text);

// The time text of log lines for a moment in microseconds since 1970 UTC, to the second, in the
// local zone: Thu, 01 Jan 1970 00:00:00 +0000.
AutoUString<UTF8> LogTimeText(std::int64_t microseconds);

// Retention: deletes the files (never folders) in the folder whose names match the wildcard
// pattern and whose last-write time lies strictly before now minus the number of days. Nothing
// happens for 0 or fewer days.
void RemoveOldFiles(const FileLocation& folder, TextRange pattern, std::int32_t days);
// The same for the daily log files of a log name: the stem of its file name (else "Ostrel"), "_",
// anything, ".log".
void RemoveOldLogFiles(const FileLocation& folder, TextRange logName, std::int32_t days);
// The stem the daily log files of a log name are named from.
AutoUString<UTF8> LogFileStem(TextRange logName);
