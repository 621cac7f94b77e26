#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ToolRunner.h"
#include "foundation/DateTime.h"
#include "history/RequestDocument.h"
#include "platform/FileLocation.h"
#include "support/SqliteRows.h"
#include "support/TestHttpServer.h"
#include "tool/ConsoleOutput.h"

namespace fs = std::filesystem;

namespace {

// The day's message log of a tool started as "OstrelTool".
std::string MessageLogOf(const ToolFolder& tool) {
  return ReadWholeFile(tool.Path(MessageLogFileName(LiteralRange("OstrelTool"), DateTime::NowLocal()).Str()));
}

// The entries of a message log: its lines without their CR LF. Every line must end in CR LF.
std::vector<std::string> LogEntries(const std::string& log) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  for (std::size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2)
    entries.push_back(log.substr(start, end - start));
  EXPECT_EQ(start, log.size()) << "a log line without CR LF: " << log.substr(start);
  return entries;
}

bool HasEntry(const std::vector<std::string>& entries, const std::string& text) {
  const std::size_t stamp = MessageLogTimeStamp(DateTime::NowLocal()).Range().size();
  for (const std::string& entry : entries)
    if (entry.size() > stamp && entry.compare(stamp, std::string::npos, text) == 0) return true;
  return false;
}

// Each entry is a time stamp, a separator and text: never a blank line, never an escaped line break.
void ExpectEntriesStandAlone(const std::vector<std::string>& entries) {
  const std::size_t stamp = MessageLogTimeStamp(DateTime::NowLocal()).Range().size();
  for (const std::string& entry : entries) {
    SCOPED_TRACE(entry);
    EXPECT_NE(entry.find_first_not_of(' ', stamp), std::string::npos) << "blank entry";
    EXPECT_EQ(entry.find("\\r\\n"), std::string::npos);
    EXPECT_EQ(entry.find('\n'), std::string::npos);
  }
}

// The crash reports anywhere the tool may write them: beside itself (run as root) or in the state
// folder the test chose.
std::vector<std::string> CrashReports(const std::vector<std::string>& folders) {
  std::vector<std::string> reports;
  for (const std::string& folder : folders) {
    if (!fs::is_directory(folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.path().extension() == ".dmp") reports.push_back(entry.path().string());
  }
  return reports;
}

// A content server on loopback whose one site is gone (404), and a request naming that site.
class GoneSite {
 public:
  GoneSite() {
    TestRoute gone;
    gone.status = 404;
    gone.reason = "Not Found";
    server_.Route("/cgi-bin/qxgather/gone", gone);
  }
  std::string Url() const { return server_.Url("/cgi-bin/qxgather/gone"); }
  void WriteRequest(const ToolFolder& tool) const {
    OstrelRequest request;
    request.Sites[AutoUString<UTF8>(Url())] = 0;
    WriteRequestFile(FileLocation(tool.Path("OstrelRequest.xml")), request);
  }

 private:
  TestHttpServer server_;
};

class ScopedStateFolder {
 public:
  ScopedStateFolder() {
    if (const char* old = std::getenv("XDG_STATE_HOME")) old_ = old;
    ::setenv("XDG_STATE_HOME", dir_.Path().c_str(), 1);
  }
  ~ScopedStateFolder() {
    if (old_) ::setenv("XDG_STATE_HOME", old_->c_str(), 1);
    else ::unsetenv("XDG_STATE_HOME");
  }
  std::string Path() const { return dir_.Path().string(); }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

TEST(SystemForm, ConsoleLinesEndInLfAndMadePathsUseSlashes) {
  ToolFolder tool;
  fs::create_directory(tool.Path("work"));
  const ToolRunResult refused = tool.Run({"-temp", "work", "-remotedir", "d"}, "OstrelTool");
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.out.find("\nTemporary Folder: " + tool.Folder() + "/work.\n"), std::string::npos) << refused.out;
  const ToolRunResult help = tool.Run({"-help"}, "OstrelTool");
  EXPECT_EQ(help.exitCode, 0);
  for (const std::string& text : {refused.out, refused.err, help.out}) {
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
  }

  // The message log keeps its format: CR LF after every entry.
  const std::vector<std::string> entries = LogEntries(MessageLogOf(tool));
  EXPECT_TRUE(HasEntry(entries, " Temporary Folder: " + tool.Folder() + "/work."));
  for (const std::string& entry : entries) EXPECT_EQ(entry.find('\\'), std::string::npos) << entry;
}

// The cache named relatively and the same folder named whole are one cache: its index rows are
// stored in the system form and stay as they are.
TEST(SystemForm, ARelativeCacheIsShownAndStoredWithSlashes) {
  ToolFolder tool;
  WriteHistoryWithOneSite(tool);
  fs::create_directory(tool.Path("c"));
  WriteWholeFile(tool.Path("c/kept.bin"), "kept");
  WriteWholeFile(tool.Path("list.txt"), "# Y: Download file,  N: Ignore file.\r\n");
  const std::string index = tool.Path("OstrelCache.db");
  const std::string rowQuery = "select Path || '|' || LastIndexed from FILES";

  const ToolRunResult relative = tool.Run({"-download", "-file", "list.txt", "-cache", "c"});
  ASSERT_EQ(relative.exitCode, 0) << relative.out << relative.err;
  EXPECT_NE(relative.out.find("\nCache Folder: " + tool.Folder() + "/c.\n"), std::string::npos) << relative.out;
  const std::vector<std::string> rows = SqliteRows(index, rowQuery);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rfind(tool.Folder() + "/c/kept.bin|", 0), 0u) << rows[0];

  const ToolRunResult whole = tool.Run({"-download", "-file", "list.txt", "-cache", tool.Path("c")});
  ASSERT_EQ(whole.exitCode, 0) << whole.out << whole.err;
  EXPECT_EQ(SqliteRows(index, rowQuery), rows);
}

TEST(SystemForm, TheToolsMultiLineMessagesAreLogEntriesOfTheirOwn) {
  const GoneSite site;
  ToolFolder tool;
  site.WriteRequest(tool);
  const std::string url = site.Url();

  const ToolRunResult run = tool.Run({"-cligather", "-no-usehttps"}, "OstrelTool");
  ASSERT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("The sites that failed:\n\n" + url + " - Reason: "), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find('\r'), std::string::npos);
  EXPECT_EQ(run.err.find('\r'), std::string::npos);

  const std::vector<std::string> entries = LogEntries(MessageLogOf(tool));
  ExpectEntriesStandAlone(entries);
  EXPECT_TRUE(HasEntry(entries,
                       " ERROR: No site could be gathered. The ostrel request file is kept and no response file was "
                       "written. The sites that failed:"));
  bool failureEntry = false;
  for (const std::string& entry : entries)
    failureEntry = failureEntry || entry.find(" ERROR: " + url + " - Reason: ") != std::string::npos;
  EXPECT_TRUE(failureEntry);
}

// Errors the tool reports with its own message leave no crash report: an option error, the
// compatibility mode on a computer that is not the server, and its exchange with a failed site.
TEST(SystemForm, ReportedErrorsLeaveNoCrashReport) {
  const ScopedStateFolder state;
  const GoneSite site;
  const struct {
    const char* what;
    std::vector<std::string> args;
    bool request;
    int exitCode;
  } kCases[] = {
      {"option error", {"-nonsense"}, false, 2},
      {"no server here", {}, false, 1},
      {"exchange with a failed site", {}, true, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ToolFolder tool;
    if (c.request) site.WriteRequest(tool);
    const ToolRunResult run = tool.Run(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_EQ(CrashReports({tool.Folder(), state.Path()}), std::vector<std::string>());
  }
}

}  // namespace
