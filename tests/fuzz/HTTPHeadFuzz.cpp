// Fuzz target of the HTTP message-head parser: a header block walked field by field, and the
// status-line readers.

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/HttpParserExercise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!ExerciseHeadText(std::string(reinterpret_cast<const char*>(data), size))) __builtin_trap();
  return 0;
}
