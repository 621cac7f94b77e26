#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/EndlessPeer.h"
#include "support/FolderHolderProcess.h"
#include "support/HeldResponse.h"
#include "support/HexDigest.h"
#include "support/SqliteRows.h"
#include "support/TempDir.h"
#include "ToolRunner.h"
#include "support/TestHttpServer.h"

namespace fs = std::filesystem;

namespace {

std::string Line(const std::string& url, const std::string& size, const std::string& hash, const std::string& type,
                 const std::string& flag = "Y") {
  return flag + "::site=s::tovrelid=1::url=" + url + "::size=" + size + "::hash=" + hash + "::hashtype=" + type + "\r\n";
}

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::vector<std::string> Query(const std::string& db, const std::string& sql) { return SqliteRows(db, sql); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

const char* const kSchema =
    "CREATE TABLE FILES(    Path         TEXT    NOT NULL,    SHA1         TEXT    NOT NULL,    SHA256       TEXT"
    "    NOT NULL,    SHA512       TEXT    NOT NULL,    Size         INTEGER NOT NULL,    LastIndexed  INTEGER "
    "NOT NULL,    LastAccessed INTEGER NOT NULL)";

TestRoute Body(const std::string& body) {
  TestRoute route;
  route.body = body;
  return route;
}

TEST(DownloadRun, FileListEndToEndWithEachFailureReason) {
  TestHttpServer server;
  const std::string good(300000, 'g');
  const std::string small = "five!";
  server.Route("/good.bin", Body(good));
  server.Route("/small.bin", Body(small));
  server.Route("/small2.bin", Body(small));
  TestRoute missing;
  missing.status = 404;
  missing.reason = "Not Found";
  missing.body = "no";
  server.Route("/missing.bin", missing);

  ToolFolder tool;
  const std::string good256 = HexDigest(good, EVP_sha256());
  const std::string small1 = HexDigest(small, EVP_sha1());
  std::string list = "# Y: Download file,  N: Ignore file.\r\n";
  list += Line(server.Url("/good.bin"), std::to_string(good.size()), good256, "sha256");
  // The digest of another file: it must not enter the cache.
  list += Line(server.Url("/small.bin"), "5", HexDigest("other", EVP_sha1()), "sha1");
  list += Line(server.Url("/missing.bin"), "3", HexDigest("abc", EVP_sha1()), "sha1");
  // The right digest with a wrong size.
  list += Line(server.Url("/small2.bin"), "6", small1, "sha1");
  list += Line(server.Url("/never.bin"), "1", HexDigest("n", EVP_sha1()), "sha1", "N");
  WriteWholeFile(tool.Path("list.txt"), list);
  WriteHistoryWithOneSite(tool);

  ToolRunResult run = tool.Run({"-download", "1", "-file", "list.txt", "-no-usehttps"});
  std::erase(run.out, '\r');
  std::erase(run.err, '\r');
  // The files that failed end the run with an error, after the one that came was cached and saved.
  ASSERT_EQ(run.exitCode, 1) << run.out << run.err;
  // Records walk in key order ("{size}:{hash}", bytes): 300000:..., 3:..., 5:..., 6:...
  const std::string expectedOut =
      "Number of files selected = 4, files to download = 4 (4 unique), Max download jobs = 1.\n"
      "Disk Space Required=0MB\n"
      "Download 1 URL: " + server.Url("/good.bin") + " (size: 0MB)\n"
      "Download 2 URL: " + server.Url("/missing.bin") + " (size: 0MB)\n"
      "Download 3 URL: " + server.Url("/small.bin") + " (size: 0MB)\n"
      "Download 4 URL: " + server.Url("/small2.bin") + " (size: 0MB)\n"
      "Download operation completed. 1 success, 3 failed.\n"
      "Saving history. Do not terminate until save completes.\n"
      "Saved.\n";
  const std::size_t start = run.out.find("Number of files selected");
  ASSERT_NE(start, std::string::npos) << run.out;
  // Where a job's result and the "Waiting" line fall among the submissions depends on how fast the
  // job ran: they are checked apart from the lines whose order is fixed.
  const std::vector<std::string> lines = Lines(run.out.substr(start));
  const auto successAt = std::find(lines.begin(), lines.end(), "SUCCESS 1 : " + good256);
  ASSERT_NE(successAt, lines.end()) << run.out;
  EXPECT_LT(std::find(lines.begin(), lines.end(), "Download 1 URL: " + server.Url("/good.bin") + " (size: 0MB)"),
            successAt);
  std::string ordered;
  for (const std::string& line : lines) {
    if (line.starts_with("SUCCESS ")) continue;
    if (line.starts_with("Waiting download to complete.")) {
      EXPECT_EQ(line, "Waiting download to complete. 1 downloads remaining.");
      continue;
    }
    ordered += line + "\n";
  }
  EXPECT_EQ(ordered, expectedOut);
  // One error line counts the failures, last; nothing says the run succeeded.
  const std::string failedLine =
      "ERROR: 3 files could not be downloaded (1 of 4 downloaded); run the download again to retry them.\n";
  EXPECT_EQ(CountOf(run.err, failedLine), 1u) << run.err;
  EXPECT_TRUE(run.err.ends_with(failedLine)) << run.err;
  EXPECT_EQ(run.out.find("successfully"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("ERROR: *FAILED 2 : Error detected during download. Error=HTTP: 404 Not Found \n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("ERROR: *FAILED 3 : Error detected during download. Error=Digest mismatch: expected sha1 "),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("ERROR: *FAILED 4 : Error detected during download. Error=Size mismatch: expected 6 bytes, "
                         "received 5 bytes."),
            std::string::npos)
      << run.err;

  // Only the verified file is in the cache, named by its digest; the run's job folders, with what
  // failed jobs received, went with the run.
  const std::string cache = tool.Path("cache");
  EXPECT_EQ(Names(cache), (std::set<std::string>{good256}));

  const std::string db = tool.Path("OstrelCache.db");
  EXPECT_EQ(Query(db, "select sql from sqlite_master"), (std::vector<std::string>{kSchema}));
  EXPECT_EQ(Query(db, "pragma user_version"), (std::vector<std::string>{"3"}));
  const std::vector<std::string> rows = Query(db, "select SHA1, SHA256, SHA512, Size from FILES");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], HexDigest(good, EVP_sha1()) + "|" + good256 + "|" + HexDigest(good, EVP_sha512()) + "|300000");

  // A second run finds the file in the cache and does not fetch it again; the others fail again.
  const ToolRunResult again = tool.Run({"-download", "-file", "list.txt", "-no-usehttps"});
  EXPECT_EQ(again.exitCode, 1) << again.err;
  EXPECT_NE(again.out.find("File " + server.Url("/good.bin") + " already in cache. No need to download."),
            std::string::npos)
      << again.out;
  EXPECT_NE(again.err.find("ERROR: 3 files could not be downloaded (0 of 3 downloaded)"), std::string::npos)
      << again.err;
}

// The run folders of download runs in a cache folder.
std::set<std::string> DownloadRunFolders(const std::string& cache) {
  std::set<std::string> names;
  for (const std::string& name : Names(cache))
    if (name.starts_with("temp-ostrel-download-")) names.insert(name);
  return names;
}

std::string MessageLogOf(const ToolFolder& tool) {
  std::string text;
  for (const auto& entry : fs::directory_iterator(tool.Folder())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("OstrelTool_") && name.ends_with(".log")) text += ReadWholeFile(entry.path().string());
  }
  return text;
}

// -cache takes any folder, one that holds the user's own files among them. A download run killed
// outright leaves its folder of job folders there; the next run removes that folder, says so in the
// message log, and touches nothing else: not a name that looks like a job's, not a link, not a
// live run's folder, not a folder named as a run's that the tool did not make.
TEST(DownloadRun, OnlyTheFolderOfAKilledRunGoesFromTheCache) {
  TestHttpServer server;
  TestRoute stall;
  stall.generatedSize = 100000;
  stall.stall = true;
  server.Route("/a.bin", stall);
  ToolFolder tool;
  WriteHistoryWithOneSite(tool);
  WriteWholeFile(tool.Path("list.txt"), Line(server.Url("/a.bin"), "100000", HexDigest("a", EVP_sha1()), "sha1"));
  WriteWholeFile(tool.Path("none.txt"), "# nothing selected\r\n");
  TempDir medium;
  const std::string cache = medium.Path().string();
  // A live run's folder (made first: making one removes the leftovers there are).
  FolderHolderProcess live = FolderHolderProcess::RunFolderIn(cache, "download");
  std::string killedFolder;
  {
    const std::unique_ptr<RunningTool> killed =
        tool.Start({"-download", "-file", "list.txt", "-no-usehttps", "-timeout", "3600", "-cache", cache});
    ASSERT_TRUE(WaitUntil([&] { return killed->Output().find("Download 1 URL: ") != std::string::npos; },
                          std::chrono::seconds(60)))
        << killed->Output();
    killed->Kill();
  }
  for (const std::string& name : DownloadRunFolders(cache))
    if (cache + "/" + name != live.Path()) killedFolder = name;
  EXPECT_FALSE(killedFolder.empty());
  const struct {
    const char* name;
    const char* content;  // a file's bytes; a folder holding "kept" with these bytes when `folder`
    bool folder;
    const char* linkTo;  // a symbolic link to this entry instead
  } kEntries[] = {
      {"photos", "a photo", true, nullptr},
      {"2024", "tax", true, nullptr},
      {"007", "bond", true, nullptr},
      {"7", "a file named as a job", false, nullptr},
      {"notes.txt", "notes", false, nullptr},
      {"9", nullptr, false, "photos"},
      {"31337", nullptr, false, "photos"},
      {"temp-ostrel-download-mine01", "not the tool's", true, nullptr},
  };
  for (const auto& entry : kEntries) {
    const std::string path = cache + "/" + entry.name;
    if (entry.linkTo != nullptr) {
      fs::create_directory_symlink(cache + "/" + entry.linkTo, path);
    } else if (entry.folder) {
      fs::create_directory(path);
      WriteWholeFile(path + "/kept", entry.content);
    } else {
      WriteWholeFile(path, entry.content);
    }
  }
  // The folder of a run on another computer, its lock free as seen from here: it stays, named.
  const std::string away = cache + "/temp-ostrel-download-away01";
  fs::create_directories(away + "/work");
  WriteWholeFile(away + "/mark", "Ostrel Tool run folder\nhost=another-computer.example\nboot=0d3c52f5-7d8e-4c3a-"
                                 "9c1b-2f6e0a4b8d17\npidns=4026531836\npid=4\nstart=1\nlock=held\n");
  std::set<std::string> expected = Names(cache);
  expected.erase(killedFolder);

  const ToolRunResult run = tool.Run({"-download", "-file", "none.txt", "-no-usehttps", "-cache", cache});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(Names(cache), expected);
  for (const auto& entry : kEntries) {
    SCOPED_TRACE(entry.name);
    const std::string path = cache + "/" + entry.name;
    if (entry.linkTo != nullptr)
      EXPECT_TRUE(fs::is_symlink(path));
    else
      EXPECT_EQ(ReadWholeFile(entry.folder ? path + "/kept" : path), entry.content);
  }
  EXPECT_EQ(CountOf(MessageLogOf(tool), " Removed " + cache + "/" + killedFolder +
                                            ", left behind by a run of the tool that has ended.\r\n"),
            1u)
      << MessageLogOf(tool);
  EXPECT_EQ(CountOf(MessageLogOf(tool), " Kept " + away +
                                            ": it may belong to a run of the tool on another computer or in another "
                                            "container, which cannot be proven to have ended from here. Remove it by "
                                            "hand once that run has ended.\r\n"),
            1u)
      << MessageLogOf(tool);
}

// While a download run is held in the middle of a download: a second run from its folder stops with
// one line, and a run from another tool folder on the same cache keeps to its own job folders
// (job ids start at 1 in both). Then both runs end whole, every file cached.
TEST(DownloadRun, RunsBesideAHeldOneKeepToTheirOwn) {
  const std::string heldBody(5000, 'h');
  TestHttpServer server;
  HeldResponse heldResponse(heldBody);
  server.Route("/held.bin", heldResponse.Route());

  TempDir shared;
  const std::string cache = shared.Path().string();
  ToolFolder first;
  WriteHistoryWithOneSite(first);
  WriteWholeFile(first.Path("list.txt"),
                 Line(server.Url("/held.bin"), std::to_string(heldBody.size()), HexDigest(heldBody, EVP_sha1()), "sha1"));
  ToolFolder other;
  WriteHistoryWithOneSite(other);
  std::set<std::string> cached = {HexDigest(heldBody, EVP_sha1())};
  std::string list;
  for (const std::string name : {"b1", "b2", "b3"}) {
    const std::string body(3000, name[1]);
    server.Route("/" + name + ".bin", Body(body));
    list += Line(server.Url("/" + name + ".bin"), std::to_string(body.size()), HexDigest(body, EVP_sha1()), "sha1");
    cached.insert(HexDigest(body, EVP_sha1()));
  }
  WriteWholeFile(other.Path("list.txt"), list);
  const std::vector<std::string> arguments = {"-download", "2", "-file", "list.txt", "-no-usehttps", "-cache", cache};

  const std::unique_ptr<RunningTool> held = first.Start(arguments);
  ASSERT_TRUE(heldResponse.WaitArrived(std::chrono::seconds(60))) << held->Output();

  // The same program, and one under another name (whose message log is another file, as is the
  // next day's).
  for (const std::string& name : {std::string(), first.Path("OstrelTool-renamed")}) {
    SCOPED_TRACE(name);
    ToolRunResult second = first.Run(arguments, name);
    std::erase(second.err, '\r');
    EXPECT_EQ(second.exitCode, 2) << second.out << second.err;
    EXPECT_EQ(second.err,
              "ERROR: Another run of the tool is using the folder of the tool. Wait until it has ended, then run the "
              "tool again.\n");
  }

  const ToolRunResult beside = other.Run(arguments);
  EXPECT_EQ(beside.exitCode, 0) << beside.out << beside.err;
  EXPECT_NE(beside.out.find("Download operation completed. 3 success, 0 failed."), std::string::npos) << beside.out;

  heldResponse.Release();
  const ToolRunResult heldRun = held->Wait();
  EXPECT_EQ(heldRun.exitCode, 0) << heldRun.out << heldRun.err;
  EXPECT_NE(heldRun.out.find("Download operation completed. 1 success, 0 failed."), std::string::npos) << heldRun.out;
  EXPECT_EQ(Names(cache), cached);
}

// Servers that send far more than the 1,000 bytes the list states, one announcing it in its
// Content-Length, one not: each download is cut off at once, nothing enters the cache and no work
// file stays.
TEST(DownloadRun, BodiesPastTheStatedSizeAreCutOff) {
  const std::string piece(65536, 'b');
  EndlessPeer announced({.head = "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n", .piece = piece,
                         .capBytes = 64ull << 20});
  EndlessPeer unannounced({.head = "HTTP/1.0 200 OK\r\n\r\n", .piece = piece, .capBytes = 64ull << 20});
  ToolFolder tool;
  WriteHistoryWithOneSite(tool);
  WriteWholeFile(tool.Path("list.txt"), Line(announced.Url("/big.bin"), "1000", HexDigest("a", EVP_sha256()), "sha256") +
                                            Line(unannounced.Url("/big.bin"), "1000", HexDigest("b", EVP_sha256()), "sha256"));
  const ToolRunResult run = tool.Run({"-download", "1", "-file", "list.txt", "-no-usehttps"});
  // Every file failed: the run fails the same way as when some did.
  ASSERT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("Error=Size mismatch: expected 1000 bytes, the server announced 4294967296 bytes."),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("Error=Size mismatch: expected 1000 bytes, received more."), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("Download operation completed. 0 success, 2 failed."), std::string::npos) << run.out;
  EXPECT_EQ(CountOf(run.err, "ERROR: 2 files could not be downloaded (0 of 2 downloaded); run the download again to "
                             "retry them."),
            1u)
      << run.err;
  EXPECT_EQ(run.out.find("successfully"), std::string::npos) << run.out;
  EXPECT_LT(announced.BodyBytesSent() + unannounced.BodyBytesSent(), 32u << 20);
  EXPECT_TRUE(Names(tool.Path("cache")).empty());
}

TEST(DownloadRun, HttpsWithTheOperatorsCaBundleAndUnknownSizes) {
  TempDir pki;
  MakeTestCertificates(pki.Path().string());
  TestHttpServer server(TestHttpServer::TlsSetup{pki / "server.pem", pki / "server.key"});
  const std::string body = "secure bytes";
  server.Route("/s.bin", Body(body));
  const std::string hash = HexDigest(body, EVP_sha512());

  ToolFolder tool;
  WriteHistoryWithOneSite(tool);
  // A "null" size is unknown: the run shows it so and checks only the digest. A line without a
  // size is refused, and counts as a file not downloaded.
  WriteWholeFile(tool.Path("list.txt"), Line(server.Url("/s.bin"), "null", hash, "SHA512") +
                                            Line(server.Url("/s.bin"), "", hash, "sha512"));
  const ToolRunResult run =
      tool.Run({"-download", "2", "-file", "list.txt", "-usehttps", "-cacert", pki / "ca.pem", "-cache", "c"});
  ASSERT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("Line of invalid format ignored"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("ERROR: 1 file could not be downloaded (1 of 2 downloaded)"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find(server.Url("/s.bin") + " (size: unknown) - use HTTPS\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("SUCCESS 1 : " + hash), std::string::npos) << run.out;
  EXPECT_TRUE(fs::exists(tool.Path("c/" + hash)));

  // Without the CA the server's certificate is refused, and nothing enters the cache.
  ToolFolder other;
  WriteHistoryWithOneSite(other);
  WriteWholeFile(other.Path("list.txt"), Line(server.Url("/s.bin"), "12", hash, "sha512"));
  const ToolRunResult refused = other.Run({"-download", "-file", "list.txt", "-usehttps"});
  EXPECT_EQ(refused.exitCode, 1) << refused.err;
  EXPECT_NE(refused.err.find("ERROR: 1 file could not be downloaded (0 of 1 downloaded); run the download again to "
                             "retry it."),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("*FAILED 1 : Error detected during download. Error=Exception: "), std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(other.Path("cache/" + hash)));
}

// A content file's declared size is outside input: one that no volume of the cache could hold, or one
// that is no number, is refused on its own and named with its size, and the other files are still
// fetched.
TEST(DownloadRun, AnImpossibleSizeIsRefusedAloneAndTheRestIsFetched) {
  TestHttpServer server;
  const std::string body = "an ordinary file";
  server.Route("/ok.bin", Body(body));
  server.Route("/huge.bin", Body("small after all"));
  ToolFolder tool;
  WriteHistoryWithOneSite(tool);
  const std::string hash = HexDigest(body, EVP_sha1());
  WriteWholeFile(tool.Path("list.txt"),
                 Line(server.Url("/huge.bin"), "99999999999999999", HexDigest("small after all", EVP_sha1()), "sha1") +
                     Line(server.Url("/huge.bin"), "99999999999999999999", HexDigest("other", EVP_sha1()), "sha1") +
                     Line(server.Url("/ok.bin"), std::to_string(body.size()), hash, "sha1"));

  ToolRunResult run = tool.Run({"-download", "-file", "list.txt", "-no-usehttps"});
  std::erase(run.out, '\r');
  std::erase(run.err, '\r');
  // The two files asked for and refused are failures of the run.
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  const std::string refusal = "ERROR: Url: " + server.Url("/huge.bin") +
                              " declares a size of 99999999999999999 bytes, more than the cache's whole volume holds (";
  const std::size_t at = run.err.find(refusal);
  ASSERT_NE(at, std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" bytes); it is not downloaded.\n", at), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("ERROR: Url: " + server.Url("/huge.bin") + " has invalid size 99999999999999999999\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("enough space"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("SUCCESS 1 : " + hash), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Download operation completed. 1 success, 2 failed."), std::string::npos) << run.out;
  EXPECT_TRUE(run.err.ends_with(
      "ERROR: 2 files could not be downloaded (1 of 3 downloaded); run the download again to retry them.\n"))
      << run.err;
  EXPECT_EQ(Names(tool.Path("cache")), (std::set<std::string>{hash}));
}

// A line that asks for a file (flag "Y") and is not fetched, whatever the reason, is a failure of
// the run: counted with the files that failed, exit code 1, no success line; the good line beside it
// is still fetched. A line the flag does not select stays no failure.
TEST(DownloadRun, EveryLineAskingForAFileThatIsNotFetchedFailsTheRun) {
  TestHttpServer server;
  const std::string body = "the good file";
  server.Route("/good.bin", Body(body));
  server.Route("/odd.bin", Body("odd"));
  const std::string good = HexDigest(body, EVP_sha1());
  const std::string odd = HexDigest("odd", EVP_sha1());
  const std::string oddUrl = server.Url("/odd.bin");
  const struct {
    const char* what;
    std::string line;
    std::string message;  // on standard error
    bool failed;
  } kCases[] = {
      {"a size that is not a number", Line(oddUrl, "12x", odd, "sha1"), "has invalid size 12x", true},
      {"a size larger than the volume", Line(oddUrl, "99999999999999999", odd, "sha1"),
       "declares a size of 99999999999999999 bytes", true},
      {"no hash field", "Y::site=s::tovrelid=1::url=" + oddUrl + "::size=3::hashtype=sha1\r\n",
       "ERROR: Line of invalid format: Y::site=s", true},
      {"an empty hash", Line(oddUrl, "3", "", "sha1"), "ERROR: Line of invalid format ignored: Y::site=s", true},
      {"no URL", " Y ::site=s::tovrelid=1::url=::size=3::hash=" + odd + "::hashtype=sha1\r\n",
       "ERROR: Line of invalid format ignored:", true},
      {"a flag in lower case", Line(oddUrl, "3", odd, "sha1", "y"), "ERROR: Invalid flag y treated as N on line: y::",
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ToolFolder tool;
    WriteHistoryWithOneSite(tool);
    WriteWholeFile(tool.Path("list.txt"), "# Y: Download file,  N: Ignore file.\r\n" + c.line +
                                              Line(server.Url("/good.bin"), std::to_string(body.size()), good, "sha1"));
    ToolRunResult run = tool.Run({"-download", "-file", "list.txt", "-no-usehttps"});
    std::erase(run.out, '\r');
    std::erase(run.err, '\r');
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("SUCCESS 1 : " + good), std::string::npos) << run.out;
    EXPECT_EQ(Names(tool.Path("cache")), (std::set<std::string>{good}));
    if (c.failed) {
      EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
      EXPECT_NE(run.out.find("Download operation completed. 1 success, 1 failed.\n"), std::string::npos) << run.out;
      EXPECT_TRUE(run.err.ends_with(
          "ERROR: 1 file could not be downloaded (1 of 2 downloaded); run the download again to retry it.\n"))
          << run.err;
      EXPECT_EQ(run.out.find("successfully"), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
      EXPECT_TRUE(run.out.ends_with("Operation successfully completed.\n")) << run.out;
      EXPECT_EQ(run.err.find("could not be downloaded"), std::string::npos) << run.err;
    }
  }
}

// A damaged row of the cache index (a digest that is no hex text, or not of its digest's length)
// is forgotten with a line in the log; the others serve, and the cache check indexes the file of
// the damaged row again.
TEST(DownloadRun, ADamagedRowOfTheCacheIndexIsForgottenAlone) {
  ToolFolder tool;
  WriteHistoryWithOneSite(tool);
  const std::string cache = tool.Path("cache");
  fs::create_directories(cache);
  const std::string kept = "a file the index knows";
  const std::string damaged = "a file whose row is damaged";
  const auto digests = [](const std::string& body) {
    return "'" + HexDigest(body, EVP_sha1()) + "', '" + HexDigest(body, EVP_sha256()) + "', '" +
           HexDigest(body, EVP_sha512()) + "', " + std::to_string(body.size());
  };
  for (const std::string* body : {&kept, &damaged})
    WriteWholeFile(cache + "/" + HexDigest(*body, EVP_sha1()), *body);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(tool.Path("OstrelCache.db").c_str(), &db), SQLITE_OK);
  const std::string rows =
      std::string(kSchema) + "; pragma user_version = 3;" +
      "insert into FILES values ('" + cache + "/" + HexDigest(kept, EVP_sha1()) + "', " + digests(kept) + ", 0, 0);" +
      "insert into FILES values ('" + cache + "/" + HexDigest(damaged, EVP_sha1()) + "', 'zz" +
      HexDigest(damaged, EVP_sha1()).substr(2) + "', '', '', 27, 0, 0);" +
      "insert into FILES values ('" + cache + "/gone', '" + HexDigest("gone", EVP_sha1()) + "', '12345', '', 4, 0, 0);";
  EXPECT_EQ(sqlite3_exec(db, rows.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  WriteWholeFile(tool.Path("list.txt"), Line("http://127.0.0.1:9/kept.bin", std::to_string(kept.size()),
                                             HexDigest(kept, EVP_sha1()), "sha1") +
                                            Line("http://127.0.0.1:9/damaged.bin", std::to_string(damaged.size()),
                                                 HexDigest(damaged, EVP_sha256()), "sha256"));

  const ToolRunResult run = tool.Run({"-download", "-file", "list.txt", "-no-usehttps"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  for (const char* file : {"/kept.bin", "/damaged.bin"})
    EXPECT_NE(run.out.find(std::string("File http://127.0.0.1:9") + file + " already in cache."), std::string::npos)
        << file << "\n" << run.out;
  const std::string log = ReadWholeFile(tool.Path("OstrelDebugOut.txt"));
  EXPECT_NE(log.find("DownloadCache: the index row of " + cache + "/" + HexDigest(damaged, EVP_sha1()) +
                     " was forgotten: its SHA1 text is not hexadecimal."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("DownloadCache: the index row of " + cache +
                     "/gone was forgotten: its SHA256 text has the wrong length for its digest."),
            std::string::npos)
      << log;
  EXPECT_EQ(Query(tool.Path("OstrelCache.db"), "select SHA1, SHA256, SHA512, Size from FILES order by Size"),
            (std::vector<std::string>{
                HexDigest(kept, EVP_sha1()) + "|" + HexDigest(kept, EVP_sha256()) + "|" +
                    HexDigest(kept, EVP_sha512()) + "|22",
                HexDigest(damaged, EVP_sha1()) + "|" + HexDigest(damaged, EVP_sha256()) + "|" +
                    HexDigest(damaged, EVP_sha512()) + "|27"}));
}

TEST(DownloadRun, JobsPassTheirConnectionsOn) {
  TempDir pki;
  MakeTestCertificates(pki.Path().string());
  const struct {
    const char* name;
    bool secure;
  } kCases[] = {{"http", false}, {"https", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TestHttpServer> server =
        c.secure ? std::make_unique<TestHttpServer>(TestHttpServer::TlsSetup{pki / "server.pem", pki / "server.key"})
                 : std::make_unique<TestHttpServer>();
    ToolFolder tool;
    WriteHistoryWithOneSite(tool);
    std::string list;
    std::set<std::string> cached;
    for (int i = 0; i < 8; ++i) {
      const std::string body = "file " + std::to_string(i);
      server->Route("/f" + std::to_string(i), Body(body));
      const std::string hash = HexDigest(body, EVP_sha256());
      list += Line(server->Url("/f" + std::to_string(i)), std::to_string(body.size()), hash, "sha256");
      cached.insert(hash);
    }
    WriteWholeFile(tool.Path("list.txt"), list);
    std::vector<std::string> arguments{"-download", "2", "-file", "list.txt"};
    if (c.secure) {
      arguments.insert(arguments.end(), {"-usehttps", "-cacert", pki / "ca.pem"});
    } else {
      arguments.push_back("-no-usehttps");
    }
    const ToolRunResult run = tool.Run(arguments);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Download operation completed. 8 success, 0 failed."), std::string::npos) << run.out;
    EXPECT_EQ(Names(tool.Path("cache")), cached);
    // Two jobs at a time: each job takes over the connection of one that ended, so eight files
    // need no more than two connections.
    EXPECT_LE(server->Connections(), 2);
  }
}

}  // namespace
