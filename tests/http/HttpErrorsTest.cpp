/*
 * Checks how ClassifyCurrentHttpFailure sorts the exception currently being handled into a retry
 * text or a failure text, and that handler cancel and kill exceptions pass through it. Every case
 * throws from a lambda, catches with catch (...) and calls the classifier inside that handler,
 * because the classifier reads the exception in flight rather than taking one as an argument.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "http/HttpErrors.h"

namespace {

// In every row exactly one of retry and failure is non-empty, so a row says both which side a
// throw lands on and its text. A std::runtime_error gives its what() text as a failure, while a
// thrown int lands on the generic retry text.
TEST(ClassifyHttpFailureTest, ClassifiesHttpFailures) {
  const struct {
    std::function<void()> raise;
    const char* retry;
    const char* failure;
  } kCases[] = {
      {[] { throw HttpRestartableServerBusy(); }, "HttpRestartableServerBusy", ""},
      {[] { throw HttpRestartableBadHttpStatus(); }, "HttpRestartableBadHttpStatus", ""},
      {[] { throw HttpRestartableHashMismatch(); }, "", "HttpRestartableHashMismatch"},
      {[] { throw DownloadInactivityTimeout(); }, "DownloadInactivityTimeout", ""},
      {[] { throw Http_err_SSL(5, LiteralRange("SSL failed to set SNI")); }, "SSL failed to set SNI", ""},
      {[] { throw Http_err_SOCKET_WSOCK(10054); }, "Http_err_SOCKET_WSOCK", ""},
      {[] { throw Http_err_BAD_URL(); }, "", "Http_err_BAD_URL"},
      {[] { throw Http_err_URL_REDIRECTION(); }, "Http_err_URL_REDIRECTION", ""},
      {[] { throw std::runtime_error("disk full"); }, "", "disk full"},
      {[] { throw 7; }, "Unexpected communications error", ""},
  };
  for (const auto& c : kCases) {
    AutoUString<UTF8> retry;
    AutoUString<UTF8> failure;
    try {
      c.raise();
    } catch (...) {
      ClassifyCurrentHttpFailure(retry, failure);
    }
    // One of the two expectations is always empty, so the trace reads as the single expected text.
    SCOPED_TRACE(std::string(c.retry) + c.failure);
    EXPECT_EQ(retry.Str(), c.retry);
    EXPECT_EQ(failure.Str(), c.failure);
  }
}

// Cancel and kill must leave the classifier rethrown as their own types, and the retry text handed
// in must stay as it was, "kept".
TEST(ClassifyHttpFailureTest, ClassifierPassesHandlerCancelAndKillThrough) {
  AutoUString<UTF8> retry(LiteralRange("kept"));
  AutoUString<UTF8> failure;
  EXPECT_THROW(
      {
        try {
          throw HttpHandlerCANCEL();
        } catch (...) {
          ClassifyCurrentHttpFailure(retry, failure);
        }
      },
      HttpHandlerCANCEL);
  EXPECT_THROW(
      {
        try {
          throw HttpHandlerKilled();
        } catch (...) {
          ClassifyCurrentHttpFailure(retry, failure);
        }
      },
      HttpHandlerKilled);
  EXPECT_EQ(retry.Str(), "kept");
}

// With no exception in flight the classifier returns normally with the generic retry text; it does
// not rethrow.
TEST(ClassifyHttpFailureTest, OutsideAHandlerNothingIsReraised) {
  AutoUString<UTF8> retry;
  AutoUString<UTF8> failure;
  ClassifyCurrentHttpFailure(retry, failure);
  EXPECT_EQ(retry.Str(), "Unexpected communications error");
  EXPECT_EQ(failure.Str(), "");
}

}  // namespace
