#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ToolRunner.h"
#include "history/RequestDocument.h"
#include "platform/FileLocation.h"
#include "platform/FolderHold.h"
#include "platform/SysCalls.h"
#include "support/FolderHolderProcess.h"
#include "support/ServerDatabase.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"
#include "tool/ConsoleOutput.h"
#include "tool/ProgramEntry.h"

namespace fs = std::filesystem;

namespace {

constexpr char kFolderInUse[] =
    "ERROR: Another run of the tool is using the folder of the tool. Wait until it has ended, then run the tool "
    "again.\n";

// A site whose first gather request the server holds until the test lets it go; every later one is
// answered at once with 404.
class HeldSite {
 public:
  HeldSite() {
    TestRoute route;
    route.respond = [this](const TestRequest&) {
      if (!arrivedOnce_.exchange(true)) {
        arrived_.set_value();
        gate_.wait();
      }
      return std::string();
    };
    route.status = 404;
    route.reason = "Not Found";
    server_.Route("/cgi-bin/qxgather/held", route);
  }
  HeldSite(const HeldSite&) = delete;
  HeldSite& operator=(const HeldSite&) = delete;
  // Let go before the server stops, however the test ends.
  ~HeldSite() { Release(); }

  std::string Url() const { return server_.Url("/cgi-bin/qxgather/held"); }
  bool WaitUntilHeld() { return arrived_.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready; }
  void Release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> arrived_;
  std::atomic<bool> arrivedOnce_{false};
  std::promise<void> release_;
  std::shared_future<void> gate_ = release_.get_future().share();
  bool released_ = false;
  TestHttpServer server_;
};

}  // namespace

// An exchange is held in its gather while the compatibility mode is started in the same folder,
// with the request and an earlier response beside the tool, under the tool's own name and another:
// it stops with one line before it reads or deletes anything. The held run then ends on its own.
TEST(HeldFolders, TheCompatibilityModeBesideALiveRunStopsAndTouchesNothing) {
  HeldSite site;
  ToolFolder tool;
  OstrelRequest request;
  request.Sites[AutoUString<UTF8>(site.Url())] = 0;
  WriteRequestFile(FileLocation(tool.Path("OstrelRequest.xml")), request);
  const std::string requestBytes = ReadWholeFile(tool.Path("OstrelRequest.xml"));
  WriteWholeFile(tool.Path("OstrelResponse"), "an earlier response");

  const std::unique_ptr<RunningTool> held = tool.Start({"-cligather", "-no-usehttps"});
  ASSERT_TRUE(site.WaitUntilHeld()) << held->Output();

  for (const std::string& name : {std::string(), tool.Path("OstrelTool-renamed")}) {
    SCOPED_TRACE(name);
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"-no-usehttps"}}) {
      const ToolRunResult compatibility = tool.Run(arguments, name);
      EXPECT_EQ(compatibility.exitCode, 2) << compatibility.out << compatibility.err;
      EXPECT_EQ(compatibility.err, kFolderInUse);
      EXPECT_EQ(compatibility.out.find("compatibility"), std::string::npos) << compatibility.out;
      EXPECT_EQ(ReadWholeFile(tool.Path("OstrelRequest.xml")), requestBytes);
      EXPECT_EQ(ReadWholeFile(tool.Path("OstrelResponse")), "an earlier response");
    }
  }

  site.Release();
  const ToolRunResult heldRun = held->Wait();
  // Its one site failed: no response is written, and the request stays for the next exchange.
  EXPECT_EQ(heldRun.exitCode, 1) << heldRun.out << heldRun.err;
  EXPECT_EQ(ReadWholeFile(tool.Path("OstrelRequest.xml")), requestBytes);
  EXPECT_EQ(ReadWholeFile(tool.Path("OstrelResponse")), "an earlier response");
}

// Every road that may write into the tool folder, started while another live run holds the folder
// (a process that holds it and does nothing else, not even write the message log): each stops with
// one line and exit code 2 before it reads, writes or deletes anything beside the tool.
TEST(HeldFolders, EveryRoadThatHoldsTheFolderStopsBesideALiveRun) {
  ToolFolder tool;
  WriteHistoryWithOneSite(tool);
  OstrelRequest request;
  request.Sites[AutoUString<UTF8>("http://127.0.0.1:9/cgi-bin/qxgather/never")] = 0;
  WriteRequestFile(FileLocation(tool.Path("OstrelRequest.xml")), request);
  WriteWholeFile(tool.Path("OstrelResponse"), "an earlier response");
  WriteWholeFile(tool.Path("sites.txt"), "http://127.0.0.1:9/cgi-bin/qxgather/never\r\n");
  WriteWholeFile(tool.Path("list.txt"), "# nothing to fetch\r\n");
  // Every file but the message logs, with its bytes.
  const auto files = [&tool] {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::directory_iterator(tool.Folder())) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with(".log"))
        found[name] = entry.is_regular_file() ? ReadWholeFile(entry.path().string()) : "(not a file)";
    }
    return found;
  };
  // The names of those that came, went or changed (the bytes of a database are no message).
  const auto changed = [](const std::map<std::string, std::string>& was, const std::map<std::string, std::string>& is) {
    std::string names;
    for (const auto& [name, bytes] : was)
      if (!is.contains(name) || is.at(name) != bytes) names += " " + name;
    for (const auto& [name, bytes] : is)
      if (!was.contains(name)) names += " " + name;
    return names;
  };
  const auto before = files();
  FolderHolderProcess live = FolderHolderProcess::HoldingToolFolder(tool.Folder());

  const std::vector<std::string> kRoads[] = {
      {"-run"},
      {"-createSitelist", "new-sites.txt", "-no-usehttps"},
      {"-site", "sites.txt", "-no-usehttps"},
      {"-download", "-file", "list.txt"},
      {"-resync"},
      {"-cligather", "-no-usehttps"},
      {},  // the compatibility mode
  };
  for (const std::vector<std::string>& road : kRoads) {
    SCOPED_TRACE(road.empty() ? std::string("(no option)") : road.front());
    const ToolRunResult run = tool.Run(road, "OstrelTool");
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_EQ(run.out, BannerText().Str() + "\n");
    EXPECT_EQ(run.err, kFolderInUse);
    EXPECT_EQ(changed(before, files()), "");
  }
  live.End();
}

// A run that cannot hold the tool folder (a file system without locks, a folder that cannot be
// opened) says so in one line and goes on; one that another live run holds is told so, and says
// nothing itself.
TEST(HeldFolders, AFolderThatCannotBeHeldIsSaidOnceAndTheRunGoesOn) {
  TempDir dir;
  const FileLocation folder(dir.Path().string());
  const std::string shown = dir.Path().string();
  const struct {
    const char* what;
    const char* call;
    int error;
    bool goesOn;
    std::string says;  // the whole output, or its start when it ends with "("
  } kCases[] = {
      {"no locks", "flock", ENOLCK, true,
       "The folder of the tool " + shown +
           " cannot be locked on its file system: another run of the tool in it at the same time would not be "
           "noticed.\n"},
      {"locks not supported", "flock", EOPNOTSUPP, true,
       "The folder of the tool " + shown +
           " cannot be locked on its file system: another run of the tool in it at the same time would not be "
           "noticed.\n"},
      {"cannot be opened", "open", EACCES, true, "The folder of the tool " + shown + " cannot be opened to be locked ("},
      {"held by another run", "flock", EWOULDBLOCK, false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::optional<FolderHold> hold;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bool goesOn = false;
    {
      ScopedSyscallFault fault(c.call, 1, c.error);
      goesOn = HoldToolFolder(folder, hold);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(goesOn, c.goesOn);
    EXPECT_FALSE(hold.has_value());
    EXPECT_EQ(err, "");
    if (!c.says.ends_with("(")) {
      EXPECT_EQ(out, c.says);
    } else {
      EXPECT_EQ(out.rfind(c.says, 0), 0u) << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
  }

  // Held, nothing is said; a second hold of the same folder is told that a live run holds it.
  std::optional<FolderHold> first;
  std::optional<FolderHold> second;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(HoldToolFolder(folder, first));
  EXPECT_FALSE(HoldToolFolder(folder, second));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->GetState(), FolderHold::State::Held);
}

namespace {

// The file system kind (statfs f_type) that every fstatfs reports while it lives.
class ScopedFileSystemKind {
 public:
  explicit ScopedFileSystemKind(std::uint32_t magic) : saved_(SysCalls().fstatfs) {
    kind_ = magic;
    SysCalls().fstatfs = [](int fd, struct statfs* st) {
      const int result = ::fstatfs(fd, st);
      st->f_type = static_cast<decltype(st->f_type)>(kind_);
      return result;
    };
  }
  ScopedFileSystemKind(const ScopedFileSystemKind&) = delete;
  ScopedFileSystemKind& operator=(const ScopedFileSystemKind&) = delete;
  ~ScopedFileSystemKind() { SysCalls().fstatfs = saved_; }

 private:
  static inline std::uint32_t kind_ = 0;
  int (*saved_)(int, struct statfs*);
};

}  // namespace

// A tool folder held on a network file system is held, and one line says that its lock may not
// keep out a run on another computer; on a local file system nothing is said.
TEST(HeldFolders, AFolderOnANetworkFileSystemIsSaidOnce) {
  TempDir dir;
  const FileLocation folder(dir.Path().string());
  const std::string shown = dir.Path().string();
  const struct {
    std::uint32_t magic;
    const char* kind;  // null: a local file system
  } kCases[] = {
      {0x6969u, "NFS"},      {0x517Bu, "SMB"},      {0xFF534D42u, "CIFS"}, {0xFE534D42u, "SMB2"},
      {0x65735546u, "FUSE"}, {0x01021997u, "9p"},   {0x5346414Fu, "AFS"},  {0x6B414653u, "AFS"},
      {0x00C36400u, "Ceph"}, {0x73757245u, "Coda"}, {0x564Cu, "NCP"},      {0x0BD00BD0u, "Lustre"},
      {0xEF53u, nullptr},    {0x01021994u, nullptr}, {0x58465342u, nullptr}, {0x9123683Eu, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.magic);
    const ScopedFileSystemKind kind(c.magic);
    std::optional<FolderHold> hold;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(HoldToolFolder(folder, hold));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(hold.has_value());
    EXPECT_EQ(hold->GetState(), FolderHold::State::Held);
    if (c.kind == nullptr) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(out, "The folder of the tool " + shown + " is on a network file system (" + c.kind +
                         "): another run of the tool in it on another computer at the same time would not be "
                         "noticed.\n");
    }
  }
  // Whose kind cannot be told is taken as local.
  std::optional<FolderHold> hold;
  testing::internal::CaptureStdout();
  {
    ScopedSyscallFault fault("fstatfs", 1, ENOSYS);
    EXPECT_TRUE(HoldToolFolder(folder, hold));
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(hold.has_value());
  EXPECT_EQ(hold->GetState(), FolderHold::State::Held);
}

// The compatibility mode finds a response beside the tool while another import holds the server's
// inbox: it refuses, keeps the response and says so once (standard input is no terminal, so no box
// waits and none repeats the line).
TEST(HeldFolders, TheCompatibilityModesImportRefusalIsSaidOnce) {
  ServerDatabase::Instance();
  const std::string original = std::getenv("OSTREL_REGISTRY");
  TempDir dir;
  const std::string mirror = (dir.Path() / "mirror").string();
  const std::string inbox = mirror + "/inbox";
  fs::create_directories(inbox);
  const std::string registry = (dir.Path() / "registry.reg").string();
  WriteWholeFile(registry, ReadWholeFile(original) +
                               "\r\n[HKEY_LOCAL_MACHINE\\Software\\Morvex\\Dezovuvuve Revadu\\GlobalOptions]\r\n"
                               "\"MirrorServerDirectory\"=\"" + mirror + "\"\r\n");
  ToolFolder tool;
  WriteWholeFile(tool.Path("OstrelResponse"), "a response");
  ToolRunResult run;
  {
    const FolderHold importing{FileLocation(inbox)};
    ASSERT_EQ(importing.GetState(), FolderHold::State::Held);
    ::setenv("OSTREL_REGISTRY", registry.c_str(), 1);
    run = tool.Run({});
    ::setenv("OSTREL_REGISTRY", original.c_str(), 1);
  }
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_EQ(run.err, "Importing ostrel response...\nERROR: Error: Another import into the inbox " + inbox +
                         " is running: run -run again when it has ended. Nothing was imported; the response file is "
                         "kept.\n");
  EXPECT_EQ(run.out.find("Error"), std::string::npos) << run.out;
  EXPECT_EQ(ReadWholeFile(tool.Path("OstrelResponse")), "a response");
}
