#include <gtest/gtest.h>

#include <clocale>

#include "tool/StartupRegistrations.h"

int main(int argc, char** argv) {
  StartupRegistrations();
  std::setlocale(LC_ALL, "");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
