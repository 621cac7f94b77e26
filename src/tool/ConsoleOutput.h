#pragma once

#include <cstdint>
#include <memory>

#include "platform/FileAccess.h"
#include "platform/FileLocation.h"
#include "text/AutoUString.h"
#include "text/ConstData.h"
#include "text/TextRange.h"

struct DateTime;

// What the tool tells its operator: the console, the daily message log file in the tool's folder
// and the logging hub. One record for the process; no lock, because only one thread prints at a
// time (the main thread, or the compatibility mode's worker while the main thread only shows the
// progress dialog).
struct MessageLog {
  bool logFileOpen = false;
  // Progress dots stand on the current console line without a line end yet.
  bool dotsPending = false;
  // Every ordinary message also goes to the logging hub at "debug" (-debug).
  bool debugMirror = false;
  FileLocation logLocation;
  std::unique_ptr<FileWritingPath> logPath;
  std::unique_ptr<FileWriter> logWriter;
};

MessageLog& GetMessageLog();

// Opens (creating or appending) the day's message log in the folder. Failures are reported on
// standard error and leave logFileOpen false; nothing is raised.
void InitLogFiles(const FileLocation& folder, TextRange logName);

// The usual output: console and message log.
void WriteLine(TextRange message);
inline void WriteLine(const AutoUString<UTF8>& message) { WriteLine(message.Range_()); }
void WriteOutput(bool toConsole, TextRange message);
// The message log (and the hub's mirror) only.
void WriteLogLine(TextRange message);
inline void WriteLogLine(const AutoUString<UTF8>& message) { WriteLogLine(message.Range_()); }
// The console only: help and usage texts, some notices.
void WriteConsoleLine(TextRange message);
inline void WriteConsoleLine(const AutoUString<UTF8>& message) { WriteConsoleLine(message.Range_()); }
// An error: standard error with "ERROR: ", the message log and the hub at "critical".
void WriteMessage(TextRange message);
inline void WriteMessage(const AutoUString<UTF8>& message) { WriteMessage(message.Range_()); }
// One "." on the console line; the next message starts a new line.
void WriteProgressDot();

// Deletes the files (never folders) of the folder that match the wildcard pattern and were last
// written strictly before now minus the days; nothing for 0 or fewer days. Failures are raised.
void RemoveOldFiles(const FileLocation& folder, TextRange pattern, std::int32_t days);
// The same for the daily message logs of a log name: its stem, "_", anything, ".log".
void RemoveOldLogFiles(const FileLocation& folder, TextRange logName, std::int32_t days);

// The stem the daily log files of a log name take: its file name up to the last ".", else "Ostrel".
AutoUString<UTF8> MessageLogStem(TextRange logName);
// "2026-Dec-12": the date part of the message log's names and time stamps.
ConstData<11> MessageLogDate(const DateTime& local);
// "2026-Dec-12 14:03:05".
ConstData<20> MessageLogTimeStamp(const DateTime& local);
// The day's file name: stem, "_", date, ".log".
AutoUString<UTF8> MessageLogFileName(TextRange logName, const DateTime& local);
