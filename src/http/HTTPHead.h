#pragma once

// Reading the head of an HTTP response after RFC 7230 (3.2 header fields, 3.1.2 status line).
// Parse failures are error codes of the category qx::HttpRequestParse, not exceptions: the callers
// decide whether a failure is fatal.

#include <cstdint>

#include <boost/system/error_code.hpp>

#include "foundation/Exception.h"
#include "text/TextRange.h"

namespace qx {

enum class HttpRequestParseError : int {
  ok = 0,
  incomplete = 1,
  unsupported = 2,  // reserved
  syntax = 3,
  header_limit_reached = 4,  // reserved
};

class HttpRequestParseCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

// The process-wide category object.
const HttpRequestParseCategory& HttpRequestParse();

boost::system::error_code make_error_code(HttpRequestParseError e);

}  // namespace qx

namespace boost::system {
template <>
struct is_error_code_enum<qx::HttpRequestParseError> : std::true_type {};
}  // namespace boost::system

// A status line that does not begin with "HTTP/".
OSTREL_EXCEPTION(NoHTTPStatusCode, DebuggableException);

// Each parser leaves the cursor where it was on failure and moves it past what it read on success.
boost::system::error_code ExpectCRLF(const char*& cursor, const char* end);
boost::system::error_code ParseFieldValue(const char*& cursor, const char* end, TextRange& value);
boost::system::error_code ParseHeaderLine(const char*& cursor, const char* end, TextRange& name,
                                          TextRange& value);

// The status code of a status line; NoHTTPStatusCode without "HTTP/", NotANumeral without digits.
std::uint32_t StatusCodeOf(TextRange line);
// The reason phrase; an empty null range for a line without "HTTP/".
TextRange ReasonPhraseOf(TextRange line);
// The range up to the first CR or LF.
TextRange LineTextOf(TextRange text);
