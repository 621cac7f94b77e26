/*
 * Checks the Windows::Error exception and its texts, the helpers that raise it from a failed call,
 * an HRESULT or the thread's last error, and the mapping from errno values to Windows codes. A
 * test that sets the last error sets it back to 0 before it ends, so later tests on the same
 * thread start from no error.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <thread>

#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "platform/ErrnoMap.h"
#include "platform/WindowsError.h"

namespace {

// The code of the Windows::Error that f raises, or 0 when it raises nothing.
template <class F>
std::uint32_t RaisedCode(F f) {
  // Only Windows::Error is caught; any other exception escapes and fails the test.
  try {
    f();
  } catch (const Windows::Error& e) {
    return e.Code();
  }
  return 0;
}

TEST(WindowsErrorTest, Texts) {
  // The access-denied text is taken from WindowsErrorText, so the expectations do not fix its
  // wording.
  const std::string accessDenied = WindowsErrorText(5, nullptr).Str();
  const struct {
    std::uint32_t code;
    std::string text;
  } kCases[] = {
      {5, "Windows Error 0x5: " + accessDenied},
      // A Win32-facility HRESULT reads as the code it wraps.
      {0x80070005, "Windows Error 0x80070005: " + accessDenied},
      {0x1234, "Windows Error 0x1234: unknown error 0x1234"},
      {0xC0000005, "Windows Error 0xc0000005: unknown error 0xc0000005"},
      {32, "Windows Error 0x20: The file is in use by another process."},
  };
  // Unknown codes show their hex in lowercase with no zero padding, both after "Windows Error 0x"
  // and in the fallback text.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    const Windows::Error error(c.code);
    EXPECT_EQ(error.Text().Str(), c.text);
    EXPECT_STREQ(error.what(), c.text.c_str());
    // A copy carries the same text.
    const Windows::Error copy(error);
    EXPECT_EQ(copy.Text().Str(), c.text);
  }
  ASSERT_FALSE(accessDenied.empty());
  // The system text comes without leading or trailing blanks or line ends.
  for (const char edge : {accessDenied.front(), accessDenied.back()}) EXPECT_EQ(std::isspace(edge), 0);
}

TEST(WindowsErrorTest, FormatWindowsErrorEndsTheCodeWithoutAStrayCharacter) {
  // FormatWindowsError builds the same "Windows Error 0x...: text" form as Windows::Error::Text.
  EXPECT_EQ(FormatWindowsError(2).Str(), "Windows Error 0x2: " + WindowsErrorText(2, nullptr).Str());
  EXPECT_EQ(FormatWindowsError(0xdead).Str(), "Windows Error 0xdead: unknown error 0xdead");
}

TEST(WindowsErrorTest, CheckedCalls) {
  // CheckWindowsCall throws only for a zero result, and then only when a last error is set.
  SetLastWindowsError(0);
  EXPECT_EQ(RaisedCode([] { CheckWindowsCall(1); }), 0u);
  EXPECT_EQ(RaisedCode([] { CheckWindowsCall(0x100000000LL); }), 0u);  // not truncated to a zero result
  EXPECT_EQ(RaisedCode([] { CheckWindowsCall(0); }), 0u);               // a failure without a last error
  EXPECT_EQ(RaisedCode([] { ThrowLastWindowsError(); }), 0u);
  SetLastWindowsError(32);
  EXPECT_EQ(RaisedCode([] { CheckWindowsCall(0); }), 32u);
  EXPECT_EQ(RaisedCode([] { ThrowLastWindowsError(); }), 32u);
  SetLastWindowsError(0);

  // Code 0 raises nothing; any other code raises an error that carries it.
  EXPECT_EQ(RaisedCode([] { WindowsErrorFromCode(0); }), 0u);
  EXPECT_EQ(RaisedCode([] { WindowsErrorFromCode(183); }), 183u);
  // Only negative HRESULTs raise, so 1 counts as success, and -1 is reported as the code
  // 0xffffffff.
  EXPECT_EQ(RaisedCode([] { ThrowIfFailedHResult(0); }), 0u);
  EXPECT_EQ(RaisedCode([] { ThrowIfFailedHResult(1); }), 0u);
  EXPECT_EQ(RaisedCode([] { ThrowIfFailedHResult(-1); }), 0xffffffffu);
  EXPECT_EQ(RaisedCode([] { ThrowWindowsError(Windows::Error(80)); }), 80u);
}

TEST(WindowsErrorTest, LastErrorBelongsToItsThread) {
  SetLastWindowsError(5);
  // Starts at 99 so a thread that never wrote would show.
  std::uint32_t seenByOther = 99;
  std::thread other([&] {
    seenByOther = GetLastWindowsError();
    SetLastWindowsError(2);
  });
  // join orders the other thread's writes before the reads below.
  other.join();
  // A new thread starts with no last error, and its own setting leaves this thread's 5 untouched.
  EXPECT_EQ(seenByOther, 0u);
  EXPECT_EQ(GetLastWindowsError(), 5u);
  SetLastWindowsError(0);
}

TEST(ErrnoMapTest, ErrnoToWindowsCode) {
  const struct {
    int err;
    std::uint32_t code;
  } kCases[] = {
      {0, 0},         {ENOENT, 2},   {ENOTDIR, 3},     {EMFILE, 4},        {EACCES, 5},   {EPERM, 5},
      {EROFS, 19},    {EBUSY, 32},   {ETXTBSY, 32},    {EEXIST, 80},       {ENOSPC, 112}, {EDQUOT, 112},
      {ENOTEMPTY, 145}, {ENAMETOOLONG, 206},
  };
  // Several errno values share one Windows code, such as EACCES and EPERM, EBUSY and ETXTBSY,
  // ENOSPC and EDQUOT; 0 maps to 0.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(WindowsCodeFromErrno(c.err), c.code);
  }
}

TEST(ErrnoMapTest, UnmappedErrnoKeepsItsSystemText) {
  // An errno without a Windows equivalent becomes kUnmappedErrnoBase plus the errno, and the error
  // text turns that code back into the system message for the errno.
  const std::uint32_t code = WindowsCodeFromErrno(EPROTO);
  EXPECT_EQ(code, kUnmappedErrnoBase + EPROTO);
  SetLastWindowsErrorFromErrno(EPROTO);
  EXPECT_EQ(GetLastWindowsError(), code);
  SetLastWindowsError(0);
  EXPECT_EQ(Windows::Error(code).Text().Str(), "Windows Error 0x" + std::string(FormatHex32(code, 1).CStr()) +
                                                   ": Protocol error");
}

}  // namespace
