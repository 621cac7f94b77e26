#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "platform/FileAccess.h"
#include "platform/FileLocation.h"
#include "text/CharacterSets.h"

// The encoding that a byte-order mark names and the data after the mark; the default encoding and
// the whole data when the data starts with none.
struct BomDetection {
  IANANamedTextEncoding encoding;
  TextRange data;
};
BomDetection DetectBom(TextRange data, const IANANamedTextEncoding& defaultEncoding);

// The whole file as UTF-8, its encoding taken from its byte-order mark or else the default.
// Invalid text raises the CharacterSetResult of the conversion.
AutoUString<UTF8> ReadTextFile(const FileLocation& location, const IANANamedTextEncoding& defaultEncoding);
// The whole file's bytes, unconverted.
std::string ReadFileToStdString(const FileLocation& location);
// The same of a regular file only, opened as FileReadingPath::OpenRegular opens it: never through a
// link, never blocking. A file larger than `limit` bytes raises FileIOError with code 223 (the file
// is too large) before anything is read.
std::string ReadRegularFileToStdString(const FileLocation& location, std::uint64_t limit);
// Creates or truncates the file and writes the bytes from offset 0.
void WriteFileBytes(TextRange bytes, const FileLocation& location);
// Writes the bytes into a new file of a name only this process uses, beside the location, that then
// takes the location's name in one rename: whatever the name held (a file, a symbolic link, a file
// another user made there) is replaced as an entry, never written through or in place. A folder
// under the name raises DirectoryFoundError at once, before anything is written.
void ReplaceFileBytes(TextRange bytes, const FileLocation& location);

// A full buffer of a line loop holds no complete character of the file's encoding.
class ExpectedFileEncodingMismatch : public std::exception {
 public:
  explicit ExpectedFileEncodingMismatch(const IANANamedTextEncoding& encoding) : encoding_(encoding) {}
  const char* what() const noexcept override { return "ExpectedFileEncodingMismatch"; }
  const IANANamedTextEncoding& Encoding() const { return encoding_; }

 private:
  IANANamedTextEncoding encoding_;
};

// Yields the lines of a text file of any supported encoding in pieces that fit the caller's
// buffer: while not AtEnd, add Piece() (converted with TranscodeHelper) to the current line; a
// non-empty Terminator() ends the line; Next. Text left after the loop is the last line. CR LF,
// LF CR, CR and LF each end a line, also when a pair straddles a refill of the buffer; a
// character cut by the buffer's end arrives whole in the next piece.
class FileLineLoop {
 public:
  FileLineLoop(char* bufferBegin, char* bufferEnd, FileReadingPath& file, std::uint64_t start,
               const IANANamedTextEncoding& defaultEncoding, bool lenient);
  FileLineLoop(const FileLineLoop&) = delete;
  FileLineLoop& operator=(const FileLineLoop&) = delete;
  ~FileLineLoop();

  bool AtEnd() const;
  const EncodedTextRange& Piece() const { return piece_; }
  const EncodedTextRange& Terminator() const { return terminator_; }
  const IANANamedTextEncoding& FileEncoding() const { return encoding_; }
  void Next();

  // Converts a piece to the target encoding: a lenient loop ignores conversion errors, a strict
  // one raises the CharacterSetResult with the context "FileLineLoop::TranscodeHelper".
  AutoUString<IANANamedTextEncoding> TranscodeHelper(const IANANamedTextEncoding& target, const EncodedTextRange& piece);

 private:
  const char* FindLineEnd(const char* from) const;
  TextRange TerminatorAt(const char* p) const;
  bool IsLineEndUnit(const char* p) const;
  void SetPiece(const char* begin, const char* end);
  void SetTerminator(const char* begin, const char* end);
  void Refill(const char* keepFrom);
  void FindFirstPiece();
  const char* LastCompleteCharacterEnd(const char* begin, const char* end);
  ICUConverter& ConverterFor(const IANANamedTextEncoding& encoding, bool checking);

  char* buffer_;
  char* bufferEnd_;  // a whole number of units from buffer_
  FileReader reader_;
  char* dataEnd_;
  EncodedTextRange piece_;
  EncodedTextRange terminator_;
  IANANamedTextEncoding encoding_;
  std::size_t unit_ = 1;
  bool needsBoundaryCheck_ = false;
  std::string cr_;
  std::string lf_;
  bool final_ = false;
  bool lenient_;
  bool shortened_ = false;
  std::map<std::string, std::unique_ptr<ICUConverter>> converters_;
};

// Writes into a temporary file that replaces the target only on Commit; without Commit the
// temporary file is deleted and the target never changes.
class FileReplacingWriter {
 public:
  // Near a folder, or in the folder of a given file; the temporary file's name begins with the
  // first three bytes of the prefix.
  explicit FileReplacingWriter(const FileLocation& near, TextRange prefix = LiteralRange("morvex"));
  // In the system's temporary folder.
  FileReplacingWriter();
  FileReplacingWriter(const FileReplacingWriter&) = delete;
  FileReplacingWriter& operator=(const FileReplacingWriter&) = delete;
  ~FileReplacingWriter();

  FileWritingPath& File() { return file_; }
  const FileLocation& TemporaryLocation() const { return file_.Location(); }
  void Commit(const FileLocation& target);

 private:
  FileWritingPath file_;
  bool committed_ = false;
};
