#pragma once

// A compact HTTP/1.0 client over the program's own sockets and OpenSSL, serving a download
// handler: it resolves and connects (directly or through a proxy, with a CONNECT tunnel for HTTPS),
// speaks TLS with peer verification, sends one GET whose extra headers the handler writes, answers
// 401 and 407 challenges, follows redirects, parses the response head itself and pushes status,
// head and body into the handler. Bodies are delimited by Content-Length or by the end of the
// connection; a chunked body is accepted only on a 407 answer, and skipped. The time-out of a fetch
// bounds every receive, and an exchange that trickles (less than 1 KiB per second over a time-out)
// or sends only what is thrown away for longer than it fails with Http_err_SOCKET_TIMEOUT.

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/Exception.h"
#include "http/DownloadTlsMaterial.h"
#include "platform/Sockets.h"
#include "signing/OpenSSLHandles.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class ClientSocket;

// A chunked body arrived with a status other than 407.
OSTREL_EXCEPTION(Http_err_CHUNKED_TRANSFER, DebuggableException);

// Collects request header lines: "name: value" CR LF each; Text ends the block with an empty line.
class HttpHeaderWriter {
 public:
  void Add(TextRange name, TextRange value);
  std::string Text() const { return text_ + "\r\n"; }
  const std::string& Lines() const { return text_; }

 private:
  std::string text_;
};

// What the own client drives: one download's receiving end.
class HttpHandlerBase {
 public:
  virtual ~HttpHandlerBase() = default;
  virtual AutoUString<UTF8> Url() = 0;
  virtual void WriteRequestHeaders(HttpHeaderWriter& writer) = 0;
  // The whole response head, lower-cased.
  virtual void ResponseHead(TextRange head) = 0;
  virtual void SetStatus(std::uint32_t code) = 0;
  // Only when the response gave Content-Length.
  virtual void SetContentLength(std::uint64_t length) = 0;
  virtual void EndOfHead() = 0;
  virtual void SetSendBack(bool on) { sendBack_ = on; }
  virtual bool SendBack() const { return sendBack_; }
  virtual void BeginBody() = 0;
  virtual void BodyData(TextRange bytes) = 0;
  virtual void EndOfBody() = 0;
  // Progress text: "Looking up server", "Connecting to server", "Sending request".
  virtual void Status(TextRange text) = 0;
  // Raises when the download must stop.
  virtual void CheckInterruption() = 0;

 private:
  bool sendBack_ = false;
};

struct GssContextState;
struct GssContextDelete {
  void operator()(GssContextState* state) const noexcept;
};

// The connection settings of one download.
struct DownloadConnectionSettings {
  DownloadConnectionSettings();
  DownloadConnectionSettings(TextRange proxyUser, TextRange proxyPassword, TextRange proxyDomain, TextRange serverUser,
                             TextRange serverPassword, TextRange proxyHost, std::uint16_t proxyPort, bool noBasicAuth,
                             bool requireTls13, AddressFamilyPolicy addressPolicy, TextRange bearerToken);
  DownloadConnectionSettings(const DownloadConnectionSettings&) = delete;
  DownloadConnectionSettings& operator=(const DownloadConnectionSettings&) = delete;
  ~DownloadConnectionSettings();

  // Ends a pending NTLM or Negotiate exchange, then empties every text and releases the TLS material.
  void Clear();

  AutoUString<UTF8> proxyUser;
  AutoUString<UTF8> proxyPassword;
  AutoUString<UTF8> proxyDomain;
  AutoUString<UTF8> serverUser;
  AutoUString<UTF8> serverPassword;
  AutoUString<UTF8> proxyHost;
  std::uint16_t proxyPort = 0;
  bool noBasicAuth = false;
  bool reuseProxyAuthorization = false;
  bool requireTls13 = false;
  DownloadTlsMaterial tls;
  AddressFamilyPolicy addressPolicy = 0;
  AutoUString<UTF8> lastScheme;
  AutoUString<UTF8> bearerToken;
  // The state of an NTLM or Negotiate exchange in progress (none when unset).
  std::unique_ptr<GssContextState, GssContextDelete> securityContext;
  std::uint32_t maxTokenSize = 0;
  AutoUString<UTF8> savedProxyAuthorization;
  // The host that NTLM and Negotiate authenticate to (the proxy for 407, the server for 401); the
  // client sets it before each answer.
  AutoUString<UTF8> authenticationHost;
};

// Fetches the handler's URL. direct: straight from the origin (false for a relay).
void FetchWithSocketClient(HttpHandlerBase& handler, DownloadConnectionSettings& settings,
                           std::int64_t timeoutMicroseconds, bool direct);

// The CA file that verifies direct downloads (empty: the system's store) and the explicit
// no-verification switch; set before downloads start.
void SetDownloadCACertificate(TextRange caFile, bool noVerify);

// The request line of one request, with the standard headers written into the header writer.
// A request line longer than 8,192 bytes is refused (Http_err_BAD_URL), never cut. Host carries the
// port when it is not the scheme's default.
std::string ComposeHttpRequest(TextRange method, TextRange host, std::uint16_t port, TextRange path, bool useTls,
                               bool throughProxy, bool connect, TextRange authorization,
                               TextRange proxyAuthorization, std::uint64_t contentLength, HttpHeaderWriter& headers);

// The incremental parser of a response head.
class ResponseHeadParser {
 public:
  static constexpr std::size_t kMaxHeadBytes = 65536;

  // Takes bytes up to the end of the head; the count taken.
  std::size_t Feed(const char* begin, const char* end);
  bool Complete() const { return complete_; }
  bool Begun() const { return !head_.empty(); }
  bool EndedWithCR() const { return endedWithCR_; }

  std::uint32_t status = 0;
  bool lengthGiven = false;
  std::uint64_t contentLength = 0;
  bool chunked = false;
  bool proxyKeepAlive = false;
  std::string wwwAuthenticate;
  std::string proxyAuthenticate;
  std::string location;
  // The head as received, lower-cased once complete.
  const std::string& Head() const { return head_; }

 private:
  void ExamineLine(std::size_t begin, std::size_t end);

  std::string head_;
  std::size_t lineStart_ = 0;
  bool firstLine_ = true;
  bool afterLineEnd_ = false;
  bool lastWasCR_ = false;
  bool complete_ = false;
  bool endedWithCR_ = false;
};
