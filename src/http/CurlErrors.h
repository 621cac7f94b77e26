#pragma once

#include <cstdint>

#include "foundation/Exception.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

namespace curl {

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
