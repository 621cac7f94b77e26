/*
 * Tests the archive code end to end. Archives are written with ArchiveWriter, or built byte by
 * byte with Entry and kEnd. They are read back with ReadArchive, ExtractArchive or CheckArchive
 * into folders under a TempDir of each test. Results are compared as exact bytes, as whole trees
 * with write times, or as the error type thrown. ScopedSyscallFault makes chosen system calls fail
 * or counts them, so the order of flushes and the reaction to failed reads, fsyncs and rmdirs can
 * be checked. Global state such as the free-space reserve is set back inside the test that changes
 * it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "foundation/DateTime.h"
#include "platform/FileErrors.h"
#include "platform/FileSystem.h"
#include "platform/FreeSpaceReserve.h"
#include "platform/LogWriters.h"
#include "platform/Logging.h"
#include "platform/SysCalls.h"
#include "support/CompressedFiles.h"
#include "support/TempDir.h"
#include "text/Archive.h"
#include "text/CompressedFile.h"
#include "text/DataReaders.h"
#include "text/ZlibFilters.h"

namespace fs = std::filesystem;

namespace {

const std::string kEpochText = "Thu, 01 Jan 1970 00:00:00 +0000";

// One entry as the format lays it out, for archives built by hand.
std::string Entry(const std::string& name, const std::string& data, const std::string& date = kEpochText,
                  char kind = '_', bool utf8Flag = false, std::uint64_t size = UINT64_MAX) {
  // UINT64_MAX means the size of data; any other size lets a header promise more or fewer bytes
  // than follow it.
  if (size == UINT64_MAX) size = data.size();
  std::string e;
  // The '2' byte before the kind marks an entry whose name is UTF-8.
  if (utf8Flag) e += '2';
  e += kind;
  // The length byte counts the closing NUL, so a name of 254 bytes is the longest that fits: 254 +
  // 1 = 255.
  e += static_cast<char>(name.size() + 1);
  e += name;
  e += '\0';
  e += static_cast<char>(date.size());
  e += date;
  // The size is little-endian, 8 bytes for kind '1' and 4 otherwise: 3 becomes 03 00 00 00.
  for (int i = 0; i < (kind == '1' ? 8 : 4); ++i) e += static_cast<char>(size >> (8 * i));
  return e + data;
}
// The end marker is kind '_' followed by a name length of zero.
const std::string kEnd("_\0", 2);

std::string ContentOfCompressed(const std::string& path) {
  FileReadingPath file{FileLocation(path)};
  CompressedFileReader reader;
  reader.OpenFile(file);
  std::string out;
  char buffer[4096];
  while (reader.HasMore()) {
    OutputRange window(buffer, sizeof buffer);
    reader.Read(window);
    // window.cursor is how many bytes that Read put into the buffer.
    out.append(buffer, window.cursor);
  }
  return out;
}

void ReadArchiveBytes(const std::string& bytes, const std::string& target, std::uint64_t limit = 0) {
  ConstDataReader reader(StringRange(bytes));
  // A limit of 0 is what the other tests pass to ExtractArchive for extractions they do not limit.
  ReadArchive(reader, FileLocation(target), limit);
}

// Packs a folder tree as the tool does: names joined by "\", a folder's entry before its contents.
void PackTree(ArchiveWriter& writer, const fs::path& folder, const std::string& prefix) {
  // The map sorts the names, so the archive's order does not depend on the directory listing. Each
  // folder's entry is written before the recursion into it, so the reader meets the folder before
  // its files.
  std::map<std::string, fs::path> sorted;
  for (const auto& entry : fs::directory_iterator(folder)) sorted[entry.path().filename().string()] = entry.path();
  for (const auto& [name, path] : sorted) {
    const FileLocation location(path.string());
    const std::int64_t time = FileItem(location).WriteTime();
    if (fs::is_directory(path)) {
      writer.AddFile(location, StringRange(prefix + name + "\\"), time);
      PackTree(writer, path, prefix + name + "\\");
    } else {
      writer.AddFile(location, StringRange(prefix + name), time);
    }
  }
}

// Every file and folder under a root with its content ("/" for folders) and write time in seconds.
std::map<std::string, std::pair<std::string, std::int64_t>> TreeOf(const fs::path& root) {
  std::map<std::string, std::pair<std::string, std::int64_t>> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).string();
    // WriteTime divided by 1000000 gives seconds, so one coarser unit is compared on both sides.
    const std::int64_t seconds = FileItem(FileLocation(entry.path().string())).WriteTime() / 1000000;
    // Folders map to "/" so that their content never equals a file's content.
    tree[relative] = {entry.is_directory() ? "/" : ReadWholeFile(entry.path().string()), seconds};
  }
  return tree;
}

class ArchiveTest : public ::testing::Test {
 protected:
  // create_directories does nothing when the folder exists, so each call in one test returns the
  // same folder with whatever earlier calls left in it.
  std::string Target() {
    const std::string target = dir_ / "target";
    fs::create_directories(target);
    return target;
  }
  TempDir dir_;
};

TEST_F(ArchiveTest, ExactBytesOfSmallArchives) {
  const std::string source = dir_ / "a.txt";
  WriteWholeFile(source, "xyz");
  const std::string plainPath = dir_ / "plain.ar";
  const std::string compressedPath = dir_ / "packed.ar";
  // The plain writer puts the entries into the file as they are; the other one compresses them, so
  // its file is read back through CompressedFileReader.
  for (const bool plain : {true, false}) {
    FileWritingPath file(FileLocation(plain ? plainPath : compressedPath), FileWritingPath::Way::OpenTruncate);
    ArchiveWriter writer(file, plain);
    writer.AddFile(FileLocation(source), LiteralRange("a.txt"), 0);
    writer.End();
  }
  // Kind '_', a name length of 6 ("a.txt" plus its NUL), and a date length of 0x1F, the 31
  // characters of kEpochText that time 0 becomes. Then the size 3 in four bytes, the data, and the
  // end marker.
  const std::string expected = std::string("\x5F\x06" "a.txt\0\x1F", 9) + kEpochText + std::string("\x03\0\0\0", 4) +
                               "xyz" + kEnd;
  EXPECT_EQ(ReadWholeFile(plainPath), expected);
  EXPECT_EQ(ContentOfCompressed(compressedPath), expected);

  FileWritingPath file(FileLocation(compressedPath), FileWritingPath::Way::OpenTruncate);
  // A writer built from the file alone compresses. With no entries added, its content is the end
  // marker alone.
  ArchiveWriter empty(file);
  empty.End();
  EXPECT_EQ(ContentOfCompressed(compressedPath), kEnd);
}

TEST_F(ArchiveTest, NamesAndSizesAtTheirLimits) {
  const std::string source = dir_ / "src.bin";
  WriteWholeFile(source, "1");
  const std::string path = dir_ / "names.ar";
  FileWritingPath file(FileLocation(path), FileWritingPath::Way::OpenTruncate);
  ArchiveWriter writer(file, true);
  const std::string longest(254, 'n');
  writer.AddFile(FileLocation(source), StringRange(longest), 0);
  // A folder entry gets a trailing "/", so 253 bytes is its longest name: 253 + 1 + 1 NUL = 255.
  writer.AddFolder(StringRange(std::string(253, 'd')), 0);
  // A name with bytes above 0x7F is written with the UTF-8 flag, as the expected Entry below
  // shows.
  writer.AddFile(FileLocation(source), LiteralRange("caf\xC3\xA9"), 0);
  // Refused names leave nothing of their entry behind.
  EXPECT_THROW(writer.AddFile(FileLocation(source), StringRange(std::string(255, 'n')), 0), ArchiveWriterError);
  EXPECT_THROW(writer.AddFolder(StringRange(std::string(254, 'd')), 0), ArchiveWriterError);
  EXPECT_THROW(writer.AddFile(FileLocation(source), LiteralRange(""), 0), ArchiveWriterError);
  EXPECT_THROW(writer.AddFolder(LiteralRange(""), 0), ArchiveWriterError);
  // A source that cannot be opened throws FileIOError rather than ArchiveWriterError, and also
  // leaves no entry.
  EXPECT_THROW(writer.AddFile(FileLocation(dir_ / "missing"), LiteralRange("m"), 0), FileIOError);
  writer.End();
  EXPECT_EQ(ReadWholeFile(path), Entry(longest, "1") + Entry(std::string(253, 'd') + "/", "") +
                                     Entry("caf\xC3\xA9", "1", kEpochText, '_', true) + kEnd);
}

TEST_F(ArchiveTest, SizeLimitWithSparseFiles) {
  // The copy of an accepted file is stopped by a failing read right after its header is written.
  const struct {
    const char* name;
    std::uint64_t size;
    bool allowLarge;
    const char* outcome;  // "refused" or the expected kind byte
  } kCases[] = {
      {"largest small file", 4294967294ull, false, "_"},
      {"too big", 4294967295ull, false, "refused"},
      {"large files allowed", 4294967296ull, true, "1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string source = dir_ / "sparse.bin";
    fs::remove(source);
    WriteWholeFile(source, "");
    // resize_file makes a sparse file, so sizes of several GiB take no disk space.
    fs::resize_file(source, c.size);
    const std::string path = dir_ / "sparse.ar";
    FileWritingPath file(FileLocation(path), FileWritingPath::Way::OpenTruncate);
    ArchiveWriter writer(file, true, c.allowLarge);
    if (std::string(c.outcome) == "refused") {
      EXPECT_THROW(writer.AddFile(FileLocation(source), LiteralRange("s"), 0), ArchiveWriterFileTooBigError);
      // A file refused for its size leaves the archive empty, so the check of the size comes
      // before any header byte.
      EXPECT_EQ(ReadWholeFile(path), "");
      continue;
    }
    {
      // The first pread fails with EIO, so the copy stops right after the header and only the
      // header is left to compare.
      ScopedSyscallFault fault("pread", 1, EIO);
      EXPECT_THROW(writer.AddFile(FileLocation(source), LiteralRange("s"), 0), FileIOError);
    }
    const bool large = c.outcome[0] == '1';
    // Header length: 1 kind byte + 1 length byte + "s" and its NUL + 1 date length byte + 31 date
    // bytes + a 4-byte size = 40, or 44 with the 8-byte size.
    EXPECT_EQ(ReadWholeFile(path), Entry("s", "", kEpochText, c.outcome[0], false, c.size).substr(0, large ? 44 : 40));
  }
}

TEST_F(ArchiveTest, SourceShorterThanItsSizeFailsTheArchive) {
  // Attribute files of sysfs report a size of a page but hold a few bytes: the entry header would
  // promise more bytes than arrive.
  const char* const kShortFile = "/sys/devices/system/cpu/online";
  // Skipped where the file is missing, or where its reported size is not larger than what reading
  // it returns.
  if (!fs::exists(kShortFile) || fs::file_size(kShortFile) <= ReadWholeFile(kShortFile).size())
    GTEST_SKIP() << "no file shorter than its size here";
  FileWritingPath file(FileLocation(dir_ / "short.ar"), FileWritingPath::Way::OpenTruncate);
  ArchiveWriter writer(file, true);
  // The source ends before the size already written to its header, so AddFile throws
  // EndOfFileError and does not write a short entry.
  EXPECT_THROW(writer.AddFile(FileLocation(std::string(kShortFile)), LiteralRange("online"), 0), EndOfFileError);
}

TEST_F(ArchiveTest, PackAndExtractATree) {
  const fs::path source = dir_.Path() / "tree";
  fs::create_directories(source / "sub" / "deeper");
  fs::create_directories(source / "empty folder");
  fs::create_directories(source / "\xC3\xBC" "ber");
  WriteWholeFile((source / "zero.bin").string(), "");
  WriteWholeFile((source / "sub" / "a.txt").string(), "alpha\r\n");
  WriteWholeFile((source / "\xC3\xBC" "ber" / "gr\xC3\xBC\xC3\x9F" "e.txt").string(), "hi");
  std::mt19937 random(17);
  // 3 MiB of seeded random bytes do not compress, so this file fills most of the archive, which
  // the cut below relies on.
  std::string big(3 << 20, '\0');
  for (char& c : big) c = static_cast<char>(random());
  WriteWholeFile((source / "sub" / "deeper" / "random.bin").string(), big);
  // Odd seconds come back one second earlier; folders keep the time of their making.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(50);
  // Only files get new times, since folders are not compared by time.
  for (const auto& entry : fs::recursive_directory_iterator(source))
    if (!entry.is_directory()) fs::last_write_time(entry.path(), base + std::chrono::seconds(random() % 1000));

  const std::string archive = dir_ / "tree.ar";
  {
    FileWritingPath file(FileLocation(archive), FileWritingPath::Way::OpenTruncate);
    ArchiveWriter writer(file);
    PackTree(writer, source, "");
    writer.End();
  }
  const std::string target = Target();
  ExtractArchive(FileLocation(archive), FileLocation(target), 0);

  auto expected = TreeOf(source);
  auto extracted = TreeOf(target);
  ASSERT_EQ(expected.size(), extracted.size());
  for (auto& [name, value] : expected) {
    SCOPED_TRACE(name);
    ASSERT_EQ(extracted.count(name), 1u);
    EXPECT_EQ(extracted[name].first, value.first);
    if (value.first != "/") {
      // Clearing the lowest bit turns an odd second into the even one before it: 1001 becomes
      // 1000, while 1000 stays 1000.
      EXPECT_EQ(extracted[name].second, value.second & ~std::int64_t(1));
    }
  }

  // Cut in the middle of the large file's bytes: the extraction fails rather than leave a short file
  // taken for whole.
  fs::resize_file(archive, fs::file_size(archive) / 2);
  const std::string cut = dir_ / "cut";
  fs::create_directories(cut);
  EXPECT_THROW(ExtractArchive(FileLocation(archive), FileLocation(cut), 0), ZlibException);
}

TEST_F(ArchiveTest, ExtractionFlushesOnceInsteadOfPerFile) {
  std::string archive = Entry("d/", "");
  for (int i = 0; i < 50; ++i) archive += Entry("d/f" + std::to_string(i), std::string(100 + i, 'x'));
  archive += kEnd;
  {
    // Any fsync would fail here, so a count of zero and a finished extraction show that no file
    // was flushed one by one.
    ScopedSyscallFault noFsync("fsync", 1, EIO, true);
    ScopedSyscallFault syncfs("syncfs", 2, EIO);  // counts the calls; the first one works
    ReadArchiveBytes(archive, Target());
    EXPECT_EQ(noFsync.Calls(), 0);
    EXPECT_EQ(syncfs.Calls(), 1);
  }
  // Target() gives the same folder again, so this reads what the first extraction wrote.
  EXPECT_EQ(ReadWholeFile(Target() + "/d/f49"), std::string(149, 'x'));
  {
    // The flush that stands for all of them fails: the extraction fails, as a failed flush did.
    ScopedSyscallFault syncfs("syncfs", 1, EIO);
    EXPECT_THROW(ReadArchiveBytes(archive, Target()), FileIOError);
  }
  {
    ScopedSyscallFault syncfs("syncfs", 1, EIO, true);
    ConstDataReader reader(StringRange(archive));
    // durable=false takes the target for a work folder, and so the extraction makes no flush at
    // all.
    ReadArchive(reader, FileLocation(Target()), 0, ExpansionLimits(), /*durable=*/false);  // a work folder: no flush at all
    EXPECT_EQ(syncfs.Calls(), 0);
  }
}

TEST_F(ArchiveTest, AFewFilesInTheTargetAreFlushedOneByOneAndTheirFolderAfterThem) {
  const auto files = [](int count, const std::string& prefix) {
    std::string entries;
    for (int i = 0; i < count; ++i) entries += Entry(prefix + "archive_" + std::to_string(i), std::string(300 + i, 'a'));
    return entries;
  };
  const struct {
    const char* name;
    std::string archive;
    int fsyncs;  // the files', then the target folder's
    int syncfs;
  } kCases[] = {
      {"three files in the target", files(3, "") + kEnd, 3 + 1, 0},
      {"more files than are flushed alone", files(65, "") + kEnd, 64, 1},
      {"files in a folder", Entry("d/", "") + files(3, "d/") + kEnd, 0, 1},
      {"a folder before the files", Entry("d/", "") + files(2, "") + kEnd, 0, 1},
      {"nothing but the end", std::string(kEnd), 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir_ / c.name;
    fs::create_directories(target);
    // A failing call number of 1000 is never reached here, so these faults only count the calls.
    ScopedSyscallFault fsync("fsync", 1000, EIO);  // counts the calls
    ScopedSyscallFault syncfs("syncfs", 1000, EIO);
    ReadArchiveBytes(c.archive, target);
    EXPECT_EQ(fsync.Calls(), c.fsyncs);
    EXPECT_EQ(syncfs.Calls(), c.syncfs);
  }
  EXPECT_EQ(ReadWholeFile(dir_ / "three files in the target/archive_2"), std::string(302, 'a'));

  // A file whose flush fails fails the extraction, as the flush of the volume did.
  for (int failing : {1, 3, 4}) {
    SCOPED_TRACE(failing);
    const std::string target = dir_ / ("failing" + std::to_string(failing));
    fs::create_directories(target);
    ScopedSyscallFault fsync("fsync", failing, EIO);
    EXPECT_THROW(ReadArchiveBytes(files(3, "") + kEnd, target), FileIOError);
  }
}

TEST_F(ArchiveTest, NamesStayInsideTheTarget) {
  const struct {
    const char* name;
    std::string archive;
    const char* created;  // relative to the target, or null when the entry is refused
  } kCases[] = {
      {"climbing", Entry("..\\..\\evil.txt", "e"), "evil.txt"},
      {"absolute", Entry("/etc/x", "x"), "etc/x"},
      {"dots", Entry("a\\.\\b\\..\\c", "c"), "a/c"},
      {"forward dots", Entry("a/../../../c2", "c"), "c2"},
      {"drive", Entry("C:\\x", "x"), nullptr},
      {"root folder", Entry("/", ""), ""},
      {"empty plain archive, shorter than the magic", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string target = Target();
    // "etc" and "a" are made ahead, because a file entry does not create its folders and a missing
    // folder fails the extraction.
    fs::create_directories(fs::path(target) / "etc");
    fs::create_directories(fs::path(target) / "a");
    if (c.created) {
      ReadArchiveBytes(c.archive + kEnd, target);
      EXPECT_TRUE(fs::exists(fs::path(target) / c.created));
    } else {
      EXPECT_THROW(ReadArchiveBytes(c.archive + kEnd, target), IllegalFileName);
    }
    // After each case dir_ must hold only the target folder, so any file written outside the
    // target fails the test.
    for (const auto& entry : fs::directory_iterator(dir_.Path()))
      EXPECT_EQ(entry.path().filename(), "target") << "written outside the target";
    // The target is removed so that each case starts from an empty one.
    fs::remove_all(target);
  }
}

// Symbolic links that already lie in the target (left by an earlier run, or planted) are never
// followed: an entry whose way leads through one is refused and nothing lands outside the target.
TEST_F(ArchiveTest, SymbolicLinksInTheTargetAreNotFollowed) {
  const struct {
    const char* name;
    std::string archive;
  } kCases[] = {
      {"file through a linked folder", Entry("link\\evil.txt", "e")},
      {"folder through a linked folder", Entry("link\\sub\\", "")},
      {"linked folder as a folder entry", Entry("link\\", "")},
      {"file over a link to a file", Entry("filelink", "e")},
      {"deeper link", Entry("real\\inner\\evil.txt", "e")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path outside = dir_.Path() / "outside";
    fs::create_directories(outside);
    WriteWholeFile((outside / "kept.txt").string(), "kept");
    const std::string target = Target();
    // The target holds a link to a folder outside it, a link to a file outside it, and a real
    // folder with a link inside it, so that every case has a link on its way.
    fs::create_directory_symlink(outside, fs::path(target) / "link");
    fs::create_symlink(outside / "kept.txt", fs::path(target) / "filelink");
    fs::create_directories(fs::path(target) / "real");
    fs::create_directory_symlink(outside, fs::path(target) / "real" / "inner");
    try {
      ReadArchiveBytes(c.archive + kEnd, target);
      ADD_FAILURE() << "extracted through a symbolic link";
    } catch (const InvalidFileLocation& e) {
      // The error must have this code and name a symbolic link in its text; another exception type
      // fails the test.
      EXPECT_EQ(e.Code(), 681u);
      EXPECT_NE(e.Text().Str().find("symbolic link"), std::string::npos) << e.Text().Str();
    }
    EXPECT_EQ(ReadWholeFile((outside / "kept.txt").string()), "kept");
    // The outside folder must still hold kept.txt alone, with its old content.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    fs::remove_all(target);
    fs::remove_all(outside);
  }
  // Real folders in the target are still used, and a folder entry makes the folders on its way.
  const std::string target = Target();
  // The folder entry "a\b\" makes both folders, and the file after it is written into them.
  ReadArchiveBytes(Entry("a\\b\\", "") + Entry("a\\b\\f.txt", "f") + kEnd, target);
  EXPECT_EQ(ReadWholeFile((fs::path(target) / "a/b/f.txt").string()), "f");
}

TEST_F(ArchiveTest, MalformedStreamsRaiseTheirErrors) {
  const std::string good = Entry("f.txt", "abc");
  const struct {
    const char* name;
    std::string bytes;
    const char* kind;
  } kCases[] = {
      {"folder with a size", Entry("d/", "12345"), "FormatError"},
      {"kind byte 3", "3" + good.substr(1) + kEnd, "FormatError"},
      {"bad kind before the end", good + std::string("3\0", 2), "FormatError"},
      {"zero date length", Entry("f", "", ""), "FormatError"},
      {"no end marker", good, "NoMoreData"},
      {"cut inside the data", good.substr(0, good.size() - 1), "NoMoreData"},
      {"cut inside the name", good.substr(0, 4), "NoMoreData"},
      {"empty file name", Entry("", "abc") + kEnd, "FormatError"},
      {"missing folder", Entry("nofolder\\f.txt", "abc") + kEnd, "FileIOError"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string target = Target();
    try {
      ReadArchiveBytes(c.bytes, target);
      ADD_FAILURE() << "no exception";
    } catch (const FormatError&) {
      EXPECT_STREQ(c.kind, "FormatError");
    } catch (const NoMoreData&) {
      EXPECT_STREQ(c.kind, "NoMoreData");
    } catch (const FileIOError&) {
      EXPECT_STREQ(c.kind, "FileIOError");
    }
    fs::remove_all(target);
  }
}

TEST_F(ArchiveTest, ExistingEntriesAndDates) {
  const std::string target = Target();
  WriteWholeFile((fs::path(target) / "old.txt").string(), "old content that is longer");
  fs::create_directories(fs::path(target) / "keep");
  WriteWholeFile((fs::path(target) / "keep" / "inside").string(), "stays");
  // "keep\/" names the existing folder, so its content stays. "old.txt" is replaced, and the new
  // file is shorter than the old one, which would leave old bytes behind if the file were not
  // truncated.
  const std::string archive = Entry("keep\\/", "") + Entry("old.txt", "new") +
                              Entry("odd.txt", "o", "Sat, 13 Dec 2025 13:45:11 +0000") +
                              Entry("nodate.txt", "n", "not a date") +
                              Entry("\xC3\xA4.txt", "u", kEpochText, '_', true) + Entry("plain.txt", "p") + kEnd;
  const auto before = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  ReadArchiveBytes(archive, target);
  const fs::path t(target);
  EXPECT_EQ(ReadWholeFile((t / "old.txt").string()), "new");
  EXPECT_EQ(ReadWholeFile((t / "keep" / "inside").string()), "stays");
  const std::int64_t odd = FileItem(FileLocation((t / "odd.txt").string())).WriteTime();
  // 13:45:11 was written and 13:45:10 comes back, since odd seconds are lowered by one.
  EXPECT_EQ(FormatDateTimeFromParts(odd, TimeZoneOffset()).Range().Str(), "Sat, 13 Dec 2025 13:45:10 +0000");
  // A date that does not parse leaves the file with the time of its writing, so it is later than a
  // minute before the extraction.
  EXPECT_GT(fs::last_write_time(t / "nodate.txt"), before);
  EXPECT_EQ(ReadWholeFile((t / "\xC3\xA4.txt").string()), "u");
  EXPECT_EQ(ReadWholeFile((t / "plain.txt").string()), "p");
}

TEST_F(ArchiveTest, LimitsAgainstHostileArchives) {
  // A compressed archive that expands beyond the byte limit.
  const std::string source = dir_ / "big.txt";
  WriteWholeFile(source, std::string(100000, 'b'));
  const std::string archive = dir_ / "bomb.ar";
  {
    FileWritingPath file(FileLocation(archive), FileWritingPath::Way::OpenTruncate);
    ArchiveWriter writer(file);
    writer.AddFile(FileLocation(source), LiteralRange("big.txt"), 0);
    writer.End();
  }
  // 100000 bytes of content exceed a limit of 1000 and throw UntrustedByteLimitExceeded; a limit
  // of 200000 lets the same archive through.
  EXPECT_THROW(ExtractArchive(FileLocation(archive), FileLocation(Target()), 1000), UntrustedByteLimitExceeded);
  ExtractArchive(FileLocation(archive), FileLocation(Target()), 200000);
  EXPECT_EQ(fs::file_size(fs::path(Target()) / "big.txt"), 100000u);

  // An entry that declares more bytes than the volume has free is refused before it is written.
  const std::string target = dir_ / "second";
  fs::create_directories(target);
  // 2^62 bytes are declared but only a few follow, so the refusal must come from the declared size
  // before any data is written.
  const std::string huge = Entry("huge.bin", "", kEpochText, '1', false, 1ull << 62) + "some bytes";
  try {
    ReadArchiveBytes(huge, target);
    ADD_FAILURE() << "no exception";
  } catch (const DiskFullError& e) {
    // The error code is checked along with the type.
    EXPECT_EQ(e.Code(), 112u);
  }
  EXPECT_FALSE(fs::exists(fs::path(target) / "huge.bin"));

  // With a free-space reserve, an entry that would eat into it is refused the same way; the
  // expansion limits take the archive for damaged. The entry is far larger than what the reserve
  // leaves, so that files other tests delete meanwhile cannot make room for it.
  const std::string large = dir_ / "large.txt";
  // 64 MiB of one byte compress to little, so the archive is small while the entry is large.
  WriteWholeFile(large, std::string(64 << 20, 'r'));
  const std::string largeArchive = dir_ / "large.ar";
  {
    FileWritingPath file(FileLocation(largeArchive), FileWritingPath::Way::OpenTruncate);
    ArchiveWriter writer(file);
    writer.AddFile(FileLocation(large), LiteralRange("large.txt"), 0);
    writer.End();
  }
  fs::remove(large);
  // The reserve leaves only 16 MiB of the current free space usable, a quarter of the 64 MiB
  // entry.
  SetFreeSpaceReserve(GetFreeDiskSpace(FileLocation(target)) - (16 << 20));
  EXPECT_THROW(ExtractArchive(FileLocation(largeArchive), FileLocation(target), 0), DiskFullError);
  // The reserve is set back to 0 so that the tests after this one extract without it.
  SetFreeSpaceReserve(0);
  EXPECT_FALSE(fs::exists(fs::path(target) / "large.txt"));
  // A first limit of 50000 bytes is below the 100000 bytes of big.txt and throws
  // CompressedFileExpansionRefused; 200000 lets it through.
  EXPECT_THROW(ExtractArchive(FileLocation(archive), FileLocation(target), ExpansionLimits{50000, 0, 0}),
               CompressedFileExpansionRefused);
  ExtractArchive(FileLocation(archive), FileLocation(target), ExpansionLimits{200000, 0, 0});
  EXPECT_EQ(fs::file_size(fs::path(target) / "big.txt"), 100000u);
}

namespace {

// The bytes of a compressed file of the content.
std::string CompressedBytes(const TempDir& dir, const std::string& content) {
  // Every call writes the same path in the folder, so each result must be read before the next
  // call.
  const std::string path = dir / "content.sc";
  WriteCompressedFile(path, content);
  return ReadWholeFile(path);
}

std::string RandomBytes(std::size_t size, unsigned seed) {
  // A fixed seed gives the same bytes on every run, so the offsets the cases below depend on stay
  // the same.
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

const std::string kManifest = "0\n3\nhttp://a.example/cgi-bin/qxgather/a\n";

// A site archive's stream: its Manifest, then a content file of bytes deflate cannot pack and text
// it can.
std::string SiteArchiveStream() {
  std::string text;
  while (text.size() < (300 << 10)) text += "Tovrel message of the site, line " + std::to_string(text.size()) + "\n";
  return Entry("Manifest", kManifest) + Entry("content.bin", RandomBytes(300 << 10, 7) + text) + kEnd;
}

}  // namespace

// An archive read whole: a compressed one to the end of its stream (every block, the Adler-32, the
// CRC-32 of the header), its entries to the end marker; what is wrong is said, never raised, and the
// source is read to its end either way.
TEST_F(ArchiveTest, CheckReadsAnArchiveWholeAndSaysWhatIsWrong) {
  const std::string stream = SiteArchiveStream();
  const std::string sound = CompressedBytes(dir_, stream);
  // Flips bit 3 of one byte of a copy of the sound archive.
  const auto flipped = [&](std::size_t at) {
    std::string bytes = sound;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x08);
    return bytes;
  };
  // Bytes after the end marker, inside the stream (far more than one read of the stream brings), and
  // its CRC-32 field flipped: only a reading on to the end of the stream sees either.
  std::string pastEndMarker = CompressedBytes(dir_, Entry("Manifest", kManifest) + kEnd + RandomBytes(4096, 11));
  // Byte 9 lies in the CRC-32 field, as the "CRC-32 field" case shows; this archive also has bytes
  // after its end marker, and its expected fault is the one about those bytes.
  pastEndMarker[9] = static_cast<char>(pastEndMarker[9] ^ 0x08);
  // 1024 bytes is the first-entry limit given to CheckArchive below, so this content is just at
  // it.
  const std::string atLimit(1024, 'm');
  // A sound site archive with one more entry of the name.
  const auto withEntry = [&](const std::string& name) {
    return CompressedBytes(dir_, Entry("Manifest", kManifest) + Entry(name, "x") + kEnd);
  };
  const std::string afterStream = "bytes follow its compressed stream, from offset ";
  const std::string afterEnd = "bytes follow its end marker, from offset ";
  const struct {
    const char* what;
    std::string bytes;
    bool compressed;
    std::string fault;  // the start of it; empty for none
    bool firstFound;
    std::string first = kManifest;
  } kCases[] = {
      {"sound", sound, true, "", true},
      {"sound, bytes after its stream", sound + "trailing bytes", true, afterStream + std::to_string(sound.size()),
       true},
      {"two archives joined", sound + sound, true, afterStream + std::to_string(sound.size()), true},
      {"bytes after its end marker", CompressedBytes(dir_, stream + std::string(700, 'x')), true,
       afterEnd + std::to_string(stream.size()) + " of its uncompressed content", true},
      {"plain, bytes after its end marker", stream + "x", false, afterEnd + std::to_string(stream.size()), true},
      {"names of subfolders, either separator",
       CompressedBytes(dir_, Entry("Manifest", kManifest) + Entry("sub\\/", "") + Entry("sub\\a.txt", "a") +
                                 Entry("sub/b.txt", "b") + Entry("./c..d", "c") + kEnd),
       true, "", true},
      {"dot-dot entry", withEntry("../../../../../../../tmp/x"), true,
       "its entry \"../../../../../../../tmp/x\" leaves its folder with a \"..\" step", true},
      {"dot-dot step, other separator", withEntry("a\\..\\..\\x"), true,
       "its entry \"a/../../x\" leaves its folder with a \"..\" step", true},
      {"absolute entry", withEntry("/etc/x"), true, "its entry \"/etc/x\" has an absolute name", true},
      {"absolute, other separator", withEntry("\\etc\\x"), true, "its entry \"/etc/x\" has an absolute name", true},
      {"drive", withEntry("C:x"), true, "its entry \"C:x\" has an absolute name (a drive)", true},
      {"drive in lower case", withEntry("c:x"), true, "its entry \"c:x\" has an absolute name (a drive)", true},
      {"NUL in a name", withEntry(std::string("a\0b", 3)), true, "its entry \"a", true},
      // "Manifest", a NUL, then the closing NUL: cut at its first NUL it would land on the Manifest.
      {"NUL before the closing NUL", withEntry(std::string("Manifest\0", 9)), true,
       "its entry \"Manifest\\x00\" holds a NUL byte in its name", true},
      {"a second Manifest", withEntry("Manifest"), true,
       "its entry \"Manifest\" comes after the first entry, the only one that may have that name", true},
      {"a second manifest, other case and form", withEntry("./MANIFEST"), true,
       "its entry \"./MANIFEST\" comes after the first entry", true},
      {"sound, plain", stream, false, "", true},
      {"first entry of another name", CompressedBytes(dir_, Entry("Other", kManifest) + kEnd), true, "", false},
      {"first entry too long", CompressedBytes(dir_, Entry("Manifest", std::string(2000, 'm')) + kEnd), true, "",
       false},
      {"CRC-32 field", flipped(9), true, "its content does not match the CRC-32 in its header", true},
      {"Adler-32", flipped(sound.size() - 1), true, "its compressed data is damaged (incorrect data check)", true},
      {"zlib header", flipped(12), true, "its compressed data is damaged (", false},
      {"stored block", flipped(sound.size() / 3), true, "its compressed data is damaged (incorrect data check)", true},
      {"deflated block", flipped(sound.size() - 300), true, "its compressed data is damaged", true},
      {"stream cut short", sound.substr(0, sound.size() - 100), true, "its compressed data ends early", true},
      {"cut inside its header", sound.substr(0, 10), true, "it ends inside its header", false},
      {"no archive inside", CompressedBytes(dir_, "not an archive"), true, "its entries are not in the archive format",
       false},
      {"no end marker inside", CompressedBytes(dir_, Entry("Manifest", kManifest)), true,
       "its entries end before the archive's end marker", true},
      {"plain text", "plain text, no archive", false, "it is not in the archive format", false},
      {"plain, cut in an entry", stream.substr(0, stream.size() / 2), false, "it ends in the middle of an entry", true},
      {"4,096 bytes after the end marker, CRC-32 field", pastEndMarker, true,
       "bytes follow its end marker, from offset ", true},
      {"a Manifest after another entry",
       CompressedBytes(dir_, Entry("Other", "x") + Entry("Manifest", kManifest) + kEnd), true,
       "its entry \"Manifest\" comes after the first entry", false},
      {"first entry at the limit", CompressedBytes(dir_, Entry("Manifest", atLimit) + kEnd), true, "", true, atLimit},
      {"first entry one byte over the limit", CompressedBytes(dir_, Entry("Manifest", atLimit + "m") + kEnd), true, "",
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ConstDataReader reader(StringRange(c.bytes));
    // The first entry is expected to be named "Manifest" and to hold at most 1024 bytes.
    // firstFound is false when the first entry has another name or is too large.
    const ArchiveCheck check = CheckArchive(reader, LiteralRange("Manifest"), 1024, ExpansionLimits());
    EXPECT_EQ(check.compressed, c.compressed);
    if (c.fault.empty()) {
      EXPECT_EQ(check.fault, "");
    } else {
      // rfind with position 0 matches only at the start, so each case's fault is checked as a
      // prefix.
      EXPECT_EQ(check.fault.rfind(c.fault, 0), 0u) << check.fault;
    }
    EXPECT_EQ(check.firstFound, c.firstFound);
    if (c.firstFound) {
      EXPECT_EQ(check.first, c.first);
    }
    // Every case, damaged or sound, must leave the reader at its end.
    EXPECT_TRUE(reader.AtEnd());
  }
  // Within its expansion limits, and beyond them.
  const std::string zeros =
      CompressedBytes(dir_, Entry("Manifest", kManifest) + Entry("z", std::string(4 << 20, '\0')) + kEnd);
  ConstDataReader within(StringRange(zeros));
  EXPECT_EQ(CheckArchive(within, LiteralRange("Manifest"), 1024, ExpansionLimits{0, 2000, 0}).fault, "");
  ConstDataReader beyond(StringRange(zeros));
  EXPECT_EQ(CheckArchive(beyond, LiteralRange("Manifest"), 1024, ExpansionLimits{0, 100, 0}).fault,
            "its compressed data expands far beyond any real content");
}

// Extracting with checks reads every archive inside whole while it is written, from the buffers the
// extraction writes from, and holds the outer archive against its own CRC-32; what it writes is what
// it wrote before.
TEST_F(ArchiveTest, ExtractionWithChecksReadsEveryArchiveInsideWhole) {
  const std::string site = CompressedBytes(dir_, SiteArchiveStream());
  std::string damaged = site;
  // One bit flipped in the middle damages the compressed data of archive_2 but not the outer
  // archive that carries it.
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x01);
  // Larger than the read-ahead buffers together, so that they are filled and passed many times.
  const std::string big = CompressedBytes(dir_, Entry("Manifest", kManifest) +
                                                    Entry("big.bin", RandomBytes(9 << 20, 3)) + kEnd);
  const std::string outer = CompressedBytes(dir_, Entry("archive_1", site) + Entry("sub/", "") +
                                                      Entry("archive_2", damaged) + Entry("note.txt", "a note") +
                                                      Entry("archive_3", big) + kEnd);
  const std::string response = dir_ / "response";
  WriteWholeFile(response, outer);
  // The filter takes every entry whatever its name, size or folder flag.
  const ArchiveEntryFilter all = [](TextRange, std::uint64_t, bool) { return true; };
  ArchiveEntryChecks checks;
  checks.firstName = AutoUString<UTF8>(LiteralRange("Manifest"));
  checks.firstMaxSize = 1024;
  const std::string target = Target();
  ExtractArchive(FileLocation(response), FileLocation(target), ExpansionLimits(), true, all, checks);
  // Four entries are checked: the three archives and note.txt; the folder entry "sub/" gets no
  // check.
  ASSERT_EQ(checks.entries.size(), 4u);
  const struct {
    const char* name;
    bool compressed;
    const char* fault;
    const std::string* bytes;
  } kExpected[] = {{"archive_1", true, "", &site},
                   {"archive_2", true, "its compressed data is damaged", &damaged},
                   {"note.txt", false, "it is not in the archive format", nullptr},
                   {"archive_3", true, "", &big}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(kExpected[i].name);
    const ArchiveEntryChecks::Entry& entry = checks.entries[i];
    EXPECT_EQ(entry.name.Range_().Str(), kExpected[i].name);
    EXPECT_EQ(entry.check.compressed, kExpected[i].compressed);
    EXPECT_EQ(entry.check.fault.rfind(kExpected[i].fault, 0), 0u) << entry.check.fault;
    if (kExpected[i].bytes != nullptr) {
      // The written files hold the inner bytes unchanged, the damaged one included, so the checks
      // only report and do not alter what is extracted.
      EXPECT_TRUE(ReadWholeFile(target + "/" + kExpected[i].name) == *kExpected[i].bytes);
    }
  }
  EXPECT_EQ(checks.entries[0].check.first, kManifest);

  // The outer archive's own CRC-32 field, changed: read without checks nobody notices; with them the
  // extraction fails.
  std::string changed = outer;
  // Byte 8 lies in the outer archive's CRC-32 field, as the comment above says; flipping its top
  // bit makes the stored checksum wrong while the data stays sound.
  changed[8] = static_cast<char>(changed[8] ^ 0x80);
  WriteWholeFile(response, changed);
  const std::string again = dir_ / "again";
  fs::create_directories(again);
  // Without an ArchiveEntryChecks argument the same extraction succeeds, so only the extraction
  // with checks holds the archive against its CRC-32.
  ExtractArchive(FileLocation(response), FileLocation(again), ExpansionLimits(), true, all);
  ArchiveEntryChecks more;
  EXPECT_THROW(ExtractArchive(FileLocation(response), FileLocation(again), ExpansionLimits(), true, all, more),
               CompressedFileChecksumMismatch);
}

TEST_F(ArchiveTest, SplitNames) {
  const struct {
    std::string name;
    std::vector<std::string> parts;
  } kCases[] = {
      {"a\\b/c", {"a", "b", "c"}},
      {"//a//b//", {"a", "b"}},
      {"../../x", {"x"}},
      {"a/./b/../c", {"a", "c"}},
      {std::string("a/b\0/c", 6), {"a", "b"}},
      {"", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> parts;
    for (const auto& part : SplitArchiveName(StringRange(c.name))) parts.push_back(part.Str());
    EXPECT_EQ(parts, c.parts);
  }
}

TEST_F(ArchiveTest, TemporaryDirectoryIsRemovedWithItsContents) {
  fs::path made;
  {
    TemporaryDirectoryLocation temporary{FileLocation(dir_.Path().string())};
    made = fs::path(SystemPathOf(temporary.Location()));
    EXPECT_TRUE(fs::is_directory(made)) << made;
    // The made folder's name starts with "tem", and it lies in the given folder.
    EXPECT_EQ(made.filename().string().rfind("tem", 0), 0u);
    fs::create_directories(made / "x");
    WriteWholeFile((made / "x" / "f").string(), "f");
  }
  // The folder and the files written into it are gone once the object is destroyed.
  EXPECT_FALSE(fs::exists(made));
}

TEST_F(ArchiveTest, UndeletableTemporaryDirectoryIsLoggedAndLeftBehind) {
  class DebugLines : public LogWriter {
   public:
    // Only debug lines are taken, and each is kept as its bare text.
    bool TakesLevel(TextRange level) override { return Equals(level, LiteralRange("debug")); }
    AutoUString<UTF8> FormatLine(TextRange, TextRange text) override { return AutoUString<UTF8>(text); }
    void WriteBatch(const std::vector<AutoUString<UTF8>>& batch) override {
      for (const auto& line : batch) lines.push_back(line.Str());
    }
    std::vector<std::string> lines;
  } writer;
  std::string made;
  {
    LoggingThreadScope logging;
    GetLogManager().AddWriter(&writer);
    {
      // Every rmdir from the first call fails with EACCES while the object is destroyed, so its
      // removal of the folder fails.
      ScopedSyscallFault fault("rmdir", 1, EACCES, true);  // outlives the folder's owner
      TemporaryDirectoryLocation temporary{FileLocation(dir_.Path().string())};
      made = std::string(temporary.Location().View());
    }
    // The writer is removed before the logging scope ends.
    GetLogManager().RemoveWriter(&writer);
  }
  // Exactly one debug line names the folder that could not be deleted, and the folder is left on
  // disk.
  EXPECT_EQ(writer.lines, std::vector<std::string>{"Unable to delete TemporaryDirectoryLocation " + made});
  EXPECT_TRUE(fs::is_directory(SystemPathOf(FileLocation(made))));
}

}  // namespace
