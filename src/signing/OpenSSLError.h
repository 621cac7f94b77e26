#pragma once

#include <string>

#include "foundation/Exception.h"
#include "text/AutoUString.h"

// Base of the exceptions raised when an OpenSSL call fails; each failing call has its own
// subclass that adds nothing but its type. The text comes from OpenSSL's error queue, which is
// per thread, so it is composed when the exception is made, on the raising thread, and travels
// with copies to other threads.
class OpenSSLError : public DebuggableException {
 public:
  OpenSSLError() noexcept;
  OpenSSLError(const OpenSSLError& other) = default;
  OpenSSLError& operator=(const OpenSSLError& other) = default;
  ~OpenSSLError() override = default;

  // The reasons of the queued OpenSSL errors, oldest first, joined by "; ", then the type-name
  // text in parentheses; the type-name text alone when the queue was empty.
  const char* what() const noexcept override;
  TextRange Text() const override;

 private:
  void Compose() const noexcept;

  mutable std::string composed_;  // the raising thread's queue entries; empty until composed
  mutable bool typeNamePending_ = false;
  mutable AutoUString<UTF8> text_;
};

// OpenSSL's reason string for one error code, or a fallback naming the code.
std::string OpenSSLReasonText(unsigned long code);
