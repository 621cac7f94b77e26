#include "http/HTTPRequester.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "foundation/Cancellation.h"
#include "foundation/DateTime.h"
#include "foundation/DescribeCurrentException.h"
#include "foundation/Exception.h"
#include "foundation/Format.h"
#include "http/CurlErrors.h"
#include "http/CurlRequestSender.h"
#include "http/HTTPHeaderMap.h"
#include "http/HttpRequestOptions.h"
#include "http/MaskCredentials.h"
#include "http/SiteUrl.h"
#include "http/TLSContext.h"
#include "http/URLCompose.h"
#include "platform/FileAccess.h"
#include "platform/FreeSpaceReserve.h"
#include "platform/Logging.h"
#include "text/DataStreams.h"
#include "text/TextOperations.h"

namespace {

constexpr std::int64_t kFailedSitesLifetime = 3600000000LL;

struct GatherFailedSites {
  std::mutex lock;
  std::set<std::string> names;
  std::int64_t lastEmptied = 0;
};

GatherFailedSites& TheFailedHTTPSSites() {
  static GatherFailedSites sites;
  return sites;
}

void GatherLog(bool critical, TextRange text) {
  const TextRange level = critical ? LiteralRange("critical") : LiteralRange("debug");
  if (IsLogLevelEnabled(level)) LogStatement(level) << text;
}

void GatherLog(bool critical, const std::string& text) { GatherLog(critical, StringRange(text)); }

std::string GatherText(TextRange text) { return std::string(text.begin(), text.end()); }

std::string GatherShownURL(TextRange url) { return MaskCredentials(url).Str(); }

bool GatherQualifiesForStaplingRetry(const curl::Error& error, const HttpRequestOptions& options) {
  if (!options.checkRevocation || options.directOCSP || options.serverName.IsEmpty()) return false;
  if (error.code == CURLE_NOT_BUILT_IN) return true;
  return error.code == CURLE_SSL_INVALIDCERTSTATUS &&
         error.Text().View().find("No OCSP response received") != std::string_view::npos;
}

void GatherStaplingRetry(HttpRequestOptions& options, DataReader& body) {
  options.directOCSP = true;
  body.Rewind();
  GatherLog(false, "OCSP stapling disabled on " + GatherText(options.serverName) + ". Retrying with direct OCSP.");
}

// Gathers the small pieces a response arrives in into large writes of the file, keeping the
// free-space reserve of the file's volume: an endless body fails before the volume is full.
class GatherWriteCoalescer : public DataReceiver {
 public:
  GatherWriteCoalescer(DataReceiver& target, const FileLocation& file) : target_(target), space_(file) {
    buffer_.reserve(kCapacity);
  }
  void Begin() override {
    buffer_.clear();
    target_.Begin();
  }
  void Receive(const char* begin, const char* end) override {
    const std::size_t size = static_cast<std::size_t>(end - begin);
    if (buffer_.size() + size > kCapacity) Flush();
    if (size >= kCapacity) {
      space_.Wrote(size);
      target_.Receive(begin, end);
    } else {
      buffer_.append(begin, end);
    }
  }
  void End() override {
    Flush();
    target_.End();
  }

 private:
  static constexpr std::size_t kCapacity = 256 * 1024;
  void Flush() {
    if (!buffer_.empty()) {
      space_.Wrote(buffer_.size());
      target_.Receive(buffer_.data(), buffer_.data() + buffer_.size());
    }
    buffer_.clear();
  }
  DataReceiver& target_;
  FreeSpaceWatch space_;
  std::string buffer_;
};

bool GatherIsScheme(TextRange url, const char* scheme) {
  return EqualsIgnoreCaseAscii(SchemeOfURLText(url), CStringRange(scheme));
}

}  // namespace

namespace gather {

bool NoTlsWasSpoken(const curl::TlsHandshakeFailure& handshake) {
  // A handshake that failed because the other end speaks no TLS (it answered in plain text or hung
  // up before saying anything TLS) is unreachable HTTPS; one that failed over the protocol version,
  // the ciphers or a certificate met a TLS server that would not do, and plain HTTP would only be
  // weaker. Plain text read as a record header gives a version or a length no TLS record has.
  if (!handshake.failed || handshake.serverSpokeTls) return false;
  const auto error = static_cast<unsigned long>(handshake.openSslError);
  if (error == 0) return true;  // the connection was closed or reset
  if (ERR_GET_LIB(error) != ERR_LIB_SSL) return false;
  const int reason = ERR_GET_REASON(error);
  return reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
         reason == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

bool NoteFailedHTTPSSite(TextRange siteName) {
  GatherFailedSites& sites = TheFailedHTTPSSites();
  std::lock_guard guard(sites.lock);
  const std::int64_t now = CurrentTimeMicroseconds();
  if (now - sites.lastEmptied > kFailedSitesLifetime) {
    sites.names.clear();
    sites.lastEmptied = now;
  }
  return sites.names.insert(GatherText(siteName)).second;
}

void ResetFailedHTTPSSitesForTests() {
  GatherFailedSites& sites = TheFailedHTTPSSites();
  std::lock_guard guard(sites.lock);
  sites.names.clear();
  sites.lastEmptied = 0;
}

bool HTTPSCouldNotConnect() {
  try {
    throw;
  } catch (const curl::Error& error) {
    if (error.code == CURLE_COULDNT_CONNECT || error.code == CURLE_OPERATION_TIMEDOUT) return true;
    return error.code == CURLE_SSL_CONNECT_ERROR && NoTlsWasSpoken(error.handshake);
  } catch (const UnexpectedHTTPResponse&) {
    // A verified HTTPS server that answered without the content (no 200): the address as given may
    // still have it, and going there is no weaker than after a refused connection.
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace gather

void HTTPRequester::Request(HTTPRequest request) {
  const HttpRequestOptions defaults;
  const HttpRequestOptions& options = request.options != nullptr ? *request.options : defaults;
  CurlRequestSender sender(options);
  SendHTTPRequest(sender, request.method, request.url, request.body, request.bodyLength, request.response, options,
                  request.headers);
}

void HTTPRequester::Get(TextRange url, const FileLocation& target, const HTTPHeaderMap& headers,
                        const HttpRequestOptions& options) {
  FileReplacingDataSink sink;
  sink.Configure(target, target);
  sink.SetDurable(options.durableTarget);
  GatherWriteCoalescer coalescer(sink, target);
  HTTP200ResponseReceiver receiver(coalescer);
  GatherWithFallback(HTTPRequest{HTTPMethod::GET, AutoUString<UTF8>(url), receiver, NullDataReader(), 0, &headers,
                                 &options});
}

void HTTPRequester::GetToFile(TextRange url, const FileLocation& target, const HttpRequestOptions& options) {
  const HTTPHeaderMap headers;
  Get(url, target, headers, options);
}

void HTTPRequester::GatherWithFallback(HTTPRequest request) {
  const HttpRequestOptions defaults;
  const HttpRequestOptions& original = request.options != nullptr ? *request.options : defaults;
  const AutoUString<UTF8> givenURL = request.url;
  // The scheme rule comes before the HTTPS-first rule, which would otherwise turn a file: or ftp:
  // address into an https one and reach out to a host named after a path.
  RequireWebScheme(givenURL.Range_());
  const SiteUrl site(givenURL);
  const TextRange siteName = site.SiteName();
  const std::string server = GatherText(original.serverName);
  const int mode = original.httpsMode;
  const bool givenHttps = GatherIsScheme(givenURL, "https");

  AutoUString<UTF8> url = ForceHTTPSScheme(givenURL, mode == 1 || mode == 2);
  HttpRequestOptions options(original);
  std::string accumulated;
  bool httpsFailed = false;
  bool newlyFailed = false;
  auto attempt = [&] {
    Request(HTTPRequest{request.method, url, request.response, request.body, request.bodyLength, request.headers,
                        &options});
  };

  // Inside the handler of a failed HTTPS-first attempt: records it and decides on the fall-back.
  auto httpsAttemptFailed = [&] {
    if (!siteName.empty()) newlyFailed = gather::NoteFailedHTTPSSite(siteName);
    httpsFailed = true;
    AutoUString<UTF8> text = DescribeCurrentException();
    if (!options.proxy.IsEmpty()) text = MaskURLCredentials(text, ExtractURLPassword(options.proxy));
    accumulated = Format2("HTTPS connection to {_obrace}{target}{_cbrace} was unsuccessful due to "
                          "{_obrace}{error}{_cbrace}.",
                          StringRange(GatherShownURL(url)), text)
                      .Str();
    if (!gather::HTTPSCouldNotConnect()) {
      // HTTPS answered, but not acceptably: going on over plain HTTP would hand the content to
      // whoever made the secure connection fail.
      GatherLog(newlyFailed, accumulated + " HTTP fallback is not used after this failure.");
      throw;
    }
    url = givenURL;
    request.body.Rewind();
    options.checkRevocation = options.directOCSP = false;
  };

  if (mode == 2 && !givenHttps) {
    bool skipHttps = false;
    if (options.checkRevocation) {
      const CurlRequestSender refreshHours(options);
      const int status = RevocationStatusCache::Instance().Lookup(options.serverName);
      if (status == kRevocationGood) {
        options.checkRevocation = options.directOCSP = false;
        GatherLog(false, "Certificate of HTTP server {" + server + "} is cached as not revoked.");
      } else if (status == kRevocationRevoked) {
        httpsFailed = true;
        accumulated = "HTTPS connection to {" + server + "} was unsuccessful for certificate revocation";
        url = givenURL;
        options.checkRevocation = options.directOCSP = false;
        skipHttps = true;
      }
    }
    while (!skipHttps) {
      try {
        attempt();
        return;
      } catch (const StopRequest&) {
        throw;  // a stop is no failure of HTTPS, and the fall-back would stop at once anyway
      } catch (const curl::Error& error) {
        if (GatherQualifiesForStaplingRetry(error, options)) {
          GatherStaplingRetry(options, request.body);
          continue;
        }
        httpsAttemptFailed();
      } catch (...) {
        httpsAttemptFailed();
      }
      break;
    }
  }

  const bool isHttps = !httpsFailed && (mode == 1 || givenHttps);
  if (isHttps && options.checkRevocation) {
    const int status = RevocationStatusCache::Instance().Lookup(options.serverName);
    if (status == kRevocationGood) {
      options.checkRevocation = options.directOCSP = false;
    } else if (status == kRevocationRevoked) {
      throw ExceptionPL(
          Format1("HTTPS connection to {server} was unsuccessful for certificate revocation", options.serverName));
    }
  }
  auto lastAttemptFailed = [&] {
    if (httpsFailed) {
      GatherLog(newlyFailed, accumulated);
    } else if (mode == 1 && GatherIsScheme(givenURL, "http") && !siteName.empty()) {
      const bool newly = gather::NoteFailedHTTPSSite(siteName);
      GatherLog(newly, "HTTPS gather for " + GatherShownURL(url) + " was unsuccessful. HTTP fallback is disabled");
    }
  };
  for (;;) {
    try {
      attempt();
      if (httpsFailed) {
        GatherLog(newlyFailed, "HTTP gather for " + GatherShownURL(url) + " was successful. " + accumulated +
                                   "; retried using HTTP");
      }
      return;
    } catch (const curl::Error& error) {
      if (isHttps && GatherQualifiesForStaplingRetry(error, options)) {
        GatherStaplingRetry(options, request.body);
        continue;
      }
      lastAttemptFailed();
      throw;
    } catch (...) {
      lastAttemptFailed();
      throw;
    }
  }
}
