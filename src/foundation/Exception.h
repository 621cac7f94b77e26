#pragma once

#include <exception>
#include <string>

#include "text/AutoUString.h"
#include "text/TextRange.h"

namespace WindowsPlatform {
// An empty second base of every exception class of the system.
struct ExceptionDebuggingInfo {};
}  // namespace WindowsPlatform

// Text naming the dynamic class of an exception: "class", a blank and the qualified class name.
// The text lives as long as the process.
const char* ExceptionTypeNameText(const std::type_info& type);

// Base of every exception class of the system. Without a message its text is the type-name text.
class DebuggableException : public std::exception, public WindowsPlatform::ExceptionDebuggingInfo {
 public:
  DebuggableException() = default;
  DebuggableException(const DebuggableException&) = default;
  DebuggableException& operator=(const DebuggableException&) = default;
  ~DebuggableException() override = default;

  const char* what() const noexcept override;
  virtual TextRange Text() const;

  const char* TypeNameText() const noexcept;
};

// An exception with a UTF-8 message; what() gives it in the ANSI code page.
class ExceptionPL : public DebuggableException {
 public:
  ExceptionPL() = default;
  explicit ExceptionPL(TextRange message);
  // A NUL-terminated text in the ANSI code page; a null pointer gives an empty message.
  explicit ExceptionPL(const char* ansiText);
  explicit ExceptionPL(const AutoUString<UTF8>& message) : ExceptionPL(message.Range_()) {}
  ExceptionPL(const ExceptionPL& other) : DebuggableException(other), message_(other.message_) {}
  ExceptionPL& operator=(const ExceptionPL& other) {
    message_ = other.message_;
    whatCache_.clear();
    return *this;
  }
  ~ExceptionPL() override = default;

  const char* what() const noexcept override;
  TextRange Text() const override;
  const AutoUString<UTF8>& Message() const { return message_; }

 private:
  AutoUString<UTF8> message_;
  mutable std::string whatCache_;
};

// A marker base of failures that never produce a crash report.
class NonDumpableException {
 public:
  virtual ~NonDumpableException() = default;
};

// The text of a standard-library exception captured on another thread.
class CopiedStdException : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};

// Stands for a captured exception of a kind that the capture does not know.
class ExceptionCannotBeCopied : public DebuggableException {};

class NonDumpableDebuggableException : public DebuggableException, public NonDumpableException {};

// The data that is read is not in the expected format.
class FormatError : public DebuggableException {};
class FileStartingBytesNotRecognized : public FormatError {};

// Written past the end of a fixed output buffer.
class DataOverflow : public DebuggableException {};

// Declares an exception class that adds nothing to its base but its name: bare when the base is
// bare, with a message when the base carries one.
#define OSTREL_EXCEPTION(Name, Base) \
  class Name : public Base {         \
   public:                           \
    using Base::Base;                \
  }
