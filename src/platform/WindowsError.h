#pragma once

#include <cstdint>
#include <string>

#include "foundation/Exception.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

namespace Windows {

// The module whose message table holds a code's text; null for the system's own messages.
using ModuleHandle = const void*;

// A failed system call, by its Windows error code (a system error number or an HRESULT).
class Error : public DebuggableException {
 public:
  explicit Error(std::uint32_t code, ModuleHandle module = nullptr) noexcept : code_(code), module_(module) {}
  // Copies start with empty caches.
  Error(const Error& other) noexcept : DebuggableException(other), code_(other.code_), module_(other.module_) {}
  Error& operator=(const Error& other) noexcept {
    code_ = other.code_;
    module_ = other.module_;
    text_.Clear();
    narrow_.clear();
    return *this;
  }
  ~Error() override = default;

  // "Windows Error 0x{err}: {msg}", built on first use; the type-name text if that fails.
  TextRange Text() const override;
  const char* what() const noexcept override;

  std::uint32_t Code() const { return code_; }
  ModuleHandle Module() const { return module_; }

 private:
  std::uint32_t code_;
  ModuleHandle module_;
  mutable AutoUString<UTF8> text_;
  mutable std::string narrow_;
};

}  // namespace Windows

// The message for a Windows error code, without surrounding white space; "unknown error 0x"
// and the code in hexadecimal when there is none. Linux has no message tables: the platform layer
// keeps its own texts for the codes it produces, and codes it made from an unmapped errno read as
// that errno's system text. The module and flags select nothing here.
AutoUString<UTF8> WindowsErrorText(std::uint32_t code, Windows::ModuleHandle module, std::uint32_t extraFlags = 0);

[[noreturn]] void ThrowWindowsError(const Windows::Error& error);
// Nothing for code 0.
void WindowsErrorFromCode(std::uint32_t code, Windows::ModuleHandle module = nullptr);
// Nothing for a result of 0 or more.
void ThrowIfFailedHResult(std::int32_t result, Windows::ModuleHandle module = nullptr);
// Raises the calling thread's last Windows error; nothing when it is 0.
void ThrowLastWindowsError(Windows::ModuleHandle module = nullptr);
// For calls that report failure by a zero result.
void CheckWindowsCall(long long result, Windows::ModuleHandle module = nullptr);

// The calling thread's last Windows error, set by the platform layer after a failing call.
std::uint32_t GetLastWindowsError();
void SetLastWindowsError(std::uint32_t code);
