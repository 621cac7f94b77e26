/*
 * Runs the built tool end to end through ToolFolder and checks its standard output, standard
 * error, exit code and the files it leaves. The tests cover the help texts against golden
 * fixtures, the first combination rule that fails, option edge cases, the request and response
 * operations beside the tool, and runs whose message log cannot be written. Expected output nearly
 * always starts with the banner line. A run stopped at option checking with exit code 2 then
 * prints the usage hint, while one that ends a started operation prints "Execution Terminated." on
 * standard error and exits with 1.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ToolRunner.h"
#include "foundation/DateTime.h"
#include "tool/ConsoleOutput.h"
#include "tool/ProgramEntry.h"

namespace {

std::string BannerLine() { return BannerText().Str() + "\n"; }

std::string UsageHint(const std::string& cmdName) { return "For usage and options, use " + cmdName + " -help\n"; }

// Splits a fixture into lines and drops a trailing CR from each, so a fixture with CRLF line ends
// gives the same messages.
std::vector<std::string> FixtureLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFixture(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

TEST(ProgramRun, HelpIsTheGoldenTextForEveryWayTheToolIsNamed) {
  ToolFolder tool;
  // The help text is the fixture with the command name put in, whether the tool is called by full
  // path, by bare name or by "./" name.
  for (const std::string& cmdName : {tool.ToolPath(), std::string("OstrelTool"), std::string("./OstrelTool")}) {
    SCOPED_TRACE(cmdName);
    const ToolRunResult run = tool.Run({"-help"}, cmdName);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, WithCmdName(ReadFixture("tool/help.txt"), cmdName));
    EXPECT_EQ(run.err, "");
  }
}

TEST(ProgramRun, HelpFilterIsTheGoldenTextWithoutUsageLines) {
  ToolFolder tool;
  const ToolRunResult run = tool.Run({"-helpfilter"}, "OstrelTool");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, ReadFixture("tool/helpfilter.txt"));
  EXPECT_EQ(run.out.find("Usage:"), std::string::npos);
  EXPECT_EQ(run.err, "");
}

TEST(ProgramRun, HelpWinsOverAnOperationButNotOverAnEarlierOptionError) {
  ToolFolder tool;
  // Help given after an operation still wins, with exit code 0.
  const ToolRunResult withOperation = tool.Run({"-site", "list.txt", "-help"}, "OstrelTool");
  EXPECT_EQ(withOperation.exitCode, 0);
  EXPECT_EQ(withOperation.out, WithCmdName(ReadFixture("tool/help.txt"), "OstrelTool"));

  // An unknown option before -help ends reading first, so help never shows: the output is banner
  // and hint, with exit code 2.
  const ToolRunResult afterError = tool.Run({"-nonsense", "-help"}, "OstrelTool");
  EXPECT_EQ(afterError.exitCode, 2);
  EXPECT_EQ(afterError.out, BannerLine() + UsageHint("OstrelTool"));
  EXPECT_EQ(afterError.err, "ERROR: Unknown option: -nonsense ignored.\n");
}

TEST(ProgramRun, HelpLogsOnlyTheHelpOptionLineAfterTheBanner) {
  ToolFolder tool;
  tool.Run({"-help"}, "tool.exe");
  std::string log;
  // If several .log files are in the folder, the last one the iterator yields is read.
  for (const auto& entry : std::filesystem::directory_iterator(tool.Folder()))
    if (entry.path().extension() == ".log") log = ReadWholeFile(entry.path().string());
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.find(" " + BannerText().Str() + "\r\n"), std::string::npos);
  EXPECT_NE(log.find(" Help Option.\r\n"), std::string::npos);
  EXPECT_EQ(log.find("Usage:"), std::string::npos);
  // There are exactly two newlines: one line with the banner and one with the help option, each
  // after a prefix and ending in CRLF, and no usage text.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST(ProgramRun, TheFirstFailingCombinationRuleIsReported) {
  ToolFolder tool;
  // work exists so that -temp passes its own check and the combination rules are reached.
  std::filesystem::create_directory(tool.Path("work"));
  // The fixture holds one message per rule in rule order, so rule n reports messages[n - 1].
  const std::vector<std::string> messages = FixtureLines("tool/combination_rules.txt");
  ASSERT_EQ(messages.size(), 22u);
  // Where several rules fail, only one is reported; for example, -createsitelist with -remotedir
  // and -download reports rule 1.
  const struct {
    std::vector<std::string> args;
    int rule;
  } kCases[] = {
      {{"-createsitelist", "a", "-download"}, 1},
      {{"-createsitelist", "a", "-remotedir", "d", "-download"}, 1},
      {{"-remotedir", "d", "-run"}, 2},
      {{"-remotedir", "d", "-timeout", "30"}, 2},
      {{"-run", "-timeout", "30"}, 3},
      {{"-run", "-othersites", "o"}, 3},
      {{"-checkmanual", "-resync"}, 4},
      {{"-checktovrel", "-file", "f"}, 5},
      {{"-resync", "-site", "s"}, 6},
      {{"-resync", "-fips"}, 7},
      {{"-status", "-site", "s"}, 8},
      {{"-fsource", "A", "-status"}, 9},
      {{"-includecorrupt", "-createsitelist", "x"}, 9},
      {{"-createfilterlist", "f"}, 10},
      {{"-fsource", "A", "-createfilelist", "f"}, 10},
      {{"-download"}, 11},
      {{"-file", "f"}, 12},
      {{"-cache", "c", "-run"}, 13},
      {{"-noverify"}, 14},
      {{"-noverify", "-fips"}, 14},
      {{"-nogather", "-site", "s"}, 15},
      {{"-fips"}, 16},
      {{"-tlscipherlist", "HIGH"}, 17},
      {{"-webuicompat"}, 18},
      {{"-webuicompat", "-allowemptysite"}, 18},
      {{"-allowemptysite"}, 19},
      {{"-allowemptysite", "-site", "s", "-download", "-nogather"}, 20},
      {{"-replaceurl"}, 21},
      {{"-replaceurl", "-site", "s", "-download", "-nogather"}, 21},
      {{"-temp", "work", "-remotedir", "d"}, 22},
      {{"-temp", "work", "-site", "s", "-checktovrel"}, 22},
      {{"-temp", "work", "-cligather", "-download", "-file", "f"}, 22},
  };
  for (const auto& c : kCases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const ToolRunResult run = tool.Run(c.args, "OstrelTool");
    EXPECT_EQ(run.exitCode, 2);
    std::string out = BannerLine();
    // -temp is resolved and echoed before the rules are checked, so those cases print the folder
    // line first.
    if (c.args[0] == "-temp") out += "Temporary Folder: " + tool.Folder() + "/work.\n";
    EXPECT_EQ(run.out, out + UsageHint("OstrelTool"));
    EXPECT_EQ(run.err, "ERROR: " + messages[c.rule - 1] + "\n");
  }
}

// out holds only what follows the banner line, which every case printing to standard output starts
// with.
struct ArgvCase {
  std::vector<std::string> args;
  std::string out;  // after the banner line
  std::string err;
  int exitCode;
};

TEST(ProgramRun, OptionEdgeCasesGiveTheirOutputsAndExitCodes) {
  ToolFolder tool;
  WriteHistoryWithOneSite(tool);
  const std::string hint = UsageHint("OstrelTool");
  // -cligather without a request beside the tool.
  const std::string noRequest = "ERROR: No request to exchange: " + tool.Path("OstrelRequest.xml") +
                                " does not exist. Write one on the server with -remotedir FOLDER, then run the tool "
                                "it copies into FOLDER/ostrel with -cligather.\n";
  // A download by a file list prepares the cache, then fails to read a list that is not there.
  const std::string cacheLines = "-cache not specified. \"-cache cache\" assumed.\nCache Folder: " + tool.Folder() +
                                 "/cache.\nChecking cache folder... This could take long time when you have large "
                                 "number of files.\nCache check completed.\n";
  // The line for a list file that is not there; these runs end with exit code 1, after the cache
  // lines are printed.
  auto missingList = [](const std::string& name) {
    return "ERROR: File I/O error occured: 2 File error \"class FileNotFoundError\" on \"" + name +
           "\" : \"Windows Error 0x2: The file cannot be found.\"\n";
  };
  // The notes for a clamped -download count go to standard output and the run goes on. A count too
  // large for the number type, such as 99999999999, is reported as not a number.
  const ArgvCase kCases[] = {
      {{"-download", "-file", "list.txt"}, cacheLines, missingList("list.txt"), 1},
      {{"-download", "0", "-file", "f"}, "Simultaneous download count 0 is too small. 1 assumed.\n" + cacheLines,
       missingList("f"), 1},
      {{"-download", "12", "-file", "f"}, "Simultaneous download count 12 is too large. 8 assumed.\n" + cacheLines,
       missingList("f"), 1},
      {{"-download", "two", "-file", "f"}, hint, "ERROR: Simultaneous download count two is not a number.\n", 2},
      {{"-download", "99999999999", "-file", "f"}, hint,
       "ERROR: Simultaneous download count 99999999999 is not a number.\n", 2},
      {{"-timeout", "29"}, hint, "ERROR: Timeout value 29 is out of range (30 to 3600).\n", 2},
      {{"-timeout", "3601", "-cligather"}, hint, "ERROR: Timeout value 3601 is out of range (30 to 3600).\n", 2},
      {{"-timeout", "0", "-cligather"}, hint, noRequest, 2},
      {{"-timeout", "3600", "-cligather"}, hint, noRequest, 2},
      {{"-timeout"}, hint, "ERROR: -timeout must be used with number of seconds to time out.\n", 2},
      {{"-logretention", "2", "-cligather"}, "Number of days to keep logs 2 is too small. Default 30 used.\n" + hint,
       noRequest, 2},
      {{"-logretention", "-cligather"}, hint,
       "ERROR: -logRetention must be used with number of days to keep log files.\n", 2},
      {{"-dlr", "1", "-cligather"}, hint,
       "ERROR: Number of days to keep debug logs 1 is too small. Default 10 used.\n" + noRequest, 2},
      {{"-usehttps", "-no-usehttps", "-cligather"}, hint, "ERROR: -usehttps and -no-usehttps are alternative options\n",
       2},
      {{"-usehttps", "-usehttps", "-cligather"}, hint, noRequest, 2},
      {{"-SITE", "list.txt"}, hint, "ERROR: File list.txt specified for -site does not exist.\n", 2},
      {{"-PROXY", "host"}, hint, "ERROR: Unknown option: -PROXY ignored.\n", 2},
      {{"-proxy", "-v"}, hint,
       "ERROR: -proxy must be used with proxy information in [user:password@]host[:port] format.\n", 2},
      {{"-cligather", "-zzz", "-v"}, hint, "ERROR: Unknown option: -zzz ignored.\n", 2},
      {{"-tlscipherlist", "HIGH:!aNULL:+RSA:ECDHE-RSA-AES128-GCM-SHA256", "-usehttps", "-cligather"}, hint, noRequest,
       2},
      {{"-tlscipherlist", "HIGH;LOW", "-usehttps"}, hint, "ERROR: -tlscipherlist must be used with valid TLS cipher list.\n",
       2},
      {{"-tlscipherlist", "HIGH LOW", "-usehttps"}, hint,
       "ERROR: -tlscipherlist must be used with valid TLS cipher list.\n", 2},
      {{"-fdays", "x", "-site", "s"}, hint, "ERROR: Number of days x is not a number.\n", 2},
      {{"-temp", "a/b", "-run"}, hint, "ERROR: -temp must be used with a folder name used as temporary folder.\n", 2},
      {{"-temp", "missing", "-run"}, "Temporary Folder: " + tool.Folder() + "/missing.\n" + hint,
       "ERROR: Specified temporary folder " + tool.Folder() + "/missing does not exist.\n", 2},
      {{"-run"}, hint,
       "ERROR: -run specified but OstrelResponse does not exist. If you want to create OstrelRequest, specify "
       "-remotedir.\n",
       2},
      {{"-status"}, "TOTAL: 0 sites 0 unique files.\n2 sites not gathered.\nOperation successfully completed.\n", "", 0},
      {{"-cache", "c", "-temp", tool.Path("C"), "-site", "s"},
       "Use: " + tool.Path("C") + " as temporary folder.\nCache Folder: " + tool.Folder() + "/c.\n",
       "ERROR: The same folder specified for -cache and -temp.  It must be different.\n", 2},
      // The password of a proxy text never reaches the console.
      {{"-proxy", "user:secret@host:1:2"}, "ERROR: Invalid proxy format user:***@host:1:2. Valid format is "
                                           "[user:password@]host[:port].\n",
       "ERROR: Execution Terminated.\nERROR: class InvalidProxyFormat\n", 1},
  };
  // C must exist before the runs so that -temp accepts it; the tool still refuses it together with
  // -cache c as the same folder, though the two names differ in letter case.
  std::filesystem::create_directory(tool.Path("C"));
  for (const ArgvCase& c : kCases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const ToolRunResult run = tool.Run(c.args, "OstrelTool");
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.out, BannerLine() + c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(ProgramRun, OthersitesMustNameAnExistingFolder) {
  ToolFolder tool;
  WriteWholeFile(tool.Path("afile"), "x");
  const struct {
    const char* folder;
    std::string err;
  } kCases[] = {
      {"missing", "ERROR: Folder 'missing' specified for -othersites does not exist.\n"},
      {"afile", "ERROR: The name 'afile' specified for -othersites is not a folder.\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.folder);
    // -createsitelist gives -othersites a valid companion, so only the folder check can fail.
    const ToolRunResult run = tool.Run({"-createsitelist", "s.txt", "-othersites", c.folder}, "OstrelTool");
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, BannerLine() + UsageHint("OstrelTool"));
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(ProgramRun, RequestAndResponseBesideTheToolLeadToTheirOperations) {
  ToolFolder tool;
  WriteWholeFile(tool.Path("OstrelResponse"), "response");
  WriteWholeFile(tool.Path("OstrelRequest.xml"), "<OstrelRequest></OstrelRequest>");
  // The expected line names the settings file that OSTREL_REGISTRY gives, or the default path when
  // it is unset or empty.
  const char* named = std::getenv("OSTREL_REGISTRY");
  const std::string settings = named != nullptr && *named != '\0' ? named : "/etc/ostrel/registry.reg";
  const ArgvCase kCases[] = {
      // Without the server's database settings the import stops before it unpacks anything.
      {{"-run", "-v"}, "Processing Ostrel response...\n",
       "ERROR: Execution Terminated.\nERROR: The server's database cannot be opened through the data source "
       "\"QXL_qxenterprise\" (the default: there is no settings file " + settings +
           "): Database Error: [unixODBC][Driver Manager]Data source name not found and no default driver specified "
           "(IM002: 0)\n",
       1},
      {{"-cligather"}, "Processing OstrelRequest...\n",
       "ERROR: Execution Terminated.\nERROR: The request file " + tool.Path("OstrelRequest.xml") +
           " cannot be read: it has no \"Sites\" element.\n",
       1},
      {{"-cligather", "-proxy", "host:80:1"},
       "ERROR: Invalid proxy format host:80:1. Valid format is [user:password@]host[:port].\n",
       "ERROR: Execution Terminated.\nERROR: class InvalidProxyFormat\n", 1},
  };
  for (const ArgvCase& c : kCases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : std::string()));
    const ToolRunResult run = tool.Run(c.args, "OstrelTool");
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.out, BannerLine() + c.out);
    EXPECT_EQ(run.err, c.err);
  }
  // None of the failed operations removes or consumes the request or the response.
  EXPECT_TRUE(std::filesystem::exists(tool.Path("OstrelResponse")));
  EXPECT_TRUE(std::filesystem::exists(tool.Path("OstrelRequest.xml")));
}

TEST(ProgramRun, WithoutAnyArgumentTheLogIsNamedOstrel) {
  ToolFolder tool;
  const ToolRunResult run = tool.RunWithoutProgramName();
  EXPECT_EQ(run.exitCode, 1);
  // rfind(text, 0) == 0 tests that the output starts with text.
  EXPECT_EQ(run.out.rfind(BannerLine() + "Launching compatibility GUI...\n", 0), 0u) << run.out;
  // The log file carries today's local date and the base name given here rather than a command
  // name.
  const std::string logName = MessageLogFileName(LiteralRange("Ostrel"), DateTime::NowLocal()).Str();
  EXPECT_TRUE(std::filesystem::exists(tool.Path(logName))) << logName;
}

TEST(ProgramRun, FipsPassesWithAnyNetworkOptionAndFailsCleanlyWithoutTheModule) {
  ToolFolder tool;
  // Each network option satisfies what -fips needs, so the run passes option checks and fails only
  // when the FIPS config file is not found, with exit code 1.
  for (const char* network : {"-usehttps", "-no-usehttps", "-proxy", "-cacert"}) {
    SCOPED_TRACE(network);
    std::vector<std::string> args = {"-fips", network};
    // -proxy and -cacert take a value, while the other two do not.
    if (std::string(network) == "-proxy" || std::string(network) == "-cacert") args.push_back("value");
    args.push_back("-cligather");
    const ToolRunResult run = tool.Run(args, "OstrelTool");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, BannerLine());
    EXPECT_EQ(run.err.rfind("ERROR: Execution Terminated.\nERROR: FIPS config file not found", 0), 0u) << run.err;
  }
}

TEST(ProgramRun, WithoutAMessageLogOnlyOperationsThatWriteNothingRun) {
  ToolFolder tool;
  // A folder in the place of the day's message log: the log cannot be opened.
  const std::string logName = MessageLogFileName(LiteralRange("OstrelTool"), DateTime::NowLocal()).Str();
  std::filesystem::create_directory(tool.Path(logName));
  const std::string failure = "Ostrel Tool continues without log files because cannot write to the folder.\n";

  // -run needs to write in the tool's folder, so without the log it stops with exit code 2 after
  // the warning line.
  const ToolRunResult run = tool.Run({"-run"}, "OstrelTool");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out, BannerLine());
  EXPECT_EQ(run.err.rfind(failure, 0), 0u) << run.err;
  EXPECT_NE(run.err.find("\nERROR: Requested operation requires write access to the folder of the tool.\n"),
            std::string::npos)
      << run.err;

  // -status writes nothing in the folder and so still runs to completion.
  const ToolRunResult status = tool.Run({"-status"}, "OstrelTool");
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_NE(status.out.find("Operation successfully completed.\n"), std::string::npos) << status.out;
}

// A symbolic link or a pipe in the place of the day's message log is refused, and one line says why;
// the folder itself is writable, so an operation that writes there still runs, without the log, and
// nothing reaches the file the link points at.
TEST(ProgramRun, ALinkOrAPipeInThePlaceOfTheLogStopsNoOperation) {
  const struct {
    const char* what;
    // make puts the link or the pipe where the day's log goes and reports whether that worked;
    // reason is text that must follow the start of the refusal line.
    bool (*make)(const std::string& log, const std::string& victim);
    const char* reason;
  } kCases[] = {
      {"symbolic link",
       [](const std::string& log, const std::string& victim) {
         std::filesystem::create_symlink(victim, log);
         return true;
       },
       "Reason: 681 "},
      {"pipe", [](const std::string& log, const std::string&) { return ::mkfifo(log.c_str(), 0600) == 0; },
       " is not a regular file."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ToolFolder tool;
    WriteHistoryWithOneSite(tool);
    // A list holding only a comment line fetches nothing, so the download succeeds without any
    // network.
    WriteWholeFile(tool.Path("list.txt"), "# nothing to fetch\r\n");
    const std::string victim = tool.Path("victim");
    WriteWholeFile(victim, "precious");
    const std::string log = tool.Path(MessageLogFileName(LiteralRange("OstrelTool"), DateTime::NowLocal()).Str());
    // The ASSERT stops a case whose link or pipe could not be made.
    ASSERT_TRUE(c.make(log, victim));

    const ToolRunResult run = tool.Run({"-download", "-file", "list.txt"}, "OstrelTool");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Operation successfully completed."), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("requires write access"), std::string::npos) << run.err;
    const std::size_t line = run.err.find("No log file will be written. Reason: ");
    ASSERT_NE(line, std::string::npos) << run.err;
    // The refusal line appears only once.
    EXPECT_EQ(run.err.find("No log file will be written", line + 1), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.reason, line), std::string::npos) << run.err;
    // Nothing was written through the link into the file it points at.
    EXPECT_EQ(ReadWholeFile(victim), "precious");
  }
}

}  // namespace
