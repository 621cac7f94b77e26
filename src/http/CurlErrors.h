#pragma once

#include <cstdint>

#include "foundation/Exception.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

namespace curl {

// How OpenSSL saw the TLS handshake of a failed transfer break off, recorded on the transferring
// thread while the handshake ran: libcurl keeps only a text of it, and by the time the transfer has
// failed the thread's error queue holds what the connection's shut-down added.
struct TlsHandshakeFailure {
  bool failed = false;             // a handshake step failed (waiting for the network is no failure)
  bool serverSpokeTls = false;     // a handshake message of the server had been read before it failed
  std::uint64_t openSslError = 0;  // the packed OpenSSL error it queued; 0 for none (the peer hung up)
};

// A CURLMcode, kept apart from CURLcode values so that the two constructors cannot be confused.
enum class MultiCode : std::int32_t {};

// A failing libcurl call. The message is built once, in the system's wording, with the password
// of any URL in libcurl's text masked.
class Error : public ExceptionPL {
 public:
  // errorText: the NUL-terminated text libcurl left in the error buffer, in the ANSI code page;
  // null or empty for none.
  Error(std::int32_t code, const char* errorText);
  explicit Error(MultiCode multiCode);
  Error(const Error&) = default;
  Error& operator=(const Error&) = default;

  std::int32_t code = 0;       // CURLcode; 0 for a multi-interface failure
  std::int32_t multiCode = 0;  // CURLMcode; 0 for an easy-interface failure
  TlsHandshakeFailure handshake;
};

OSTREL_EXCEPTION(easy_init_Failed, DebuggableException);
OSTREL_EXCEPTION(multi_init_Failed, DebuggableException);
OSTREL_EXCEPTION(curl_slist_append_Failed, DebuggableException);
OSTREL_EXCEPTION(multi_info_read_Failed, DebuggableException);

}  // namespace curl

// The system's texts of the CURLcode and CURLMcode values; "Unknown error" for any other value.
AutoUString<UTF8> DescribeCurlCode(std::int32_t code);
AutoUString<UTF8> DescribeCurlMultiCode(std::int32_t code);

// "HTTP Error {code}: {error}" with ": {more_error}" appended when errorText is not empty; code 18
// is worded "An unknown error occurred while transferring data from the server".
AutoUString<UTF8> BuildCurlErrorMessage(std::int32_t code, TextRange codeText, TextRange errorText);
