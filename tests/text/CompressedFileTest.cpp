/*
 * Tests the compressed file format together with its reader, writer and expansion helpers. A file
 * as built here is an 8-byte magic ending in NUL and a 4-byte CRC, which make a 12-byte header,
 * followed by one zlib stream. Tests write files with WriteCompressedFile, read them back through
 * CompressedFileReader in fixed windows, damage bytes to reach each error path, and use
 * ScopedSyscallFault to make pwrite fail. Each test gets its own TempDir, and a failed
 * ExpandCompressedFile must leave the target unchanged and no extra directory entry behind.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>

#include "platform/FileErrors.h"
#include "platform/SysCalls.h"
#include "support/CompressedFiles.h"
#include "support/TempDir.h"
#include "text/CompressedFile.h"
#include "text/DataReaders.h"

namespace {

// The (pointer, 8) constructor keeps the final NUL, which a plain literal conversion would drop;
// the otherNul case shows that the reader checks it.
const std::string kMagic("##SC001\0", 8);
// The exact stream the writer produces for empty content; it is used to check that output and to
// build valid and truncated files by hand.
const std::string kEmptyZlib("\x78\x9C\x03\x00\x00\x00\x00\x01", 8);

// Collects every Receive into bytes; Begin and End do nothing, so it can serve as the sink for
// PumpReaderToReceiver.
class StringReceiver : public DataReceiver {
 public:
  void Begin() override {}
  void Receive(const char* begin, const char* end) override { bytes.append(begin, end); }
  void End() override {}
  std::string bytes;
};

// Reads a compressed file's content through windows of `window` bytes.
std::string ReadCompressed(const std::string& path, std::uint64_t limit = 0, std::size_t window = 4096) {
  FileReadingPath file{FileLocation(path)};
  CompressedFileReader reader;
  // A limit of 0 reads without a bound, and 12 plus the content size is large enough, as
  // ByteLimitBoundsTheDeliveredSize shows.
  reader.SetByteLimit(limit);
  reader.OpenFile(file);
  std::string out;
  std::string buffer(window, '\0');
  while (reader.HasMore()) {
    // Each pass builds a fresh OutputRange over the same buffer, so cursor counts only that pass's
    // bytes.
    OutputRange output(buffer.data(), buffer.size());
    reader.Read(output);
    out.append(buffer.data(), output.cursor);
  }
  return out;
}

// Alternates at random between 4000 random bytes, which hardly compress, and 100 short text lines,
// which compress well, then cuts the result to exactly size bytes. The same seed always gives the
// same data.
std::string MixedData(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string data;
  data.reserve(size);
  while (data.size() < size) {
    if (random() % 2) {
      for (int i = 0; i < 4000; ++i) data.push_back(static_cast<char>(random()));
    } else {
      for (int i = 0; i < 100; ++i) data.append("line " + std::to_string(random() % 1000) + " of some text\n");
    }
  }
  data.resize(size);
  return data;
}

// dir_ is a fresh temporary directory for each test, and paths are built as dir_ / name.
class CompressedFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

// For tiny content the header bytes are fixed: the 8-byte magic, then the CRC, which is all zero
// for empty content. Empty content must be followed by exactly kEmptyZlib and nothing else.
TEST_F(CompressedFileTest, ExactBytesOfSmallFiles) {
  const struct {
    const char* name;
    std::string data;
    std::string crc;
  } kCases[] = {
      {"empty", "", std::string(4, '\0')},
      {"abc", "abc", "\x64\x8C\xBB\x73"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / "f.sc";
    WriteCompressedFile(path, c.data);
    const std::string bytes = ReadWholeFile(path);
    EXPECT_EQ(bytes.substr(0, 12), kMagic + c.crc);
    if (c.data.empty()) {
      EXPECT_EQ(bytes, kMagic + c.crc + kEmptyZlib);
    }
    EXPECT_EQ(ReadCompressed(path), c.data);
  }
}

// 3 MiB of mixed data is written in pieces of 1 MiB, 1000 and 65536 bytes, and every file must be
// identical byte for byte; EXPECT_LT first checks that the data did compress. The reads then use
// windows from 1 byte up to 100000 bytes.
TEST_F(CompressedFileTest, RoundTripForEveryPieceAndWindowSize) {
  const std::string data = MixedData(3 << 20, 5);
  const std::string path = dir_ / "mixed.sc";
  WriteCompressedFile(path, data, 1 << 20);
  const std::string whole = ReadWholeFile(path);
  EXPECT_LT(whole.size(), data.size());
  for (std::size_t step : {1000u, 65536u}) {
    SCOPED_TRACE(step);
    WriteCompressedFile(path, data, step);
    EXPECT_EQ(ReadWholeFile(path), whole);  // the stream does not depend on how data arrives
  }
  for (std::size_t window : {1u, 1023u, 1025u, 100000u}) {
    SCOPED_TRACE(window);
    EXPECT_EQ(ReadCompressed(path, 0, window), data);
  }
}

// Each broken file must throw its expected type: the catch clauses compare the kind, and
// ADD_FAILURE flags a read that did not throw. The truncated and no-stream cases use abcd as the
// CRC, which the reader does not check unless asked to.
TEST_F(CompressedFileTest, ReaderRefusesWhatIsNoCompressedFile) {
  const std::string valid = kMagic + std::string(4, '\0') + kEmptyZlib;
  std::string otherNul = valid;
  // Replaces the magic's final NUL.
  otherNul[7] = ' ';
  const struct {
    const char* name;
    std::string bytes;
    const char* kind;
  } kCases[] = {
      {"magic without its NUL", otherNul, "FileStartingBytesNotRecognized"},
      {"plain text", "hello, this is a plain file", "FileStartingBytesNotRecognized"},
      {"shorter than the header", kMagic + "ab", "NoMoreData"},
      {"empty", "", "NoMoreData"},
      {"truncated stream", kMagic + "abcd" + kEmptyZlib.substr(0, 4), "ZlibException"},
      {"no stream", kMagic + "abcd", "ZlibException"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / "bad.sc";
    WriteWholeFile(path, c.bytes);
    try {
      ReadCompressed(path);
      ADD_FAILURE() << "no exception";
    } catch (const FileStartingBytesNotRecognized&) {
      EXPECT_STREQ(c.kind, "FileStartingBytesNotRecognized");
    } catch (const NoMoreData&) {
      EXPECT_STREQ(c.kind, "NoMoreData");
    } catch (const ZlibException&) {
      EXPECT_STREQ(c.kind, "ZlibException");
    }
  }
}

// Half of the file keeps a valid header and the start of a large stream, so the error comes while
// inflating rather than at open.
TEST_F(CompressedFileTest, TruncatedLargeStreamFailsWhileReading) {
  const std::string path = dir_ / "cut.sc";
  WriteCompressedFile(path, MixedData(200000, 9));
  const std::string whole = ReadWholeFile(path);
  WriteWholeFile(path, whole.substr(0, whole.size() / 2));
  EXPECT_THROW(ReadCompressed(path), ZlibException);
}

// The streaming reader carries the CRC; expanding a list into a file checks it.
TEST_F(CompressedFileTest, WrongChecksumPassesTheReaderButNotTheExpansion) {
  const std::string path = dir_ / "crc.sc";
  const std::string target = dir_ / "crc";
  WriteCompressedFile(path, "abc");
  std::string bytes = ReadWholeFile(path);
  // Offset 9 lies inside the CRC at offsets 8 to 11, so the content stays readable and only the
  // checksum is wrong.
  bytes[9] = 'X';
  WriteWholeFile(path, bytes);
  EXPECT_EQ(ReadCompressed(path), "abc");
  WriteWholeFile(target, "old");
  EXPECT_THROW(ExpandCompressedFile(FileLocation(path), FileLocation(target)), CompressedFileChecksumMismatch);
  // The failed expansion must leave the target's earlier content as it was.
  EXPECT_EQ(ReadWholeFile(target), "old");
  std::size_t entries = 0;
  // Counts every entry in the directory; only crc.sc and crc may remain.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.Path())) ++entries;
  EXPECT_EQ(entries, 2u);  // no temporary file left behind
}

// Asked to, the reader holds the content against the header's CRC as it reads: a wrong CRC is
// raised where the reading reaches the end of the stream, a right one passes, whatever the size.
TEST_F(CompressedFileTest, TheCheckingReaderHoldsTheContentAgainstItsCrc) {
  // Runs empty, 3-byte and 300000-byte content, each once with a correct CRC and once with bit
  // 0x40 of byte 11 flipped. Empty content must still raise the mismatch even though there is no
  // data to deliver.
  const std::string path = dir_ / "checked.sc";
  for (const std::string& data : {std::string(), std::string("abc"), MixedData(300000, 4)}) {
    for (const bool damaged : {false, true}) {
      SCOPED_TRACE(std::to_string(data.size()) + (damaged ? " bytes, CRC changed" : " bytes"));
      WriteCompressedFile(path, data);
      std::string bytes = ReadWholeFile(path);
      if (damaged) bytes[11] = static_cast<char>(bytes[11] ^ 0x40);
      WriteWholeFile(path, bytes);
      const auto read = [&] {
        FileReadingPath file{FileLocation(path)};
        CompressedFileReader reader;
        reader.SetChecksumCheck(true);
        reader.OpenFile(file);
        std::string out;
        char buffer[4096];
        while (reader.HasMore()) {
          OutputRange output(buffer, sizeof buffer);
          reader.Read(output);
          out.append(buffer, output.cursor);
        }
        return out;
      };
      if (damaged) {
        EXPECT_THROW(read(), CompressedFileChecksumMismatch);
      } else {
        EXPECT_EQ(read(), data);
      }
    }
  }
}

// A limit of 100 is far below the 10000-byte content and throws UntrustedByteLimitExceeded; 12
// plus the content size passes, and 0 means no limit.
TEST_F(CompressedFileTest, ByteLimitBoundsTheDeliveredSize) {
  const std::string path = dir_ / "limit.sc";
  const std::string data = MixedData(10000, 1);
  WriteCompressedFile(path, data);
  EXPECT_THROW(ReadCompressed(path, 100), UntrustedByteLimitExceeded);
  EXPECT_EQ(ReadCompressed(path, 12 + data.size()), data);
  EXPECT_EQ(ReadCompressed(path, 0), data);
}

TEST_F(CompressedFileTest, EmptyContentIsAtEndRightAfterOpen) {
  const std::string path = dir_ / "empty.sc";
  WriteCompressedFile(path, "");
  FileReadingPath file{FileLocation(path)};
  CompressedFileReader reader;
  reader.OpenFile(file);
  EXPECT_TRUE(reader.AtEnd());
  // ByteCount is 12, the header size, not the 20 bytes that the header plus the empty stream
  // occupy in the file.
  EXPECT_EQ(reader.ByteCount(), 12u);
}

// Rewind after reading 5000 bytes must restart at the first content byte, so the pump delivers the
// whole content again.
TEST_F(CompressedFileTest, RewindStartsAgain) {
  const std::string data = MixedData(50000, 4);
  const std::string path = dir_ / "again.sc";
  WriteCompressedFile(path, data);
  FileReadingPath file{FileLocation(path)};
  CompressedFileReader reader;
  reader.OpenFile(file);
  char first[5000];
  reader.ReadExactly(first, first + sizeof first);
  reader.Rewind();
  StringReceiver out;
  PumpReaderToReceiver(reader, out);
  EXPECT_EQ(out.bytes, data);
}

TEST_F(CompressedFileTest, WriterPassesFileErrorsOn) {
  const std::string path = dir_ / "full.sc";
  FileWritingPath file(FileLocation(path), FileWritingPath::Way::OpenTruncate);
  CompressedFileWriter writer;
  writer.Open(file);
  // The fault makes the first pwrite fail with ENOSPC. Begin must raise it as DiskFullError, so
  // Begin already writes to the file.
  ScopedSyscallFault fault("pwrite", 1, ENOSPC);
  EXPECT_THROW(writer.Begin(), DiskFullError);
}

TEST_F(CompressedFileTest, LargeContentIsOneZlibStreamWithItsCrc) {
  // Past the threshold the stream is deflated on several threads; zlib itself must read it.
  const std::string data = MixedData(CompressedFileWriter::kParallelThreshold * 5 + 77, 12);
  const std::string path = dir_ / "large.sc";
  WriteCompressedFile(path, data, 4096);
  const std::string whole = ReadWholeFile(path);
  std::string inflated(data.size(), '\0');
  uLongf size = static_cast<uLongf>(inflated.size());
  // uncompress reads everything after the header as one zlib stream. It returns Z_OK and exactly
  // data.size() bytes only if the pieces made on several threads join into one valid stream.
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size,
                       reinterpret_cast<const Bytef*>(whole.data()) + kCompressedFileHeaderSize,
                       static_cast<uLong>(whole.size() - kCompressedFileHeaderSize)),
            Z_OK);
  EXPECT_EQ(size, data.size());
  EXPECT_TRUE(inflated == data);
  const std::string target = dir_ / "large";
  ExpandCompressedFile(FileLocation(path), FileLocation(target));  // checks the CRC at offset 8
  EXPECT_TRUE(ReadWholeFile(target) == data);
}

TEST_F(CompressedFileTest, LargeContentPassesWriteErrorsOn) {
  const std::string data = MixedData(CompressedFileWriter::kParallelThreshold * 4, 13);
  // The fault is installed after Begin, so the 2nd or the 5th later pwrite fails during Receive or
  // End; either way the error must surface as DiskFullError.
  for (int nth : {2, 5}) {
    SCOPED_TRACE(nth);
    FileWritingPath file(FileLocation(dir_ / "full.sc"), FileWritingPath::Way::OpenTruncate);
    CompressedFileWriter writer;
    writer.Open(file);
    writer.Begin();
    ScopedSyscallFault fault("pwrite", nth, ENOSPC);
    EXPECT_THROW(
        {
          writer.Receive(data.data(), data.data() + data.size());
          writer.End();
        },
        DiskFullError);
  }
}

// A good expansion writes the content. A source that is not a compressed file then throws
// FileStartingBytesNotRecognized, while the target keeps its earlier content and only list.sc and
// list remain in the directory.
TEST_F(CompressedFileTest, ExpandWritesTheContentAndKeepsTheTargetOnFailure) {
  const std::string source = dir_ / "list.sc";
  const std::string target = dir_ / "list";
  const std::string data = MixedData(70000, 2);
  WriteCompressedFile(source, data);
  ExpandCompressedFile(FileLocation(source), FileLocation(target));
  EXPECT_EQ(ReadWholeFile(target), data);

  WriteWholeFile(source, "<html>not ready</html>");
  EXPECT_THROW(ExpandCompressedFile(FileLocation(source), FileLocation(target)), FileStartingBytesNotRecognized);
  EXPECT_EQ(ReadWholeFile(target), data);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.Path())) ++entries;
  EXPECT_EQ(entries, 2u);  // no temporary file left behind
}

TEST_F(CompressedFileTest, ExpansionLimitsRefuseBombsAndLetRealContentThrough) {
  const std::string zeros(4 << 20, '\0');  // compresses about a thousand to one
  const std::string mixed = MixedData(300000, 3);
  const std::string bomb = dir_ / "bomb.sc";
  const std::string real = dir_ / "real.sc";
  WriteCompressedFile(bomb, zeros);
  WriteCompressedFile(real, mixed);
  const std::string target = dir_ / "out";
  // The case names read ExpansionLimits as a total size, a ratio and a ratio floor. 4 MiB of zeros
  // breaks a 1 MiB total, and breaks a ratio of 100 above a 1 MiB floor. It passes under an 8 MiB
  // floor or a ratio of 5000.
  const struct {
    const char* name;
    const std::string* source;
    ExpansionLimits limits;
    bool refused;
  } kCases[] = {
      {"bomb beyond the total", &bomb, {1 << 20, 0, 0}, true},
      {"bomb beyond the ratio", &bomb, {0, 100, 1 << 20}, true},
      {"bomb below the ratio floor", &bomb, {0, 100, 8 << 20}, false},
      {"bomb within a generous ratio", &bomb, {0, 5000, 1 << 16}, false},
      {"real content under both", &real, {1 << 20, 100, 1 << 16}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's output so that exists() reflects this case alone.
    std::filesystem::remove(target);
    if (c.refused) {
      EXPECT_THROW(ExpandCompressedFile(FileLocation(*c.source), FileLocation(target), c.limits),
                   CompressedFileExpansionRefused);
      EXPECT_FALSE(std::filesystem::exists(target));
    } else {
      ExpandCompressedFile(FileLocation(*c.source), FileLocation(target), c.limits);
      // The expanded size must equal the length of the content that was compressed.
      EXPECT_EQ(std::filesystem::file_size(target), (c.source == &bomb ? zeros : mixed).size());
    }
  }
}

}  // namespace
