/*
 * Exercises the site gatherer against a local content server process that is configured by JSON.
 * Each test builds a SiteMap keyed by gather URL and runs GatherSiteMap through a GatherRun. It
 * then checks the failure list, the progress fractions, the captured console text, the server's
 * request log and the archives or site folders left in the work folder. GatherRun holds all the
 * state a gather writes into, so one run can serve one or more Gather calls. The HostileServer
 * tests make the server misbehave, some under GatherLimits installed by ScopedGatherLimits, and
 * expect one failure for that site with nothing left behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ContentServerProcess.h"
#include "foundation/Cancellation.h"
#include "history/OTSiteMapHolder.h"
#include "platform/FileLocation.h"
#include "platform/FreeSpaceReserve.h"
#include "platform/ProxyConfiguration.h"
#include "platform/SysCalls.h"
#include "support/TestHttpServer.h"
#include "text/Archive.h"
#include "tool/ExchangeOperation.h"
#include "tool/Options.h"
#include "tool/SiteGatherer.h"
#include "tool/ToolExceptions.h"

namespace fs = std::filesystem;

namespace {

// Keeps every fraction in call order so a test can compare the whole sequence; five map entries,
// for example, give 0.2, 0.4, 0.6, 0.8, 1.0.
class RecordingProgress : public ProgressReceiver {
 public:
  void Progress(double fraction) override { seen.push_back(fraction); }
  std::vector<double> seen;
};

// Each run gets its own temporary directory with a work folder, where finished archives land, and
// a temp folder, which tests expect to be empty after a run. port must be set from the server
// before Url or Add is called, since Url writes it into every map key.
struct GatherRun {
  TempDir dir;
  // These initializers read dir, so dir must stay declared above work and temp.
  std::string work = dir / "work";
  std::string temp = dir / "temp";
  int port = 0;
  HTTPSConfig https;
  ServerProxyInfo proxy;
  ThreadInterruptor interruptor;
  RecordingProgress progress;
  GatherFailureList failures;
  // Passed by reference to GatherSiteMap, so it counts gathered sites across every Gather call
  // made on this run.
  std::int32_t gathered = 0;
  // Zero stands for no -timeout; GatherOptions then keeps the HttpRequestOptions defaults, as the
  // options test checks.
  std::uint32_t timeoutSeconds = 0;
  std::string console;

  GatherRun() {
    fs::create_directories(work);
    fs::create_directories(temp);
    // Mode 0 is the one the redirect test describes as -no-usehttps; tests that need another mode
    // overwrite it after construction.
    https.httpsMode = 0;
  }
  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/cgi-bin/qxgather/" + name;
  }
  // The key is the full URL, so adding the same name twice replaces the earlier entry. The
  // reference returned is to the stored entry, not the local copy, so later checks see the
  // Version, Gathered and GatherDate that the gather wrote.
  SiteEntry& Add(SiteMap& map, const std::string& name, const char* flag, std::int32_t version, bool force = false) {
    SiteEntry entry;
    entry.Name.Assign(ViewRange(name));
    entry.Flag.Assign(CStringRange(flag));
    entry.Version = version;
    entry.ForceFullGather = force;
    return map.insert_or_assign(CompactText(ViewRange(Url(name))), entry).first->second;
  }
  // stdout is captured around the call so console holds the gather's messages. On an exception the
  // capture is still collected before rethrowing; otherwise the capture would stay open and the
  // next CaptureStdout would be refused.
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

// Plain substring match over the logged request lines. A fragment ending in a quote, such as
// /cgi-bin/qxgather/d", matches only where the path ends there, not longer paths that begin with
// it.
bool Requested(const ContentServerProcess& server, const std::string& fragment) {
  for (const std::string& line : server.RequestLines()) {
    if (line.find(fragment) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// The name is "archive_" followed by the CRC in unsigned decimal, so 0xFC891918 becomes
// archive_4236843288; the second case pins the form for a URL.
TEST(SiteGatherer, ArchiveNameIsTheBzip2CrcOfTheAddress) {
  // CRC-32/BZIP2 of "123456789" is 0xFC891918.
  EXPECT_EQ(SiteArchiveName(LiteralRange("123456789")), AutoUString<UTF8>("archive_4236843288"));
  EXPECT_EQ(SiteArchiveName(LiteralRange("http://a.invalid/s")), AutoUString<UTF8>("archive_3303996962"));
}

// Flags A, D, N, G and A: only a and the two forced entries are requested, while d and n are
// skipped yet still counted in progress. gathered ends at 2, from a (held 3, server 7) and the
// forced q; z returns nothing.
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
  // Held version 5 equals the server's, so only ForceFullGather makes this entry gather; it must
  // keep version 5 while being marked gathered with a date.
  SiteEntry& forced = run.Add(map, "q", "G", 5, true);
  SiteEntry& forcedEmpty = run.Add(map, "z", "A", 5, true);
  run.Gather(map, false);

  EXPECT_TRUE(run.failures.empty());
  // One step of 1/5 per entry, whether it was fetched, skipped by flag, or answered with nothing.
  EXPECT_EQ(run.progress.seen, (std::vector<double>{0.2, 0.4, 0.6, 0.8, 1.0}));
  EXPECT_FALSE(Requested(server, "/cgi-bin/qxgather/d\"") || Requested(server, "/cgi-bin/qxgather/n\""));
  EXPECT_NE(run.console.find(" Update found, new version: 7."), std::string::npos) << run.console;
  EXPECT_EQ(forced.Version, 5);
  EXPECT_TRUE(forced.Gathered);
  EXPECT_FALSE(forced.GatherDate.IsNull());
  EXPECT_NE(run.console.find(" Forced to gather. Gathered version: 5."), std::string::npos) << run.console;
  // A forced gather that the server answers with nothing changes nothing: the held version stays.
  EXPECT_EQ(forcedEmpty.Version, 5);
  EXPECT_FALSE(forcedEmpty.Gathered);
  EXPECT_TRUE(forcedEmpty.GatherDate.IsNull());
  EXPECT_NE(run.console.find(" No updates since version 5."), std::string::npos) << run.console;
  EXPECT_EQ(run.gathered, 2);
  // No entry holds version 0 (a, d and n hold 3; q and z hold 5), so a request carrying 0 can only
  // come from a forced gather, which asks from 0 rather than its held version.
  EXPECT_TRUE(Requested(server, "\"x_morvex_client_site_version\": \"0\""));
  // Only the forced site that returned files leaves an archive in the work folder; the empty
  // forced answer leaves none.
  EXPECT_TRUE(fs::exists(run.work + "/" + SiteArchiveName(ViewRange(run.Url("q"))).Str()));
  EXPECT_FALSE(fs::exists(run.work + "/" + SiteArchiveName(ViewRange(run.Url("z"))).Str()));
}

// Verbose run over sizes: many has 1,001 entries; huge has 2,000 × 209,716 = 419,432,000 bytes;
// quiet has 600 × 87,381 = 52,428,600 bytes. The counts expect one notice each for many and huge
// (the 350MB one, not also the files or 100MB one) and none for quiet.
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
  // The held version 6 is sent in the request, and the empty answer to it must not be reported as
  // "No contents returned", unlike the version 0 site.
  EXPECT_TRUE(Requested(server, "\"x_morvex_client_site_version\": \"6\""));
  EXPECT_NE(run.console.find("Gather failed for " + run.Url("gone") + " - Unexpected HTTP response: 404"),
            std::string::npos)
      << run.console;
  ASSERT_EQ(run.failures.size(), 1u);
  // A failure entry starts with the URL and " - Reason: " and ends with a period and CRLF, the
  // form ThrowIfGatherFailures joins.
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

// The site-files folder is chosen by SiteId 7 for every Name tried, including empty, ".." and a
// slash-bearing one. A stale file is rewritten before each pass to check the folder is cleared
// each time, while keep.txt beside it is untouched.
TEST(SiteGatherer, SiteFilesFolderIsNamedFromTheSiteIdNeverFromItsName) {
  ContentServerProcess server(R"({"sites": [{"path": "/cgi-bin/qxgather/s", "version": 4, "files": {"f.txt": "x"}}]})");
  GatherRun run;
  run.port = server.Port();
  const std::string siteFiles = run.dir / "sites";
  fs::create_directories(siteFiles + "/7");
  WriteWholeFile(siteFiles + "/keep.txt", "must stay");
  for (const char* name : {"good", "", "..", "a/b"}) {
    SCOPED_TRACE(name);
    WriteWholeFile(siteFiles + "/7/stale.txt", "from an earlier run");
    SiteMap map;
    run.failures.clear();
    SiteEntry& entry = run.Add(map, "s", "A", 0);
    entry.Name.Assign(CStringRange(name));
    entry.SiteId = 7;
    run.Gather(map, false, NullOr<FileLocation>(FileLocation(siteFiles)));
    EXPECT_TRUE(run.failures.empty());
    EXPECT_EQ(ReadWholeFile(siteFiles + "/keep.txt"), "must stay");
    EXPECT_TRUE(fs::exists(siteFiles + "/7/f.txt"));
    EXPECT_TRUE(fs::exists(siteFiles + "/7/__sdirlist"));
    EXPECT_FALSE(fs::exists(siteFiles + "/7/stale.txt"));
  }
  // A site without an ID is kept under the CRC of its URL.
  SiteMap map;
  SiteEntry& entry = run.Add(map, "s", "A", 0);
  entry.Name.Assign(LiteralRange(".."));
  run.Gather(map, false, NullOr<FileLocation>(FileLocation(siteFiles)));
  EXPECT_TRUE(run.failures.empty());
  // With no SiteId the folder comes from SiteFolderName; the test checks only its leading 'u' and
  // that the files landed inside it.
  const std::string byUrl = SiteFolderName(entry, ViewRange(run.Url("s"))).Str();
  EXPECT_EQ(byUrl[0], 'u');
  EXPECT_TRUE(fs::exists(siteFiles + "/" + byUrl + "/f.txt"));
}

// A stop requested before the gather still fails the first site (one failure, progress 0.5) and
// then surfaces as StopRequest, so the second site is neither reported nor fetched.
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

// With a one-second timeout the stalling site fails alone; the loop goes on and gathers t, so
// gathered is 1.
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

// timeoutSeconds becomes microseconds, so 7 s gives 7,000,000. The connect time-out stops at 300 s
// (300,000,000) while the stall time-out follows the value, so 1,000 s gives 1,000,000,000.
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

// An empty list throws nothing. With twelve failures only f0 to f9 follow the blank line, joined
// with nothing between them, and f10 and f11 are left out.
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

// Content servers that misbehave on purpose: every gather ends, within bounds, with a clear failure.
namespace {

// Installs limits for the test's gathers and takes them away again.
struct ScopedGatherLimits {
  // Default-constructed; each case then sets one field through its limit function before the
  // gather runs.
  GatherLimits limits;
  // Registers this object's address, so the limits apply only while this object lives.
  ScopedGatherLimits() { SetGatherLimits(&limits); }
  ~ScopedGatherLimits() {
    // Also resets the free-space reserve to 0, so a reserve set during the endless-body case does
    // not carry into later tests.
    SetGatherLimits(nullptr);
    SetFreeSpaceReserve(0);
  }
};

// Sums regular-file sizes under the folder recursively; used to check that a failed site leaves
// under 1 MiB in temp.
std::uintmax_t BytesUnder(const std::string& folder) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// Gives placeholder text for a missing index, so failure messages can stream entries 0 and 1 even
// when fewer exist.
std::string Failure(const GatherRun& run, std::size_t i) {
  return i < run.failures.size() ? run.failures[i].Str() : std::string("(no failure)");
}

}  // namespace

// A body that arrives too slowly must end at the one-second timeout as a reported time-out error,
// with nothing gathered.
TEST(HostileServer, TricklingBodyFailsWithTheTimeout) {
  ContentServerProcess server(R"({"sites": [{"path": "/cgi-bin/qxgather/s", "version": 4, "fault": "trickle"}]})");
  GatherRun run;
  run.port = server.Port();
  run.timeoutSeconds = 1;
  SiteMap map;
  run.Add(map, "s", "A", 0);
  run.Gather(map, false);
  ASSERT_EQ(run.failures.size(), 1u);
  EXPECT_NE(Failure(run, 0).find("HTTP Error 28: Timeout was reached"), std::string::npos) << Failure(run, 0);
  EXPECT_EQ(run.gathered, 0);
}

// Each case pairs the misbehaving site s with an ordinary site t under one limit. The limits are:
// a 20,000-entry list against a 1 MiB list cap, a 4 MiB bomb against a 1 MiB archive cap or ratio
// floor, and an endless body against a reserve leaving 24 MiB.
TEST(HostileServer, ExpansionAndFreeSpaceLimitsFailTheSiteAndLeaveNothingBehind) {
  const struct {
    const char* name;
    const char* site;
    void (*limit)(GatherLimits&, std::uint64_t free);
    const char* expected;
  } kCases[] = {
      {"directory list beyond its cap", R"("client_entries": 20000)",
       [](GatherLimits& l, std::uint64_t) { l.directoryListBytes = 1 << 20; }, "expands far beyond"},
      {"archive beyond the total", R"("fault": "bomb", "bomb_bytes": 4194304)",
       [](GatherLimits& l, std::uint64_t) { l.siteArchiveBytes = 1 << 20; }, "expands far beyond"},
      {"archive beyond the ratio", R"("fault": "bomb", "bomb_bytes": 4194304)",
       [](GatherLimits& l, std::uint64_t) { l.expansionRatioFloor = 1 << 20; }, "expands far beyond"},
      // Other writers on the volume only make the reserve bite sooner; the ordinary site is left
      // out of this case, as such a writer could make it fail too.
      {"endless body", R"("fault": "endless")",
       [](GatherLimits& l, std::uint64_t free) { l.freeSpaceReserve = free - (std::uint64_t{24} << 20); },
       "There is not enough space on the disk."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The endless case gathers only s, as the case's own comment explains.
    const bool endless = std::string(c.site).find("endless") != std::string::npos;
    ContentServerProcess server(std::string(R"({"sites": [{"path": "/cgi-bin/qxgather/s", "version": 4, )") + c.site +
                                R"(}, {"path": "/cgi-bin/qxgather/t", "version": 2, "files": {"ok.txt": "fine"}}]})");
    GatherRun run;
    run.port = server.Port();
    ScopedGatherLimits scoped;
    // Free space is read from the temp volume just before the gather; with 10 GiB available the
    // reserve becomes 10 GiB minus 24 MiB, so about 24 MiB may be written.
    c.limit(scoped.limits, std::filesystem::space(run.temp).available);
    SiteMap map;
    run.Add(map, "s", "A", 0);
    if (!endless) run.Add(map, "t", "A", 0);
    run.Gather(map, false);
    ASSERT_EQ(run.failures.size(), 1u) << Failure(run, 0) << Failure(run, 1);
    EXPECT_EQ(Failure(run, 0).rfind(run.Url("s") + " - Reason: ", 0), 0u) << Failure(run, 0);
    EXPECT_NE(Failure(run, 0).find(c.expected), std::string::npos) << Failure(run, 0);
    EXPECT_FALSE(fs::exists(run.work + "/" + SiteArchiveName(ViewRange(run.Url("s"))).Str()));
    // After the failure, whatever s had written to temp must have been removed, leaving less than
    // 1 MiB.
    EXPECT_LT(BytesUnder(run.temp), 1u << 20);
    // The same limits let the ordinary site through.
    if (!endless) {
      EXPECT_EQ(run.gathered, 1);
      EXPECT_TRUE(fs::exists(run.work + "/" + SiteArchiveName(ViewRange(run.Url("t"))).Str()));
    }
  }
}

// With httpsMode 2, any scheme other than a web one, whether in the directory list's full-site
// address or in the gather address, fails as an unsupported protocol. No full-site request is
// made, and a bad gather address never reaches the server at all.
TEST(HostileServer, OnlyWebAddressesAreFetchedEvenWithHttpsFirst) {
  const struct {
    const char* name;
    const char* fullSiteUrl;  // in the directory list; none: the gather address itself is bad
    const char* gatherUrl;
  } kCases[] = {
      {"file in the list", "file:///etc/passwd", nullptr},
      {"ftp in the list", "ftp://127.0.0.1:PORT/cgi-bin/qxgather/s/fullsite", nullptr},
      {"file in the request", nullptr, "file:///cgi-bin/qxgather/s"},
      {"ftp in the request", nullptr, "ftp://127.0.0.1:PORT/cgi-bin/qxgather/s"},
      {"no scheme in the request", nullptr, "127.0.0.1:PORT/cgi-bin/qxgather/s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string site = R"({"path": "/cgi-bin/qxgather/s", "version": 4, "files": {"a.txt": "a"})";
    if (c.fullSiteUrl) site += std::string(R"(, "fullsite_url": ")") + c.fullSiteUrl + "\"";
    // The port is only known once the server runs; the list's address names it by a stand-in.
    ContentServerProcess server(R"({"sites": [)" + site + "}]}");
    GatherRun run;
    run.port = server.Port();
    run.https.httpsMode = 2;
    SiteMap map;
    if (c.gatherUrl) {
      std::string url = c.gatherUrl;
      if (const std::size_t at = url.find("PORT"); at != std::string::npos) url.replace(at, 4, std::to_string(run.port));
      // Built by hand because Add always keys the entry by Url's http form.
      SiteEntry entry;
      entry.Name.Assign(LiteralRange("s"));
      entry.Flag.Assign(LiteralRange("A"));
      map.insert_or_assign(CompactText(ViewRange(url)), entry);
    } else {
      run.Add(map, "s", "A", 0);
    }
    run.Gather(map, false);
    ASSERT_EQ(run.failures.size(), 1u);
    EXPECT_NE(Failure(run, 0).find("HTTP Error 1: Unsupported protocol"), std::string::npos) << Failure(run, 0);
    EXPECT_FALSE(Requested(server, "fullsite"));
    if (c.gatherUrl) {
      EXPECT_TRUE(server.RequestLines().empty());
    }
  }
}

// Names the gatherer writes itself are dropped from the server's files and non-client list,
// including MANIFEST in another case, while a Manifest nested under tools/ is kept. The held
// version 4 yields __diffsite4, and the forged __diffsite3 is not kept.
TEST(HostileServer, ReservedNamesFromTheServerAreSkippedAndTheToolsOwnWrittenOnce) {
  ContentServerProcess server(R"({"sites": [{"path": "/cgi-bin/qxgather/s", "version": 5,
    "files": {"Manifest": "forged", "MANIFEST": "forged", "__sdirlist": "forged", "__diffsite3": "forged",
              "__alldiffs/inner.txt": "forged", "readme.txt": "real"},
    "nonclient": [{"kind": "NONCLIENTFILE", "name": "__fullsite", "content": "forged"},
                  {"kind": "NONCLIENTFILEPATH", "path": "Manifest/", "name": "x.txt", "content": "forged"},
                  {"kind": "NONCLIENTFILEPATH", "path": "tools/", "name": "Manifest", "content": "nested is fine"}],
    "diffs": {"4": "diff from 4"}}]})");
  GatherRun run;
  run.port = server.Port();
  SiteMap map;
  run.Add(map, "s", "A", 4);
  run.Gather(map, false);
  ASSERT_TRUE(run.failures.empty()) << Failure(run, 0);
  const std::string unpacked = run.dir / "unpacked";
  fs::create_directories(unpacked);
  ExtractArchive(FileLocation(run.work + "/" + SiteArchiveName(ViewRange(run.Url("s"))).Str()),
                 FileLocation(unpacked), 0);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(unpacked)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"Manifest", "__sdirlist", "__sdirlistc", "__fullsite", "__alldiffs",
                                          "__diffsite4", "readme.txt", "tools"}));
  // A second Manifest in the archive would have replaced the tool's when unpacked.
  EXPECT_EQ(ReadWholeFile(unpacked + "/Manifest"), "0\n5\n" + run.Url("s") + "\n");
  EXPECT_EQ(ReadWholeFile(unpacked + "/__sdirlist").rfind("MIME-Version: 1.0", 0), 0u);
  EXPECT_EQ(ReadWholeFile(unpacked + "/tools/Manifest"), "nested is fine");
  // The first two non-client items carry reserved names, so they must be skipped before any
  // request for them is made.
  EXPECT_FALSE(Requested(server, "/nc/0") || Requested(server, "/nc/1"));
}

// Six list versions, with trailing letters, a sign, 4294967295, zero, empty and an 11-digit value,
// must each fail their site with FileListVersionError and leave no archive.
TEST(HostileServer, ListVersionsMustBeStrictNumerals) {
  const std::vector<std::string> kVersions = {"3x", "-1", "4294967295", "0", "", "99999999999"};
  std::string sites = R"({"sites": [)";
  for (std::size_t i = 0; i < kVersions.size(); ++i) {
    sites += std::string(i ? "," : "") + R"({"path": "/cgi-bin/qxgather/v)" + std::to_string(i) +
             R"(", "version": 4, "files": {"a.txt": "a"}, "version_text": ")" + kVersions[i] + "\"}";
  }
  ContentServerProcess server(sites + "]}");
  GatherRun run;
  run.port = server.Port();
  SiteMap map;
  for (std::size_t i = 0; i < kVersions.size(); ++i) run.Add(map, "v" + std::to_string(i), "A", 0);
  run.Gather(map, false);
  ASSERT_EQ(run.failures.size(), kVersions.size());
  for (std::size_t i = 0; i < kVersions.size(); ++i) {
    SCOPED_TRACE(kVersions[i]);
    EXPECT_NE(Failure(run, i).find("FileListVersionError"), std::string::npos) << Failure(run, i);
    EXPECT_FALSE(fs::exists(run.work + "/" + SiteArchiveName(ViewRange(run.Url("v" + std::to_string(i)))).Str()));
  }
}

// Response heads ending lines with a bare LF are still accepted, and a 302 from plain http to
// https is followed even in mode 0, verified against the CA bundle that was given.
TEST(HostileServer, BareLineFeedHeadAndRedirectToHttpsWithTheGivenBundle) {
  {
    SCOPED_TRACE("bare LF");
    ContentServerProcess server(R"({"sites": [{"path": "/cgi-bin/qxgather/s", "version": 4, "fault": "barelf"}]})");
    GatherRun run;
    run.port = server.Port();
    SiteMap map;
    run.Add(map, "s", "A", 0);
    run.Gather(map, false);
    EXPECT_TRUE(run.failures.empty()) << Failure(run, 0);
    EXPECT_EQ(run.gathered, 1);
  }
  {
    SCOPED_TRACE("http redirected to https under -no-usehttps");
    TempDir certificates;
    MakeTestCertificates(certificates.Path().string());
    ContentServerProcess server(R"({"sites": [{"path": "/cgi-bin/qxgather/s", "version": 4, "files": {"a": "a"}}]})",
                                certificates / "server.pem", certificates / "server.key");
    TestHttpServer redirector;
    TestRoute moved;
    moved.status = 302;
    moved.reason = "Found";
    moved.headers = {{"Location", "https://127.0.0.1:" + std::to_string(server.Port()) + "/cgi-bin/qxgather/s"}};
    redirector.Route("/cgi-bin/qxgather/s", moved);
    GatherRun run;
    run.port = redirector.Port();
    run.https.httpsMode = 0;
    run.https.caBundle = FileLocation(ViewRange(certificates / "ca.pem"));
    SiteMap map;
    run.Add(map, "s", "A", 0);
    run.Gather(map, false);
    EXPECT_TRUE(run.failures.empty()) << Failure(run, 0);
    EXPECT_EQ(run.gathered, 1);
  }
}

// 400 files of about 3,000 bytes spread over folders d0 to d6. fsync and syncfs are watched during
// the gather and must never be called; afterwards temp must be empty and every file must unpack
// byte for byte.
TEST(SiteGatherer, ManyFilesArePackedWholeWithoutFlushesAndTheTemporaryFolderGoes) {
  // Enough files in folders for the archive to be compressed on every processor while the packed
  // files are deleted behind it.
  std::string files;
  for (int i = 0; i < 400; ++i) {
    files += std::string(i ? ", " : "") + "\"d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt\": \"" +
             std::string(3000, static_cast<char>('a' + i % 26)) + std::to_string(i) + "\"";
  }
  ContentServerProcess server(R"({"sites": [{"path": "/cgi-bin/qxgather/s", "version": 3, "files": {)" + files +
                              R"(}, "nonclient": [{"kind": "NONCLIENTFILE", "name": "nc.bin", "content": "nc"}],
                              "diffs": {"2": "diff from 2"}}]})");
  GatherRun run;
  run.port = server.Port();
  SiteMap map;
  run.Add(map, "s", "A", 0);
  {
    // Everything a gather writes stays in its work folder: nothing waits for the disk.
    ScopedSyscallFault fsync("fsync", 1, EIO, true);
    ScopedSyscallFault syncfs("syncfs", 1, EIO, true);
    run.Gather(map, false);
    EXPECT_EQ(fsync.Calls(), 0);
    EXPECT_EQ(syncfs.Calls(), 0);
  }
  ASSERT_TRUE(run.failures.empty()) << Failure(run, 0);
  EXPECT_TRUE(fs::is_empty(run.temp));
  const std::string unpacked = run.dir / "unpacked";
  fs::create_directories(unpacked);
  ExtractArchive(FileLocation(run.work + "/" + SiteArchiveName(ViewRange(run.Url("s"))).Str()),
                 FileLocation(unpacked), 0);
  for (int i = 0; i < 400; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ReadWholeFile(unpacked + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt"),
              std::string(3000, static_cast<char>('a' + i % 26)) + std::to_string(i));
  }
  EXPECT_EQ(ReadWholeFile(unpacked + "/nc.bin"), "nc");
  EXPECT_TRUE(fs::exists(unpacked + "/__fullsite"));
  EXPECT_TRUE(fs::exists(unpacked + "/__alldiffs"));
}

// 40 bulk files of 50,000 bytes keep the full site packing while the non-client files arrive.
// Those that replace or join its items must appear once, in their final form, with the site-files
// folder both off and on.
TEST(SiteGatherer, FilesFetchedAfterTheFullSiteArePackedOnceInTheirLastForm) {
  // The full site is packed while the non-client files are fetched; those that land on or inside
  // its items must reach the archive once, as they end up, with the items they join.
  std::string files = R"("readme.txt": "from the full site", "docs/a.txt": "a", "docs/b.txt": "b", "Other/x.txt": "x")";
  for (int i = 0; i < 40; ++i) files += ", \"bulk/f" + std::to_string(i) + "\": \"" + std::string(50000, 'z') + "\"";
  ContentServerProcess server(R"({"sites": [{"path": "/cgi-bin/qxgather/s", "version": 3, "files": {)" + files + R"(},
    "nonclient": [{"kind": "NONCLIENTFILE", "name": "readme.txt", "content": "from the non-client list"},
                  {"kind": "NONCLIENTFILEPATH", "path": "docs/", "name": "a.txt", "content": "replaced"},
                  {"kind": "NONCLIENTFILEPATH", "path": "DOCS/", "name": "c.txt", "content": "added"},
                  {"kind": "NONCLIENTFILE", "name": "new.bin", "content": "new"}],
    "diffs": {"2": "diff from 2"}}]})");
  for (const bool siteFiles : {false, true}) {
    SCOPED_TRACE(siteFiles);
    GatherRun run;
    run.port = server.Port();
    SiteMap map;
    run.Add(map, "s", "A", 0);
    run.Gather(map, false, siteFiles ? NullOr<FileLocation>(FileLocation(run.dir / "sites")) : NullOr<FileLocation>());
    ASSERT_TRUE(run.failures.empty()) << Failure(run, 0);
    const std::string unpacked = run.dir / "unpacked";
    fs::create_directories(unpacked);
    std::vector<std::string> order;
    std::multiset<std::string> entries;
    // Records every name in archive order and returns true so each entry is still extracted; the
    // multiset then shows any name packed twice.
    const ArchiveEntryFilter record = [&](TextRange name, std::uint64_t, bool) {
      order.emplace_back(name.View());
      entries.insert(order.back());
      return true;
    };
    ExtractArchive(FileLocation(run.work + "/" + SiteArchiveName(ViewRange(run.Url("s"))).Str()),
                   FileLocation(unpacked), ExpansionLimits{}, false, record);
    for (const std::string& name : entries) EXPECT_EQ(entries.count(name), 1u) << name;
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "Manifest") << "the manifest comes first whatever is packed early";
    EXPECT_EQ(ReadWholeFile(unpacked + "/readme.txt"), "from the non-client list");
    EXPECT_EQ(ReadWholeFile(unpacked + "/docs/a.txt"), "replaced");
    EXPECT_EQ(ReadWholeFile(unpacked + "/docs/b.txt"), "b");
    // DOCS/ differs from docs/ only by case, and both must survive as separate folders.
    EXPECT_EQ(ReadWholeFile(unpacked + "/DOCS/c.txt"), "added");
    EXPECT_EQ(ReadWholeFile(unpacked + "/Other/x.txt"), "x");
    EXPECT_EQ(ReadWholeFile(unpacked + "/new.bin"), "new");
    EXPECT_EQ(ReadWholeFile(unpacked + "/bulk/f39"), std::string(50000, 'z'));
    EXPECT_TRUE(fs::exists(unpacked + "/__alldiffs"));
    EXPECT_TRUE(fs::is_empty(run.temp));
  }
}

// 60 bulk files of 200,000 bytes keep packing busy while the non-client fetches fail with 404. The
// site must fail with nothing gathered, and both the work and temp folders must be left empty.
TEST(SiteGatherer, FailedFetchWhilePackingLeavesNoArchiveAndNoFiles) {
  std::string files;
  for (int i = 0; i < 60; ++i)
    files += std::string(i ? ", " : "") + "\"bulk/f" + std::to_string(i) + "\": \"" + std::string(200000, 'q') + "\"";
  std::string nonclient;
  for (int i = 0; i < 30; ++i)
    nonclient += std::string(i ? ", " : "") + R"({"kind": "NONCLIENTFILE", "name": "n)" + std::to_string(i) +
                 R"(", "content": "c"})";
  ContentServerProcess server(R"({"sites": [{"path": "/cgi-bin/qxgather/s", "version": 3, "fault": "nc404", "files": {)" +
                              files + R"(}, "nonclient": [)" + nonclient + R"(]}]})");
  GatherRun run;
  run.port = server.Port();
  SiteMap map;
  run.Add(map, "s", "A", 0);
  run.Gather(map, false);
  ASSERT_EQ(run.failures.size(), 1u);
  EXPECT_NE(Failure(run, 0).find("404"), std::string::npos) << Failure(run, 0);
  EXPECT_EQ(run.gathered, 0);
  EXPECT_TRUE(fs::is_empty(run.work));
  EXPECT_TRUE(fs::is_empty(run.temp));
}
