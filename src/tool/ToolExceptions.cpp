#include "tool/ToolExceptions.h"

#include "foundation/CaughtException.h"
#include "foundation/DescribeCurrentException.h"
#include "foundation/Format.h"
#include "http/MaskCredentials.h"
#include "text/ShownText.h"

void RaiseOperationNotAvailable(const char* operation) {
  throw OperationNotAvailable(Format1("{operation} is not available in this build.", CStringRange(operation)));
}

void RegisterToolExceptionCatchers() {
  RegisterExceptionType<GatherRequestCompletedWithFailures>();
  RegisterExceptionType<NoSiteGathered>();
}

AutoUString<UTF8> ShownCurrentException() {
  const AutoUString<UTF8> masked = MaskCredentials(DescribeCurrentException().Range_());
  return ShownText(masked.Range_(), ShownLineBreaks::Kept);
}
