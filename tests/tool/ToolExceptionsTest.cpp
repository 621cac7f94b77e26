/*
 * These tests check that the tool's exception classes cross threads through a RethrowHolder with
 * their type and text intact. They also check that DescribeCurrentException reports a failure's
 * message, or its type's name when it has none. The head parser's raw error code must be described
 * as well.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "foundation/Threads.h"
#include "http/HTTPInterfaces.h"
#include "foundation/DescribeCurrentException.h"
#include "tool/ToolExceptions.h"

namespace {

TEST(ToolExceptions, GatherFailuresCrossThreadsWithTypeAndMessage) {
  // The catchers are registered before the capture, so the holder keeps the exact class that the
  // catch below names.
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
  // The worker is joined first, so the capture is complete before RethrowIfSet reads it.
  worker.join();
  try {
    holder.RethrowIfSet();
    FAIL() << "nothing was raised";
  } catch (const GatherRequestCompletedWithFailures& error) {
    // The CR LF pairs must survive the crossing byte for byte.
    EXPECT_EQ(error.Text().Str(), message);
  }
  // After Reset the holder is empty, so a second RethrowIfSet raises nothing.
  holder.Reset();
  EXPECT_NO_THROW(holder.RethrowIfSet());
}

TEST(ToolExceptions, TextsAreTheMessageOrTheTypeName) {
  // What the tool reports for each raised failure: its message, or its type's name when it has none.
  struct Case {
    std::function<void()> raise;
    const char* reported;
  };
  // InvalidProxyFormat carries no message, so its type name is what gets reported.
  const Case cases[] = {
      {[] { throw InvalidProxyFormat(); }, "class InvalidProxyFormat"},
      {[] { throw CacheNotFound(LiteralRange("Cache Folder c does not exist.")); }, "Cache Folder c does not exist."},
      {[] { RaiseOperationNotAvailable("The status report (-status)"); },
       "The status report (-status) is not available in this build."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    try {
      c.raise();
      ADD_FAILURE() << "nothing was raised";
    } catch (...) {
      EXPECT_EQ(DescribeCurrentException().Str(), c.reported);
    }
  }
}

TEST(ToolExceptions, MalformedResponseHeadsAreDescribed) {
  // The head parser raises its error code as it is; a gather failure must still say what went wrong.
  try {
    HTTPResponseReceiver response;
    // A space inside a header name is a syntax error, which the parser raises as a bare code.
    DeliverHeaderBlock(response, LiteralRange("Bad Name: 1\r\n"));
    FAIL() << "nothing was raised";
  } catch (...) {
    EXPECT_EQ(DescribeCurrentException().Str(), "Malformed HTTP response header: syntax");
  }
}

}  // namespace
