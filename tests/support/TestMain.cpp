#include <gtest/gtest.h>

#include <clocale>

#include "FolderHolderProcess.h"
#include "tool/StartupRegistrations.h"

// psqlODBC, the driver of the stand-in server database, loses a statement buffer of its own when
// the server refuses a statement in some forms (the DB2 texts that the stand-in cannot run); what
// it allocates is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:psqlodbcw.so\n"; }

int main(int argc, char** argv) {
  StartupRegistrations();
  // Started by a test as a second process that holds a folder, it runs no test.
  if (const int held = RunAsFolderHolderIfAsked(); held >= 0) return held;
  std::setlocale(LC_ALL, "");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
