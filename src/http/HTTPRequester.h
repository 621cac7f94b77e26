#pragma once

// The requester of whole HTTP exchanges, with the HTTPS modes of its gather requests (Get, GetToFile
// and GatherWithFallback), and the process-wide record of sites whose HTTPS request failed, which
// makes each site's failure a critical log line once per hour and a debug line otherwise.

#include "http/HTTPInterfaces.h"
#include "text/TextRange.h"

class FileLocation;
namespace curl {
struct TlsHandshakeFailure;
}
class HTTPHeaderMap;
class HttpRequestOptions;

// Performs whole exchanges. The tool's requesters own one long-lived sender and a copy of their
// options; a plain requester uses a fresh sender per request, which the libcurl sender provides.
class HTTPRequester {
 public:
  virtual ~HTTPRequester() = default;
  // Returns when the response body has been delivered; failures are raised. This one sends with a
  // fresh libcurl sender made from the record's options.
  virtual void Request(HTTPRequest request);

  // The body of a 200 response to a GET replaces the target file; on any failure the file stays as
  // it was. The request follows the HTTPS mode of the options (GatherWithFallback).
  void Get(TextRange url, const FileLocation& target, const HTTPHeaderMap& headers, const HttpRequestOptions& options);
  void GetToFile(TextRange url, const FileLocation& target, const HttpRequestOptions& options);
  // The URL unchanged (modes 0 and 3), HTTPS only (1), or HTTPS first with a fall-back to the URL
  // as given when HTTPS could not connect (2); raises the failure of the last attempt.
  void GatherWithFallback(HTTPRequest request);
};

namespace gather {

// Adds the site name, emptying the set first when it was last emptied more than an hour ago;
// true when the name was not there yet.
bool NoteFailedHTTPSSite(TextRange siteName);
void ResetFailedHTTPSSitesForTests();

// Whether a failure of the HTTPS attempt (the exception being handled) lets the gather fall back to
// the address as given: HTTPS could not be reached at all, or a verified HTTPS server answered with a
// status other than 200; never after a certificate or TLS verification failure. Only inside a catch
// handler.
bool HTTPSCouldNotConnect();
// Whether a failed TLS handshake met a peer that speaks no TLS: it answered with bytes that are no
// TLS record, or closed the connection, before any TLS message of its own.
bool NoTlsWasSpoken(const curl::TlsHandshakeFailure& handshake);

}  // namespace gather
