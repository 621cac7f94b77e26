#include <clocale>

#include "tool/ProgramEntry.h"
#include "tool/StartupRegistrations.h"

int main(int argc, char** argv) {
  // The process locale's codeset is the tool's ANSI code page: console text and arguments use it.
  std::setlocale(LC_ALL, "");
  // Catchers, trust anchors and the other constant tables exist before anything else runs.
  if (!RunStartupRegistrations()) return 1;
  return RunOstrelTool(argc, argv);
}
