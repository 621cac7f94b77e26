#pragma once

#include <cstdint>
#include <memory>

#include "platform/FileAccess.h"
#include "platform/FileLocation.h"
#include "text/AutoUString.h"
#include "text/ConstData.h"
#include "text/TextRange.h"

struct DateTime;
class HistoryConsole;

// What the tool tells its operator: the console, the daily message log file in the tool's folder
// and the logging hub. One record for the process; no lock, because only one thread prints at a
// time (the main thread, or the compatibility mode's worker while the main thread only shows the
// progress dialog).
struct MessageLog {
  bool logFileOpen = false;
  // The day's log name is taken by a symbolic link or a special file (a pipe, a device), which the
  // log is never written through. That says nothing about the folder: the run goes on without the
  // log, as it does with it.
  bool logNameTaken = false;
  // Another run of the tool writes the day's log: it uses the tool's folder now.
  bool logHeldByAnotherRun = false;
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
// standard error in one line and leave logFileOpen false; nothing is raised. A log that another run
// of the tool holds is not reported here: logHeldByAnotherRun tells the caller. A file system that
// cannot lock files takes the log unlocked.
void InitLogFiles(const FileLocation& folder, TextRange logName);

// The line that stops an operation which writes into the tool's folder when that folder refused the
// day's message log for a reason of its own (read-only, no permission): not a run that writes the
// log, not a link or a special file under its name. Null when the folder took the log, or may.
const char* ToolFolderWriteRefusal();

// The text with the password of every URL and proxy text masked (MaskCredentials), but for the form
// "[user:password@]" that the tool's own texts show.
AutoUString<UTF8> MaskShownText(TextRange text);

// Every text below but the console-only one (the tool's own help texts) reaches the console and the
// logs masked by MaskShownText. Everything reaches the console in its shown form (ShownText with its
// own line ends kept; over-long lines shortened, ShortenedForConsole), and the message log escaped
// (EscapeLogControls), one entry a line, the blank lines a message begins or ends with left out.
// Text from outside must still have its line breaks escaped by the caller (ShownText), or it could
// print a console line of its own. Console lines end in LF. The message log is never opened through
// a symbolic link.

// The usual output: console and message log.
void WriteLine(TextRange message);
inline void WriteLine(const AutoUString<UTF8>& message) { WriteLine(message.Range_()); }
// The tool's own text of several lines, each ended by CR LF ("{_crlf}"): the console shows the
// lines, and each line that is not blank becomes a message log entry of its own. Text from outside
// inside it must have had its line breaks escaped (EscapeLogControls).
void WriteLines(TextRange ownText);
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
// An error whose text is the tool's own, of several lines, as for WriteLines.
void WriteMessageLines(TextRange ownText);
// One "." on the console line; the next message starts a new line.
void WriteProgressDot();

// The history's output through the calls above; the program entry installs it for the run.
HistoryConsole& ToolHistoryConsole();

// "2026-Dec-12": the date part of the message log's names and time stamps.
ConstData<11> MessageLogDate(const DateTime& local);
// "2026-Dec-12 14:03:05".
ConstData<20> MessageLogTimeStamp(const DateTime& local);
// The day's file name: the log name's stem (LogFileStem), "_", date, ".log".
AutoUString<UTF8> MessageLogFileName(TextRange logName, const DateTime& local);
