#include <gtest/gtest.h>

#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ToolRunner.h"
#include "foundation/Cancellation.h"
#include "platform/FileErrors.h"
#include "platform/FileLocation.h"
#include "platform/RunFolders.h"
#include "platform/SysCalls.h"
#include "signing/OpenSSLStartup.h"
#include "support/FolderSeams.h"
#include "support/TempDir.h"
#include "text/Archive.h"
#include "tool/ResponseWriter.h"
#include "tool/ToolExceptions.h"

namespace fs = std::filesystem;

namespace {

struct ResponseFolders {
  TempDir dir;
  std::string work = dir / "work";
  std::string temp = dir / "temp";
  std::string out = dir / "out";
  ResponseFolders() {
    fs::create_directories(work);
    fs::create_directories(temp);
    fs::create_directories(out);
  }
  // One site to pack, and the response of an earlier run in place.
  void PlaceEarlierResponse() const {
    WriteWholeFile(work + "/archive_1", "site one");
    WriteWholeFile(out + "/OstrelResponse", "earlier response");
  }
  std::set<std::string> Names(const std::string& folder) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
  }
};

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

std::string RunCapturingConsole(const std::function<void()>& run) {
  testing::internal::CaptureStdout();
  try {
    run();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

// What the console says of the kept responses after the one named `kept` took the replaced response.
std::string KeptLines(const std::string& kept, const std::vector<std::string>& all) {
  std::string names;
  for (const std::string& name : all) names += (names.empty() ? "" : ", ") + name;
  return "The earlier response is kept as " + kept + "; " + std::to_string(all.size()) +
         (all.size() == 1 ? " earlier response waits" : " earlier responses wait") + " to be imported: " + names +
         ".\nImport each one not imported yet before OstrelResponse, oldest first: move it beside the server's tool "
         "as OstrelResponse and run -run there.\n";
}

// Runs the body in a child process, so that a run that waits on a pipe fails the test by time-out
// instead of hanging it: the body's result, 4 when it raised, -1 when it had not ended in a minute
// (it is killed then).
int InChildWithin(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    int result = 4;
    try {
      result = body();
    } catch (...) {
    }
    ::_exit(result);
  }
  int status = -1;
  if (child < 0) return -1;
  if (!WaitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(60))) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes the response "OstrelResponse" of the folders' work folder as the site-list road does.
void WriteKeepingTheReplaced(const ResponseFolders& f) {
  CreateResponseFile(FileLocation(f.work), FileLocation(f.out + "/OstrelResponse"),
                     NullOr<FileLocation>(FileLocation(f.temp)), false, ReplacedResponse::KeptAsBackup);
}

}  // namespace

TEST(ResponseWriterTest, PacksTheWorkFolderAndReplacesAStaleResponse) {
  ResponseFolders f;
  WriteWholeFile(f.work + "/archive_123", "first site");
  WriteWholeFile(f.work + "/archive_4567", std::string(70000, 'x'));
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(f.work + "/archive_123", old);
  WriteWholeFile(f.out + "/OstrelResponse", "stale response");

  const auto before = fs::file_time_type::clock::now() - std::chrono::seconds(5);
  const std::string console = RunCapturingConsole([&] {
    CreateResponseFile(FileLocation(f.work), FileLocation(f.out + "/OstrelResponse"),
                       NullOr<FileLocation>(FileLocation(f.temp)), false);
  });
  EXPECT_EQ(console, "\nResponse file OstrelResponse created.\n\n");
  EXPECT_TRUE(f.Names(f.temp).empty()) << "the temporary file was moved, not left behind";
  EXPECT_EQ(f.Names(f.work), (std::set<std::string>{"archive_123", "archive_4567"})) << "work folder untouched";

  const std::string unpacked = f.dir / "unpacked";
  fs::create_directories(unpacked);
  ExtractArchive(FileLocation(f.out + "/OstrelResponse"), FileLocation(unpacked), 0);
  EXPECT_EQ(f.Names(unpacked), (std::set<std::string>{"archive_123", "archive_4567"}));
  EXPECT_EQ(ReadWholeFile(unpacked + "/archive_123"), "first site");
  EXPECT_EQ(ReadWholeFile(unpacked + "/archive_4567"), std::string(70000, 'x'));
  // Entries carry the moment of packing, not the site archives' own times.
  EXPECT_GE(fs::last_write_time(unpacked + "/archive_123"), before);
}

TEST(ResponseWriterTest, EmptyWorkFolderAndVerboseNaming) {
  ResponseFolders f;
  const std::string console = RunCapturingConsole([&] {
    CreateResponseFile(FileLocation(f.work), FileLocation(f.out + "/resp.dat"), NullOr<FileLocation>(), true);
  });
  EXPECT_EQ(console, "Creating resp...\n\nResponse file resp created.\n\n");
  const std::string unpacked = f.dir / "unpacked";
  fs::create_directories(unpacked);
  ExtractArchive(FileLocation(f.out + "/resp.dat"), FileLocation(unpacked), 0);
  EXPECT_TRUE(f.Names(unpacked).empty());
}

// The earlier response is never deleted first: a run that fails to write the new one, or to move
// it in, leaves the earlier one as it was, and no temporary file.
TEST(ResponseWriterTest, AFailedResponseLeavesTheEarlierOneInPlace) {
  const struct {
    const char* what;
    const char* call;
    int err;
    std::uint32_t code;
  } kCases[] = {
      {"the disk is full while the response is written", "pwrite", ENOSPC, 112},
      {"the new response cannot be moved in", "rename", EACCES, 5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ResponseFolders f;
    WriteWholeFile(f.work + "/archive_1", std::string(200000, 'y'));
    WriteWholeFile(f.out + "/OstrelResponse", "earlier response");
    const ino_t earlier = InodeOf(f.out + "/OstrelResponse");
    try {
      ScopedSyscallFault noWaiting("nanosleep", 1, 0, true);  // the retried move does not wait
      ScopedSyscallFault fault(c.call, 1, c.err, true);
      RunCapturingConsole([&] {
        CreateResponseFile(FileLocation(f.work), FileLocation(f.out + "/OstrelResponse"),
                           NullOr<FileLocation>(FileLocation(f.temp)), false);
      });
      ADD_FAILURE() << "the response must fail";
    } catch (const FileIOError& error) {
      EXPECT_EQ(error.Code(), c.code);
    }
    EXPECT_TRUE(f.Names(f.temp).empty());
    EXPECT_EQ(f.Names(f.out), std::set<std::string>{"OstrelResponse"});
    EXPECT_EQ(ReadWholeFile(f.out + "/OstrelResponse"), "earlier response");
    EXPECT_EQ(InodeOf(f.out + "/OstrelResponse"), earlier) << "the same file, never deleted and written again";
  }
}

// The site-list road keeps every response it replaces, under names never written over, oldest
// first, and says which file holds the replaced one and which wait to be imported.
TEST(ResponseWriterTest, EveryReplacedResponseIsKeptUnderANewName) {
  ResponseFolders f;
  const std::string response = f.out + "/OstrelResponse";
  int site = 0;
  const auto write = [&] {
    ++site;
    WriteWholeFile(f.work + "/archive_" + std::to_string(site), "site " + std::to_string(site));
    return RunCapturingConsole([&] { WriteKeepingTheReplaced(f); });
  };
  const std::string created = "\nResponse file OstrelResponse created.\n\n";
  // Names of the operator's own, or not of the tool's numbering: never counted, never touched.
  const std::set<std::string> others = {"OstrelResponse.01.bak", "OstrelResponse.x.bak", "OstrelResponse.bak.txt",
                                        "OstrelResponse1.bak"};
  for (const std::string& name : others) WriteWholeFile(f.out + "/" + name, name);

  // Nothing to keep on the first run.
  EXPECT_EQ(write(), created);
  std::vector<std::string> responses = {ReadWholeFile(response)};
  const struct {
    const char* kept;
    std::vector<std::string> all;
    bool noLinks;  // a copy where links cannot be made
  } kRuns[] = {
      {"OstrelResponse.bak", {"OstrelResponse.bak"}, false},
      {"OstrelResponse.1.bak", {"OstrelResponse.bak", "OstrelResponse.1.bak"}, true},
      {"OstrelResponse.2.bak", {"OstrelResponse.bak", "OstrelResponse.1.bak", "OstrelResponse.2.bak"}, false},
  };
  for (const auto& run : kRuns) {
    SCOPED_TRACE(run.kept);
    std::optional<ScopedSyscallFault> noLinks;
    if (run.noLinks) noLinks.emplace("link", 1, EPERM, true);
    EXPECT_EQ(write(), KeptLines(run.kept, run.all) + created);
    responses.push_back(ReadWholeFile(response));
    EXPECT_NE(responses.back(), responses[responses.size() - 2]);
  }
  // Every response is still there, byte for byte: oldest first, the newest under its own name.
  EXPECT_EQ(ReadWholeFile(response + ".bak"), responses[0]);
  EXPECT_EQ(ReadWholeFile(response + ".1.bak"), responses[1]);
  EXPECT_EQ(ReadWholeFile(response + ".2.bak"), responses[2]);
  for (const std::string& name : others) EXPECT_EQ(ReadWholeFile(f.out + "/" + name), name);
  EXPECT_TRUE(f.Names(f.temp).empty());

  // The operator imported and removed the two oldest: the next one still sorts after every kept one.
  fs::remove(response + ".bak");
  fs::remove(response + ".1.bak");
  EXPECT_EQ(write(), KeptLines("OstrelResponse.3.bak", {"OstrelResponse.2.bak", "OstrelResponse.3.bak"}) + created);
  EXPECT_EQ(ReadWholeFile(response + ".3.bak"), responses[3]);
  std::set<std::string> expected = others;
  expected.insert({"OstrelResponse", "OstrelResponse.2.bak", "OstrelResponse.3.bak"});
  EXPECT_EQ(f.Names(f.out), expected);
}

// A name that another run takes after this one looked at the folder is passed over, never written
// over; a backup that cannot be made at all keeps the earlier response in place of the new one.
TEST(ResponseWriterTest, AKeptResponseNeverTakesAnotherOnesName) {
  const struct {
    const char* what;
    const char* call;  // its `nth` call fails with `err`
    int nth;
    int err;
    bool noLinks;
  } kRaces[] = {
      {"the link finds the name taken", "link", 1, EEXIST, false},
      // The first rename names the run folder the copy is made in.
      {"without links, the finished copy finds the name taken", "renameNoReplace", 2, EEXIST, true},
  };
  for (const auto& race : kRaces) {
    SCOPED_TRACE(race.what);
    ResponseFolders f;
    const std::string response = f.out + "/OstrelResponse";
    f.PlaceEarlierResponse();
    WriteWholeFile(response + ".bak", "an older one");
    std::string console;
    {
      std::optional<ScopedSyscallFault> noLinks;
      if (race.noLinks) noLinks.emplace("link", 1, EPERM, true);
      ScopedSyscallFault taken(race.call, race.nth, race.err);
      console = RunCapturingConsole([&] { WriteKeepingTheReplaced(f); });
    }
    EXPECT_TRUE(console.starts_with(KeptLines("OstrelResponse.2.bak", {"OstrelResponse.bak", "OstrelResponse.2.bak"})))
        << console;
    EXPECT_EQ(ReadWholeFile(response + ".bak"), "an older one");
    EXPECT_EQ(ReadWholeFile(response + ".2.bak"), "earlier response");
    EXPECT_EQ(f.Names(f.out), (std::set<std::string>{"OstrelResponse", "OstrelResponse.bak", "OstrelResponse.2.bak"}));
    EXPECT_TRUE(f.Names(f.temp).empty());
  }

  // Neither a link nor a copy can be made: the run fails and says so, the earlier response stays.
  ResponseFolders f;
  const std::string response = f.out + "/OstrelResponse";
  WriteWholeFile(f.work + "/archive_1", "site one");
  WriteWholeFile(response, "earlier response");
  const ino_t earlier = InodeOf(response);
  std::string console;
  try {
    ScopedSyscallFault noLinks("link", 1, EIO, true);
    ScopedSyscallFault noCopies("renameNoReplace", 2, EACCES, true);  // once the copy's run folder has its name
    testing::internal::CaptureStdout();
    WriteKeepingTheReplaced(f);
    ADD_FAILURE() << "the response must fail";
  } catch (const FileIOError& error) {
    EXPECT_EQ(error.Code(), 5u);
  }
  console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(console, "The earlier response could not be kept, so it was not replaced: OstrelResponse stays as it was.\n");
  EXPECT_EQ(ReadWholeFile(response), "earlier response");
  EXPECT_EQ(InodeOf(response), earlier);
  EXPECT_EQ(f.Names(f.out), std::set<std::string>{"OstrelResponse"});
  EXPECT_TRUE(f.Names(f.temp).empty());

  // Kept, but the new response cannot be moved in: the next run keeps it once, not twice.
  EXPECT_THROW(
      {
        ScopedSyscallFault noWaiting("nanosleep", 1, 0, true);  // the retried move does not wait
        ScopedSyscallFault noMove("rename", 1, EACCES, true);
        RunCapturingConsole([&] { WriteKeepingTheReplaced(f); });
      },
      FileIOError);
  EXPECT_EQ(ReadWholeFile(response), "earlier response");
  console = RunCapturingConsole([&] { WriteKeepingTheReplaced(f); });
  EXPECT_TRUE(console.starts_with(KeptLines("OstrelResponse.bak", {"OstrelResponse.bak"}))) << console;
  EXPECT_EQ(ReadWholeFile(response + ".bak"), "earlier response");
  EXPECT_EQ(f.Names(f.out), (std::set<std::string>{"OstrelResponse", "OstrelResponse.bak"}));
}

// Every number a kept response may carry is read, so the next one sorts after all of them and the
// console names them all, oldest first; past the largest 64-bit number none is kept.
TEST(ResponseWriterTest, KeptResponsesOfEveryNumberAreCountedOldestFirst) {
  const struct {
    const char* what;
    std::vector<std::string> present;  // kept by earlier runs, oldest first
    std::string kept;
  } kCases[] = {
      {"two digits sort after one", {"OstrelResponse.bak", "OstrelResponse.9.bak", "OstrelResponse.10.bak"},
       "OstrelResponse.11.bak"},
      {"past nine digits",
       {"OstrelResponse.999999999.bak", "OstrelResponse.1000000000.bak", "OstrelResponse.1000000001.bak"},
       "OstrelResponse.1000000002.bak"},
      {"up to the largest 64-bit number", {"OstrelResponse.3.bak", "OstrelResponse.18446744073709551614.bak"},
       "OstrelResponse.18446744073709551615.bak"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ResponseFolders f;
    f.PlaceEarlierResponse();
    for (const std::string& name : c.present) WriteWholeFile(f.out + "/" + name, name);
    std::vector<std::string> all = c.present;
    all.push_back(c.kept);
    const std::string console = RunCapturingConsole([&] { WriteKeepingTheReplaced(f); });
    EXPECT_EQ(console, KeptLines(c.kept, all) + "\nResponse file OstrelResponse created.\n\n");
    EXPECT_EQ(ReadWholeFile(f.out + "/" + c.kept), "earlier response");
  }

  // A number past 64 bits is none the tool writes: never counted, never touched.
  ResponseFolders f;
  WriteWholeFile(f.out + "/OstrelResponse", "earlier response");
  WriteWholeFile(f.out + "/OstrelResponse.18446744073709551616.bak", "not ours");
  EXPECT_TRUE(RunCapturingConsole([&] { WriteKeepingTheReplaced(f); })
                  .starts_with(KeptLines("OstrelResponse.bak", {"OstrelResponse.bak"})));
  EXPECT_EQ(ReadWholeFile(f.out + "/OstrelResponse.18446744073709551616.bak"), "not ours");

  // The largest number is taken: the run fails and says so, and the earlier response stays.
  ResponseFolders full;
  WriteWholeFile(full.out + "/OstrelResponse", "earlier response");
  WriteWholeFile(full.out + "/OstrelResponse.18446744073709551615.bak", "the last one");
  testing::internal::CaptureStdout();
  try {
    WriteKeepingTheReplaced(full);
    ADD_FAILURE() << "the response must fail";
  } catch (const ResponseNotKept& error) {
    EXPECT_STREQ(error.what(),
                 "OstrelResponse.18446744073709551615.bak has the highest number a kept response can take, so no "
                 "later one can be kept beside OstrelResponse: import the kept responses, then move them away.");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "The earlier response could not be kept, so it was not replaced: OstrelResponse stays as it was.\n");
  EXPECT_EQ(ReadWholeFile(full.out + "/OstrelResponse"), "earlier response");
  EXPECT_EQ(full.Names(full.out),
            (std::set<std::string>{"OstrelResponse", "OstrelResponse.18446744073709551615.bak"}));
}

namespace {

// The run that a test kills outright: the first call of the file layer's rename or no-replace
// rename whose target ends with `gKillAt` ends the process there, with nothing unwound.
const char* gKillAt = "";
int (*gRealRename)(const char*, const char*) = nullptr;
int (*gRealRenameNoReplace)(const char*, const char*) = nullptr;

int RenameOrDie(const char* from, const char* to) {
  if (std::string_view(to).ends_with(gKillAt)) ::_exit(0);
  return gRealRename(from, to);
}

int RenameNoReplaceOrDie(const char* from, const char* to) {
  if (std::string_view(to).ends_with(gKillAt)) ::_exit(0);
  return gRealRenameNoReplace(from, to);
}

std::vector<std::string> gRemovedLeftovers;

void NoteRemovedLeftover(const FileLocation& removed) {
  gRemovedLeftovers.push_back(std::string(removed.FileName().Range_().View()));
}

}  // namespace

// Where the file system makes no links, the replaced response is copied. A run killed at any step
// of that leaves, after the next run, every response kept exactly once and no copy behind: the
// copy is made in a folder of the run, which the next run removes (and names) once the killed run
// is proven gone.
TEST(ResponseWriterTest, ACopyKilledAtAnyStepLeavesEveryResponseKeptOnce) {
  const struct {
    const char* what;
    const char* killAt;  // the end of the target of the rename that the run dies in
    std::size_t leftovers;  // run folders of the killed run that the next one removes
  } kKills[] = {
      {"the finished copy takes its name in the run's folder", "/work/OstrelResponse", 1},
      {"the copy takes the kept response's name", "/out/OstrelResponse.bak", 1},
      {"the new response takes the earlier one's place", "/out/OstrelResponse", 0},
  };
  SetLeftoverRemovalReport(&NoteRemovedLeftover);
  for (const auto& kill : kKills) {
    SCOPED_TRACE(kill.what);
    ResponseFolders f;
    const std::string response = f.out + "/OstrelResponse";
    f.PlaceEarlierResponse();
    ScopedSyscallFault noLinks("link", 1, EPERM, true);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      gKillAt = kill.killAt;
      gRealRename = SysCalls().rename;
      gRealRenameNoReplace = SysCalls().renameNoReplace;
      SysCalls().rename = &RenameOrDie;
      SysCalls().renameNoReplace = &RenameNoReplaceOrDie;
      try {
        WriteKeepingTheReplaced(f);
      } catch (...) {
        ::_exit(4);
      }
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run must die at that step: " << status;
    EXPECT_EQ(ReadWholeFile(response), "earlier response");

    gRemovedLeftovers.clear();
    const std::string console = RunCapturingConsole([&] { WriteKeepingTheReplaced(f); });
    EXPECT_EQ(console, KeptLines("OstrelResponse.bak", {"OstrelResponse.bak"}) +
                           "\nResponse file OstrelResponse created.\n\n");
    EXPECT_EQ(ReadWholeFile(response + ".bak"), "earlier response");
    EXPECT_EQ(f.Names(f.out), (std::set<std::string>{"OstrelResponse", "OstrelResponse.bak"}));
    EXPECT_EQ(gRemovedLeftovers.size(), kill.leftovers);
    for (const std::string& removed : gRemovedLeftovers)
      EXPECT_TRUE(removed.starts_with("temp-ostrel-backup-")) << removed;
  }
  SetLeftoverRemovalReport(nullptr);
}

// The note of an exchange's response is taken while the response is written, through the early
// write-back, across several of its steps and with the compressed file's checksum written into the
// head at the very end: the next exchange must still know the response for its own. One byte
// changed since, anywhere (its head included, and in a response smaller than the head), and it is
// another response, kept.
TEST(ResponseWriterTest, AnExchangeKnowsItsOwnResponseAndKeepsAnyOther) {
  InitializeOpenSSL(0);  // as the tool's start-up does before any road
  const struct {
    const char* what;
    std::size_t siteBytes;
    std::size_t changedAt;  // in the response
  } kCases[] = {
      {"a large response, changed in its middle", 3 * 8 * 1024 * 1024 + 12345, 5 * 1024 * 1024},
      {"a large response, changed in its first 4 KiB", 3 * 8 * 1024 * 1024 + 12345, 1000},
      {"a response under 4 KiB", 1500, 700},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ResponseFolders f;
    std::string site(c.siteBytes, '\0');
    std::uint32_t state = 12345;
    for (char& byte : site) {
      state = state * 1103515245u + 12345u;
      byte = static_cast<char>(state >> 24);  // next to incompressible: the response is as large
    }
    WriteWholeFile(f.work + "/archive_1", site);
    const FileLocation response(f.out + "/OstrelResponse");
    const auto exchange = [&] {
      return RunCapturingConsole([&] {
        CreateResponseFileQuietly(FileLocation(f.work), response, NullOr<FileLocation>(FileLocation(f.temp)),
                                  ReplacedResponse::KeptUnlessExchanged);
      });
    };
    EXPECT_EQ(exchange(), "");
    ASSERT_GT(fs::file_size(f.out + "/OstrelResponse"), c.changedAt);
    ASSERT_EQ(fs::file_size(f.out + "/OstrelResponse") > 4096, c.siteBytes > 4096);
    EXPECT_EQ(exchange(), "") << "its own earlier response is superseded, not kept";
    EXPECT_EQ(f.Names(f.out), (std::set<std::string>{"OstrelResponse", "OstrelResponse.exchanged"}));

    std::string changed = ReadWholeFile(f.out + "/OstrelResponse");
    changed[c.changedAt] = static_cast<char>(changed[c.changedAt] ^ 1);
    WriteWholeFile(f.out + "/OstrelResponse", changed);
    EXPECT_EQ(exchange(), KeptLines("OstrelResponse.bak", {"OstrelResponse.bak"}));
    EXPECT_TRUE(fs::exists(f.out + "/OstrelResponse.bak") && ReadWholeFile(f.out + "/OstrelResponse.bak") == changed);
  }
}

// A note that cannot be read as the regular file it is (a link, even to the true note, a dangling
// link, a pipe, a folder) proves nothing: the response is kept, the run does not wait on the pipe,
// and the new note replaces the entry, never writing through a link to the file it points at.
TEST(ResponseWriterTest, ANoteThatIsNoRegularFileProvesNothingAndIsNeverWrittenThrough) {
  InitializeOpenSSL(0);
  const struct {
    const char* what;
    std::function<void(const std::string& note, const std::string& outside)> place;
  } kCases[] = {
      {"a link to the true note",
       [](const std::string& note, const std::string& outside) {
         fs::rename(note, outside);
         fs::create_symlink(outside, note);
       }},
      {"a dangling link",
       [](const std::string& note, const std::string& outside) {
         fs::remove(note);
         fs::create_symlink(outside + ".missing", note);
       }},
      {"a pipe",
       [](const std::string& note, const std::string&) {
         fs::remove(note);
         ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0);
       }},
      {"a folder",
       [](const std::string& note, const std::string&) {
         fs::remove(note);
         fs::create_directory(note);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ResponseFolders f;
    WriteWholeFile(f.work + "/archive_1", "site one");
    const std::string note = f.out + "/OstrelResponse.exchanged";
    const std::string outside = f.dir / "outside";
    const auto exchange = [&] {
      return RunCapturingConsole([&] {
        CreateResponseFileQuietly(FileLocation(f.work), FileLocation(f.out + "/OstrelResponse"),
                                  NullOr<FileLocation>(FileLocation(f.temp)), ReplacedResponse::KeptUnlessExchanged);
      });
    };
    exchange();
    const std::string own = ReadWholeFile(f.out + "/OstrelResponse");
    c.place(note, outside);
    const std::string outsideBefore = fs::exists(outside) ? ReadWholeFile(outside) : "";
    EXPECT_EQ(InChildWithin([&] {
                exchange();
                return 0;
              }),
              0);
    EXPECT_TRUE(fs::exists(f.out + "/OstrelResponse.bak") && ReadWholeFile(f.out + "/OstrelResponse.bak") == own)
        << "the response is kept";
    if (!outsideBefore.empty()) {
      EXPECT_EQ(ReadWholeFile(outside), outsideBefore) << "nothing written through";
    }
    EXPECT_FALSE(fs::exists(outside + ".missing"));
    EXPECT_FALSE(fs::is_symlink(note));
  }
}

// Only a regular file under a kept response's name keeps a response: a link (to the response
// itself, or to nothing), a pipe or a folder there is never taken for the response kept already,
// never named as kept, never opened, and its number is passed over.
TEST(ResponseWriterTest, AnEntryUnderAKeptNameThatIsNoRegularFileKeepsNothing) {
  const struct {
    const char* what;
    const char* name;
    std::function<void(const std::string& path, const std::string& response)> place;
    const char* kept;
    std::vector<std::string> named;
  } kCases[] = {
      {"a link to the response", "OstrelResponse.bak",
       [](const std::string& path, const std::string& response) { fs::create_symlink(response, path); },
       "OstrelResponse.1.bak", {"OstrelResponse.1.bak"}},
      {"a dangling link", "OstrelResponse.bak",
       [](const std::string& path, const std::string&) { fs::create_symlink(path + ".missing", path); },
       "OstrelResponse.1.bak", {"OstrelResponse.1.bak"}},
      {"a pipe as the newest", "OstrelResponse.1.bak",
       [](const std::string& path, const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "OstrelResponse.2.bak", {"OstrelResponse.bak", "OstrelResponse.2.bak"}},
      {"a link to the response as the newest", "OstrelResponse.1.bak",
       [](const std::string& path, const std::string& response) { fs::create_symlink(response, path); },
       "OstrelResponse.2.bak", {"OstrelResponse.bak", "OstrelResponse.2.bak"}},
      {"a folder", "OstrelResponse.bak",
       [](const std::string& path, const std::string&) { fs::create_directory(path); },
       "OstrelResponse.1.bak", {"OstrelResponse.1.bak"}},
  };
  for (const bool noLinks : {false, true}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.what) + (noLinks ? ", copied" : ", linked"));
      ResponseFolders f;
      const std::string response = f.out + "/OstrelResponse";
      f.PlaceEarlierResponse();
      if (std::string(c.name) != "OstrelResponse.bak") WriteWholeFile(response + ".bak", "an older one");
      c.place(f.out + "/" + c.name, response);
      EXPECT_EQ(InChildWithin([&] {
                  std::optional<ScopedSyscallFault> links;
                  if (noLinks) links.emplace("link", 1, EPERM, true);
                  const std::string console = RunCapturingConsole([&] { WriteKeepingTheReplaced(f); });
                  return console.starts_with(KeptLines(c.kept, c.named)) ? 0 : 5;
                }),
                0)
          << "5: another console, 4: the run failed";
      EXPECT_EQ(ReadWholeFile(f.out + "/" + c.kept), "earlier response") << "the replaced response is kept";
      const fs::file_status entry = fs::symlink_status(f.out + "/" + c.name);
      EXPECT_NE(entry.type(), fs::file_type::regular) << "the entry is left as it was";
    }
  }
}

// A response that did not take the earlier one's place (its commit failed) leaves no second name of
// the earlier one behind: the kept name this run made is taken back, or, for a copy, named.
TEST(ResponseWriterTest, AFailedCommitTakesBackTheKeptNameItMade) {
  const struct {
    const char* what;
    const char* call;
    int nth;  // from this call of it on, each fails with `err`
    int err;
    std::uint32_t code;
    bool noLinks;
    const char* console;
  } kCases[] = {
      {"the disk is full at the flush", "fsync", 1, ENOSPC, 112, false, ""},
      {"the new response cannot be moved in", "rename", 1, EACCES, 5, false, ""},
      // The copy's own flush comes first.
      {"without links, the copy stays and is named", "fsync", 2, ENOSPC, 112, true,
       "The earlier response was not replaced: it stays as OstrelResponse, and is also kept as OstrelResponse.bak.\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ResponseFolders f;
    const std::string response = f.out + "/OstrelResponse";
    f.PlaceEarlierResponse();
    const ino_t earlier = InodeOf(response);
    testing::internal::CaptureStdout();
    try {
      std::optional<ScopedSyscallFault> noLinks;
      if (c.noLinks) noLinks.emplace("link", 1, EPERM, true);
      ScopedSyscallFault noWaiting("nanosleep", 1, 0, true);  // the retried move does not wait
      ScopedSyscallFault fault(c.call, c.nth, c.err, true);
      WriteKeepingTheReplaced(f);
      ADD_FAILURE() << "the response must fail";
    } catch (const FileIOError& error) {
      EXPECT_EQ(error.Code(), c.code);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console);
    EXPECT_EQ(ReadWholeFile(response), "earlier response");
    EXPECT_EQ(InodeOf(response), earlier);
    EXPECT_EQ(f.Names(f.out), c.noLinks ? (std::set<std::string>{"OstrelResponse", "OstrelResponse.bak"})
                                        : std::set<std::string>{"OstrelResponse"});
    EXPECT_TRUE(f.Names(f.temp).empty());
  }
}

// The response is written on another volume than the tool folder, so it is copied beside
// OstrelResponse before it takes that name; another user of the tool folder swaps that copy for a
// link to a file of someone else's: at its flush, at its close, or just before its rename. The
// response fails and says what the name holds; nothing is changed through the link; the earlier
// response stays, as the response or, where the link took its name, under its kept name.
TEST(ResponseWriterTest, AResponseSwappedOnItsWayIntoPlaceFailsAndChangesNothingThroughTheLink) {
  for (const char* call : {"fsync", "close", "rename"}) {
    SCOPED_TRACE(std::string("swapped at ") + call);
    ResponseFolders f;
    const std::string response = f.out + "/OstrelResponse";
    f.PlaceEarlierResponse();
    const ino_t earlier = InodeOf(response);
    const std::string outside = f.dir / "outside";
    WriteWholeFile(outside, "precious");
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    std::string text;
    testing::internal::CaptureStdout();
    try {
      const ScopedFarFolder far(f.temp);
      const ScopedNameSwap swap(call, f.out, "mor", outside);
      WriteKeepingTheReplaced(f);
    } catch (const FileIOError& error) {
      text = error.Text().Str();
    }
    const std::string console = testing::internal::GetCapturedStdout();
    const bool beforeTheRename = std::string(call) != "rename";
    const std::string named = beforeTheRename ? f.out + "/" + ScopedNameSwap::Swapped() : response;
    EXPECT_EQ(text, named + " holds a symbolic link, not the file the tool wrote there: another user or program "
                            "changed that name while the file was written.");
    EXPECT_EQ(ReadWholeFile(outside), "precious");
    struct stat st {};
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    if (beforeTheRename) {
      EXPECT_EQ(console, "");
      EXPECT_EQ(InodeOf(response), earlier);
      EXPECT_EQ(f.Names(f.out), (std::set<std::string>{"OstrelResponse", "stolen", ScopedNameSwap::Swapped()}));
    } else {
      EXPECT_EQ(console, "The earlier response is kept as OstrelResponse.bak.\n");
      EXPECT_TRUE(fs::is_symlink(response));
      EXPECT_EQ(InodeOf(f.out + "/OstrelResponse.bak"), earlier);
    }
    EXPECT_TRUE(f.Names(f.temp).empty()) << "the response written on the other volume is gone";
  }
}

// A stop asked for while the response was packed (a stop signal, the dialog's Cancel) ends the run
// before the earlier response is kept or replaced: it stays as it was, under its one name.
TEST(ResponseWriterTest, AStopBeforeTheKeepStepLeavesTheEarlierResponseAlone) {
  InitializeOpenSSL(0);
  for (const ReplacedResponse replaced : {ReplacedResponse::KeptAsBackup, ReplacedResponse::KeptUnlessExchanged}) {
    SCOPED_TRACE(replaced == ReplacedResponse::KeptAsBackup ? "site-list road" : "exchange");
    ResponseFolders f;
    f.PlaceEarlierResponse();
    ThreadInterruptor stopped;
    stopped.RequestStop();
    EXPECT_THROW(RunCapturingConsole([&] {
                   CreateResponseFile(FileLocation(f.work), FileLocation(f.out + "/OstrelResponse"),
                                      NullOr<FileLocation>(FileLocation(f.temp)), false, replaced, stopped);
                 }),
                 StopRequest);
    EXPECT_EQ(ReadWholeFile(f.out + "/OstrelResponse"), "earlier response");
    EXPECT_EQ(f.Names(f.out), std::set<std::string>{"OstrelResponse"});
    EXPECT_TRUE(f.Names(f.temp).empty());
  }
}
