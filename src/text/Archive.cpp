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
  // The bytes of the head itself in the stream.
  std::uint64_t headSize = 0;
  // A NUL byte before the last of the name: the name is cut short there.
  bool nulInName = false;
  bool IsFolder() const { return !name.IsEmpty() && name.End()[-1] == '/'; }
};

ArchiveEntryHead ReadArchiveEntryHead(DataReader& entries) {
  ArchiveEntryHead head;
  std::uint8_t kind = ReadArchiveByte(entries);
  const bool utf8 = kind == '2';
  if (utf8) kind = ReadArchiveByte(entries);
  if (kind != '_' && kind != '1') throw FormatError();
  const std::uint8_t nameLength = ReadArchiveByte(entries);
  head.headSize = utf8 ? 3 : 2;
  if (nameLength == 0) {
    head.end = true;
    return head;
  }
  char nameBytes[256];
  entries.ReadExactly(nameBytes, nameBytes + nameLength);
  std::size_t nameSize = nameLength;
  if (nameBytes[nameSize - 1] == '\0') --nameSize;
  head.nulInName = std::memchr(nameBytes, '\0', nameSize) != nullptr;
  const std::uint8_t dateLength = ReadArchiveByte(entries);
  if (dateLength == 0) throw FormatError();
  char dateBytes[256];
  entries.ReadExactly(dateBytes, dateBytes + dateLength);
  head.date.assign(dateBytes, dateLength);
  const std::size_t sizeWidth = kind == '1' ? 8 : 4;
  head.size = ReadArchiveSize(entries, sizeWidth);
  head.headSize += nameLength + 1 + dateLength + sizeWidth;

  const TextRange rawName(nameBytes, nameBytes + nameSize);
  head.name = utf8 ? AutoUString<UTF8>(rawName) : Utf8FromAnsi(rawName);
  for (char* p = head.name.Start(); p < head.name.End(); ++p)
    if (*p == '\\') *p = '/';
  if (head.IsFolder() && head.size != 0) throw FormatError();
  return head;
}

// `buffer` (kArchiveCopySize bytes) takes the bytes passed over.
void SkipArchiveBytes(DataReader& entries, std::uint64_t size, char* buffer) {
  SectionReader section(entries, size);
  while (section.Remaining() != 0) {
    OutputRange room(buffer, kArchiveCopySize);
    section.Read(room);
    if (room.WrittenSize() == 0) throw NoMoreData();
  }
}

// Whether the reader holds another byte (it is taken).
bool AnotherByte(DataReader& reader) {
  if (reader.AtEnd()) return false;
  char byte;
  OutputRange probe(&byte, 1);
  reader.Read(probe);
  return probe.WrittenSize() != 0;
}

std::string BytesAfterEndMarker(std::uint64_t offset, bool compressed) {
  return "bytes follow its end marker, from offset " + std::to_string(offset) +
         (compressed ? " of its uncompressed content" : "");
}

std::string BytesAfterStream(std::uint64_t offset) {
  return "bytes follow its compressed stream, from offset " + std::to_string(offset);
}

// Passes over whatever the reader has left.
void SkipRest(DataReader& reader, char* buffer) {
  while (reader.HasMore()) {
    OutputRange room(buffer, kArchiveCopySize);
    reader.Read(room);
    if (room.WrittenSize() == 0) return;
  }
}

// Gives the offset in the stream where its end marker ends.
std::uint64_t ReadArchiveEntries(DataReader& entries, const FileLocation& target, const ArchiveEntryFilter* filter,
                                 ExtractionFlush* flush) {
  const std::unique_ptr<char[]> buffer(new char[kArchiveCopySize]);
  for (std::uint64_t offset = 0;;) {
    const ArchiveEntryHead head = ReadArchiveEntryHead(entries);
    offset += head.headSize;
    if (head.end) return offset;
    offset += head.size;
    if (filter != nullptr && !(*filter)(head.name.Range_(), head.size, head.IsFolder())) {
      SkipArchiveBytes(entries, head.size, buffer.get());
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

// Reads up to `count` first bytes of the source and puts them back in front of it; the number read.
// A plain archive may be shorter than the magic (the empty one is two bytes), so whatever arrives
// is taken back.
std::size_t PeekArchiveStart(DataReader& source, PushBackDataReader& reader, char* start, std::size_t count) {
  OutputRange window(start, count);
  while (!window.IsFull() && source.HasMore()) {
    char* const before = window.cursor;
    source.Read(window);
    if (window.cursor == before) break;
  }
  reader.PushBack(window.start, window.cursor);
  return window.WrittenSize();
}

bool StartsWithCompressedMagic(const char* start, std::size_t size) {
  return size >= sizeof kCompressedFileMagic && std::memcmp(start, kCompressedFileMagic, sizeof kCompressedFileMagic) == 0;
}

// Reads through the magic when there is one; with `readAhead` the compressed bytes are inflated on
// a thread of their own while the caller writes what came before. A follower reads the same bytes
// beside the body (see ReadAheadReader); the stream is then read to its end after the body, a
// compressed one's CRC held against its content, and a byte after it refused. The body is told
// whether the entries come from a compressed stream.
template <class Body>
void WithArchiveEntries(DataReader& source, std::uint64_t byteLimit, const ExpansionLimits& limits, Body body,
                        bool readAhead = false, ReadAheadReader::Follower follower = ReadAheadReader::Follower()) {
  PushBackDataReader reader(source);
  char start[sizeof kCompressedFileMagic];
  const std::size_t started = PeekArchiveStart(source, reader, start, sizeof start);
  const bool checked = static_cast<bool>(follower);
  CompressedFileReader compressed;
  if (byteLimit != 0) compressed.SetByteLimit(byteLimit);
  compressed.SetExpansionLimits(limits);
  compressed.SetChecksumCheck(checked);
  DataReader* entries = &reader;
  if (StartsWithCompressedMagic(start, started)) {
    compressed.Open(reader);
    entries = &compressed;
  }
  const bool isCompressed = entries == &compressed;
  if (!checked && (!readAhead || !isCompressed)) return body(*entries, isCompressed);
  ReadAheadReader ahead(*entries, std::move(follower));
  body(static_cast<DataReader&>(ahead), isCompressed);
  if (!checked) return;
  ahead.Finish();
  if (!isCompressed) return;
  if (const std::optional<std::uint64_t> after = compressed.BytesAfterStream())
    throw ArchiveTrailingBytes(BytesAfterStream(*after));
}

// An entry name no reader may unpack, found while an archive is read whole.
struct UnsafeArchiveEntryName {
  std::string fault;
};

bool EqualsIgnoringAsciiCase(TextRange a, TextRange b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// Raises UnsafeArchiveEntryName for a name that is absolute (a leading separator, a drive), holds a
// ".." step or a NUL byte, or names again what only the first entry may name (in any case of its
// letters, as a file system that ignores case would take it). "\\" is the format's own separator.
void CheckArchiveEntryName(const ArchiveEntryHead& head, TextRange firstName, bool first) {
  const TextRange name = head.name.Range_();
  const auto fault = [&](const char* what) {
    throw UnsafeArchiveEntryName{"its entry \"" + ShownText(name).Str() + "\" " + what};
  };
  if (head.nulInName) fault("holds a NUL byte in its name");
  if (!name.empty() && name.begin()[0] == '/') fault("has an absolute name");
  if (name.size() >= 2 && name.begin()[1] == ':' &&
      ((name.begin()[0] >= 'A' && name.begin()[0] <= 'Z') || (name.begin()[0] >= 'a' && name.begin()[0] <= 'z')))
    fault("has an absolute name (a drive)");
  std::string kept;
  const char* component = name.begin();
  for (const char* p = name.begin();; ++p) {
    if (p != name.end() && *p != '/') continue;
    const TextRange part(component, p);
    if (Equals(part, LiteralRange(".."))) fault("leaves its folder with a \"..\" step");
    if (!part.empty() && !Equals(part, LiteralRange("."))) kept += (kept.empty() ? "" : "/") + part.Str();
    if (p == name.end()) break;
    component = p + 1;
  }
  if (!first && !firstName.empty() && EqualsIgnoringAsciiCase(StringRange(kept), firstName))
    fault("comes after the first entry, the only one that may have that name");
}

// Reads an archive's entries up to the end marker, keeping the first when it is the one asked for.
// Gives the offset in the stream where its end marker ends.
std::uint64_t ReadWholeArchiveEntries(DataReader& entries, TextRange firstName, std::size_t firstMaxSize,
                                      ArchiveCheck& check, char* buffer) {
  std::uint64_t offset = 0;
  for (bool first = true;; first = false) {
    const ArchiveEntryHead head = ReadArchiveEntryHead(entries);
    offset += head.headSize;
    if (head.end) return offset;
    offset += head.size;
    CheckArchiveEntryName(head, firstName, first);
    if (first && !head.IsFolder() && head.name.Range_() == firstName && head.size <= firstMaxSize) {
      check.first.assign(static_cast<std::size_t>(head.size), '\0');
      if (!check.first.empty()) entries.ReadExactly(check.first.data(), check.first.data() + check.first.size());
      check.firstFound = true;
      continue;
    }
    SkipArchiveBytes(entries, head.size, buffer);
  }
}

// Each file entry of the stream read whole as an archive; runs beside the extraction.
void CheckArchiveEntries(DataReader& stream, ArchiveEntryChecks& checks) {
  for (;;) {
    ArchiveEntryHead head = ReadArchiveEntryHead(stream);
    if (head.end) return;
    if (head.IsFolder()) continue;
    SectionReader section(stream, head.size);
    ArchiveCheck check = CheckArchive(section, checks.firstName.Range_(), checks.firstMaxSize, checks.limits);
    checks.entries.push_back({std::move(head.name), std::move(check)});
  }
}

void ReadArchiveChecked(DataReader& source, const FileLocation& target, std::uint64_t byteLimit,
                        const ExpansionLimits& limits, bool durable, const ArchiveEntryFilter* filter,
                        ArchiveEntryChecks* checks) {
  // Nothing the caller commits after this can point at data that is not on disk.
  std::optional<ExtractionFlush> flush;
  if (durable) flush.emplace(target);
  ReadAheadReader::Follower follower;
  if (checks != nullptr) follower = [checks](DataReader& stream) { CheckArchiveEntries(stream, *checks); };
  WithArchiveEntries(
      source, byteLimit, limits,
      [&](DataReader& entries, bool compressed) {
        const std::uint64_t end = ReadArchiveEntries(entries, target, filter, flush ? &*flush : nullptr);
        if (checks != nullptr && AnotherByte(entries)) throw ArchiveTrailingBytes(BytesAfterEndMarker(end, compressed));
      },
      true, std::move(follower));
  if (flush) flush->Finish();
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
  ReadArchiveChecked(source, target, byteLimit, limits, durable, filter, nullptr);
}

ArchiveCheck CheckArchive(DataReader& source, TextRange firstName, std::size_t firstMaxSize,
                          const ExpansionLimits& limits) {
  ArchiveCheck check;
  const std::unique_ptr<char[]> buffer(new char[kArchiveCopySize]);
  PushBackDataReader reader(source);
  char start[kCompressedFileHeaderSize];
  const std::size_t started = PeekArchiveStart(source, reader, start, sizeof start);
  check.compressed = StartsWithCompressedMagic(start, started);
  std::optional<CompressedFileReader> compressed;
  try {
    if (!check.compressed) {
      const std::uint64_t end = ReadWholeArchiveEntries(reader, firstName, firstMaxSize, check, buffer.get());
      if (AnotherByte(reader)) check.fault = BytesAfterEndMarker(end, false);
    } else if (started < kCompressedFileHeaderSize) {
      check.fault = "it ends inside its header";
    } else {
      compressed.emplace();
      compressed->SetExpansionLimits(limits);
      compressed->SetChecksumCheck(true);
      compressed->Open(reader);
      const std::uint64_t end = ReadWholeArchiveEntries(*compressed, firstName, firstMaxSize, check, buffer.get());
      // On to the end of the stream, where its checks are: nothing may come between.
      if (AnotherByte(*compressed)) {
        check.fault = BytesAfterEndMarker(end, true);
      } else if (const std::optional<std::uint64_t> after = compressed->BytesAfterStream()) {
        check.fault = BytesAfterStream(*after);
      }
    }
  } catch (const FileIOError&) {
    throw;
  } catch (const UnsafeArchiveEntryName& unsafe) {
    check.fault = unsafe.fault;
  } catch (const CompressedFileChecksumMismatch&) {
    check.fault = "its content does not match the CRC-32 in its header";
  } catch (const CompressedFileExpansionRefused&) {
    check.fault = "its compressed data expands far beyond any real content";
  } catch (const ZlibException& error) {
    if (compressed && compressed->EndedEarly())
      check.fault = "its compressed data ends early";
    else
      check.fault = "its compressed data is damaged" + (error.Message().empty() ? "" : " (" + error.Message() + ")");
  } catch (const FormatError&) {
    check.fault = check.compressed ? "its entries are not in the archive format" : "it is not in the archive format";
  } catch (const NoMoreData&) {
    check.fault =
        check.compressed ? "its entries end before the archive's end marker" : "it ends in the middle of an entry";
  } catch (const DebuggableException& error) {
    check.fault = std::string("it cannot be read (") + error.what() + ")";
  }
  SkipRest(reader, buffer.get());
  return check;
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

void ExtractArchive(const FileLocation& archive, const FileLocation& target, const ExpansionLimits& limits,
                    bool durable, const ArchiveEntryFilter& filter, ArchiveEntryChecks& checks) {
  FileReadingPath file(archive, FileReadingPath::OnlyRegular{});
  FileReader reader(file, 0);
  reader.DropBehind();
  ReadArchiveChecked(reader, target, 0, limits, durable, &filter, &checks);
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
