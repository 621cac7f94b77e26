#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "foundation/DescribeCurrentException.h"
#include "foundation/Threads.h"
#include "http/HTTPInterfaces.h"
#include "tool/ToolExceptions.h"

namespace {

TEST(ToolExceptions, GatherFailuresCrossThreadsWithTypeAndMessage) {
  RegisterToolExceptionCatchers();
  const std::string message = "The ostrel request file was exchanged ... including: \r\n\r\nhttp://a - Reason: x.\r\n";
  RethrowHolder holder;
  std::thread worker([&] {
    try {
      throw GatherRequestCompletedWithFailures(StringRange(message));
    } catch (...) {
      holder.Capture();
    }
  });
  worker.join();
  try {
    holder.RethrowIfSet();
    FAIL() << "nothing was raised";
  } catch (const GatherRequestCompletedWithFailures& error) {
    EXPECT_EQ(error.Text().Str(), message);
  }
  holder.Reset();
  EXPECT_NO_THROW(holder.RethrowIfSet());
}

TEST(ToolExceptions, TextsAreTheMessageOrTheTypeName) {
  EXPECT_EQ(InvalidProxyFormat().Text().Str(), "class InvalidProxyFormat");
  EXPECT_EQ(CacheNotFound(LiteralRange("Cache Folder c does not exist.")).Text().Str(), "Cache Folder c does not exist.");
  try {
    RaiseOperationNotAvailable("The status report (-status)");
  } catch (const OperationNotAvailable& error) {
    EXPECT_EQ(error.Text().Str(), "The status report (-status) is not available in this build.");
  }
}

TEST(ToolExceptions, MalformedResponseHeadsAreDescribed) {
  // The head parser raises its error code as it is; a gather failure must still say what went wrong.
  try {
    HTTPResponseReceiver response;
    DeliverHeaderBlock(response, LiteralRange("Bad Name: 1\r\n"));
    FAIL() << "nothing was raised";
  } catch (...) {
    EXPECT_EQ(DescribeCurrentException().Str(), "Malformed HTTP response header: syntax");
  }
}

}  // namespace
