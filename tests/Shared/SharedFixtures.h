#pragma once

#include <fstream>
#include <iterator>
#include <string>

// The bytes of a fixture file of tests/fixtures/Shared.
inline std::string SharedFixture(const char* name) {
  std::ifstream in(std::string(OSTREL_FIXTURES_DIR) + "/Shared/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
