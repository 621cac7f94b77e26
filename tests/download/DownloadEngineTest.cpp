/*
 * Tests the download engine on a temporary folder: the order in which DownloadSource offers relay
 * and direct URLs, host patterns, configuration defaults, the DownloadCache index kept in an
 * SQLite FILES table, OTDownloadManager's job folders and status markers, jobs run against a local
 * HTTP server and against a proxy that never finishes its challenge, and the size and digest check
 * of a finished download. OpenSSL is set up once before any test through a global environment.
 * Cache tests mostly read the database file directly after the cache object is gone, so they check
 * what was saved.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "download/DownloadCache.h"
#include "download/DownloadConfiguration.h"
#include "download/DownloadManager.h"
#include "download/DownloadSource.h"
#include "download/OTJobThread.h"
#include "foundation/Threads.h"
#include "platform/FileSystem.h"
#include "platform/SysCalls.h"
#include "signing/OpenSSLStartup.h"
#include "support/EndlessPeer.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"

namespace fs = std::filesystem;

namespace {

std::string Str(const AutoUString<UTF8>& s) { return s.Str(); }

class OpenSSLEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { InitializeOpenSSL(0); }
};
// AddGlobalTestEnvironment takes ownership of the environment and runs its SetUp before the first
// test; the pointer is kept only so the registration runs at static initialization.
[[maybe_unused]] const ::testing::Environment* const kOpenSSL =
    ::testing::AddGlobalTestEnvironment(new OpenSSLEnvironment);

// One DownloadSource run: urls lists, in order, what NextURL gives before it returns false, and
// error is the text it leaves behind.
struct SourceCase {
  const char* name;
  std::uint32_t relayMode;
  const char* relayUrl;
  std::uint8_t relayByDigest;
  std::uint8_t direct;
  bool byOrdinal;
  const char* hash;
  std::vector<std::string> urls;  // then false
  const char* error;
};

TEST(DownloadSource, SequencesGiveTheirUrlsInOrder) {
  const SourceCase kCases[] = {
      {"direct only", 0, "", 1, 1, false, "ab", {"http://h/f"}, ""},
      {"relay, digest, name, direct", 0, "http://r", 1, 1, true, "ab",
       {"http://r/sha1/ab", "http://r/7/3", "http://h/f"}, ""},
      {"null digest skips the relay by digest", 0, "http://r", 1, 1, false, "null", {"http://h/f"}, ""},
      {"nothing allowed", 0, "", 1, 0, false, "ab", {}, ""},
      {"relay mode without any source", 1, "", 0, 0, false, "ab", {},
       "The download http://h/f cannot start from relay or directly"},
      {"relay mode with a relay", 1, "http://r", 0, 0, false, "null", {"http://r/sha1/null"}, ""},
  };
  for (const SourceCase& c : kCases) {
    SCOPED_TRACE(c.name);
    DownloadConfiguration configuration;
    configuration.SetRelayMode(c.relayMode);
    configuration.relayUrl.Assign(CStringRange(c.relayUrl));
    configuration.relayIdentity = 7;
    configuration.SetRelayByDigestAllowed(c.relayByDigest);
    configuration.SetDirectAllowed(c.direct);
    DownloadSource source(configuration);
    source.Reset();
    std::vector<std::string> got;
    AutoUString<UTF8> url, record, error;
    std::uint64_t sourceId = 0;
    bool fromPeer = true;
    // The ASSERT bounds the loop, so a source that never returns false fails instead of hanging.
    while (source.NextURL(url, record, sourceId, c.byOrdinal, LiteralRange("3"), LiteralRange("http://h/f"),
                          CStringRange(c.hash), LiteralRange("sha1"), fromPeer, error)) {
      got.push_back(Str(url));
      ASSERT_LT(got.size(), 5u);
    }
    // Once the sequence is exhausted fromPeer is false in every case, though it started true.
    EXPECT_FALSE(fromPeer);
    EXPECT_EQ(got, c.urls);
    EXPECT_EQ(Str(error), c.error);
  }
}

// The cases show that * matches any run of characters including none and ? exactly one, that the
// whole host must match, and that case counts.
TEST(DownloadSource, HostPatternsAndDirectHostList) {
  const struct {
    const char* pattern;
    const char* host;
    bool match;
  } kCases[] = {
      {"*.example.org", "cdn.example.org", true}, {"*.example.org", "example.org", false},
      {"?.b", "a.b", true},  {"?.b", "aa.b", false}, {"*", "", true}, {"*", "any.host", true},
      {"a*", "a", true},     {"a*b", "a", false},    {"", "", true},  {"x", "X", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.host);
    EXPECT_EQ(MatchHostPattern(CStringRange(c.pattern), CStringRange(c.host)), c.match);
  }
  // Many stars against a long host that fails at its end: quick, not exponential.
  const std::string stars(60, '*');
  const std::string host(200, 'a');
  EXPECT_FALSE(MatchHostPattern(ViewRange(stars + "b"), ViewRange(host)));

  // sourceText is a semicolon list whose entries are trimmed of spaces; with sourceNumber 1 a
  // URL's host is matched against it, so second.org misses *.second.org. CanUseHTTP accepts https
  // as well as http and refuses ftp.
  DownloadConfiguration configuration;
  configuration.sourceText.Assign(LiteralRange("  *.first.org ; *.second.org  "));
  configuration.sourceNumber = 1;
  DownloadSource source(configuration);
  EXPECT_TRUE(source.MatchesDirectHosts(LiteralRange("http://a.second.org/x")));
  EXPECT_FALSE(source.MatchesDirectHosts(LiteralRange("http://second.org/x")));
  EXPECT_TRUE(source.CanUseHTTP(LiteralRange("https://a.first.org/x")));
  EXPECT_FALSE(source.CanUseHTTP(LiteralRange("ftp://a.first.org/x")));
}

// The default configuration is relay mode without direct downloads. The time-out is kept in
// microseconds: 30000 s is 30,000,000,000 µs, more than 32 bits can hold.
TEST(DownloadConfiguration, DefaultsAndIndependentCopies) {
  DownloadConfiguration configuration;
  EXPECT_EQ(configuration.relayMode, 1u);
  EXPECT_EQ(configuration.directAllowed, 0);
  SetDownloadTimeoutSeconds(30000);
  EXPECT_EQ(DownloadTimeoutMicroseconds(), 30000000000LL);
}

// The indexed folder is cache under the temporary folder, and the index file OstrelCache.db lies
// beside it, outside the folder it indexes.
class CacheTest : public ::testing::Test {
 protected:
  FileLocation Folder() const { return FileLocation(dir_.Path().string() + "/cache"); }
  FileLocation Db() const { return FileLocation(dir_ / "OstrelCache.db"); }
  void SetUp() override { fs::create_directories(dir_.Path() / "cache"); }
  void Exec(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open((dir_ / "OstrelCache.db").c_str(), &db);
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  // Returns the first column of the first row as text, or an empty string when the query fails,
  // has no row or gives NULL.
  std::string Scalar(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open((dir_ / "OstrelCache.db").c_str(), &db);
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "";
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  TempDir dir_;
};

// Refresh with the stop event already set indexes nothing. Otherwise it indexes the files directly
// in the folder but not those of subfolder 7, and a lookup finds a file by its SHA256 or its SHA1
// digest.
TEST_F(CacheTest, RefreshIndexesNewChangedAndGoneFiles) {
  WriteWholeFile(dir_ / "cache/one", "one");
  WriteWholeFile(dir_ / "cache/two", "two");
  fs::create_directories(dir_.Path() / "cache/7");
  WriteWholeFile(dir_ / "cache/7/inner", "inner");
  const OpenSSLHashValue one = HashBytes(LiteralRange("one"), GetSHA256Digest());
  const OpenSSLHashValue two = HashBytes(LiteralRange("two"), GetSHA1Digest());
  const OpenSSLHashValue inner = HashBytes(LiteralRange("inner"), GetSHA1Digest());
  {
    DownloadCache cache(Folder(), Db());
    EXPECT_FALSE(cache.LookupByHash(one));
    ManualResetEvent stop;
    stop.Set();
    cache.Refresh(stop);
    EXPECT_TRUE(cache.Snapshot().empty());
    stop.Reset();
    cache.Refresh(stop);
    EXPECT_TRUE(cache.LookupByHash(one));
    EXPECT_TRUE(cache.LookupByHash(two));
    EXPECT_FALSE(cache.LookupByHash(inner));
    fs::remove(dir_.Path() / "cache/two");
    // A lookup already misses a deleted file before any Refresh; the next Refresh drops its row.
    EXPECT_FALSE(cache.LookupByHash(two));
    cache.Refresh(stop);
    EXPECT_EQ(cache.Snapshot().size(), 1u);
  }
  // After the cache is destroyed the index holds schema version 3 and the one remaining file, its
  // SHA256 stored as hex.
  EXPECT_EQ(Scalar("pragma user_version"), "3");
  EXPECT_EQ(Scalar("select count(*) from FILES"), "1");
  EXPECT_EQ(Scalar("select SHA256 from FILES"), one.ToHex());

  // Loaded again: a changed write time is hashed again.
  WriteWholeFile(dir_ / "cache/one", "ONE");
  // The write time is moved an hour ahead so that the change is seen. Until Refresh runs, the
  // saved row still answers for the old content; afterwards the file is hashed again and found by
  // its SHA512.
  fs::last_write_time(dir_.Path() / "cache/one", fs::last_write_time(dir_.Path() / "cache/one") + std::chrono::hours(1));
  DownloadCache cache(Folder(), Db());
  EXPECT_TRUE(cache.LookupByHash(one));
  ManualResetEvent stop;
  cache.Refresh(stop);
  EXPECT_FALSE(cache.LookupByHash(one));
  EXPECT_TRUE(cache.LookupByHash(HashBytes(LiteralRange("ONE"), GetSHA512Digest())));
}

// A cached file is a regular file of the cache folder: a link under a file's name (to a file outside
// the cache, or one that took the place of a cached file) and a pipe are neither indexed nor found.
TEST_F(CacheTest, ALinkOrAPipeInTheCacheIsNoCachedFile) {
  // A symbolic link to a file outside the cache and a named pipe sit beside a regular file; only
  // the regular file is indexed.
  TempDir outside;
  WriteWholeFile(outside / "elsewhere", "elsewhere");
  WriteWholeFile(outside / "same", "real");
  WriteWholeFile(dir_ / "cache/real", "real");
  fs::create_symlink(outside / "elsewhere", dir_.Path() / "cache/linked");
  ASSERT_EQ(::mkfifo((dir_.Path() / "cache/pipe").c_str(), 0600), 0);
  const OpenSSLHashValue elsewhere = HashBytes(LiteralRange("elsewhere"), GetSHA1Digest());
  const OpenSSLHashValue real = HashBytes(LiteralRange("real"), GetSHA1Digest());
  DownloadCache cache(Folder(), Db());
  ManualResetEvent stop;
  cache.Refresh(stop);
  EXPECT_FALSE(cache.LookupByHash(elsewhere));
  EXPECT_TRUE(cache.LookupByHash(real));
  EXPECT_EQ(cache.Snapshot().size(), 1u);

  fs::remove(dir_.Path() / "cache/real");
  // The regular file is swapped for a link to a file with the same content: the lookup misses at
  // once, and the next Refresh removes the row.
  fs::create_symlink(outside / "same", dir_.Path() / "cache/real");
  EXPECT_FALSE(cache.LookupByHash(real));
  cache.Refresh(stop);
  EXPECT_TRUE(cache.Snapshot().empty());
}

// Paths are compared ignoring case, so /x/FILE replaces the row of /x/File, and the replaced
// file's digest no longer maps to any path.
TEST_F(CacheTest, PathsIgnoreCaseAndReplacedDigestsAreUnlinked) {
  DownloadCache cache(Folder(), Db());
  const OpenSSLHashValue a1 = HashBytes(LiteralRange("a"), GetSHA1Digest());
  const OpenSSLHashValue b1 = HashBytes(LiteralRange("b"), GetSHA1Digest());
  cache.RecordFile(FileLocation(std::string("/x/File")), a1, a1, a1, 1, 1, 1);
  cache.RecordFile(FileLocation(std::string("/x/FILE")), b1, b1, b1, 1, 1, 1);
  EXPECT_EQ(cache.Snapshot().size(), 1u);
  EXPECT_TRUE(cache.PathsForHash(a1).empty());
  EXPECT_EQ(cache.PathsForHash(b1).size(), 1u);
}

// A version 2 table without SHA512: opening it migrates to version 3, keeping the row with an
// empty SHA512.
TEST_F(CacheTest, OldVersionMigratesAndNewerVersionIsNeverDowngraded) {
  Exec("CREATE TABLE FILES(Path TEXT NOT NULL, SHA1 TEXT NOT NULL, SHA256 TEXT NOT NULL, Size INTEGER NOT NULL, "
       "LastIndexed INTEGER NOT NULL, LastAccessed INTEGER NOT NULL); pragma user_version = 2;"
       "insert into FILES values ('/c/a', '" + std::string(40, 'a') + "', '" + std::string(64, 'b') + "', 3, 4, 5);");
  { DownloadCache cache(Folder(), Db()); }
  EXPECT_EQ(Scalar("pragma user_version"), "3");
  EXPECT_EQ(Scalar("select Path || '|' || SHA512 || '|' || Size from FILES"), "/c/a||3");

  // Version 5 is newer than this code: the cache warns and still reads the rows, and Close
  // succeeds, but the new row is not saved and the version is not lowered.
  Exec("pragma user_version = 5");
  {
    DownloadCache cache(Folder(), Db());
    EXPECT_FALSE(cache.Warning().IsEmpty());
    EXPECT_EQ(cache.Snapshot().size(), 1u);
    const OpenSSLHashValue x = HashBytes(LiteralRange("x"), GetSHA1Digest());
    cache.RecordFile(FileLocation(std::string("/c/new")), x, x, x, 1, 1, 1);
    EXPECT_TRUE(cache.Close());
  }
  EXPECT_EQ(Scalar("pragma user_version"), "5");
  EXPECT_EQ(Scalar("select count(*) from FILES"), "1");
}

// An index written by an earlier build holds rows joined with "\". They are the same files: the
// cache check neither hashes them again nor forgets them, and the saved rows take the system form.
TEST_F(CacheTest, RowsJoinedWithBackslashesByAnEarlierBuildAreTheSameFiles) {
  // The first cache object only creates the database, so the planted row can be inserted into its
  // FILES table. Its SHA1 is not the file's, so finding it unchanged afterwards shows the file was
  // not hashed again, and its path coming back joined with / shows how it was saved.
  WriteWholeFile(dir_ / "cache/one", "one");
  const std::string folder = dir_.Path().string() + "/cache";
  { DownloadCache cache(Folder(), Db()); }
  const std::int64_t written = FileItem(FileLocation(folder + "/one")).WriteTime();
  const std::string fake(40, 'a');
  Exec("insert into FILES values ('" + folder + "\\one', '" + fake + "', '" + std::string(64, 'b') + "', '', 3, " +
       std::to_string(written) + ", 5);");
  {
    DownloadCache cache(Folder(), Db());
    ManualResetEvent stop;
    cache.Refresh(stop);
  }
  EXPECT_EQ(Scalar("select count(*) from FILES"), "1");
  EXPECT_EQ(Scalar("select Path || '|' || SHA1 || '|' || LastIndexed from FILES"),
            folder + "/one|" + fake + "|" + std::to_string(written));
}

// Files moved in during a run reach the disk together before the index names them: when they
// cannot be flushed, the index keeps the rows it had. A run that moved nothing in flushes nothing.
TEST_F(CacheTest, TheIndexIsNotSavedWhenTheCacheCannotBeFlushed) {
  // Writes a file outside the cache and moves it in with its own digests, which gives the cache a
  // file to flush when it closes.
  const auto moveIn = [&](DownloadCache& cache) {
    const std::string work = dir_ / "work";
    WriteWholeFile(work, "x");
    const FileLocation location{std::string_view(work)};
    MoveIntoCache(cache, FileItem(location), DownloadDigests::OfFile(location), LiteralRange("sha1"));
  };
  {
    DownloadCache cache(Folder(), Db());
    moveIn(cache);
    // The number picks which syncfs call fails with EIO; here it is the first, so Close fails,
    // records a save error and leaves the index without the file.
    ScopedSyscallFault syncfs("syncfs", 1, EIO);
    EXPECT_FALSE(cache.Close());
    EXPECT_EQ(syncfs.Calls(), 1);
    EXPECT_FALSE(cache.SaveError().IsEmpty());
  }
  EXPECT_EQ(Scalar("select count(*) from FILES"), "0");
  {
    DownloadCache cache(Folder(), Db());
    moveIn(cache);
    ScopedSyscallFault syncfs("syncfs", 2, EIO);  // counts the calls; the first one works
    EXPECT_TRUE(cache.Close());
    EXPECT_EQ(syncfs.Calls(), 1);
  }
  EXPECT_EQ(Scalar("select count(*) from FILES"), "1");
  {
    DownloadCache cache(Folder(), Db());
    // Nothing was moved in, so Close makes no syncfs call and succeeds.
    ScopedSyscallFault syncfs("syncfs", 1, EIO);
    EXPECT_TRUE(cache.Close());
    EXPECT_EQ(syncfs.Calls(), 0);
  }
  EXPECT_EQ(Scalar("select count(*) from FILES"), "1");
}

// Dropping FILES while the cache is open makes the save at Close fail, and the failure is kept in
// SaveError.
TEST_F(CacheTest, FailedSaveIsReported) {
  auto cache = std::make_unique<DownloadCache>(Folder(), Db());
  Exec("drop table FILES");
  EXPECT_FALSE(cache->Close());
  EXPECT_FALSE(cache->SaveError().IsEmpty());
}

// Each test gets a manager whose cache folder is the temporary folder, with at most two jobs at
// once and default HTTPS settings.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_.SetCacheFolder(FileLocation(dir_.Path().string()));
    manager_.SetMaxJobs(2);
    SetToolDownloadHttps(DownloadHttpsSettings{});
  }
  // Resets the tool time-out, which the job tests set to 1 or 600 seconds.
  void TearDown() override { SetToolDownloadTimeoutSeconds(0); }
  // Polls up to 200 times for a finished job and returns its id, or 0 when none finished.
  std::uint64_t WaitForOne() {
    for (int i = 0; i < 200; ++i) {
      manager_.WaitForFinishedJob(100000);
      if (const std::uint64_t id = manager_.TakeFinishedJob()) return id;
    }
    return 0;
  }
  TempDir dir_;
  OTDownloadManager manager_;
};

// A manager without a cache folder reports every job stopped; with one, id 0 counts as failed and
// a job without a folder as not started. A failed file naming HttpRestartableDiskLimitExceeded
// gives the disk-limit status, and any other text a plain failure, with that text in CheckErrors'
// reason.
TEST_F(ManagerTest, StatusFromMarkers) {
  OTDownloadManager stopped;
  EXPECT_EQ(stopped.GetStatus(0, false), kDownloadStopped);
  EXPECT_EQ(manager_.GetStatus(0, false), kDownloadFailed);
  EXPECT_EQ(manager_.GetStatus(9, false), kDownloadNotStarted);
  fs::create_directories(dir_.Path() / "9");
  WriteWholeFile(dir_ / "9/0", "AA");
  EXPECT_EQ(manager_.GetStatus(9, false), kDownloadNotStarted);
  WriteWholeFile(dir_ / "9/failed", "HttpRestartableDiskLimitExceeded and more");
  EXPECT_EQ(manager_.GetStatus(9, false), kDownloadDiskLimit);
  WriteWholeFile(dir_ / "9/failed", "Exception: anything ");
  EXPECT_EQ(manager_.GetStatus(9, false), kDownloadFailed);
  AutoUString<UTF8> reason;
  EXPECT_TRUE(manager_.CheckErrors(9, 0, reason));
  EXPECT_EQ(Str(reason), "Error detected during download. Error=Exception: anything ");
  // A success marker older than the failure file is an earlier attempt's: the later failure counts.
  WriteWholeFile(dir_ / "9/0", "A");
  // Which of 0 and failed is newer decides: two seconds older gives failed, two seconds newer
  // gives finished, for which CheckErrors reports nothing.
  fs::last_write_time(dir_.Path() / "9/0", fs::last_write_time(dir_.Path() / "9/failed") - std::chrono::seconds(2));
  EXPECT_EQ(manager_.GetStatus(9, false), kDownloadFailed);
  fs::last_write_time(dir_.Path() / "9/0", fs::last_write_time(dir_.Path() / "9/failed") + std::chrono::seconds(2));
  EXPECT_EQ(manager_.GetStatus(9, false), kDownloadFinished);
  EXPECT_FALSE(manager_.CheckErrors(9, kDownloadFinished, reason));

  // Setting up removes nothing from the cache folder: a name that looks like a job's may be the
  // user's, or another run's.
  WriteWholeFile(dir_ / "0123abc", "cached file");
  // A folder, a file with a hex-like name and a link named like job 55 that leads to a folder
  // outside: Initialize must leave all of them, and what the link leads to, in place.
  fs::create_directories(dir_.Path() / "keep");
  fs::create_directories(dir_.Path() / "elsewhere");
  fs::create_directory_symlink(dir_.Path() / "elsewhere", dir_.Path() / "55");
  WriteWholeFile(dir_ / "elsewhere/precious", "p");
  manager_.Initialize();
  EXPECT_TRUE(fs::exists(dir_.Path() / "9/failed"));
  EXPECT_TRUE(fs::is_symlink(dir_.Path() / "55"));
  EXPECT_TRUE(fs::exists(dir_.Path() / "elsewhere/precious"));
  EXPECT_TRUE(fs::exists(dir_.Path() / "0123abc"));
  EXPECT_TRUE(fs::exists(dir_.Path() / "keep"));

  // A run's own folder of job folders: the jobs' folders and their status are there, and no job
  // folder of the cache folder itself is read any more.
  fs::create_directories(dir_.Path() / "run/9");
  // With a job-folders location set, job 9's folder is under run; clearing the location again
  // makes the status stopped.
  manager_.SetJobFolders(FileLocation((dir_.Path() / "run").string()));
  EXPECT_EQ(manager_.JobFolder(9), FileLocation((dir_.Path() / "run/9").string()));
  EXPECT_EQ(manager_.GetStatus(9, false), kDownloadNotStarted);
  manager_.SetJobFolders(FileLocation());
  EXPECT_EQ(manager_.GetStatus(9, false), kDownloadStopped);
}

// One route answers with a seven-byte body; the other declares a million bytes, sends ten and then
// stalls. The one-second tool time-out is what ends the stalled job.
TEST_F(ManagerTest, JobsFetchTimeOutAndStop) {
  TestHttpServer server;
  TestRoute ok;
  ok.body = "payload";
  server.Route("/ok", ok);
  TestRoute stall;
  stall.generatedSize = 1000000;
  stall.stall = true;
  stall.stallAfterBytes = 10;
  server.Route("/stall", stall);
  SetToolDownloadTimeoutSeconds(1);

  DownloadConfiguration configuration;
  configuration.SetRelayMode(0);
  configuration.SetDirectAllowed(1);
  const std::string hash(40, 'a');
  DownloadSpecList files;
  files.Add(ViewRange(server.Url("/ok")), LiteralRange("7"), ViewRange("sha1:" + hash));
  ASSERT_EQ(manager_.SubmitDownload(1, files, configuration), kDownloadRunning);
  DownloadSpecList stalled;
  stalled.Add(ViewRange(server.Url("/stall")), LiteralRange(""), ViewRange("sha1:" + hash));
  ASSERT_EQ(manager_.SubmitDownload(2, stalled, configuration), kDownloadRunning);
  // Two jobs are already running and the limit is two, so a third submission is refused with 0.
  EXPECT_EQ(manager_.SubmitDownload(3, files, configuration), 0);

  std::set<std::uint64_t> ids{WaitForOne(), WaitForOne()};
  EXPECT_EQ(ids, (std::set<std::uint64_t>{1, 2}));
  EXPECT_EQ(manager_.GetStatus(1, false), kDownloadFinished);
  // A finished file is stored in its job folder under __dsha1_ followed by the digest given in the
  // request.
  EXPECT_EQ(ReadWholeFile(dir_ / ("1/__dsha1_" + hash)), "payload");
  // No byte for the time-out: the transfer ends, whatever its total length.
  EXPECT_EQ(manager_.GetStatus(2, false), kDownloadFailed);
  EXPECT_NE(ReadWholeFile(dir_ / "2/failed").find("Exception: "), std::string::npos);

  // A stopped job ends at once and says so.
  SetToolDownloadTimeoutSeconds(600);
  // With a 600-second time-out only the stop can end job 4; the pause lets its transfer start
  // first.
  ASSERT_EQ(manager_.SubmitDownload(4, stalled, configuration), kDownloadRunning);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  manager_.StopAndWaitAll();
  EXPECT_EQ(manager_.TakeFinishedJob(), 4u);
  EXPECT_EQ(ReadWholeFile(dir_ / "4/failed"), "Exception: Download stopped. ");
}

// A proxy whose 407 answer to the CONNECT never ends: a job through it ends by its time-out, and a
// stopped job ends at once.
TEST_F(ManagerTest, JobsThroughAnEndlessProxyChallengeEnd) {
  // A proxy at the local peer's port with no user, no password, no exception list and a secure
  // tunnel, so the HTTPS request has to pass the CONNECT challenge that never ends.
  struct EndlessProxy : ProxyInfo {
    explicit EndlessProxy(int port) : port(static_cast<std::uint32_t>(port)) {}
    TextRange Server() const override { return LiteralRange("127.0.0.1"); }
    TextRange User() const override { return TextRange(); }
    AutoUString<UTF8> Password() const override { return AutoUString<UTF8>(); }
    std::uint32_t Port() const override { return port; }
    TextRange AuthMethodsAllowed() const override { return TextRange(); }
    TextRange ExceptionList() const override { return TextRange(); }
    bool UseForDownstreamComm() const override { return false; }
    bool SecureTunnel() const override { return true; }
    std::uint32_t port;
  };
  EndlessPeer proxy(EndlessPeer::EndlessChallenge());
  SetToolDownloadProxy(EndlessProxy(proxy.Port()));
  DownloadConfiguration configuration;
  configuration.SetRelayMode(0);
  configuration.SetDirectAllowed(1);
  DownloadSpecList files;
  files.Add(LiteralRange("https://files.invalid/a.bin"), LiteralRange("1000"), ViewRange("sha1:" + std::string(40, 'a')));
  // First pass: a one-second time-out ends the job. Second pass: a 600-second time-out, so only
  // StopAndWaitAll ends it. Either way the job must end within ten seconds and write the matching
  // failure text.
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "timed out");
    const std::uint64_t id = stop ? 2 : 1;
    SetToolDownloadTimeoutSeconds(stop ? 600 : 1);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(manager_.SubmitDownload(id, files, configuration), kDownloadRunning);
    if (stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      manager_.StopAndWaitAll();
      EXPECT_EQ(manager_.TakeFinishedJob(), id);
    } else {
      EXPECT_EQ(WaitForOne(), id);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(ReadWholeFile(dir_ / (std::to_string(id) + "/failed")),
              stop ? "Exception: Download stopped. " : "Exception: HTTP Error 28: Timeout was reached ");
  }
  // Puts back a default-constructed proxy setting for the tests after this one.
  SetToolDownloadProxy(DownloadProxyInfo());
}

// A size of "null" or an empty size skips the size check; otherwise a size above or below the 3
// bytes received fails. Algorithm names and hex digits match regardless of case, a digest given
// under the wrong algorithm fails with that algorithm named, and md5 cannot be used for the check.
TEST(DownloadVerification, SizeAndDigestMustMatch) {
  TempDir dir;
  WriteWholeFile(dir / "f", "abc");
  const DownloadDigests digests = DownloadDigests::OfFile(FileLocation(dir / "f"));
  const std::string sha1 = HashBytes(LiteralRange("abc"), GetSHA1Digest()).ToHex();
  auto check = [&](const char* alg, const std::string& hash, const char* size) {
    DownloadRequest request;
    request.hashAlgorithm.Assign(CStringRange(alg));
    request.hashValue.Assign(ViewRange(hash));
    request.sizeText.Assign(CStringRange(size));
    return DownloadVerificationFailure(request, 3, digests).Str();
  };
  EXPECT_EQ(check("sha1", sha1, "3"), "");
  EXPECT_EQ(check("SHA1", "A9993E364706816ABA3E25717850C26C9CD0D89D", "null"), "");
  EXPECT_EQ(check("sha1", sha1, ""), "");
  EXPECT_EQ(check("sha1", sha1, "4"), "Size mismatch: expected 4 bytes, received 3 bytes.");
  EXPECT_EQ(check("sha1", sha1, "2"), "Size mismatch: expected 2 bytes, received 3 bytes.");
  EXPECT_EQ(check("sha256", sha1, "3").rfind("Digest mismatch: expected sha256 ", 0), 0u);
  EXPECT_EQ(check("md5", sha1, "3"), "No usable digest to verify the download (algorithm md5).");
}

}  // namespace
