/*
 * Runs the gathering tool end to end against a local content server and checks the archives it
 * writes, the messages it prints and the files it leaves behind. Each test builds a server from a
 * JSON site list, often through Sites, which fills the fault of the site beta. It then uses an
 * Exchange to write the request file into a fresh tool folder, run the tool and unpack the
 * response. The tool's output, exit code and request file are checked, along with the server's
 * logged request lines. CrcName rebuilds the archive name the tool gives each site, so expected
 * response entries can be written out from URLs alone.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "ContentServerProcess.h"
#include "ToolRunner.h"
#include "foundation/Cancellation.h"
#include "foundation/DateTime.h"
#include "foundation/Numerals.h"
#include "history/RequestDocument.h"
#include "http/HTTPSConfig.h"
#include "platform/FileErrors.h"
#include "platform/FileLocation.h"
#include "platform/ProxyConfiguration.h"
#include "signing/OpenSSLStartup.h"
#include "support/FolderSeams.h"
#include "support/ScopedEnvironment.h"
#include "support/TestHttpServer.h"
#include "text/Archive.h"
#include "text/ChecksumReceiver.h"
#include "tool/ConsoleOutput.h"
#include "tool/ExchangeOperation.h"

namespace fs = std::filesystem;

namespace {

// Three sites: alpha with files in a subfolder, non-client files of both kinds and two differences;
// beta small; gamma a web-console site never gathered before.
const char* const kThreeSites = R"({"sites": [
  {"path": "/cgi-bin/qxgather/alpha", "version": 12,
   "files": {"readme.txt": "alpha site", "sub/data.txt": "alpha data"},
   "nonclient": [{"kind": "NONCLIENTFILE", "name": "tool.bin", "content": "non-client tool"},
                 {"kind": "NONCLIENTFILEPATH", "path": "a/b/", "name": "c.txt", "content": "deep file"}],
   "diffs": {"11": "diff from 11", "9": "diff from 9"}},
  {"path": "/cgi-bin/qxgather/beta", "version": 3, "files": {"beta.txt": "beta"}, FAULT},
  {"path": "/cgi-bin/qxgather/gamma", "version": 5, "files": {"gamma.txt": "gamma"}}
]})";

// Builds the three-site list with beta's fault filled in; an empty argument gives a JSON null, so
// Sites("404") puts "fault": "404" into beta's entry and Sites("") leaves every site healthy.
std::string Sites(const std::string& betaFault) {
  std::string text = kThreeSites;
  const std::string fault = betaFault.empty() ? "\"fault\": null" : "\"fault\": \"" + betaFault + "\"";
  // The placeholder is the five characters FAULT and appears once, so a single replace of length 5
  // turns the template into valid JSON.
  text.replace(text.find("FAULT"), 5, fault);
  return text;
}

// Rebuilds the name of a site's archive inside the response: a CRC-32 of the whole URL, started
// from all ones and complemented at the end, formatted through FormatUnsigned32 after an
// "archive_" prefix.
std::string CrcName(const std::string& url) {
  const std::uint32_t crc = ~UpdateCrc32Msb(0xFFFFFFFFu, url.data(), url.size());
  return "archive_" + std::string(FormatUnsigned32(crc, 1).Range().View());
}

// Lists every entry under a folder, at any depth, as a path relative to that folder.
std::set<std::string> NamesUnder(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Folders get a trailing slash, so an expected set can tell the folder "sub/" from the file
    // "sub/data.txt".
    names.insert(fs::relative(entry.path(), folder).string() + (entry.is_directory() ? "/" : ""));
  }
  return names;
}

// Extracts an archive into a folder, creating it first if needed, and returns that folder so calls
// can be chained into NamesUnder.
std::string Unpack(const std::string& archive, const std::string& into) {
  fs::create_directories(into);
  ExtractArchive(FileLocation(archive), FileLocation(into), 0);
  return into;
}

// Bundles one fresh tool folder with the scheme and port of the server it talks to; a test sets
// port from the server before calling any of the methods.
struct Exchange {
  ToolFolder tool;
  std::string scheme = "http";
  int port = 0;

  // Builds a site URL on the loopback address; the name is appended as given, so the tests can put
  // control bytes or line breaks into it.
  std::string Url(const std::string& name) const {
    return scheme + "://127.0.0.1:" + std::to_string(port) + "/cgi-bin/qxgather/" + name;
  }
  // Writes the request file the tool reads, mapping each site URL to the version the client
  // already holds; webUISites fill the separate web-console list.
  void WriteRequest(const std::vector<std::pair<std::string, std::uint32_t>>& sites,
                    const std::vector<std::pair<std::string, std::uint32_t>>& webUISites = {}) const {
    OstrelRequest request;
    // The URL is the key, so a name listed twice keeps the version given last.
    for (const auto& [name, version] : sites) request.Sites[AutoUString<UTF8>(Url(name))] = version;
    for (const auto& [name, version] : webUISites) request.WebUISites[AutoUString<UTF8>(Url(name))] = version;
    WriteRequestFile(FileLocation(tool.Path("OstrelRequest.xml")), request);
  }
  // Runs the tool in its command-line gathering mode, with any extra arguments after the defaults.
  ToolRunResult Run(std::vector<std::string> extra = {}) const {
    std::vector<std::string> arguments = {"-cligather"};
    // Plain HTTP needs HTTPS turned off explicitly; HTTPS runs pass their own -usehttps and
    // -cacert through extra instead.
    if (scheme == "http") arguments.push_back("-no-usehttps");
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return tool.Run(arguments);
  }
  // Unpacks the response into the tool folder's "unpacked" folder and returns the names found
  // there, which are the per-site archive names.
  std::set<std::string> ResponseEntries() const {
    return NamesUnder(Unpack(tool.Path("OstrelResponse"), tool.Path("unpacked")));
  }
};

}  // namespace

TEST(Exchange, ThreeSitesOverHttpAndHttps) {
  // The whole exchange is run once in plain HTTP and once in TLS, each pass with its own
  // certificates, server and tool folder.
  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    TempDir certificates;
    if (https) MakeTestCertificates(certificates.Path().string());
    // Plain HTTP passes empty certificate and key paths.
    ContentServerProcess server(Sites(""), https ? certificates / "server.pem" : "",
                                https ? certificates / "server.key" : "");
    Exchange exchange;
    exchange.scheme = https ? "https" : "http";
    exchange.port = server.Port();
    // alpha is held at 10 while the server has 12, so it is an update with differences; gamma is a
    // web-console site held at 0, so it is a first gather.
    exchange.WriteRequest({{"alpha", 10}, {"beta", 1}}, {{"gamma", 0}});
    const ToolRunResult run =
        exchange.Run(https ? std::vector<std::string>{"-usehttps", "-cacert", certificates / "ca.pem"}
                           : std::vector<std::string>{});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Gathering site [" + exchange.Url("alpha") + "]\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" Update found, new version: 12."), std::string::npos) << run.out;
    // gamma has never been gathered, so it is reported with its version rather than as an update.
    EXPECT_NE(run.out.find(" Version: 5."), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Operation successfully completed."), std::string::npos);
    // A successful exchange removes the request file.
    EXPECT_FALSE(fs::exists(exchange.tool.Path("OstrelRequest.xml")));

    const std::string alpha = CrcName(exchange.Url("alpha"));
    // One archive per gathered site, each named from its own URL.
    EXPECT_EQ(exchange.ResponseEntries(),
              (std::set<std::string>{alpha, CrcName(exchange.Url("beta")), CrcName(exchange.Url("gamma"))}));
    const std::string site = Unpack(exchange.tool.Path("unpacked/" + alpha), exchange.tool.Path("alpha"));
    // alpha's archive holds its site files, the folders of nested paths, the two non-client files
    // and the difference files named after the versions they start from, besides the manifest and
    // the listing files.
    EXPECT_EQ(NamesUnder(site),
              (std::set<std::string>{"Manifest", "__sdirlist", "__sdirlistc", "__fullsite", "__alldiffs",
                                     "__diffsite11", "__diffsite9", "readme.txt", "sub/", "sub/data.txt",
                                     "tool.bin", "a/", "a/b/", "a/b/c.txt"}));
    // The manifest's second and third lines are the site's new version and its URL.
    EXPECT_EQ(ReadWholeFile(site + "/Manifest"), "0\n12\n" + exchange.Url("alpha") + "\n");
    EXPECT_EQ(ReadWholeFile(site + "/sub/data.txt"), "alpha data");
    EXPECT_EQ(ReadWholeFile(site + "/a/b/c.txt"), "deep file");
    EXPECT_EQ(ReadWholeFile(site + "/tool.bin"), "non-client tool");
    // __alldiffs is itself an archive, holding the same difference files that sit beside it.
    const std::string diffs = Unpack(site + "/__alldiffs", exchange.tool.Path("diffs"));
    EXPECT_EQ(NamesUnder(diffs), (std::set<std::string>{"__diffsite11", "__diffsite9"}));
    EXPECT_EQ(ReadWholeFile(diffs + "/__diffsite9"), "diff from 9");

    // The server checks the gather headers (400 otherwise); the version sent is the one held.
    const std::vector<std::string> requests = server.RequestLines();
    // The server logs each request as one line; this finds the one for alpha and checks its
    // version header carries 10, the version in the request file, not the server's 12.
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const std::string& line) {
      return line.find("\"/cgi-bin/qxgather/alpha\"") != std::string::npos &&
             line.find("\"x_morvex_client_site_version\": \"10\"") != std::string::npos;
    }));
  }
}

TEST(Exchange, FailedSitesAreReportedAndTheOthersStillAnswered) {
  // Each case gives beta's fault, the exit code expected for it and a text that must appear in
  // standard output or standard error.
  const struct {
    const char* fault;
    int exitCode;
    const char* expected;
    std::vector<std::string> extra;
  } kCases[] = {
      {"404", 1, " - Reason: Unexpected HTTP response: 404", {}},
      {"notready", 0, "The site does not appears to be ready yet. Detail: class FileStartingBytesNotRecognized", {}},
      {"dotdot", 1, " - Reason: class IllegalFileNameReserved.", {}},
      {"garbled", 1, " - Reason: ", {}},
  };
  // All three sites are held at 0, so alpha and gamma are full gathers while beta fails in the way
  // the case picks.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fault);
    ContentServerProcess server(Sites(c.fault));
    Exchange exchange;
    exchange.port = server.Port();
    exchange.WriteRequest({{"alpha", 0}, {"beta", 0}, {"gamma", 0}});
    const ToolRunResult run = exchange.Run(c.extra);
    // A site that is not ready yet still ends with exit code 0, unlike the other faults.
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.expected), std::string::npos) << run.out << run.err;
    // Only a failed exchange names beta with a reason on standard error.
    if (c.exitCode == 1) {
      EXPECT_NE(run.err.find(exchange.Url("beta") + " - Reason: "), std::string::npos) << run.err;
    }
    // The request is removed in every case, since alpha and gamma still succeed.
    EXPECT_FALSE(fs::exists(exchange.tool.Path("OstrelRequest.xml")));
    // beta leaves no archive, whatever its fault was; alpha's and gamma's are there.
    EXPECT_EQ(exchange.ResponseEntries(),
              (std::set<std::string>{CrcName(exchange.Url("alpha")), CrcName(exchange.Url("gamma"))}));
  }
}

// The compatibility mode's partial gather in a pipe: the warning is said once, on standard output;
// its box, which would say it again on standard error, is shown only on a terminal.
TEST(Exchange, TheCompatibilityModesWarningIsSaidOnceOffATerminal) {
  ContentServerProcess server(Sites("404"));
  Exchange exchange;
  exchange.port = server.Port();
  exchange.WriteRequest({{"alpha", 0}, {"beta", 0}});
  // Running without -cligather selects the compatibility mode.
  const ToolRunResult run = exchange.tool.Run({"-no-usehttps"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  const std::string both = run.out + run.err;
  // Two sites with beta answering 404: only alpha can be gathered, so the exchange is partial.
  const std::string warning = "it was not possible to gather one or more sites";
  EXPECT_NE(run.out.find("Warning: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(warning), std::string::npos) << run.out;
  // Looks for a second occurrence starting one character past the first; with the text found once,
  // as checked just above, this search must come back empty.
  EXPECT_EQ(both.find(warning, both.find(warning) + 1), std::string::npos) << run.out << run.err;
  // The warning box is marked "(warning)", and its absence shows it was not shown while both
  // streams go to pipes.
  EXPECT_EQ(run.err.find("(warning)"), std::string::npos) << run.err;
  // The partial exchange still writes alpha's archive.
  EXPECT_EQ(exchange.ResponseEntries(), (std::set<std::string>{CrcName(exchange.Url("alpha"))}));
}

// A tool folder that takes no file (here the day's message log cannot be made in it) stops the
// exchange before it gathers, from the command line and in the compatibility mode alike: one line,
// exit code 2, no site asked for, the request and an earlier response as they were.
TEST(Exchange, AToolFolderThatTakesNoFileStopsTheExchangeBeforeItGathers) {
  for (const bool compatibility : {false, true}) {
    SCOPED_TRACE(compatibility ? "compatibility mode" : "-cligather");
    ContentServerProcess server(Sites(""));
    Exchange exchange;
    exchange.port = server.Port();
    exchange.WriteRequest({{"alpha", 0}, {"beta", 0}});
    // The request's exact text is kept so it can be compared after the refused run.
    const std::string request = ReadWholeFile(exchange.tool.Path("OstrelRequest.xml"));
    WriteWholeFile(exchange.tool.Path("OstrelResponse"), "earlier response");
    // A folder is made where the day's message log would go, so the tool cannot create that log
    // file.
    fs::create_directory(
        exchange.tool.Path(MessageLogFileName(LiteralRange("OstrelTool"), DateTime::NowLocal()).Str()));
    const std::vector<std::string> arguments =
        compatibility ? std::vector<std::string>{"-no-usehttps"} : std::vector<std::string>{"-cligather", "-no-usehttps"};
    const ToolRunResult run = exchange.tool.Run(arguments, "OstrelTool");
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    const std::string refusal = "ERROR: Requested operation requires write access to the folder of the tool.\n";
    // The refusal must be the last line of standard error.
    EXPECT_TRUE(run.err.ends_with(refusal)) << run.err;
    // The first occurrence equals the one at the end, so the refusal is printed only once.
    EXPECT_EQ(run.err.find(refusal), run.err.size() - refusal.size()) << run.err;
    EXPECT_EQ(run.out.find("Gathering"), std::string::npos) << run.out;
    // No request line at all means the tool stopped before contacting the server.
    EXPECT_TRUE(server.RequestLines().empty());
    EXPECT_EQ(ReadWholeFile(exchange.tool.Path("OstrelRequest.xml")), request);
    EXPECT_EQ(ReadWholeFile(exchange.tool.Path("OstrelResponse")), "earlier response");
  }
}

// A file of a full site whose name no file can take fails that site, and the failure names the file
// with its control byte escaped.
TEST(Exchange, AFullSiteFileNamedWithAControlByteIsNamedInTheFailure) {
  // beta gets a second file whose name holds byte 0x01 inside a subfolder.
  std::string sites = Sites("");
  const std::string beta = R"({"beta.txt": "beta"})";
  sites.replace(sites.find(beta), beta.size(), R"({"beta.txt": "beta", "sub/bad\u0001name.txt": "x"})");
  ContentServerProcess server(sites);
  Exchange exchange;
  exchange.port = server.Port();
  exchange.WriteRequest({{"alpha", 0}, {"beta", 0}, {"gamma", 0}});
  const ToolRunResult run = exchange.Run();
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  // The failure names beta's URL and the offending entry, with the byte written as an escape
  // rather than raw.
  EXPECT_NE(run.err.find(exchange.Url("beta") +
                         " - Reason: The archive entry \"sub/bad\\x01name.txt\" cannot be written: a file name "
                         "cannot hold a control character.\n"),
            std::string::npos)
      << run.err;
  // Only beta fails; alpha's and gamma's archives are still written.
  EXPECT_EQ(exchange.ResponseEntries(),
            (std::set<std::string>{CrcName(exchange.Url("alpha")), CrcName(exchange.Url("gamma"))}));
}

TEST(Exchange, CurrentSiteGivesNoUpdateAndNoArchive) {
  ContentServerProcess server(Sites(""));
  Exchange exchange;
  exchange.port = server.Port();
  // The client already holds 12, the server's version for alpha.
  exchange.WriteRequest({{"alpha", 12}});
  const ToolRunResult run = exchange.Run();
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(" No updates since version 12.\n"), std::string::npos) << run.out;
  // A site that has not changed adds no archive to the response.
  EXPECT_TRUE(exchange.ResponseEntries().empty());
}

namespace {

// Twelve failing sites, and one that can be gathered when `good` is set.
std::string TwelveFailingSites(bool good, std::vector<std::pair<std::string, std::uint32_t>>& request) {
  // Builds the twelve failing sites s00 to s11, all answering 404, and adds each to the caller's
  // request held at 0.
  std::string sites = R"({"sites": [)";
  for (int i = 0; i < 12; ++i) {
    // Zero-padding makes the names' text order follow i: s09 sorts before s10, where s9 would sort
    // after it.
    const std::string name = "s" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    // A comma precedes every entry but the first, so the array stays valid JSON.
    sites += std::string(i ? "," : "") + R"({"path": "/cgi-bin/qxgather/)" + name + R"(", "version": 2, "fault": "404"})";
    request.emplace_back(name, 0);
  }
  // With good set, zz follows the twelve and can be gathered, which makes the exchange partial.
  if (good) {
    sites += R"(, {"path": "/cgi-bin/qxgather/zz", "version": 3, "files": {"z.txt": "z"}})";
    request.emplace_back("zz", 0);
  }
  return sites + "]}";
}

}  // namespace

// Thirteen sites, twelve failing: the summary lists only the first ten failures.
TEST(Exchange, TwelveFailuresListTheFirstTen) {
  std::vector<std::pair<std::string, std::uint32_t>> request;
  ContentServerProcess server(TwelveFailingSites(true, request));
  Exchange exchange;
  exchange.port = server.Port();
  exchange.WriteRequest(request);
  const ToolRunResult run = exchange.Run();
  ASSERT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("it was not possible to gather one or more sites, including: "), std::string::npos);
  for (int i = 0; i < 12; ++i) {
    const std::string url = exchange.Url("s" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    // s00 to s09 appear with a reason; s10 and s11 do not.
    EXPECT_EQ(run.err.find(url + " - Reason: ") != std::string::npos, i < 10) << url;
  }
  // Since zz succeeds, the exchange counts as done: the request is removed and zz's archive is
  // written.
  EXPECT_FALSE(fs::exists(exchange.tool.Path("OstrelRequest.xml")));
  EXPECT_EQ(exchange.ResponseEntries(), (std::set<std::string>{CrcName(exchange.Url("zz"))}));
}

TEST(Exchange, WhenNoSiteCanBeGatheredTheRequestIsKeptAndNoResponseIsWritten) {
  // The command line and the compatibility mode; a response of an earlier run stays as it was.
  for (const bool compatibility : {false, true}) {
    SCOPED_TRACE(compatibility ? "compatibility mode" : "-cligather");
    std::vector<std::pair<std::string, std::uint32_t>> request;
    // Without good, all twelve sites fail and none can be gathered.
    ContentServerProcess server(TwelveFailingSites(false, request));
    Exchange exchange;
    exchange.port = server.Port();
    exchange.WriteRequest(request);
    // The request text and an earlier response are set up so both can be checked for being
    // untouched.
    const std::string before = ReadWholeFile(exchange.tool.Path("OstrelRequest.xml"));
    WriteWholeFile(exchange.tool.Path("OstrelResponse"), "earlier response");
    // The compatibility mode is reached by leaving out -cligather.
    const ToolRunResult run = compatibility ? exchange.tool.Run({"-no-usehttps"}) : exchange.Run();
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("No site could be gathered. The ostrel request file is kept and no response file was "
                           "written. The sites that failed:"),
              std::string::npos)
        << run.err;
    // Unlike a partial failure, here every failed site is listed with its reason, not only the
    // first ten.
    for (const auto& site : request)
      EXPECT_NE(run.err.find(exchange.Url(site.first) + " - Reason: "), std::string::npos) << site.first;
    // No text of a written response or of success may be printed anywhere.
    EXPECT_EQ((run.out + run.err).find("Response file"), std::string::npos) << run.out;
    EXPECT_EQ((run.out + run.err).find("successfully"), std::string::npos) << run.out;
    EXPECT_EQ(ReadWholeFile(exchange.tool.Path("OstrelRequest.xml")), before);
    EXPECT_EQ(ReadWholeFile(exchange.tool.Path("OstrelResponse")), "earlier response");
  }
}

// An exchange killed outright (kill -9, a power cut) leaves its folder in the temporary folder, with
// the site archives and the response it was writing. The next exchange removes it, but never the
// folder of an exchange still running beside it, whichever tool folder that one runs from.
TEST(Exchange, TheNextExchangeRemovesWhatAKilledOneLeftBehind) {
  // slow stalls its answer while beta answers normally.
  ContentServerProcess server(R"({"sites": [
    {"path": "/cgi-bin/qxgather/slow", "version": 4, "files": {"a.txt": "a"}, "fault": "stall"},
    {"path": "/cgi-bin/qxgather/beta", "version": 3, "files": {"beta.txt": "beta"}}]})");
  TempDir temp;
  // Lists the names directly under the run's temporary folder, one per live or left-behind
  // exchange.
  const auto runFolders = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp.Path())) names.insert(entry.path().filename().string());
    return names;
  };
  // The stalled site holds a run for as long as -timeout allows.
  const std::vector<std::string> stalled = {"-cligather", "-no-usehttps", "-timeout", "3600", "-temp",
                                            temp.Path().string()};
  // Waits up to 60 seconds for a running tool to print that it is gathering, by which point it has
  // made its own folder under the temporary folder.
  const auto gathering = [](const RunningTool& run) {
    return WaitUntil([&] { return run.Output().find("Gathering site [") != std::string::npos; },
                     std::chrono::seconds(60));
  };
  Exchange killed;
  killed.port = server.Port();
  killed.WriteRequest({{"slow", 1}});
  const std::unique_ptr<RunningTool> first = killed.tool.Start(stalled);
  ASSERT_TRUE(gathering(*first)) << first->Output();
  // A kill gives the tool no chance to remove its folder, so it is left behind.
  first->Kill();
  const std::set<std::string> leftover = runFolders();
  // Exactly one folder, the killed run's, with the exchange prefix.
  ASSERT_EQ(leftover.size(), 1u);
  EXPECT_TRUE(leftover.begin()->starts_with("temp-ostrel-exchange-")) << *leftover.begin();

  Exchange running;
  running.port = server.Port();
  running.WriteRequest({{"slow", 1}});
  const std::unique_ptr<RunningTool> second = running.tool.Start(stalled);
  // The second run, in its own tool folder, reaches gathering before the folder is checked.
  ASSERT_TRUE(gathering(*second)) << second->Output();
  // It made its own folder and removed the killed exchange's.
  const std::set<std::string> live = runFolders();
  // Still one folder, but a different one: the killed run's is gone and the running one's is
  // there.
  ASSERT_EQ(live.size(), 1u);
  EXPECT_NE(live, leftover);

  Exchange next;
  next.port = server.Port();
  next.WriteRequest({{"beta", 1}});
  // A third exchange, from yet another tool folder, shares the same temporary folder.
  const ToolRunResult run = next.Run({"-temp", temp.Path().string()});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(next.ResponseEntries(), (std::set<std::string>{CrcName(next.Url("beta"))}));
  // After it ends, the second run's folder is untouched and the third run has removed its own.
  EXPECT_EQ(runFolders(), live);
}

TEST(Exchange, DifferenceListLongerThanTheVersionFailsTheSite) {
  ContentServerProcess server(
      R"({"sites": [{"path": "/cgi-bin/qxgather/short", "version": 2, "difflist": "011", "diffs": {"1": "d"}}]})");
  Exchange exchange;
  exchange.port = server.Port();
  exchange.WriteRequest({{"short", 0}});
  const ToolRunResult run = exchange.Run();
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("SiteDiffListError"), std::string::npos) << run.err;
  // No request may ask for a difference numbered 4294967295, the largest unsigned 32-bit value.
  for (const std::string& line : server.RequestLines()) EXPECT_EQ(line.find("__diffsite4294967295"), std::string::npos);
}

TEST(Exchange, AnUnreadableRequestIsNamedWithItsPathAndWhatIsWrong) {
  const struct {
    const char* what;
    const char* text;
    const char* reason;
  } kCases[] = {
      {"truncated", "<OstrelRequest>\n<Sites>\n<Site><URL>http://a.invalid/</URL>",
       "it ends at line 3 before the element \"Site\" is closed"},
      {"wrong root", "<?xml version=\"1.0\"?>\n<ostrelrequest><Sites></Sites></ostrelrequest>\n",
       "its root element is \"ostrelrequest\", not \"OstrelRequest\" (line 2)"},
      {"empty", "", "it is empty"},
      {"no element", "just a note\n", "it holds no XML element"},
      {"bad version",
       "<OstrelRequest>\n<Sites>\n<Site><URL>http://a.invalid/</URL>\n<Version>12x</Version></Site></Sites>"
       "<WebUISites></WebUISites></OstrelRequest>",
       "the site version \"12x\" is not a number (line 4)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ContentServerProcess server(Sites(""));
    Exchange exchange;
    exchange.port = server.Port();
    // The request is written raw here rather than through WriteRequest, so it can be malformed.
    WriteWholeFile(exchange.tool.Path("OstrelRequest.xml"), c.text);
    WriteWholeFile(exchange.tool.Path("OstrelResponse"), "stale");
    const ToolRunResult run = exchange.Run();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("ERROR: The request file " + exchange.tool.Path("OstrelRequest.xml") + " cannot be read: " +
                           c.reason + ".\n"),
              std::string::npos)
        << run.err;
    // The unreadable request stays as written, the stale response stays, and no site is contacted.
    EXPECT_EQ(ReadWholeFile(exchange.tool.Path("OstrelRequest.xml")), c.text);
    EXPECT_EQ(ReadWholeFile(exchange.tool.Path("OstrelResponse")), "stale");
    EXPECT_TRUE(server.RequestLines().empty());
  }
}

TEST(Exchange, AnAddressThatCannotBeGatheredFailsThatSiteAlone) {
  const struct {
    const char* what;
    std::string tail;
    const char* shown;
    const char* reason;
  } kCases[] = {
      // The fetch would use the text before the NUL; the manifest and archive name would hold it all.
      {"NUL", std::string("alpha\0/../gamma", 15), "alpha\\x00/../gamma", "holds the control byte 0x00"},
      {"control byte", "alpha\x01", "alpha\\x01", "holds the control byte 0x01"},
      {"line break", "alpha\nHost: evil", "alpha\\nHost: evil", "holds a line break"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ContentServerProcess server(Sites(""));
    Exchange exchange;
    exchange.port = server.Port();
    OstrelRequest request;
    // ViewRange passes the whole string, NUL included, into the request.
    request.Sites[AutoUString<UTF8>(ViewRange(exchange.Url(c.tail)))] = 0;
    request.Sites[AutoUString<UTF8>(exchange.Url("beta"))] = 0;
    request.WebUISites[AutoUString<UTF8>(exchange.Url("gamma"))] = 0;
    WriteRequestFile(FileLocation(exchange.tool.Path("OstrelRequest.xml")), request);
    const ToolRunResult run = exchange.Run();
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    // The message names the address with the byte escaped, and only this site fails.
    EXPECT_NE(run.err.find(exchange.Url(c.shown) + " - Reason: The site's address " + c.reason +
                           "; it cannot be gathered."),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(exchange.tool.Path("OstrelRequest.xml")));
    // The other two sites, one normal and one web-console, are still gathered.
    EXPECT_EQ(exchange.ResponseEntries(),
              (std::set<std::string>{CrcName(exchange.Url("beta")), CrcName(exchange.Url("gamma"))}));
    // No request line mentions alpha, so the bad address was never fetched in any form.
    for (const std::string& line : server.RequestLines()) EXPECT_EQ(line.find("alpha"), std::string::npos) << line;
  }
}

TEST(Exchange, ACaCertFileThatCannotBeUsedEndsTheRunBeforeAnyConnection) {
  TempDir files;
  // Fixtures: a text file with no certificate, a certificate block whose body is not base64, and a
  // folder with a .pem name.
  WriteWholeFile(files / "note.pem", "no certificate here\n");
  WriteWholeFile(files / "broken.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  fs::create_directories(files / "folder.pem");
  const struct {
    const char* what;
    std::string file;
    const char* problem;
  } kCases[] = {
      {"missing", files / "missing.pem", "does not exist"},
      {"folder", files / "folder.pem", "is a folder, not a file"},
      {"no certificate", files / "note.pem", "holds no certificate"},
      {"damaged certificate", files / "broken.pem", "holds no certificate"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ContentServerProcess server(Sites(""));
    Exchange exchange;
    exchange.port = server.Port();
    exchange.WriteRequest({{"alpha", 0}});
    const std::string before = ReadWholeFile(exchange.tool.Path("OstrelRequest.xml"));
    const ToolRunResult run = exchange.Run({"-cacert", c.file});
    // An unusable -cacert file is an argument error: exit code 2, with a hint about usage on
    // standard output.
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_NE(run.err.find("ERROR: The certificate file " + c.file + " given with -cacert " + c.problem),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("For usage and options, use "), std::string::npos) << run.out;
    // The run ends before any connection, leaving the request as it was and creating no response.
    EXPECT_TRUE(server.RequestLines().empty());
    EXPECT_EQ(ReadWholeFile(exchange.tool.Path("OstrelRequest.xml")), before);
    EXPECT_FALSE(fs::exists(exchange.tool.Path("OstrelResponse")));
  }
}

TEST(Exchange, MachineSettingsSetTheLimits) {
  TempDir registry;
  const std::string file = registry / "registry.reg";
  // A registry export that sets SiteArchiveMaxMB to 1, handed to the tool through OSTREL_REGISTRY.
  WriteWholeFile(file,
                 "Windows Registry Editor Version 5.00\r\n\r\n"
                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvex\\OstrelTool\\Limits]\r\n"
                 "\"SiteArchiveMaxMB\"=dword:00000001\r\n");
  ::setenv("OSTREL_REGISTRY", file.c_str(), 1);
  // alpha serves compressed content that expands to 4194304 bytes, above the 1 MB limit; beta is
  // normal.
  ContentServerProcess server(
      R"({"sites": [{"path": "/cgi-bin/qxgather/alpha", "version": 3, "fault": "bomb", "bomb_bytes": 4194304},
                   {"path": "/cgi-bin/qxgather/beta", "version": 3, "files": {"beta.txt": "beta"}}]})");
  Exchange exchange;
  exchange.port = server.Port();
  exchange.WriteRequest({{"alpha", 0}, {"beta", 0}});
  const ToolRunResult run = exchange.Run();
  ::unsetenv("OSTREL_REGISTRY");
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  // Only alpha fails, as damaged content; beta's archive is still written.
  EXPECT_NE(run.err.find(exchange.Url("alpha") + " - Reason: The compressed content expands far beyond any real "
                                                  "content; it is taken as damaged.\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(exchange.ResponseEntries(), (std::set<std::string>{CrcName(exchange.Url("beta"))}));
}

// The tool folder lies on another volume than the temporary folder, so the response is copied
// beside OstrelResponse before it takes that name, and another user of the tool folder swaps that
// copy for a link to a file of someone else's when it is closed. The exchange fails (it never says
// it succeeded), changes nothing through the link, and keeps both the request and the earlier
// response.
TEST(Exchange, AResponseSwappedOnItsWayIntoPlaceFailsTheExchangeAndKeepsTheRequest) {
  InitializeOpenSSL(0);  // as the tool's start-up does before any road
  ContentServerProcess server(
      R"({"sites": [{"path": "/cgi-bin/qxgather/alpha", "version": 3, "files": {"a.txt": "alpha"}}]})");
  Exchange exchange;
  exchange.port = server.Port();
  exchange.WriteRequest({{"alpha", 1}});
  const std::string request = exchange.tool.Path("OstrelRequest.xml");
  const std::string response = exchange.tool.Path("OstrelResponse");
  const std::string before = ReadWholeFile(request);
  WriteWholeFile(response, "earlier response");
  TempDir elsewhere;
  const std::string outside = elsewhere / "outside";
  WriteWholeFile(outside, "precious");
  // The file's mode is set here so it can be compared after the exchange.
  ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
  TempDir temporary;
  // The exchange is called directly in this process, so the HTTPS settings, proxy and interruptor
  // it needs are built here.
  HTTPSConfig https;
  https.httpsMode = 0;
  ServerProxyInfo proxy;
  ThreadInterruptor interruptor;
  std::string failure;
  // Standard output is captured to check that no response file is announced.
  testing::internal::CaptureStdout();
  try {
    // The three scoped objects live only in the try block, so they are undone before the checks
    // below, including when the exchange throws.
    const ScopedEnvironment temporaryFolder("TMPDIR", temporary.Path());
    const ScopedFarFolder far(temporary.Path());
    const ScopedNameSwap swap("close", exchange.tool.Folder(), "mor", outside);
    // The request path, response path and tool folder are the same ones the checks below read.
    ExchangeRequest(FileLocation(exchange.tool.Folder()), FileLocation(request), FileLocation(response),
                    NullOr<FileLocation>(), false, false, TheIgnoreProgressReceiver(), interruptor, proxy, https, 30);
  } catch (const std::exception& error) {
    // The exchange is expected to throw; its message is kept for the check below.
    failure = error.what();
  }
  const std::string console = testing::internal::GetCapturedStdout();
  // The error reports that the response's place holds a symbolic link rather than the file the
  // tool wrote.
  EXPECT_NE(failure.find(" holds a symbolic link, not the file the tool wrote there"), std::string::npos) << failure;
  EXPECT_EQ(console.find("Response file"), std::string::npos) << console;
  // The request and the earlier response are unchanged, and the response has not been replaced by
  // the link.
  EXPECT_EQ(ReadWholeFile(request), before);
  EXPECT_EQ(ReadWholeFile(response), "earlier response");
  EXPECT_FALSE(fs::is_symlink(response));
  // The file behind the link keeps both its content and its mode.
  EXPECT_EQ(ReadWholeFile(outside), "precious");
  EXPECT_EQ(fs::status(outside).permissions(), static_cast<fs::perms>(0644));
}
