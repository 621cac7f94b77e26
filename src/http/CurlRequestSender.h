#pragma once

// The libcurl transport: an HTTPRequestSender that performs HTTP and HTTPS exchanges over one easy
// handle, driving libcurl's multi interface in small steps so that it can ask the caller's
// interruptor between steps, bound a silent transfer by its own stall time-out, stream a request
// body of any size through a fixed buffer and hand response bytes to the reader as they arrive.
// Only the schemes http and https are ever fetched, also on redirects; a redirect from https stays
// on https.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/Exception.h"
#include "http/HTTPInterfaces.h"
#include "text/TextRange.h"

class HttpRequestOptions;
struct CurlTransport;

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

// Connections kept from one sender to the next: the transports (each a libcurl connection cache)
// of senders that have gone wait here for new senders, so that many requests to one server in a
// row reuse their connections instead of opening one each. A transport serves one sender at a
// time: libcurl does not support one connection cache used by concurrent threads. libcurl reuses a
// cached connection only for the same host, port, proxy and TLS settings; the senders that share
// a pool are meant to have the same options. Senders take from it when their options name it.
class CurlConnectionPool {
 public:
  // Keeps at most keepIdle transports waiting; more are closed when they come back.
  explicit CurlConnectionPool(std::size_t keepIdle);
  CurlConnectionPool(const CurlConnectionPool&) = delete;
  CurlConnectionPool& operator=(const CurlConnectionPool&) = delete;
  // Closes the connections of the waiting transports.
  ~CurlConnectionPool();

  // A waiting transport, or a new one when none waits.
  std::unique_ptr<CurlTransport> Take();
  // Keeps the transport for the next sender, or closes it.
  void Give(std::unique_ptr<CurlTransport> transport) noexcept;
  std::size_t IdleCount() const;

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
