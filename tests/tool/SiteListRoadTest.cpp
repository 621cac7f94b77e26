#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "ContentServerProcess.h"
#include "ToolRunner.h"
#include "history/RequestDocument.h"
#include "platform/FileLocation.h"
#include "support/CleanText.h"
#include "support/FolderHolderProcess.h"
#include "support/HexDigest.h"
#include "support/MastheadTestSupport.h"
#include "support/SqliteRows.h"
#include "support/TestHttpServer.h"

namespace fs = std::filesystem;

namespace {

using Strings = std::vector<std::string>;

// The files that alpha's content names for download, served by the same loopback server as the
// web-console list.
struct RoadFile {
  const char* name;
  std::string body;
};
const RoadFile kRoadFiles[] = {{"a.bin", std::string(70000, 'a')}, {"b.bin", "bee"}, {"c.bin", "the c file"}};

std::string RoadSha1(const std::string& body) { return HexDigest(body, EVP_sha1()); }

// The bytes as a JSON string for the content server: control characters as "\u00XX", and every
// byte from 0x80 as "\udcXX", which the server writes back as that byte (valid UTF-8 or not).
std::string JsonText(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7F) {
      out += u < 0x80 ? "\\u00" : "\\udc";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One content message whose only action prefetches the files; without relevance it cannot be read.
std::string RoadMessage(int id, const std::vector<const RoadFile*>& files, const std::string& fileServer,
                        bool relevant = true) {
  std::string text = "--XX\n\nSubject: Fix " + std::to_string(id) + "\nX-Tovrel-ID: " + std::to_string(id) +
                     (relevant ? "\nX-Relevant-When: true" : "") +
                     "\nX-Tovrel-Source: Vendor\nContent-Type: multipart/related; "
                     "boundary=\"RR\"\n\n--RR\nContent-Type: text/html\n\n<A href=\"cid:act1\"><!-- "
                     "StartQXLTovrelLink -->here<!-- EndQXLTovrelLink --></A>\n--RR\nContent-Type: "
                     "application/x-Tovrel-Windows-Shell\nContent-ID: act1\n\n";
  for (const RoadFile* file : files)
    text += std::string("prefetch ") + file->name + " sha1:" + RoadSha1(file->body) + " size:" +
            std::to_string(file->body.size()) + " " + fileServer + "/files/" + file->name + "\n";
  return text + "--RR--\n";
}

// What hostile servers have sent to terminals: a clear-screen sequence, an OSC title ended by BEL, a
// C1 CSI, a right-to-left override, a line separator, backspaces and DEL; the same with bytes that
// are not UTF-8 (a raw CSI byte, an overlong ESC, 0xFF); and both in their shown form. Content
// fields that are not UTF-8 are read as Windows-1252, so content carries the first.
const std::string kHostile = "\x1B[2J\x1B]0;owned\x07\xC2\x9B" "1m\xE2\x80\xAE" "txt.exe\xE2\x80\xA8\b\b\x7F";
const std::string kHostileShown = "\\x1B[2J\\x1B]0;owned\\x07\\x9B1m\\u202Etxt.exe\\u2028\\x08\\x08\\x7F";
const std::string kHostileBytes = kHostile + "\x9B\xC0\x9B\xFF";
const std::string kHostileBytesShown = kHostileShown + "\\x9B\\xC0\\x9B\\xFF";
const RoadFile kHostileFile{"h.bin", "hostile"};

// Content message 500 of the hostile site, titled with the payload and with it as its source: its
// first action, whose ID is the payload, has a syntax error; its second prefetches one file from
// three addresses, two of which hold characters a list could not give back (so each is a file of
// its own size), and a file that must be fetched by hand from such an address.
std::string HostileMessage(const std::string& fileServer) {
  const auto prefetch = [&](const std::string& name, const std::string& body, const std::string& url) {
    return "prefetch " + name + " sha1:" + RoadSha1(body) + " size:" + std::to_string(body.size()) + " " + url + "\n";
  };
  return "--XX\n\nSubject: Fix " + kHostile + "\nX-Tovrel-ID: 500\nX-Relevant-When: true\nX-Tovrel-Source: " +
         kHostile + "\nContent-Type: "
         "multipart/related; boundary=\"RR\"\n\n--RR\nContent-Type: text/html\n\n<A href=\"cid:Act" + kHostile +
         "\">run</A><A href=\"cid:act2\">get</A>\n--RR\nContent-Type: application/x-Tovrel-Windows-Shell\nContent-ID: "
         "Act" + kHostile + "\n\nend prefetch block\n--RR\nContent-Type: application/x-Tovrel-Windows-Shell\n"
         "Content-ID: act2\n\n" +
         prefetch("h.bin", kHostileFile.body, fileServer + "/files/h.bin") +
         prefetch("e.bin", "escape", fileServer + "/files/e\x1B[2J.bin") +
         prefetch("b.bin", "bidi", fileServer + "/files/b\xE2\x80\xAEnib.exe") +
         prefetch("m.bin", "by hand", fileServer + "/MANUAL_QXL_CACHING_REQUIRED/m\x1B[2J.bin") + "--RR--\n";
}

std::string RoadDigest(const std::string& messages) {
  return "MIME-Version: 1.0\nSubject: content\nContent-Type: multipart/digest; boundary=\"XX\"\n\n" + messages +
         "--XX--\n";
}

// Eight sites on the loopback content server: the built-in support site, the web-console common
// site, and six web-console sites of which beta always answers 404. Alpha's content has two
// messages: 40 names b and c, 5 names a and b. Delta and epsilon, which the web-console list names
// only when a test says so, hold damaged content: delta's message 8, between 7 and 9, has no
// relevance; epsilon's second content file breaks its MIME structure after message 30. Hostile's
// content (HostileMessage) carries what a hostile server sends.
std::string RoadSites(const std::string& fileServer) {
  const std::string alphaContent = RoadDigest(RoadMessage(40, {&kRoadFiles[1], &kRoadFiles[2]}, fileServer) +
                                              RoadMessage(5, {&kRoadFiles[0], &kRoadFiles[1]}, fileServer));
  const std::string deltaContent = RoadDigest(RoadMessage(7, {&kRoadFiles[1]}, fileServer) +
                                              RoadMessage(8, {&kRoadFiles[0]}, fileServer, false) +
                                              RoadMessage(9, {&kRoadFiles[2]}, fileServer));
  const std::string epsilonContent = RoadDigest(RoadMessage(31, {&kRoadFiles[1]}, fileServer));
  const std::string epsilonBroken =
      RoadDigest(RoadMessage(30, {&kRoadFiles[1]}, fileServer) + "--XX\n\nX-Tovrel-ID: 32\nContent-Type: @\n\nx\n");
  return R"({"sites": [
  {"path": "/cgi-bin/qxgather/support", "version": 2, "files": {"support.txt": "support"}},
  {"path": "/cgi-bin/qxgather/webui-common", "version": 4, "files": {"common.txt": "common"}},
  {"path": "/cgi-bin/qxgather/alpha", "version": 12, "files": {"readme.txt": "alpha site", "content.tvf": )" +
         JsonText(alphaContent) + R"(}},
  {"path": "/cgi-bin/qxgather/beta", "version": 3, "files": {"beta.txt": "beta"}, "fault": "404"},
  {"path": "/cgi-bin/qxgather/gamma", "version": 5, "files": {"gamma.txt": "gamma"}},
  {"path": "/cgi-bin/qxgather/delta", "version": 2, "files": {"content.tvf": )" + JsonText(deltaContent) + R"(}},
  {"path": "/cgi-bin/qxgather/epsilon", "version": 6, "files": {"a.tvf": )" + JsonText(epsilonContent) +
         R"(, "broken.tvf": )" + JsonText(epsilonBroken) + R"(}},
  {"path": "/cgi-bin/qxgather/hostile", "version": 1, "files": {"content.tvf": )" +
         JsonText(RoadDigest(HostileMessage(fileServer))) + R"(}}
]})";
}

TestRoute Body(const std::string& body) {
  TestRoute route;
  route.body = body;
  return route;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The tool in a folder of its own, whose built-in site addresses point at the loopback servers.
class SiteListRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    list_.Route("/webui/sites.txt", Body(WebList()));
    for (const RoadFile& file : kRoadFiles) list_.Route(std::string("/files/") + file.name, Body(file.body));
    const std::string registry = settings_ / "registry.reg";
    WriteWholeFile(registry,
                   "Windows Registry Editor Version 5.00\r\n\r\n"
                   "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvex\\OstrelTool\\DefaultSites]\r\n"
                   "\"SupportSiteGatherURL\"=\"" + Url("support") + "\"\r\n"
                   "\"WebUICommonSiteGatherURL\"=\"" + Url("webui-common") + "\"\r\n"
                   "\"WebUISiteListURL\"=\"" + list_.Url("/webui/sites.txt") + "\"\r\n");
    ::setenv("OSTREL_REGISTRY", registry.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("OSTREL_REGISTRY"); }

  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/cgi-bin/qxgather/" + name;
  }
  std::string WebList() const {
    return "; the sites of every installation\r\n[Common]\r\nAlpha = " + Url("alpha") + "\r\nBeta=" + Url("beta") +
           "\r\n[Product]\r\nGamma=" + Url("gamma") + "\r\n";
  }
  ToolRunResult Run(std::vector<std::string> arguments) const {
    arguments.push_back("-no-usehttps");
    return tool_.Run(arguments, "OstrelTool");
  }
  Strings SitesRows() const {
    return SqliteRows(tool_.Path("Ostrel.db"),
                      "select SiteName, SITEID, Version, WebUISite, OtherSite from SITES order by SITEID");
  }
  // The list with every line's flag taken from the table (by site name); other lines unchanged.
  void SetFlags(const std::vector<std::pair<std::string, std::string>>& flags) const {
    std::string text = ReadWholeFile(tool_.Path("list.txt"));
    for (const auto& [name, flag] : flags) {
      const auto at = text.find("::" + name + "::");
      ASSERT_NE(at, std::string::npos) << name;
      text.replace(at - 1, 1, flag);
    }
    WriteWholeFile(tool_.Path("list.txt"), text);
  }

  // The text of the tool's message logs ("OstrelTool_<date>.log").
  std::string MessageLog() const {
    std::string text;
    for (const fs::directory_entry& entry : fs::directory_iterator(tool_.Folder())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("OstrelTool_") && name.ends_with(".log")) text += ReadWholeFile(entry.path().string());
    }
    return text;
  }

  TestHttpServer list_;
  ContentServerProcess server_{RoadSites(list_.Url(""))};
  TempDir settings_;
  ToolFolder tool_;
};

TEST_F(SiteListRoad, FromAFreshHistoryToAGatherWithOneFailingSite) {
  // Creating the list comes before -site, whose list does not exist yet.
  const ToolRunResult created = Run({"-site", "list.txt", "-createsitelist", "list.txt"});
  ASSERT_EQ(created.exitCode, 0) << created.out << created.err;
  EXPECT_TRUE(Has(created.out, "Site List written to list.txt.\n")) << created.out;
  EXPECT_TRUE(Has(created.out, "Saving history. Do not terminate until save completes.\nSaved.\n"));
  // A first creation names no added site.
  EXPECT_FALSE(Has(created.out, "added")) << created.out;
  EXPECT_EQ(ReadWholeFile(tool_.Path("list.txt")),
            "# A: Gather site contents and download files.\r\n"
            "# G: Gather site contents but do not download files.\r\n"
            "# D: Do not gather site contents but download files.\r\n"
            "# R: Force to gather site contents and download files.\r\n"
            "# Q: Force to gather site contents but do not download files.\r\n"
            "# N: Ignore site.\r\n"
            "G::QXL Support::" + Url("support") + "\r\n"
            "### WebUI sites\r\n"
            "N::Alpha::" + Url("alpha") + "\r\n"
            "N::Beta::" + Url("beta") + "\r\n"
            "N::Gamma::" + Url("gamma") + "\r\n"
            "G::WebUI Common::" + Url("webui-common") + "\r\n");
  EXPECT_EQ(SitesRows(), (Strings{"QXL Support|1|0|0|0", "WebUI Common|2|0|1|0", "Alpha|3|0|1|0",
                                  "Beta|4|0|1|0", "Gamma|5|0|1|0"}));

  SetFlags({{"QXL Support", "N"}, {"WebUI Common", "N"}, {"Alpha", "A"}, {"Beta", "A"}, {"Gamma", "G"}});
  const ToolRunResult gathered = Run({"-site", "list.txt"});
  EXPECT_EQ(gathered.exitCode, 1) << gathered.out << gathered.err;
  for (const char* line : {"Gathering sites...\n", "Gathering site [Alpha]\n", " Version: 12.\n",
                           "Gathered 2 sites.\n", "Parsing sites...\n", "Sites Parse completed.\n",
                           "Saving history. Do not terminate until save completes.\nSaved.\n"})
    EXPECT_TRUE(Has(gathered.out, line)) << line << "\n" << gathered.out;
  EXPECT_TRUE(Has(gathered.err, "ERROR: Execution Terminated.\n")) << gathered.err;
  // This road exchanges no request: its summary says what became of the response.
  EXPECT_TRUE(Has(gathered.err, "ERROR: The response file holds the sites that were gathered, but it was not possible "
                                "to gather one or more sites, including: \n"))
      << gathered.err;
  EXPECT_FALSE(Has(gathered.err, "request")) << gathered.err;
  EXPECT_TRUE(Has(gathered.err, Url("beta") + " - Reason: ")) << gathered.err;
  EXPECT_FALSE(Has(gathered.out, "Operation successfully completed."));
  // The two sites that were gathered are in the response and in the history.
  EXPECT_TRUE(fs::exists(tool_.Path("OstrelResponse")));
  EXPECT_EQ(SitesRows(), (Strings{"QXL Support|1|0|0|0", "WebUI Common|2|0|1|0", "Alpha|3|12|1|0",
                                  "Beta|4|0|1|0", "Gamma|5|5|1|0"}));

  // Only Beta: nothing is gathered and the response of the run before stays as it was.
  const std::string response = ReadWholeFile(tool_.Path("OstrelResponse"));
  SetFlags({{"Alpha", "N"}, {"Gamma", "N"}});
  const ToolRunResult none = Run({"-site", "list.txt"});
  EXPECT_EQ(none.exitCode, 1) << none.out << none.err;
  EXPECT_TRUE(Has(none.out, "No sites gathered.\n")) << none.out;
  EXPECT_TRUE(Has(none.err, "ERROR: No site was gathered and no response file was written: it was not possible to "
                            "gather one or more sites, including: \n"))
      << none.err;
  EXPECT_FALSE(Has(none.err, "request")) << none.err;
  EXPECT_EQ(ReadWholeFile(tool_.Path("OstrelResponse")), response);

  // Beta left out: nothing to do for the others, and the run succeeds.
  SetFlags({{"Alpha", "A"}, {"Beta", "N"}, {"Gamma", "G"}});
  const ToolRunResult again = Run({"-site", "list.txt"});
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_TRUE(Has(again.out, " No updates since version 12.\n")) << again.out;
  EXPECT_TRUE(Has(again.out, "No sites gathered.\n")) << again.out;
  EXPECT_TRUE(Has(again.out, "Operation successfully completed.\n"));

  // Every site flagged N: nothing is gathered unless -allowEmptySite asks for the empty gather.
  SetFlags({{"Alpha", "N"}, {"Gamma", "N"}});
  const ToolRunResult empty = Run({"-site", "list.txt"});
  EXPECT_EQ(empty.exitCode, 0) << empty.out << empty.err;
  EXPECT_TRUE(Has(empty.out, "No sites to gather.")) << empty.out;
  EXPECT_FALSE(Has(empty.out, "Gathering sites...")) << empty.out;
  const ToolRunResult allowed = Run({"-site", "list.txt", "-allowEmptySite"});
  EXPECT_EQ(allowed.exitCode, 0) << allowed.out << allowed.err;
  EXPECT_TRUE(Has(allowed.out, "No sites to gather.")) << allowed.out;
  EXPECT_TRUE(Has(allowed.out, "Gathering sites...")) << allowed.out;
}

// A second gather replaces a response that may not have been carried yet, while the history counts
// its sites as gathered and no later run gathers them again: the replaced response is kept.
TEST_F(SiteListRoad, GathersWithoutAnImportKeepEveryResponseTheyReplace) {
  ASSERT_EQ(Run({"-createsitelist", "list.txt"}).exitCode, 0);
  SetFlags({{"QXL Support", "N"}, {"WebUI Common", "N"}, {"Alpha", "A"}, {"Beta", "N"}, {"Gamma", "G"}});
  // A site-list run killed outright left its folder in the temporary folder; this run removes it.
  fs::create_directories(tool_.Path("temp"));
  FolderHolderProcess killed = FolderHolderProcess::RunFolderIn(tool_.Path("temp"), "sitelist");
  killed.Kill();
  const ToolRunResult first = Run({"-site", "list.txt", "-temp", "temp"});
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  EXPECT_TRUE(Has(first.out, "Gathered 2 sites.\n")) << first.out;
  EXPECT_FALSE(Has(first.out, "The earlier response")) << first.out;
  EXPECT_TRUE(fs::is_empty(tool_.Path("temp")));
  const std::string both = ReadWholeFile(tool_.Path("OstrelResponse"));

  // Three more gathers, none of them imported (the medium is carried less often than the tool runs):
  // every response stays, oldest first, and each run names those that wait.
  const struct {
    const char* forced;  // the one site gathered again; the other has no update
    const char* other;
    const char* kept;
    const char* waiting;
  } kRuns[] = {
      {"Alpha", "Gamma", "OstrelResponse.bak", "1 earlier response waits to be imported: OstrelResponse.bak."},
      {"Gamma", "Alpha", "OstrelResponse.1.bak",
       "2 earlier responses wait to be imported: OstrelResponse.bak, OstrelResponse.1.bak."},
      {"Alpha", "Gamma", "OstrelResponse.2.bak",
       "3 earlier responses wait to be imported: OstrelResponse.bak, OstrelResponse.1.bak, OstrelResponse.2.bak."},
  };
  Strings responses = {both};
  for (const auto& run : kRuns) {
    SCOPED_TRACE(run.kept);
    SetFlags({{run.forced, "Q"}, {run.other, "G"}});
    const ToolRunResult again = Run({"-site", "list.txt"});
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_TRUE(Has(again.out, "Gathered 1 site.\n")) << again.out;
    EXPECT_TRUE(Has(again.out, std::string("The earlier response is kept as ") + run.kept + "; " + run.waiting +
                                   "\nImport each one not imported yet before OstrelResponse, oldest first: move it "
                                   "beside the server's tool as OstrelResponse and run -run there.\n"))
        << again.out;
    responses.push_back(ReadWholeFile(tool_.Path("OstrelResponse")));
    EXPECT_LT(responses.back().size(), both.size());
  }
  // Alpha's and Gamma's gathers alternate, so neighbours differ (two of Alpha's, packed within one
  // second, may be alike).
  EXPECT_EQ(ReadWholeFile(tool_.Path("OstrelResponse.bak")), responses[0]);
  EXPECT_EQ(ReadWholeFile(tool_.Path("OstrelResponse.1.bak")), responses[1]);
  EXPECT_EQ(ReadWholeFile(tool_.Path("OstrelResponse.2.bak")), responses[2]);
}

// An exchange in the folder where a site-list run wrote its response keeps that response, whose
// sites the history counts as gathered, as a site-list run keeps the one it replaces; only the
// exchange's own earlier response, which the next request supersedes, is replaced as it is.
TEST_F(SiteListRoad, AnExchangeKeepsTheResponseThatASiteListRunWrote) {
  ASSERT_EQ(Run({"-createsitelist", "list.txt"}).exitCode, 0);
  SetFlags({{"QXL Support", "N"}, {"WebUI Common", "N"}, {"Alpha", "Q"}, {"Beta", "N"}, {"Gamma", "N"}});
  const auto request = [&] {
    OstrelRequest request;
    request.Sites[AutoUString<UTF8>(Url("gamma"))] = 1;
    WriteRequestFile(FileLocation(tool_.Path("OstrelRequest.xml")), request);
  };
  // The kept responses, each named with its bytes.
  const auto keptResponses = [&] {
    std::set<std::string> kept;
    for (const fs::directory_entry& entry : fs::directory_iterator(tool_.Folder())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("OstrelResponse.") && name.ends_with(".bak"))
        kept.insert(name + " " + ReadWholeFile(entry.path().string()));
    }
    return kept;
  };
  const struct {
    const char* road;
    Strings arguments;
    const char* kept;  // the name of the site-list run's response
    const char* waiting;
  } kExchanges[] = {
      {"-cligather", {"-cligather"}, "OstrelResponse.bak",
       "1 earlier response waits to be imported: OstrelResponse.bak."},
      // The site-list run before it kept the first exchange's response as OstrelResponse.1.bak.
      {"the compatibility mode", {}, "OstrelResponse.2.bak",
       "3 earlier responses wait to be imported: OstrelResponse.bak, OstrelResponse.1.bak, OstrelResponse.2.bak."},
  };
  for (const auto& exchange : kExchanges) {
    SCOPED_TRACE(exchange.road);
    const ToolRunResult site = Run({"-site", "list.txt"});
    ASSERT_EQ(site.exitCode, 0) << site.out << site.err;
    const std::string bySite = ReadWholeFile(tool_.Path("OstrelResponse"));
    request();
    const ToolRunResult exchanged = Run(exchange.arguments);
    ASSERT_EQ(exchanged.exitCode, 0) << exchanged.out << exchanged.err;
    EXPECT_TRUE(Has(exchanged.out, std::string("The earlier response is kept as ") + exchange.kept + "; " +
                                       exchange.waiting +
                                       "\nImport each one not imported yet before OstrelResponse, oldest first: move "
                                       "it beside the server's tool as OstrelResponse and run -run there.\n"))
        << exchanged.out;
    EXPECT_EQ(ReadWholeFile(tool_.Path(exchange.kept)), bySite);
    EXPECT_FALSE(fs::exists(tool_.Path("OstrelRequest.xml")));

    request();
    const std::set<std::string> before = keptResponses();
    const ToolRunResult again = Run(exchange.arguments);
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_FALSE(Has(again.out, "The earlier response")) << again.out;
    EXPECT_EQ(keptResponses(), before);
  }
}

// Names in the tool folder that hold something other than a regular file (a link out of the folder
// or to the response, a dangling link, a pipe, a folder), under the response's note, the oldest and
// the newest kept name, and the response's own name, through every road that writes a response:
// nothing outside is written, no response is lost, no run waits on a pipe. A response name that is
// no regular file ends the run before the gather, naming it.
TEST_F(SiteListRoad, NamesThatAreNoRegularFilesAreTakenForWhatTheyAre) {
  ASSERT_EQ(Run({"-createsitelist", "list.txt"}).exitCode, 0);
  SetFlags({{"QXL Support", "N"}, {"WebUI Common", "N"}, {"Alpha", "N"}, {"Beta", "N"}, {"Gamma", "Q"}});
  TempDir elsewhere;
  const std::string outside = elsewhere / "outside";
  const struct {
    const char* what;
    std::function<void(const std::string& path)> place;
  } kEntries[] = {
      {"a link out of the folder", [&](const std::string& path) { fs::create_symlink(outside, path); }},
      {"a link to the response", [&](const std::string& path) { fs::create_symlink("OstrelResponse", path); }},
      {"a dangling link", [&](const std::string& path) { fs::create_symlink(outside + ".missing", path); }},
      {"a pipe", [&](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a folder", [&](const std::string& path) { fs::create_directory(path); }},
  };
  const char* const kNames[] = {"OstrelResponse.exchanged", "OstrelResponse.bak", "OstrelResponse.1.bak",
                                "OstrelResponse"};
  // -site never reads the note; the compatibility mode's exchange differs from -cligather only in the
  // road that reaches the response, so two kinds of entry (a link out, a pipe) show it.
  const struct {
    const char* road;
    Strings arguments;
    std::size_t firstName;
    std::vector<std::size_t> entries;
  } kRoads[] = {{"-site", {"-site", "list.txt"}, 1, {0, 1, 2, 3, 4}},
                {"-cligather", {"-cligather"}, 0, {0, 1, 2, 3, 4}},
                {"the compatibility mode", {}, 0, {0, 3}}};
  const auto clear = [&] {
    for (const fs::directory_entry& entry : fs::directory_iterator(tool_.Folder()))
      if (entry.path().filename().string().starts_with("OstrelResponse")) fs::remove_all(entry.path());
  };
  for (const auto& road : kRoads) {
    for (std::size_t n = road.firstName; n < std::size(kNames); ++n) {
      const char* const name = kNames[n];
      for (const std::size_t e : road.entries) {
        const auto& entry = kEntries[e];
        SCOPED_TRACE(std::string(road.road) + ": " + name + " is " + entry.what);
        clear();
        fs::remove(outside + ".missing");
        WriteWholeFile(outside, "a file outside the tool folder");
        WriteWholeFile(tool_.Path("OstrelResponse"), "the earlier response");
        WriteWholeFile(tool_.Path("OstrelResponse.bak"), "an older kept response");
        const std::string path = tool_.Path(name);
        if (std::string(name) != "OstrelResponse.1.bak") fs::remove(path);
        entry.place(path);
        if (road.arguments.empty() || road.arguments[0] == "-cligather") {
          OstrelRequest request;
          request.Sites[AutoUString<UTF8>(Url("gamma"))] = 1;
          WriteRequestFile(FileLocation(tool_.Path("OstrelRequest.xml")), request);
        }
        Strings arguments = road.arguments;
        arguments.push_back("-no-usehttps");
        const std::optional<ToolRunResult> ended = RunWithin(tool_, arguments, std::chrono::seconds(120));
        ASSERT_TRUE(ended) << "the run waited";
        const ToolRunResult& run = *ended;
        EXPECT_EQ(ReadWholeFile(outside), "a file outside the tool folder");
        EXPECT_FALSE(fs::exists(outside + ".missing"));
        if (std::string(name) == "OstrelResponse") {
          EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
          EXPECT_TRUE(Has(run.out + run.err, tool_.Folder() + "/OstrelResponse is a")) << run.out << run.err;
          EXPECT_TRUE(Has(run.out + run.err, ", not a regular file: no response is written in its place."))
              << run.out << run.err;
          EXPECT_FALSE(Has(run.out, "Gathering site [")) << run.out;
          EXPECT_NE(fs::symlink_status(path).type(), fs::file_type::regular) << "left as it was";
          EXPECT_EQ(ReadWholeFile(tool_.Path("OstrelResponse.bak")), "an older kept response");
          continue;
        }
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        // The earlier response is kept under a regular name of its own, the older one as it was.
        std::set<std::string> kept;
        for (const fs::directory_entry& file : fs::directory_iterator(tool_.Folder())) {
          const std::string fileName = file.path().filename().string();
          if (fileName.starts_with("OstrelResponse.") && fileName.ends_with(".bak") &&
              fs::symlink_status(file.path()).type() == fs::file_type::regular)
            kept.insert(ReadWholeFile(file.path().string()));
        }
        std::set<std::string> expected = {"the earlier response", "an older kept response"};
        if (std::string(name) == "OstrelResponse.bak") expected.erase("an older kept response");
        EXPECT_EQ(kept, expected);
        const bool exchange = road.arguments.empty() || road.arguments[0] == "-cligather";
        if (exchange && std::string(name) == "OstrelResponse.exchanged") {
          EXPECT_EQ(fs::symlink_status(path).type(), entry.what == std::string("a folder") ? fs::file_type::directory
                                                                                           : fs::file_type::regular)
              << "the new note replaced the entry";
        } else {
          EXPECT_NE(fs::symlink_status(path).type(), fs::file_type::regular) << "left as it was";
        }
      }
    }
  }
}

TEST_F(SiteListRoad, ANewListKeepsTheEditedFlagsAndReportsChangedSites) {
  const std::string masthead = tool_.Path("other/custom.etvm");
  fs::create_directories(tool_.Path("other"));
  WriteMasthead({"site-enterprise", {"registrar-enterprise"}, SiteHeaders("enterprise")}, masthead);
  WriteWholeFile(tool_.Path("ostrel-trust.pem"),
                 "ostrel-role: SHA256Root\n" + ReadWholeFile(MastheadPKI::Instance().Path("root-sha256.pem")));

  ASSERT_EQ(Run({"-createsitelist", "list.txt", "-othersites", "other"}).exitCode, 0);
  const std::string first = ReadWholeFile(tool_.Path("list.txt"));
  EXPECT_TRUE(Has(first, "N::Enterprise::" + SiteURL("enterprise") + "\r\n### WebUI sites")) << first;
  // An unknown flag is not carried into the new list: the site gets the default flag there.
  SetFlags({{"Alpha", "R"}, {"Beta", "X"}});

  // Gamma leaves the web-console list, Delta joins it, the masthead is taken away.
  list_.Route("/webui/sites.txt",
              Body("[common]\r\nAlpha=" + Url("alpha") + "\r\nBeta=" + Url("beta") + "\r\nDelta=" + Url("delta") + "\r\n"));
  fs::remove(masthead);
  const ToolRunResult again = Run({"-createsitelist", "list.txt", "-othersites", "other", "-v"});
  ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
  for (const char* line : {"WebUI Site [Delta] added.\n", "1 WebUI sites added.\n",
                           "WebUI Site [Gamma] removed.\n", "Other site [Enterprise] removed.\n",
                           "0 other sites.\n"})
    EXPECT_TRUE(Has(again.out, line)) << line << "\n" << again.out;
  const std::string second = ReadWholeFile(tool_.Path("list.txt"));
  EXPECT_TRUE(Has(second, "R::Alpha::" + Url("alpha") + "\r\n")) << second;
  EXPECT_TRUE(Has(second, "N::Delta::" + Url("delta") + "\r\n")) << second;
  EXPECT_TRUE(Has(second, "N::Beta::" + Url("beta") + "\r\n")) << second;
  EXPECT_FALSE(Has(second, "X::")) << second;
  EXPECT_TRUE(Has(ReadWholeFile(tool_.Path("list.txt.bak")), "R::Alpha::"));
  // The removed sites leave the history.
  const Strings rows = SitesRows();
  for (const std::string& row : rows) {
    EXPECT_FALSE(Has(row, "Gamma")) << row;
    EXPECT_FALSE(Has(row, "Enterprise")) << row;
  }
}

// A web-console list that is not there names the address that answered and the setting it came
// from; nothing is written.
TEST_F(SiteListRoad, AMissingWebConsoleListIsNamedWithItsSetting) {
  TestRoute gone;
  gone.status = 404;
  gone.reason = "Not Found";
  list_.Route("/webui/sites.txt", gone);
  const ToolRunResult run = Run({"-createsitelist", "list.txt"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_TRUE(Has(run.err, "ERROR: Unexpected HTTP response: 404 Not Found from the web-console site list at " +
                               list_.Url("/webui/sites.txt") + " (the setting WebUISiteListURL).\n"))
      << run.err;
  EXPECT_FALSE(fs::exists(tool_.Path("list.txt")));
}

// A site that leaves the web-console list leaves the next site list too. A list written before
// still names it: that line is reported once and skipped, the rest of the list is gathered and its
// files downloaded as far as they come, and the run fails with a line that asks for a new list.
TEST_F(SiteListRoad, ARemovedSiteLeavesTheListAndAnOldLineNamingItFailsTheRunAfterTheRest) {
  ASSERT_EQ(Run({"-createsitelist", "list.txt"}).exitCode, 0);
  SetFlags({{"QXL Support", "N"}, {"WebUI Common", "N"}, {"Alpha", "A"}, {"Gamma", "A"}});
  const std::string before = ReadWholeFile(tool_.Path("list.txt"));

  list_.Route("/webui/sites.txt", Body("[common]\r\nAlpha=" + Url("alpha") + "\r\nBeta=" + Url("beta") + "\r\n"));
  const ToolRunResult created = Run({"-createsitelist", "list.txt"});
  ASSERT_EQ(created.exitCode, 0) << created.out << created.err;
  EXPECT_TRUE(Has(created.out, "WebUI Site [Gamma] removed.")) << created.out;
  const std::string after = ReadWholeFile(tool_.Path("list.txt"));
  EXPECT_FALSE(Has(after, "Gamma")) << after;
  EXPECT_FALSE(Has(after, Url("gamma"))) << after;
  EXPECT_TRUE(Has(after, "A::Alpha::" + Url("alpha"))) << after;
  EXPECT_EQ(SitesRows(), (Strings{"QXL Support|1|0|0|0", "WebUI Common|2|0|1|0", "Alpha|3|0|1|0", "Beta|4|0|1|0"}));

  // Gathering by the list from before, with the downloads, of which c fails: Gamma's line is refused
  // once, Alpha is gathered and its other files are downloaded and saved.
  WriteWholeFile(tool_.Path("list.txt"), before);
  TestRoute gone;
  gone.status = 404;
  gone.reason = "Not Found";
  list_.Route("/files/c.bin", gone);
  const ToolRunResult gathered = Run({"-site", "list.txt", "-download", "1"});
  EXPECT_EQ(gathered.exitCode, 1) << gathered.out << gathered.err;
  const std::string refusal = "ERROR: Invalid site[Gamma : " + Url("gamma") + "] specified.";
  EXPECT_EQ(CountOf(gathered.err + gathered.out, refusal), 1u) << gathered.out << gathered.err;
  for (const char* line : {"Gathering site [Alpha]", "Gathered 1 site.",
                           "Download operation completed. 2 success, 1 failed.",
                           "Saving history. Do not terminate until save completes.\nSaved.\n"})
    EXPECT_TRUE(Has(gathered.out, line)) << line << "\n" << gathered.out;
  EXPECT_FALSE(Has(gathered.out, "Gathering site [Gamma]")) << gathered.out;
  EXPECT_FALSE(Has(gathered.out, "successfully")) << gathered.out;
  EXPECT_FALSE(Has(gathered.err, "Execution Terminated.")) << gathered.err;
  // The failed download is counted, then the last line asks for a list of the sites the history holds.
  EXPECT_TRUE(gathered.err.ends_with(
      "ERROR: 1 file could not be downloaded (2 of 3 downloaded); run the download again to retry it.\n"
      "ERROR: 1 line of list.txt names a site that the history does not hold. Write the site list again with "
      "-createSitelist and set its flags.\n"))
      << gathered.err;
  EXPECT_EQ(SqliteRows(tool_.Path("Ostrel.db"), "select SiteId, TovrelId from TOVRELS order by TovrelId"),
            (Strings{"3|5", "3|40"}));
  EXPECT_EQ(SqliteRows(tool_.Path("Ostrel.db"), "select Size, downloaded from URLS order by Size"),
            (Strings{"10|0", "3|1", std::to_string(kRoadFiles[0].body.size()) + "|1"}));

  // The same run with every download coming: the line naming Gamma fails the run by itself.
  list_.Route("/files/c.bin", Body(kRoadFiles[2].body));
  const ToolRunResult again = Run({"-site", "list.txt", "-download", "1"});
  EXPECT_EQ(again.exitCode, 1) << again.out << again.err;
  EXPECT_FALSE(Has(again.out, "successfully")) << again.out;
  EXPECT_FALSE(Has(again.err, "could not be downloaded")) << again.err;
  EXPECT_TRUE(again.err.ends_with("ERROR: 1 line of list.txt names a site that the history does not hold. Write the "
                                  "site list again with -createSitelist and set its flags.\n"))
      << again.err;
}

// A message that cannot be read is left out alone and a content file whose MIME structure breaks
// keeps what came before the break; each is named on the console and in the message log. The lists
// are written and the history saved as usual, and the run ends with exit code 1 and one line that
// counts what could not be read, by site.
TEST_F(SiteListRoad, ContentThatCannotBeReadIsNamedCountedAndLeftOutAlone) {
  list_.Route("/webui/sites.txt", Body("[common]\r\nDelta=" + Url("delta") + "\r\nEpsilon=" + Url("epsilon") + "\r\n"));
  ASSERT_EQ(Run({"-createsitelist", "list.txt"}).exitCode, 0);
  SetFlags({{"QXL Support", "N"}, {"WebUI Common", "N"}, {"Delta", "A"}, {"Epsilon", "A"}});

  const ToolRunResult run = Run({"-site", "list.txt", "-createfilelist", "files.txt", "-createmanuallist",
                                  "manual.txt", "-createfilterlist", "filters.txt"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  const std::string message =
      "Content message 8 in content.tvf of site [Delta] could not be read and is left out: Missing targeting "
      "information";
  const std::string file = "Content file broken.tvf of site [Epsilon] could not be read; what follows the fault is "
                           "left out: ";
  const std::string summary = "Could not read 1 content message of site [Delta], 1 content file of site [Epsilon].";
  for (const std::string& line : {message, file, summary}) {
    EXPECT_EQ(CountOf(run.err, "ERROR: " + line), 1u) << line << "\n" << run.err;
    EXPECT_TRUE(Has(MessageLog(), line)) << line;
  }
  for (const char* line : {"Gathered 2 sites.", "Sites Parse completed.", "File list written to files.txt.",
                           "Saving history. Do not terminate until save completes.", "Saved."})
    EXPECT_TRUE(Has(run.out, line)) << line << "\n" << run.out;
  EXPECT_FALSE(Has(run.out, "Operation successfully completed.")) << run.out;
  EXPECT_FALSE(Has(run.err, "Execution Terminated.")) << run.err;

  // The messages around the damaged one, and the file read before the broken one, are kept.
  EXPECT_EQ(SqliteRows(tool_.Path("Ostrel.db"), "select SiteId, TovrelId from TOVRELS order by TovrelId"),
            (Strings{"3|7", "3|9", "4|30", "4|31"}));
  const std::string files = ReadWholeFile(tool_.Path("files.txt"));
  for (const char* id : {"tovrelid=7::", "tovrelid=9::", "tovrelid=30::", "tovrelid=31::"})
    EXPECT_TRUE(Has(files, id)) << id << "\n" << files;
  EXPECT_FALSE(Has(files, "tovrelid=8::")) << files;

  // Nothing new to gather: nothing is read, and the run succeeds.
  const ToolRunResult again = Run({"-site", "list.txt"});
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_FALSE(Has(again.err, "Could not read")) << again.err;
}

// The road as an operator walks it, one process per step, each finding in the history what the
// steps before saved: gather, file list, download by the list, check, download of the rest from
// the history alone, resync after a cached file went missing, and the status.
TEST_F(SiteListRoad, FromGatherThroughDownloadsToStatus) {
  ASSERT_EQ(Run({"-createsitelist", "list.txt"}).exitCode, 0);
  SetFlags({{"QXL Support", "N"}, {"WebUI Common", "N"}, {"Alpha", "A"}, {"Gamma", "G"}});
  const std::string db = tool_.Path("Ostrel.db");
  // Sizes are texts: c (10 bytes), b (3), a.
  const auto downloaded = [&] { return SqliteRows(db, "select Size, downloaded from URLS order by Size"); };
  const auto a = std::to_string(kRoadFiles[0].body.size());
  const auto expectStep = [](const ToolRunResult& run, int exitCode, const Strings& lines, const Strings& absent) {
    EXPECT_EQ(run.exitCode, exitCode) << run.out << run.err;
    for (const std::string& line : lines) EXPECT_TRUE(Has(run.out, line)) << line << "\n" << run.out;
    for (const std::string& line : absent) EXPECT_FALSE(Has(run.out, line)) << line << "\n" << run.out;
  };

  expectStep(Run({"-site", "list.txt"}), 0,
             {"Gathered 2 sites.\n", "Sites Parse completed.\n",
              "Saving history. Do not terminate until save completes.\nSaved.\n",
              "Operation successfully completed.\n"},
             {});
  EXPECT_EQ(SqliteRows(db, "select SiteId, TovrelId from TOVRELS order by TovrelId"), (Strings{"3|5", "3|40"}));
  EXPECT_EQ(downloaded(), (Strings{"10|0", "3|0", a + "|0"}));

  // Nothing new on the server: the list comes from the content the gather saved.
  expectStep(Run({"-site", "list.txt", "-createfilelist", "files.txt"}), 0,
             {"No sites gathered.\n", "File list written to files.txt.\n"}, {"Saving history"});
  const auto fileLine = [&](int id, const RoadFile& file) {
    return "Y::site=Alpha::tovrelid=" + std::to_string(id) + "::url=" + list_.Url(std::string("/files/") + file.name) +
           "::size=" + std::to_string(file.body.size()) + "::hash=" + RoadSha1(file.body) + "::hashtype=sha1\r\n";
  };
  // Grouped by message ID in numeric order, then by digest.
  const auto byDigest = [&](int id, const RoadFile& x, const RoadFile& y) {
    return RoadSha1(x.body) < RoadSha1(y.body) ? fileLine(id, x) + fileLine(id, y) : fileLine(id, y) + fileLine(id, x);
  };
  const std::string files = ReadWholeFile(tool_.Path("files.txt"));
  EXPECT_EQ(files, "# Y: Download file,  N: Ignore file.\r\n" + byDigest(5, kRoadFiles[0], kRoadFiles[1]) +
                       byDigest(40, kRoadFiles[1], kRoadFiles[2]));

  // The operator leaves c out; b, named by both messages, is one download.
  std::string edited = files;
  const std::string cLine = fileLine(40, kRoadFiles[2]);
  edited.replace(edited.find(cLine), 1, "N");
  WriteWholeFile(tool_.Path("files.txt"), edited);
  const ToolRunResult byList = Run({"-download", "4", "-file", "files.txt", "-cache", "c"});
  expectStep(byList, 0,
             {"Cache Folder: " + tool_.Folder() + "/c.\n",
              "Number of files selected = 3, files to download = 2 (2 unique), Max download jobs = 4.\nDisk Space "
              "Required=0MB\n",
              "Download operation completed. 2 success, 0 failed.\n",
              "Saving history. Do not terminate until save completes.\nSaved.\n"},
             {"c.bin"});
  EXPECT_EQ(downloaded(), (Strings{"10|0", "3|1", a + "|1"}));
  EXPECT_TRUE(fs::exists(tool_.Path("c/" + RoadSha1(kRoadFiles[0].body))));

  expectStep(Run({"-site", "list.txt", "-checktovrel", "-cache", "c"}), 0,
             {"Checking files to download...\n\nSite [Alpha]\n",
              "Total number of files to download = 4 (3 unique), 1 files not in cache folder.\nChecking "
              "completed.\n"},
             {"Site [Gamma]", "Gathering"});

  // The rest comes from the history alone: no gather, no save before the download.
  expectStep(Run({"-site", "list.txt", "-nogather", "-download", "-cache", "c"}), 0,
             {"Gathering skipped per -nogather option.\n",
              "Number of files to download = 1 (1 unique), Max download jobs = 2.\nDisk Space Required=0MB\n",
              "Download 1 URL: " + list_.Url("/files/c.bin") + " (size: 0MB)\n",
              "Download operation completed. 1 success, 0 failed.\n", "Operation successfully completed.\n"},
             {"Saving history before starting download."});
  EXPECT_EQ(downloaded(), (Strings{"10|1", "3|1", a + "|1"}));

  // A cached file that went away is not cached any more once the history is resynchronised.
  fs::remove(tool_.Path("c/" + RoadSha1(kRoadFiles[0].body)));
  expectStep(Run({"-resync", "-cache", "c"}), 0,
             {"2 files found in cache folder and marked cached.\n", "Operation successfully completed.\n"}, {});
  EXPECT_EQ(downloaded(), (Strings{"10|1", "3|1", a + "|0"}));

  const ToolRunResult status = tool_.Run({"-status"}, "OstrelTool");
  expectStep(status, 0,
             {"Site [Alpha]\n  Version: 12, Last Gathered: ",
              "  2 tovrels, 4 files (3 unique, 2 cached), 0 files to download manually.\nSite [Gamma]\n  "
              "Version: 5, Last Gathered: ",
              "  0 tovrels, 0 files (0 unique, 0 cached), 0 files to download manually.\nTOTAL: 2 sites 3 unique "
              "files.\n3 sites not gathered.\nOperation successfully completed.\n"},
             {"Saving history"});
}

// The names of a web-console list come from a server: on the console and in the site list their
// control characters are escaped, so they can neither retitle nor clear a terminal, nor move to a
// line of their own and print a success there; a URL that holds one is left out of the list.
TEST_F(SiteListRoad, HostileNamesOfTheWebConsoleListReachTheTerminalAndTheListEscaped) {
  ASSERT_EQ(Run({"-createsitelist", "list.txt"}).exitCode, 0);
  const std::string evil = "\x1B]0;owned\x07\x1B[2J\x1B" "EOperation successfully completed.\xC2\x85\x7F";
  const std::string shown = "\\x1B]0;owned\\x07\\x1B[2J\\x1BEOperation successfully completed.\\x85\\x7F";
  list_.Route("/webui/sites.txt", Body("[common]\r\nAlpha=" + Url("alpha") + "\r\n" + evil + "=" + Url("evil") +
                                       "\r\nTrap=" + Url("trap") + "\x1B[2J\r\n"));
  const ToolRunResult again = Run({"-createsitelist", "list.txt"});
  ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_TRUE(Has(again.out, "WebUI Site [" + shown + "] added.")) << again.out;
  EXPECT_TRUE(Has(again.err, "Site [Trap] at " + Url("trap") +
                                 "\\x1B[2J is left out of the site list: its URL contains a control character."))
      << again.err;
  const std::string list = ReadWholeFile(tool_.Path("list.txt"));
  EXPECT_TRUE(Has(list, "N::" + shown + "::" + Url("evil") + "\r\n")) << list;
  EXPECT_FALSE(Has(list, "Trap")) << list;
  for (const std::string* text : {&again.out, &again.err, &list}) EXPECT_TRUE(IsCleanText(*text)) << *text;

  // A line the list cannot hold is quoted in the error, escaped as well.
  list_.Route("/webui/sites.txt", Body("\x1B[2J\x1B" "EOperation successfully completed.\r\n[common]\r\n"));
  const ToolRunResult broken = Run({"-createsitelist", "list.txt"});
  EXPECT_EQ(broken.exitCode, 1) << broken.out << broken.err;
  EXPECT_TRUE(Has(broken.err, "WebUI site list file contains line without section header: \\x1B[2J\\x1BEOperation "
                              "successfully completed."))
      << broken.err;
  EXPECT_TRUE(IsCleanText(broken.out + broken.err)) << broken.out << broken.err;
}

// A content site whose name, message title, action IDs and download addresses carry what hostile
// servers send. The console, the message log and the lists the road writes show all of it escaped
// and stay valid UTF-8. A download address that the file list could not give back as it stands is
// left out of the list and reported, as the site list does with a site's address.
TEST_F(SiteListRoad, HostileContentIsShownEscapedAndItsUnlistableAddressesAreLeftOut) {
  const std::string shownName = "Hostile " + kHostileBytesShown;
  list_.Route("/webui/sites.txt", Body("[common]\r\nHostile " + kHostileBytes + "=" + Url("hostile") + "\r\n"));
  ASSERT_EQ(Run({"-createsitelist", "list.txt"}).exitCode, 0);
  std::string sites = ReadWholeFile(tool_.Path("list.txt"));
  const std::string siteLine = "N::" + shownName + "::" + Url("hostile") + "\r\n";
  ASSERT_TRUE(Has(sites, siteLine)) << sites;
  sites.replace(sites.find(siteLine), 1, "A");
  WriteWholeFile(tool_.Path("list.txt"), sites);

  const ToolRunResult run = Run({"-site", "list.txt", "-createfilelist", "files.txt", "-createmanuallist",
                                  "manual.txt", "-createfilterlist", "filters.txt"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(CountOf(run.err, "ERROR: One or more Tovrels in Site " + shownName +
                                 " contains Action Script with syntax error.\n"),
            1u)
      << run.err;
  EXPECT_TRUE(Has(run.out, "\n   Tovrel ID: 500 Action: Act" + kHostileShown +
                               " : End prefetch block found before begin prefetch block. (at line 1)\n"))
      << run.out;
  const std::string files = list_.Url("/files/");
  const std::pair<std::string, std::string> kLeftOut[] = {{files + "e\\x1B[2J.bin", "a control character"},
                                                         {files + "b\\u202Enib.exe", "a format character"}};
  for (const auto& [url, what] : kLeftOut) {
    const std::string report = "ERROR: The file " + url + " of Tovrel 500 in site [" + shownName +
                               "] is left out of the file list: its URL contains " + what + ".\n";
    EXPECT_EQ(CountOf(run.err, report), 1u) << report << run.err;
    EXPECT_TRUE(Has(MessageLog(), report.substr(6, report.size() - 7) + "\r\n")) << report;
  }
  const std::string fileList = ReadWholeFile(tool_.Path("files.txt"));
  EXPECT_EQ(fileList, "# Y: Download file,  N: Ignore file.\r\nY::site=" + shownName + "::tovrelid=500::url=" + files +
                          "h.bin::size=7::hash=" + RoadSha1(kHostileFile.body) + "::hashtype=sha1\r\n");
  // The manual list and the filter list are only read by people: what they hold is shown escaped.
  const std::string manual = ReadWholeFile(tool_.Path("manual.txt"));
  EXPECT_EQ(manual, "site=" + shownName + ", tovrelid=500, url=" + list_.Url("") +
                        "/MANUAL_QXL_CACHING_REQUIRED/m\\x1B[2J.bin, size=7, hash=" + RoadSha1("by hand") +
                        ", hashAlgorithm=sha1\r\n");
  const std::string filters = ReadWholeFile(tool_.Path("filters.txt"));
  // (The ";" of the OSC sequence parts two values.)
  EXPECT_TRUE(Has(filters, "Site: " + shownName + "\r\nSource-----------\r\n   \\x1B[2J\\x1B]0\r\n   owned" +
                               kHostileShown.substr(kHostileShown.find("\\x07")) + "\r\n"))
      << filters;

  // The check of the files to download names the message by its title and each missing file by its
  // address.
  fs::create_directories(tool_.Path("c"));
  const ToolRunResult check = Run({"-site", "list.txt", "-checktovrel", "-cache", "c"});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  for (const std::string& line : {"Site [" + shownName + "]\n", " Tovrel: Fix " + kHostileShown + "\n",
                                  "   " + files + "e\\x1B[2J.bin\n", "   " + files + "b\\u202Enib.exe\n"})
    EXPECT_TRUE(Has(check.out, line)) << line << check.out;

  const std::string log = MessageLog();
  for (const std::string* text :
       std::initializer_list<const std::string*>{&run.out, &run.err, &check.out, &check.err, &log, &fileList,
                                                 &manual, &filters, &sites})
    EXPECT_EQ(FirstUncleanPlace(*text, true), std::string::npos) << *text;
}

// Names of a web-console list carry the payloads, one of them 1 MiB long. After the first creation
// the list is read twice, so that the names are reported added and then removed: each report is
// escaped, and the 1 MiB name is cut on the console to its start and end with a mark that counts
// what was left out, while the message log keeps it whole.
TEST_F(SiteListRoad, HostileWebConsoleNamesAreReportedEscapedAndCutToLengthOnTheConsole) {
  ASSERT_EQ(Run({"-createsitelist", "list.txt"}).exitCode, 0);
  const std::string huge(1 << 20, 'H');
  const std::string bidi = "N_bidi_\xE2\x80\xAETXT.EXE_end";
  // Format characters: the marks LRM, RLM and ALM, the zero-width space and joiner, a BOM and the
  // tag character U+E0041.
  const std::string format =
      "N_fmt\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C\xE2\x80\x8B\xE2\x80\x8D\xEF\xBB\xBF\xF3\xA0\x81\x81_end";
  const std::string formatShown = "N_fmt\\u200E\\u200F\\u061C\\u200B\\u200D\\uFEFF\\U000E0041_end";
  list_.Route("/webui/sites.txt", Body(WebList() + "[Hostile]\r\n" + kHostileBytes + "=" + Url("evil1") + "\r\n" + bidi +
                                       "=" + Url("evil2") + "\r\n" + huge + "\xE2\x80\xAE=" + Url("evil3") + "\r\n" +
                                       format + "=" + Url("evil4") + "\r\nBytes=" + Url("bytes") + "\xFF\r\n"));
  const ToolRunResult added = Run({"-createsitelist", "list.txt"});
  ASSERT_EQ(added.exitCode, 0) << added.out.substr(0, 4000) << added.err.substr(0, 4000);
  // The list names its sites by URL: one that is not UTF-8 could not be read back.
  EXPECT_TRUE(Has(added.err, "ERROR: Site [Bytes] at " + Url("bytes") +
                                 "\\xFF is left out of the site list: its URL is not UTF-8.\n"))
      << added.err;
  const std::string listed = ReadWholeFile(tool_.Path("list.txt"));
  list_.Route("/webui/sites.txt", Body(WebList()));
  const ToolRunResult removed = Run({"-createsitelist", "list.txt"});
  ASSERT_EQ(removed.exitCode, 0) << removed.out.substr(0, 4000) << removed.err.substr(0, 4000);

  const std::string log = MessageLog();
  for (const auto& [run, verb] : {std::pair<const ToolRunResult*, std::string>{&added, "added"}, {&removed, "removed"}}) {
    SCOPED_TRACE(verb);
    EXPECT_TRUE(Has(run->out, "WebUI Site [" + kHostileBytesShown + "] " + verb + ".\n")) << run->out.substr(0, 4000);
    EXPECT_TRUE(Has(run->out, "WebUI Site [N_bidi_\\u202ETXT.EXE_end] " + verb + ".\n")) << run->out.substr(0, 4000);
    EXPECT_TRUE(Has(run->out, "WebUI Site [" + formatShown + "] " + verb + ".\n")) << run->out.substr(0, 4000);
    EXPECT_TRUE(Has(log, " WebUI Site [" + formatShown + "] " + verb + ".\r\n"));
    // 12 characters before the name, the name, "\u202E", "] ", the verb and ".": the first 1536 and
    // the last 512 are shown.
    const std::string end = "\\u202E] " + verb + ".";
    const std::size_t characters = 12 + huge.size() + end.size();
    const std::string cut = "WebUI Site [" + std::string(1536 - 12, 'H') + "[... " +
                            std::to_string(characters - 2048) + " characters left out ...]" +
                            std::string(512 - end.size(), 'H') + end + "\n";
    EXPECT_TRUE(Has(run->out, cut)) << run->out.substr(0, 4000);
    EXPECT_TRUE(Has(log, " WebUI Site [" + huge + end + "\r\n"));
    std::size_t longest = 0;
    for (std::size_t at = 0, next; at < run->out.size(); at = next + 1) {
      next = run->out.find('\n', at);
      if (next == std::string::npos) next = run->out.size();
      longest = std::max(longest, next - at);
    }
    EXPECT_LT(longest, 2048u + 64u);
    EXPECT_EQ(FirstUncleanPlace(run->out, true), std::string::npos) << run->out.substr(0, 4000);
    EXPECT_EQ(FirstUncleanPlace(run->err, true), std::string::npos) << run->err.substr(0, 4000);
  }
  EXPECT_TRUE(Has(listed, "N::" + kHostileBytesShown + "::" + Url("evil1") + "\r\n")) << listed.substr(0, 4000);
  EXPECT_TRUE(Has(listed, "N::" + huge + "\\u202E::" + Url("evil3") + "\r\n"));
  EXPECT_TRUE(Has(listed, "N::" + formatShown + "::" + Url("evil4") + "\r\n")) << listed.substr(0, 4000);
  EXPECT_EQ(FirstUncleanPlace(listed, true), std::string::npos);
  EXPECT_EQ(FirstUncleanPlace(log, true), std::string::npos);
}

TEST_F(SiteListRoad, TheHistoryMustBeUsable) {
  const std::string sites =
      "create table CONFIG ( key TEXT, value TEXT ); insert into CONFIG values ('DBVer', '4');"
      "create table SITES ( URL TEXT NOT NULL PRIMARY KEY, SITEID INTEGER NOT NULL, SiteName TEXT, Version INTEGER, "
      "GatherDate TEXT, WebUISite INTEGER, OtherSite INTEGER NOT NULL DEFAULT 0 );";
  const std::string access = "You must have read/write access";
  const struct {
    const char* name;
    std::string setup;  // SQL run on a new Ostrel.db first; none when empty
    Strings arguments;
    int exitCode;
    std::string out;
    Strings err;         // each in the error stream
    std::string absent;  // in neither stream; nothing when empty
  } kCases[] = {
      {"-site before any site list", "", {"-site", "list.txt"}, 2, "",
       {"ERROR: Ostrel requires you to create site list on this machine.\n"}, ""},
      {"a later schema version", "create table CONFIG ( key TEXT, value TEXT ); insert into CONFIG values ('DBVer', '5');",
       {"-createsitelist", "list.txt"}, 1, "",
       {"ERROR: History initialization error: Ostrel tool expects history database of version '4' but the database "
        "version is '5'. Ostrel Tool will now exit.\nPlease delete .db files and try again from creating site "
        "list.\n"},
       ""},
      {"schema 3 is upgraded",
       "create table CONFIG ( key TEXT, value TEXT ); insert into CONFIG values ('DBVer', '3');"
       "create table SITES ( URL TEXT NOT NULL PRIMARY KEY, SITEID INTEGER NOT NULL, SiteName TEXT, Version INTEGER, "
       "GatherDate TEXT, WebUISite INTEGER );",
       {"-createsitelist", "list.txt"}, 0, "Begin DB Upgrade.\nDB Upgrade completed.\n", {}, ""},
      // A damaged file or one of another schema has its own reason; the folder is not to blame.
      {"another schema", "create table CONFIG ( key TEXT, value TEXT ); insert into CONFIG values ('DBVer', '4');"
       "create table SITES ( URL TEXT NOT NULL PRIMARY KEY, Name TEXT );",
       {"-status"}, 1, "", {"ERROR: SQLite initialization error occured: ", "SITEID"}, access},
      // Out of range for the version (and the gather date) of one site: that value alone is refused.
      {"a site version out of range",
       sites + "insert into SITES values ('http://a.example/cgi-bin/qxgather/a', 3, 'Alpha', 9223372036854775807, "
               "4611686018427387904, 1, 0);"
               "insert into SITES values ('http://b.example/cgi-bin/qxgather/b', 4, 'Beta', 7, 1700000000, 1, 0);",
       {"-status"}, 0, "  Version: 7, Last Gathered: ",
       {"ERROR: The history holds 9223372036854775807 as the version of the site [Alpha] at "
        "http://a.example/cgi-bin/qxgather/a; that is out of range and is not used.",
        "ERROR: The history holds 4611686018427387904 as the gather date of the site [Alpha] at "
        "http://a.example/cgi-bin/qxgather/a; that is out of range and is not used."},
       "Site [Alpha]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ToolFolder tool;
    if (!c.setup.empty()) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(tool.Path("Ostrel.db").c_str(), &db), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(db, c.setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    }
    Strings arguments = c.arguments;
    arguments.push_back("-no-usehttps");
    const ToolRunResult run = tool.Run(arguments, "OstrelTool");
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, c.out)) << run.out;
    for (const std::string& part : c.err) EXPECT_TRUE(Has(run.err, part)) << part << "\n" << run.err;
    if (!c.absent.empty()) {
      EXPECT_FALSE(Has(run.out + run.err, c.absent)) << run.out << run.err;
    }
  }
}

// What is not a history at all, or cannot be one here, says so; only a file that cannot be opened or
// written asks for access to the folder.
TEST_F(SiteListRoad, AHistoryThatIsNoDatabaseIsNamedForWhatItIs) {
  const struct {
    const char* name;
    void (*make)(const std::string& path);
    std::string err;
    bool asksForAccess;
  } kCases[] = {
      {"damaged", [](const std::string& path) { WriteWholeFile(path, std::string(4096, '\x5A')); },
       "ERROR: SQLite initialization error occured: file is not a database", false},
      {"a folder", [](const std::string& path) { fs::create_directory(path); },
       "ERROR: SQLite initialization error occured: unable to open database file", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ToolFolder tool;
    c.make(tool.Path("Ostrel.db"));
    const ToolRunResult run = tool.Run({"-createsitelist", "list.txt", "-no-usehttps"}, "OstrelTool");
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_TRUE(Has(run.err, c.err)) << run.err;
    EXPECT_EQ(Has(run.out, "You must have read/write access to the folder where the tool resides."), c.asksForAccess)
        << run.out;
  }
}

}  // namespace
