#include <clocale>

#include "platform/StopSignals.h"
#include "tool/ProgramEntry.h"
#include "tool/StartupRegistrations.h"

int main(int argc, char** argv) {
  // The process locale's codeset is the tool's ANSI code page: console text and arguments use it.
  std::setlocale(LC_ALL, "");
  // Catchers, trust anchors and the other constant tables exist before anything else runs. A
  // failure here (the trust file, the settings) is a start-up failure, which ends with exit code 2.
  if (!RunStartupRegistrations()) return 2;
  const int exitCode = RunOstrelTool(argc, argv);
  // Stopped by a signal: the run has cleaned up; the process now ends by that signal, as its
  // starter expects of a program stopped that way.
  EndByReceivedStopSignal();
  return exitCode;
}
