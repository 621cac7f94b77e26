/*
 * Tests the tool's -remotedir mode, which writes an "ostrel" folder on a medium holding a request
 * built from the server database's site tables, a copy of the tool, and its companion files. The
 * helpers fill the shared ServerDatabase with site rows, build the expected server OS text from
 * uname, and place companion files in a ToolFolder. Each test runs the tool and checks the request
 * against the fixture created_request.xml with {ServerOs} filled in, or checks warnings, the debug
 * log and exit codes. All tests use one database instance, so several clear the site tables first
 * or afterwards.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/ServerDatabase.h"
#include "support/TempDir.h"
#include "support/TestPKI.h"
#include "tool/CreateRequest.h"
#include "tool/ToolRunner.h"

namespace fs = std::filesystem;

namespace {

// One fetch_sites row; the columns not named stay NULL.
std::string FetchSitesRow(int siteId, const std::string& name, const std::string& url, int version) {
  // Name and URL go between single quotes as they stand, and the numbers are written bare, so a
  // negative ID like -4 is still valid SQL.
  return "INSERT INTO test_fetch_sites (siteid, name, url, version) VALUES (" + std::to_string(siteId) + ", '" + name +
         "', '" + url + "', " + std::to_string(version) + ");";
}

// What the server's sites look like: content sites, the action site, and the kinds the request
// leaves out (the repository site, a negative ID, a custom site of ID 0).
void FillServerSites(const ServerDatabase& server) {
  // The fixture created_request.xml holds what the tool makes of exactly these rows; changing a
  // row here means changing the fixture too.
  server.Execute(
      FetchSitesRow(3, "Patches", "http://sync.example.invalid/cgi-bin/qxgather/patches", 41) +
      FetchSitesRow(1, "ActionSite", "http://server.example.invalid:52311/cgi-bin/qxgather.exe/actionsite", 77) +
      FetchSitesRow(5, "Repository", "http://server.example.invalid:52311/cgi-bin/qxgather.exe/repositorysite", 2) +
      FetchSitesRow(-4, "Operator", "http://server.example.invalid:52311/cgi-bin/qxgather.exe/opsite4", 3) +
      FetchSitesRow(0, "My Tools", "http://server.example.invalid:52311/cgi-bin/qxgather.exe/CustomSite_My_Tools", 6) +
      FetchSitesRow(12, "Updates", "https://updates.example.invalid/cgi-bin/qxgather/updates", 0) +
      // A later site of the same address: its version counts.
      FetchSitesRow(9, "Patches again", "http://sync.example.invalid/cgi-bin/qxgather/patches", 42) +
      "INSERT INTO webui_sites (id, url, name, version, isdeleted) VALUES"
      " (1, 'http://webui.example.invalid/common?a=1&b=2', 'Common', 5, 0),"
      " (2, 'http://webui.example.invalid/gone', 'Gone', 6, 1);");
}

// The kernel's numbers and machine, as the request names the server's system.
std::string ExpectedServerOs() {
  struct utsname name {};
  EXPECT_EQ(uname(&name), 0);
  // A release with fewer than three numbers keeps "0" for the missing ones.
  std::string numbers[3] = {"0", "0", "0"};
  const std::string release = name.release;
  std::size_t at = 0;
  // Takes up to three leading runs of digits separated by dots. For example, "6.8.0-45-generic"
  // gives 6, 8 and 0, and the result is "WINVER 6.8.0 x86_64" on such a machine.
  for (int i = 0; i < 3 && at < release.size() && std::isdigit(static_cast<unsigned char>(release[at])); ++i) {
    std::size_t end = at;
    while (end < release.size() && std::isdigit(static_cast<unsigned char>(release[end]))) ++end;
    // The round trip through stoul drops leading zeros, so "06" becomes "6".
    numbers[i] = std::to_string(std::stoul(release.substr(at, end - at)));
    // Stops at the first character after a number that is not a dot. For example, "5.15-rc1" gives
    // 5.15.0.
    if (end >= release.size() || release[end] != '.') break;
    at = end + 1;
  }
  return "WINVER " + numbers[0] + "." + numbers[1] + "." + numbers[2] + " " + name.machine;
}

// Replaces only the first occurrence of key; if key is absent, the text comes back unchanged.
std::string Replaced(std::string text, const std::string& key, const std::string& value) {
  const std::size_t at = text.find(key);
  if (at != std::string::npos) text.replace(at, key.size(), value);
  return text;
}

// A trust file as an operator installs it: a root certificate with its role.
std::string TrustFile() {
  // The role line comes first and the root certificate's PEM follows, and tests compare the copy
  // on the medium with this same text.
  return "ostrel-role: SHA256Root\n" + TestPKI::Instance().Read("root-sha256.pem");
}

// The companion files a tool's folder may carry.
void AddCompanionSources(const ToolFolder& tool) {
  WriteWholeFile(tool.Path("ostrel-trust.pem"), TrustFile());
  fs::create_directories(tool.Path("Reference"));
  // The bundle sits under Reference here, but the tests expect it at the top of the request folder
  // as ca-bundle.crt.
  WriteWholeFile(tool.Path("Reference/ca-bundle.crt"), "-----BEGIN CERTIFICATE-----\nbundle\n");
  fs::create_directories(tool.Path("FIPSModules/x86"));
  WriteWholeFile(tool.Path("FIPSModules/x86/fips.so"), "module bytes");
  WriteWholeFile(tool.Path("FIPSModules/x86/fipsmodule.cnf"), "[fips_sect]\nactivate = 1\n");
}

bool SameFileBytes(const std::string& a, const std::string& b) {
  // The sizes are compared first, so files of different lengths are never read.
  return fs::file_size(a) == fs::file_size(b) && ReadWholeFile(a) == ReadWholeFile(b);
}

// An unchanged inode after a second run shows that the copy on the medium was not replaced by a
// new file.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

}  // namespace

TEST(CreateRequest, RemoteDirWritesTheServersSitesAndFactsAndTheCompanionFiles) {
  const ServerDatabase& server = ServerDatabase::Instance();
  FillServerSites(server);
  ToolFolder tool;
  AddCompanionSources(tool);
  TempDir medium;
  const ToolRunResult run = tool.Run({"-remotedir", medium.Path().string()});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Operation successfully completed."), std::string::npos) << run.out;

  // TempDir's operator/ gives a path, which is turned into a string here.
  const std::string folder = medium / "ostrel";
  EXPECT_EQ(ReadWholeFile(folder + "/OstrelRequest.xml"),
            Replaced(ReadFixture("tool/created_request.xml"), "{ServerOs}", ExpectedServerOs()));
  EXPECT_TRUE(SameFileBytes(folder + "/OstrelTool", tool.ToolPath()));
  EXPECT_NE(fs::status(folder + "/OstrelTool").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(ReadWholeFile(folder + "/ca-bundle.crt"), ReadWholeFile(tool.Path("Reference/ca-bundle.crt")));
  // The copy of the tool trusts what the tool trusts here.
  EXPECT_EQ(ReadWholeFile(folder + "/ostrel-trust.pem"), TrustFile());
  EXPECT_EQ(ReadWholeFile(folder + "/FIPSModules/x86/fips.so"), "module bytes");
  EXPECT_EQ(ReadWholeFile(folder + "/FIPSModules/x86/fipsmodule.cnf"), "[fips_sect]\nactivate = 1\n");
  // Nothing but the request and its companions: no temporary file is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
  // The five entries are the request, OstrelTool, ca-bundle.crt, ostrel-trust.pem and the
  // FIPSModules folder.
  EXPECT_EQ(entries, 5u);
}

TEST(CreateRequest, ASecondRunRewritesTheRequestKeepsTheCompanionsOnTheMediumAndCopiesMissingOnes) {
  const ServerDatabase& server = ServerDatabase::Instance();
  FillServerSites(server);
  ToolFolder tool;
  AddCompanionSources(tool);
  TempDir medium;
  ASSERT_EQ(tool.Run({"-remotedir", medium.Path().string()}).exitCode, 0);
  const std::string folder = medium / "ostrel";
  // Recorded so the second run can be checked for leaving the program copy in place.
  const ino_t program = InodeOf(folder + "/OstrelTool");
  // The operator added a proxy's certificate to the bundle on the medium, and lost a FIPS file and
  // the trust file.
  const std::string edited = ReadWholeFile(folder + "/ca-bundle.crt") + "-----BEGIN CERTIFICATE-----\nproxy\n";
  WriteWholeFile(folder + "/ca-bundle.crt", edited);
  fs::remove(folder + "/FIPSModules/x86/fipsmodule.cnf");
  fs::remove(folder + "/ostrel-trust.pem");

  // The server now holds no site at all: the request shrinks to empty lists.
  server.Execute("DELETE FROM test_fetch_sites; DELETE FROM webui_sites;");
  const ToolRunResult run = tool.Run({"-remotedir", medium.Path().string()});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::string request = ReadWholeFile(folder + "/OstrelRequest.xml");
  // With no rows, both lists are written as open and close tags with nothing between them, and
  // they end the request.
  EXPECT_NE(request.find("\t<Sites></Sites>\n\t<WebUISites></WebUISites>\n</OstrelRequest>\n"), std::string::npos) << request;
  EXPECT_EQ(request.find("<Site>"), std::string::npos) << request;
  EXPECT_EQ(InodeOf(folder + "/OstrelTool"), program);
  // An existing bundle on the medium is kept as the operator edited it and is not overwritten from
  // the tool's folder.
  EXPECT_EQ(ReadWholeFile(folder + "/ca-bundle.crt"), edited);
  // Companions missing from the medium are copied again with the tool's current bytes.
  EXPECT_EQ(ReadWholeFile(folder + "/ostrel-trust.pem"), TrustFile());
  EXPECT_EQ(ReadWholeFile(folder + "/FIPSModules/x86/fipsmodule.cnf"), "[fips_sect]\nactivate = 1\n");
}

TEST(CreateRequest, SiteRowsTheExchangeCannotUseAreLeftOutAndNamed) {
  const ServerDatabase& server = ServerDatabase::Instance();
  server.Execute("DELETE FROM test_fetch_sites; DELETE FROM webui_sites;");
  // The server's column may hold longer addresses than the 256 characters the tool reads.
  server.Execute("ALTER TABLE test_fetch_sites ALTER COLUMN url TYPE text; "
                 "ALTER TABLE webui_sites ALTER COLUMN url TYPE text;");
  FillServerSites(server);
  // This expression makes 28 characters of prefix plus 300 'a's, which is 328 characters and past
  // the 256 the tool reads.
  const std::string longUrl = "'http://long.example.invalid/' || repeat('a', 300)";
  const struct {
    int id;
    const char* name;
    // The expression is placed in the INSERT unquoted, so SQL functions like chr() and repeat()
    // run in the server.
    std::string url;  // an SQL expression
    int version;
    const char* reason;
  } kCases[] = {
      {21, "Control", "'http://ctl.example.invalid/a' || chr(1) || 'b'", 3,
       "its address holds the control byte 0x01"},
      {22, "Line break", "'http://lf.example.invalid/a' || chr(10) || 'b'", 3, "its address holds a line break"},
      {23, "Return", "'http://cr.example.invalid/a' || chr(13)", 3, "its address holds a line break"},
      {24, "Long", longUrl, 3, "its address is longer than the 256 characters the tool reads"},
      {25, "Negative", "'http://neg.example.invalid/x'", -5, "its version -5 is negative"},
      {26, "Empty", "''", 3, "its address is empty"},
  };
  std::string rows;
  for (const auto& c : kCases) {
    rows += "INSERT INTO test_fetch_sites (siteid, name, url, version) VALUES (" + std::to_string(c.id) + ", '" +
            c.name + "', " + c.url + ", " + std::to_string(c.version) + ");";
  }
  // A tab in the web-console address is reported as the control byte 0x09, while chr(10) and
  // chr(13) above are reported as line breaks.
  rows += "INSERT INTO webui_sites (id, url, name, version, isdeleted) VALUES (7, 'http://webui.example.invalid/t' || "
          "chr(9) || 'x', 'Tabbed', 2, 0), (8, " + longUrl + ", 'Long console', 2, 0);";
  server.Execute(rows);
  ToolFolder tool;
  TempDir medium;
  const ToolRunResult run = tool.Run({"-remotedir", medium.Path().string()});
  // The rows are cleared before any assertion can return, so the bad rows never reach later tests.
  server.Execute("DELETE FROM test_fetch_sites; DELETE FROM webui_sites;");
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(run.out.find(std::string("Warning: The site ") + c.name + " (ID " + std::to_string(c.id) +
                           ") is left out of the request: " + c.reason + ".\n"),
              std::string::npos)
        << run.out;
  }
  EXPECT_NE(run.out.find("Warning: The web-console site Tabbed (ID 7) is left out of the request: its address holds "
                         "the control byte 0x09.\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Warning: The web-console site Long console (ID 8) is left out of the request: its address "
                         "is longer than the 256 characters the tool reads.\n"),
            std::string::npos)
      << run.out;
  // The rest of the request is exactly what the good rows give.
  EXPECT_EQ(ReadWholeFile(medium / "ostrel/OstrelRequest.xml"),
            Replaced(ReadFixture("tool/created_request.xml"), "{ServerOs}", ExpectedServerOs()));
}

TEST(CreateRequest, ABareRelativeFolderIsMadeInTheWorkingFolder) {
  ServerDatabase::Instance();
  ToolFolder tool;
  // The working folder of the run is the tool's folder; "out" does not exist yet.
  const ToolRunResult run = tool.Run({"-remotedir", "out"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(fs::exists(tool.Path("out/ostrel/OstrelRequest.xml")));
  EXPECT_TRUE(fs::exists(tool.Path("out/ostrel/OstrelTool")));
}

TEST(CreateRequest, CompanionsTheToolsFolderLacksAreNotCopied) {
  ServerDatabase::Instance();
  ToolFolder tool;
  TempDir medium;
  // A relative folder is taken from the working folder, the tool's.
  fs::create_directories(tool.Path("usb"));
  // -debug makes the run write OstrelDebugOut.txt, which is checked below.
  const ToolRunResult run = tool.Run({"-remotedir", "usb", "-debug"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::string folder = tool.Path("usb/ostrel");
  EXPECT_TRUE(fs::exists(folder + "/OstrelRequest.xml"));
  EXPECT_TRUE(fs::exists(folder + "/OstrelTool"));
  EXPECT_FALSE(fs::exists(folder + "/ca-bundle.crt"));
  EXPECT_FALSE(fs::exists(folder + "/ostrel-trust.pem"));
  EXPECT_FALSE(fs::exists(folder + "/FIPSModules"));
  // The debug log names what was not there to copy.
  const std::string debug = ReadWholeFile(tool.Path("OstrelDebugOut.txt"));
  // Each companion is named by its source path in the tool's folder, and the FIPS folder is named
  // as a folder rather than as its files.
  for (const std::string& missing :
       {tool.Path("Reference/ca-bundle.crt"), tool.Path("ostrel-trust.pem"), tool.Path("FIPSModules/x86")})
    EXPECT_NE(debug.find("Not copied beside the request, the tool's folder lacks " + missing), std::string::npos)
        << missing << "\n" << debug;
}

TEST(CreateRequest, AFailureLeavesNoRequestBehind) {
  const struct {
    const char* what;
    const char* sql;
    const char* message;
  } kCases[] = {
      {"unusable database", "UPDATE dbinfo SET version = 'Vavevudave 10.5';", "ERROR: Execution Terminated."},
      {"sites cannot be read", "DROP FUNCTION fetch_sites(smallint);", "fetch_sites"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const ServerDatabase& server = ServerDatabase::Instance();
    // Each case starts from a known dbinfo row and then breaks one thing with c.sql.
    server.Execute("DELETE FROM dbinfo; INSERT INTO dbinfo VALUES ('Vavevudave 11.113', '2024-03-01 08:30:00');");
    server.Execute(c.sql);
    ToolFolder tool;
    TempDir medium;
    const ToolRunResult run = tool.Run({"-remotedir", medium.Path().string()});
    // Both failures end with exit code 1, and the message on standard error tells them apart.
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Nothing is made on the medium before the request can be written.
    EXPECT_FALSE(fs::exists(medium / "ostrel"));
  }
}

// Checks the tool's own description against the uname-based expectation built above.
TEST(CreateRequest, ServerOsNamesTheKernelAndMachine) { EXPECT_EQ(ServerOsDescription().Str(), ExpectedServerOs()); }
