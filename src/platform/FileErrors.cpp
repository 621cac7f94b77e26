/*
 * Turns failures of file calls into typed exceptions and gives them readable text. FileIOError
 * keeps its code and up to two location texts in a heap-held Detail, and Text() or what() rebuilds
 * the message into that Detail on each call. FileErrorClassName rethrows the exception being
 * handled to name its class. Each Map*Error function sorts a code into a FileCodeGroup, looks up
 * the kind for its own column of kFileErrorMaps and throws that kind for the location, or returns
 * when the kind is None.
 */
#include "platform/FileErrors.h"

#include <exception>
#include <string>

#include "foundation/Format.h"
#include "platform/FileLocation.h"
#include "text/AnsiText.h"

// `message` and `whatText` are the buffers behind the range from Text() and the pointer from
// what(). Each call overwrites them, so an earlier result stays valid only until the next call or
// until the error is destroyed.
struct FileIOError::Detail {
  std::uint32_t code = 0;
  std::string first;
  std::string second;
  std::string message;
  std::string whatText;
};

FileIOError::FileIOError() : detail_(std::make_unique<Detail>()) {}

FileIOError::FileIOError(std::uint32_t code) : FileIOError() { detail_->code = code; }

FileIOError::FileIOError(const FileLocation& location, std::uint32_t code) : FileIOError(code) {
  detail_->first = location.View();
}

FileIOError::FileIOError(const FileLocation& first, const FileLocation& second, std::uint32_t code)
    : FileIOError(first, code) {
  detail_->second = second.View();
}

// Only the code and the locations are copied. Each copy gets its own Detail, so copies never share
// the message buffers, and those buffers start empty because Text() and what() build them again.
FileIOError::FileIOError(const FileIOError& other)
    : DebuggableException(other), detail_(std::make_unique<Detail>()) {
  detail_->code = other.detail_->code;
  detail_->first = other.detail_->first;
  detail_->second = other.detail_->second;
}

FileIOError& FileIOError::operator=(const FileIOError& other) {
  if (this != &other) {
    DebuggableException::operator=(other);
    // The new Detail is filled completely before it replaces the old one, so a failed allocation
    // or string copy leaves `*this` unchanged.
    auto fresh = std::make_unique<Detail>();
    fresh->code = other.detail_->code;
    fresh->first = other.detail_->first;
    fresh->second = other.detail_->second;
    detail_ = std::move(fresh);
  }
  return *this;
}

FileIOError::~FileIOError() = default;

std::uint32_t FileIOError::Code() const { return detail_->code; }
TextRange FileIOError::FirstLocation() const { return StringRange(detail_->first); }
TextRange FileIOError::SecondLocation() const { return StringRange(detail_->second); }

// Example: with code 0 and first location "a/b", the text is File error "<type name>" on "a/b",
// with no system part. Any exception while building falls back to the bare type name, so Text()
// never raises.
TextRange FileIOError::Text() const {
  try {
    std::string s = "File error \"";
    s += TypeNameText();
    s += '"';
    if (!detail_->first.empty()) s += " on \"" + detail_->first + '"';
    if (!detail_->second.empty()) s += " and \"" + detail_->second + '"';
    // Code 0 means the failure has no system code, so no Windows message is added.
    if (detail_->code != 0) {
      const AutoUString<UTF8> windows = FormatWindowsError(detail_->code);
      s += " : \"";
      s.append(windows.View());
      s += '"';
    }
    // The text is kept in Detail because the returned range must outlive the local string.
    detail_->message = std::move(s);
    return StringRange(detail_->message);
  } catch (...) {
    return CStringRange(TypeNameText());
  }
}

// The text is converted with AnsiFromUtf8 and stored so the returned pointer stays valid after the
// call. Any failure falls back to the type name, as `noexcept` requires.
const char* FileIOError::what() const noexcept {
  try {
    detail_->whatText = AnsiFromUtf8(Text());
    return detail_->whatText.c_str();
  } catch (...) {
    return TypeNameText();
  }
}

// Code 0 keeps the base class from adding a system message. Example: location "out/x" with found
// "a symbolic link" gives "out/x holds a symbolic link, not the file the tool wrote there: ...".
// This text comes from the overriding Text().
FileSwappedError::FileSwappedError(const FileLocation& location, TextRange found) : FileIOError(location, 0) {
  text_ = std::string(location.View()) + " holds " + found.Str() +
          ", not the file the tool wrote there: another user or program changed that name while the file was "
          "written.";
}

TextRange FileSwappedError::Text() const { return StringRange(text_); }

// `throw;` rethrows the exception currently being handled, and outside a handler the language
// calls std::terminate. FileSwappedError and the other derived classes are caught before
// FileIOError, so the most specific name wins. Exceptions matched by no clause leave the function
// unchanged.
TextRange FileErrorClassName() {
  try {
    throw;
  } catch (const BadFileNameError&) {
    return LiteralRange("BadFileNameError");
  } catch (const DirectoryFoundError&) {
    return LiteralRange("DirectoryFoundError");
  } catch (const DirectoryNotFoundError&) {
    return LiteralRange("DirectoryNotFoundError");
  } catch (const DiskFullError&) {
    return LiteralRange("DiskFullError");
  } catch (const EndOfFileError&) {
    return LiteralRange("EndOfFileError");
  } catch (const FileBusyError&) {
    return LiteralRange("FileBusyError");
  } catch (const FileCopyError&) {
    return LiteralRange("FileCopyError");
  } catch (const FileFoundError&) {
    return LiteralRange("FileFoundError");
  } catch (const FileLockError&) {
    return LiteralRange("FileLockError");
  } catch (const FileMoveError&) {
    return LiteralRange("FileMoveError");
  } catch (const FileNotFoundError&) {
    return LiteralRange("FileNotFoundError");
  } catch (const FilePermissionError&) {
    return LiteralRange("FilePermissionError");
  } catch (const FileSwappedError&) {
    return LiteralRange("FileSwappedError");
  } catch (const FileSeekError&) {
    return LiteralRange("FileSeekError");
  } catch (const FormatError&) {
    return LiteralRange("FormatError");
  } catch (const FileIOError&) {
    return LiteralRange("FileIOError");
  }
}

namespace {

// Groups of Windows error codes that the five maps treat alike.
enum class FileCodeGroup { None, NotFound, PathNotFound, Denied, Exists, Sharing, Lock, Seek, Eof, Full, Other };

// A code not listed here falls into Other, which every column maps to FileIOError. Code 0 falls
// into None, which every column maps to no throw.
FileCodeGroup GroupOfFileCode(std::uint32_t code) {
  switch (code) {
    case 0: return FileCodeGroup::None;
    case 2: case 6: case 18: case 107: return FileCodeGroup::NotFound;
    case 3: case 15: case 17: case 34: case 52: case 53: case 55: case 67: case 70: case 85: case 111:
    case 123: case 124: case 125: case 144: case 154: case 161: case 206: case 208: case 267:
      return FileCodeGroup::PathNotFound;
    case 5: case 12: case 19: case 29: case 54: case 58: case 64: case 65: case 71: case 82: case 86:
    case 170: case 999:
      return FileCodeGroup::Denied;
    case 80: case 183: return FileCodeGroup::Exists;
    case 32: return FileCodeGroup::Sharing;
    case 33: case 108: case 167: return FileCodeGroup::Lock;
    case 24: case 25: case 27: case 30: case 131: case 132: return FileCodeGroup::Seek;
    case 38: return FileCodeGroup::Eof;
    case 39: case 112: return FileCodeGroup::Full;
    default: return FileCodeGroup::Other;
  }
}

// One value per exception class that RaiseMappedFileError can throw, plus None for "return
// normally".
enum class FileErrorKind { None, IO, NotFound, DirNotFound, Permission, Found, Lock, Seek, Eof, Full };

// Columns: open, file system, flush, write, read; rows in the order of FileCodeGroup.
constexpr FileErrorKind kFileErrorMaps[][5] = {
    /* None */ {FileErrorKind::None, FileErrorKind::None, FileErrorKind::None, FileErrorKind::None, FileErrorKind::None},
    /* NotFound */ {FileErrorKind::NotFound, FileErrorKind::NotFound, FileErrorKind::NotFound, FileErrorKind::IO, FileErrorKind::IO},
    /* PathNotFound */ {FileErrorKind::DirNotFound, FileErrorKind::DirNotFound, FileErrorKind::DirNotFound, FileErrorKind::IO, FileErrorKind::IO},
    /* Denied */ {FileErrorKind::Permission, FileErrorKind::Permission, FileErrorKind::Permission, FileErrorKind::IO, FileErrorKind::Permission},
    /* Exists */ {FileErrorKind::Permission, FileErrorKind::Permission, FileErrorKind::Found, FileErrorKind::IO, FileErrorKind::Permission},
    /* Sharing */ {FileErrorKind::IO, FileErrorKind::IO, FileErrorKind::IO, FileErrorKind::Permission, FileErrorKind::Permission},
    /* Lock */ {FileErrorKind::Lock, FileErrorKind::Lock, FileErrorKind::Lock, FileErrorKind::Permission, FileErrorKind::Lock},
    /* Seek */ {FileErrorKind::IO, FileErrorKind::Seek, FileErrorKind::IO, FileErrorKind::Seek, FileErrorKind::Seek},
    /* Eof */ {FileErrorKind::IO, FileErrorKind::None, FileErrorKind::IO, FileErrorKind::Eof, FileErrorKind::Eof},
    /* Full */ {FileErrorKind::Full, FileErrorKind::Full, FileErrorKind::Full, FileErrorKind::Full, FileErrorKind::IO},
    /* Other */ {FileErrorKind::IO, FileErrorKind::IO, FileErrorKind::IO, FileErrorKind::IO, FileErrorKind::IO},
};

// The row is the numeric value of the group, so FileCodeGroup and the rows of kFileErrorMaps must
// stay in the same order. Example: code 32 falls into Sharing, which gives FilePermissionError in
// the write column (3) but a plain FileIOError in the open column (0). Code 38 in the file-system
// column (1) gives None, so the call returns.
void RaiseMappedFileError(int column, const FileLocation& location, std::uint32_t code) {
  switch (kFileErrorMaps[static_cast<int>(GroupOfFileCode(code))][column]) {
    // The function returns normally only for None; every other kind throws.
    case FileErrorKind::None: return;
    case FileErrorKind::IO: throw FileIOError(location, code);
    case FileErrorKind::NotFound: throw FileNotFoundError(location, code);
    case FileErrorKind::DirNotFound: throw DirectoryNotFoundError(location, code);
    case FileErrorKind::Permission: throw FilePermissionError(location, code);
    case FileErrorKind::Found: throw FileFoundError(location, code);
    case FileErrorKind::Lock: throw FileLockError(location, code);
    case FileErrorKind::Seek: throw FileSeekError(location, code);
    case FileErrorKind::Eof: throw EndOfFileError(location, code);
    case FileErrorKind::Full: throw DiskFullError(location, code);
  }
}

}  // namespace

// Each wrapper fixes one column: 0 open, 1 file system, 2 flush, 3 write, 4 read.
void MapOpenError(const FileLocation& location, std::uint32_t code) { RaiseMappedFileError(0, location, code); }
void MapFileSystemError(const FileLocation& location, std::uint32_t code) { RaiseMappedFileError(1, location, code); }
void MapFlushError(const FileLocation& location, std::uint32_t code) { RaiseMappedFileError(2, location, code); }
void MapWriteError(const FileLocation& location, std::uint32_t code) { RaiseMappedFileError(3, location, code); }
void MapReadError(const FileLocation& location, std::uint32_t code) { RaiseMappedFileError(4, location, code); }
