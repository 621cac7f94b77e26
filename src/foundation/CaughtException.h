#pragma once

#include <exception>
#include <memory>
#include <typeinfo>
#include <vector>

#include "foundation/Exception.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

// An exception captured inside a catch handler, usually to be raised again on another thread.
// The holder owns a copy of the exception and hands out further copies, never the original.
class CaughtException {
 public:
  virtual ~CaughtException() = default;
  // Raises a new copy of the held exception; the holder keeps its own, so it may be asked again.
  [[noreturn]] virtual void Rethrow() const = 0;
  virtual const char* what() const noexcept = 0;
  virtual TextRange Text() const = 0;
  // The class of the held copy, which may be a base of the class that was raised.
  virtual const std::type_info& HeldType() const noexcept = 0;
};

template <class T>
class CaughtExceptionOfType : public CaughtException {
 public:
  explicit CaughtExceptionOfType(const T& caught) : held_(caught) {}

  [[noreturn]] void Rethrow() const override { throw T(held_); }
  const char* what() const noexcept override { return held_.what(); }
  TextRange Text() const override { return held_.Text(); }
  const std::type_info& HeldType() const noexcept override { return typeid(T); }
  const T& Held() const { return held_; }

 private:
  T held_;
};

// A standard-library exception can only be copied by its text: it travels as a
// CopiedStdException whose message is its what() text, converted from the ANSI code page.
template <>
class CaughtExceptionOfType<std::exception> : public CaughtException {
 public:
  explicit CaughtExceptionOfType(const std::exception& caught);

  [[noreturn]] void Rethrow() const override;
  const char* what() const noexcept override { return held_.what(); }
  TextRange Text() const override { return held_.Text(); }
  const std::type_info& HeldType() const noexcept override { return typeid(CopiedStdException); }
  const CopiedStdException& Held() const { return held_; }

 private:
  CopiedStdException held_;
};

// A catcher re-raises the exception being handled and, when it is a T, returns a holder of a copy
// of its T part. Any other exception (or a failing copy) leaves the catcher.
using ExceptionCatcher = std::unique_ptr<CaughtException> (*)();

template <class T>
std::unique_ptr<CaughtException> CatchCurrentExceptionAs() {
  try {
    throw;
  } catch (const T& caught) {
    return std::make_unique<CaughtExceptionOfType<T>>(caught);
  }
}

// The process-wide list of catchers, in registration order, tried newest first.
class ExceptionCatcherList {
 public:
  static ExceptionCatcherList& Instance();

  // Appends the catcher unless it is already listed; a repeated registration keeps the first place.
  void Register(ExceptionCatcher catcher);
  // Only inside a catch handler. Never null; ExceptionCannotBeCopied when no catcher knows the type.
  std::unique_ptr<CaughtException> Capture();
  std::vector<ExceptionCatcher> Catchers() const;

  struct Impl;

 private:
  ExceptionCatcherList();
  Impl* impl_;
};

void RegisterExceptionCatcher(ExceptionCatcher catcher);

// Makes T (and std::exception before it) capturable. Runs once per process for each T, however many
// places ask, so the first registration fixes the catcher's place in the list.
template <class T>
void RegisterExceptionType() {
  static const bool registered = [] {
    RegisterExceptionCatcher(&CatchCurrentExceptionAs<std::exception>);
    RegisterExceptionCatcher(&CatchCurrentExceptionAs<T>);
    return true;
  }();
  (void)registered;
}

// Only inside a catch handler: a holder of a copy of the exception being handled, sliced to its
// newest-registered catcher's class.
std::unique_ptr<CaughtException> CaptureCurrentException();
