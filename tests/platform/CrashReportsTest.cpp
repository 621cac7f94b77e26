/*
 * Checks crash reports against a temporary registry and state folder. SetUp points both registry
 * files and XDG_STATE_HOME into a temporary directory, resets the registry and forces the non-root
 * path; TearDown undoes each step. Reports are written under the state folder as the program name,
 * an optional "_index" suffix and ".dmp". The tests cover report text and mode, rotation driven by
 * MaxDumpFiles with the index kept in the user registry, injected system call faults, which
 * exceptions get a report, switching reports off, replacing planted links and pipes, and where
 * reports go when run as root.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <optional>
#include <set>
#include <string>

#include "foundation/Cancellation.h"
#include "platform/CrashReports.h"
#include "platform/FileErrors.h"
#include "platform/RegistryAccess.h"
#include "platform/SysCalls.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

class CrashReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is kept so TearDown can put it back, or unset it if there was none.
    if (const char* old = std::getenv("XDG_STATE_HOME")) oldState_ = old;
    ::setenv("OSTREL_REGISTRY", (dir_ / "machine.reg").c_str(), 1);
    ::setenv("OSTREL_USER_REGISTRY", (dir_ / "user.reg").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    // Resetting makes the registry use the files just named in the environment.
    Registry::ResetForTests();
    // Forces the non-root case, so reports go to the state folder whatever user runs the tests.
    SetCrashReportRootForTests(false);
  }
  void TearDown() override {
    // std::nullopt removes the forced value set in SetUp.
    SetCrashReportRootForTests(std::nullopt);
    if (oldState_) {
      ::setenv("XDG_STATE_HOME", oldState_->c_str(), 1);
    } else {
      ::unsetenv("XDG_STATE_HOME");
    }
    Registry::ResetForTests();
  }

  // An ASSERT failure here returns only from this helper, not from the calling test.
  static void PutDword(Registry::Key hive, const char* keyPath, const char* name, std::uint32_t value) {
    Registry::Key key = nullptr;
    ASSERT_EQ(Registry::CreateKey(hive, CStringRange(keyPath), &key), Registry::kSuccess);
    ASSERT_EQ(Registry::SetValue(key, CStringRange(name), Registry::kDword, &value, sizeof value), Registry::kSuccess);
    Registry::CloseKey(key);
  }

  static std::string ProgramName() { return std::string(ProgramFile().FileName().View()); }
  // The report folder lies under the XDG_STATE_HOME set in SetUp.
  fs::path ReportFolder() const { return dir_.Path() / "state" / "Morvex"; }

  // The names of the reports in the folder, which the call empties first.
  std::set<std::string> ReportsAfter(const std::function<void()>& crash) {
    // The error code keeps a folder that does not exist yet from raising.
    std::error_code ignored;
    fs::remove_all(ReportFolder(), ignored);
    crash();
    std::set<std::string> names;
    // The folder is missing when no report was written.
    if (fs::exists(ReportFolder())) {
      for (const auto& entry : fs::directory_iterator(ReportFolder())) names.insert(entry.path().filename().string());
    }
    return names;
  }

  template <class Raised>
  static void CrashWith(const Raised& raised) {
    // Throwing and catching here lets std::current_exception hold the object, as a real catch site
    // would; WriteMiniDumpForException must return 0.
    try {
      throw raised;
    } catch (...) {
      EXPECT_EQ(WriteMiniDumpForException(std::current_exception()), 0);
    }
  }

  TempDir dir_;
  std::optional<std::string> oldState_;
};

TEST_F(CrashReportsTest, UnexpectedExceptionLeavesATextReportAndGoesOn) {
  std::set<std::string> names = ReportsAfter([] {
    // RunWithCrashReports writes the report and then lets the exception continue to the caller.
    EXPECT_THROW(RunWithCrashReports([] { throw CopiedStdException(LiteralRange("Deliberate failure")); }),
                 CopiedStdException);
  });
  // With the default limit the first report carries the index suffix "_0".
  const std::string expected = ProgramName() + "_0.dmp";
  ASSERT_EQ(names, std::set<std::string>{expected});
  const std::string report = ReadWholeFile((ReportFolder() / expected).string());
  EXPECT_NE(report.find("Exception: class CopiedStdException\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Message: Deliberate failure\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Backtrace of the catch site:\n"), std::string::npos) << report;
  struct stat st;
  ASSERT_EQ(::stat((ReportFolder() / expected).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // reports are the user's own business
}

TEST_F(CrashReportsTest, ReportsRotateThroughTheIndexKeptInTheUserRegistry) {
  const std::string program = ProgramName();
  const struct {
    std::optional<std::uint32_t> maxFiles;
    std::vector<std::string> suffixes;  // of successive reports
  } kCases[] = {
      {std::nullopt, {"_0", "_1", "_2", "_3", "_4", "_0"}},  // default limit 5
      {3, {"_0", "_1", "_2", "_0"}},
      {1, {"", ""}},  // one file, no index
      {0, {"_0", "_1", "_2", "_3", "_4", "_5", "_6"}},  // no limit
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.maxFiles ? std::to_string(*c.maxFiles) : "default");
    Registry::ResetForTests();
    fs::remove(dir_ / "machine.reg");
    fs::remove(dir_ / "user.reg");
    // Resetting after both files are removed makes each case start with an empty registry, so its
    // index starts again at "_0".
    Registry::ResetForTests();
    if (c.maxFiles) PutDword(Registry::LocalMachine(), "Software\\Morvex", "MaxDumpFiles", *c.maxFiles);
    for (const std::string& suffix : c.suffixes) {
      SCOPED_TRACE(suffix);
      EXPECT_EQ(ReportsAfter([] { CrashWith(std::out_of_range("index")); }), std::set<std::string>{program + suffix + ".dmp"});
    }
    std::uint32_t stored = 0;
    // The index is stored per program name in the current user's hive.
    const bool hasIndex = ReadRegDword(HiveCurrentUser(), LiteralRange("Software\\Morvex\\Minidumps"),
                                       StringRange(program), stored);
    EXPECT_EQ(hasIndex, c.maxFiles != 1u);  // a single file never touches the index
  }
}

// A report that cannot be written is not left half written, and the failure never reaches the
// program: the call still returns and the next report is written whole.
TEST_F(CrashReportsTest, FailedReportLeavesNothingAndGoesOn) {
  // A limit of 1 gives every report the same unsuffixed name.
  PutDword(Registry::LocalMachine(), "Software\\Morvex", "MaxDumpFiles", 1);
  const struct {
    const char* call;
    int err;
  } kFaults[] = {
      {"mkdir", EACCES}, {"mkstemps", EACCES}, {"fsync", EIO}, {"pwrite", ENOSPC}, {"close", EIO},
  };
  for (const auto& c : kFaults) {
    SCOPED_TRACE(c.call);
    const std::set<std::string> names = ReportsAfter([&] {
      ScopedSyscallFault fault(c.call, 1, c.err, true);
      CrashWith(CopiedStdException(LiteralRange("no room")));
    });
    // The message is only built when the check fails, that is when the set is not empty.
    EXPECT_TRUE(names.empty()) << *names.begin();
  }
  // No fault is active here, so this report must be written whole.
  const std::set<std::string> names = ReportsAfter([] { CrashWith(CopiedStdException(LiteralRange("room again"))); });
  ASSERT_EQ(names.size(), 1u);
  const std::string report = ReadWholeFile((ReportFolder() / *names.begin()).string());
  // The backtrace, written straight to the descriptor, follows the text instead of overwriting it.
  EXPECT_EQ(report.rfind("Crash report of ", 0), 0u) << report;
  EXPECT_NE(report.find("Message: room again\nBacktrace of the catch site:\n"), std::string::npos) << report;
}

// Stops and the program's own failure kinds, which it reports with their own message, leave no
// report; what it did not expect does.
TEST_F(CrashReportsTest, OnlyUnexpectedExceptionsAreReported) {
  const struct {
    const char* what;
    std::function<void()> crash;
    bool reported;
  } kCases[] = {
      {"stop", [] { CrashWith(StopRequest()); }, false},
      {"cancel", [] { CrashWith(UserCancelled()); }, false},
      {"message", [] { CrashWith(ExceptionPL(LiteralRange("The request file is missing."))); }, false},
      {"file error", [] { CrashWith(FileNotFoundError()); }, false},
      {"named kind", [] { CrashWith(FormatError()); }, false},
      {"integer", [] { CrashWith(42); }, true},
      {"standard", [] { CrashWith(std::runtime_error("plain")); }, true},
      {"standard from a worker", [] { CrashWith(CopiedStdException(LiteralRange("vector"))); }, true},
      {"unknown from a worker", [] { CrashWith(ExceptionCannotBeCopied()); }, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReportsAfter(c.crash).size(), c.reported ? 1u : 0u);
  }
  // An empty exception pointer never asks for a report.
  EXPECT_FALSE(ShouldWriteDump(std::exception_ptr()));
}

TEST_F(CrashReportsTest, NoReportWhenSwitchedOff) {
  PutDword(Registry::LocalMachine(), "Software\\Morvex", "WriteMiniDumps", 0);
  EXPECT_FALSE(MiniDumpsEnabled());
  EXPECT_TRUE(ReportsAfter([] { CrashWith(std::runtime_error("off")); }).empty());
  // Setting the value back to 1 shows MiniDumpsEnabled reads the current registry value each time.
  PutDword(Registry::LocalMachine(), "Software\\Morvex", "WriteMiniDumps", 1);
  EXPECT_TRUE(MiniDumpsEnabled());
}

// Whatever another user left under the report's name (beside the program when run as root) is
// replaced by the report, never written through: a file it leads to or shares its bytes with keeps
// them, and a pipe there does not hold the run.
TEST_F(CrashReportsTest, AReportReplacesALinkOrAPipeUnderItsNameAndWritesNothingThrough) {
  // With a single file the report name is fixed, so the planted entry sits exactly where the
  // report goes.
  PutDword(Registry::LocalMachine(), "Software\\Morvex", "MaxDumpFiles", 1);
  const struct {
    const char* what;
    void (*plant)(const fs::path& victim, const fs::path& report);
  } kCases[] = {
      {"symbolic link", [](const fs::path& victim, const fs::path& report) { fs::create_symlink(victim, report); }},
      {"second name of another file",
       [](const fs::path& victim, const fs::path& report) { fs::create_hard_link(victim, report); }},
      {"pipe", [](const fs::path&, const fs::path& report) { ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    fs::remove_all(ReportFolder(), ignored);
    fs::create_directories(ReportFolder());
    const fs::path victim = dir_.Path() / "victim";
    WriteWholeFile(victim.string(), "precious");
    const fs::path report = ReportFolder() / (ProgramName() + ".dmp");
    c.plant(victim, report);
    CrashWith(std::runtime_error("planted"));
    EXPECT_EQ(ReadWholeFile(victim.string()), "precious");
    // symlink_status does not follow links, so a link left in place does not count as the report.
    const bool written = fs::is_regular_file(fs::symlink_status(report));
    EXPECT_TRUE(written) << "no report in the place of the " << c.what;
    if (written) {
      EXPECT_EQ(ReadWholeFile(report.string()).rfind("Crash report of ", 0), 0u);
    }
  }
}

TEST_F(CrashReportsTest, RootWritesBesideTheProgram) {
  SetCrashReportRootForTests(true);
  PutDword(Registry::LocalMachine(), "Software\\Morvex", "MaxDumpFiles", 1);
  // As root the report is the program's own path with ".dmp" added; it is removed before and after
  // so earlier runs cannot satisfy the check.
  const std::string report = SystemPathOf(ProgramFile()) + ".dmp";
  fs::remove(report);
  CrashWith(std::logic_error("as root"));
  const bool written = fs::exists(report);
  fs::remove(report);
  EXPECT_TRUE(written);
  // The state folder must never be created as root.
  EXPECT_FALSE(fs::exists(ReportFolder()));
}

TEST_F(CrashReportsTest, BasePathFollowsTheStateFolderRules) {
  const std::string program = ProgramName();
  // The non-root base path also creates the folder, which the next check shows.
  EXPECT_EQ(SystemPathOf(CrashReportBasePath(false)), (ReportFolder() / program).string());
  EXPECT_TRUE(fs::is_directory(ReportFolder()));
  EXPECT_EQ(CrashReportBasePath(true), ProgramFile());

  ::unsetenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  const std::string oldHome = home ? home : "";
  ::setenv("HOME", (dir_ / "home").c_str(), 1);
  // Without XDG_STATE_HOME the folder falls back to ".local/state" under HOME.
  EXPECT_EQ(SystemPathOf(CrashReportBasePath(false)), dir_ / ("home/.local/state/Morvex/" + program));
  ::setenv("HOME", "relative/home", 1);  // no folder can be told: no report, no crash
  EXPECT_TRUE(CrashReportBasePath(false).IsEmpty());
  // HOME is restored, or unset if it was unset before.
  if (home) ::setenv("HOME", oldHome.c_str(), 1); else ::unsetenv("HOME");
}

}  // namespace
