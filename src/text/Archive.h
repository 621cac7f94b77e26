#pragma once

// Folders and files with their names and modification dates packed into one stream, normally kept
// inside a compressed file; and the reader that recreates them under a target folder, never
// outside it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Exception.h"
#include "platform/FileAccess.h"
#include "platform/FileLocation.h"
#include "text/AutoUString.h"
#include "text/CompressedFile.h"
#include "text/DataStreams.h"

// An entry name that is empty or longer than 254 bytes.
class ArchiveWriterError : public DebuggableException {};
// A file at or above the writer's maximum file size.
class ArchiveWriterFileTooBigError : public ArchiveWriterError {};

class ArchiveWriter {
 public:
  static constexpr std::uint64_t kMaxSmallFileSize = 0x00000000FFFFFFFFull;
  static constexpr std::uint64_t kMaxLargeFileSize = 0xFFFFFFFFFFFFFFFFull;

  // file: open and empty. Writes the compressed file's header at once unless plain.
  ArchiveWriter(FileWritingPath& file, bool plain = false, bool allowLargeFiles = false);
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;
  ~ArchiveWriter();

  // Whether End flushes the file to disk (the default). An archive in a work folder that a crash
  // discards anyway need not wait for the disk.
  void SetDurable(bool durable);
  // Lets the disk start on the written bytes while the rest is still being packed (see
  // EarlyWriteBack); for a file flushed before its commit.
  void SetWriteBack(EarlyWriteBack* writeBack);
  // Adds a file with its bytes, or only the entry of a folder; date in microseconds since 1970 UTC.
  // The entry holds exactly the size the file had when it was opened.
  void AddFile(const FileLocation& source, TextRange name, std::int64_t date);
  void AddFolder(TextRange name, std::int64_t date);
  // Writes the end marker and ends the output (for a compressed archive: the CRC, then a flush).
  void End();

 private:
  void WriteEntryHeader(TextRange name, std::int64_t date, std::uint64_t size);

  CompressedFileWriter compressed_;
  FileDataSink plainSink_;
  std::uint64_t maxFileSize_;
  DataReceiver* output_;
  // File contents pass through here in large pieces; the output sees no Begin or End of theirs.
  std::unique_ptr<char[]> copyBuffer_;
};

// Recreates the archive's entries under the target folder; byte limit as for CompressedFileReader
// (0: none). A source without the compressed-file magic is read as a plain archive stream. A
// symbolic link already in the target is never followed: an entry whose way leads through one
// raises InvalidFileLocation. Everything extracted is on disk when it returns (one flush of the
// file system, not one per file).
void ReadArchive(DataReader& source, const FileLocation& target, std::uint64_t byteLimit);
void ExtractArchive(const FileLocation& archive, const FileLocation& target, std::uint64_t byteLimit);
// The same for content from outside: a compressed archive that expands beyond the limits raises
// CompressedFileExpansionRefused. Every file extracted keeps the free-space reserve of its volume.
// Without `durable` nothing is flushed: for a work folder that is discarded after a crash anyway.
void ReadArchive(DataReader& source, const FileLocation& target, std::uint64_t byteLimit,
                 const ExpansionLimits& limits, bool durable = true);
void ExtractArchive(const FileLocation& archive, const FileLocation& target, const ExpansionLimits& limits,
                    bool durable = true);

// Decides for each entry before anything of it is written: its name as stored (with "/" for "\\";
// a folder's ends in "/"), its size and whether it is a folder. False skips the entry's bytes.
// ExtractArchive with a filter reads an archive that is read once (a response): what it read leaves
// the system's file cache as it goes.
using ArchiveEntryFilter = std::function<bool(TextRange name, std::uint64_t size, bool folder)>;
void ReadArchive(DataReader& source, const FileLocation& target, std::uint64_t byteLimit,
                 const ExpansionLimits& limits, bool durable, const ArchiveEntryFilter* filter);
void ExtractArchive(const FileLocation& archive, const FileLocation& target, const ExpansionLimits& limits,
                    bool durable, const ArchiveEntryFilter& filter);

// Bytes follow an archive's end marker, or its compressed stream: a reader that takes an archive whole
// refuses them (two archives joined into one file, or a damaged one). The fault says where they
// start, as the end of a sentence.
class ArchiveTrailingBytes : public FormatError {
 public:
  explicit ArchiveTrailingBytes(std::string fault) : fault_(std::move(fault)) {}
  const char* what() const noexcept override { return fault_.c_str(); }
  TextRange Text() const override { return StringRange(fault_); }
  const std::string& Fault() const { return fault_; }

 private:
  std::string fault_;
};

// What reading one archive whole found.
struct ArchiveCheck {
  // It starts with the compressed-file magic: its faults lie in data that its format checks.
  bool compressed = false;
  // Empty when it was read whole without fault; else what is wrong, as the end of a sentence ("its
  // compressed data ends early").
  std::string fault;
  // Its first entry, when that is a file of the name asked for and at most the size asked for.
  bool firstFound = false;
  std::string first;
};

// Reads the archive that `source` holds (exactly its bytes) to their end: a compressed one through
// the end of its stream, every block inflated and its Adler-32 and the CRC-32 of its header held
// against the content; its entries up to the end marker, each name checked: an absolute name, a
// ".." step or a NUL byte in a name, or an entry of `firstName` after the first, is a fault. A
// byte after the end marker or after the compressed stream is a fault. A fault of the archive is
// answered, never raised; a failure of the source itself is raised. The expansion limits bound
// what a compressed one may inflate to.
ArchiveCheck CheckArchive(DataReader& source, TextRange firstName, std::size_t firstMaxSize,
                          const ExpansionLimits& limits);

// The archives inside an archive being extracted, each read whole by CheckArchive as it is
// extracted: what to ask and the answers, one per file entry in the order of the entries.
struct ArchiveEntryChecks {
  AutoUString<UTF8> firstName;
  std::size_t firstMaxSize = 0;
  ExpansionLimits limits;
  struct Entry {
    AutoUString<UTF8> name;  // as the filter sees it
    ArchiveCheck check;
  };
  std::vector<Entry> entries;
};

// ExtractArchive that also checks what it extracts: the archive's own stream is read to its end and
// its CRC-32 held against its content (CompressedFileChecksumMismatch), a byte after its end marker
// or after its compressed stream raises ArchiveTrailingBytes, and every file entry is read
// whole as an archive on a thread of its own, from the buffers the extraction writes from, while it
// is written (not read back from disk). The answers are in `checks` once it returns. The archive is
// opened only as the regular file of its name (never through a link, never waiting on a pipe).
void ExtractArchive(const FileLocation& archive, const FileLocation& target, const ExpansionLimits& limits,
                    bool durable, const ArchiveEntryFilter& filter, ArchiveEntryChecks& checks);

// The kept components of an entry name: cut at the first NUL, split at "/" and "\", empty and "."
// components dropped, ".." removing the last kept one.
std::vector<AutoUString<UTF8>> SplitArchiveName(TextRange name);
// The location under the target for an entry name; every component is checked as a file name, so
// the result never lies outside the target.
FileLocation ResolveArchiveName(const FileLocation& target, TextRange name);

// A new uniquely named folder inside a base folder, deleted with its contents when this ends.
class TemporaryDirectoryLocation {
 public:
  explicit TemporaryDirectoryLocation(const FileLocation& base);
  TemporaryDirectoryLocation(const TemporaryDirectoryLocation&) = delete;
  TemporaryDirectoryLocation& operator=(const TemporaryDirectoryLocation&) = delete;
  ~TemporaryDirectoryLocation();

  const FileLocation& Location() const { return location_; }

 private:
  FileLocation location_;
};
