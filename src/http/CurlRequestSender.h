#pragma once

// The libcurl transport: an HTTPRequestSender that performs HTTP and HTTPS exchanges over one easy
// handle, driving libcurl's multi interface in small steps so that it can ask the caller's
// interruptor between steps, bound a silent transfer by its own stall time-out, stream a request
// body of any size through a fixed buffer and hand response bytes to the reader as they arrive.
// Only the schemes http and https are ever fetched, also on redirects; a redirect from https stays
// on https.

#include <cstdint>
#include <memory>

#include "foundation/Exception.h"
#include "http/HTTPInterfaces.h"
#include "text/TextRange.h"

class HttpRequestOptions;

OSTREL_EXCEPTION(NoProxyAuthenticationMethodError, ExceptionPL);
OSTREL_EXCEPTION(FIPSNotSupportedAuthenticationMethodError, ExceptionPL);

class CurlRequestSender : public HTTPRequestSender {
 public:
  // The options are borrowed and read anew by every request, except the connect time-out, which
  // only this constructor applies.
  explicit CurlRequestSender(const HttpRequestOptions& options);
  CurlRequestSender(const CurlRequestSender&) = delete;
  CurlRequestSender& operator=(const CurlRequestSender&) = delete;
  ~CurlRequestSender() override;

  void Start(HTTPMethod method, TextRange url) override;
  DataReceiver& Header(TextRange name) override;
  void EndOfHeader() override;
  DataReceiver& Body(std::uint64_t length) override;
  DataReceiver& Body(std::uint64_t length, TextRange contentType) override;
  void Finish() override {}

  int StatusCode() override;
  TextRange ReasonPhrase() override;
  TextRange HeaderBlock() override;
  DataReader& Body() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Initialises libcurl once per process; every sender's constructor calls it, so the first use on
// any thread is safe.
void InitializeCurlLibrary();

// The scheme of a URL text (what stands before its first ":"), empty when it has none.
TextRange SchemeOfURLText(TextRange url);
// Raises curl::Error 1 (unsupported protocol) unless the URL's scheme is http or https (any case).
void RequireWebScheme(TextRange url);

// The libcurl proxy authentication bits of a comma-separated method list ("basic", "digest",
// "negotiate", "ntlm", "digest_ie"; any case); every method but Digest-IE for an empty list. In
// FIPS mode the Digest methods are taken out.
unsigned long ProxyAuthMethodSet(TextRange methods);
