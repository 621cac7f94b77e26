/*
 * Tests file system operations against a fresh test folder: creating and deleting folders and
 * files, moves and copies on one file system or across two, links, temporary names, retries with a
 * log, free space, wildcards, byte comparison, folder loops and file times. Errors are compared as
 * pairs of class name and code. Failures are injected either with ScopedSyscallFault or by
 * replacing entries of the shared SysCalls table, which each test puts back. Replacements write a
 * temporary file beside the target and rename it into place, so a failure leaves the target as it
 * was, and CountStartingWith shows that no temporary file is left. Several tests swap a name for a
 * symbolic link in the middle of an operation to show that nothing is done through the link.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "PlatformTestFolder.h"
#include "platform/FileErrors.h"
#include "platform/FileSystem.h"
#include "platform/SysCalls.h"
#include "platform/WindowsError.h"
#include "support/FolderSeams.h"

namespace {

using FileSystemTest = PlatformTestFolder;
using Err = std::pair<std::string, std::uint32_t>;

// lstat reports a link's own mode rather than its target's, and the mask keeps the permission,
// setuid, setgid and sticky bits.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Either separator works, and a second call on an existing tree succeeds. A file in the way gives
// FileFoundError with code 0.
TEST_F(FileSystemTest, CreateDirectoryTree) {
  CreateDirectoryAt(At("a"));
  CreateDirectoryTree(At("a/b\\c"));
  EXPECT_TRUE(IsDirectory(At("a/b/c")));
  CreateDirectoryTree(At("a/b/c"));
  WriteText("a/f", "x");
  EXPECT_EQ(FileErrorOf([&] { CreateDirectoryTree(At("a/f/g")); }), Err("FileFoundError", 0));
  EXPECT_THROW(CreateDirectoryTree(FileLocation()), EmptyFileLocationError);
}

// A file where the folder should go is DirectoryNotFoundError with code 0, whereas a missing
// parent gives code 3, as CreateDirectoryAt makes one level only. A FolderSecurity mode is given
// to the new folder.
TEST_F(FileSystemTest, CreateDirectoryAt) {
  WriteText("f", "x");
  EXPECT_EQ(FileErrorOf([&] { CreateDirectoryAt(At("f")); }), Err("DirectoryNotFoundError", 0));
  CreateDirectoryAt(At("d"));
  CreateDirectoryAt(At("d"));  // an existing folder is left alone
  EXPECT_EQ(FileErrorOf([&] { CreateDirectoryAt(At("missing/d")); }), Err("DirectoryNotFoundError", 3));
  EXPECT_EQ(FileErrorOf([&] { CreateDirectoryAt(At(std::string(300, 'n'))); }), Err("DirectoryNotFoundError", 206));
  EXPECT_THROW(CreateDirectoryAt(FileLocation()), EmptyFileLocationError);
  FolderSecurity privateFolder{0700};
  CreateDirectoryAt(At("p"), &privateFolder);
  EXPECT_EQ(ModeOf(Path("p")), 0700u);
}

// Each mkdir failure maps to its own class and code, EIO to FilePermissionError 29 here, and
// leaves no folder behind.
TEST_F(FileSystemTest, FileSystemMapDrivenByFaults) {
  // Codes that root cannot provoke on a local disk.
  const struct { int err; Err expected; } kCases[] = {
      {ENOSPC, {"DiskFullError", 112}}, {EROFS, {"FilePermissionError", 19}}, {EACCES, {"FilePermissionError", 5}},
      {EBUSY, {"FileIOError", 32}},     {EIO, {"FilePermissionError", 29}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected.first + " " + std::to_string(c.expected.second));
    ScopedSyscallFault fault("mkdir", 1, c.err);
    EXPECT_EQ(FileErrorOf([&] { CreateDirectoryAt(At("d")); }), c.expected);
    EXPECT_FALSE(Exists("d"));
  }
}

// DeleteFileIfExists is silent on a missing file, while DeleteFileAt reports FileNotFoundError
// with code 2 for a missing file and 3 for a missing folder. A read-only file shows the read-only
// attribute and is deleted anyway.
TEST_F(FileSystemTest, DeleteFile) {
  DeleteFileIfExists(At("missing"));
  EXPECT_EQ(FileErrorOf([&] { DeleteFileAt(At("missing")); }), Err("FileNotFoundError", 2));
  EXPECT_EQ(FileErrorOf([&] { DeleteFileAt(At("no/such")); }), Err("FileNotFoundError", 3));
  WriteText("ro", "x");
  ASSERT_EQ(::chmod(Path("ro").c_str(), 0444), 0);
  EXPECT_NE(GetFileAttributesOf(At("ro")) & kFileAttributeReadOnly, 0u);
  DeleteFileIfExists(At("ro"));
  EXPECT_FALSE(Exists("ro"));
  CreateDirectoryAt(At("empty"));
  // DeleteFileAt refuses an empty folder with code 0, while DeleteFileIfExists removes it; a
  // folder with contents fails with 145. An empty location yields invalid attributes instead of
  // throwing, but IsDirectory on a missing file throws.
  EXPECT_EQ(FileErrorOf([&] { DeleteFileAt(At("empty")); }), Err("FileNotFoundError", 0));
  DeleteFileIfExists(At("empty"));
  EXPECT_FALSE(Exists("empty"));
  CreateDirectoryAt(At("full"));
  WriteText("full/x", "x");
  EXPECT_EQ(FileErrorOf([&] { DeleteFileIfExists(At("full")); }), Err("FileIOError", 145));
  EXPECT_THROW(DeleteFileAt(FileLocation()), EmptyFileLocationError);
  EXPECT_EQ(GetFileAttributesOf(FileLocation()), kInvalidFileAttributes);
  EXPECT_THROW(IsDirectory(At("missing")), InvalidFileAttrs);
}

// A link to a folder reports reparse point plus directory. Deletion removes each link itself,
// dangling or not, and never enters a linked folder, while the read-only file and the folder
// without write permission inside the tree are removed too.
TEST_F(FileSystemTest, DeleteDirectoryTreeNeverFollowsLinks) {
  CreateDirectoryTree(At("outside/kept"));
  WriteText("outside/kept/file", "keep me");
  WriteText("outside/single", "keep me too");
  CreateDirectoryTree(At("tree/sub/deeper"));
  WriteText("tree/a", "1");
  WriteText("tree/sub/b", "2");
  WriteText("tree/sub/deeper/c", "3");
  ASSERT_EQ(::chmod(Path("tree/sub/b").c_str(), 0444), 0);
  ASSERT_EQ(::chmod(Path("tree/sub/deeper").c_str(), 0555), 0);
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path("tree/sub/link-to-folder").c_str()), 0);
  ASSERT_EQ(::symlink(Path("outside/single").c_str(), Path("tree/link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink(Path("nowhere").c_str(), Path("tree/dangling").c_str()), 0);
  const std::uint32_t linkAttributes = GetFileAttributesOf(At("tree/sub/link-to-folder"));
  EXPECT_EQ(linkAttributes, kFileAttributeReparsePoint | kFileAttributeDirectory);

  DeleteDirectoryTree(At("tree"));
  EXPECT_FALSE(Exists("tree"));
  EXPECT_EQ(ReadText("outside/kept/file"), "keep me");
  EXPECT_EQ(ReadText("outside/single"), "keep me too");
  // The write bit of the linked folder shows that no mode was changed through the link.
  EXPECT_EQ(ModeOf(Path("outside")) & 0200, 0200u);

  DeleteDirectoryTreeIfExists(At("tree"));
  EXPECT_EQ(FileErrorOf([&] { DeleteDirectoryTree(At("tree")); }), Err("DirectoryNotFoundError", 0));
  // The tree deletion of a link to a folder removes the link only.
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path("alias").c_str()), 0);
  DeleteDirectoryTree(At("alias"));
  EXPECT_FALSE(Exists("alias"));
  EXPECT_EQ(ReadText("outside/kept/file"), "keep me");
}

// MoveFileNoReplace refuses a taken name with code 0, while MoveFileLocation replaces even a
// read-only target. A folder as target gives DirectoryFoundError, and a move keeps the file's
// mode.
TEST_F(FileSystemTest, Moves) {
  WriteText("a", "A");
  WriteText("b", "B");
  EXPECT_EQ(FileErrorOf([&] { MoveFileNoReplace(At("a"), At("b")); }), Err("FileFoundError", 0));
  ASSERT_EQ(::chmod(Path("b").c_str(), 0444), 0);
  MoveFileLocation(At("a"), At("b"));
  EXPECT_FALSE(Exists("a"));
  EXPECT_EQ(ReadText("b"), "A");

  CreateDirectoryAt(At("dir"));
  const auto moved = FileErrorOf([&] { MoveFileLocation(At("b"), At("dir")); });
  EXPECT_EQ(moved, Err("DirectoryFoundError", 0));

  WriteText("ro", "R");
  ASSERT_EQ(::chmod(Path("ro").c_str(), 0444), 0);
  MoveFileNoReplace(At("ro"), At("ro2"));
  EXPECT_EQ(ModeOf(Path("ro2")), 0444u);

  // A missing source is FileNotFoundError 2, but a missing target folder is FileMoveError 3.
  EXPECT_EQ(FileErrorOf([&] { MoveFileLocation(At("missing"), At("x")); }), Err("FileNotFoundError", 2));
  EXPECT_EQ(FileErrorOf([&] { MoveFileLocation(At("ro2"), At("no/such/x")); }), Err("FileMoveError", 3));
  EXPECT_THROW(MoveFileLocation(FileLocation(), At("x")), EmptyFileLocationError);
}

// The test runs only when /dev/shm is another file system, so each move here must copy. The 3 MiB
// payload, 3 << 20 bytes, goes there and back, replaces "existing" and keeps the source's mode
// 0640.
TEST_F(FileSystemTest, MoveAcrossFileSystems) {
  struct statvfs a, b;
  ASSERT_EQ(::statvfs("/dev/shm", &a), 0);
  ASSERT_EQ(::statvfs(Path("").c_str(), &b), 0);
  if (a.f_fsid == b.f_fsid) GTEST_SKIP() << "/dev/shm shares the file system of the test folder";
  const FileLocation shm = MakeTempFolder(FileLocation(std::string_view("/dev/shm")), LiteralRange("ost"));
  const std::string payload(3 << 20, 'p');
  WriteText("big", payload);
  WriteText("existing", "old");
  ASSERT_EQ(::chmod(Path("big").c_str(), 0640), 0);

  MoveFileLocation(At("big"), FileLocation::Join(shm, LiteralRange("big")));
  EXPECT_FALSE(Exists("big"));
  MoveFileLocation(FileLocation::Join(shm, LiteralRange("big")), At("existing"));
  EXPECT_EQ(ReadText("existing"), payload);
  EXPECT_EQ(ModeOf(Path("existing")), 0640u);
  EXPECT_FALSE(IsDirectory(At("existing")));

  WriteText("other", "o");
  WriteText("blocked", "b");
  EXPECT_EQ(FileErrorOf([&] { MoveFileNoReplace(At("other"), At("blocked")); }), Err("FileFoundError", 0));
  // A failed copy leaves source and target as they were and no temporary file beside the target.
  {
    // The copy's pwrite fails, the move reports FileMoveError 112, and the loop below then finds
    // the shared memory folder empty.
    ScopedSyscallFault fault("pwrite", 1, ENOSPC);
    EXPECT_EQ(FileErrorOf([&] { MoveFileLocation(At("other"), FileLocation::Join(shm, LiteralRange("t"))); }),
              Err("FileMoveError", 112));
  }
  EXPECT_EQ(ReadText("other"), "o");
  int left = 0;
  for (FileLoop loop(shm, LiteralRange("*")); loop.HasItem(); loop.Next()) ++left;
  EXPECT_EQ(left, 0);
  DeleteDirectoryTree(shm);
}

// A copy replaces the target and keeps the source. A failure at any stage becomes FileCopyError
// with that stage's own code, and leaves the old target and no temporary file.
TEST_F(FileSystemTest, CopyKeepsTargetOnFailure) {
  WriteText("src", "new contents");
  WriteText("dst", "old");
  CopyFileLocation(At("src"), At("dst"));
  EXPECT_EQ(ReadText("dst"), "new contents");
  EXPECT_EQ(ReadText("src"), "new contents");

  WriteText("dst", "old");
  EXPECT_EQ(FileErrorOf([&] { CopyFileLocation(At("missing"), At("dst")); }), Err("FileNotFoundError", 2));
  EXPECT_EQ(ReadText("dst"), "old");
  const struct { const char* call; int err; Err expected; } kFaults[] = {
      {"pwrite", ENOSPC, {"FileCopyError", 112}},
      {"pwrite", EIO, {"FileCopyError", 29}},
      {"pread", EIO, {"FileCopyError", 30}},
      {"fsync", EIO, {"FileCopyError", 29}},
      {"rename", EBUSY, {"FileCopyError", 32}},
      {"mkstemps", EMFILE, {"FileCopyError", 4}},
  };
  for (const auto& f : kFaults) {
    SCOPED_TRACE(std::string(f.call) + " " + std::to_string(f.err));
    {
      ScopedSyscallFault fault(f.call, 1, f.err);
      EXPECT_EQ(FileErrorOf([&] { CopyFileLocation(At("src"), At("dst")); }), f.expected);
    }
    EXPECT_EQ(ReadText("dst"), "old");
    EXPECT_EQ(CountStartingWith("", "mor"), 0);
  }
}

// A copy's source is the regular file of its name: a pipe there (a companion under the tool's
// folder, say) is refused at once, never waited on, and a symbolic link is not followed to whatever
// it names. The target stays as it was. Were the copy to wait, the test opens the pipe's other end
// after a bounded wait so that the copy ends and the test fails rather than hangs.
TEST_F(FileSystemTest, ACopyTakesOnlyTheRegularFileOfTheSourcesName) {
  ASSERT_EQ(::mkfifo(Path("pipe").c_str(), 0600), 0);
  WriteText("secret", "not to be copied");
  ASSERT_EQ(::symlink(Path("secret").c_str(), Path("link").c_str()), 0);
  // A pipe is refused with code 5 and a link with code 681.
  const struct {
    const char* source;
    Err error;
  } kCases[] = {{"pipe", Err("FileCopyError", 5)}, {"link", Err("FileCopyError", 681)}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.source);
    WriteText("dst", "old");
    // The copy runs on its own thread, so a wait on the pipe can be seen instead of hanging the
    // test.
    std::future<Err> copy = std::async(std::launch::async, [&] {
      return FileErrorOf([&] { CopyFileLocation(At(c.source), At("dst")); });
    });
    if (copy.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Opening a pipe's write end without blocking succeeds only while a reader has it open;
      // closing it then gives that reader end of file and lets the copy return.
      const int writer = ::open(Path("pipe").c_str(), O_WRONLY | O_NONBLOCK);
      copy.wait();
      if (writer >= 0) ::close(writer);
      FAIL() << "the copy waited on the pipe";
    }
    EXPECT_EQ(copy.get(), c.error);
    EXPECT_EQ(ReadText("dst"), "old");
    EXPECT_EQ(CountStartingWith("", "mor"), 0);
  }
}

// lstat gives the entry's own inode, so a link is not taken for its target.
ino_t InodeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// A second name where links are made, a copy where they are not; an earlier target goes only when
// the new one takes its place.
TEST_F(FileSystemTest, LinkOrCopyReplacesTheTargetInOneStep) {
  // A hard link makes both names one inode. Linking again to a name that is already of that file
  // changes nothing and leaves no temporary file.
  WriteText("src", "response bytes");
  WriteText("dst", "older");
  LinkOrCopyFile(At("src"), At("dst"));
  EXPECT_EQ(InodeOf(Path("dst")), InodeOf(Path("src")));
  LinkOrCopyFile(At("src"), At("dst"));  // already a name of it
  EXPECT_EQ(InodeOf(Path("dst")), InodeOf(Path("src")));
  EXPECT_EQ(CountStartingWith("", "mor"), 0);

  // No links on this file system (FAT answers EPERM): a copy, still replacing in one step.
  WriteText("other", "older");
  {
    // Every link fails here, so the copy gets its own inode and the same bytes.
    ScopedSyscallFault noLinks("link", 1, EPERM, true);
    LinkOrCopyFile(At("src"), At("other"));
  }
  EXPECT_NE(InodeOf(Path("other")), InodeOf(Path("src")));
  EXPECT_EQ(ReadText("other"), "response bytes");

  WriteText("other", "older");
  // A failing rename is reported as FileCopyError 5, and after either case the target still holds
  // "older".
  const struct { const char* call; int err; Err expected; } kFaults[] = {
      {"rename", EACCES, {"FileCopyError", 5}},
      {"link", ENOSPC, {"FileCopyError", 112}},  // then the copy fails for the same full disk
  };
  for (const auto& f : kFaults) {
    SCOPED_TRACE(f.call);
    {
      ScopedSyscallFault fault(f.call, 1, f.err);
      ScopedSyscallFault fullDisk("pwrite", 1, ENOSPC);
      EXPECT_EQ(FileErrorOf([&] { LinkOrCopyFile(At("src"), At("other")); }), f.expected);
    }
    EXPECT_EQ(ReadText("other"), "older");
    EXPECT_EQ(CountStartingWith("", "mor"), 0);
  }
  EXPECT_EQ(FileErrorOf([&] { LinkOrCopyFile(At("missing"), At("other")); }), Err("FileNotFoundError", 2));
  EXPECT_THROW(LinkOrCopyFile(FileLocation(), At("other")), EmptyFileLocationError);
}

// A second name, or a finished copy, under a name that must be free: a taken name (another process
// may take it at the same moment) is never written over, and no copy is left half-made or behind.
TEST_F(FileSystemTest, LinkOrCopyNoReplaceNeverWritesOverATakenName) {
  // Each case starts with "dst" absent or freshly taken and arms only the faults it names.
  WriteText("src", "response bytes");
  const struct {
    const char* what;
    bool noLinks;         // every link fails, as on FAT
    bool noAtomicRename;  // the no-replace rename is not supported (EINVAL)
    bool taken;
  } kCases[] = {
      {"a link", false, false, false},
      {"a link to a taken name", false, false, true},
      {"no links: a copy", true, false, false},
      {"no links: a copy to a taken name", true, false, true},
      {"no links, no atomic no-replace rename: a copy", true, true, false},
      {"no links, no atomic no-replace rename: a copy to a taken name", true, true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(Path("dst"));
    if (c.taken) WriteText("dst", "kept earlier");
    // The inode shows that the taken file afterwards is the very file that was kept, not one
    // rewritten with the same bytes.
    const ino_t before = c.taken ? InodeOf(Path("dst")) : 0;
    {
      // The faults live in optionals so that each case arms only those it names, all until the
      // block ends.
      std::optional<ScopedSyscallFault> links, renames;
      if (c.noLinks) links.emplace("link", 1, EPERM, true);
      if (c.noAtomicRename) renames.emplace("renameNoReplace", 1, EINVAL, true);
      // A taken name gives FileFoundError 80 and a free one no error. IsSameFile then holds only
      // when links worked.
      EXPECT_EQ(FileErrorOf([&] { LinkOrCopyFileNoReplace(At("src"), At("dst")); }),
                c.taken ? Err("FileFoundError", 80) : Err());
    }
    if (c.taken) {
      EXPECT_EQ(ReadText("dst"), "kept earlier");
      EXPECT_EQ(InodeOf(Path("dst")), before);
    } else {
      EXPECT_EQ(ReadText("dst"), "response bytes");
      EXPECT_EQ(IsSameFile(At("dst"), At("src")), !c.noLinks);
    }
    EXPECT_EQ(ReadText("src"), "response bytes");
    EXPECT_EQ(CountStartingWith("", "mor"), 0);
  }
  // A copy that fails leaves no name at all.
  std::filesystem::remove(Path("dst"));
  {
    // With links gone and pwrite failing, the copy fails with FileCopyError 112, and no "dst" is
    // left.
    ScopedSyscallFault noLinks("link", 1, EPERM, true);
    ScopedSyscallFault fullDisk("pwrite", 1, ENOSPC);
    EXPECT_EQ(FileErrorOf([&] { LinkOrCopyFileNoReplace(At("src"), At("dst")); }), Err("FileCopyError", 112));
  }
  EXPECT_FALSE(std::filesystem::exists(Path("dst")));
  EXPECT_EQ(CountStartingWith("", "mor"), 0);
  EXPECT_EQ(FileErrorOf([&] { LinkOrCopyFileNoReplace(At("missing"), At("dst")); }), Err("FileNotFoundError", 2));
}

// Moves whose source lies on another volume (every rename of a file named "far" fails as a rename
// across volumes does); the names renamed into place are recorded.
class ScopedFarSource {
 public:
  // The hook is a captureless lambda, so it converts to the table's function pointer. It reaches
  // the real call through the static saved, while the member saved_ restores the table when the
  // scope ends. Each construction clears renamed.
  ScopedFarSource() : saved_(SysCalls().renameNoReplace) {
    saved = saved_;
    renamed.clear();
    SysCalls().renameNoReplace = [](const char* from, const char* to) {
      // A name ending in "/far" fails with EXDEV, as a rename across volumes does, which makes the
      // move copy instead. Any other rename is recorded by its file name and passed on.
      if (std::string_view(from).ends_with("/far")) {
        errno = EXDEV;
        return -1;
      }
      renamed.push_back(std::filesystem::path(from).filename().string());
      return saved(from, to);
    };
  }
  // Copying is deleted because each destructor puts the saved entry back into the table.
  ScopedFarSource(const ScopedFarSource&) = delete;
  ScopedFarSource& operator=(const ScopedFarSource&) = delete;
  ~ScopedFarSource() { SysCalls().renameNoReplace = saved_; }

  // Static so that the captureless hook can append to it; it holds file names, not paths.
  static inline std::vector<std::string> renamed;

 private:
  // Static for the same reason: the hook cannot capture the member.
  static inline decltype(SysCallTable::renameNoReplace) saved = nullptr;
  decltype(SysCallTable::renameNoReplace) saved_;
};

// A move to another volume with a name of the caller's own: the copy is written under it, renamed
// into place, and never left behind by a failed copy.
TEST_F(FileSystemTest, MoveAcrossVolumesCopiesUnderTheCallersName) {
  // The copy beside the target is named with the caller's prefix, six characters and ".tmp", and
  // it is the only name renamed into place.
  CreateDirectoryAt(At("inbox"));
  WriteText("far", "site archive");
  {
    ScopedFarSource far;
    MoveFileNoReplace(At("far"), At("inbox/archive_1"), LiteralRange("Own_"));
    ASSERT_EQ(ScopedFarSource::renamed.size(), 1u);
    const std::string copy = ScopedFarSource::renamed[0];
    EXPECT_EQ(copy.rfind("Own_", 0), 0u) << copy;
    EXPECT_EQ(copy.size(), std::string("Own_XXXXXX.tmp").size()) << copy;
    EXPECT_EQ(copy.substr(copy.size() - 4), ".tmp");
  }
  EXPECT_FALSE(Exists("far"));
  EXPECT_EQ(ReadText("inbox/archive_1"), "site archive");

  WriteText("far", "another");
  // A full disk at the write or at the flush gives FileMoveError 112, leaves no "Own_" file in the
  // inbox and keeps the source unchanged.
  for (const char* call : {"pwrite", "fsync"}) {
    SCOPED_TRACE(call);
    ScopedFarSource far;
    ScopedSyscallFault full(call, 1, ENOSPC);
    EXPECT_EQ(FileErrorOf([&] { MoveFileNoReplace(At("far"), At("inbox/archive_2"), LiteralRange("Own_")); }),
              Err("FileMoveError", 112));
    EXPECT_EQ(CountStartingWith("inbox", "Own_"), 0);
    EXPECT_EQ(ReadText("far"), "another");
  }
}

// Another user of a folder others can write swaps the copy that the tool writes beside its target
// (under its temporary name) for a link to a file of someone else's, while the copy is written: at
// its flush, at its close, or just before its rename. Nothing is changed through the link (the
// copy's mode is not given to that file), the link never passes for the copy, and the failure says
// what the name holds. The source stays, as the move did not happen.
TEST_F(FileSystemTest, ACopySwappedOnItsWayIntoPlaceIsNeverWrittenThroughNorTakenForTheCopy) {
  // Three operations each run with the swap at the flush, the close or the rename. In every run
  // "outside" keeps mode 0644 and its bytes, and the source keeps its bytes.
  CreateDirectoryAt(At("out"));
  WriteText("outside", "precious");
  ASSERT_EQ(::chmod(Path("outside").c_str(), 0644), 0);
  const struct {
    const char* what;
    const char* target;
    std::function<void()> operation;
  } kOperations[] = {
      {"a move from another volume", "out/target", [&] { MoveFileLocation(At("far/file"), At("out/target")); }},
      {"a move from another volume to a free name", "out/free",
       [&] { MoveFileNoReplace(At("far/file"), At("out/free")); }},
      {"a copy", "out/target", [&] { CopyFileLocation(At("far/file"), At("out/target")); }},
  };
  for (const auto& operation : kOperations) {
    for (const char* call : {"fsync", "close", "rename"}) {
      SCOPED_TRACE(std::string(operation.what) + ", swapped at " + call);
      std::filesystem::remove_all(Path("out"));
      CreateDirectoryAt(At("out"));
      WriteText("out/target", "earlier");
      std::filesystem::create_directories(Path("far"));
      WriteText("far/file", "new bytes");
      ASSERT_EQ(::chmod(Path("far/file").c_str(), 0600), 0);
      std::string text;
      {
        const ScopedFarFolder far(Path("far"));
        // The swap acts on names starting with "mor" in "out", the temporary names of the copies,
        // and turns the one it finds into a link to "outside" at the named call.
        ScopedNameSwap swap(call, Path("out"), "mor", Path("outside"));
        // Errors are caught so that their text can be compared. An operation that does not throw
        // leaves the text empty, and the comparison below fails.
        try {
          operation.operation();
        } catch (const FileIOError& error) {
          text = error.Text().Str();
        }
        EXPECT_FALSE(ScopedNameSwap::Swapped().empty()) << "nothing was swapped";
      }
      // Said of the temporary name when the swap is seen before the rename, else of the target.
      const std::string named = std::string(call) == "rename" ? Path(operation.target)
                                                              : Path("out/" + ScopedNameSwap::Swapped());
      EXPECT_EQ(text, named + " holds a symbolic link, not the file the tool wrote there: another user or program "
                              "changed that name while the file was written.");
      EXPECT_EQ(ModeOf(Path("outside")), 0644u);
      EXPECT_EQ(ReadText("outside"), "precious");
      EXPECT_EQ(ReadText("far/file"), "new bytes");
      if (std::string(call) != "rename") {
        EXPECT_EQ(ReadText("out/target"), "earlier");
      }
    }
  }
}

// A read-only file is made writable before it is deleted or replaced, through the file's own
// entry: a link another user swapped in under its name a moment before leads no mode change to the
// file it names.
TEST_F(FileSystemTest, AReadOnlyFileIsMadeWritableOnlyThroughItsOwnEntry) {
  // These are statics because the replacements of chmod and fchmod are captureless lambdas stored
  // as function pointers.
  static std::string swapName, swapTarget;
  static decltype(SysCallTable::chmod) realChmod = nullptr;
  static decltype(SysCallTable::fchmod) realFchmod = nullptr;
  // The swap, just before the mode changes, whichever way it is changed.
  static void (*const swapNow)() = [] {
    // The swap runs once: it moves the real file aside as "ro.moved", puts a link to "outside" in
    // its place and clears swapName, which later shows that a mode change was tried.
    if (swapName.empty()) return;
    std::filesystem::rename(swapName, swapName + ".moved");
    std::filesystem::create_symlink(swapTarget, swapName);
    swapName.clear();
  };
  WriteText("outside", "precious");
  const struct {
    const char* what;
    std::function<void()> operation;
  } kOperations[] = {
      {"a delete", [&] { DeleteFileAt(At("ro")); }},
      {"a delete if it exists", [&] { DeleteFileIfExists(At("ro")); }},
      {"a move over it", [&] { MoveFileLocation(At("src"), At("ro")); }},
  };
  for (const auto& operation : kOperations) {
    SCOPED_TRACE(operation.what);
    std::filesystem::remove(Path("ro"));
    WriteText("ro", "read only");
    WriteText("src", "new");
    ASSERT_EQ(::chmod(Path("ro").c_str(), 0444), 0);
    ASSERT_EQ(::chmod(Path("outside").c_str(), 0444), 0);
    swapName = Path("ro");
    swapTarget = Path("outside");
    realChmod = SysCalls().chmod;
    realFchmod = SysCalls().fchmod;
    SysCalls().chmod = [](const char* path, mode_t mode) {
      swapNow();
      return realChmod(path, mode);
    };
    SysCalls().fchmod = [](int fd, mode_t mode) {
      swapNow();
      return realFchmod(fd, mode);
    };
    // The hooks are put back right after the operation; EXPECT_NO_THROW catches any exception, so
    // this line always runs.
    EXPECT_NO_THROW(operation.operation());
    SysCalls().chmod = realChmod;
    SysCalls().fchmod = realFchmod;
    EXPECT_TRUE(swapName.empty()) << "no mode was changed";
    // "outside" still at 0444 shows that the mode change went to the file the tool had reached,
    // not through the link now under its name.
    EXPECT_EQ(ModeOf(Path("outside")), 0444u);
    EXPECT_EQ(ReadText("outside"), "precious");
    std::filesystem::remove(Path("ro.moved"));
  }
}

// Records each report with its label and attempt number, and records a failure with whether a
// second location was given.
class RecordingRetryLog : public FileRetryLog {
 public:
  void RetrySucceeded(TextRange label, const FileLocation&, const FileLocation*, int attempt) override {
    events.push_back("succeeded " + label.Str() + " " + std::to_string(attempt));
  }
  void RetryFailed(TextRange label, const FileLocation&, const FileLocation* second, int attempt) override {
    events.push_back("failed " + label.Str() + " " + std::to_string(attempt) + (second ? " two" : " one"));
  }
  std::vector<std::string> events;
};

TEST_F(FileSystemTest, RetriesUntilSuccessOrNineAttempts) {
  // Every nanosleep returns at once with no error, so retries do not wait and their pauses can be
  // counted.
  ScopedSyscallFault noWaiting("nanosleep", 1, 0, true);
  WriteText("held", "x");
  RecordingRetryLog log;
  {
    ScopedSyscallFault busy("unlink", 1, EBUSY, true);
    // Nine unlink attempts with eight pauses between them end in FileIOError 32 and one "failed"
    // entry, and the file stays.
    EXPECT_EQ(FileErrorOf([&] { ForceNonexistence(At("held"), log); }), Err("FileIOError", 32));
    EXPECT_EQ(busy.Calls(), 9);
  }
  EXPECT_EQ(noWaiting.Calls(), 8);
  EXPECT_TRUE(Exists("held"));
  // Each fault fires once, so the first move of a pass succeeds at its second attempt and is
  // logged. A move that works at once is not logged, which is why three passes give three entries.
  for (int failures = 1; failures <= 3; ++failures) {
    ScopedSyscallFault busy("rename", 1, EBUSY);
    ScopedSyscallFault busyAgain("unlink", 1, EBUSY);  // the delete's first attempt fails too
    ForceMoveFile(At("held"), At("moved"), log);
    ForceMoveFile(At("moved"), At("held"), log);
  }
  ForceNonexistence(At("held"), log);
  EXPECT_FALSE(Exists("held"));
  EXPECT_EQ(log.events, (std::vector<std::string>{"failed ForceNonexistence 9 one", "succeeded ForceMoveFile 2",
                                                   "succeeded ForceMoveFile 2", "succeeded ForceMoveFile 2"}));
  const int sleepsBefore = noWaiting.Calls();
  // An empty location is refused before any attempt, so no pause is taken.
  EXPECT_THROW(ForceMoveFile(FileLocation(), At("x"), log), EmptyFileLocationError);
  EXPECT_EQ(noWaiting.Calls(), sleepsBefore);
}

// A missing folder under the test folder still gets that file system's free space, within 64 MiB
// of statvfs's own figure to allow for other writes in the meantime.
TEST_F(FileSystemTest, FreeDiskSpace) {
  struct statvfs st;
  ASSERT_EQ(::statvfs(Path("").c_str(), &st), 0);
  const std::uint64_t expected = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  const std::uint64_t answered = GetFreeDiskSpace(At("no/such/folder"));
  EXPECT_GT(answered, 0u);
  EXPECT_NEAR(static_cast<double>(answered), static_cast<double>(expected), 64.0 * 1024 * 1024);
  // An empty location gives 0 and a relative one throws, while a failing statvfs gives UINT64_MAX
  // rather than 0.
  EXPECT_EQ(GetFreeDiskSpace(FileLocation()), 0u);
  EXPECT_THROW(GetFreeDiskSpace(FileLocation(std::string_view("no-such-data\\x"))), InvalidFileLocation);
  ScopedSyscallFault fault("statvfs", 1, EIO);
  EXPECT_EQ(GetFreeDiskSpace(root_), UINT64_MAX);
}

TEST_F(FileSystemTest, TemporaryNames) {
  // Each call creates an empty file of mode 0600 under a fresh name that starts with "mor" and
  // ends in ".tmp", so the two names differ.
  const FileLocation a = MakeTempFileName(root_, LiteralRange("morvex"));
  const FileLocation b = MakeTempFileName(root_, LiteralRange("morvex"));
  EXPECT_NE(a.View(), b.View());
  for (const FileLocation& t : {a, b}) {
    const std::string name = t.FileName().Str();
    EXPECT_EQ(name.substr(0, 3), "mor");
    EXPECT_TRUE(HasExtension(StringRange(name), LiteralRange(".tmp"), false)) << name;
    EXPECT_EQ(ModeOf(SystemPathOf(t)), 0600u);
    EXPECT_EQ(ReadText(t.FileName().Str()), "");
  }
  WriteText("file", "x");
  // A temporary file near a file goes into that file's folder, and one near a folder goes into
  // that folder.
  EXPECT_EQ(MakeTempFileNear(At("file"), LiteralRange("morvex")).Parent().View(), root_.View());
  EXPECT_EQ(MakeTempFileNear(root_, LiteralRange("morvex")).Parent().View(), root_.View());
  const FileLocation folder = MakeTempFolder(root_, LiteralRange("morvex"));
  EXPECT_TRUE(IsDirectory(folder));
  EXPECT_EQ(ModeOf(SystemPathOf(folder)), 0700u);
  EXPECT_THROW(MakeTempFolder(FileLocation(), LiteralRange("m")), EmptyFileLocationError);
  // A temporary folder gets mode 0700; with its parent missing, the failure is
  // DirectoryCreateFailed with code 3.
  EXPECT_EQ(FileErrorOf([&] { MakeTempFolder(At("missing"), LiteralRange("m")); }), Err("DirectoryCreateFailed", 3));
  {
    // mkstemps running out of descriptors surfaces as a Windows::Error with code 4, and a taken
    // folder name from mkdtemp as DirectoryExists.
    ScopedSyscallFault fault("mkstemps", 1, EMFILE);
    try {
      MakeTempFileName(root_, LiteralRange("morvex"));
      ADD_FAILURE() << "no error";
    } catch (const Windows::Error& e) {
      EXPECT_EQ(e.Code(), 4u);
    }
  }
  {
    ScopedSyscallFault fault("mkdtemp", 1, EEXIST);
    EXPECT_THROW(MakeTempFolder(root_, LiteralRange("m")), DirectoryExists);
  }
}

// What the system puts in place of "XXXXXX": a name is taken for a temporary one only with six
// letters or digits there.
TEST(FileSystem, TemporaryNamesAreKnownByTheirSixLettersOrDigits) {
  // Each neighbour sits just outside one of the ASCII ranges 0-9, A-Z and a-z: "/" and ":" around
  // the digits, "@" and "[" around the capitals, "`" and "{" around the small letters.
  const struct {
    const char* random;
    bool temporary;
  } kCases[] = {
      {"09AZaz", true}, {"a1B2c3", true},
      // The neighbours of each class.
      {"a1B2c/", false}, {"a1B2c:", false}, {"a1B2c@", false}, {"a1B2c[", false}, {"a1B2c`", false},
      {"a1B2c{", false},
      // One character less, one more.
      {"a1B2c", false}, {"a1B2c3d", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.random);
    const std::string name = std::string("Own_") + c.random + ".tmp";
    EXPECT_EQ(IsTemporaryName(StringRange(name), LiteralRange("Own_"), LiteralRange(".tmp")), c.temporary);
  }
}

// Copies and assignment share one file, and the file goes only when its last holder does. "third"
// loses its own file at the assignment because it held that file alone.
TEST_F(FileSystemTest, SharedTemporaryFileLastHolderDeletes) {
  std::string path;
  {
    SharedTemporaryFile first(root_);
    path = first.Location().FileName().Str();
    {
      SharedTemporaryFile second(first);
      SharedTemporaryFile third(root_);
      third = second;
      EXPECT_EQ(CountStartingWith("", "mor"), 1);  // third's own file went when it took the shared one
    }
    EXPECT_TRUE(Exists(path));
  }
  EXPECT_FALSE(Exists(path));
}

// Dots and double dots are resolved before comparing, parts are compared whole and with case,
// either separator counts, and a folder is under itself. So "/cache/a/../../cache/b" is under
// "/cache", while "/cache2/x" is not.
TEST(FileSystem, IsLocationUnder) {
  const struct { std::string_view folder, location; bool under; } kCases[] = {
      {"/cache", "/cache/x/y", true},   {"/cache", "/cache2/x", false}, {"/cache", "/cache", true},
      {"/cache", "/cache/../etc", false}, {"cache", "cache/../etc", false}, {"/cache", "\\cache\\a", true},
      {"/cache/", "/cache/./a", true}, {"/cache", "/Cache/a", false},   {"/cache/a/..", "/cache/b", true},
      {"/", "/anything", true},        {"/cache", "/cache/a/../../cache/b", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.folder) + " / " + std::string(c.location));
    EXPECT_EQ(IsLocationUnder(FileLocation(c.folder), FileLocation(c.location)), c.under);
  }
  EXPECT_THROW(IsLocationUnder(FileLocation(), FileLocation(std::string_view("/x"))), EmptyFileLocationError);
}

// As on Windows, "*.*" also matches a name without a dot, case is ignored, and "?" stands for one
// character even when it takes two bytes; "*.log" does not match "b.logx".
TEST(FileSystem, WildcardsFollowWindowsRules) {
  const struct { std::string_view name, pattern; bool match; } kCases[] = {
      {"noext", "*", true},     {"noext", "*.*", true},  {"a.log", "*.log", true},  {"b.logx", "*.log", false},
      {"A.LOG", "*.log", true}, {"ab", "a?", true},      {"a", "a?", false},        {"\xc3\xa9x", "?x", true},
      {"abc.d", "a*c.?", true}, {"x.tar.gz", "*.gz", true}, {"abc", "a*b", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " ~ " + std::string(c.pattern));
    EXPECT_EQ(MatchesFilePattern(ViewRange(c.name), ViewRange(c.pattern)), c.match);
  }
}

// Two names hold the same bytes only when both are regular files themselves, of one size, equal to
// the last byte of every read; a link, a pipe or a device is never the same as anything, and a pipe
// without a writer does not hold the comparison up.
TEST_F(FileSystemTest, FilesHoldSameBytesOnlyAsRegularFilesOfEqualBytes) {
  // Each changed copy flips one bit at one index: index 1048575 for the last byte of the first
  // mebibyte, and the final index for the last byte.
  constexpr std::size_t kMiB = 1 << 20;
  std::string large(3 * kMiB + 17, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  const std::string small = large.substr(0, 5000);
  const auto lastChanged = [](std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 1);
    return bytes;
  };
  WriteText("small", small);
  WriteText("small.same", small);
  WriteText("small.longer", small + "x");
  WriteText("small.last", lastChanged(small, small.size() - 1));
  WriteText("large", large);
  WriteText("large.same", large);
  WriteText("large.first-read-last", lastChanged(large, kMiB - 1));
  WriteText("large.last", lastChanged(large, large.size() - 1));
  WriteText("empty", "");
  WriteText("empty.same", "");
  ASSERT_EQ(::symlink(Path("small.same").c_str(), Path("link-to-same").c_str()), 0);
  ASSERT_EQ(::symlink("small", Path("link-to-itself").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("pipe").c_str(), 0600), 0);
  CreateDirectoryAt(At("folder"));
  const struct {
    const char* first;
    const char* second;
    bool same;
  } kCases[] = {
      {"small", "small.same", true},
      {"large", "large.same", true},
      {"empty", "empty.same", true},
      {"small", "small.longer", false},
      {"small.longer", "small", false},
      {"small", "small.last", false},
      {"large", "large.first-read-last", false},
      {"large", "large.last", false},
      {"small", "missing", false},
      {"small", "link-to-same", false},
      {"link-to-itself", "small", false},
      {"empty", "pipe", false},
      {"pipe", "pipe", false},
      {"empty", "folder", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.first) + " against " + c.second);
    // Each comparison runs on its own thread, so a wait on the pipe is seen after 60 seconds
    // instead of hanging the test.
    auto compared = std::async(std::launch::async, [&] { return FilesHoldSameBytes(At(c.first), At(c.second)); });
    if (compared.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // Waiting on the pipe: a writer that goes at once lets the comparison end.
      const int writer = ::open(Path("pipe").c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "the comparison waited on the pipe";
    }
    EXPECT_EQ(compared.get(), c.same);
  }
  EXPECT_FALSE(FilesHoldSameBytes(FileLocation(std::string_view("/dev/null")), At("empty"))) << "a device is no regular file";
}

// The pattern matches folders as well as files and does not match "b.logx". An empty pattern lists
// all four entries without "." and "..", and each item's location is the folder joined with its
// name.
TEST_F(FileSystemTest, FileLoop) {
  WriteText("a.log", "1");
  WriteText("b.logx", "2");
  WriteText("c.txt", "3");
  CreateDirectoryAt(At("sub.log"));
  std::set<std::string> names;
  for (FileLoop loop(root_, LiteralRange("*.log")); loop.HasItem(); loop.Next()) {
    const FileItem item = loop.Current();
    names.insert(item.FindData().name.Str());
    EXPECT_EQ(item.Location().View(), At(item.FindData().name.View()).View());
  }
  EXPECT_EQ(names, (std::set<std::string>{"a.log", "sub.log"}));
  int all = 0;
  for (FileLoop loop(root_, TextRange()); loop.HasItem(); loop.Next()) ++all;
  EXPECT_EQ(all, 4);

  // A missing folder, or a file in place of a folder, gives a loop with no item, and Current then
  // throws.
  FileLoop missing(At("missing"), LiteralRange("*"));
  EXPECT_FALSE(missing.HasItem());
  EXPECT_THROW(missing.Current(), FileLoopUninitialized);
  FileLoop onFile(At("c.txt"), LiteralRange("*"));
  EXPECT_FALSE(onFile.HasItem());
  CreateDirectoryAt(At("empty"));
  FileLoop empty(At("empty"), LiteralRange("*"));
  EXPECT_FALSE(empty.HasItem());
  empty.Close();
}

TEST_F(FileSystemTest, FileItemTimes) {
  // The constructor throws for a missing file, while Refresh returns false and leaves an item
  // whose WriteTime throws.
  EXPECT_EQ(FileErrorOf([&] { FileItem item(At("missing")); }), Err("FileItemError", 0));
  FileItem item;
  EXPECT_FALSE(item.Refresh(At("missing")));
  EXPECT_THROW(item.WriteTime(), FileItemError);
  WriteText("f", "12345");
  ASSERT_EQ(::chmod(Path("f").c_str(), 0444), 0);
  FileItem file(At("f"));
  EXPECT_EQ(file.FindData().size, 5u);
  const std::int64_t when = 1700000000123456;  // 2023-11-14, with microseconds
  // Write times are microseconds since 1970 and round-trip at full precision, even on a read-only
  // file. The early time is one day before 1970 plus half a second, so negative values must
  // survive too.
  file.SetWriteTime(when);
  EXPECT_EQ(file.WriteTime(), when);
  FileItem again(At("f"));
  EXPECT_EQ(again.WriteTime(), when);
  const std::int64_t early = -86400 * 1000000ll + 500000;  // before 1970
  again.SetWriteTime(early);
  EXPECT_EQ(FileItem(At("f")).WriteTime(), early);
}

}  // namespace
