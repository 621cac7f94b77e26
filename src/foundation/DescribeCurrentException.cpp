#include "foundation/DescribeCurrentException.h"

#include <boost/system/error_code.hpp>

#include <exception>
#include <string>

#include "foundation/Exception.h"

AutoUString<UTF8> DescribeCurrentException() noexcept {
  try {
    try {
      throw;
    } catch (const DebuggableException& error) {
      return AutoUString<UTF8>(error.Text());
    } catch (const std::exception& error) {
      return AutoUString<UTF8>(CStringRangeOrEmpty(error.what()));
    } catch (const boost::system::error_code& error) {
      // The HTTP head parser raises its codes as they are (a malformed header line).
      const std::string text = "Malformed HTTP response header: " + error.message();
      return AutoUString<UTF8>(StringRange(text));
    } catch (...) {
      return AutoUString<UTF8>(LiteralRange("No diagnostic message available"));
    }
  } catch (...) {
    // Building the text failed (out of memory): say nothing rather than raise from a handler.
    return AutoUString<UTF8>();
  }
}
