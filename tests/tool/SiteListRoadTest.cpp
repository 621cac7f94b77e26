#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ContentServerProcess.h"
#include "ToolRunner.h"
#include "support/MastheadTestSupport.h"
#include "support/SqliteRows.h"
#include "support/TestHttpServer.h"

namespace fs = std::filesystem;

namespace {

using Strings = std::vector<std::string>;

// Four sites on the loopback content server: the built-in support site, the web-console common
// site, and three web-console sites of which beta always answers 404.
const char* const kRoadSites = R"({"sites": [
  {"path": "/cgi-bin/qxgather/support", "version": 2, "files": {"support.txt": "support"}},
  {"path": "/cgi-bin/qxgather/webui-common", "version": 4, "files": {"common.txt": "common"}},
  {"path": "/cgi-bin/qxgather/alpha", "version": 12, "files": {"readme.txt": "alpha site"}},
  {"path": "/cgi-bin/qxgather/beta", "version": 3, "files": {"beta.txt": "beta"}, "fault": "404"},
  {"path": "/cgi-bin/qxgather/gamma", "version": 5, "files": {"gamma.txt": "gamma"}}
]})";

TestRoute Body(const std::string& body) {
  TestRoute route;
  route.body = body;
  return route;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The tool in a folder of its own, whose built-in site addresses point at the loopback servers.
class SiteListRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    list_.Route("/webui/sites.txt", Body(WebList()));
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

  ContentServerProcess server_{kRoadSites};
  TestHttpServer list_;
  TempDir settings_;
  ToolFolder tool_;
};

TEST_F(SiteListRoad, FromAFreshHistoryToAGatherWithOneFailingSite) {
  // Creating the list comes before -site, whose list does not exist yet.
  const ToolRunResult created = Run({"-site", "list.txt", "-createsitelist", "list.txt"});
  ASSERT_EQ(created.exitCode, 0) << created.out << created.err;
  EXPECT_TRUE(Has(created.out, "Site List written to list.txt.\r\n")) << created.out;
  EXPECT_TRUE(Has(created.out, "Saving history. Do not terminate until save completes.\r\nSaved.\r\n"));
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
  for (const char* line : {"Gathering sites...\r\n", "Gathering site [Alpha]\r\n", " Version: 12.\r\n",
                           "Gathered 2 sites.\r\n", "Parsing sites...\r\n", "Sites Parse completed.\r\n",
                           "Saving history. Do not terminate until save completes.\r\nSaved.\r\n"})
    EXPECT_TRUE(Has(gathered.out, line)) << line << "\n" << gathered.out;
  EXPECT_TRUE(Has(gathered.err, "ERROR: Execution Terminated.\r\n")) << gathered.err;
  EXPECT_TRUE(Has(gathered.err, Url("beta") + " - Reason: ")) << gathered.err;
  EXPECT_FALSE(Has(gathered.out, "Operation successfully completed."));
  // The two sites that were gathered are in the response and in the history.
  EXPECT_TRUE(fs::exists(tool_.Path("OstrelResponse")));
  EXPECT_EQ(SitesRows(), (Strings{"QXL Support|1|0|0|0", "WebUI Common|2|0|1|0", "Alpha|3|12|1|0",
                                  "Beta|4|0|1|0", "Gamma|5|5|1|0"}));

  // Beta left out: nothing to do for the others, and the run succeeds.
  SetFlags({{"Beta", "N"}});
  const ToolRunResult again = Run({"-site", "list.txt"});
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_TRUE(Has(again.out, " No updates since version 12.\r\n")) << again.out;
  EXPECT_TRUE(Has(again.out, "No sites gathered.\r\n")) << again.out;
  EXPECT_TRUE(Has(again.out, "Operation successfully completed.\r\n"));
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
  SetFlags({{"Alpha", "R"}});

  // Gamma leaves the web-console list, Delta joins it, the masthead is taken away.
  list_.Route("/webui/sites.txt",
              Body("[common]\r\nAlpha=" + Url("alpha") + "\r\nBeta=" + Url("beta") + "\r\nDelta=" + Url("delta") + "\r\n"));
  fs::remove(masthead);
  const ToolRunResult again = Run({"-createsitelist", "list.txt", "-othersites", "other", "-v"});
  ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
  for (const char* line : {"WebUI Site [Delta] added.\r\n", "1 WebUI sites added.\r\n",
                           "WebUI Site [Gamma] removed.\r\n", "Other site [Enterprise] removed.\r\n",
                           "0 other sites.\r\n"})
    EXPECT_TRUE(Has(again.out, line)) << line << "\n" << again.out;
  const std::string second = ReadWholeFile(tool_.Path("list.txt"));
  EXPECT_TRUE(Has(second, "R::Alpha::" + Url("alpha") + "\r\n")) << second;
  EXPECT_TRUE(Has(second, "N::Delta::" + Url("delta") + "\r\n")) << second;
  EXPECT_TRUE(Has(ReadWholeFile(tool_.Path("list.txt.bak")), "R::Alpha::"));
  // The removed sites leave the history.
  const Strings rows = SitesRows();
  for (const std::string& row : rows) {
    EXPECT_FALSE(Has(row, "Gamma")) << row;
    EXPECT_FALSE(Has(row, "Enterprise")) << row;
  }
}

TEST_F(SiteListRoad, TheHistoryMustBeUsable) {
  const struct {
    const char* name;
    const char* setup;  // SQL run on a new Ostrel.db first; none when empty
    Strings arguments;
    int exitCode;
    std::string out;
    std::string err;
  } kCases[] = {
      {"-site before any site list", "", {"-site", "list.txt"}, 2, "",
       "ERROR: Ostrel requires you to create site list on this machine.\r\n"},
      {"a later schema version", "create table CONFIG ( key TEXT, value TEXT ); insert into CONFIG values ('DBVer', '5');",
       {"-createsitelist", "list.txt"}, 1, "",
       "ERROR: History initialization error: Ostrel tool expects history database of version '4' but the database "
       "version is '5'. Ostrel Tool will now exit.\r\nPlease delete .db files and try again from creating site list.\r\n"},
      {"schema 3 is upgraded",
       "create table CONFIG ( key TEXT, value TEXT ); insert into CONFIG values ('DBVer', '3');"
       "create table SITES ( URL TEXT NOT NULL PRIMARY KEY, SITEID INTEGER NOT NULL, SiteName TEXT, Version INTEGER, "
       "GatherDate TEXT, WebUISite INTEGER );",
       {"-createsitelist", "list.txt"}, 0, "Begin DB Upgrade.\r\nDB Upgrade completed.\r\n", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ToolFolder tool;
    if (*c.setup) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(tool.Path("Ostrel.db").c_str(), &db), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(db, c.setup, nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    }
    Strings arguments = c.arguments;
    arguments.push_back("-no-usehttps");
    const ToolRunResult run = tool.Run(arguments, "OstrelTool");
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, c.out)) << run.out;
    EXPECT_TRUE(Has(run.err, c.err)) << run.err;
  }
}

}  // namespace
