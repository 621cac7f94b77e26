#include <clocale>

#include "tool/ProgramEntry.h"

int main(int argc, char** argv) {
  // The process locale's codeset is the tool's ANSI code page: console text and arguments use it.
  std::setlocale(LC_ALL, "");
  return RunOstrelTool(argc, argv);
}
