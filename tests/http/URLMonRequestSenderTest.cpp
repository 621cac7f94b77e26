/*
 * Checks that URLMonRequestSender and SendUrlMonRequestForJob both refuse to run on this platform
 * by raising URLMonError, with the sender giving a fixed message.
 */
#include "http/URLMonRequestSender.h"

#include <gtest/gtest.h>

#include <string>

#include "http/SocketHttpClient.h"

namespace {

// Every callback that would mean a request was written or a response read records a failure, so
// the test also shows the job is refused before any of them is reached.
class NoHandler : public HttpHandlerBase {
 public:
  AutoUString<UTF8> Url() override { return AutoUString<UTF8>(LiteralRange("http://127.0.0.1/")); }
  void WriteRequestHeaders(HttpHeaderWriter&) override { ADD_FAILURE(); }
  void ResponseHead(TextRange) override { ADD_FAILURE(); }
  void SetStatus(std::uint32_t) override { ADD_FAILURE(); }
  void SetContentLength(std::uint64_t) override {}
  void EndOfHead() override {}
  void BeginBody() override { ADD_FAILURE(); }
  void BodyData(TextRange) override {}
  void EndOfBody() override {}
  void Status(TextRange) override {}
  void CheckInterruption() override {}
};

TEST(URLMonRequestSenderTest, RefusedOnThisPlatform) {
  URLMonRequestSender sender;
  try {
    sender.Start(HTTPMethod::GET, LiteralRange("http://127.0.0.1/"));
    ADD_FAILURE() << "nothing raised";
  } catch (const URLMonError& error) {
    EXPECT_EQ(std::string(error.Text().View()), "URLMon is not supported on this platform");
  }
  NoHandler handler;
  EXPECT_THROW(SendUrlMonRequestForJob(handler), URLMonError);
}

}  // namespace
