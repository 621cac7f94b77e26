/*
 * Tests the request and response interfaces of HTTPInterfaces: SendHTTPRequest driving an
 * HTTPRequestSender, DeliverHeaderBlock handing header fields to an HTTPResponseReceiver,
 * HTTP200ResponseReceiver's status check, and the do-nothing base receivers. The fakes append
 * every call, tagged with its source, to one shared vector, so a test compares the full order of
 * calls across sender, value receivers and response. FakeSender records the request side and
 * returns a fixed status, reason, header block and body when SendHTTPRequest reads the response
 * back.
 */
#include <gtest/gtest.h>

#include <boost/system/error_code.hpp>
#include <memory>
#include <string>
#include <vector>

#include "http/HTTPHead.h"
#include "http/HTTPHeaderMap.h"
#include "http/HTTPInterfaces.h"
#include "http/HttpRequestOptions.h"
#include "text/DataReaders.h"
#include "text/DataStreams.h"

namespace {

// Writes every event it sees into one log, so a test compares the whole sequence.
class LoggingReceiver : public DataReceiver {
 public:
  // The log is held by reference and must outlive the receiver. The tag tells apart several
  // receivers writing to the same log.
  LoggingReceiver(std::vector<std::string>& log, std::string tag) : log_(log), tag_(std::move(tag)) {}
  void Begin() override { log_.push_back(tag_ + ".Begin"); }
  void Receive(const char* b, const char* e) override { log_.push_back(tag_ + ".Receive " + std::string(b, e)); }
  void End() override { log_.push_back(tag_ + ".End"); }

 private:
  std::vector<std::string>& log_;
  std::string tag_;
};

class FakeSender : public HTTPRequestSender {
 public:
  // Both receivers write to the sender's log, as "value" for header values and "body" for the
  // request body, so their events interleave with the sender's own calls.
  explicit FakeSender(std::vector<std::string>& log) : log_(log), value_(log, "value"), body_(log, "body") {}
  void Start(HTTPMethod method, TextRange url) override {
    log_.push_back("Start " + HTTPMethodName(method).Str() + " " + url.Str());
  }
  DataReceiver& Header(TextRange name) override {
    log_.push_back("Header " + name.Str());
    return value_;
  }
  void EndOfHeader() override { log_.push_back("EndOfHeader"); }
  DataReceiver& Body(std::uint64_t length) override {
    log_.push_back("Body " + std::to_string(length));
    return body_;
  }
  void Finish() override { log_.push_back("Finish"); }

  int StatusCode() override { return status; }
  TextRange ReasonPhrase() override { return StringRange(reason); }
  TextRange HeaderBlock() override { return StringRange(headerBlock); }
  // Every call builds a new reader over responseBody and replaces the previous one, which
  // responseReader keeps alive for as long as the caller reads.
  DataReader& Body() override {
    responseReader = std::make_unique<ConstDataReader>(StringRange(responseBody));
    return *responseReader;
  }

  int status = 200;
  std::string reason = "OK";
  std::string headerBlock;
  std::string responseBody;
  std::unique_ptr<DataReader> responseReader;

 private:
  std::vector<std::string>& log_;
  LoggingReceiver value_;
  LoggingReceiver body_;
};

class RecordingResponse : public HTTPResponseReceiver {
 public:
  explicit RecordingResponse(std::vector<std::string>& log) : log_(log), body_(log, "response") {}
  void Status(int code, TextRange reason) override { log_.push_back("Status " + std::to_string(code) + " " + reason.Str()); }
  void Header(TextRange name, TextRange value) override { log_.push_back("Field " + name.Str() + "=" + value.Str()); }
  DataReceiver& EndOfHead() override { return body_; }
  void Finish() override { log_.push_back("ResponseFinish"); }

 private:
  std::vector<std::string>& log_;
  LoggingReceiver body_;
};

// Each value of a repeated name is sent as its own Header and EndOfHeader pair under the map's
// first spelling. A zero-length body still gets Begin and End. After Finish the response follows:
// status, fields parsed from HeaderBlock, then the body through the receiver returned by
// EndOfHead.
TEST(HTTPInterfacesTest, SendHTTPRequestWithoutBodyStillPushesBeginAndEnd) {
  std::vector<std::string> log;
  FakeSender sender(log);
  sender.headerBlock = "A: 1\r\n";
  sender.responseBody = "xyz";
  RecordingResponse response(log);
  HTTPHeaderMap headers;
  headers.Insert(LiteralRange("X-Two"), LiteralRange("a"));
  headers.Insert(LiteralRange("x-two"), LiteralRange("b"));
  HttpRequestOptions options;
  SendHTTPRequest(sender, HTTPMethod::GET, LiteralRange("s://h/p"), NullDataReader(), 0, response, options, &headers);
  const std::vector<std::string> expected = {
      "Start GET s://h/p",
      "Header X-Two", "value.Begin", "value.Receive a", "value.End", "EndOfHeader",
      "Header X-Two", "value.Begin", "value.Receive b", "value.End", "EndOfHeader",
      "Body 0", "body.Begin", "body.End",
      "Finish",
      "Status 200 OK", "Field A=1",
      "response.Begin", "response.Receive xyz", "response.End", "ResponseFinish",
  };
  EXPECT_EQ(log, expected);
}

TEST(HTTPInterfacesTest, DeliverHeaderBlock) {
  const struct {
    const char* block;
    std::vector<std::string> fields;
  } kCases[] = {
      {"A: 1\r\nB: 2\r\n", {"Field A=1", "Field B=2"}},  // no blank line: every field
      {"A: 1\r\n\r\nB: 2\r\n", {"Field A=1"}},           // stops at the blank line
      {"", {}},
      {"\r\n", {}},
      {"A: 1\nB: 2\n", {"Field A=1", "Field B=2"}},  // bare LF line ends, as some servers send
      {"A: 1\r\nB: 2\n\nC: 3\n", {"Field A=1", "Field B=2"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.block);
    std::vector<std::string> log;
    RecordingResponse response(log);
    DeliverHeaderBlock(response, CStringRange(c.block));
    EXPECT_EQ(log, c.fields);
  }
  std::vector<std::string> log;
  RecordingResponse response(log);
  // A name containing a blank throws the syntax error_code itself. Fields parsed before it have
  // already been delivered, so the log keeps "Field A=1".
  try {
    DeliverHeaderBlock(response, LiteralRange("A: 1\r\nBad Name: 2\r\n"));
    ADD_FAILURE() << "no exception";
  } catch (const boost::system::error_code& ec) {
    EXPECT_EQ(ec, boost::system::error_code(qx::HttpRequestParseError::syntax));
  }
  EXPECT_EQ(log, std::vector<std::string>{"Field A=1"});
}

TEST(HTTPInterfacesTest, HTTP200ResponseReceiverRefusesOtherStatuses) {
  IgnoreDataReceiver target;
  HTTP200ResponseReceiver receiver(target);
  receiver.Status(200, LiteralRange("OK"));
  // For 200 the body goes straight to the wrapped target receiver.
  EXPECT_EQ(&receiver.EndOfHead(), &target);
  const struct {
    int code;
    const char* reason;
    const char* message;
  } kCases[] = {
      {204, "No Content", "Unexpected HTTP response: 204 No Content"},
      {301, "Moved Permanently", "Unexpected HTTP response: 301 Moved Permanently"},
      {500, "", "Unexpected HTTP response: 500 "},
      {302, "see u:pw@h", "Unexpected HTTP response: 302 see u:***@h"},  // the message is masked, the field not
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    try {
      receiver.Status(c.code, CStringRange(c.reason));
      ADD_FAILURE() << "no exception";
    } catch (const UnexpectedHTTPResponse& e) {
      EXPECT_STREQ(e.what(), c.message);
      const UnexpectedHTTPResponse copy = e;
      EXPECT_EQ(copy.StatusCode(), c.code);
      EXPECT_EQ(copy.ReasonPhrase().Str(), c.reason);
    }
  }
}

// The base receivers take a full request and response, including a Body with a content type,
// without throwing. HTTPMethodName accepts OPTIONS but throws InvalidHTTPMethod for the value 8.
TEST(HTTPInterfacesTest, BaseReceiversAreHarmless) {
  HTTPRequestReceiver request;
  request.Start(HTTPMethod::POST, LiteralRange("u"));
  SendDataRange(request.Header(LiteralRange("n")), LiteralRange("v"));
  request.EndOfHeader();
  SendDataRange(request.Body(3), LiteralRange("abc"));
  SendDataRange(request.Body(3, LiteralRange("text/plain")), LiteralRange("abc"));
  request.Finish();
  HTTPResponseReceiver response;
  response.Status(404, LiteralRange("Not Found"));
  response.Header(LiteralRange("a"), LiteralRange("b"));
  SendDataRange(response.EndOfHead(), LiteralRange("body"));
  response.Finish();
  response.Done();
  EXPECT_EQ(HTTPMethodName(HTTPMethod::OPTIONS).Str(), "OPTIONS");
  EXPECT_THROW(HTTPMethodName(static_cast<HTTPMethod>(8)), InvalidHTTPMethod);
}

}  // namespace
