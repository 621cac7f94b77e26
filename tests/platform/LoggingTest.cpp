/*
 * Tests the process-wide log manager and the file log writer. RecordingLogWriter captures what the
 * manager hands to a writer, WriterRegistration pairs AddWriter with RemoveWriter, and the
 * LoggingTest fixture stops the manager after every test. A line passes the IsLogLevelEnabled
 * check, goes through a LogStatement into the manager's queue, and reaches each writer's
 * FormatLine and WriteBatch in batches on the "Logging" thread, on Flush, on Stop or on
 * RemoveWriter. LogLineTest pins TZ to UTC and a zero clock so that time texts are fixed, and
 * covers the line and event formats, escaping, refusal of links and special files, the text
 * filter, appending, concurrent writers, retention and requirement-failure messages.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileErrors.h"
#include "platform/LogWriters.h"
#include "platform/Logging.h"
#include "platform/RequirementFailure.h"
#include "platform/ThreadPlatform.h"
#include "support/TempDir.h"

namespace {

// Keeps its lines in memory and records on which thread its batches arrive.
class RecordingLogWriter : public LogWriter {
 public:
  // The level set is guarded by lock_, which both TakesLevel and Enable take.
  explicit RecordingLogWriter(std::set<std::string> levels) : levels_(std::move(levels)) {}

  bool TakesLevel(TextRange level) override {
    std::lock_guard guard(lock_);
    return levels_.count(std::string(level.begin(), level.end())) != 0;
  }
  void Enable(const std::string& level) {
    std::lock_guard guard(lock_);
    levels_.insert(level);
  }
  // Writes "level:text" with no time and no line end, so the expectations read like "debug:kept".
  AutoUString<UTF8> FormatLine(TextRange level, TextRange text) override {
    AutoUString<UTF8> line(level);
    line.Append(LiteralRange(":"));
    line.Append(text);
    return line;
  }
  // The thread name is recorded before the failure check, so a failed batch still shows in
  // batchThreads. failNext throws FileIOError(5) once and drops that batch's lines.
  void WriteBatch(const std::vector<AutoUString<UTF8>>& lines) override {
    char name[32] = {};
    PlatformGetCurrentThreadName(name, sizeof name);
    batchThreads.push_back(name);
    if (failNext) {
      failNext = false;
      throw FileIOError(5);
    }
    for (const auto& line : lines) written.push_back(line.Str());
  }

  // written holds the delivered lines in order. batchThreads gets one name per WriteBatch call,
  // failed calls included.
  std::vector<std::string> written;
  std::vector<std::string> batchThreads;
  bool failNext = false;

 private:
  std::mutex lock_;
  std::set<std::string> levels_;
};

// Asking IsLogLevelEnabled first is what makes a level count as asked about;
// OnlyLevelsAskedAboutAreLogged shows that a level never asked about is dropped.
void LogAt(const char* level, const std::string& text) {
  if (IsLogLevelEnabled(CStringRange(level))) {
    LogStatement statement(CStringRange(level));
    statement << StringRange(text);
  }
}

// Registers a writer for its own lifetime; declared after the writer, so it leaves first.
class WriterRegistration {
 public:
  // Keeps a reference and does not own the writer.
  explicit WriterRegistration(LogWriter& writer) : writer_(writer) { GetLogManager().AddWriter(&writer_); }
  ~WriterRegistration() { GetLogManager().RemoveWriter(&writer_); }

 private:
  LogWriter& writer_;
};

// Every test leaves the process-wide manager stopped.
class LoggingTest : public ::testing::Test {
 protected:
  // Stopping in TearDown means a test that started the manager, or failed halfway, does not leave
  // it running for the next test.
  void TearDown() override { GetLogManager().Stop(); }
};

// A writer that takes the level is not enough: IsLogLevelEnabled is false until Start and false
// again after Stop.
TEST_F(LoggingTest, NothingIsEnabledWhileStopped) {
  RecordingLogWriter writer({"critical"});
  WriterRegistration writerRegistration(writer);
  EXPECT_FALSE(IsLogLevelEnabled(LiteralRange("critical")));
  GetLogManager().Start();
  EXPECT_TRUE(IsLogLevelEnabled(LiteralRange("critical")));
  GetLogManager().Stop();
  EXPECT_FALSE(IsLogLevelEnabled(LiteralRange("critical")));
}

// Enabled levels come from the writers' TakesLevel. The tables are rebuilt on AddWriter, when a
// level is asked about for the first time, and on an explicit RebuildTables.
TEST_F(LoggingTest, LevelsFollowTheRegisteredWriters) {
  LoggingThreadScope scope;
  EXPECT_FALSE(IsLogLevelEnabled(LiteralRange("database")));
  RecordingLogWriter writer({"database"});
  WriterRegistration writerRegistration(writer);
  EXPECT_TRUE(IsLogLevelEnabled(LiteralRange("database")));  // AddWriter rebuilt the tables
  EXPECT_FALSE(IsLogLevelEnabled(LiteralRange("Database")));  // names compare byte for byte

  writer.Enable("debug");
  EXPECT_TRUE(IsLogLevelEnabled(LiteralRange("debug")));  // a level asked about first rebuilds
  writer.Enable("database-late");
  GetLogManager().RebuildTables();
  EXPECT_TRUE(IsLogLevelEnabled(LiteralRange("database-late")));
}

// Log is called directly with a level that was never passed to IsLogLevelEnabled, so "lost" is
// dropped even though the writer takes that level. Stop then delivers "kept".
TEST_F(LoggingTest, OnlyLevelsAskedAboutAreLogged) {
  LoggingThreadScope scope;
  RecordingLogWriter writer({"debug", "never-asked"});
  WriterRegistration writerRegistration(writer);
  GetLogManager().Log(LiteralRange("never-asked"), LiteralRange("lost"));
  LogAt("debug", "kept");
  GetLogManager().Stop();
  EXPECT_EQ(writer.written, std::vector<std::string>{"debug:kept"});
}

// Lines queued before Stop reach the writer in order, and the last batch is written on the thread
// named "Logging".
TEST_F(LoggingTest, StopWritesWhatWasQueuedOnTheLoggingThread) {
  RecordingLogWriter writer({"debug"});
  WriterRegistration writerRegistration(writer);
  GetLogManager().Start();
  for (int i = 0; i < 3; ++i) LogAt("debug", "line " + std::to_string(i));
  GetLogManager().Stop();
  EXPECT_EQ(writer.written, (std::vector<std::string>{"debug:line 0", "debug:line 1", "debug:line 2"}));
  ASSERT_FALSE(writer.batchThreads.empty());
  EXPECT_EQ(writer.batchThreads.back(), "Logging");
}

// Each writer's batch succeeds or fails on its own: the failing writer loses only "first", and the
// healthy writer gets both lines. The Flush between the two lines makes them separate batches.
TEST_F(LoggingTest, FailedBatchLosesOnlyThatBatch) {
  GetLogManager().Start();
  RecordingLogWriter failing({"debug"});
  RecordingLogWriter healthy({"debug"});
  WriterRegistration failingRegistration(failing);
  WriterRegistration healthyRegistration(healthy);
  failing.failNext = true;
  LogAt("debug", "first");
  GetLogManager().Flush();
  LogAt("debug", "second");
  GetLogManager().Flush();
  EXPECT_EQ(failing.written, std::vector<std::string>{"debug:second"});
  EXPECT_EQ(healthy.written, (std::vector<std::string>{"debug:first", "debug:second"}));
}

// RemoveWriter hands the writer its queued line before returning, then drops its levels from the
// tables. A call with nullptr is accepted.
TEST_F(LoggingTest, RemovedWriterGetsItsPendingLines) {
  GetLogManager().Start();
  RecordingLogWriter writer({"debug"});
  GetLogManager().AddWriter(&writer);
  LogAt("debug", "pending");
  GetLogManager().RemoveWriter(&writer);
  EXPECT_EQ(writer.written, std::vector<std::string>{"debug:pending"});
  EXPECT_FALSE(IsLogLevelEnabled(LiteralRange("debug")));
  GetLogManager().RemoveWriter(nullptr);
}

// The log writers' time texts in a fixed zone.
class LogLineTest : public ::testing::Test {
 protected:
  // Saves TZ, sets UTC and calls tzset, so the writer's time texts do not depend on the machine.
  // TearDown restores the old value, or unsets TZ if it had none.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (savedTz_)
      setenv("TZ", savedTz_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // As a clock, a time of 0 seconds gives "Thu, 01 Jan 1970 00:00:00 +0000" under UTC.
  static std::int64_t Epoch() { return 0; }

  TempDir dir_;

 private:
  std::optional<std::string> savedTz_;
};

// Builds an IPv6 address from raw bytes without parsing; bytes past the list stay zero.
IPAddress V6Address(std::initializer_list<std::uint8_t> bytes) {
  IPAddress address;
  address.isV6 = 1;
  address.valid = 1;
  std::copy(bytes.begin(), bytes.end(), address.address);
  return address;
}

// A plain line is "<time> -- <text>\r\n": the level is not printed, and '|' and braces pass
// through unchanged.
TEST_F(LogLineTest, PlainAndEventForms) {
  FileLogWriter writer(FileLocation(dir_ / "x.log"));
  writer.SetClock(&Epoch);
  const std::string time = "Thu, 01 Jan 1970 00:00:00 +0000";
  EXPECT_EQ(writer.FormatLine(LiteralRange("debug"), LiteralRange("abc")).Str(), time + " -- abc\r\n");
  EXPECT_EQ(writer.FormatText(LiteralRange("debug"), LiteralRange("")).Str(), time + " -- \r\n");
  EXPECT_EQ(writer.FormatLine(LiteralRange("debug"), LiteralRange("a|b {x}")).Str(), time + " -- a|b {x}\r\n");

  // An event line is version|time|priority|user|source|object|verb|peer|message. In odd, the
  // source, object kind and verb have no names and give empty fields, and version 0 is written as
  // "1". In full, version 3 leaves the first field empty, and priorities 1, 2 and 3 map to ERROR,
  // INFO and WARN.
  LogEventFields odd;
  odd.version = 0;
  odd.priority = 2;
  odd.source = 7;
  odd.objectKind = 15;
  odd.verb = 6;
  odd.user = AutoUString<UTF8>(LiteralRange("u|v%"));
  LogEventFields full;
  full.version = 3;
  full.priority = 1;
  full.source = 0;
  full.objectKind = 14;
  full.verb = 5;
  full.peerAddress = V6Address({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3});  // ::ffff:10.1.2.3
  LogEventFields v6 = full;
  v6.priority = 3;
  v6.peerAddress = V6Address({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1});
  const struct {
    const char* name;
    const LogEventFields& fields;
    std::string line;
  } kCases[] = {
      {"unnamed indices", odd, "1|" + time + "|INFO|u%7Cv%|||||a%7Cb\r\n"},
      {"mapped IPv4", full, "|" + time + "|ERROR||TOOL|TOKEN|SEARCH|10.1.2.3|a%7Cb\r\n"},
      {"IPv6", v6, "|" + time + "|WARN||TOOL|TOKEN|SEARCH|2001:db8::1:0:0:1|a%7Cb\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writer.FormatEvent(LiteralRange("debug"), c.fields, LiteralRange("a|b")).Str(), c.line);
  }

  // A writer that overrides only FormatLine inherits a FormatEvent that returns a fixed
  // placeholder text.
  class PlainOnly : public LogWriter {
   public:
    bool TakesLevel(TextRange) override { return true; }
    AutoUString<UTF8> FormatLine(TextRange, TextRange) override { return {}; }
    void WriteBatch(const std::vector<AutoUString<UTF8>>&) override {}
  } plainOnly;
  EXPECT_EQ(plainOnly.FormatEvent(LiteralRange("debug"), odd, LiteralRange("m")).Str(), "Not implemented ... ");
}

// Text from outside can never start a line of its own: line breaks and other control characters
// are escaped in both forms, so one entry is one line.
TEST_F(LogLineTest, ControlCharactersAreEscaped) {
  FileLogWriter writer(FileLocation(dir_ / "x.log"));
  writer.SetClock(&Epoch);
  const std::string time = "Thu, 01 Jan 1970 00:00:00 +0000";
  // CR and LF become the two-character texts "\r" and "\n", ESC and DEL become "\x1B" and "\x7F",
  // a tab is kept, and a backslash already in the text is not doubled.
  const std::string forged = "GET /x\r\nThu, 01 Jan 1970 00:00:00 +0000 -- forged\x1b[2J\x7f\tend\\n";
  EXPECT_EQ(writer.FormatLine(LiteralRange("debug"), StringRange(forged)).Str(),
            time + " -- GET /x\\r\\nThu, 01 Jan 1970 00:00:00 +0000 -- forged\\x1B[2J\\x7F\tend\\n\r\n");
  LogEventFields fields;
  fields.user = AutoUString<UTF8>(LiteralRange("a\nb"));
  EXPECT_EQ(writer.FormatEvent(LiteralRange("debug"), fields, LiteralRange("m|\r\n")).Str(),
            "1|" + time + "|EMERG|a\\nb|TOOL|ACTION|LOGIN||m%7C\\r\\n\r\n");
  // Bytes at or above 0x80, as in UTF-8 text, pass through unescaped.
  EXPECT_EQ(EscapeLogControls(LiteralRange("plain \xC3\xA9 text")).Str(), "plain \xC3\xA9 text");
}

// A log file is never reached through a symbolic link and must be a regular file: a prepared tool
// folder cannot make a run append lines to another file.
TEST_F(LogLineTest, LogFileIsNeverReachedThroughALink) {
  // A symbolic link to another file, a FIFO and a device file must each make WriteBatch throw
  // FileIOError. The file behind the link keeps its content, and the link itself stays in place.
  const std::string victim = dir_ / "victim";
  WriteWholeFile(victim, "precious\n");
  const std::string link = dir_ / "linked.log";
  std::filesystem::create_symlink(victim, link);
  const std::string fifo = dir_ / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    std::uint32_t code;
  } kCases[] = {{link, 681}, {fifo, 0}, {"/dev/null", 50}};  // 0: any code (no reader: no such device)
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    FileLogWriter writer{FileLocation(c.path)};
    try {
      writer.WriteBatch({AutoUString<UTF8>(LiteralRange("injected\r\n"))});
      ADD_FAILURE() << "written";
    } catch (const FileIOError& e) {
      if (c.code != 0) {
        EXPECT_EQ(e.Code(), c.code);
      }
    }
  }
  EXPECT_EQ(ReadWholeFile(victim), "precious\n");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// The manager's text filter (the tool masks passwords with it) reaches every writer's text.
TEST_F(LogLineTest, TextFilterAppliesBeforeEveryWriter) {
  const std::string path = dir_ / "run.log";
  {
    LoggingThreadScope scope;
    GetLogManager().SetTextFilter([](TextRange text) {
      std::string upper = text.Str();
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return AutoUString<UTF8>(StringRange(upper));
    });
    auto writer = std::make_unique<FileLogWriter>(FileLocation(path));
    writer->SetClock(&Epoch);
    writer->EnableLevel(LiteralRange("critical"));
    GetLogManager().AddWriter(writer.get());
    LogAt("critical", "quiet");
    GetLogManager().RemoveWriter(writer.get());
    GetLogManager().SetTextFilter(nullptr);
  }
  EXPECT_EQ(ReadWholeFile(path), "Thu, 01 Jan 1970 00:00:00 +0000 -- QUIET\r\n");
}

// Enabling a level twice is harmless, and level names match case-sensitively.
TEST_F(LogLineTest, FileWriterTakesOnlyItsLevels) {
  FileLogWriter writer(FileLocation(dir_ / "x.log"));
  writer.EnableLevel(LiteralRange("debug"));
  writer.EnableLevel(LiteralRange("debug"));
  EXPECT_TRUE(writer.TakesLevel(LiteralRange("debug")));
  EXPECT_FALSE(writer.TakesLevel(LiteralRange("Debug")));
  EXPECT_FALSE(writer.TakesLevel(LiteralRange("critical")));
}

// Building the writer creates the missing parent folder. Batches then append after the content
// that is already there, and an empty batch adds nothing.
TEST_F(LogLineTest, BatchesAppendAndCreateTheParentFolder) {
  const std::string path = dir_ / "logs/run.log";
  FileLogWriter writer{FileLocation(path)};
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "logs"));
  WriteWholeFile(path, "old\r\n");
  writer.WriteBatch({AutoUString<UTF8>(LiteralRange("a\r\n")), AutoUString<UTF8>(LiteralRange("b\r\n"))});
  writer.WriteBatch({});
  writer.WriteBatch({AutoUString<UTF8>(LiteralRange("c\r\n"))});
  EXPECT_EQ(ReadWholeFile(path), "old\r\na\r\nb\r\nc\r\n");
}

// When more than the direct parent is missing, no folder is created and WriteBatch throws
// DirectoryNotFoundError.
TEST_F(LogLineTest, BatchIntoMissingFolderFailsAndLeavesNothing) {
  const std::string path = dir_ / "missing/deeper/run.log";
  FileLogWriter writer{FileLocation(path)};  // its parent's parent is missing too
  EXPECT_THROW(writer.WriteBatch({AutoUString<UTF8>(LiteralRange("a\r\n"))}), DirectoryNotFoundError);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(LogLineTest, WritersSharingOneFileLoseNoLines) {
  // Two writers on one file stand for two tool processes: each opens the file per batch.
  const std::string path = dir_ / "shared.log";
  // Each line is 40 tag characters plus CR LF, 42 bytes. Two writers × 100 batches × 5 lines give
  // 1000 lines, 42000 bytes. Every 42-byte slice must be one whole line, so no line from one
  // writer is split by the other.
  auto run = [&](char tag) {
    FileLogWriter writer{FileLocation(path)};
    for (int batch = 0; batch < 100; ++batch) {
      std::vector<AutoUString<UTF8>> lines;
      for (int i = 0; i < 5; ++i) lines.emplace_back(StringRange(std::string(40, tag) + "\r\n"));
      writer.WriteBatch(lines);
    }
  };
  std::thread first(run, 'a');
  std::thread second(run, 'b');
  first.join();
  second.join();
  const std::string content = ReadWholeFile(path);
  ASSERT_EQ(content.size(), 2u * 100 * 5 * 42);
  for (std::size_t at = 0; at < content.size(); at += 42) {
    const std::string line = content.substr(at, 42);
    ASSERT_TRUE(line == std::string(40, 'a') + "\r\n" || line == std::string(40, 'b') + "\r\n") << at;
  }
}

// The writer takes only "critical", so "not taken" is skipped. RaiseRequirementFailure writes its
// own "REQUIREMENT FAILURE: text (base:line)" line, which this writer takes, before it throws. The
// base name "Thing" is cut from a backslash path.
TEST_F(LogLineTest, ThroughTheManagerIntoTheFile) {
  const std::string path = dir_ / "run.log";
  {
    LoggingThreadScope scope;
    auto writer = std::make_unique<FileLogWriter>(FileLocation(path));
    writer->SetClock(&Epoch);
    writer->EnableLevel(LiteralRange("critical"));
    GetLogManager().AddWriter(writer.get());
    LogAt("critical", "one");
    LogAt("debug", "not taken");
    EXPECT_THROW(RaiseRequirementFailure("C:\\src\\lib\\Thing", 42, "count > 0"), RequirementFailure);
    GetLogManager().RemoveWriter(writer.get());
  }
  const std::string time = "Thu, 01 Jan 1970 00:00:00 +0000";
  EXPECT_EQ(ReadWholeFile(path),
            time + " -- one\r\n" + time + " -- REQUIREMENT FAILURE: count > 0 (Thing:42)\r\n");
}

// Only plain files matching the program's stem, an underscore and the ".log" extension, and older
// than the limit, are removed. The match ignores case (TOOL_…LOG goes). A folder, another stem,
// another extension or a recent file stays. A limit of 0 removes nothing, while 1 removes the
// year-old files. The stem "tool" comes from the program path.
TEST_F(LogLineTest, RetentionRemovesOnlyOldLogFilesOfTheStem) {
  const auto yearAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  const auto hourAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  const struct {
    const char* name;
    bool folder;
    bool old;
    bool removed;
  } kEntries[] = {
      {"tool_2025-Dec-12.log", false, true, true},   {"TOOL_2025-Dec-13.LOG", false, true, true},
      {"tool_2026-Dec-12.log", false, false, false}, {"tool_old.log", true, true, false},
      {"other_2025-Dec-12.log", false, true, false}, {"tool_2025-Dec-12.txt", false, true, false},
  };
  auto make = [&] {
    for (const auto& e : kEntries) {
      const std::string path = dir_ / e.name;
      if (e.folder)
        std::filesystem::create_directory(path);
      else
        WriteWholeFile(path, "x");
      std::filesystem::last_write_time(path, e.old ? yearAgo : hourAgo);
    }
  };
  make();
  RemoveOldLogFiles(FileLocation(dir_.Path().string()), LiteralRange("C:\\bin\\tool.exe"), 0);
  for (const auto& e : kEntries) EXPECT_TRUE(std::filesystem::exists(dir_ / e.name)) << e.name;
  RemoveOldLogFiles(FileLocation(dir_.Path().string()), LiteralRange("C:\\bin\\tool.exe"), 1);
  for (const auto& e : kEntries) EXPECT_EQ(!std::filesystem::exists(dir_ / e.name), e.removed) << e.name;
  EXPECT_EQ(LogFileStem(LiteralRange("")).Str(), "Ostrel");
  EXPECT_EQ(LogFileStem(LiteralRange("/opt/x/tool")).Str(), "tool");
}

// The message is "Requirement failure at <base>: <line> (<text>)". The base is what follows the
// last '/' or '\', extension kept. A negative line keeps its sign, and an empty text gives "()".
TEST(RequirementFailureTest, MessageNamesTheFileBaseNameLineAndText) {
  const struct {
    const char* file;
    std::int32_t line;
    const char* text;
    const char* message;
  } kCases[] = {
      {"C:\\src\\lib\\Thing", 42, "count > 0", "Requirement failure at Thing: 42 (count > 0)"},
      {"/build/src/http/Sender.cpp", -1, "{odd}", "Requirement failure at Sender.cpp: -1 ({odd})"},
      {"Plain", 7, "", "Requirement failure at Plain: 7 ()"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    try {
      RaiseRequirementFailure(c.file, c.line, c.text);
      ADD_FAILURE() << "no exception";
    } catch (const RequirementFailure& e) {
      EXPECT_EQ(std::string(e.Text().begin(), e.Text().end()), c.message);
    }
  }
}

}  // namespace
