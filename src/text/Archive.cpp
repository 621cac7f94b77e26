#include "text/Archive.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "foundation/DateTime.h"
#include "foundation/Format.h"
#include "foundation/TimeExpression.h"
#include "platform/BackgroundFiles.h"
#include "platform/ContainedPath.h"
#include "platform/FileErrors.h"
#include "platform/FileSystem.h"
#include "platform/FreeSpaceReserve.h"
#include "platform/Logging.h"
#include "platform/TimeZone.h"
#include "text/AnsiText.h"
#include "text/DataReaders.h"
#include "text/ReadAheadReader.h"
#include "text/ShownText.h"

namespace {

constexpr std::size_t kArchiveCopySize = 64 * 1024;
constexpr std::uint32_t kArchiveEndOfFileCode = 38;

std::uint8_t ReadArchiveByte(DataReader& reader) {
  char byte;
  reader.ReadExactly(&byte, &byte + 1);
  return static_cast<std::uint8_t>(byte);
}

std::uint64_t ReadArchiveSize(DataReader& reader, std::size_t width) {
  unsigned char bytes[8] = {};
  reader.ReadExactly(reinterpret_cast<char*>(bytes), reinterpret_cast<char*>(bytes) + width);
  std::uint64_t size = 0;
  for (std::size_t i = width; i > 0; --i) size = (size << 8) | bytes[i - 1];
  return size;
}

// The time step of an extracted file, set through the file still open from its writing: whatever
// goes wrong, the file keeps the time of its writing.
void SetExtractedFileTime(FileWritingPath& file, TextRange dateText) {
  try {
    const DateTime date = ParseTimeText(dateText);
    std::int64_t microseconds = DateTimeToMicroseconds(date);
    // Whole seconds, and an even count of them, as FAT volumes keep file times.
    microseconds = TruncateToEvenSeconds(microseconds);
    file.SetWriteTime(microseconds);
  } catch (...) {
  }
}

// Brings what an extraction wrote to disk before it returns. A few files straight in the target
// (the site archives of a response) are flushed one by one on a thread of their own while the next
// are written, and the target folder after them: the wait is for these files alone. More files, or
// files in folders of their own (a site's tree), are flushed with everything else on the volume in
// one call at the end, which costs far less than a flush per file.
class ExtractionFlush {
 public:
  static constexpr std::size_t kSeparateFiles = 64;
  // Files from this size on start their disk writes while they are written.
  static constexpr std::uint64_t kEarlyWriteBackSize = 4 * EarlyWriteBack::kStep;

  explicit ExtractionFlush(const FileLocation& target) : target_(target) {}

  // The file's bytes are written; it is closed here or after its flush.
  void Written(std::unique_ptr<FileWritingPath> file, const FileLocation& location) {
    if (!wholeVolume_ && separate_ < kSeparateFiles && location.Parent() == target_) {
      ++separate_;
      if (!flusher_) flusher_.emplace();
      flusher_->Flush(std::move(file));
      return;
    }
    wholeVolume_ = true;
    file->Close();
  }

  // A folder was made: its entry reaches the disk with the whole volume.
  void FolderMade() { wholeVolume_ = true; }

  void Finish() {
    if (flusher_) flusher_->Finish();
    if (wholeVolume_)
      FlushFileSystemOf(target_);
    else if (separate_ != 0)
      FlushFolder(target_);
  }

 private:
  const FileLocation& target_;
  std::optional<BackgroundFileFlusher> flusher_;
  std::size_t separate_ = 0;
  bool wholeVolume_ = false;
};

// The entry's bytes into the file: from the read-ahead buffers themselves when the entries come
// through one (no copy on the way), else through `buffer`.
void CopyArchiveFileBytes(DataReader& entries, std::uint64_t size, char* buffer, FileWriter& writer,
                          std::optional<EarlyWriteBack>& writeBack) {
  if (auto* const ahead = dynamic_cast<ReadAheadReader*>(&entries)) {
    std::uint64_t remaining = size;
    while (remaining != 0) {
      const TextRange piece =
          ahead->ReadView(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kArchiveCopySize)));
      if (piece.empty()) throw NoMoreData();
      writer.Write(piece.begin(), piece.end());
      remaining -= piece.size();
      if (writeBack) writeBack->Written(writer.Position());
    }
  } else {
    SectionReader section(entries, size);
    while (section.HasMore()) {
      OutputRange window(buffer, kArchiveCopySize);
      section.Read(window);
      if (window.WrittenSize() == 0) break;  // an empty read means the source is at its end
      writer.Write(window.start, window.cursor);
      if (writeBack) writeBack->Written(writer.Position());
    }
    if (section.Remaining() != 0) throw NoMoreData();
  }
}

// `buffer` (kArchiveCopySize bytes) carries the bytes: large pieces mean few reads and writes.
// Without `flush` nothing is flushed.
void ExtractArchiveFile(DataReader& entries, const FileLocation& location, std::uint64_t size, TextRange dateText,
                        char* buffer, ExtractionFlush* flush) {
  // A small archive may declare huge entries: refuse before writing rather than fill the volume.
  CheckFreeSpaceReserve(location, size);
  auto file = std::make_unique<FileWritingPath>(location, FileWritingPath::Way::OpenTruncate);
  {
    // Gone before the file is handed on: it starts the writes of the open file.
    std::optional<EarlyWriteBack> writeBack;
    if (flush != nullptr && size >= ExtractionFlush::kEarlyWriteBackSize) writeBack.emplace(*file);
    FileWriter writer(*file, 0);
    CopyArchiveFileBytes(entries, size, buffer, writer, writeBack);
  }
  SetExtractedFileTime(*file, dateText);
  if (flush != nullptr)
    flush->Written(std::move(file), location);
  else
    file->Close();
}

// One entry's head: its name ("\\" made "/"), date text and size. `end` for the end marker.
struct ArchiveEntryHead {
  bool end = false;
  AutoUString<UTF8> name;
  std::string date;
  std::uint64_t size = 0;
  bool IsFolder() const { return !name.IsEmpty() && name.End()[-1] == '/'; }
};

ArchiveEntryHead ReadArchiveEntryHead(DataReader& entries) {
  ArchiveEntryHead head;
  std::uint8_t kind = ReadArchiveByte(entries);
  const bool utf8 = kind == '2';
  if (utf8) kind = ReadArchiveByte(entries);
  if (kind != '_' && kind != '1') throw FormatError();
  const std::uint8_t nameLength = ReadArchiveByte(entries);
  if (nameLength == 0) {
    head.end = true;
    return head;
  }
  char nameBytes[256];
  entries.ReadExactly(nameBytes, nameBytes + nameLength);
  std::size_t nameSize = nameLength;
  if (nameBytes[nameSize - 1] == '\0') --nameSize;
  const std::uint8_t dateLength = ReadArchiveByte(entries);
  if (dateLength == 0) throw FormatError();
  char dateBytes[256];
  entries.ReadExactly(dateBytes, dateBytes + dateLength);
  head.date.assign(dateBytes, dateLength);
  head.size = ReadArchiveSize(entries, kind == '1' ? 8 : 4);

  const TextRange rawName(nameBytes, nameBytes + nameSize);
  head.name = utf8 ? AutoUString<UTF8>(rawName) : Utf8FromAnsi(rawName);
  for (char* p = head.name.Start(); p < head.name.End(); ++p)
    if (*p == '\\') *p = '/';
  if (head.IsFolder() && head.size != 0) throw FormatError();
  return head;
}

void SkipArchiveBytes(DataReader& entries, std::uint64_t size) {
  SectionReader section(entries, size);
  std::unique_ptr<char[]> buffer(new char[kArchiveCopySize]);
  while (section.Remaining() != 0) {
    OutputRange room(buffer.get(), kArchiveCopySize);
    section.Read(room);
    if (room.WrittenSize() == 0) throw NoMoreData();
  }
}

void ReadArchiveEntries(DataReader& entries, const FileLocation& target, const ArchiveEntryFilter* filter,
                        ExtractionFlush* flush) {
  const std::unique_ptr<char[]> buffer(new char[kArchiveCopySize]);
  for (;;) {
    const ArchiveEntryHead head = ReadArchiveEntryHead(entries);
    if (head.end) return;
    if (filter != nullptr && !(*filter)(head.name.Range_(), head.size, head.IsFolder())) {
      SkipArchiveBytes(entries, head.size);
      continue;
    }
    const FileLocation location = ResolveArchiveName(target, head.name.Range_());
    const bool isTarget = location == target;

    if (head.IsFolder()) {
      if (!isTarget) CheckContainedPath(target, location, true);
      if (flush != nullptr) flush->FolderMade();
      continue;
    }
    // A file entry must name something inside the target, not the target itself.
    if (isTarget) throw FormatError();
    CheckContainedPath(target, location, false);
    ExtractArchiveFile(entries, location, head.size, StringRange(head.date), buffer.get(), flush);
  }
}

// Reads through the magic when there is one; with `readAhead` the compressed bytes are inflated on
// a thread of their own while the caller writes what came before.
template <class Body>
void WithArchiveEntries(DataReader& source, std::uint64_t byteLimit, const ExpansionLimits& limits, Body body,
                        bool readAhead = false) {
  PushBackDataReader reader(source);
  // A plain archive may be shorter than the magic (the empty one is two bytes), so whatever
  // arrives of the first eight bytes is taken back.
  char start[sizeof kCompressedFileMagic];
  OutputRange window(start, sizeof start);
  while (!window.IsFull() && source.HasMore()) {
    char* const before = window.cursor;
    source.Read(window);
    if (window.cursor == before) break;
  }
  reader.PushBack(window.start, window.cursor);
  CompressedFileReader compressed;
  if (byteLimit != 0) compressed.SetByteLimit(byteLimit);
  compressed.SetExpansionLimits(limits);
  if (window.WrittenSize() == sizeof start && std::memcmp(start, kCompressedFileMagic, sizeof start) == 0) {
    compressed.Open(reader);
    if (readAhead) {
      ReadAheadReader ahead(compressed);
      body(static_cast<DataReader&>(ahead));
    } else {
      body(static_cast<DataReader&>(compressed));
    }
  } else {
    body(static_cast<DataReader&>(reader));
  }
}

}  // namespace

ArchiveWriter::ArchiveWriter(FileWritingPath& file, bool plain, bool allowLargeFiles)
    : maxFileSize_(allowLargeFiles ? kMaxLargeFileSize : kMaxSmallFileSize),
      output_(nullptr),
      copyBuffer_(new char[kArchiveCopySize]) {
  if (plain) {
    plainSink_.Set(file, 0);
    output_ = &plainSink_;
  } else {
    compressed_.Open(file);
    output_ = &compressed_;
  }
  output_->Begin();
}

ArchiveWriter::~ArchiveWriter() = default;

void ArchiveWriter::SetDurable(bool durable) {
  compressed_.SetDurable(durable);
  plainSink_.SetDurable(durable);
}

void ArchiveWriter::SetWriteBack(EarlyWriteBack* writeBack) {
  compressed_.SetWriteBack(writeBack);
  plainSink_.SetWriteBack(writeBack);
}

void ArchiveWriter::AddFile(const FileLocation& source, TextRange name, std::int64_t date) {
  const FileItem item(source);
  if (item.FindData().attributes & kFileAttributeDirectory) return AddFolder(name, date);
  FileReadingPath file(source);
  const std::uint64_t size = file.Size();
  if (size >= maxFileSize_) throw ArchiveWriterFileTooBigError();
  if (name.empty()) throw ArchiveWriterError();
  WriteEntryHeader(name, date, size);
  // Exactly the size in the header is copied from the same open file: a file that grows
  // meanwhile gives its first `size` bytes, one that shrinks fails the archive.
  FileReader reader(file, 0);
  std::uint64_t remaining = size;
  while (remaining > 0) {
    OutputRange window(copyBuffer_.get(), static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kArchiveCopySize)));
    reader.Read(window);
    if (window.WrittenSize() == 0) throw EndOfFileError(source, kArchiveEndOfFileCode);
    output_->Receive(window.start, window.cursor);
    remaining -= window.WrittenSize();
  }
}

void ArchiveWriter::AddFolder(TextRange name, std::int64_t date) {
  if (name.empty()) throw ArchiveWriterError();
  AutoUString<UTF8> folderName(name);
  folderName.Append(LiteralRange("/"));
  WriteEntryHeader(folderName.Range_(), date, 0);
}

void ArchiveWriter::WriteEntryHeader(TextRange name, std::int64_t date, std::uint64_t size) {
  const bool utf8 = std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (name.size() + 1 > 255) throw ArchiveWriterError();
  char dateText[255];
  OutputRange dateWindow(dateText, sizeof dateText);
  FormatDateTimeRfc(dateWindow, DateTime(date, TimeZoneOffset()));
  const bool large = (size >> 32) != 0;

  // The whole header goes out in one piece: flag, kind, name length, name, NUL, date length,
  // date, size (least significant byte first).
  char header[1 + 1 + 1 + 255 + 1 + 255 + 8];
  char* p = header;
  if (utf8) *p++ = '2';
  *p++ = large ? '1' : '_';
  *p++ = static_cast<char>(name.size() + 1);
  std::memcpy(p, name.begin(), name.size());
  p += name.size();
  *p++ = '\0';
  *p++ = static_cast<char>(dateWindow.WrittenSize());
  std::memcpy(p, dateText, dateWindow.WrittenSize());
  p += dateWindow.WrittenSize();
  for (int i = 0; i < (large ? 8 : 4); ++i) *p++ = static_cast<char>(size >> (8 * i));
  output_->Receive(header, p);
}

void ArchiveWriter::End() {
  static constexpr char kEndMarker[2] = {'_', '\0'};
  output_->Receive(kEndMarker, kEndMarker + sizeof kEndMarker);
  return output_->End();
}

void ReadArchive(DataReader& source, const FileLocation& target, std::uint64_t byteLimit) {
  ReadArchive(source, target, byteLimit, ExpansionLimits());
}

void ReadArchive(DataReader& source, const FileLocation& target, std::uint64_t byteLimit,
                 const ExpansionLimits& limits, bool durable) {
  ReadArchive(source, target, byteLimit, limits, durable, nullptr);
}

void ReadArchive(DataReader& source, const FileLocation& target, std::uint64_t byteLimit,
                 const ExpansionLimits& limits, bool durable, const ArchiveEntryFilter* filter) {
  // Nothing the caller commits after this can point at data that is not on disk.
  std::optional<ExtractionFlush> flush;
  if (durable) flush.emplace(target);
  WithArchiveEntries(
      source, byteLimit, limits,
      [&](DataReader& entries) { ReadArchiveEntries(entries, target, filter, flush ? &*flush : nullptr); }, true);
  if (flush) flush->Finish();
}

bool ReadFirstArchiveEntry(const FileLocation& archive, TextRange name, std::size_t maxSize, std::string& content) {
  FileReadingPath file(archive);
  FileReader reader(file, 0);
  bool found = false;
  WithArchiveEntries(reader, 0, ExpansionLimits(), [&](DataReader& entries) {
    const ArchiveEntryHead head = ReadArchiveEntryHead(entries);
    if (head.end || head.IsFolder() || head.name.Range_() != name || head.size > maxSize) return;
    content.assign(static_cast<std::size_t>(head.size), '\0');
    if (!content.empty()) entries.ReadExactly(content.data(), content.data() + content.size());
    found = true;
  });
  return found;
}

void ExtractArchive(const FileLocation& archive, const FileLocation& target, std::uint64_t byteLimit) {
  FileReadingPath file(archive);
  FileReader reader(file, 0);
  ReadArchive(reader, target, byteLimit);
}

void ExtractArchive(const FileLocation& archive, const FileLocation& target, const ExpansionLimits& limits,
                    bool durable) {
  FileReadingPath file(archive);
  FileReader reader(file, 0);
  ReadArchive(reader, target, 0, limits, durable);
}

void ExtractArchive(const FileLocation& archive, const FileLocation& target, const ExpansionLimits& limits,
                    bool durable, const ArchiveEntryFilter& filter) {
  FileReadingPath file(archive);
  FileReader reader(file, 0);
  reader.DropBehind();
  ReadArchive(reader, target, 0, limits, durable, &filter);
}

std::vector<AutoUString<UTF8>> SplitArchiveName(TextRange name) {
  const char* const nul = std::find(name.begin(), name.end(), '\0');
  std::vector<AutoUString<UTF8>> kept;
  const char* component = name.begin();
  for (const char* p = name.begin();; ++p) {
    if (p != nul && *p != '/' && *p != '\\') continue;
    const TextRange part(component, p);
    if (Equals(part, LiteralRange(".."))) {
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && !Equals(part, LiteralRange("."))) {
      kept.emplace_back(part);
    }
    if (p == nul) break;
    component = p + 1;
  }
  return kept;
}

FileLocation ResolveArchiveName(const FileLocation& target, TextRange name) {
  FileLocation location = target;
  for (const AutoUString<UTF8>& component : SplitArchiveName(name)) {
    // The entry is named, escaped, so that the failure says which file of the archive is to blame.
    // No full stop: the lists of failed sites end each reason with their own.
    if (const std::string problem = FileNameProblem(component.Range_()); !problem.empty()) {
      const AutoUString<UTF8> shown = ShownText(name);
      throw IllegalFileName(Format2("The archive entry \"{entry}\" cannot be written: a file name {problem}",
                                    shown.Range_(), StringRange(problem)));
    }
    location = FileLocation::Join(location, component.Range_());
  }
  return location;
}

TemporaryDirectoryLocation::TemporaryDirectoryLocation(const FileLocation& base)
    : location_(MakeTempFolder(base, LiteralRange("temp"))) {}

TemporaryDirectoryLocation::~TemporaryDirectoryLocation() {
  try {
    DeleteDirectoryTree(location_);
  } catch (...) {
    try {
      if (IsLogLevelEnabled(LiteralRange("debug"))) {
        LogStatement statement(LiteralRange("debug"));
        statement << LiteralRange("Unable to delete TemporaryDirectoryLocation ") << location_.Range();
      }
    } catch (...) {
    }
  }
}
