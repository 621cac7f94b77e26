#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ContentServerProcess.h"
#include "foundation/Cancellation.h"
#include "platform/FileLocation.h"
#include "platform/ProxyConfiguration.h"
#include "tool/ExchangeOperation.h"
#include "tool/Options.h"
#include "tool/SiteGatherer.h"
#include "tool/ToolExceptions.h"

namespace fs = std::filesystem;

namespace {

class RecordingProgress : public ProgressReceiver {
 public:
  void Progress(double fraction) override { seen.push_back(fraction); }
  std::vector<double> seen;
};

struct GatherRun {
  TempDir dir;
  std::string work = dir / "work";
  std::string temp = dir / "temp";
  int port = 0;
  HTTPSConfig https;
  ServerProxyInfo proxy;
  ThreadInterruptor interruptor;
  RecordingProgress progress;
  GatherFailureList failures;
  std::int32_t gathered = 0;
  std::uint32_t timeoutSeconds = 0;
  std::string console;

  GatherRun() {
    fs::create_directories(work);
    fs::create_directories(temp);
    https.httpsMode = 0;
  }
  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/cgi-bin/qxgather/" + name;
  }
  SiteEntry& Add(SiteMap& map, const std::string& name, const char* flag, std::int32_t version, bool force = false) {
    SiteEntry entry;
    entry.Name.Assign(ViewRange(name));
    entry.Flag.Assign(CStringRange(flag));
    entry.Version = version;
    entry.ForceFullGather = force;
    return map.insert_or_assign(AutoUString<UTF8>(Url(name)), entry).first->second;
  }
  void Gather(SiteMap& map, bool verbose, const NullOr<FileLocation>& siteFiles = NullOr<FileLocation>()) {
    testing::internal::CaptureStdout();
    try {
      GatherSiteMap(map, gathered, failures, timeoutSeconds, verbose, false, progress, interruptor, proxy, https, siteFiles,
                    NullOr<FileLocation>(FileLocation(temp)), FileLocation(work));
    } catch (...) {
      console = testing::internal::GetCapturedStdout();
      throw;
    }
    console = testing::internal::GetCapturedStdout();
  }
};

bool Requested(const ContentServerProcess& server, const std::string& fragment) {
  for (const std::string& line : server.RequestLines()) {
    if (line.find(fragment) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

TEST(SiteGatherer, ArchiveNameIsTheBzip2CrcOfTheAddress) {
  // CRC-32/BZIP2 of "123456789" is 0xFC891918.
  EXPECT_EQ(SiteArchiveName(LiteralRange("123456789")), AutoUString<UTF8>("archive_4236843288"));
  EXPECT_EQ(SiteArchiveName(LiteralRange("http://a.invalid/s")), AutoUString<UTF8>("archive_3303996962"));
}

TEST(SiteGatherer, LoopGathersOnlyGatherFlagsAndReportsEveryEntry) {
  ContentServerProcess server(R"({"sites": [
    {"path": "/cgi-bin/qxgather/a", "version": 7, "files": {"f.txt": "a"}},
    {"path": "/cgi-bin/qxgather/d", "version": 7},
    {"path": "/cgi-bin/qxgather/n", "version": 7},
    {"path": "/cgi-bin/qxgather/q", "version": 5, "files": {"q.txt": "q"}},
    {"path": "/cgi-bin/qxgather/z", "version": 0}]})");
  GatherRun run;
  run.port = server.Port();
  SiteMap map;
  run.Add(map, "a", "A", 3);
  run.Add(map, "d", "D", 3);
  run.Add(map, "n", "N", 3);
  SiteEntry& forced = run.Add(map, "q", "G", 5, true);
  SiteEntry& forcedEmpty = run.Add(map, "z", "A", 5, true);
  run.Gather(map, false);

  EXPECT_TRUE(run.failures.empty());
  EXPECT_EQ(run.progress.seen, (std::vector<double>{0.2, 0.4, 0.6, 0.8, 1.0}));
  EXPECT_FALSE(Requested(server, "/cgi-bin/qxgather/d\"") || Requested(server, "/cgi-bin/qxgather/n\""));
  EXPECT_NE(run.console.find(" Update found, new version: 7."), std::string::npos) << run.console;
  EXPECT_EQ(forced.Version, 5);
  EXPECT_TRUE(forced.Gathered);
  EXPECT_FALSE(forced.GatherDate.IsNull());
  EXPECT_NE(run.console.find(" Forced to gather. Gathered version: 5."), std::string::npos) << run.console;
  // A forced gather that the server answers with nothing still counts, with version 0.
  EXPECT_EQ(forcedEmpty.Version, 0);
  EXPECT_TRUE(forcedEmpty.Gathered);
  EXPECT_NE(run.console.find(" Forced to gather. Gathered version: 0."), std::string::npos) << run.console;
  EXPECT_EQ(run.gathered, 3);
  EXPECT_TRUE(Requested(server, "\"x_morvex_client_site_version\": \"0\""));
  EXPECT_TRUE(fs::exists(run.work + "/" + SiteArchiveName(ViewRange(run.Url("q"))).Str()));
  EXPECT_FALSE(fs::exists(run.work + "/" + SiteArchiveName(ViewRange(run.Url("z"))).Str()));
}

TEST(SiteGatherer, VerboseMessagesAndSizeNotices) {
  ContentServerProcess server(R"({"sites": [
    {"path": "/cgi-bin/qxgather/empty", "version": 0},
    {"path": "/cgi-bin/qxgather/current", "version": 6, "files": {"c.txt": "c"}},
    {"path": "/cgi-bin/qxgather/gone", "version": 1, "fault": "404"},
    {"path": "/cgi-bin/qxgather/many", "version": 2, "client_entries": 1001},
    {"path": "/cgi-bin/qxgather/huge", "version": 2, "client_entries": 2000, "client_entry_size": 209716},
    {"path": "/cgi-bin/qxgather/quiet", "version": 2, "client_entries": 600, "client_entry_size": 87381}]})");
  GatherRun run;
  run.port = server.Port();
  SiteMap map;
  for (const char* name : {"empty", "gone", "many", "huge", "quiet"}) run.Add(map, name, "A", 0);
  run.Add(map, "current", "A", 6);  // the server answers a held version with nothing
  run.Gather(map, true);
  EXPECT_NE(run.console.find("No contents returned for site [empty]."), std::string::npos) << run.console;
  EXPECT_EQ(run.console.find("No contents returned for site [current]."), std::string::npos) << run.console;
  EXPECT_TRUE(Requested(server, "\"x_morvex_client_site_version\": \"6\""));
  EXPECT_NE(run.console.find("Gather failed for " + run.Url("gone") + " - Unexpected HTTP response: 404"),
            std::string::npos)
      << run.console;
  ASSERT_EQ(run.failures.size(), 1u);
  EXPECT_EQ(run.failures[0].Str().rfind(run.Url("gone") + " - Reason: ", 0), 0u);
  EXPECT_EQ(run.failures[0].Str().substr(run.failures[0].Length() - 3), ".\r\n");
  const std::string files = " This site contains more than 1,000 files.";
  const std::string large = " This site is larger than 350MB.";
  const std::string medium = " This site is larger than 100MB.";
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = run.console.find(text); at != std::string::npos; at = run.console.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(files), 1u) << run.console;
  EXPECT_EQ(count(large), 1u) << run.console;
  EXPECT_EQ(count(medium), 0u) << run.console;
}

TEST(SiteGatherer, SiteFilesFolderNeedsAValidSiteName) {
  ContentServerProcess server(R"({"sites": [{"path": "/cgi-bin/qxgather/s", "version": 4, "files": {"f.txt": "x"}}]})");
  GatherRun run;
  run.port = server.Port();
  const std::string siteFiles = run.dir / "sites";
  fs::create_directories(siteFiles + "/good");
  WriteWholeFile(siteFiles + "/keep.txt", "must stay");
  WriteWholeFile(siteFiles + "/good/stale.txt", "from an earlier run");
  for (const char* name : {"", "..", "a/b", "good"}) {
    SCOPED_TRACE(name);
    SiteMap map;
    run.failures.clear();
    SiteEntry& entry = run.Add(map, "s", "A", 0);
    entry.Name.Assign(CStringRange(name));
    run.Gather(map, false, NullOr<FileLocation>(FileLocation(siteFiles)));
    EXPECT_EQ(run.failures.size(), std::string(name) == "good" ? 0u : 1u);
    EXPECT_EQ(ReadWholeFile(siteFiles + "/keep.txt"), "must stay");
  }
  EXPECT_TRUE(fs::exists(siteFiles + "/good/f.txt"));
  EXPECT_TRUE(fs::exists(siteFiles + "/good/__sdirlist"));
  EXPECT_FALSE(fs::exists(siteFiles + "/good/stale.txt"));
}

TEST(SiteGatherer, StopRequestFailsTheSiteThenEndsTheLoop) {
  ContentServerProcess server(R"({"sites": [{"path": "/cgi-bin/qxgather/s", "version": 4}]})");
  GatherRun run;
  run.port = server.Port();
  SiteMap map;
  run.Add(map, "s", "A", 0);
  run.Add(map, "t", "A", 0);
  run.interruptor.RequestStop();
  EXPECT_THROW(run.Gather(map, false), StopRequest);
  EXPECT_EQ(run.failures.size(), 1u);
  EXPECT_EQ(run.progress.seen, (std::vector<double>{0.5}));
}

TEST(SiteGatherer, StalledServerFailsTheSiteAfterTheTimeout) {
  ContentServerProcess server(R"({"sites": [{"path": "/cgi-bin/qxgather/s", "version": 4, "fault": "stall"},
                                           {"path": "/cgi-bin/qxgather/t", "version": 4}]})");
  GatherRun run;
  run.port = server.Port();
  run.timeoutSeconds = 1;
  SiteMap map;
  run.Add(map, "s", "A", 0);
  run.Add(map, "t", "A", 0);
  run.Gather(map, false);
  ASSERT_EQ(run.failures.size(), 1u);
  EXPECT_EQ(run.failures[0].Str().rfind(run.Url("s") + " - Reason: ", 0), 0u);
  EXPECT_EQ(run.gathered, 1);
}

TEST(SiteGatherer, OptionsCarryTheTimeoutsAndTheTrustOfTheCommandLine) {
  const struct {
    const char* name;
    std::uint32_t timeoutSeconds;
    std::int64_t connect;  // microseconds
    std::int64_t stall;
  } kTimeouts[] = {
      {"no -timeout keeps the defaults", 0, HttpRequestOptions().connectTimeout, HttpRequestOptions().stallTimeout},
      {"a short time-out bounds both", 7, 7000000, 7000000},
      {"at the cap", 300, 300000000, 300000000},
      {"the connect time-out is capped, the stall time-out is not", 1000, 300000000, 1000000000},
  };
  ThreadInterruptor interruptor;
  ServerProxyInfo proxy;
  for (const auto& c : kTimeouts) {
    SCOPED_TRACE(c.name);
    HTTPSConfig https;
    const HttpRequestOptions options = GatherOptions(https, interruptor, proxy, c.timeoutSeconds, false, false);
    EXPECT_EQ(options.connectTimeout, c.connect);
    EXPECT_EQ(options.stallTimeout, c.stall);
    EXPECT_EQ(options.userAgent, AutoUString<UTF8>("VeraVerozoZarazid 11.0.7.61"));
  }

  // Peer verification stays on whether or not a CA bundle is given; only a given one is used.
  for (const bool withBundle : {false, true}) {
    SCOPED_TRACE(withBundle ? "with a CA bundle" : "without a CA bundle");
    HTTPSConfig https;
    https.httpsMode = 1;
    if (withBundle) https.caBundle = FileLocation(LiteralRange("/some/ca-bundle.crt"));
    const HttpRequestOptions options = GatherOptions(https, interruptor, proxy, 0, false, false);
    EXPECT_TRUE(options.verifyPeer);
    EXPECT_TRUE(options.verifyHost);
    EXPECT_EQ(options.httpsMode, 1);
    ASSERT_EQ(options.caFile.has_value(), withBundle);
    if (withBundle) {
      EXPECT_EQ(options.caFile->Text().Str(), "/some/ca-bundle.crt");
    }
  }
}

TEST(SiteGatherer, FailureReportListsTheFirstTen) {
  GatherFailureList failures;
  EXPECT_NO_THROW(ThrowIfGatherFailures(failures));
  for (int i = 0; i < 12; ++i) failures.push_back(AutoUString<UTF8>(ViewRange("f" + std::to_string(i) + ";")));
  try {
    ThrowIfGatherFailures(failures);
    FAIL();
  } catch (const GatherRequestCompletedWithFailures& error) {
    EXPECT_EQ(error.Text().Str(),
              "The ostrel request file was exchanged for an ostrel response file, but it was not possible to gather "
              "one or more sites, including: \r\n\r\nf0;f1;f2;f3;f4;f5;f6;f7;f8;f9;");
  }
}
