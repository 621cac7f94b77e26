/*
 * Pins the texts that DescribeCurlCode and DescribeCurlMultiCode give for easy and multi result
 * codes. It checks how curl::Error builds "HTTP Error N: ..." from a code and an optional libcurl
 * error buffer. It also checks that exceptions captured with CaptureCurrentException come back
 * from Rethrow as their own class with their fields. The MaskCredentials tests check that
 * passwords in URLs and proxy texts are hidden while other ":" and "@" stay, and that
 * ExtractURLPassword and MaskURLCredentials agree on which part is the password.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/CaughtException.h"
#include "http/CurlErrors.h"
#include "http/HTTPInterfaces.h"
#include "http/HttpErrors.h"
#include "http/MaskCredentials.h"

namespace {

// Codes without a text of their own, plus negative and too-large values, map to "Unknown error"
// (here 20, 62, 75, 100, 101 and -1).
TEST(CurlErrorsTest, CodeTexts) {
  const struct {
    std::int32_t code;
    const char* text;
  } kCases[] = {
      {0, "No error"},
      {5, "Couldn't resolve proxy name"},
      {6, "Couldn't resolve host name"},
      {7, "Couldn't connect to server"},
      {15, "FTP: can't figure out the host in the PASV response"},
      {17, "FTP: couldn't set file type"},
      {18, "Transferred a partial file"},
      {19, "FTP: couldn't retrieve (RETR failed) the specified file"},
      {20, "Unknown error"},
      {28, "Timeout was reached"},
      {34, "Internal problem setting up the POST"},
      {35, "SSL connect error"},
      {36, "Couldn't resume download"},
      {37, "Couldn't read a file:// file"},
      {41, "A required function in the library was not found"},
      {42, "Operation was aborted by an application callback"},
      {47, "Number of redirects hit maximum amount"},
      {52, "Server returned nothing (no headers, no data)"},
      {56, "Failure when receiving data from the peer"},
      {59, "Couldn't use specified SSL cipher"},
      {60, "SSL peer certificate or SSH remote key was not OK"},
      {62, "Unknown error"},
      {66, "Failed to initialise SSL crypto engine"},
      {75, "Unknown error"},
      {77, "Problem with the SSL CA cert (path? access rights?)"},
      {91, "SSL server certificate status verification FAILED"},
      {99, "Unrecoverable error in select/poll"},
      {100, "Unknown error"},
      {101, "Unknown error"},
      {-1, "Unknown error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(DescribeCurlCode(c.code).Str(), c.text);
  }
  // Multi codes are numbered separately. Unlike the easy table, -1 has its own text here, while 7
  // and -2 fall outside the known range.
  const struct {
    std::int32_t code;
    const char* text;
  } kMultiCases[] = {
      {-1, "Please call curl_multi_perform() soon"}, {0, "No error"}, {1, "Invalid multi handle"},
      {2, "Invalid easy handle"}, {3, "Out of memory"}, {4, "Internal error"}, {5, "Invalid socket argument"},
      {6, "Unknown option"}, {7, "Unknown error"}, {-2, "Unknown error"},
  };
  for (const auto& c : kMultiCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(DescribeCurlMultiCode(c.code).Str(), c.text);
  }
}

// A message is "HTTP Error <code>: <code text>: <buffer>", and the buffer part is dropped when it
// is empty or null. Code 18 uses its own wording instead of the code text. Braces in the buffer
// come out unchanged, and proxy credentials in it are masked.
TEST(CurlErrorsTest, Messages) {
  const struct {
    std::int32_t code;
    const char* buffer;
    const char* message;
  } kCases[] = {
      {7, "Failed to connect to h port 80", "HTTP Error 7: Couldn't connect to server: Failed to connect to h port 80"},
      {18, "", "HTTP Error 18: An unknown error occurred while transferring data from the server"},
      {18, "end of response with 5 bytes missing",
       "HTTP Error 18: An unknown error occurred while transferring data from the server: end of response with 5 "
       "bytes missing"},
      {28, "", "HTTP Error 28: Timeout was reached"},
      {28, nullptr, "HTTP Error 28: Timeout was reached"},
      {6, "bad {name} here", "HTTP Error 6: Couldn't resolve host name: bad {name} here"},
      {5, "Could not resolve proxy: u:secret@p:8080",
       "HTTP Error 5: Couldn't resolve proxy name: Could not resolve proxy: u:***@p:8080"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    // An error built from an easy code always leaves multiCode at 0.
    const curl::Error e(c.code, c.buffer);
    EXPECT_STREQ(e.what(), c.message);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.multiCode, 0);
  }
  // Wrapping the value in curl::MultiCode selects the multi table and field, so code stays 0.
  const curl::Error multi(curl::MultiCode{1});
  EXPECT_STREQ(multi.what(), "HTTP Error 1: Invalid multi handle");
  EXPECT_EQ(multi.code, 0);
  EXPECT_EQ(multi.multiCode, 1);

  const curl::Error copy = multi;  // captured errors travel as copies
  // The copy must keep the composed message, not just the numbers.
  EXPECT_EQ(copy.Message().Str(), multi.Message().Str());
  EXPECT_EQ(copy.multiCode, 1);
}

TEST(CurlErrorsTest, NonAsciiBufferTextComesOutAsUtf8) {
  // In the process's code page (UTF-8 here) the letters pass through unchanged.
  const curl::Error e(7, "Verbindung zu H\xC3\xB6st fehlgeschlagen");
  EXPECT_EQ(e.Message().Str(), "HTTP Error 7: Couldn't connect to server: Verbindung zu H\xC3\xB6st fehlgeschlagen");
}

TEST(CurlErrorsTest, FailedCallsAreNamedByTheirClass) {
  // For these failure classes, what() is the class name with a "class " prefix.
  EXPECT_STREQ(curl::easy_init_Failed().what(), "class curl::easy_init_Failed");
  EXPECT_STREQ(curl::multi_info_read_Failed().what(), "class curl::multi_info_read_Failed");
}

TEST(CurlErrorsTest, FailuresTravelBetweenThreadsWithTheirFields) {
  // This runs before anything is captured so the capture knows these classes. The catch (...)
  // branches below fail the test if either comes back as another class.
  RegisterHttpClientExceptionTypes();
  std::unique_ptr<CaughtException> caught;
  try {
    // A null buffer must give the same message as an empty one, as in the Messages table.
    throw curl::Error(28, nullptr);
  } catch (...) {
    caught = CaptureCurrentException();
  }
  try {
    caught->Rethrow();
  } catch (const curl::Error& e) {
    EXPECT_EQ(e.code, 28);
    EXPECT_STREQ(e.what(), "HTTP Error 28: Timeout was reached");
  } catch (...) {
    ADD_FAILURE() << "raised again as another class";
  }
  try {
    // The status code and reason phrase must both survive the capture and the rethrow.
    throw UnexpectedHTTPResponse(404, LiteralRange("Not Found"));
  } catch (...) {
    caught = CaptureCurrentException();
  }
  try {
    caught->Rethrow();
  } catch (const UnexpectedHTTPResponse& e) {
    EXPECT_EQ(e.StatusCode(), 404);
    EXPECT_EQ(e.ReasonPhrase().Str(), "Not Found");
  } catch (...) {
    ADD_FAILURE() << "raised again as another class";
  }
}

// Only the password between ":" and "@" in user info is replaced with "***". A bare user, an empty
// password, "@" in a path, or text with no "@" stay as they are, and several credentials in one
// text are each masked.
TEST(MaskCredentialsTest, UrlsAndProxyTexts) {
  const struct {
    const char* text;
    const char* masked;
  } kCases[] = {
      {"s://user:secret@host/p", "s://user:***@host/p"},
      {"user:secret@proxy:8080", "user:***@proxy:8080"},
      {"failed: https://u:p@h:1/a@b?x@y", "failed: https://u:***@h:1/a@b?x@y"},
      {"s://user@host/p", "s://user@host/p"},
      {"s://user:@host/p", "s://user:@host/p"},
      {"s://host:80/a@b", "s://host:80/a@b"},
      {"u:p@a@proxy:1", "u:***@proxy:1"},  // a proxy text's user info ends at its last "@"
      {"host:8080", "host:8080"},
      {"a s://u:p@h b\tu:q@h2\n", "a s://u:***@h b\tu:***@h2\n"},
      // The usage text of a proxy option names no password; a proxy with an IPv6 host still has one.
      {"format is [user:password@]host[:port].", "format is [user:password@]host[:port]."},
      {"u:p@[::1]:8080", "u:***@[::1]:8080"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MaskCredentials(CStringRange(c.text)).Str(), c.masked);
  }
}

TEST(MaskCredentialsTest, ExtractAndMaskURLPasswords) {
  const struct {
    const char* url;
    const char* password;
    const char* logged;
  } kCases[] = {
      {"s://u:pw@h/p", "pw", "s://u:********@h/p"},
      {"s://u:pw@h/pw@", "pw", "s://u:********@h/pw@"},  // only ":" + password + "@" is masked
      {"s://u@h/p", "//u", "s:********@h/p"},              // no password: "//" and the user go
      {"u:pw@h", "pw", "u:********@h"},
      {"s://h/p", "", "s://h/p"},
      {"@h", "", "@h"},
      {"u:p@", "", "u:p@"},
      {"u@h", "", "u@h"},
      {"u@h:80", "", "u@h:80"},
      {"s://u:a:b@h", "a:b", "s://u:********@h"},
      {"s://u:pw@h/a@b", "pw", "s://u:********@h/a@b"},
      {"s://h/a:b@c", "", "s://h/a:b@c"},  // an "@" in the path is no user info
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    const AutoUString<UTF8> password = ExtractURLPassword(CStringRange(c.url));
    EXPECT_EQ(password.Str(), c.password);
    EXPECT_EQ(MaskURLCredentials(CStringRange(c.url), password).Str(), c.logged);
  }
  EXPECT_EQ(MaskURLCredentials(LiteralRange("s://u:x@h/:x@"), LiteralRange("x")).Str(), "s://u:********@h/:********@");
}

}  // namespace
