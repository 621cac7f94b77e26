#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ToolRunner.h"
#include "history/RequestDocument.h"
#include "platform/FileLocation.h"
#include "platform/FolderHold.h"
#include "platform/SysCalls.h"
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
