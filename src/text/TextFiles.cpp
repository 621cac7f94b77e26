/*
 * Reads and writes whole files, and streams a file's lines through a caller's buffer. ReadTextFile
 * and FileLineLoop both let DetectBom choose the encoding. ReadTextFile gathers all bytes and
 * converts them once to UTF-8. FileLineLoop keeps the bytes in the file's encoding, matching CR
 * and LF transcoded into it, and converts only through TranscodeHelper. Its constructor finds the
 * first piece; the caller then reads Piece and Terminator and calls Next until AtEnd, while Refill
 * slides unconsumed bytes to the buffer's front.
 */
#include "text/TextFiles.h"

#include <cstring>

#include "platform/FileErrors.h"
#include "platform/FileSystem.h"

namespace {

// ICU's codes for a character cut off at the end of the input and for bytes that form none.
constexpr std::int32_t kIcuInvalidCharFound = 10;
constexpr std::int32_t kIcuTruncatedCharFound = 11;
constexpr std::int32_t kIcuIllegalCharFound = 12;

constexpr std::size_t kTextFileBlock = 4096;

const IANANamedTextEncoding& Utf8Name() { return UTF8TextEncoding(); }

}  // namespace

BomDetection DetectBom(TextRange data, const IANANamedTextEncoding& defaultEncoding) {
  static const struct {
    const char* bytes;
    std::size_t length;
    const char* name;
  } kMarks[] = {
      {"\xEF\xBB\xBF", 3, "UTF-8"},
      {"\xFF\xFE\x00\x00", 4, "UTF-32LE"},  // before UTF-16LE, whose mark begins it
      {"\x00\x00\xFE\xFF", 4, "UTF-32BE"},
      {"\xFF\xFE", 2, "UTF-16LE"},
      {"\xFE\xFF", 2, "UTF-16BE"},
  };
  for (const auto& m : kMarks) {
    // Marks are tried in table order, and data shorter than a mark skips it, so a two-byte input
    // can still match a two-byte mark.
    if (data.size() >= m.length && std::memcmp(data.begin(), m.bytes, m.length) == 0) {
      return BomDetection{IANANamedTextEncoding(CStringRange(m.name)), TextRange(data.begin() + m.length, data.end())};
    }
  }
  return BomDetection{defaultEncoding, data};
}

AutoUString<UTF8> ReadTextFile(const FileLocation& location, const IANANamedTextEncoding& defaultEncoding) {
  FileReadingPath path(location);
  char buffer[kTextFileBlock];
  IANANamedTextEncoding encoding = defaultEncoding;
  std::string bytes;
  bool first = true;
  for (FileReadingLoop loop(buffer, buffer + sizeof buffer, path, 0); loop.Remaining() > 0; loop.Advance()) {
    TextRange piece = loop.Data();
    // Only the first block delivered is checked for a mark, and the mark's bytes are dropped
    // before appending.
    if (first) {
      const BomDetection bom = DetectBom(piece, defaultEncoding);
      encoding = bom.encoding;
      piece = bom.data;
      first = false;
    }
    // Capacity at least doubles, with a floor of 64, so many blocks cost few reallocations.
    if (bytes.capacity() < bytes.size() + piece.size()) {
      bytes.reserve(std::max({bytes.capacity() * 2, bytes.size() + piece.size(), std::size_t{64}}));
    }
    bytes.append(piece.begin(), piece.size());
  }
  path.Close();
  // An empty file, or one holding only a mark, gives an empty string without calling the
  // converter.
  if (bytes.empty()) return AutoUString<UTF8>();
  AutoUString<IANANamedTextEncoding> text;
  const CharacterSetResult result = ConvertNamedEncoding(EncodedTextRange(encoding, StringRange(bytes)), Utf8Name(), text);
  if (!result.IsSuccess()) throw result;
  return AutoUString<UTF8>(text.Range_());
}

namespace {

// The whole of an open file, which it then closes.
std::string ReadOpenFileToStdString(FileReadingPath& path) {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(path.Size()));
  char buffer[kTextFileBlock];
  for (FileReadingLoop loop(buffer, buffer + sizeof buffer, path, 0); loop.Remaining() > 0; loop.Advance()) {
    bytes.append(loop.Data().begin(), loop.Data().size());
  }
  path.Close();
  return bytes;
}

}  // namespace

std::string ReadFileToStdString(const FileLocation& location) {
  FileReadingPath path(location);
  return ReadOpenFileToStdString(path);
}

std::string ReadRegularFileToStdString(const FileLocation& location, std::uint64_t limit) {
  FileReadingPath path(location, FileReadingPath::OnlyRegular{});
  // The size is checked before any read, and a file exactly at the limit is still read.
  if (path.Size() > limit) throw FileIOError(location, 223);
  return ReadOpenFileToStdString(path);
}

void ReplaceFileBytes(TextRange bytes, const FileLocation& location) {
  // A folder under the name is never replaced: the rename would only fail, however often retried.
  const std::uint32_t attributes = GetFileAttributesOf(location);
  // The mask keeps the reparse-point bit, so only a folder that is not a reparse point is refused.
  // A name that does not exist passes.
  if (attributes != kInvalidFileAttributes &&
      (attributes & (kFileAttributeDirectory | kFileAttributeReparsePoint)) == kFileAttributeDirectory)
    throw DirectoryFoundError(location, 0);
  // If Write throws, the writer's destructor discards the temporary file and the target stays as
  // it was.
  FileReplacingWriter writer(location);
  FileWriter(writer.File(), 0).Write(bytes);
  writer.Commit(location);
}

void WriteFileBytes(TextRange bytes, const FileLocation& location) {
  FileWritingPath path(location, FileWritingPath::Way::OpenTruncate);
  FileWriter(path, 0).Write(bytes);
  path.Close();
}

FileLineLoop::FileLineLoop(char* bufferBegin, char* bufferEnd, FileReadingPath& file, std::uint64_t start,
                           const IANANamedTextEncoding& defaultEncoding, bool lenient)
    : buffer_(bufferBegin), bufferEnd_(bufferEnd), reader_(file, start), dataEnd_(bufferBegin), lenient_(lenient) {
  // Up to four bytes are read, the longest mark DetectBom knows, and then the reader is remade
  // past the mark. A UTF-8 mark gives start + 3; no mark gives start itself.
  char head[4];
  OutputRange window(head, sizeof head);
  reader_.Read(window);
  const BomDetection bom = DetectBom(window.Written(), defaultEncoding);
  encoding_ = bom.encoding;
  piece_.encoding = encoding_;
  terminator_.encoding = encoding_;
  reader_ = FileReader(file, start + static_cast<std::uint64_t>(bom.data.begin() - head));

  ICUConverter& converter = ConverterFor(encoding_, false);
  unit_ = converter.MinCharSize() > 0 ? static_cast<std::size_t>(converter.MinCharSize()) : 1;
  needsBoundaryCheck_ = !converter.IsSingleByte();
  // Capacity is cut to whole units: a 4097-byte buffer with 2-byte units uses 4096 bytes.
  const std::size_t capacity = static_cast<std::size_t>(bufferEnd - bufferBegin) / unit_ * unit_;
  // The loop needs room for one character unit and the unit that may end its line.
  if (capacity < 2 * unit_) throw ExpectedFileEncodingMismatch(encoding_);
  bufferEnd_ = buffer_ + capacity;
  Refill(buffer_);

  // CR and LF are held in the file's encoding, so line ends are found by comparing raw bytes
  // without converting the buffer.
  cr_ = TranscodeHelper(encoding_, EncodedTextRange(Utf8Name(), LiteralRange("\r"))).Str();
  lf_ = TranscodeHelper(encoding_, EncodedTextRange(Utf8Name(), LiteralRange("\n"))).Str();
  FindFirstPiece();
}

FileLineLoop::~FileLineLoop() = default;

ICUConverter& FileLineLoop::ConverterFor(const IANANamedTextEncoding& encoding, bool checking) {
  // Converters are cached per mode and encoding. Checking converters always stop on invalid input;
  // only lenient non-checking ones substitute.
  std::string key(checking ? "c:" : lenient_ ? "l:" : "s:");
  key += encoding.CanonicalName();
  auto& slot = converters_[key];
  if (!slot) {
    const bool substitute = lenient_ && !checking;
    slot = std::make_unique<ICUConverter>(encoding.Name(), substitute ? kInvalidCharacterSubstitute : kInvalidCharacterStop,
                                          !substitute);
  }
  return *slot;
}

AutoUString<IANANamedTextEncoding> FileLineLoop::TranscodeHelper(const IANANamedTextEncoding& target,
                                                                  const EncodedTextRange& piece) {
  AutoUString<IANANamedTextEncoding> out;
  if (lenient_) {
    // A lenient loop returns bytes already in the target encoding as they are, unchecked, and
    // discards a conversion's result.
    if (piece.encoding == target) return AutoUString<IANANamedTextEncoding>(target, piece.Range());
    (void)ConverterFor(piece.encoding, false).ConvertTo(piece, ConverterFor(target, false), out);
    out.SetEncoding(target);
    return out;
  }
  CharacterSetResult result;
  if (piece.encoding == target) {
    if (target == Utf8Name()) {
      // Converting UTF-8 to itself is a check; done directly, it costs no converters per line.
      result = ValidateUtf8(piece.Range());
      if (result.IsSuccess()) out = AutoUString<IANANamedTextEncoding>(target, piece.Range());
    } else {
      result = ConvertNamedEncoding(piece, target, out);
    }
  } else {
    result = ConverterFor(piece.encoding, false).ConvertTo(piece, ConverterFor(target, false), out);
  }
  if (!result.IsSuccess()) {
    result.SetContext("FileLineLoop::TranscodeHelper");
    throw result;
  }
  out.SetEncoding(target);
  return out;
}

bool FileLineLoop::AtEnd() const { return (final_ || reader_.AtEnd()) && piece_.begin == dataEnd_; }

bool FileLineLoop::IsLineEndUnit(const char* p) const {
  // A unit not wholly inside the data is never a line end. A CR or LF whose encoding is not
  // exactly one unit long never matches.
  if (p + unit_ > dataEnd_) return false;
  return (cr_.size() == unit_ && std::memcmp(p, cr_.data(), unit_) == 0) ||
         (lf_.size() == unit_ && std::memcmp(p, lf_.data(), unit_) == 0);
}

const char* FileLineLoop::FindLineEnd(const char* from) const {
  // With one-byte units the scan is a plain byte search. Otherwise only unit-aligned positions are
  // compared, so a match straddling two units is never taken.
  if (unit_ == 1 && cr_.size() == 1 && lf_.size() == 1) {
    const char cr = cr_[0];
    const char lf = lf_[0];
    for (const char* p = from; p < dataEnd_; ++p) {
      if (*p == cr || *p == lf) return p;
    }
    return dataEnd_;
  }
  for (const char* p = from; p + unit_ <= dataEnd_; p += unit_) {
    if (IsLineEndUnit(p)) return p;
  }
  return dataEnd_;
}

TextRange FileLineLoop::TerminatorAt(const char* p) const {
  // With fewer than two units left no partner can be seen, so the terminator is one unit.
  if (p + 2 * unit_ > dataEnd_) return TextRange(p, p + unit_);
  const auto is = [&](const char* at, const std::string& what) {
    return what.size() == unit_ && std::memcmp(at, what.data(), unit_) == 0;
  };
  // CR LF and LF CR each form one terminator. CR CR or LF LF are two terminators, ending an empty
  // line between them.
  if ((is(p, cr_) && is(p + unit_, lf_)) || (is(p, lf_) && is(p + unit_, cr_))) return TextRange(p, p + 2 * unit_);
  return TextRange(p, p + unit_);
}

void FileLineLoop::SetPiece(const char* begin, const char* end) {
  piece_.begin = begin;
  piece_.end = end;
}

void FileLineLoop::SetTerminator(const char* begin, const char* end) {
  terminator_.begin = begin;
  terminator_.end = end;
}

void FileLineLoop::Refill(const char* keepFrom) {
  // For example, 10 unconsumed bytes at keepFrom move to the front and reads fill the rest. A read
  // yielding nothing means end of file and stops early.
  const std::size_t keep = static_cast<std::size_t>(dataEnd_ - keepFrom);
  if (keep != 0 && keepFrom != buffer_) std::memmove(buffer_, keepFrom, keep);
  dataEnd_ = buffer_ + keep;
  while (dataEnd_ < bufferEnd_) {
    OutputRange window(dataEnd_, bufferEnd_);
    reader_.Read(window);
    if (window.WrittenSize() == 0) break;
    dataEnd_ = window.cursor;
  }
}

void FileLineLoop::FindFirstPiece() {
  const char* p = FindLineEnd(buffer_);
  SetPiece(buffer_, p);
  shortened_ = false;
  // A line end before the last unit leaves room to see its partner. A p at dataEnd_ means the data
  // stops short of the buffer, which happens only at end of file, so the last line gets an empty
  // terminator.
  if (p < bufferEnd_ - unit_) {
    if (p >= dataEnd_) {
      SetTerminator(dataEnd_, dataEnd_);
    } else {
      const TextRange t = TerminatorAt(p);
      SetTerminator(t.begin(), t.end());
    }
    return;
  }
  // The line end is the buffer's last unit (its partner may follow) or the line fills the buffer:
  // deliver what holds whole characters and keep the rest for the next refill.
  const char* end = LastCompleteCharacterEnd(buffer_, p);
  SetPiece(buffer_, end);
  SetTerminator(end, end);
  shortened_ = true;
}

void FileLineLoop::Next() {
  const char* lastUnit = bufferEnd_ - unit_;
  // The previous piece stopped just before a line end sitting in the buffer's last unit. That unit
  // is kept and the buffer refilled, and an empty piece is delivered whose terminator is now found
  // with its partner visible.
  if (piece_.begin == buffer_ && piece_.end == lastUnit && dataEnd_ == bufferEnd_ &&
      terminator_.begin == terminator_.end && IsLineEndUnit(lastUnit)) {
    Refill(lastUnit);
    SetPiece(buffer_, buffer_);
    shortened_ = false;
    const TextRange t = TerminatorAt(buffer_);
    SetTerminator(t.begin(), t.end());
    return;
  }
  const char* from = terminator_.end;
  const char* p = FindLineEnd(from);
  if (p < dataEnd_) {
    // A line end in the last unit could lose its partner, so the line is moved to the front and
    // searched again.
    if (p < lastUnit) {
      SetPiece(from, p);
      shortened_ = false;
      const TextRange t = TerminatorAt(p);
      SetTerminator(t.begin(), t.end());
    } else {
      Refill(from);
      FindFirstPiece();
    }
    return;
  }
  if (dataEnd_ < bufferEnd_) {
    // With no line end and a buffer not full, the rest is the file's last line. A further Next
    // yields an empty piece at dataEnd_, which makes AtEnd true.
    final_ = true;
    SetPiece(from, dataEnd_);
    SetTerminator(dataEnd_, dataEnd_);
    shortened_ = false;
    return;
  }
  // A full buffer with no line end keeps the unread part of the line and refills, so a long line
  // arrives in several pieces.
  Refill(shortened_ ? piece_.end : from);
  FindFirstPiece();
}

const char* FileLineLoop::LastCompleteCharacterEnd(const char* begin, const char* end) {
  // Encodings whose converter is single-byte never split a character.
  if (!needsBoundaryCheck_) return end;
  if (encoding_ == Utf8Name() || ConverterFor(encoding_, true).IsUtf8()) {
    // Scanning back, an ASCII byte ends a character, and a lead byte counts only if its whole
    // sequence fits. Continuation bytes give length 0 and the scan goes on. For 'a', E2, 82 at the
    // end, E2 needs 3 bytes but has 2, so the end falls after 'a'; for C3, A9 the end stays.
    for (const char* p = end; p > begin;) {
      --p;
      const unsigned char b = static_cast<unsigned char>(*p);
      if (b < 128) return p + 1;
      std::size_t length = 0;
      if (b >= 194 && b <= 223) {
        length = 2;
      } else if (b >= 224 && b <= 239) {
        length = 3;
      } else if (b >= 240 && b <= 244) {
        length = 4;
      }
      if (length != 0 && static_cast<std::size_t>(end - p) >= length) return p + length;
    }
    throw ExpectedFileEncodingMismatch(encoding_);
  }
  ICUConverter& checker = ConverterFor(encoding_, true);
  // Otherwise the end moves back one byte at a time until the checking converter accepts the whole
  // prefix. Any error other than a cut, illegal or invalid character stops the search at once.
  for (const char* e = end; e > begin; --e) {
    AutoUString<UTF16> scratch;
    const CharacterSetResult r = checker.ToUtf16(TextRange(begin, e), scratch);
    if (r.IsSuccess()) return e;
    const std::int32_t code = r.IcuCode();
    if (code != kIcuTruncatedCharFound && code != kIcuIllegalCharFound && code != kIcuInvalidCharFound) break;
  }
  throw ExpectedFileEncodingMismatch(encoding_);
}

namespace {

// The retry reporter of a replacing writer, which reports nothing.
FileRetryLog& SilentRetryLog() {
  static FileRetryLog log;
  return log;
}

}  // namespace

FileReplacingWriter::FileReplacingWriter(const FileLocation& near, TextRange prefix) {
  // The file made is kept open: its name, in a folder others may write, is never opened again.
  file_.CreateTemporaryNear(near, prefix);
}

FileReplacingWriter::FileReplacingWriter() {
  const FileLocation folder = GetTemporaryFolder();
  CreateDirectoryTree(folder);
  file_.CreateTemporaryNear(folder, LiteralRange("morvex"));
}

FileReplacingWriter::~FileReplacingWriter() {
  // This runs on any exit without Commit, including an exception thrown while writing.
  if (!committed_) file_.DiscardCreated();
}

void FileReplacingWriter::Commit(const FileLocation& target) {
  file_.CommitTo(target, true, &SilentRetryLog());
  // The flag is set only after CommitTo returns, so a failed commit still discards the temporary
  // file.
  committed_ = true;
}
