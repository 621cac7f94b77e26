// Fuzz target of the URL parser, comparison and composition. The input is two URL texts separated
// by the first line feed.

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/HttpParserExercise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = all.find('\n');
  const std::string other = cut == std::string::npos ? std::string() : all.substr(cut + 1);
  if (!ExerciseUrlTexts(all.substr(0, cut), other)) __builtin_trap();
  return 0;
}
