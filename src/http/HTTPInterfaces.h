#pragma once

// The interfaces that separate code wanting an HTTP exchange from the transport performing it. A
// requester writes a request as events into an HTTPRequestReceiver (a sender), reads the response
// back through the sender's HTTPResponseReader side and delivers it as events to the caller's
// HTTPResponseReceiver. Receivers and readers handed to an operation are borrowed.

#include <cstdint>

#include "foundation/Exception.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class DataReader;
class DataReceiver;
class HTTPHeaderMap;
class HttpRequestOptions;

enum class HTTPMethod : std::uint8_t {
  GET = 0,
  POST = 1,
  PUT = 2,
  DELETE = 3,
  HEAD = 4,
  CONNECT = 5,
  TRACE = 6,
  OPTIONS = 7,
};

// "GET", "POST", ...; InvalidHTTPMethod for a value outside the table.
TextRange HTTPMethodName(HTTPMethod method);
OSTREL_EXCEPTION(InvalidHTTPMethod, DebuggableException);

// Receives a response as events: Status, Header for each field in the order sent, EndOfHead (which
// gives the body's receiver), then Finish after the body.
class HTTPResponseReceiver {
 public:
  virtual ~HTTPResponseReceiver() = default;
  virtual void Status(int statusCode, TextRange reasonPhrase);
  virtual void Header(TextRange name, TextRange value);
  virtual DataReceiver& EndOfHead();
  virtual void Finish();
  // A hook no operation calls.
  virtual void Done();
};

// Receives a request as events: Start; any number of (Header, value written into the returned
// receiver, EndOfHeader); one Body, into whose receiver the body is pushed (Begin and End also for
// an empty body); Finish. Every default is harmless.
class HTTPRequestReceiver {
 public:
  virtual ~HTTPRequestReceiver() = default;
  virtual void Start(HTTPMethod method, TextRange url);
  virtual DataReceiver& Header(TextRange name);
  virtual void EndOfHeader();
  // Senders forward this to Body(length, "application/octet-stream").
  virtual DataReceiver& Body(std::uint64_t length);
  virtual DataReceiver& Body(std::uint64_t length, TextRange contentType);
  virtual void Finish();
};

// The response side of a sender. The first three may have to run the transfer until the head of
// the final response is complete.
class HTTPResponseReader {
 public:
  virtual int StatusCode() = 0;
  virtual TextRange ReasonPhrase() = 0;
  // The header lines of the final response, each with its CR LF, without the status line.
  virtual TextRange HeaderBlock() = 0;
  virtual DataReader& Body() = 0;

 protected:
  ~HTTPResponseReader() = default;
};

// A transport: takes a request as events and gives its response back. The libcurl sender is one.
class HTTPRequestSender : public HTTPRequestReceiver, public HTTPResponseReader {
 public:
  // Both sides have a Body: the request's takes a length, the response's none.
  using HTTPRequestReceiver::Body;
  using HTTPResponseReader::Body;
};

// One request. Passed by value; the URL is copied, everything else is referred to and must outlive
// the request.
struct HTTPRequest {
  HTTPMethod method = HTTPMethod::GET;
  AutoUString<UTF8> url;
  HTTPResponseReceiver& response;
  DataReader& body;  // the process-wide empty reader when there is no body
  std::uint64_t bodyLength = 0;
  const HTTPHeaderMap* headers = nullptr;
  const HttpRequestOptions* options = nullptr;
};

// Accepts status 200 only and passes the body to its target.
class HTTP200ResponseReceiver : public HTTPResponseReceiver {
 public:
  explicit HTTP200ResponseReceiver(DataReceiver& target) : target_(target) {}
  void Status(int statusCode, TextRange reasonPhrase) override;
  void Header(TextRange, TextRange) override {}
  DataReceiver& EndOfHead() override { return target_; }
  void Finish() override {}
  void Done() override {}

 private:
  DataReceiver& target_;
};

// "Unexpected HTTP response: {statusCode} {reasonPhrase}".
class UnexpectedHTTPResponse : public ExceptionPL {
 public:
  UnexpectedHTTPResponse(int statusCode, TextRange reasonPhrase);
  // The same response, with what was asked for (and whose address it was) after the message.
  UnexpectedHTTPResponse(const UnexpectedHTTPResponse& response, TextRange context);
  UnexpectedHTTPResponse(const UnexpectedHTTPResponse&) = default;
  UnexpectedHTTPResponse& operator=(const UnexpectedHTTPResponse&) = default;

  int StatusCode() const { return statusCode_; }
  const AutoUString<UTF8>& ReasonPhrase() const { return reasonPhrase_; }

 private:
  int statusCode_;
  AutoUString<UTF8> reasonPhrase_;
};

// Receives, for every piece of a response body, where it starts, how long it is and when it came
// (microseconds of the monotonic clock since the body was requested).
class ArrivalTimeReceiver {
 public:
  virtual ~ArrivalTimeReceiver() = default;
  virtual void Begin() {}
  virtual void Arrival(std::uint64_t offset, std::uint64_t length, std::int64_t elapsed) = 0;
  virtual void End() {}
};

// Start; the header map; the throttle headers of the options; Body with the body reader pumped in;
// Finish; then ReadHTTPResponse. A null header map adds no headers.
void SendHTTPRequest(HTTPRequestSender& sender, HTTPMethod method, TextRange url, DataReader& body,
                     std::uint64_t bodyLength, HTTPResponseReceiver& response, const HttpRequestOptions& options,
                     const HTTPHeaderMap* headers);
// One header line per (name, value): values of one name in their order.
void WriteHeaderMap(HTTPRequestReceiver& receiver, const HTTPHeaderMap& headers);
void SendHeader(HTTPRequestReceiver& receiver, TextRange name, TextRange value);
void ReadHTTPResponse(HTTPResponseReader& reader, HTTPResponseReceiver& response);
// Header for each field of the block up to an empty line or the end. A field the head parser
// refuses raises its boost::system::error_code as the exception.
void DeliverHeaderBlock(HTTPResponseReceiver& response, TextRange block);
