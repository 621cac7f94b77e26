/*
 * Exercises file reading and writing in a fresh test folder. Errors are compared as pairs of class
 * name and code through FileErrorOf, and ScopedSyscallFault makes a named system call fail with a
 * given errno and counts its calls. Paths open in their constructors, FileReader and FileWriter
 * work at explicit 64-bit offsets on an open path, and ReadFileInto feeds a DataReceiver with
 * Begin, blocks and End. The replacing sink writes a temporary file whose name starts with "mor"
 * and renames it over its target at End, so the tests count such names to prove that none is left
 * behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "PlatformTestFolder.h"
#include "platform/BackgroundFiles.h"
#include "platform/ErrnoMap.h"
#include "platform/FileAccess.h"
#include "platform/FileErrors.h"
#include "platform/SysCalls.h"
#include "text/LineMaker.h"

namespace {

using FileAccessTest = PlatformTestFolder;
using Err = std::pair<std::string, std::uint32_t>;

// Records the calls a receiver gets.
class RecordingReceiver : public DataReceiver {
 public:
  void Begin() override { events.push_back("begin"); }
  // Each block's size is recorded as a decimal string between "begin" and "end", so a test can
  // check the blocking and the bytes separately.
  void Receive(const char* b, const char* e) override {
    events.push_back(std::to_string(e - b));
    bytes.append(b, e);
  }
  void End() override { events.push_back("end"); }
  std::vector<std::string> events;
  std::string bytes;
};

// A directory, a device and a pipe are all refused as FilePermissionError with one code, and the
// pipe case returns instead of waiting for a writer; a 300-character name is a
// DirectoryNotFoundError with its own code.
TEST_F(FileAccessTest, OpeningFailures) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  CreateDirectoryAt(At("dir"));
  const struct { std::string location; Err expected; } kCases[] = {
      {Path("missing"), {"FileNotFoundError", 2}},
      {Path("no/such/file"), {"DirectoryNotFoundError", 3}},
      {Path("dir"), {"FilePermissionError", 5}},
      {"/dev/null", {"FilePermissionError", 5}},
      {Path("fifo"), {"FilePermissionError", 5}},
      {Path(std::string(300, 'n')), {"DirectoryNotFoundError", 206}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.location);
    // Constructing the reading path is enough to open the file, so the lambda needs no further
    // call.
    EXPECT_EQ(FileErrorOf([&] { FileReadingPath path{FileLocation(std::string_view(c.location))}; }), c.expected);
  }
  // A writer is refused a directory with the same class and code as a reader.
  EXPECT_EQ(FileErrorOf([&] { FileWritingPath path(At("dir"), FileWritingPath::Way::OpenAlways); }),
            Err("FilePermissionError", 5));
  EXPECT_THROW(FileReadingPath{FileLocation()}, EmptyFileLocationError);
  {
    // An open that fails for lack of descriptors is reported as a general FileIOError rather than
    // as any not-found or permission class.
    ScopedSyscallFault fault("open", 1, EMFILE);
    WriteText("f", "x");
    EXPECT_EQ(FileErrorOf([&] { FileReadingPath path(At("f")); }), Err("FileIOError", 4));
  }
  // OpenExisting checks before it opens anything.
  ScopedSyscallFault countOpens("open", 1000, EIO);
  // The code is 0 because no system call failed: the missing file was found by a check, not by an
  // open.
  EXPECT_EQ(FileErrorOf([&] { FileWritingPath path(At("missing"), FileWritingPath::Way::OpenExisting); }),
            Err("FileNotFoundError", 0));
  EXPECT_EQ(countOpens.Calls(), 0);
}

// OpenAlways keeps the bytes, and a FileWriter given no offset adds at the end. OpenExisting with
// offset 2 overwrites "23" with "XY" and keeps the rest, and OpenTruncate empties the file.
TEST_F(FileAccessTest, WritingWays) {
  WriteText("ten", "0123456789");
  {
    FileWritingPath path(At("ten"), FileWritingPath::Way::OpenAlways);
    FileWriter writer(path);
    writer.Write(LiteralRange("ab"));
  }
  EXPECT_EQ(ReadText("ten"), "0123456789ab");
  {
    FileWritingPath path(At("ten"), FileWritingPath::Way::OpenExisting);
    FileWriter(path, 2).Write(LiteralRange("XY"));
  }
  EXPECT_EQ(ReadText("ten"), "01XY456789ab");
  FileWritingPath truncating(At("ten"), FileWritingPath::Way::OpenTruncate);
  EXPECT_EQ(truncating.Size(), 0u);
  // The reopen on the same path object creates "new", and the closed file keeps the truncation it
  // got when it was opened.
  truncating.OpenTruncate(At("new"));  // reopening closes the first file
  EXPECT_TRUE(Exists("new"));
  EXPECT_EQ(ReadText("ten"), "");
}

// The second writer fails on the lock with code 32 before it truncates anything. A reader may
// still open the held file and sees all 16 bytes, and once the first writer closes, a third writer
// opens.
TEST_F(FileAccessTest, WritersExcludeEachOtherButNotReaders) {
  WriteText("held", "keep these bytes");
  FileWritingPath first(At("held"), FileWritingPath::Way::OpenAlways);
  EXPECT_EQ(FileErrorOf([&] { FileWritingPath second(At("held"), FileWritingPath::Way::OpenTruncate); }),
            Err("FileIOError", 32));
  EXPECT_EQ(ReadText("held"), "keep these bytes");  // the refused writer truncated nothing
  FileReadingPath reader(At("held"));
  EXPECT_EQ(reader.Size(), 16u);
  first.Close();
  FileWritingPath third(At("held"), FileWritingPath::Way::OpenExisting);
}

// The file is made sparse at 4294967295 bytes, one below 2 to the 32nd, and then a byte written at
// 5,000,000,000 grows it to 5,000,000,001; size and offsets must not pass through 32-bit values.
TEST_F(FileAccessTest, SizeBeyondThirtyTwoBits) {
  {
    FileWritingPath path(At("sparse"), FileWritingPath::Way::OpenTruncate);
    ASSERT_EQ(::ftruncate(path.Descriptor(), 4294967295ll), 0);
    EXPECT_EQ(path.Size(), 4294967295ull);
    FileWriter(path, 5000000000ull).Write(LiteralRange("z"));
    EXPECT_EQ(path.Size(), 5000000001ull);
  }
  FileReadingPath path(At("sparse"));
  FileReader reader(path, 5000000000ull);
  char c = 0;
  reader.ReadExactly(&c, &c + 1);
  EXPECT_EQ(c, 'z');
}

// Read fills as much of the window as remains and reports the count: 10 bytes in windows of 4 give
// 4, 4, 2 and then 0 at the end, rather than an error.
TEST_F(FileAccessTest, FileReader) {
  WriteText("ten", "0123456789");
  FileReadingPath path(At("ten"));
  FileReader reader(path, 0);
  char buffer[4];
  std::vector<std::size_t> counts;
  for (int i = 0; i < 4; ++i) {
    OutputRange window(buffer, sizeof buffer);
    reader.Read(window);
    counts.push_back(window.WrittenSize());
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{4, 4, 2, 0}));
  EXPECT_TRUE(reader.AtEnd());
  FileReader at8(path, 8);
  // ReadExactly at 8 finds only 2 of the 4 bytes and throws NoMoreData, yet the reader has moved
  // past those 2, to 10; Rewind returns it to 0.
  EXPECT_THROW(at8.ReadExactly(buffer, buffer + 4), NoMoreData);
  EXPECT_EQ(at8.Position(), 10u);
  at8.Rewind();
  at8.ReadExactly(buffer, buffer + 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");
}

// ReadFileInto hands over blocks of at most 4096 bytes, so 10000 bytes arrive as 4096, 4096 and
// 1808. An empty file gives Begin and End with no block.
TEST_F(FileAccessTest, ReadFileIntoBlocks) {
  WriteText("empty", "");
  RecordingReceiver empty;
  ReadFileInto(At("empty"), empty);
  EXPECT_EQ(empty.events, (std::vector<std::string>{"begin", "end"}));

  const std::string big(10000, 'b');
  WriteText("big", big);
  RecordingReceiver whole;
  ReadFileInto(At("big"), whole);
  EXPECT_EQ(whole.events, (std::vector<std::string>{"begin", "4096", "4096", "1808", "end"}));
  EXPECT_EQ(whole.bytes, big);

  RecordingReceiver section;
  // The section runs from byte 100 up to byte 200, so 100 bytes arrive. A start past the end,
  // 20000, yields no block.
  ReadFileSection(At("big"), section, 100, 200);
  EXPECT_EQ(section.events, (std::vector<std::string>{"begin", "100", "end"}));
  RecordingReceiver beyond;
  ReadFileInto(At("big"), beyond, 20000);
  EXPECT_EQ(beyond.events, (std::vector<std::string>{"begin", "end"}));

  RecordingReceiver missing;
  // Begin is sent before the file is opened, so a missing file leaves the receiver begun and
  // without End.
  EXPECT_THROW(ReadFileInto(At("missing"), missing), FileNotFoundError);
  EXPECT_EQ(missing.events, (std::vector<std::string>{"begin"}));
}

TEST_F(FileAccessTest, ReadingLoopPromisedMoreThanTheFileHolds) {
  WriteText("fifty", std::string(50, 'f'));
  FileReadingPath path(At("fifty"));
  char buffer[4096];
  // The loop was told 100 bytes from offset 0. Its first window holds the 50 the file has, and
  // asking for the rest throws instead of returning a short window.
  FileReadingLoop loop(buffer, buffer + sizeof buffer, path, 0, 100);
  EXPECT_EQ(loop.Data().size(), 50u);
  EXPECT_THROW(loop.Advance(), FileReadingLoopEndOfFileError);
}

// One system call fails with a given errno during a fixed sequence of open, write, flush, read and
// close. The same errno maps differently by call: EIO from pread gives FileSeekError 30, from
// pwrite FileIOError 29 and from fsync FilePermissionError 29.
TEST_F(FileAccessTest, ReadWriteAndFlushMapsDrivenByFaults) {
  WriteText("f", "0123456789");
  const struct { const char* call; int err; Err expected; } kCases[] = {
      {"pread", EIO, {"FileSeekError", 30}},
      {"pread", EBADF, {"FileIOError", 6}},
      {"pwrite", ENOSPC, {"DiskFullError", 112}},
      {"pwrite", EIO, {"FileIOError", 29}},
      {"pwrite", EDQUOT, {"DiskFullError", 112}},
      {"fsync", EIO, {"FilePermissionError", 29}},
      {"fsync", ENOSPC, {"DiskFullError", 112}},
      {"close", EIO, {"FilePermissionError", 29}},
      {"ftruncate", EROFS, {"FilePermissionError", 19}},
      {"flock", EWOULDBLOCK, {"FileIOError", 32}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.err));
    EXPECT_EQ(FileErrorOf([&] {
                // The fault is armed after the empty path is built, so it applies to the calls
                // from OpenTruncate onward.
                FileWritingPath path;
                ScopedSyscallFault fault(c.call, 1, c.err);
                // The cases share file g, which keeps bytes from earlier cases; that is how the
                // ftruncate case is reached, since OpenTruncate cuts only a file with bytes.
                path.OpenTruncate(At("g"));
                FileWriter writer(path, 0);
                writer.Write(LiteralRange("abc"));
                path.Flush();
                FileReader reader(path, 0);
                char b[3];
                reader.ReadExactly(b, b + 3);
                path.Close();
              }),
              c.expected);
  }
}

// The sink writes from offset 4 without truncating, so "abcd" replaces bytes 4 to 7 and "89"
// stays.
TEST_F(FileAccessTest, FileDataSinkAndAppender) {
  WriteText("f", "0123456789");
  FileWritingPath path(At("f"), FileWritingPath::Way::OpenExisting);
  FileDataSink sink;
  sink.Set(path, 4);
  DataAppender appender;
  appender.SetTarget(&sink);
  // The sink's own Begin and End are called directly, around the data that comes through the
  // appender.
  sink.Begin();
  SendDataRange(appender, LiteralRange("ab"));  // Begin and End of the appender reach nobody
  appender.Receive("cd", "cd" + 2);
  sink.End();
  path.Close();
  EXPECT_EQ(ReadText("f"), "0123abcd89");
  DataAppender unset;
  // An appender with no target throws rather than dropping the bytes.
  EXPECT_THROW(unset.Receive("x", "x" + 1), NoDataTarget);
}

TEST_F(FileAccessTest, EarlyWriteBackLeavesTheBytesAsWritten) {
  // Several write-back steps, in uneven pieces; the writer ends while the last step may still run.
  std::string expected;
  // Pieces of 100000 to 100006 bytes, each of a single letter, are added until the text passes
  // three write-back steps plus 12345 bytes. They are then fed in 65521-byte chunks, a prime size,
  // so chunk borders fall unevenly against both steps and pieces.
  for (int i = 0; expected.size() < 3 * EarlyWriteBack::kStep + 12345; ++i)
    expected += std::string(100000 + i % 7, static_cast<char>('a' + i % 26));
  {
    FileWritingPath path(At("f"), FileWritingPath::Way::OpenTruncate);
    EarlyWriteBack writeBack(path);
    FileDataSink sink;
    sink.Set(path, 0);
    sink.SetWriteBack(&writeBack);
    sink.Begin();
    for (std::size_t at = 0; at < expected.size(); at += 65521) {
      const std::size_t n = std::min<std::size_t>(65521, expected.size() - at);
      sink.Receive(expected.data() + at, expected.data() + at + n);
    }
    sink.End();
  }
  // EXPECT_TRUE keeps a failure from printing both multi-megabyte strings.
  EXPECT_TRUE(ReadText("f") == expected);
}

// While the stream runs, the target stays as it was and one temporary file exists beside it. A
// sink dropped before End removes that file and leaves the target unchanged, and a full stream
// replaces even a read-only target.
TEST_F(FileAccessTest, ReplacingSinkTouchesTargetOnlyAtEnd) {
  WriteText("target", "old");
  {
    FileReplacingDataSink sink;
    sink.Configure(At("target"), At("target"));
    sink.Begin();
    sink.Receive("new ", "new " + 4);
    sink.Receive("data", "data" + 4);
    EXPECT_EQ(CountStartingWith("", "mor"), 1);
  }
  EXPECT_EQ(ReadText("target"), "old");
  EXPECT_EQ(CountStartingWith("", "mor"), 0);

  ASSERT_EQ(::chmod(Path("target").c_str(), 0444), 0);
  FileReplacingDataSink sink;
  sink.Configure(At("target"), At("target"));
  SendDataRange(sink, LiteralRange("new data"));
  EXPECT_EQ(ReadText("target"), "new data");
  EXPECT_EQ(CountStartingWith("", "mor"), 0);

  // A sink reused before its stream ended drops the unfinished temporary file.
  sink.Configure(At("target"), root_);
  sink.Begin();
  sink.Receive("x", "x" + 1);
  sink.Configure(At("other"), root_);
  EXPECT_EQ(CountStartingWith("", "mor"), 0);
}

// With every flock failing, Begin gives up after six temporary names and leaves none behind. With
// one failure it retries under a new name and goes on.
TEST_F(FileAccessTest, ReplacingSinkFailuresLeaveNoTemporaryFile) {
  WriteText("target", "old");
  {
    FileReplacingDataSink sink;
    sink.Configure(At("target"), At("target"));
    ScopedSyscallFault fault("flock", 1, EBADF, true);
    EXPECT_THROW(sink.Begin(), FileIOError);
    EXPECT_EQ(fault.Calls(), 6);  // six attempts, each with a new name
    EXPECT_EQ(CountStartingWith("", "mor"), 0);
  }
  {
    FileReplacingDataSink sink;
    sink.Configure(At("target"), At("target"));
    ScopedSyscallFault fault("flock", 1, EBADF);  // the first attempt fails, the second works
    sink.Begin();
    EXPECT_EQ(CountStartingWith("", "mor"), 1);
    sink.Receive("fresh", "fresh" + 5);
    ScopedSyscallFault moveFails("rename", 1, EBUSY);
    // A failed rename at End reports FileMoveError 32. By the time the sink is gone, the target
    // still reads "old" and no temporary file is left.
    EXPECT_EQ(FileErrorOf([&] { sink.End(); }), Err("FileMoveError", 32));
  }
  EXPECT_EQ(ReadText("target"), "old");
  EXPECT_EQ(CountStartingWith("", "mor"), 0);
}

// Only the file with bytes meets ftruncate, and only once. Its failure is reported as
// FilePermissionError 29 and leaves all its bytes, while a new file and an empty file open at size
// 0 with no ftruncate at all.
TEST_F(FileAccessTest, OpenTruncateCutsOnlyAFileWithBytes) {
  // Truncating an empty file would only make the file system write it back when it is closed.
  WriteText("full", "0123456789");
  WriteText("empty", "");
  for (const char* name : {"new", "empty", "full"}) {
    SCOPED_TRACE(name);
    ScopedSyscallFault truncate("ftruncate", 1, EIO, true);
    FileWritingPath path;
    if (std::string(name) == "full") {
      EXPECT_EQ(FileErrorOf([&] { path.OpenTruncate(At(name)); }), Err("FilePermissionError", 29));
      EXPECT_EQ(ReadText(name), "0123456789");
    } else {
      path.OpenTruncate(At(name));
      EXPECT_EQ(path.Size(), 0u);
    }
    EXPECT_EQ(truncate.Calls(), std::string(name) == "full" ? 1 : 0);
  }
  FileWritingPath path;
  path.OpenTruncate(At("full"));
  EXPECT_EQ(path.Size(), 0u);
}

TEST_F(FileAccessTest, ReplacingSinkWritesTheFileItCreatedWithoutReopeningIt) {
  // The temporary file is made and written through one descriptor: no second open, no truncation
  // (which would make the file system write the file back when it is closed).
  FileReplacingDataSink sink;
  sink.Configure(At("target"), root_);
  {
    // Every open and ftruncate in this scope would fail, so call counts of zero show that neither
    // was used for the temporary file.
    ScopedSyscallFault noOpen("open", 1, EACCES, true);
    ScopedSyscallFault noTruncate("ftruncate", 1, EIO, true);
    sink.Begin();
    sink.Receive("fresh", "fresh" + 5);
    EXPECT_EQ(noOpen.Calls(), 0);
    EXPECT_EQ(noTruncate.Calls(), 0);
  }
  EXPECT_EQ(CountStartingWith("", "mor"), 1);
  FileWritingPath second;  // locked as any writer's file is
  // The temporary file is locked as any writer's file is, so a second writer fails with the lock
  // code 32.
  EXPECT_EQ(FileErrorOf([&] { second.OpenExisting(sink.Temporary()); }), Err("FileIOError", 32));
  sink.End();
  EXPECT_EQ(ReadText("target"), "fresh");
  EXPECT_EQ(CountStartingWith("", "mor"), 0);
}

// Both "\r\n" and "\n" end a line, and text after the last break arrives before End, so End here
// records "three".
TEST_F(FileAccessTest, ReadFileLinesInto) {
  WriteText("lines", "one\r\ntwo\nthree");
  struct Lines : LineReceiver {
    void Begin(std::uint64_t) override {}
    void Receive(const char* b, const char* e) override { current.append(b, e); }
    void LineBreak(std::uint64_t, std::uint64_t) override {
      all.push_back(current);
      current.clear();
    }
    void End(std::uint64_t) override { all.push_back(current); }
    std::string current;
    std::vector<std::string> all;
  } lines;
  ReadFileLinesInto(At("lines"), lines);
  EXPECT_EQ(lines.all, (std::vector<std::string>{"one", "two", "three"}));
}

}  // namespace
