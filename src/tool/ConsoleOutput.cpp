#include "tool/ConsoleOutput.h"

#include <cstdio>
#include <exception>
#include <string>

#include "foundation/DateTime.h"
#include "foundation/Numerals.h"
#include "history/HistoryConsole.h"
#include "http/MaskCredentials.h"
#include "platform/FileErrors.h"
#include "platform/FileSystem.h"
#include "platform/LogWriters.h"
#include "platform/TerminalDialog.h"
#include "text/DataStreams.h"
#include "tool/ToolLog.h"

namespace {

// A symbolic link in the place of the log; the error's own text says so.
constexpr std::uint32_t kStoppedOnLinkCode = 681;

// The console's line end is the system's, so line tools (grep 'created.$') work on the output. The
// tool's texts break their lines with CR LF, the form the files it writes keep; on the console each
// of those becomes LF too.
constexpr TextRange kConsoleOutputLineEnd = LiteralRange("\n");
constexpr TextRange kConsoleOutputOwnLineBreak = LiteralRange("\r\n");

void ConsoleOutputPut(std::FILE* stream, TextRange bytes) {
  if (!bytes.empty()) std::fwrite(bytes.begin(), 1, bytes.size(), stream);
}

void ConsoleOutputPutConverted(std::FILE* stream, TextRange utf8) {
  const std::string ansi = ConsoleTextFromUtf8(utf8);
  ConsoleOutputPut(stream, StringRange(ansi));
  ConsoleOutputPut(stream, kConsoleOutputLineEnd);
}

// Standard error is unbuffered and tied to standard output: what was printed before an error line
// reaches the terminal first.
void ConsoleOutputBeforeError() { std::fflush(stdout); }

void ConsoleOutputEndDots(std::FILE* stream) {
  MessageLog& log = GetMessageLog();
  if (!log.dotsPending) return;
  if (stream == stderr) ConsoleOutputBeforeError();
  ConsoleOutputPut(stream, kConsoleOutputLineEnd);
  log.dotsPending = false;
}

// The blank lines a message begins or ends with: they space the console output and are no entry.
TextRange ConsoleOutputTrimBlankLines(TextRange message) {
  const char* b = message.begin();
  const char* e = message.end();
  while (b < e && (*b == '\r' || *b == '\n')) ++b;
  while (e > b && (e[-1] == '\r' || e[-1] == '\n')) --e;
  return TextRange(b, e);
}

// Appends the message to the log as one entry, or, for the tool's own text of several lines, one
// entry per line that its CR LF ends. Blank entries are left out. Every other control character,
// and any line break of a single-entry message (text from outside may hold one), is escaped, so
// outside text cannot add an entry of its own. A failure is reported and the next line tries again.
void ConsoleOutputAppendToLog(TextRange separator, TextRange message, bool ownLines) {
  MessageLog& log = GetMessageLog();
  if (!log.logFileOpen) return;
  try {
    const ConstData<20> stamp = MessageLogTimeStamp(DateTime::NowLocal());
    std::string entries;
    const auto addEntry = [&](TextRange line) {
      line = ConsoleOutputTrimBlankLines(line);
      if (line.empty()) return;
      entries.append(stamp.Range().View()).append(separator.View()).append(EscapeLogControls(line).View());
      entries.append("\r\n");
    };
    if (ownLines) {
      const std::string_view text = message.View();
      std::size_t start = 0;
      for (std::size_t end; (end = text.find(kConsoleOutputOwnLineBreak.View(), start)) != std::string_view::npos;
           start = end + kConsoleOutputOwnLineBreak.size()) {
        addEntry(message.Sub(start, end - start));
      }
      addEntry(message.Sub(start));
    } else {
      addEntry(message);
    }
    if (!entries.empty()) log.logWriter->Write(StringRange(entries));
  } catch (...) {
    ConsoleOutputBeforeError();
    ConsoleOutputPut(stderr, LiteralRange("Failed to write message to log file.\n"));
    ToolLog(LiteralRange("critical"), {LiteralRange("Failed to write message to log file.")});
    if (!log.debugMirror) ToolDebugLog({message});
  }
}

void ConsoleOutputMirror(TextRange message) {
  if (GetMessageLog().debugMirror) ToolDebugLog({message});
}

}  // namespace

AutoUString<UTF8> MaskShownText(TextRange text) {
  constexpr TextRange kForm = LiteralRange("[user:password@]");
  AutoUString<UTF8> out;
  const std::string_view view = text.View();
  std::size_t start = 0;
  for (;;) {
    const std::size_t form = view.find(kForm.View(), start);
    const std::size_t end = form == std::string_view::npos ? view.size() : form;
    out.Append(MaskCredentials(TextRange(text.begin() + start, text.begin() + end)));
    if (form == std::string_view::npos) return out;
    out.Append(kForm);
    start = form + kForm.size();
  }
}

MessageLog& GetMessageLog() {
  static MessageLog log;
  return log;
}

ConstData<11> MessageLogDate(const DateTime& local) {
  ConstData<11> text;
  OutputRange out(text.Buffer(), 11);
  const ConstData<10> year = FormatUnsigned32(local.date.year, 4);
  out.Append(year.Range().begin(), year.Range().end());
  out.Put('-');
  MonthAbbreviation(out, local.date.month);
  out.Put('-');
  const ConstData<10> day = FormatUnsigned32(local.date.day, 2);
  out.Append(day.Range().begin(), day.Range().end());
  text.SetLength(static_cast<std::uint32_t>(out.WrittenSize()));
  return text;
}

ConstData<20> MessageLogTimeStamp(const DateTime& local) {
  ConstData<20> text;
  OutputRange out(text.Buffer(), 20);
  const ConstData<11> date = MessageLogDate(local);
  out.Append(date.Range().begin(), date.Range().end());
  out.Put(' ');
  const ConstData<8> time = FormatTimeOfDay(local.time);
  out.Append(time.Range().begin(), time.Range().end());
  text.SetLength(static_cast<std::uint32_t>(out.WrittenSize()));
  return text;
}

AutoUString<UTF8> MessageLogFileName(TextRange logName, const DateTime& local) {
  AutoUString<UTF8> name = LogFileStem(logName);
  name.Append('_');
  name.Append(MessageLogDate(local).Range());
  name.Append(LiteralRange(".log"));
  return name;
}

void InitLogFiles(const FileLocation& folder, TextRange logName) {
  MessageLog& log = GetMessageLog();
  try {
    const AutoUString<UTF8> name = ValidateFileName(MessageLogFileName(logName, DateTime::NowLocal()).Range_());
    log.logLocation = FileLocation::Join(folder, name.Range_());
    auto path = std::make_unique<FileWritingPath>();
    path->OpenAlwaysNotThroughLink(log.logLocation);
    auto writer = std::make_unique<FileWriter>(*path);
    log.logPath = std::move(path);
    log.logWriter = std::move(writer);
    log.logFileOpen = true;
  } catch (const FileIOError& error) {
    log.logNameTaken = IsLinkOrSpecialFile(log.logLocation);
    // A sharing violation: another run writes the log.
    log.logHeldByAnotherRun = error.Code() == 32 && !log.logNameTaken;
    if (log.logHeldByAnotherRun) return;
    ConsoleOutputBeforeError();
    if (error.Code() == 5 && !log.logNameTaken) {
      ConsoleOutputPut(stderr,
                       LiteralRange("Ostrel Tool continues without log files because cannot write to the folder.\n"));
    } else {
      std::string text =
          "File IO Error occured during message logging initialization failed. No log file will be written. "
          "Reason: ";
      if (log.logNameTaken && error.Code() != kStoppedOnLinkCode) {
        // A pipe or a device opens, and the check after it refuses it as access denied, which would
        // blame the folder.
        text.append(SystemPathOf(log.logLocation)).append(" is not a regular file.");
      } else {
        text.append(FormatUnsigned32(error.Code(), 1).Range().View()).append(" ").append(error.Text().View());
      }
      ConsoleOutputPutConverted(stderr, StringRange(text));
    }
  } catch (...) {
    ConsoleOutputBeforeError();
    ConsoleOutputPut(stderr, LiteralRange("Message logging initialization failed for unknown reason. No log file "
                                          "will be written.\n"));
  }
}

const char* ToolFolderWriteRefusal() {
  const MessageLog& log = GetMessageLog();
  if (log.logFileOpen || log.logHeldByAnotherRun || log.logNameTaken) return nullptr;
  return "Requested operation requires write access to the folder of the tool.";
}

namespace {

void ConsoleOutputWrite(bool toConsole, TextRange shown, bool ownLines) {
  // No password of a URL or proxy text reaches the console or a log.
  const AutoUString<UTF8> masked = MaskShownText(shown);
  const TextRange message = masked.Range_();
  ConsoleOutputMirror(message);
  ConsoleOutputEndDots(stdout);
  if (toConsole) {
    ConsoleOutputPutConverted(stdout, message);
    std::fflush(stdout);
  }
  ConsoleOutputAppendToLog(LiteralRange(" "), message, ownLines);
}

void ConsoleOutputWriteError(TextRange shown, bool ownLines) {
  const AutoUString<UTF8> masked = MaskShownText(shown);
  const TextRange message = masked.Range_();
  ToolLog(LiteralRange("critical"), {LiteralRange("ERROR: "), message});
  ConsoleOutputEndDots(stderr);
  ConsoleOutputBeforeError();
  ConsoleOutputPut(stderr, LiteralRange("ERROR: "));
  ConsoleOutputPutConverted(stderr, message);
  std::fflush(stderr);
  ConsoleOutputAppendToLog(LiteralRange(" ERROR: "), message, ownLines);
}

}  // namespace

void WriteOutput(bool toConsole, TextRange shown) { ConsoleOutputWrite(toConsole, shown, false); }

void WriteLine(TextRange message) { WriteOutput(true, message); }

void WriteLines(TextRange ownText) { ConsoleOutputWrite(true, ownText, true); }

void WriteLogLine(TextRange shown) {
  const AutoUString<UTF8> masked = MaskShownText(shown);
  const TextRange message = masked.Range_();
  ConsoleOutputMirror(message);
  ConsoleOutputAppendToLog(LiteralRange(" "), message, false);
}

void WriteConsoleLine(TextRange message) {
  ConsoleOutputEndDots(stdout);
  ConsoleOutputPutConverted(stdout, message);
  std::fflush(stdout);
}

void WriteMessage(TextRange shown) { ConsoleOutputWriteError(shown, false); }

void WriteMessageLines(TextRange ownText) { ConsoleOutputWriteError(ownText, true); }

void WriteProgressDot() {
  GetMessageLog().dotsPending = true;
  ConsoleOutputPut(stdout, LiteralRange("."));
  std::fflush(stdout);
}

HistoryConsole& ToolHistoryConsole() {
  class ToolConsole : public HistoryConsole {
   public:
    void Line(TextRange text) override { WriteLine(text); }
    void Message(TextRange text) override { WriteMessage(text); }
    void LogLine(TextRange text) override { WriteLogLine(text); }
    void ConsoleLine(TextRange text) override { WriteConsoleLine(text); }
    void ProgressDot() override { WriteProgressDot(); }
  };
  static ToolConsole console;
  return console;
}
