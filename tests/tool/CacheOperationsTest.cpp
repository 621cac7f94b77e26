// The cache operations of the site-list road run in the process: downloads of the gathered content
// into the hash-indexed cache from a loopback server, the space check (free space injected through
// the file layer's system-call table), the checks against a missing cache folder, and -resync.

#include "tool/CacheOperations.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "download/DownloadCache.h"
#include "foundation/Cancellation.h"
#include "history/UrlMap.h"
#include "platform/FileErrors.h"
#include "platform/FileLocation.h"
#include "platform/ProxyConfiguration.h"
#include "platform/RegistryStore.h"
#include "platform/SysCalls.h"
#include "signing/OpenSSLStartup.h"
#include "support/HeldResponse.h"
#include "support/HexDigest.h"
#include "support/SqliteRows.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"
#include "ToolRunner.h"
#include "tool/DownloadRun.h"
#include "tool/Options.h"
#include "tool/ToolExceptions.h"

namespace fs = std::filesystem;

namespace {

using Strings = std::vector<std::string>;

// Free space as the cache folder's volume reports it while the guard lives.
class ScopedFreeSpace {
 public:
  explicit ScopedFreeSpace(std::uint64_t bytes) : saved_(SysCalls().statvfs) {
    available_ = bytes;
    SysCalls().statvfs = [](const char*, struct statvfs* st) {
      *st = {};
      st->f_frsize = 1;
      st->f_bsize = 4096;
      st->f_bavail = available_;
      st->f_bfree = available_;
      return 0;
    };
  }
  ScopedFreeSpace(const ScopedFreeSpace&) = delete;
  ScopedFreeSpace& operator=(const ScopedFreeSpace&) = delete;
  ~ScopedFreeSpace() { SysCalls().statvfs = saved_; }

 private:
  static inline std::uint64_t available_ = 0;
  decltype(SysCallTable::statvfs) saved_;
};

// Counts the looks at the registry files (stat calls on a path ending in ".reg" inside one
// folder, from any thread) while the guard lives.
class ScopedStatCounter {
 public:
  explicit ScopedStatCounter(const std::string& folder) : saved_(SysCalls().stat) {
    folder_ = folder + "/";
    saved = saved_;
    count = 0;
    SysCalls().stat = [](const char* p, struct stat* st) {
      const std::string_view path(p);
      if (path.starts_with(folder_) && path.ends_with(".reg")) ++count;
      return saved(p, st);
    };
  }
  ScopedStatCounter(const ScopedStatCounter&) = delete;
  ScopedStatCounter& operator=(const ScopedStatCounter&) = delete;
  ~ScopedStatCounter() { SysCalls().stat = saved_; }

  static inline std::atomic<int> count{0};

 private:
  static inline std::string folder_;
  static inline decltype(SysCallTable::stat) saved = nullptr;
  decltype(SysCallTable::stat) saved_;
};

// An environment variable set while the guard lives, for the registry files it names.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
    Registry::ResetForTests();
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
    Registry::ResetForTests();
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TovrelFileRef Ref(const std::string& size, const std::string& hash) {
  TovrelFileRef ref;
  ref.Size.Assign(StringRange(size));
  ref.Hash.Assign(StringRange(hash));
  return ref;
}

class CacheOperationsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitializeOpenSSL(0); }
  void SetUp() override {
    GetUrlMapManager() = OTUrlMapManager();
    https_.httpsMode = 0;
  }
  void TearDown() override { GetUrlMapManager() = OTUrlMapManager(); }

  void AddFile(const std::string& url, const std::string& size, const std::string& hash, const char* alg = "sha256") {
    GetUrlMapManager().Urls[size + ":" + hash] = UrlRecord(StringRange(url), StringRange(size), StringRange(hash),
                                                           CStringRange(alg), false, NullOr<std::int64_t>(), false);
    record_.Files.push_back(Ref(size, hash));
  }

  // What the site map does for -download after -site, over one content message.
  std::uint32_t MarkFiles(const DownloadCache& cache) { return record_.CountNeededDownloads(cache, true, false); }

  DownloadOutcome Download(const std::string& cacheText) {
    return DownloadSiteFiles(FileLocation(tool_.Path().string()), StringRange(cacheText), proxy_, https_, 2, 30, false,
                             false, false, interruptor_,
                             [this](const DownloadCache& cache) { return MarkFiles(cache); });
  }

  void Capture() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
  }
  void EndCapture() {
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    std::erase(out_, '\r');
    std::erase(err_, '\r');
  }

  TempDir tool_;
  HTTPSConfig https_;
  ServerProxyInfo proxy_{LiteralRange("")};
  ThreadInterruptor interruptor_;
  TovrelRecord record_;
  std::string out_, err_;
};

TEST_F(CacheOperationsTest, DownloadsGatheredFilesIntoTheCacheAndMarksThem) {
  TestHttpServer server;
  const std::string one(70000, '1');
  const std::string two = "second file";
  TestRoute route;
  route.body = one;
  server.Route("/one.bin", route);
  route.body = two;
  server.Route("/two.bin", route);
  route.body = "not what the content says";
  server.Route("/bad.bin", route);
  const std::string oneHash = HexDigest(one, EVP_sha256());
  const std::string twoHash = HexDigest(two, EVP_sha1());
  const std::string badHash = HexDigest("expected", EVP_sha256());
  AddFile(server.Url("/one.bin"), std::to_string(one.size()), oneHash);
  AddFile(server.Url("/two.bin"), std::to_string(two.size()), twoHash, "sha1");
  AddFile(server.Url("/bad.bin"), "25", badHash);

  Capture();
  Download("");
  EndCapture();
  EXPECT_NE(out_.find("-cache not specified. \"-cache cache\" assumed.\nCache Folder: "), std::string::npos) << out_;
  // Without a bundle of the operator's the system's store verifies the server.
  EXPECT_NE(out_.find("CA Certificate not specified or does not exist. The server is verified against the system's "
                      "certificate store when SSL is used.\n"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("Number of files to download = 3 (3 unique), Max download jobs = 2.\nDisk Space Required=0MB\n"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("Download operation completed. 2 success, 1 failed.\n"), std::string::npos) << out_;
  EXPECT_NE(err_.find("Digest mismatch"), std::string::npos) << err_;

  const fs::path cache = tool_.Path() / "cache";
  EXPECT_TRUE(fs::exists(cache / oneHash));
  EXPECT_TRUE(fs::exists(cache / twoHash));
  EXPECT_FALSE(fs::exists(cache / badHash));
  OTUrlMapManager& urls = GetUrlMapManager();
  EXPECT_TRUE(urls.Dirty);
  EXPECT_TRUE(urls.FindUrl(StringRange(std::to_string(one.size())), StringRange(oneHash))->Downloaded);
  EXPECT_TRUE(urls.FindUrl(StringRange(std::to_string(one.size())), StringRange(oneHash))->DownloadTime);
  EXPECT_FALSE(urls.FindUrl(LiteralRange("25"), StringRange(badHash))->Downloaded);

  // The next run finds the downloaded files marked, and a file already in the cache is not fetched:
  // only the failed one is tried again.
  urls.FindUrl(StringRange(std::to_string(two.size())), StringRange(twoHash))->Downloaded = false;
  for (auto& [key, url] : urls.Urls) url.DownloadFlag.Assign(LiteralRange("N"));  // as a new run loads them
  Capture();
  Download("");
  EndCapture();
  EXPECT_NE(out_.find("File: " + server.Url("/two.bin") + " already in cache. No need to download.\n"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("Number of files to download = 1 (1 unique)"), std::string::npos) << out_;
}

TEST_F(CacheOperationsTest, SettingsAreReadOncePerRunNotPerFile) {
  const std::string registries = (tool_.Path() / "registries").string();
  const ScopedEnvironment machine("OSTREL_REGISTRY", registries + "/machine.reg");
  const ScopedEnvironment user("OSTREL_USER_REGISTRY", registries + "/user.reg");
  TestHttpServer server;
  std::vector<int> looks;
  for (const int files : {2, 7}) {
    SCOPED_TRACE(files);
    GetUrlMapManager() = OTUrlMapManager();
    record_ = TovrelRecord();
    for (int i = 0; i < files; ++i) {
      const std::string body = std::to_string(files) + " files, number " + std::to_string(i);
      TestRoute route;
      route.body = body;
      const std::string path = "/" + std::to_string(files) + "/" + std::to_string(i);
      server.Route(path, route);
      AddFile(server.Url(path), std::to_string(body.size()), HexDigest(body, EVP_sha256()));
    }
    Capture();
    {
      const ScopedStatCounter counter(registries);
      Download("c" + std::to_string(files));
      looks.push_back(ScopedStatCounter::count.load());
    }
    EndCapture();
    EXPECT_NE(out_.find("Download operation completed. " + std::to_string(files) + " success, 0 failed.\n"),
              std::string::npos)
        << out_ << err_;
  }
  // The run reads its settings before its first file; more files read nothing more.
  EXPECT_EQ(looks[0], looks[1]);
}

TEST_F(CacheOperationsTest, TooLittleSpaceStopsTheDownloadBeforeAnyTransfer) {
  TestHttpServer server;
  TestRoute missing;
  missing.status = 404;
  missing.reason = "Not Found";
  server.Route("/gone", missing);
  // 100 MiB in ten files needs 104,857,600 bytes and a margin of 300 bytes per file.
  for (int i = 0; i < 10; ++i)
    AddFile(server.Url("/gone"), "10485760", HexDigest("file" + std::to_string(i), EVP_sha256()));
  const struct {
    std::uint64_t available;
    bool enough;
  } kCases[] = {{104860600, true}, {104860599, false}, {0, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.available);
    for (auto& [key, url] : GetUrlMapManager().Urls) url.DownloadFlag.Assign(LiteralRange("N"));
    ScopedFreeSpace space(c.available);
    Capture();
    bool raised = false;
    try {
      Download("c");
    } catch (const NotEnoughSpace& error) {
      raised = true;
      EXPECT_EQ(error.Text().Str(), "Cache folder does not have enough space to download. Required=100MB, Available=" +
                                        std::to_string(c.available / 1048576) + "MB");
    }
    EndCapture();
    EXPECT_EQ(raised, !c.enough);
    if (c.enough) {
      EXPECT_NE(out_.find("Number of files to download = 10 (10 unique), Max download jobs = 2.\nDisk Space "
                          "Required=100MB\n"),
                std::string::npos)
          << out_;
      EXPECT_NE(out_.find("Download operation completed. 0 success, 10 failed."), std::string::npos) << out_;
    } else {
      // The program entry reports the exception; the operation itself prints nothing of it.
      EXPECT_EQ(err_.find("enough space"), std::string::npos) << err_;
      EXPECT_EQ(out_.find("Download "), std::string::npos) << out_;
      // Marked files stay marked for this run.
      EXPECT_EQ(GetUrlMapManager().Urls.begin()->second.DownloadFlag.Str(), "Y");
    }
  }
}

// Files of unknown size pass the space check; then the cache volume is full: every write fails, the
// job's "failed" file too. Each download is still reported with the reason, and the outcome counts
// them all.
TEST_F(CacheOperationsTest, AFullVolumeFailsEachDownloadOfUnknownSizeWithItsReason) {
  TestHttpServer server;
  for (int i = 0; i < 3; ++i) {
    const std::string body = "file of unknown size " + std::to_string(i);
    TestRoute route;
    route.body = body;
    server.Route("/u" + std::to_string(i), route);
    AddFile(server.Url("/u" + std::to_string(i)), "null", HexDigest(body, EVP_sha256()));
  }
  fs::create_directories(tool_.Path() / "c");
  DownloadOutcome outcome;
  Capture();
  {
    ScopedSyscallFault full("pwrite", 1, ENOSPC, true);
    outcome = Download("c");
  }
  EndCapture();
  EXPECT_EQ(outcome.successes, 0u);
  EXPECT_EQ(outcome.failures, 3u);
  EXPECT_NE(out_.find("Download operation completed. 0 success, 3 failed.\n"), std::string::npos) << out_;
  std::size_t reported = 0;
  for (std::size_t at = err_.find("ERROR: *FAILED "); at != std::string::npos;
       at = err_.find("ERROR: *FAILED ", at + 1)) {
    const std::string line = err_.substr(at, err_.find('\n', at) - at);
    EXPECT_NE(line.find("Error detected during download. Error="), std::string::npos) << line;
    EXPECT_NE(line.find("There is not enough space on the disk."), std::string::npos) << line;
    ++reported;
  }
  EXPECT_EQ(reported, 3u) << err_;
  EXPECT_EQ(err_.find("Unknown reason."), std::string::npos) << err_;
  for (const auto& [key, url] : GetUrlMapManager().Urls) EXPECT_FALSE(url.Downloaded) << key;
}

TEST_F(CacheOperationsTest, NothingMarkedStillChecksTheSpaceFirst) {
  ScopedFreeSpace space(1);
  Capture();
  Download(tool_ / "rooted");
  EndCapture();
  EXPECT_NE(out_.find("Cache Folder: " + (tool_ / "rooted") + ".\n"), std::string::npos) << out_;
  EXPECT_EQ(out_.find("-cache not specified"), std::string::npos) << out_;
  EXPECT_NE(out_.find("No files to download.\n"), std::string::npos) << out_;
  EXPECT_TRUE(fs::is_directory(tool_.Path() / "rooted"));
}

TEST_F(CacheOperationsTest, ChecksAndResyncNeedTheCacheFolder) {
  const FileLocation folder(tool_.Path().string());
  const std::string history = tool_ / "Ostrel.db";
  WriteWholeFile(tool_ / "afile", "not a folder");
  SiteMap sites;
  ContentFilter filter;
  const std::function<void(const char*)> kOperations[] = {
      [&](const char* cache) { CheckTovrelFiles(folder, CStringRange(cache), sites, filter); },
      [&](const char* cache) { CheckManualFileList(folder, CStringRange(cache), sites, filter); },
      [&](const char* cache) { ResyncCache(folder, CStringRange(cache), StringRange(history), false); },
  };
  // A missing folder and a regular file in its place are both no cache to check.
  for (const char* cache : {"absent", "afile"}) {
    const std::string expected =
        "Cache Folder " + FileLocation::Join(folder, CStringRange(cache)).Range().Str() + " does not exist.";
    for (const auto& operation : kOperations) {
      SCOPED_TRACE(cache);
      std::string raised;
      Capture();
      try {
        operation(cache);
      } catch (const CacheNotFound& error) {
        raised = error.Text().Str();
      } catch (...) {
        EndCapture();
        throw;
      }
      EndCapture();
      EXPECT_EQ(raised, expected);
    }
  }
  EXPECT_FALSE(fs::exists(tool_.Path() / "absent"));
  EXPECT_FALSE(fs::exists(tool_.Path() / "OstrelCache.db"));
  EXPECT_EQ(ReadWholeFile(tool_ / "afile"), "not a folder");
}

TEST_F(CacheOperationsTest, RelativeCacheIsOneNameInTheToolFolder) {
  // The tool folder sits one level down, so a way out of it would land in outside_.
  TempDir outside;
  fs::create_directories(outside.Path() / "tool" / "sub");
  fs::create_directories(outside.Path() / "x");
  const FileLocation folder((outside.Path() / "tool").string());
  for (const char* cache : {"sub/x", "sub\\x", "..", "../x", "./sub"}) {
    SCOPED_TRACE(cache);
    bool refused = false;
    Capture();
    try {
      (void)CacheFolderLocation(folder, CStringRange(cache));
    } catch (const IllegalFileName&) {
      refused = true;
    } catch (const IllegalFileNameReserved&) {
      refused = true;
    } catch (...) {
      EndCapture();
      throw;
    }
    EndCapture();
    EXPECT_TRUE(refused);
    EXPECT_EQ(out_.find("Cache Folder:"), std::string::npos) << out_;
  }
  Capture();
  const FileLocation plain = CacheFolderLocation(folder, LiteralRange("c"));
  EndCapture();
  EXPECT_EQ(plain.Range().Str(), FileLocation::Join(folder, LiteralRange("c")).Range().Str());
}

TEST_F(CacheOperationsTest, ResyncMarksTheHistoryByTheCache) {
  fs::create_directories(tool_.Path() / "cache");
  WriteWholeFile(tool_ / "cache/held", "held");
  const std::string held = HexDigest("held", EVP_sha1());
  const std::string history = tool_ / "Ostrel.db";
  {
    SQLiteDatabase db =
        SQLiteDatabase::Open(StringRange(history), SQLiteDatabase::kWaitForever, SQLiteDatabase::ReadWrite);
    CreateUrlsTable(db);
    const std::string insert = "insert into URLS values ('http://h/held', '4', '" + held +
                               "', 'sha1', NULL, 0, 0), ('http://h/gone', '4', '" + HexDigest("gone", EVP_sha1()) +
                               "', 'sha1', '9', 1, 0)";
    SQLiteDatabase::Execute(db, insert.c_str());
  }
  const bool verbose = verboseFlag;
  verboseFlag = true;
  Capture();
  ResyncCache(FileLocation(tool_.Path().string()), LiteralRange(""), StringRange(history), false);
  EndCapture();
  verboseFlag = verbose;
  EXPECT_NE(out_.find("Checking cache folder... This could take long time when you have large number of files.\n"
                      "Cache check completed.\n"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("1 files found in cache folder and marked cached.\n"), std::string::npos) << out_;
  EXPECT_EQ(SqliteRows(history, "select URL, downloaded from URLS order by URL"),
            (Strings{"http://h/gone|0", "http://h/held|1"}));
  EXPECT_TRUE(fs::exists(tool_.Path() / "OstrelCache.db"));
}

// Two download runs on one cache folder whose locks are not seen through each other (two
// computers sharing it, a file system whose locks stay local): the program holds its run folder while
// it waits in the middle of a download, and a run here finds every lock free. The folder of the
// held run is no leftover to it; both runs end whole.
TEST_F(CacheOperationsTest, ARunThatSeesLocksFreeLeavesAnotherLiveRunsFolder) {
  const std::string heldBody(5000, 'h');
  const std::string body = "fetched beside the held run";
  TestHttpServer server;
  HeldResponse held(heldBody);
  server.Route("/held.bin", held.Route());
  TestRoute plain;
  plain.body = body;
  server.Route("/beside.bin", plain);

  TempDir shared;
  const std::string cache = shared.Path().string();
  ToolFolder tool;
  WriteHistoryWithOneSite(tool);
  const std::string heldHash = HexDigest(heldBody, EVP_sha1());
  WriteWholeFile(tool.Path("list.txt"), "Y::site=s::tovrelid=1::url=" + server.Url("/held.bin") +
                                            "::size=5000::hash=" + heldHash + "::hashtype=sha1\r\n");
  const std::unique_ptr<RunningTool> running =
      tool.Start({"-download", "-file", "list.txt", "-no-usehttps", "-cache", cache});
  ASSERT_TRUE(held.WaitArrived(std::chrono::seconds(60))) << running->Output();

  const std::string besideHash = HexDigest(body, EVP_sha256());
  AddFile(server.Url("/beside.bin"), std::to_string(body.size()), besideHash);
  DownloadOutcome outcome;
  {
    // Every lock is taken at once, as where the other run's lock is not seen.
    struct LocksLookFree {
      decltype(SysCallTable::flock) saved = SysCalls().flock;
      LocksLookFree() { SysCalls().flock = [](int, int) { return 0; }; }
      ~LocksLookFree() { SysCalls().flock = saved; }
    } locksLookFree;
    Capture();
    outcome = Download(cache);
    EndCapture();
  }
  EXPECT_EQ(outcome.successes, 1u) << out_ << err_;
  EXPECT_EQ(outcome.failures, 0u) << out_ << err_;

  held.Release();
  const ToolRunResult run = running->Wait();
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Download operation completed. 1 success, 0 failed."), std::string::npos) << run.out;
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(cache)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{heldHash, besideHash}));
}

}  // namespace
