#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "ContentServerProcess.h"
#include "ToolRunner.h"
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

std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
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

std::string RoadDigest(const std::string& messages) {
  return "MIME-Version: 1.0\nSubject: content\nContent-Type: multipart/digest; boundary=\"XX\"\n\n" + messages +
         "--XX--\n";
}

// Seven sites on the loopback content server: the built-in support site, the web-console common
// site, and five web-console sites of which beta always answers 404. Alpha's content has two
// messages: 40 names b and c, 5 names a and b. Delta and epsilon, which the web-console list names
// only when a test says so, hold damaged content: delta's message 8, between 7 and 9, has no
// relevance; epsilon's second content file breaks its MIME structure after message 30.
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
         R"(, "broken.tvf": )" + JsonText(epsilonBroken) + R"(}}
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
}

// A message that cannot be read is left out alone and a content file whose MIME structure breaks
// keeps what came before the break; each is named on the console and in the message log. The lists
// are written and the history saved as usual, and the run ends with exit code 1 and one line that
// counts what could not be read, by site.
TEST_F(SiteListRoad, ContentThatCannotBeReadIsNamedCountedAndLeftOutAlone) {
  list_.Route("/webui/sites.txt", Body("[common]\r\nDelta=" + Url("delta") + "\r\nEpsilon=" + Url("epsilon") + "\r\n"));
  ASSERT_EQ(Run({"-createsitelist", "list.txt"}).exitCode, 0);
  SetFlags({{"QXL Support", "N"}, {"WebUI Common", "N"}, {"Delta", "A"}, {"Epsilon", "A"}});

  const ToolRunResult run = Run({"-site", "list.txt", "-createfilelist", "files.txt"});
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

// Every byte a terminal could take as a control: ESC, BEL, DEL, the C1 controls (UTF-8 "\xC2\x80" to
// "\xC2\x9F"), and a CR that is not part of a line end.
bool HasRawControl(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u == '\n' || u == '\t') continue;
    if (u == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (u < 0x20 || u == 0x7F) return true;
    if (u == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) return true;
  }
  return false;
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
  for (const std::string* text : {&again.out, &again.err, &list}) EXPECT_FALSE(HasRawControl(*text)) << *text;

  // A line the list cannot hold is quoted in the error, escaped as well.
  list_.Route("/webui/sites.txt", Body("\x1B[2J\x1B" "EOperation successfully completed.\r\n[common]\r\n"));
  const ToolRunResult broken = Run({"-createsitelist", "list.txt"});
  EXPECT_EQ(broken.exitCode, 1) << broken.out << broken.err;
  EXPECT_TRUE(Has(broken.err, "WebUI site list file contains line without section header: \\x1B[2J\\x1BEOperation "
                              "successfully completed."))
      << broken.err;
  EXPECT_FALSE(HasRawControl(broken.out + broken.err)) << broken.out << broken.err;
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
