/*
 * Drives JobThread end to end against local HTTP and HTTPS test servers and checks what each run
 * leaves behind: the numbered output files, the "0" success marker, the "retry", "pending",
 * "lastFailure" and "failed" side files, and the lines of the debug log. The fixture points the
 * registry, machine key, settings and storage base into a fresh temporary directory, so each test
 * starts with an empty job folder 7 under data/__Download and a retry limit of 1. Run builds one
 * job and runs it synchronously, keeping IsDone. Several tests call it twice to see how state left
 * by the first run steers the second.
 */
#include "download/JobThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "download/DownloadConfiguration.h"
#include "download/DownloadManager.h"
#include "download/DownloadItem.h"
#include "platform/RegistryAccess.h"
#include "platform/ServerFolders.h"
#include "platform/SettingsStore.h"
#include "platform/Sockets.h"
#include "signing/OpenSSLStartup.h"
#include "support/CleanText.h"
#include "support/HexDigest.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"

namespace fs = std::filesystem;

namespace {

// Deterministic bytes whose pattern shifts every 97 bytes, so data written at the wrong offset on
// resume changes the hash; for example index 100 gives (1300 + 1) & 0xFF = 21.
std::string Content(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 13 + i / 97) & 0xFF);
  return bytes;
}

// The retry record: tag, attempts, minute of the last failure, attempts of the previous series.
std::uint32_t RetryField(const std::string& file, int field) {
  const std::string bytes = ReadWholeFile(file);
  std::uint32_t value = 0;
  // Assembles the four bytes of the field least significant first; field 1 spans bytes 4 to 7,
  // with byte 7 as the top byte. bytes.at throws std::out_of_range on a short file, which fails
  // the test rather than reading past the end.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes.at(4 * field + i));
  return value;
}

// Peer that declines every hash lookup and collects each relay failure it is told of as a "url
// size" line, compared per case in SourcesAndRelays.
class CountingPeer : public DownloadPeerObject {
 public:
  bool UrlForHash(TextRange, AutoUString<UTF8>&, AutoUString<UTF8>&, std::uint64_t&) override { return false; }
  void RelayFetchFailed(TextRange url, TextRange sizeText) override {
    failures += std::string(url.View()) + " " + std::string(sizeText.View()) + "\n";
  }
  std::string failures;
};

class JobThreadTest : public ::testing::Test {
 protected:
  // Registry::ResetForTests follows both setenv calls, which point the registry and machine key at
  // files inside the temporary directory. The debug output path is set before any job exists, so
  // every job logs to dir_/debug.log.
  void SetUp() override {
    ::setenv("OSTREL_REGISTRY", (dir_ / "machine.reg").c_str(), 1);
    ::setenv("OSTREL_MACHINE_KEY", (dir_ / "machine.key").c_str(), 1);
    Registry::ResetForTests();
    ASSERT_TRUE(GetClientSettings().SetString(LiteralRange("_QXLClient_JobThread_DebugOutPath"),
                                              ViewRange(dir_ / "debug.log")));
    SetBaseStorageLocation(FileLocation(dir_ / "data"));
    fs::create_directories(folder_);
    InitializeOpenSSL(0);
    StartSocketSystem(0, 0);
    // A limit of 1 lets FailuresRetryThenFail reach the failing state on its second run.
    SetRetryLimit(1);
    SetDownloadTimeoutSeconds(10);
    // Relay mode 0 with direct downloads allowed makes the plain URL the source. SourcesAndRelays
    // replaces the configuration without the direct flag, which is what yields its no-source case.
    configuration_.SetRelayMode(0);
    configuration_.SetDirectAllowed(1);
  }
  // Undoes the global download settings that SetUp and the TLS tests change, so a later test
  // inherits no CA certificate, retry limit or timeout.
  void TearDown() override {
    SetDownloadCACertificate(TextRange(), false);
    SetRetryLimit(0);
    SetDownloadTimeoutSeconds(0);
    Registry::ResetForTests();
  }

  // Builds job 7 on the fixture's folder and configuration and runs it on the calling thread;
  // done_ reflects only the latest run.
  void Run(const DownloadSpecList& items, DownloadPlugin* plugin = nullptr) {
    JobThread job(7, items, FileLocation(folder_), configuration_, 1, 0, 0, 0, 0, 0, plugin);
    job.Run();
    done_ = job.IsDone();
  }
  std::string Debug() const { return fs::exists(dir_ / "debug.log") ? ReadWholeFile(dir_ / "debug.log") : ""; }
  std::string Marker(const char* name) const {
    return fs::exists(fs::path(folder_) / name) ? ReadWholeFile(folder_ + "/" + name) : "<none>";
  }

  TempDir dir_;
  // ManagerFactoryMakesJobsItNeitherStartsNorLists reassigns this per case so Marker reads the
  // right job's folder.
  std::string folder_ = dir_ / "data/__Download/7";
  DownloadConfiguration configuration_;
  bool done_ = false;
};

// All three items share one content and hash. Only the first two pass true as the fifth argument,
// and only files 1 and 2 are expected.
TEST_F(JobThreadTest, FetchesResumesAndMarksSuccess) {
  const std::string content = Content(25000);
  const std::string hash = Sha256Hex(content);
  // A request carrying "Range: bytes=10000-" gets a 206 with the last 15000 bytes; any other
  // request gets all 25000 bytes.
  ScriptedHttpServer server([&](const std::string& head, int) {
    if (head.find("Range: bytes=10000-\r\n") != std::string::npos) {
      return ScriptedAnswer{"HTTP/1.1 206 Partial\r\nContent-Range: bytes 10000-24999/25000\r\nContent-Length: 15000\r\n\r\n" +
                                content.substr(10000),
                            true};
    }
    return ScriptedAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 25000\r\n\r\n" + content, true};
  });
  DownloadSpecList items;
  items.AddNumbered(ViewRange(server.Url("/a")), LiteralRange("25000"), ViewRange("sha256:" + hash), TextRange(), true,
                    false);
  items.AddNumbered(ViewRange(server.Url("/b")), LiteralRange("25000"), ViewRange("sha256:" + hash), TextRange(), true,
                    false);
  items.AddNumbered(ViewRange(server.Url("/c")), LiteralRange("25000"), ViewRange("sha256:" + hash), TextRange(), false,
                    false);
  // The second file was cut after its first verified block.
  std::string hashFile("hash2.0");
  // Side file for item 2: a header padded with NUL bytes to 64 bytes, then the SHA-256 of the
  // first 10000 bytes. The partial file holds 14000 bytes, yet the resume is expected at 10000,
  // the end of the verified block, so the 4000 unverified bytes are fetched again.
  hashFile.resize(64, '\0');
  hashFile += Sha256Hex(content.substr(0, 10000));
  WriteWholeFile(folder_ + "/2_tmp", content.substr(0, 14000));
  WriteWholeFile(folder_ + "/2_hash", hashFile);
  // A retry record left from an earlier failure; after a fully successful run it must be gone.
  WriteWholeFile(folder_ + "/retry", std::string(16, '\1'));

  Run(items);
  EXPECT_TRUE(done_);
  EXPECT_EQ(ReadWholeFile(folder_ + "/1"), content);
  EXPECT_EQ(ReadWholeFile(folder_ + "/2"), content);
  EXPECT_FALSE(fs::exists(folder_ + "/3"));
  EXPECT_FALSE(fs::exists(folder_ + "/2_tmp"));
  EXPECT_EQ(Marker("0"), "A");
  EXPECT_EQ(Marker("retry"), "<none>");
  EXPECT_EQ(Marker("failed"), "<none>");
  // A full fetch of /a and a ranged fetch of /b; item 3 is never requested.
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_NE(server.Requests()[1].find("Range: bytes=10000-\r\n"), std::string::npos);
  // Each fetch records its size in its slot of the side file.
  const std::string sizes = ReadWholeFile(folder_ + "/pending");
  // Eight bytes, read as two four-byte fields; field 1 is expected to hold the size 25000.
  ASSERT_EQ(sizes.size(), 8u);
  EXPECT_EQ(RetryField(folder_ + "/pending", 1), 25000u);
  // Every debug line ends in CR LF.
  const std::string debug = Debug();
  EXPECT_NE(debug.find(" -- Download debug Http request for " + server.Url("/a") + "\r\n"), std::string::npos);
  for (std::size_t at = debug.find('\n'); at != std::string::npos; at = debug.find('\n', at + 1)) {
    EXPECT_EQ(debug[at - 1], '\r');
  }

  // Run again: every file is there already, so nothing is requested.
  fs::remove(folder_ + "/0");
  // With the marker removed and every output file complete, the job writes "0" again without
  // sending any request.
  Run(items);
  EXPECT_EQ(Marker("0"), "A");
  EXPECT_EQ(server.Requests().size(), 2u);
}

// The first item passes false as its fifth argument and the second passes true as its sixth. The
// test expects neither to be fetched, the job not to count as done, and no marker or side file in
// the folder.
TEST_F(JobThreadTest, NothingPendingLeavesNoMarker) {
  DownloadSpecList items;
  items.AddNumbered(LiteralRange("http://127.0.0.1:9/x"), LiteralRange("1"), LiteralRange("sha1:ab"), TextRange(), false,
                    false);
  items.AddNumbered(LiteralRange("http://127.0.0.1:9/y"), LiteralRange("1"), LiteralRange("sha1:ab"), TextRange(), true,
                    true);
  Run(items);
  EXPECT_FALSE(done_);
  EXPECT_TRUE(fs::is_empty(folder_));
}

// The 404 on /gone becomes HttpRestartableBadHttpStatus. With the limit of 1 from SetUp, the first
// run records attempt 1 and retries, and the second run fails.
TEST_F(JobThreadTest, FailuresRetryThenFail) {
  TestHttpServer server;
  TestRoute missing;
  missing.status = 404;
  missing.reason = "Not Found";
  server.Route("/gone", missing);
  const std::string hash(64, 'a');
  DownloadSpecList items;
  items.AddNumbered(ViewRange(server.Url("/gone")), LiteralRange("3"), ViewRange("sha256:" + hash), TextRange(), true,
                    false);

  // The first failed run counts one attempt and keeps its text.
  Run(items);
  EXPECT_FALSE(done_);
  EXPECT_NE(Debug().find("Retrying (action 7): HttpRestartableBadHttpStatus\r\n"), std::string::npos);
  EXPECT_EQ(Marker("lastFailure"), "HttpRestartableBadHttpStatus");
  // Field 0 holds the record's tag, expected as 20, and field 1 the attempt count.
  EXPECT_EQ(RetryField(folder_ + "/retry", 0), 20u);
  EXPECT_EQ(RetryField(folder_ + "/retry", 1), 1u);
  EXPECT_EQ(Marker("failed"), "<none>");
  // Past the limit the text goes to "failed" and the record stays.
  Run(items);
  // Attempts already at the limit of 1, so this run fails instead of retrying, and the count stays
  // 1 rather than growing to 2.
  EXPECT_NE(Debug().find("Failing (action 7) after 1 retries.\r\n"), std::string::npos);
  EXPECT_EQ(Marker("failed"), "HttpRestartableBadHttpStatus");
  EXPECT_EQ(RetryField(folder_ + "/retry", 1), 1u);
}

// A download's address comes from content: the debug line that names it holds it escaped, so the
// line stays one line of valid UTF-8 that no terminal reading the file takes as a control.
TEST_F(JobThreadTest, AHostileAddressIsEscapedInTheDebugLine) {
  TestHttpServer server;
  // The query mixes control bytes, a valid multibyte UTF-8 sequence, an invalid byte, and a CR LF
  // pair followed by text that would otherwise begin a new log line.
  const std::string url = server.Url("/x") + "?\x1B]0;owned\x07\xE2\x80\xAE\xFF\r\nforged";
  DownloadSpecList items;
  items.AddNumbered(ViewRange(url), LiteralRange("3"), ViewRange("sha256:" + std::string(64, 'a')), TextRange(), true,
                    false);
  Run(items);
  const std::string debug = Debug();
  EXPECT_NE(debug.find(" -- Download debug Http request for " + server.Url("/x") +
                       "?\\x1B]0;owned\\x07\\u202E\\xFF\\r\\nforged"),
            std::string::npos)
      << debug;
  // The whole log, not just the matched line, must pass IsCleanText.
  EXPECT_TRUE(IsCleanText(debug)) << debug;
}

// Each case starts from an empty folder and log and a fresh configuration allowing relay by
// digest, with relay identity 9 and a new CountingPeer. The relay answers the digest path with 503
// and the identity-and-ordinal path with 404.
TEST_F(JobThreadTest, SourcesAndRelays) {
  // Relays are always reached over TLS.
  MakeTestCertificates(dir_.Path().string());
  // Installing the generated CA as the download CA is what lets the TLS relay's server certificate
  // be accepted.
  SetDownloadCACertificate(ViewRange(dir_ / "ca.pem"), false);
  TestHttpServer relay(TestHttpServer::TlsSetup{dir_ / "server.pem", dir_ / "server.key"});
  TestRoute busy;
  busy.status = 503;
  busy.reason = "Busy";
  const std::string hash(40, 'b');
  relay.Route("/relay/sha1/" + hash, busy);
  TestRoute gone;
  gone.status = 404;
  relay.Route("/relay/9/1", gone);
  const struct {
    const char* name;
    bool relayUrl;
    bool byName;
    const char* debugLine;
    const char* lastFailure;
    std::int64_t attempts;  // -1: no retry record
    const char* failed;
    const char* peerFailures;
  } kCases[] = {
      // No relay and no direct downloads: nothing to try.
      {"no source", false, true, "Failure (action 7): DownloadManager provided with no source configuration\r\n",
       "<none>", -1, "DownloadManager provided with no source configuration", ""},
      // A busy relay counts no attempt and is not reported as failed.
      {"busy relay", true, false, "Retrying (action 7): HttpRestartableServerBusy\r\n", "HttpRestartableServerBusy", 0,
       "<none>", ""},
      // The relay by name fails after the busy one: its failure is reported, and the busy answer
      // earlier in the sequence still keeps the attempt from counting.
      {"relay by name fails", true, true, "Retrying (action 7): HttpRestartableBadHttpStatus\r\n",
       "HttpRestartableBadHttpStatus", 0, "<none>", "/relay/9/1 5\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears the folder and log so markers and debug lines from the previous case cannot satisfy
    // this case's checks.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    fs::remove(dir_ / "debug.log");
    auto peer = std::make_shared<CountingPeer>();
    // Replacing the whole configuration drops the relayUrl set by an earlier case.
    configuration_ = DownloadConfiguration();
    configuration_.SetRelayMode(0);
    configuration_.SetRelayByDigestAllowed(1);
    configuration_.relayIdentity = 9;
    configuration_.peerObject = peer;
    if (c.relayUrl) configuration_.relayUrl.Assign(ViewRange(relay.Url("/relay")));
    DownloadSpecList items;
    items.AddNumbered(LiteralRange("http://127.0.0.1:9/file"), LiteralRange("5"), ViewRange("sha1:" + hash), TextRange(),
                      true, false);
    // Per the case comments, byOrdinal 1 adds the request by identity and ordinal after the digest
    // request.
    items.At(0).byOrdinal = c.byName ? 1 : 0;
    Run(items);
    EXPECT_NE(Debug().find(c.debugLine), std::string::npos) << Debug();
    EXPECT_EQ(Marker("lastFailure"), c.lastFailure);
    EXPECT_EQ(Marker("failed"), c.failed);
    if (c.attempts < 0) {
      EXPECT_EQ(Marker("retry"), "<none>");
    } else {
      EXPECT_EQ(RetryField(folder_ + "/retry", 1), static_cast<std::uint32_t>(c.attempts));
    }
    std::string failures = peer->failures;
    // Strips the relay's base URL, whose port differs per run, leaving paths such as "/relay/9/1"
    // followed by the size text "5".
    const std::string base = relay.Url("");
    for (std::size_t at; (at = failures.find(base)) != std::string::npos;) failures.erase(at, base.size());
    EXPECT_EQ(failures, c.peerFailures);
  }
}

// With sourceNumber and sourceFlag set, a direct HTTPS download uses the CA bundle under
// data/__QXLData/QXL Support, here a copy of the test CA. Two items share one URL, and across both
// files the bundle line must appear exactly once.
TEST_F(JobThreadTest, DirectHttpsBuildsTheBundleOnce) {
  MakeTestCertificates(dir_.Path().string());
  fs::create_directories(dir_.Path() / "data/__QXLData/QXL Support");
  fs::copy_file(dir_.Path() / "ca.pem", dir_.Path() / "data/__QXLData/QXL Support/ca-bundle.crt");
  TestHttpServer server(TestHttpServer::TlsSetup{dir_ / "server.pem", dir_ / "server.key"});
  TestRoute route;
  route.body = "secure bytes";
  server.Route("/s", route);
  const std::string hash = Sha256Hex("secure bytes");
  configuration_.sourceNumber = 1;
  configuration_.sourceFlag = 1;
  DownloadSpecList items;
  for (int i = 0; i < 2; ++i) {
    items.AddNumbered(ViewRange(server.Url("/s")), LiteralRange("12"), ViewRange("sha256:" + hash), TextRange(), true,
                      false);
  }
  Run(items);
  ASSERT_TRUE(done_) << Debug();
  EXPECT_EQ(ReadWholeFile(folder_ + "/2"), "secure bytes");
  const std::string debug = Debug();
  const std::string bundleLine = "caCert path: " + (dir_ / "data") + "/__QXLData/QXL Support/ca-bundle.crt\r\n";
  const std::size_t first = debug.find(bundleLine);
  ASSERT_NE(first, std::string::npos) << debug;
  // A second search starting after the first hit must find nothing, so a repeated bundle line
  // fails the test.
  EXPECT_EQ(debug.find(bundleLine, first + 1), std::string::npos);
  EXPECT_NE(debug.find(server.Url("/s") + " (direct download)\r\n"), std::string::npos);

  // A server that the bundle does not vouch for is refused.
  TestHttpServer stranger(TestHttpServer::TlsSetup{dir_ / "selfsigned.pem", dir_ / "selfsigned.key"});
  stranger.Route("/s", route);
  fs::remove_all(folder_);
  fs::create_directories(folder_);
  DownloadSpecList other;
  other.AddNumbered(ViewRange(stranger.Url("/s")), LiteralRange("12"), ViewRange("sha256:" + hash), TextRange(), true,
                    false);
  Run(other);
  EXPECT_FALSE(done_);
  EXPECT_FALSE(fs::exists(folder_ + "/1"));
  EXPECT_NE(Marker("lastFailure"), "<none>");
}

// Stop before Run cancels the job at its progress check, logging HttpHandlerCANCEL. A cancelled
// job's folder inside the data folder is removed, while the data folder itself is expected to
// remain.
TEST_F(JobThreadTest, StoppedJobRemovesItsFolder) {
  TestHttpServer server;
  TestRoute route;
  route.body = "x";
  server.Route("/x", route);
  DownloadSpecList items;
  items.AddNumbered(ViewRange(server.Url("/x")), LiteralRange("1"), LiteralRange("sha1:null"), TextRange(), true,
                    false);
  JobThread job(7, items, FileLocation(folder_), configuration_, 1, 0, 0, 0, 0, 0);
  job.Stop();
  job.Run();
  EXPECT_NE(Debug().find("Canceled on progress download (Action 7): HttpHandlerCANCEL\r\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_TRUE(fs::exists(dir_ / "data"));

  // A job folder outside the data folder stays.
  const std::string outside = dir_ / "elsewhere";
  fs::create_directories(outside);
  JobThread away(8, items, FileLocation(outside), configuration_, 1, 0, 0, 0, 0, 0);
  away.Stop();
  away.Run();
  EXPECT_TRUE(fs::exists(outside));
}

// DownloadManager::StartJob only constructs the job. It neither starts it nor adds it to the
// manager's list, so JobCount, GetStatus and TakeFinishedJob see nothing and the folder stays
// empty. Released into a ThreadableRef and started, it then runs on its own thread like a plain
// job.
TEST_F(JobThreadTest, ManagerFactoryMakesJobsItNeitherStartsNorLists) {
  TestHttpServer server;
  TestRoute ok;
  ok.body = "made by the factory";
  server.Route("/ok", ok);
  TestRoute missing;
  missing.status = 404;
  missing.reason = "Not Found";
  server.Route("/gone", missing);
  DownloadManager manager;
  manager.SetCacheFolder(FileLocation(dir_ / "data/__Download"));
  const struct {
    std::uint64_t id;
    const char* path;
    std::uint8_t retryBookkeeping;
    std::uint64_t byteBudget;
    const char* zero;
    const char* lastFailure;
    bool retryFile;
    int status;
  } kCases[] = {
      {31, "/ok", 1, 0, "A", "<none>", false, kDownloadFinished},
      {32, "/gone", 1, 5000, "<none>", "HttpRestartableBadHttpStatus", true, kDownloadNotStarted},
      // Without retry bookkeeping a failure leaves no trace in the folder.
      {33, "/gone", 0, 0, "<none>", "<none>", false, kDownloadNotStarted},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    // Every case uses ok.body's size (19) and hash, even for /gone, so only the server's answer
    // differs.
    const std::string body(ok.body);
    DownloadSpecList items;
    items.AddNumbered(ViewRange(server.Url(c.path)), ViewRange(std::to_string(body.size())),
                      ViewRange("sha256:" + Sha256Hex(body)), TextRange(), true, false);
    folder_ = dir_ / ("data/__Download/" + std::to_string(c.id));
    const FileLocation folder(folder_);
    fs::create_directories(folder_);
    std::unique_ptr<JobThread> job =
        manager.StartJob(c.id, items, folder, configuration_, c.retryBookkeeping, 0, c.byteBudget, 0, 0, 0);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->Id(), c.id);
    EXPECT_EQ(job->JobFolder(), folder);
    EXPECT_EQ(job->ByteBudget(), c.byteBudget);
    // Made, not started, not listed.
    EXPECT_FALSE(job->IsFinished());
    EXPECT_EQ(manager.JobCount(), 0u);
    EXPECT_EQ(manager.GetStatus(c.id, false), kDownloadNotStarted);
    EXPECT_EQ(manager.TakeFinishedJob(), 0u);
    EXPECT_TRUE(fs::is_empty(folder_));

    // It runs as a plain job once started, and goes with its last reference.
    const ThreadableRef reference(job.release());
    reference.Start();
    // Polls every 10 ms for up to 3000 rounds, about 30 seconds.
    for (int i = 0; i < 3000 && !reference.IsFinished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(reference.IsFinished());
    // IsFailed is expected false even for /gone: download failures show in the folder markers.
    EXPECT_FALSE(reference->IsFailed());
    EXPECT_EQ(Marker("0"), c.zero) << Debug();
    EXPECT_EQ(Marker("lastFailure"), c.lastFailure);
    EXPECT_EQ(fs::exists(folder_ + "/retry"), c.retryFile);
    // After the run, GetStatus reports kDownloadFinished for the successful job and
    // kDownloadNotStarted for the failed ones.
    EXPECT_EQ(manager.GetStatus(c.id, false), c.status);
  }
}

// Claims every URL and records the relay URL it is given. By outcome it writes the target file
// (0), throws a retryable failure (1) or a final failure (2), or throws an int (any other).
class ScriptedPlugin : public DownloadPlugin {
 public:
  explicit ScriptedPlugin(int outcome) : outcome_(outcome) {}
  bool ClaimsUrl(TextRange) override { return true; }
  void Download(const DownloadPluginCall& call) override {
    relayUrl = std::string(call.relayUrl.View());
    switch (outcome_) {
      // Writes "p" into the job folder under the file name the call supplies.
      case 0: WriteWholeFile(std::string(call.jobFolder.Range().View()) + "/" + std::string(call.fileName.View()), "p"); break;
      case 1: throw DownloadPluginRetryableFailure(LiteralRange("try later"));
      case 2: throw DownloadPluginFailure(LiteralRange("never"));
      default: throw 5;
    }
  }
  std::string relayUrl;

 private:
  int outcome_;
};

// Maps each plugin outcome to folder state. Success writes "0", and a retryable failure leaves its
// text in lastFailure. A final failure puts its text in failed, and an int throw appears in failed
// as "Unexpected plugin error".
TEST_F(JobThreadTest, PluginDownloads) {
  const struct {
    int outcome;
    const char* zero;
    const char* lastFailure;
    const char* failed;
  } kCases[] = {
      {0, "A", "<none>", "<none>"},
      {1, "<none>", "try later", "<none>"},
      {2, "<none>", "<none>", "never"},
      {3, "<none>", "<none>", "Unexpected plugin error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.outcome);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    configuration_.relayUrl.Assign(LiteralRange("http://relay.invalid/r"));
    DownloadSpecList items;
    items.AddNumbered(LiteralRange("http://127.0.0.1:9/f"), LiteralRange("1"), LiteralRange("sha1:abc"), TextRange(),
                      true, false);
    ScriptedPlugin plugin(c.outcome);
    Run(items, &plugin);
    EXPECT_EQ(plugin.relayUrl, "http://relay.invalid/r/sha1/abc");
    EXPECT_EQ(Marker("0"), c.zero);
    EXPECT_EQ(Marker("lastFailure"), c.lastFailure);
    EXPECT_EQ(Marker("failed"), c.failed);
  }
}

}  // namespace
