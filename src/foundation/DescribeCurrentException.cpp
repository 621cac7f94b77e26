#include "foundation/DescribeCurrentException.h"

#include <exception>

#include "foundation/Exception.h"

AutoUString<UTF8> DescribeCurrentException() noexcept {
  try {
    try {
      throw;
    } catch (const DebuggableException& error) {
      return AutoUString<UTF8>(error.Text());
    } catch (const std::exception& error) {
      return AutoUString<UTF8>(CStringRangeOrEmpty(error.what()));
    } catch (...) {
      return AutoUString<UTF8>(LiteralRange("No diagnostic message available"));
    }
  } catch (...) {
    // Building the text failed (out of memory): say nothing rather than raise from a handler.
    return AutoUString<UTF8>();
  }
}
