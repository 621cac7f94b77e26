/*
 * Turns libcurl's easy and multi result codes into texts from fixed tables, and builds the "HTTP
 * Error {code}: {error}" messages around them. curl::Error uses both: an easy code gets its table
 * text plus libcurl's own error text when there is one, and a multi code gets its table text
 * alone. Codes outside a table, or with no text in it, are described as "Unknown error". Each
 * constructor also stores the code it was given.
 */
#include "http/CurlErrors.h"

#include <curl/curl.h>

#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "http/MaskCredentials.h"
#include "text/AnsiText.h"

namespace {

// The texts of libcurl's result codes 0 to 99 in the system's wording: the library's own texts,
// but with its older phrasing kept where later releases reworded a row, and with the texts of
// codes the library has since retired. Null marks a code without a text.
constexpr const char* kCurlCodeTexts[100] = {
    "No error",                                                  // 0
    "Unsupported protocol",                                      // 1
    "Failed initialization",                                     // 2
    "URL using bad/illegal format or missing URL",               // 3
    "A requested feature, protocol or option was not found built-in in this libcurl due to a "
    "build-time decision.",                                      // 4
    "Couldn't resolve proxy name",                               // 5
    "Couldn't resolve host name",                                // 6
    "Couldn't connect to server",                                // 7
    "Weird server reply",                                        // 8
    "Access denied to remote resource",                          // 9
    "FTP: The server failed to connect to data port",            // 10
    "FTP: unknown PASS reply",                                   // 11
    "FTP: Accepting server connect has timed out",               // 12
    "FTP: unknown PASV reply",                                   // 13
    "FTP: unknown 227 response format",                          // 14
    "FTP: can't figure out the host in the PASV response",       // 15
    "Error in the HTTP2 framing layer",                          // 16
    "FTP: couldn't set file type",                               // 17
    "Transferred a partial file",                                // 18
    "FTP: couldn't retrieve (RETR failed) the specified file",   // 19
    nullptr,                                                     // 20
    "Quote command returned error",                              // 21
    "HTTP response code said error",                             // 22
    "Failed writing received data to disk/application",          // 23
    nullptr,                                                     // 24
    "Upload failed (at start/before it took off)",               // 25
    "Failed to open/read local data from file/application",      // 26
    "Out of memory",                                             // 27
    "Timeout was reached",                                       // 28
    nullptr,                                                     // 29
    "FTP: command PORT failed",                                  // 30
    "FTP: command REST failed",                                  // 31
    nullptr,                                                     // 32
    "Requested range was not delivered by the server",           // 33
    "Internal problem setting up the POST",                      // 34
    "SSL connect error",                                         // 35
    "Couldn't resume download",                                  // 36
    "Couldn't read a file:// file",                              // 37
    "LDAP: cannot bind",                                         // 38
    "LDAP: search failed",                                       // 39
    nullptr,                                                     // 40
    "A required function in the library was not found",         // 41
    "Operation was aborted by an application callback",          // 42
    "A libcurl function was given a bad argument",               // 43
    nullptr,                                                     // 44
    "Failed binding local connection end",                       // 45
    nullptr,                                                     // 46
    "Number of redirects hit maximum amount",                    // 47
    "An unknown option was passed in to libcurl",                // 48
    "Malformed option provided in a setopt",                     // 49
    nullptr,                                                     // 50
    nullptr,                                                     // 51
    "Server returned nothing (no headers, no data)",             // 52
    "SSL crypto engine not found",                               // 53
    "Can not set SSL crypto engine as default",                  // 54
    "Failed sending data to the peer",                           // 55
    "Failure when receiving data from the peer",                 // 56
    nullptr,                                                     // 57
    "Problem with the local SSL certificate",                    // 58
    "Couldn't use specified SSL cipher",                         // 59
    "SSL peer certificate or SSH remote key was not OK",         // 60
    "Unrecognized or bad HTTP Content or Transfer-Encoding",     // 61
    nullptr,                                                     // 62
    "Maximum file size exceeded",                                // 63
    "Requested SSL level failed",                                // 64
    "Send failed since rewinding of the data stream failed",     // 65
    "Failed to initialise SSL crypto engine",                    // 66
    "Login denied",                                              // 67
    "TFTP: File Not Found",                                      // 68
    "TFTP: Access Violation",                                    // 69
    "Disk full or allocation exceeded",                          // 70
    "TFTP: Illegal operation",                                   // 71
    "TFTP: Unknown transfer ID",                                 // 72
    "Remote file already exists",                                // 73
    "TFTP: No such user",                                        // 74
    nullptr,                                                     // 75
    nullptr,                                                     // 76
    "Problem with the SSL CA cert (path? access rights?)",       // 77
    "Remote file not found",                                     // 78
    "Error in the SSH layer",                                    // 79
    "Failed to shut down the SSL connection",                    // 80
    "Socket not ready for send/recv",                            // 81
    "Failed to load CRL file (path? access rights?, format?)",   // 82
    "Issuer check against peer certificate failed",              // 83
    "FTP: The server did not accept the PRET command.",          // 84
    "RTSP CSeq mismatch or invalid CSeq",                        // 85
    "RTSP session error",                                        // 86
    "Unable to parse FTP file list",                             // 87
    "Chunk callback failed",                                     // 88
    "The max connection limit is reached",                       // 89
    "SSL public key does not match pinned public key",           // 90
    "SSL server certificate status verification FAILED",         // 91
    "Stream error in the HTTP/2 framing layer",                  // 92
    "API function called from within callback",                  // 93
    "An authentication function returned an error",              // 94
    "HTTP/3 error",                                              // 95
    "QUIC connection error",                                     // 96
    "proxy handshake error",                                     // 97
    "SSL Client Certificate required",                           // 98
    "Unrecoverable error in select/poll",                        // 99
};

// Indexed by code + 1, so code -1 is element 0 and code 6 is element 7.
constexpr const char* kCurlMultiCodeTexts[] = {
    "Please call curl_multi_perform() soon",  // -1
    "No error",                               // 0
    "Invalid multi handle",                   // 1
    "Invalid easy handle",                    // 2
    "Out of memory",                          // 3
    "Internal error",                         // 4
    "Invalid socket argument",                // 5
    "Unknown option",                         // 6
};

// The text for any code that has no row, or only a null row.
constexpr const char kCurlUnknownError[] = "Unknown error";

}  // namespace

// The range is checked before the table is indexed. Example: 28 gives "Timeout was reached"; 20
// has a null row and gives "Unknown error", as do -5 and 100.
AutoUString<UTF8> DescribeCurlCode(std::int32_t code) {
  const char* text = code >= 0 && code < 100 ? kCurlCodeTexts[code] : nullptr;
  return Format0(text ? text : kCurlUnknownError);
}

// Example: -1 gives "Please call curl_multi_perform() soon", 6 gives "Unknown option", and 7 or -2
// give "Unknown error".
AutoUString<UTF8> DescribeCurlMultiCode(std::int32_t code) {
  const bool known = code >= -1 && code <= 6;
  return Format0(known ? kCurlMultiCodeTexts[code + 1] : kCurlUnknownError);
}

// Builds "HTTP Error {code}: {error}" and adds ": {more_error}" only when errorText is non-empty.
// Example: code 7 with no error text gives "HTTP Error 7: Couldn't connect to server".
AutoUString<UTF8> BuildCurlErrorMessage(std::int32_t code, TextRange codeText, TextRange errorText) {
  // The replacement lives in this local, so codeText can point at it until the message is
  // formatted.
  AutoUString<UTF8> replaced;
  // For CURLE_PARTIAL_FILE, the table text is replaced by a general transfer message, whatever
  // codeText the caller passed.
  if (code == CURLE_PARTIAL_FILE) {
    replaced = Format0("An unknown error occurred while transferring data from the server");
    codeText = replaced;
  }
  // Formatted as signed because multi codes can be -1, which gives "HTTP Error -1: ...".
  const ConstData<11> number = FormatSigned32(code, 1);
  if (!errorText.empty()) {
    // The extra text is converted from the ANSI code page to UTF-8, then masked so that
    // credentials in an address it echoes do not reach the message.
    const AutoUString<UTF8> more = MaskCredentials(Utf8FromAnsi(errorText));
    return Format3("HTTP Error {code}: {error}: {more_error}", number, codeText, more);
  }
  return Format2("HTTP Error {code}: {error}", number, codeText);
}

namespace curl {

// A null errorText becomes an empty range and so gives the shorter message; the code is kept in
// code.
Error::Error(std::int32_t easyCode, const char* errorText)
    : ExceptionPL(BuildCurlErrorMessage(easyCode, DescribeCurlCode(easyCode), CStringRangeOrEmpty(errorText))),
      code(easyCode) {}

// A multi code has no extra text, so its message always takes the shorter form; the value is kept
// in multiCode rather than code.
Error::Error(MultiCode multi)
    : ExceptionPL(BuildCurlErrorMessage(static_cast<std::int32_t>(multi),
                                        DescribeCurlMultiCode(static_cast<std::int32_t>(multi)), TextRange())),
      multiCode(static_cast<std::int32_t>(multi)) {}

}  // namespace curl
