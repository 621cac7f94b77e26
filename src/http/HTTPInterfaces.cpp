/*
 * Glue between senders, readers and receivers. SendHTTPRequest drives a sender through start,
 * headers, throttle headers, body and finish, then ReadHTTPResponse passes status, parsed header
 * lines and body to a response receiver. The base receivers ignore everything, so subclasses
 * override only what they need. UnexpectedHTTPResponse carries the status for callers that accept
 * only certain codes.
 */
#include "http/HTTPInterfaces.h"

#include <boost/system/error_code.hpp>

#include <string>

#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "http/HTTPHead.h"
#include "http/HTTPHeaderMap.h"
#include "http/HttpRequestOptions.h"
#include "http/MaskCredentials.h"
#include "http/Throttling.h"
#include "text/DataStreams.h"
#include "text/TextOperations.h"

TextRange HTTPMethodName(HTTPMethod method) {
  switch (method) {
    case HTTPMethod::GET:
      return LiteralRange("GET");
    case HTTPMethod::POST:
      return LiteralRange("POST");
    case HTTPMethod::PUT:
      return LiteralRange("PUT");
    case HTTPMethod::DELETE:
      return LiteralRange("DELETE");
    case HTTPMethod::HEAD:
      return LiteralRange("HEAD");
    case HTTPMethod::CONNECT:
      return LiteralRange("CONNECT");
    case HTTPMethod::TRACE:
      return LiteralRange("TRACE");
    case HTTPMethod::OPTIONS:
      return LiteralRange("OPTIONS");
  }
  // Reached only for a value outside the enumerators.
  throw InvalidHTTPMethod();
}

void HTTPResponseReceiver::Status(int, TextRange) {}
void HTTPResponseReceiver::Header(TextRange, TextRange) {}
// By default the response body goes to NullDataReceiver and is dropped.
DataReceiver& HTTPResponseReceiver::EndOfHead() { return NullDataReceiver(); }
void HTTPResponseReceiver::Finish() {}
void HTTPResponseReceiver::Done() {}

void HTTPRequestReceiver::Start(HTTPMethod, TextRange) {}
DataReceiver& HTTPRequestReceiver::Header(TextRange) { return NullDataReceiver(); }
void HTTPRequestReceiver::EndOfHeader() {}
DataReceiver& HTTPRequestReceiver::Body(std::uint64_t) { return NullDataReceiver(); }
DataReceiver& HTTPRequestReceiver::Body(std::uint64_t, TextRange) { return NullDataReceiver(); }
void HTTPRequestReceiver::Finish() {}

void HTTP200ResponseReceiver::Status(int statusCode, TextRange reasonPhrase) {
  // Only 200 passes; any other code, such as 204, throws before headers or body are delivered.
  if (statusCode != 200) throw UnexpectedHTTPResponse(statusCode, reasonPhrase);
}

// The whole formatted message passes through MaskCredentials, while the stored reason phrase is
// kept as given.
UnexpectedHTTPResponse::UnexpectedHTTPResponse(int statusCode, TextRange reasonPhrase)
    : ExceptionPL(MaskCredentials(Format2("Unexpected HTTP response: {statusCode} {reasonPhrase}",
                                          FormatSigned32(statusCode, 1), reasonPhrase))),
      statusCode_(statusCode),
      reasonPhrase_(reasonPhrase) {}

// Appends context to the earlier message and keeps its code and reason phrase.
UnexpectedHTTPResponse::UnexpectedHTTPResponse(const UnexpectedHTTPResponse& response, TextRange context)
    : ExceptionPL(Concat(response.Message().Range_(), context)),
      statusCode_(response.statusCode_),
      reasonPhrase_(response.reasonPhrase_) {}

void SendHTTPRequest(HTTPRequestSender& sender, HTTPMethod method, TextRange url, DataReader& body,
                     std::uint64_t bodyLength, HTTPResponseReceiver& response, const HttpRequestOptions& options,
                     const HTTPHeaderMap* headers) {
  // All headers, the caller's and then the throttle headers, go out before Body opens the body for
  // bodyLength bytes. The response is read only after Finish.
  sender.Start(method, url);
  // Headers are optional; a null pointer sends none of the caller's.
  if (headers) WriteHeaderMap(sender, *headers);
  WriteThrottleHeaders(sender, options.throttle);
  PumpReaderToReceiver(body, sender.Body(bodyLength));
  sender.Finish();
  ReadHTTPResponse(sender, response);
}

void WriteHeaderMap(HTTPRequestReceiver& receiver, const HTTPHeaderMap& headers) {
  // Each value of a name becomes its own header line, with the names in the map's undefined order.
  for (const auto& [name, values] : headers) {
    for (const AutoUString<UTF8>& value : values) SendHeader(receiver, name, value);
  }
}

void SendHeader(HTTPRequestReceiver& receiver, TextRange name, TextRange value) {
  // The value is written to the receiver that Header returns, and EndOfHeader closes that line.
  SendDataRange(receiver.Header(name), value);
  receiver.EndOfHeader();
}

void ReadHTTPResponse(HTTPResponseReader& reader, HTTPResponseReceiver& response) {
  // The status is read first, so a receiver that throws in Status stops before any header is
  // parsed.
  const int code = reader.StatusCode();
  response.Status(code, reader.ReasonPhrase());
  DeliverHeaderBlock(response, reader.HeaderBlock());
  DataReceiver& bodyReceiver = response.EndOfHead();
  PumpReaderToReceiver(reader.Body(), bodyReceiver);
  response.Finish();
}

void DeliverHeaderBlock(HTTPResponseReceiver& response, TextRange block) {
  // Servers that end their header lines with a bare LF are common; they are read as if each LF
  // were the CR LF it stands for.
  std::string normalized;
  // The block is copied only when a bare LF appears. From that LF on, a CR is inserted before
  // every LF that lacks one, so "A: b\nC: d\n" becomes "A: b\r\nC: d\r\n".
  for (const char* p = block.begin(); p != block.end(); ++p) {
    if (*p == '\n' && (p == block.begin() || p[-1] != '\r')) {
      normalized.assign(block.begin(), p);
      for (; p != block.end(); ++p) {
        if (*p == '\n' && (normalized.empty() || normalized.back() != '\r')) normalized.push_back('\r');
        normalized.push_back(*p);
      }
      // Ranges passed to Header then point into normalized and last only until this function
      // returns.
      block = StringRange(normalized);
      break;
    }
  }
  const char* cursor = block.begin();
  const char* end = block.end();
  // Stops at the empty line (CR LF) or at the block's end.
  while (cursor != end && !(end - cursor >= 2 && cursor[0] == '\r' && cursor[1] == '\n')) {
    TextRange name, value;
    // The parse error code itself is thrown, so callers catch a boost error_code.
    if (const boost::system::error_code ec = ParseHeaderLine(cursor, end, name, value)) throw ec;
    response.Header(name, value);
  }
}
