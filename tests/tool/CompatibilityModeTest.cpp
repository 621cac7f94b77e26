#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/ServerDatabase.h"

// The compatibility mode driven through a pseudo-terminal by Python's pty module: the exchange of a
// request beside the tool, the import of a response, the creation of a request with the folder
// prompt, Esc and Ctrl+C, and a failing operation. The script inherits this process's test
// database, data sources and settings.
TEST(CompatibilityMode, OnAPseudoTerminal) {
  ServerDatabase::Instance();
  const std::string command = std::string("python3 ") + OSTREL_SOURCE_DIR + "/tests/e2e/compatibility_mode_test.py " +
                              OSTREL_TOOL_PATH + " " + OSTREL_SOURCE_DIR + "/tools";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
