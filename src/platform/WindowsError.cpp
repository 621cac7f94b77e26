/*
 * Turns Windows-style error codes into English text and holds the per-thread last error. Codes are
 * looked up in a fixed table, and Win32-facility HRESULTs are unwrapped first. Codes in the
 * unmapped errno range fall back to the C library's description, and anything else reads as an
 * unknown error with its hex code. Windows::Error builds its message lazily from WindowsErrorText
 * and caches both the UTF-8 and the ANSI form. The throw helpers treat 0 as success and a negative
 * HRESULT as failure.
 */
#include "platform/WindowsError.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "platform/ErrnoMap.h"
#include "text/AnsiText.h"

namespace {

struct WindowsMessageEntry {
  std::uint32_t code;
  const char* text;
};

// Our own wording for the codes the platform layer produces and a few that callers commonly
// meet; sorted by code.
constexpr WindowsMessageEntry kWindowsMessages[] = {
    {1, "The function is not valid."},
    {2, "The file cannot be found."},
    {3, "The path cannot be found."},
    {4, "Too many files are open."},
    {5, "Access is denied."},
    {6, "The handle is not valid."},
    {8, "There is not enough memory to complete the operation."},
    {13, "The data is not valid."},
    {14, "There is not enough storage to complete the operation."},
    {15, "The drive cannot be found."},
    {17, "The file cannot be moved to another device."},
    {18, "There are no more files."},
    {19, "The media is write protected."},
    {21, "The device is not ready."},
    {29, "The device cannot be written to."},
    {30, "The device cannot be read from."},
    {31, "A device is not working."},
    {32, "The file is in use by another process."},
    {33, "A part of the file is locked by another process."},
    {38, "The end of the file has been reached."},
    {39, "The disk is full."},
    {50, "The request is not supported."},
    {53, "The network path cannot be found."},
    {80, "The file already exists."},
    {87, "A parameter is not valid."},
    {109, "The pipe has been closed."},
    {112, "There is not enough space on the disk."},
    {122, "The data area passed to a system call is too small."},
    {123, "The file name, folder name or volume label syntax is not valid."},
    {145, "The folder is not empty."},
    {161, "The path name is not valid."},
    {167, "The file cannot be locked."},
    {183, "A file that already exists cannot be created."},
    {206, "The file name or extension is too long."},
    {223, "The file is too large."},
    {267, "The folder name is not valid."},
    {681, "The operation stopped at a symbolic link."},
    {995, "The I/O operation was aborted because of a thread exit or a request."},
    {1004, "The flags are not valid."},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {1117, "An I/O device error stopped the request."},
    {1223, "The operation was cancelled by the user."},
    {1460, "The operation timed out."},
    {10004, "A blocking socket call was interrupted."},
    {10009, "The socket handle is not valid."},
    {10013, "Access to the socket was denied."},
    {10022, "An argument of the socket call is not valid."},
    {10024, "Too many sockets are open."},
    {10036, "A blocking socket operation is in progress."},
    {10038, "The operation was attempted on something that is not a socket."},
    {10047, "The address family is not supported."},
    {10048, "The address is already in use."},
    {10049, "The requested address is not valid in its context."},
    {10050, "The network is down."},
    {10051, "The network cannot be reached."},
    {10053, "The connection was aborted on this computer."},
    {10054, "The connection was reset by the remote host."},
    {10055, "There is no buffer space left for the socket operation."},
    {10057, "The socket is not connected."},
    {10058, "The socket has been shut down."},
    {10060, "The connection timed out."},
    {10061, "The connection was refused by the remote host."},
    {10065, "The remote host cannot be reached."},
};

const char* FindWindowsMessage(std::uint32_t code) {
  // lower_bound needs the table in ascending code order. The entry it finds counts only when its
  // code matches exactly, so a code in a gap gives null.
  const auto it = std::lower_bound(std::begin(kWindowsMessages), std::end(kWindowsMessages), code,
                                   [](const WindowsMessageEntry& e, std::uint32_t c) { return e.code < c; });
  return it != std::end(kWindowsMessages) && it->code == code ? it->text : nullptr;
}

// An HRESULT of the Win32 facility wraps a system error code, and reads as that code's text.
constexpr std::uint32_t kWin32FacilityMask = 0xFFFF0000;
constexpr std::uint32_t kWin32FacilityHResult = 0x80070000;

const char* WindowsMessageFor(std::uint32_t code) {
  // Example: 0x80070005 becomes 5, which reads as "Access is denied."
  if ((code & kWin32FacilityMask) == kWin32FacilityHResult) code &= 0xFFFF;
  if (const char* text = FindWindowsMessage(code)) return text;
  // Codes above kUnmappedErrnoBase and below it plus 0x10000 carry an errno as their offset from
  // the base.
  if (code > kUnmappedErrnoBase && code < kUnmappedErrnoBase + 0x10000) {
    return strerrordesc_np(static_cast<int>(code - kUnmappedErrnoBase));  // English, thread-safe; null if unknown
  }
  return nullptr;
}

// Each thread has its own last error, 0 until a call sets it.
thread_local std::uint32_t lastWindowsErrorOfThread = 0;

}  // namespace

namespace Windows {

TextRange Error::Text() const {
  // The text is built once and kept in text_; later calls return the kept range.
  if (!text_.IsEmpty()) return text_.Range_();
  try {
    const AutoUString<UTF8> message = WindowsErrorText(code_, module_);
    text_ = Format2(FormatStringFromCString("Windows Error 0x{err}: {msg}").Add(FormatHex32(code_, 1)).Add(message));
    return text_.Range_();
  } catch (...) {
    // Any failure while formatting falls back to the type name, so asking for the text never
    // throws.
    return CStringRange(TypeNameText());
  }
}

const char* Error::what() const noexcept {
  if (!narrow_.empty()) return narrow_.c_str();
  try {
    // what() is noexcept, so the ANSI conversion is cached in narrow_ and any throw falls back to
    // the type name.
    narrow_ = AnsiFromUtf8(Text());
    return narrow_.c_str();
  } catch (...) {
    return TypeNameText();
  }
}

}  // namespace Windows

AutoUString<UTF8> WindowsErrorText(std::uint32_t code, Windows::ModuleHandle, std::uint32_t) {
  // The module and the last argument do not change the text.
  if (const char* text = WindowsMessageFor(code)) return AutoUString<UTF8>(CStringRange(text));
  AutoUString<UTF8> unknown("unknown error 0x");
  unknown.Append(FormatHex32(code, 1).Range());
  return unknown;
}

void ThrowWindowsError(const Windows::Error& error) { throw error; }

void WindowsErrorFromCode(std::uint32_t code, Windows::ModuleHandle module) {
  // Code 0 means success and throws nothing.
  if (code != 0) throw Windows::Error(code, module);
}

void ThrowIfFailedHResult(std::int32_t result, Windows::ModuleHandle module) {
  // A negative value, with the high bit set, is a failed HRESULT; it is thrown with its bits kept
  // as an unsigned code.
  if (result < 0) throw Windows::Error(static_cast<std::uint32_t>(result), module);
}

void ThrowLastWindowsError(Windows::ModuleHandle module) { WindowsErrorFromCode(GetLastWindowsError(), module); }

void CheckWindowsCall(long long result, Windows::ModuleHandle module) {
  // A zero result means failure and is reported with the thread's last error; if that is still 0,
  // nothing is thrown.
  if (result == 0) ThrowLastWindowsError(module);
}

std::uint32_t GetLastWindowsError() { return lastWindowsErrorOfThread; }
void SetLastWindowsError(std::uint32_t code) { lastWindowsErrorOfThread = code; }
