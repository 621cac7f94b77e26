#include "tool/ToolExceptions.h"

#include "foundation/CaughtException.h"
#include "foundation/Format.h"

void RaiseOperationNotAvailable(const char* operation) {
  throw OperationNotAvailable(Format1("{operation} is not available in this build.", CStringRange(operation)));
}

void RegisterToolExceptionCatchers() {
  RegisterExceptionType<GatherRequestCompletedWithFailures>();
  RegisterExceptionType<NoSiteGathered>();
}
