#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/Exception.h"
#include "text/TextRange.h"

class FileLocation;

// Base of the file errors: a Windows error code (0 when the failure has none) and up to two
// locations. The message is built anew on every Text() or what() call and never raises.
class FileIOError : public DebuggableException {
 public:
  FileIOError();
  explicit FileIOError(std::uint32_t code);
  FileIOError(const FileLocation& location, std::uint32_t code);
  FileIOError(const FileLocation& first, const FileLocation& second, std::uint32_t code);
  FileIOError(const FileIOError& other);
  FileIOError& operator=(const FileIOError& other);
  ~FileIOError() override;

  const char* what() const noexcept override;
  TextRange Text() const override;

  std::uint32_t Code() const;
  TextRange FirstLocation() const;
  TextRange SecondLocation() const;

 private:
  struct Detail;
  std::unique_ptr<Detail> detail_;
};

OSTREL_EXCEPTION(FileNotFoundError, FileIOError);
OSTREL_EXCEPTION(DirectoryNotFoundError, FileIOError);
OSTREL_EXCEPTION(FilePermissionError, FileIOError);
OSTREL_EXCEPTION(FileLockError, FileIOError);
OSTREL_EXCEPTION(DiskFullError, FileIOError);
OSTREL_EXCEPTION(FileSeekError, FileIOError);
OSTREL_EXCEPTION(EndOfFileError, FileIOError);
OSTREL_EXCEPTION(FileFoundError, FileIOError);
OSTREL_EXCEPTION(DirectoryFoundError, FileIOError);
OSTREL_EXCEPTION(FileCopyError, FileIOError);
OSTREL_EXCEPTION(FileMoveError, FileIOError);
OSTREL_EXCEPTION(DirectoryCreateFailed, FileIOError);
OSTREL_EXCEPTION(DirectoryExists, FileIOError);
OSTREL_EXCEPTION(EmptyFileLocationError, FileIOError);
OSTREL_EXCEPTION(InvalidFileLocation, FileIOError);
OSTREL_EXCEPTION(RootHasNoParent, FileIOError);
OSTREL_EXCEPTION(InvalidFileAttrs, FileIOError);
OSTREL_EXCEPTION(FileItemError, FileIOError);
OSTREL_EXCEPTION(FileBusyError, FileIOError);

// A name that was to hold a file the tool has just written holds another entry: another user or
// program changed the name (or the file's temporary name) while the file was written, so what is
// there is not the tool's. The text names the entry and what it holds, in one line.
class FileSwappedError : public FileIOError {
 public:
  // `found`: what the name holds ("a symbolic link", "another file", "nothing", ...).
  FileSwappedError(const FileLocation& location, TextRange found);
  TextRange Text() const override;

 private:
  std::string text_;
};

// Without a message its text is the class name; a caller that knows the name refused may say which.
OSTREL_EXCEPTION(IllegalFileName, ExceptionPL);
class IllegalFileNameReserved : public DebuggableException {};
class BadFileNameError : public DebuggableException {};
class FileLoopUninitialized : public DebuggableException {};
class FileReadingLoopEndOfFileError : public DebuggableException {};

// Called inside an exception handler: the bare class name of the file error being handled.
// Exceptions of other kinds leave the call as they came.
TextRange FileErrorClassName();

// Turn a Windows error code of a file call into a file error for the location; the codes that a
// map leaves alone (always 0) return normally.
void MapOpenError(const FileLocation& location, std::uint32_t code);
void MapFileSystemError(const FileLocation& location, std::uint32_t code);
void MapFlushError(const FileLocation& location, std::uint32_t code);
void MapWriteError(const FileLocation& location, std::uint32_t code);
void MapReadError(const FileLocation& location, std::uint32_t code);
