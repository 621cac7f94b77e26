#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/DateTime.h"
#include "platform/LogWriters.h"
#include "platform/SysCalls.h"
#include "platform/TerminalDialog.h"
#include "support/CleanText.h"
#include "support/TempDir.h"
#include "tool/ConsoleOutput.h"

namespace {

// The message log is one record for the process; every test starts and ends with it closed.
class ConsoleOutputTest : public testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    MessageLog& log = GetMessageLog();
    log.logWriter.reset();
    log.logPath.reset();
    log.logFileOpen = false;
    log.logNameTaken = false;
    log.logHeldByAnotherRun = false;
    log.dotsPending = false;
    log.debugMirror = false;
  }
  static void Capture() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
  }
  void EndCapture() {
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
  }
  std::string LogText() const { return ReadWholeFile(SystemPathOf(GetMessageLog().logLocation)); }

  TempDir dir_;
  std::string out_;
  std::string err_;
};

TEST_F(ConsoleOutputTest, TheLogIsNamedByTheStemOfTheProgramNameAndTheDay) {
  const DateTime day(Date(2026, 12, 12), TimeOfDay(9, 5, 7), TimeZoneOffset());
  const struct {
    const char* logName;
    const char* fileName;
  } kCases[] = {
      {"tool.exe", "tool_2026-Dec-12.log"},
      {"C:\\Programs\\Ostrel\\OstrelTool.exe", "OstrelTool_2026-Dec-12.log"},
      {"/opt/ostrel/OstrelTool", "OstrelTool_2026-Dec-12.log"},
      {"my.tool.exe", "my.tool_2026-Dec-12.log"},
      {"", "Ostrel_2026-Dec-12.log"},
      {".exe", "Ostrel_2026-Dec-12.log"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.logName);
    EXPECT_EQ(MessageLogFileName(CStringRange(c.logName), day).Str(), c.fileName);
  }
  EXPECT_EQ(MessageLogTimeStamp(day).Range().Str(), "2026-Dec-12 09:05:07");
}

TEST_F(ConsoleOutputTest, LinesGoToTheirStreamsAndToTheLogWithTheirTimeStamps) {
  InitLogFiles(FileLocation(dir_.Path().string()), LiteralRange("tool.exe"));
  ASSERT_TRUE(GetMessageLog().logFileOpen);
  EXPECT_EQ(GetMessageLog().logLocation,
            FileLocation::Join(FileLocation(dir_.Path().string()),
                               MessageLogFileName(LiteralRange("tool.exe"), DateTime::NowLocal()).Range_()));
  Capture();
  WriteLine(LiteralRange("plain"));
  WriteLogLine(LiteralRange("log only"));
  WriteConsoleLine(LiteralRange("console only"));
  WriteMessage(LiteralRange("broken"));
  WriteLine(LiteralRange("Gr\xC3\xB6\xC3\x9F" "e"));
  EndCapture();
  EXPECT_EQ(out_, "plain\nconsole only\nGr\xC3\xB6\xC3\x9F" "e\n");
  EXPECT_EQ(err_, "ERROR: broken\n");
  // Each line: the local time stamp (20 bytes), the separator, the message, CR LF.
  const std::string log = LogText();
  const std::string stamp = MessageLogTimeStamp(DateTime::NowLocal()).Range().Str();
  std::string expected;
  for (const char* rest : {" plain\r\n", " log only\r\n", " ERROR: broken\r\n", " Gr\xC3\xB6\xC3\x9F" "e\r\n"})
    expected += log.substr(expected.size(), stamp.size()) + rest;
  EXPECT_EQ(log, expected);
  for (std::size_t line = 0; line < log.size(); line = log.find('\n', line) + 1) {
    const std::string lineStamp = log.substr(line, stamp.size());
    EXPECT_EQ(lineStamp.substr(0, 12), stamp.substr(0, 12)) << "the day of the run: " << lineStamp;
    EXPECT_EQ(lineStamp[14], ':');
    EXPECT_EQ(lineStamp[17], ':');
  }
}

// Passwords in URL and proxy texts never reach the console or the message log, and text from
// outside cannot add lines of its own to the log.
TEST_F(ConsoleOutputTest, PasswordsAreMaskedAndEntriesStayOneLine) {
  InitLogFiles(FileLocation(dir_.Path().string()), LiteralRange("tool"));
  ASSERT_TRUE(GetMessageLog().logFileOpen);
  Capture();
  WriteLine(LiteralRange("Gathering http://user:s3cret@host/site"));
  WriteLogLine(LiteralRange("proxy admin:hunter2@proxy:8080"));
  WriteMessage(LiteralRange("Download of https://u:pw@h/a failed"));
  WriteLine(LiteralRange("name\r\n2026-Dec-12 00:00:00 forged"));
  WriteLine(LiteralRange("Use [user:password@]host[:port], not a:b@c."));
  EndCapture();
  EXPECT_EQ(out_,
            "Gathering http://user:***@host/site\nname\n2026-Dec-12 00:00:00 forged\n"
            "Use [user:password@]host[:port], not a:***@c.\n");
  EXPECT_EQ(err_, "ERROR: Download of https://u:***@h/a failed\n");
  const std::string log = LogText();
  for (const char* secret : {"s3cret", "hunter2", ":pw@"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  EXPECT_NE(log.find(" proxy admin:***@proxy:8080\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" name\\r\\n2026-Dec-12 00:00:00 forged\r\n"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 5);
}

// Whatever a message carries reaches the terminal in its shown form, also text from outside that its
// caller left as it came: no control, bidirectional or separator character, only valid UTF-8 (the
// tool's own line ends stay). A line beyond the console's limit is cut there with a mark, while the
// log keeps it whole. A message box of the compatibility mode shows its text the same way.
TEST_F(ConsoleOutputTest, TheTerminalGetsEveryTextInItsShownFormWithOverlongLinesCut) {
  InitLogFiles(FileLocation(dir_.Path().string()), LiteralRange("tool"));
  ASSERT_TRUE(GetMessageLog().logFileOpen);
  const std::string hostile = "\x1B]0;t\x07 \xC2\x9B \x9B\xFF \xE2\x80\xAE \xE2\x80\xA8 \b\x7F";
  const std::string shown = "\\x1B]0;t\\x07 \\x9B \\x9B\\xFF \\u202E \\u2028 \\x08\\x7F";
  const std::string wide(3000, 'w');
  Capture();
  WriteLine(ViewRange("Site " + hostile + "\r\nits own second line"));
  WriteMessage(ViewRange("Failed " + hostile));
  WriteConsoleLine(ViewRange("Help " + hostile));
  WriteLine(ViewRange("Long " + wide));
  EndCapture();
  const std::string cut = "Long " + std::string(1536 - 5, 'w') + "[... 957 characters left out ...]" +
                          std::string(512, 'w') + "\n";
  EXPECT_EQ(out_, "Site " + shown + "\nits own second line\nHelp " + shown + "\n" + cut);
  EXPECT_EQ(err_, "ERROR: Failed " + shown + "\n");
  const std::string log = LogText();
  EXPECT_NE(log.find(" Site " + shown + "\\r\\nits own second line\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" ERROR: Failed " + shown + "\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Long " + wide + "\r\n"), std::string::npos);
  EXPECT_TRUE(IsCleanText(log));

  TempDir boxDir;
  const std::string boxFile = boxDir / "box";
  const int input = ::open("/dev/null", O_RDONLY);
  const int output = ::open(boxFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(input, 0);
  ASSERT_GE(output, 0);
  ShowMessageBox(input, output, ViewRange("Error: " + hostile), LiteralRange("Ostrel"), kMessageBoxIconError);
  ::close(input);
  ::close(output);
  EXPECT_EQ(ReadWholeFile(boxFile), "\nOstrel (error)\nError: " + shown + "\n");
}

// The tool's own texts of several lines: on the console each line ends in LF; in the log each line
// that is not blank is an entry with its own time stamp. A message of one entry keeps every line
// break escaped (the forged line above), and a blank message adds no entry.
TEST_F(ConsoleOutputTest, OwnLinesAreEntriesOfTheirOwnAndBlankLinesNone) {
  InitLogFiles(FileLocation(dir_.Path().string()), LiteralRange("tool"));
  ASSERT_TRUE(GetMessageLog().logFileOpen);
  Capture();
  WriteLine(LiteralRange("\r\nResponse file OstrelResponse created.\r\n"));
  WriteLines(LiteralRange("Number of files = 2.\r\nDisk Space Required=0MB"));
  WriteLine(LiteralRange(""));
  WriteMessageLines(LiteralRange("failed, including: \r\n\r\nhttp://a - Reason: x\\r\\ny.\r\n"));
  EndCapture();
  EXPECT_EQ(out_, "\nResponse file OstrelResponse created.\n\nNumber of files = 2.\nDisk Space Required=0MB\n\n");
  EXPECT_EQ(err_, "ERROR: failed, including: \n\nhttp://a - Reason: x\\r\\ny.\n\n");
  const std::string log = LogText();
  const std::size_t stamp = MessageLogTimeStamp(DateTime::NowLocal()).Range().size();
  std::vector<std::string> entries;
  for (std::size_t line = 0; line < log.size(); line = log.find("\r\n", line) + 2)
    entries.push_back(log.substr(line + stamp, log.find("\r\n", line) - line - stamp));
  EXPECT_EQ(entries, (std::vector<std::string>{" Response file OstrelResponse created.", " Number of files = 2.",
                                               " Disk Space Required=0MB", " ERROR: failed, including: ",
                                               " ERROR: http://a - Reason: x\\r\\ny."}));
}

// A symbolic link where the day's log should be is refused: the run goes on without a log and the
// file the link points at is untouched.
TEST_F(ConsoleOutputTest, ALinkedLogIsRefused) {
  const std::string victim = dir_ / "victim";
  WriteWholeFile(victim, "precious");
  std::filesystem::create_symlink(victim, dir_ / MessageLogFileName(LiteralRange("tool"), DateTime::NowLocal()).Str());
  Capture();
  InitLogFiles(FileLocation(dir_.Path().string()), LiteralRange("tool"));
  WriteLine(LiteralRange("line"));
  EndCapture();
  EXPECT_FALSE(GetMessageLog().logFileOpen);
  EXPECT_NE(err_.find("681"), std::string::npos) << err_;
  EXPECT_EQ(ReadWholeFile(victim), "precious");
}

TEST_F(ConsoleOutputTest, ALaterRunAppendsToTheDaysLog) {
  const FileLocation folder(dir_.Path().string());
  InitLogFiles(folder, LiteralRange("tool"));
  Capture();
  WriteLine(LiteralRange("first"));
  EndCapture();
  Reset();
  InitLogFiles(folder, LiteralRange("tool"));
  Capture();
  WriteLine(LiteralRange("second"));
  EndCapture();
  const std::string log = LogText();
  EXPECT_LT(log.find(" first\r\n"), log.find(" second\r\n"));
}

// A file system that cannot lock files: the log is written unlocked, without a word.
TEST_F(ConsoleOutputTest, TheLogIsWrittenWhereFilesCannotBeLocked) {
  const FileLocation folder(dir_.Path().string());
  for (const int err : {ENOLCK, EOPNOTSUPP}) {
    SCOPED_TRACE(err);
    Reset();
    const ScopedSyscallFault noLocks("flock", 1, err, true);
    Capture();
    InitLogFiles(folder, LiteralRange("tool"));
    WriteLine(LiteralRange("unlocked"));
    EndCapture();
    EXPECT_TRUE(GetMessageLog().logFileOpen);
    EXPECT_EQ(err_, "");
    EXPECT_NE(LogText().find(" unlocked\r\n"), std::string::npos);
  }
}

TEST_F(ConsoleOutputTest, ProgressDotsAreEndedByTheNextConsoleMessageOnItsStream) {
  Capture();
  WriteProgressDot();
  WriteProgressDot();
  WriteLogLine(LiteralRange("quiet"));
  EXPECT_TRUE(GetMessageLog().dotsPending);
  WriteLine(LiteralRange("next"));
  WriteProgressDot();
  WriteMessage(LiteralRange("failed"));
  WriteProgressDot();
  WriteConsoleLine(LiteralRange("help"));
  EndCapture();
  EXPECT_EQ(out_, "..\nnext\n..\nhelp\n");
  EXPECT_EQ(err_, "\nERROR: failed\n");
  EXPECT_FALSE(GetMessageLog().dotsPending);
}

TEST_F(ConsoleOutputTest, ALogThatCannotBeOpenedIsReportedAndLeftClosed) {
  WriteWholeFile(dir_ / "file", "x");
  Capture();
  InitLogFiles(FileLocation(dir_ / "file"), LiteralRange("tool"));
  InitLogFiles(FileLocation(dir_.Path().string()), LiteralRange("bad|name"));
  WriteLine(LiteralRange("still printed"));
  EndCapture();
  EXPECT_FALSE(GetMessageLog().logFileOpen);
  EXPECT_EQ(out_, "still printed\n");
  const std::string fileError =
      "File IO Error occured during message logging initialization failed. No log file will be written. Reason: ";
  EXPECT_EQ(err_.rfind(fileError, 0), 0u) << err_;
  EXPECT_NE(err_.find("\nMessage logging initialization failed for unknown reason. No log file will be written.\n"),
            std::string::npos)
      << err_;
}

TEST_F(ConsoleOutputTest, AFailedLogWriteIsReportedAndTheNextLineTriesAgain) {
  InitLogFiles(FileLocation(dir_.Path().string()), LiteralRange("tool"));
  ASSERT_TRUE(GetMessageLog().logFileOpen);
  GetMessageLog().logPath->Close();
  Capture();
  WriteLine(LiteralRange("shown"));
  WriteMessage(LiteralRange("also shown"));
  EndCapture();
  EXPECT_EQ(out_, "shown\n");
  EXPECT_EQ(err_, "Failed to write message to log file.\nERROR: also shown\nFailed to write message to log file.\n");
  EXPECT_TRUE(GetMessageLog().logFileOpen);
}

TEST_F(ConsoleOutputTest, OldLogsOfTheStemAreDeletedAndNothingElse) {
  namespace fs = std::filesystem;
  const fs::path folder = dir_.Path();
  const auto yearAgo = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  for (const char* name : {"tool_2025-Dec-12.log", "other_2025-Dec-12.log", "tool_2025-Dec-11.txt"}) {
    WriteWholeFile((folder / name).string(), "old");
    fs::last_write_time(folder / name, yearAgo);
  }
  fs::create_directory(folder / "tool_folder.log");
  fs::last_write_time(folder / "tool_folder.log", yearAgo);
  WriteWholeFile((folder / "tool_2026-Dec-12.log").string(), "new");

  RemoveOldLogFiles(FileLocation(folder.string()), LiteralRange("tool.exe"), 0);
  EXPECT_TRUE(fs::exists(folder / "tool_2025-Dec-12.log"));

  RemoveOldLogFiles(FileLocation(folder.string()), LiteralRange("tool.exe"), 1);
  EXPECT_FALSE(fs::exists(folder / "tool_2025-Dec-12.log"));
  EXPECT_TRUE(fs::exists(folder / "other_2025-Dec-12.log"));
  EXPECT_TRUE(fs::exists(folder / "tool_2025-Dec-11.txt"));
  EXPECT_TRUE(fs::is_directory(folder / "tool_folder.log"));
  EXPECT_TRUE(fs::exists(folder / "tool_2026-Dec-12.log"));
}

}  // namespace
