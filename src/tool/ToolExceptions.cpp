/*
 * Raises the tool's own exceptions with their messages, registers the two gather exceptions for
 * capture across threads, and renders the exception in flight for the console.
 */
#include "tool/ToolExceptions.h"

#include "foundation/CaughtException.h"
#include "foundation/DescribeCurrentException.h"
#include "foundation/Format.h"
#include "http/MaskCredentials.h"
#include "platform/RegistryStore.h"
#include "text/ShownText.h"

void RaiseOperationNotAvailable(const char* operation) {
  throw OperationNotAvailable(Format1("{operation} is not available in this build.", CStringRange(operation)));
}

// An empty problem text means the settings file can serve; only otherwise is the file's name
// looked up for the message.
void CheckServerSettingsFile() {
  const std::string problem = Registry::HiveFileProblem(Registry::LocalMachine());
  if (problem.empty()) return;
  const std::string file = Registry::HiveFile(Registry::LocalMachine());
  throw UnusableSettingsFile(Format2("The settings file {file} {problem}. The server's settings are read from it: "
                                     "mend it, or name another file with OSTREL_REGISTRY.",
                                     StringRange(file), StringRange(problem)));
}

void RegisterToolExceptionCatchers() {
  RegisterExceptionType<GatherRequestCompletedWithFailures>();
  RegisterExceptionType<NoSiteGathered>();
}

AutoUString<UTF8> ShownCurrentException() {
  // Credentials are masked in the raw description first; the masked text is then escaped for
  // display, with its line breaks kept.
  const AutoUString<UTF8> masked = MaskCredentials(DescribeCurrentException().Range_());
  return ShownText(masked.Range_(), ShownLineBreaks::Kept);
}
