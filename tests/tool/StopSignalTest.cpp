// The built tool stopped by a signal in the middle of a run, or writing past the file-size limit:
// it unwinds, removes its temporary folders and files and says why it ended.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ContentServerProcess.h"
#include "ToolRunner.h"
#include "history/RequestDocument.h"
#include "support/EndlessPeer.h"
#include "platform/FileLocation.h"
#include "text/Archive.h"

namespace fs = std::filesystem;

namespace {

struct ChildRun {
  pid_t pid = -1;
  std::string outPath;
  std::string errPath;
};

// Starts the tool in its folder with stdout and stderr to files; with a file-size limit when given.
ChildRun StartTool(const ToolFolder& tool, const std::vector<std::string>& arguments, rlim_t fileSizeLimit = 0) {
  ChildRun run;
  run.outPath = tool.Path(".stdout");
  run.errPath = tool.Path(".stderr");
  std::vector<std::string> texts = {tool.ToolPath()};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  run.pid = ::fork();
  if (run.pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(run.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(run.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    if (::chdir(tool.Folder().c_str()) != 0) ::_exit(126);
    if (fileSizeLimit != 0) {
      const struct rlimit limit = {fileSizeLimit, fileSizeLimit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return run;
}

// The child's wait status, or -1 when it did not end in time (it is killed then).
int WaitFor(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

bool WaitForText(const std::string& path, const std::string& text, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path) && ReadWholeFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) names.push_back(entry.path().string());
  return names;
}

void WriteRequest(const ToolFolder& tool, int port, const std::string& site) {
  OstrelRequest request;
  request.Sites[AutoUString<UTF8>("http://127.0.0.1:" + std::to_string(port) + "/cgi-bin/qxgather/" + site)] = 1;
  WriteRequestFile(FileLocation(tool.Path("OstrelRequest.xml")), request);
}

}  // namespace

// SIGINT or SIGTERM while a site is being gathered (its server never sends the list): the run stops
// at once, removes its work folder, keeps the request, writes no response, and ends by the signal.
TEST(StopSignal, StopSignalsUnwindAndRemoveTemporaryFolders) {
  ContentServerProcess server(
      R"({"sites": [{"path": "/cgi-bin/qxgather/slow", "version": 4, "files": {"a.txt": "a"}, "fault": "stall"}]})");
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    ToolFolder tool;
    WriteRequest(tool, server.Port(), "slow");
    const std::string temp = tool.Path("temp");
    fs::create_directories(temp);
    const ChildRun run = StartTool(tool, {"-cligather", "-no-usehttps", "-temp", temp});
    ASSERT_TRUE(WaitForText(run.outPath, "Gathering site [", std::chrono::seconds(60)));
    // The work folder exists while the site is gathered.
    ASSERT_FALSE(Entries(temp).empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(run.pid, signal);
    const int status = WaitFor(run.pid, std::chrono::seconds(60));
    ASSERT_NE(status, -1) << "the run did not stop";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
    const std::string err = ReadWholeFile(run.errPath);
    EXPECT_NE(err.find(std::string("ERROR: Stopped by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + "."),
              std::string::npos)
        << err;
    EXPECT_TRUE(Entries(temp).empty()) << Entries(temp).front();
    EXPECT_TRUE(fs::exists(tool.Path("OstrelRequest.xml")));
    EXPECT_FALSE(fs::exists(tool.Path("OstrelResponse")));
  }
}

// A proxy whose 407 answer to the CONNECT never ends (a chunked body sent as fast as it is read): a
// stop signal ends a gather or a download through it at once, leaving nothing temporary behind.
TEST(StopSignal, ProxyChallengeThatNeverEnds) {
  EndlessPeer::Script challenge = EndlessPeer::EndlessChallenge();
  challenge.capTime = std::chrono::seconds(60);
  EndlessPeer proxy(challenge);
  const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.Port());
  for (const bool gather : {true, false}) {
    for (const int signal : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(gather ? "gather " : "download ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
      ToolFolder tool;
      const std::string temp = tool.Path("temp");
      fs::create_directories(temp);
      std::vector<std::string> arguments;
      if (gather) {
        OstrelRequest request;
        request.Sites[AutoUString<UTF8>("https://files.invalid/cgi-bin/qxgather/s")] = 1;
        WriteRequestFile(FileLocation(tool.Path("OstrelRequest.xml")), request);
        arguments = {"-cligather", "-temp", temp};
      } else {
        WriteHistoryWithOneSite(tool);
        WriteWholeFile(tool.Path("list.txt"),
                       "Y::site=s::tovrelid=1::url=https://files.invalid/a.bin::size=1000::hash=" +
                           std::string(64, 'a') + "::hashtype=sha256\r\n");
        arguments = {"-download", "-file", "list.txt"};
      }
      arguments.insert(arguments.end(), {"-proxy", proxyAddress});
      const ChildRun run = StartTool(tool, arguments);
      ASSERT_TRUE(WaitForText(run.outPath, gather ? "Gathering site [" : "Download 1 URL:", std::chrono::seconds(60)));
      // Well into the endless answer, and short of the 30 s stall time-out.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      ::kill(run.pid, signal);
      const int status = WaitFor(run.pid, std::chrono::seconds(20));
      ASSERT_NE(status, -1) << "the run did not stop";
      const std::string out = ReadWholeFile(run.outPath) + ReadWholeFile(run.errPath);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status << "\n" << out;
      EXPECT_TRUE(Entries(temp).empty()) << Entries(temp).front();
      if (!gather) {
        // Nothing of the download stays in the cache but the failed job's note.
        for (const std::string& entry : Entries(tool.Path("cache"))) {
          EXPECT_TRUE(fs::is_directory(entry) || fs::path(entry).filename() == "failed") << entry;
        }
      }
    }
  }
}

// A file-size limit below what the run writes: the write fails with a clear file-size error instead
// of the process dying silently, and nothing temporary or partial is left.
TEST(StopSignal, FileSizeLimitIsAnErrorAndCleansUp) {
  const std::string big(400000, 'x');
  ContentServerProcess server(R"({"sites": [{"path": "/cgi-bin/qxgather/big", "version": 4, "files": {"big.bin": ")" +
                              big + R"("}, "fault": null}]})");
  ToolFolder tool;
  WriteRequest(tool, server.Port(), "big");
  const std::string temp = tool.Path("temp");
  fs::create_directories(temp);
  const ChildRun run = StartTool(tool, {"-cligather", "-no-usehttps", "-temp", temp}, 200000);
  const int status = WaitFor(run.pid, std::chrono::seconds(120));
  ASSERT_NE(status, -1) << "the run did not end";
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_NE(WEXITSTATUS(status), 0);
  const std::string out = ReadWholeFile(run.outPath) + ReadWholeFile(run.errPath);
  EXPECT_NE(out.find("The file is too large."), std::string::npos) << out;
  EXPECT_TRUE(Entries(temp).empty()) << Entries(temp).front();
  // No temporary response is left beside the tool; a response that was written (the failed site
  // recorded in it) is whole.
  for (const auto& entry : fs::directory_iterator(tool.Folder())) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find("morvex"), std::string::npos) << name;
  }
  if (fs::exists(tool.Path("OstrelResponse"))) {
    fs::create_directories(tool.Path("unpacked"));
    EXPECT_NO_THROW(ExtractArchive(FileLocation(tool.Path("OstrelResponse")), FileLocation(tool.Path("unpacked")), 0));
  }
}
