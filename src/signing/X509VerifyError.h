#pragma once

#include <cstdint>

#include "foundation/Exception.h"

// A failed chain verification. Stands itself for every verification code without a class of its own;
// its text is the type name.
class X509VerifyGenericError : public DebuggableException {
 public:
  explicit X509VerifyGenericError(std::int32_t code) : code_(code) {}
  std::int32_t Code() const { return code_; }

 private:
  std::int32_t code_;
};

// One class per verification code that callers may want to tell apart.
template <int code>
class X509VerifyError : public X509VerifyGenericError {
 public:
  X509VerifyError() : X509VerifyGenericError(code) {}
};

// Raises X509VerifyError<code> when the code has a class, else X509VerifyGenericError with the code.
[[noreturn]] void ThrowX509VerifyError(std::int32_t code);
