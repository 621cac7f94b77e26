// Fuzz target of the HTTP message-head parser: a header block is walked field by field until the
// empty line, the end or the first error code; the status-line readers raise only typed errors.

#include <cstddef>
#include <cstdint>

#include "foundation/Exception.h"
#include "http/HTTPHead.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* begin = reinterpret_cast<const char*>(data);
  const char* end = begin + size;
  const char* cursor = begin;
  while (!(end - cursor >= 2 && cursor[0] == '\r' && cursor[1] == '\n')) {
    TextRange name, value;
    const char* before = cursor;
    if (ParseHeaderLine(cursor, end, name, value)) break;
    if (cursor <= before || name.begin() < begin || value.end() > end) __builtin_trap();
  }
  ReasonPhraseOf(TextRange(begin, end));
  try {
    StatusCodeOf(TextRange(begin, end));
  } catch (const DebuggableException&) {
  }
  return 0;
}
