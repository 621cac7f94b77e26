/*
 * A GET client over plain sockets, with OpenSSL for TLS, that feeds a download handler.
 * FetchWithSocketClient parses the URL into a Target and, for an HTTPS target behind a proxy,
 * first opens a CONNECT tunnel. It then runs SocketClient::GetLoop, which repeats single exchanges
 * while it answers 401 and 407 challenges and follows redirects. Each exchange connects if needed,
 * does the TLS handshake, sends the request made by ComposeHttpRequest and reads the answer
 * through ResponseHeadParser. Head and body reach the handler only for final answers.
 * RequestLoopState carries credentials and limits between loops; the CA file and the no-verify
 * flag are process-wide behind a shared lock.
 */
#include "http/SocketHttpClient.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "foundation/Cancellation.h"
#include "foundation/DateTime.h"
#include "foundation/FreeWith.h"
#include "foundation/Numerals.h"
#include "http/HttpAuthentication.h"
#include "http/HttpErrors.h"
#include "http/TLSContext.h"
#include "http/Throttling.h"
#include "http/TransferPace.h"
#include "http/URL.h"
#include "http/URLCompose.h"
#include "platform/WinsockStart.h"
#include "signing/PrivateExtensions.h"

namespace {

using ClientSslContextPtr = std::unique_ptr<SSL_CTX, FreeWith<&SSL_CTX_free>>;
using ClientSslPtr = std::unique_ptr<SSL, FreeWith<&SSL_free>>;

// A longer request line is refused with Http_err_BAD_URL rather than sent.
constexpr std::size_t kRequestLineLimit = 8192;
// The size of the buffer used while skipping a chunked body.
constexpr std::size_t kReceiveBufferSize = 4096;
// A response is read in larger blocks: a 4 KiB receive per system call held a loopback download
// to less than half of libcurl's speed.
constexpr std::size_t kResponseBufferSize = 65536;
// Bounds the hexadecimal size text of one chunk, so the peer cannot make it grow without limit.
// Past it a DebuggableException is thrown.
constexpr std::size_t kChunkSizeLimit = 1024;
// NTLM and Negotiate may take several legs; a server that never stops challenging is refused.
constexpr int kChallengeLimit = 16;
// The type number of the private TLS extension that MakeClientContext registers.
constexpr unsigned kCustomCaExtensionType = 0xFF00;

// Process-wide trust, written by SetDownloadCACertificate. Every context build reads it under the
// shared lock.
struct DownloadTrust {
  std::shared_mutex lock;
  std::string caFile;
  bool noVerify = false;
};

DownloadTrust& TheDownloadTrust() {
  static DownloadTrust trust;
  return trust;
}

// Lowers ASCII letters only; every other byte, including UTF-8 bytes, passes unchanged.
char ClientLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns false when fewer than strlen(prefix) bytes remain, so the comparison never reads past
// end.
bool ClientStartsWithIgnoringCase(const char* at, const char* end, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  return static_cast<std::size_t>(end - at) >= n && EqualsIgnoreCaseAscii(TextRange(at, at + n), CStringRange(prefix));
}

bool ClientEqualsIgnoringCase(TextRange a, const char* b) { return EqualsIgnoreCaseAscii(a, CStringRange(b)); }

// 308 is not in this set, so a 308 answer reaches the handler as a final answer.
bool IsRedirectStatus(std::uint32_t status) {
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307;
}

// Takes only the earliest queued OpenSSL error and empties the rest of the queue, so a later
// failure does not report stale errors.
std::string OpenSSLErrorDetails() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string();
  char text[256] = {};
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The TLS code is always 0 here. The text is the message, followed by ": " and the OpenSSL detail
// when there is one.
[[noreturn]] void ThrowSslFailure(const char* message) {
  const std::string details = OpenSSLErrorDetails();
  const std::string text = details.empty() ? std::string(message) : std::string(message) + ": " + details;
  throw Http_err_SSL(0, ViewRange(text));
}

// One exchange's byte stream: plain or TLS, with the send-back report of arrival times.
class SocketStream {
 public:
  // The report writer is begun once, here, and arrival times are measured from this moment.
  explicit SocketStream(SSL* ssl) : ssl_(ssl), writer_(sendBuffer_), start_(std::chrono::steady_clock::now()) {
    writer_.Begin();
  }

  // Returns the bytes read, 0 at the end of the stream, or -1 on failure. With report set, each
  // read records the arrival of the bytes since the last report into sendBuffer_. Then as much of
  // that buffer as one Send takes goes back to the peer.
  long Receive(int handle, char* buffer, std::size_t size, bool report) {
    long got;
    if (ssl_ != nullptr) {
      const int n = SSL_read(ssl_, buffer, static_cast<int>(size - 1));
      if (n > 0) {
        got = n;
      } else {
        const int error = SSL_get_error(ssl_, n);
        ERR_clear_error();
        // The context ignores a missing close_notify, so a plain close also reads as the end.
        got = error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
      }
    } else {
      got = ReceiveOnSocket(handle, buffer, size);
    }
    // A failed read adds nothing to the total and sends no report.
    if (got < 0) return -1;
    total_ += static_cast<std::uint64_t>(got);
    if (report) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_);
      writer_.Arrival(lastReport_, total_ - lastReport_, elapsed.count());
      if (!sendBuffer_.bytes.empty()) {
        const long sent = Send(handle, sendBuffer_.bytes.data(), sendBuffer_.bytes.size());
        // Only the bytes actually sent are removed. After a failed send the report stays queued
        // for the next read, up to the sink's size cap.
        if (sent > 0) sendBuffer_.bytes.erase(0, static_cast<std::size_t>(sent));
      }
      lastReport_ = total_;
    }
    return got;
  }

  long Send(int handle, const char* data, std::size_t size) {
    if (ssl_ != nullptr) {
      std::size_t written = 0;
      const int result = SSL_write_ex(ssl_, data, size, &written);
      if (result <= 0) {
        ERR_clear_error();
        return -1;
      }
      return static_cast<long>(written);
    }
    return SendOnSocket(handle, data, size);
  }

 private:
  // Collects the writer's output. Begin and End do nothing because Receive flushes the bytes.
  struct SendBufferSink : DataReceiver {
    void Begin() override {}
    void Receive(const char* begin, const char* end) override {
      // Reports the peer does not read are dropped rather than kept without bound.
      if (bytes.size() < 65536) bytes.append(begin, end);
    }
    void End() override {}
    std::string bytes;
  };

  SSL* ssl_;
  SendBufferSink sendBuffer_;
  ArrivalTimeWriter writer_;
  std::uint64_t total_ = 0;
  std::uint64_t lastReport_ = 0;
  std::chrono::steady_clock::time_point start_;
};

// What one request loop leaves for the next: the answers to challenges and the redirect allowance
// survive a new tunnel, so a redirect or a challenge inside a tunnel cannot start over for ever.
struct RequestLoopState {
  // Five redirects per fetch. The count is not reset when a tunnel is rebuilt.
  int redirectsLeft = 5;
  // Counts 401 and 407 answers together. With 16 the seventeenth challenge fails the fetch,
  // because the decrement takes the count below 0.
  int challengesLeft = kChallengeLimit;
  // Stays true until a challenge of that kind is answered. It is passed to ChooseAuthScheme as
  // firstAnswer and set true again when a redirect changes the host.
  bool first401 = true;
  bool first407 = true;
  // Header values for the next request, sent as Authorization and Proxy-Authorization. An empty
  // value sends no header.
  std::string authorization;
  std::string proxyAuthorization;
};

// The parts of one answer that GetLoop needs. keepConnection comes only from "Proxy-Connection:
// Keep-Alive".
struct ExchangeResult {
  std::uint32_t status = 0;
  std::string wwwAuthenticate;
  std::string proxyAuthenticate;
  std::string location;
  bool keepConnection = false;
};

// Where the request goes. The defaults give port 80 and the path "/" to an address without a path.
struct Target {
  std::string host;
  std::uint16_t port = 80;
  std::string path = "/";
  bool tls = false;
};

// Puts one of two fixed texts into the private extension of outgoing TLS messages, chosen by
// whether arg is non-null. MakeClientContext passes the context as arg only when the client
// certificate comes from a custom authority.
int AddCustomCaExtension(SSL*, unsigned, unsigned, const unsigned char** out, size_t* outLength, X509*, size_t, int*,
                         void* arg) {
  const bool used = arg != nullptr;
  static const char kUsed[] = "Custom CA Used";
  static const char kNotUsed[] = "Custom CA Not Used";
  *out = reinterpret_cast<const unsigned char*>(used ? kUsed : kNotUsed);
  *outLength = used ? sizeof kUsed - 1 : sizeof kNotUsed - 1;
  return 1;
}

// Accepts whatever value the server sends in the extension, without reading it.
int ParseCustomCaExtension(SSL*, unsigned, unsigned, const unsigned char*, size_t, X509*, size_t, int*, void*) {
  return 1;
}

// Builds a new context for each TLS exchange. It sets a minimum of TLS 1.2, or 1.3 when required,
// the sender's cipher lists, and an unexpected EOF counted as a normal end. The relay trust store,
// the client certificate and the extension are added only for fetches that are not direct and
// whose material requires or offers client authentication.
ClientSslContextPtr MakeClientContext(const DownloadConnectionSettings& settings, bool direct) {
  ClientSslContextPtr context(SSL_CTX_new(TLS_client_method()));
  if (!context) ThrowSslFailure("SSL failed to set context");
  SSL_CTX* ctx = context.get();
  SSL_CTX_set_min_proto_version(ctx, settings.requireTls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, kSenderCipherList);
  SSL_CTX_set_ciphersuites(ctx, kSenderTls13Suites);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);

  // Copied out under the shared lock, so a concurrent SetDownloadCACertificate cannot change them
  // halfway, and loading the file below happens without the lock.
  std::string caFile;
  bool noVerify = false;
  {
    DownloadTrust& trust = TheDownloadTrust();
    std::shared_lock guard(trust.lock);
    caFile = trust.caFile;
    noVerify = trust.noVerify;
  }
  if (direct && noVerify) return context;  // the operator's explicit -noverify

  // The peer is always verified: against the CA file when one is set, else the system's store.
  if (!caFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) ThrowSslFailure("SSL failed to load the CA file");
  } else {
    SSL_CTX_set_default_verify_paths(ctx);
  }
  // No verify callback is set, so OpenSSL's own chain result decides, and a failed chain makes
  // SSL_connect fail.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  const DownloadTlsMaterial& material = settings.tls;
  if (!direct && (material.Has(DownloadTlsMaterial::kClientAuthRequired) ||
                  material.Has(DownloadTlsMaterial::kClientAuthOffered))) {
    if (material.store) {
      // The relay's own trust joins the CA file's.
      STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(material.store.get());
      X509_STORE* into = SSL_CTX_get_cert_store(ctx);
      for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_STORE_add_cert(into, cert);
      }
    }
    bool customCa = false;
    // The certificate in slot 0 is used only together with the key. Slot 1 joins the chain
    // whenever it is present; slot 2 joins only when slot 0 comes from a custom authority.
    if (material.certificates[0] && material.key) {
      if (SSL_CTX_use_certificate(ctx, material.certificates[0].get()) != 1 ||
          SSL_CTX_use_PrivateKey(ctx, material.key.get()) != 1) {
        ThrowSslFailure("SSL failed to set the client certificate");
      }
      customCa = UsesCustomCertificateAuthority(material.certificates[0].get());
    }
    if (material.certificates[1]) SSL_CTX_add1_chain_cert(ctx, material.certificates[1].get());
    if (customCa && material.certificates[2]) SSL_CTX_add1_chain_cert(ctx, material.certificates[2].get());
    const unsigned contexts = SSL_EXT_CLIENT_HELLO | SSL_EXT_TLS1_2_SERVER_HELLO | SSL_EXT_TLS1_3_SERVER_HELLO |
                              SSL_EXT_TLS1_3_ENCRYPTED_EXTENSIONS | SSL_EXT_TLS1_3_CERTIFICATE |
                              SSL_EXT_TLS1_3_NEW_SESSION_TICKET;
    // Registered on every context that gets client material. The arg chooses which text is sent.
    SSL_CTX_add_custom_ext(ctx, kCustomCaExtensionType, contexts, &AddCustomCaExtension, nullptr,
                           customCa ? ctx : nullptr, &ParseCustomCaExtension, nullptr);
  }
  return context;
}

class SocketClient {
 public:
  SocketClient(HttpHandlerBase& handler, DownloadConnectionSettings& settings, bool direct,
               std::int64_t stallTimeout)
      : handler_(handler), settings_(settings), direct_(direct), stallTimeout_(stallTimeout) {}

  // One request with its challenges and redirects; true when a redirect needs a new tunnel.
  bool GetLoop(Target& target, bool connect, ClientSocket& socket, RequestLoopState& state, std::uint32_t& status);

 private:
  ExchangeResult Exchange(const Target& target, bool connect, ClientSocket& socket, const RequestLoopState& state);
  ExchangeResult ExchangeOnce(const Target& target, bool connect, ClientSocket& socket, const RequestLoopState& state);
  void ConnectSocket(const std::string& host, std::uint16_t port, ClientSocket& socket);
  void SkipChunkedBody(SocketStream& stream, int handle, const char* data, std::size_t size);
  bool ThroughProxy(const Target& target) const {
    return !settings_.proxyHost.IsEmpty() && !IsLocalHostName(ViewRange(target.host));
  }
  // After every receive: the socket's own time-out ends a silent peer, this one a peer that trickles
  // or sends an answer that is only thrown away. `useful` counts bytes of a head or of a body the
  // handler gets.
  void KeepPace(std::uint64_t useful) {
    const std::int64_t now = PerformanceClockNow();
    if (useful != 0) pace_.Moved(useful, now);
    // The interruption check runs before the time-out is raised, as it does before the other
    // failures thrown in this client.
    if (pace_.Stalled(now, stallTimeout_)) {
      handler_.CheckInterruption();
      throw Http_err_SOCKET_TIMEOUT();
    }
  }

  HttpHandlerBase& handler_;
  DownloadConnectionSettings& settings_;
  bool direct_;
  std::int64_t stallTimeout_;
  TransferPace pace_;
};

// Walks the resolver's address families. Each Next fills the list for one family, and 0 means none
// are left. A host that yields no address is Http_err_BAD_SERVERNAME; when addresses were tried
// and none connected, the result is Http_err_SOCKET_CONNECT.
void SocketClient::ConnectSocket(const std::string& host, std::uint16_t port, ClientSocket& socket) {
  if (host.empty()) throw Http_err_BAD_SERVERNAME();
  AddressResolver resolver(ViewRange(host), port, settings_.addressPolicy, TheWinsockState().dualStack, 0,
                           kSocketProtocolTcp, kSocketTypeStream);
  SocketList list;
  bool triedAny = false;
  for (;;) {
    const std::int32_t family = resolver.Next(list, true);
    if (family == 0) {
      handler_.CheckInterruption();
      if (triedAny) throw Http_err_SOCKET_CONNECT();
      throw Http_err_BAD_SERVERNAME();
    }
    handler_.Status(LiteralRange("Connecting to server"));
    handler_.CheckInterruption();
    // Every address of the family is tried, not only the first.
    for (const SocketAddressEntry& entry : list) {
      // The first entry that connects ends the search; a failed entry moves on to the next.
      if (socket.EnsureFamily(entry.family) && socket.Connect(entry)) return;
      handler_.CheckInterruption();
    }
    triedAny = true;
  }
}

// Reads and discards a chunked body. data holds the bytes already received after the head. Each
// stage refills the buffer through more() when it runs dry, and an end of stream at any stage just
// returns. Example: "5\r\nhello\r\n0\r\n\r\n" first skips 5 + 2 bytes, then the final 2 after the
// zero size.
void SocketClient::SkipChunkedBody(SocketStream& stream, int handle, const char* data, std::size_t size) {
  char buffer[kReceiveBufferSize];
  const char* at = data;
  const char* end = data + size;
  auto more = [&]() -> bool {
    std::memset(buffer, 0, sizeof buffer);
    const long got = stream.Receive(handle, buffer, sizeof buffer, false);
    if (got < 0) {
      handler_.CheckInterruption();
      throw Http_err_SOCKET_RECEIVE();
    }
    at = buffer;
    end = buffer + got;
    // Skipped bytes count as no progress, so a long discarded body can still reach the stall
    // limit.
    KeepPace(0);
    return got > 0;
  };
  for (;;) {
    // Line ends before the size.
    for (;;) {
      while (at < end && (*at == '\r' || *at == '\n')) ++at;
      if (at < end) break;
      if (!more()) return;
    }
    std::string sizeText;
    for (;;) {
      while (at < end && *at != ' ' && *at != '\t' && *at != '\r' && *at != '\n') {
        if (sizeText.size() >= kChunkSizeLimit) throw DebuggableException();
        sizeText.push_back(*at++);
      }
      if (at < end) break;
      if (!more()) return;
    }
    // A size of 0 marks the last chunk.
    const std::uint32_t chunk = ParseHex32(ViewRange(sizeText));
    // The rest of the size line (blanks, a chunk extension) up to its LF.
    for (;;) {
      while (at < end && *at != '\n') ++at;
      if (at < end) {
        ++at;
        break;
      }
      if (!more()) return;
    }
    // The data and its line end; for the last chunk the empty line that ends the body.
    std::uint64_t skip = chunk > 0 ? static_cast<std::uint64_t>(chunk) + 2 : 2;
    while (skip > 0) {
      const std::uint64_t here = std::min<std::uint64_t>(skip, static_cast<std::uint64_t>(end - at));
      at += here;
      skip -= here;
      // Returns quietly when the peer closes in the middle of a chunk.
      if (skip > 0 && !more()) return;
    }
    if (chunk == 0) return;
  }
}

// Closes the socket on any exception, and after a non-200 answer unless the proxy asked to keep
// the connection alive. A 200 always leaves the socket open, so after a CONNECT the tunnel stays
// up for the request that follows.
ExchangeResult SocketClient::Exchange(const Target& target, bool connect, ClientSocket& socket,
                                      const RequestLoopState& state) {
  handler_.Status(LiteralRange("Looking up server"));
  try {
    ExchangeResult result = ExchangeOnce(target, connect, socket, state);
    if (result.status != 200 && !result.keepConnection) socket.Close();
    return result;
  } catch (...) {
    socket.Close();
    throw;
  }
}

ExchangeResult SocketClient::ExchangeOnce(const Target& target, bool connect, ClientSocket& socket,
                                          const RequestLoopState& state) {
  // A CONNECT gets no TLS. The handshake with the origin happens in the next GetLoop, on the same
  // socket, once the tunnel is up.
  const bool useTls = target.tls && !connect;
  ClientSslContextPtr context;
  if (useTls) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    context = MakeClientContext(settings_, direct_);
  }
  const bool throughProxy = ThroughProxy(target);
  // Through a proxy, the TCP connection goes to the proxy, while SNI and the host check below
  // still use the target host.
  const std::string connectHost = throughProxy ? std::string(settings_.proxyHost.View()) : target.host;
  const std::uint16_t connectPort = throughProxy ? settings_.proxyPort : target.port;
  if (connectHost.empty()) throw Http_err_BAD_SERVERNAME();
  // An open connection is reused, for example the tunnel just made by CONNECT or one kept alive
  // after a 407.
  if (socket.Handle() < 0 || !socket.Connected()) ConnectSocket(connectHost, connectPort, socket);

  ClientSslPtr ssl;
  if (useTls) {
    ssl.reset(SSL_new(context.get()));
    if (!ssl) {
      handler_.CheckInterruption();
      ThrowSslFailure("SSL failed to initialize internal structure");
    }
    if (SSL_set_tlsext_host_name(ssl.get(), target.host.c_str()) != 1) {
      handler_.CheckInterruption();
      ThrowSslFailure("SSL failed to set SNI");
    }
    // The certificate must name the host asked for.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    // An IP literal is checked against the certificate's IP addresses and a name against its DNS
    // names. The 0 passes no host-check flags.
    const IpAddress literal = TryParseIpAddress(ViewRange(target.host));
    if (literal.valid) {
      X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0);
    }
    SSL_set_fd(ssl.get(), socket.Handle());
    if (SSL_connect(ssl.get()) < 1) {
      handler_.CheckInterruption();
      ThrowSslFailure("SSL failed to complete the handshake");
    }
  }
  // Built after the handshake, so the arrival clock starts with the request.
  SocketStream stream(ssl.get());

  HttpHeaderWriter headers;
  const std::string requestLine =
      ComposeHttpRequest(LiteralRange("GET"), ViewRange(target.host), target.port, ViewRange(target.path),
                         target.tls, throughProxy, connect, ViewRange(state.authorization),
                         // Inside a tunnel the origin would read the proxy's credentials.
                         (connect || !target.tls) ? ViewRange(state.proxyAuthorization) : TextRange(), 0, headers);
  // A CONNECT carries only the headers that ComposeHttpRequest adds; the handler's own headers are
  // for the origin.
  if (!connect) handler_.WriteRequestHeaders(headers);
  const std::string request = requestLine + headers.Text();
  handler_.Status(LiteralRange("Sending request"));
  handler_.CheckInterruption();
  const long sent = stream.Send(socket.Handle(), request.data(), request.size());
  // A partial send counts as a failure; nothing is sent again.
  if (sent < 0 || static_cast<std::size_t>(sent) < request.size()) throw Http_err_SOCKET_SEND();
  // Pace measurement starts once the request is out, so connect and handshake time never counts as
  // a stall.
  pace_.Restart(PerformanceClockNow());

  ExchangeResult result;
  ResponseHeadParser head;
  // True for an answer the handler should see, meaning not a CONNECT reply, a redirect or a
  // challenge.
  const auto delivers = [&] {
    return !connect && !IsRedirectStatus(head.status) && head.status != 401 && head.status != 407;
  };
  // Set when the head ended on a CR, so that the LF of a CR LF is dropped from the body, even when
  // it arrives in the next block.
  bool skipLF = false;
  bool bodyBegun = false;
  // The body bytes still expected when a length was given; otherwise 0.
  std::uint64_t missing = 0;
  const std::unique_ptr<char[]> block(new char[kResponseBufferSize]);
  char* const buffer = block.get();
  bool done = false;
  while (!done) {
    std::memset(buffer, 0, kResponseBufferSize);
    const long got =
        stream.Receive(socket.Handle(), buffer, kResponseBufferSize, head.Complete() && handler_.SendBack());
    if (got < 0) {
      handler_.CheckInterruption();
      throw Http_err_SOCKET_RECEIVE();
    }
    // Head bytes always count as progress, body bytes only when they are delivered. A discarded
    // body counts nothing and can run into the stall limit.
    KeepPace(!head.Complete() || delivers() ? static_cast<std::uint64_t>(got) : 0);
    if (got == 0) {
      // A head that never completed gets no download through.
      if (head.Complete() && head.chunked && head.status != 407) throw Http_err_CHUNKED_TRANSFER();
      // Without a length, the end of the stream ends the body. With one, any byte still missing
      // makes the answer a short response.
      if (!head.Complete() || (head.lengthGiven && missing > 0)) {
        handler_.CheckInterruption();
        throw Http_err_SHORT_RESPONSE();
      }
      break;
    }
    const char* at = buffer;
    const char* end = buffer + got;
    if (!head.Complete()) {
      // Feed consumes bytes only up to the end of the head, so at then points at the first body
      // byte of this block.
      at += head.Feed(at, end);
      if (!head.Complete()) continue;
      result.status = head.status;
      missing = head.lengthGiven ? head.contentLength : 0;
      if (delivers()) {
        handler_.SetStatus(head.status);
        if (head.lengthGiven) handler_.SetContentLength(head.contentLength);
        handler_.ResponseHead(ViewRange(head.Head()));
        handler_.EndOfHead();
      }
      handler_.CheckInterruption();
      skipLF = head.EndedWithCR();
      // A 200 to a CONNECT ends the read at once, which leaves the tunnel's bytes for the TLS
      // handshake.
      if (connect && head.status == 200) break;
      // A Content-Length of 0 without chunking leaves no body to wait for.
      if (head.lengthGiven && missing == 0 && !head.chunked) break;
    }
    if (skipLF && at < end) {
      if (*at == '\n') ++at;
      skipLF = false;
    }
    if (at == end) continue;
    if (head.chunked) {
      // Only a 407 body may be chunked. It is skipped so that the connection can carry the
      // answered request.
      if (head.status != 407) throw Http_err_CHUNKED_TRANSFER();
      SkipChunkedBody(stream, socket.Handle(), at, static_cast<std::size_t>(end - at));
      break;
    }
    const std::size_t size = static_cast<std::size_t>(end - at);
    if (delivers()) {
      if (!bodyBegun) {
        handler_.BeginBody();
        bodyBegun = true;
      }
      // Bytes past the announced length are not part of this response.
      const std::size_t take = head.lengthGiven && size > missing ? static_cast<std::size_t>(missing) : size;
      handler_.BodyData(TextRange(at, at + take));
    }
    handler_.CheckInterruption();
    if (head.lengthGiven) {
      // The whole block is counted, so bytes past the length also end the read.
      missing = size >= missing ? 0 : missing - size;
      if (missing == 0) done = true;
    }
  }
  result.wwwAuthenticate = head.wwwAuthenticate;
  result.proxyAuthenticate = head.proxyAuthenticate;
  result.location = head.location;
  // Only Proxy-Connection keeps a non-200 connection open, since ExamineLine reads no Connection
  // header.
  result.keepConnection = head.proxyKeepAlive;
  // A delivered answer always gets BeginBody before EndOfBody, even when it had no body.
  if (head.Complete() && delivers()) {
    if (!bodyBegun) handler_.BeginBody();
    handler_.EndOfBody();
    handler_.CheckInterruption();
  }
  // Sends close_notify without waiting for the peer's reply. The error queue is cleared so old
  // errors do not show up in a later ThrowSslFailure.
  if (ssl) SSL_shutdown(ssl.get());
  ERR_clear_error();
  return result;
}

// Returns true only when the caller must build a new tunnel and call again. That happens for an
// HTTPS target behind a proxy whose connection has closed, or for a redirect to HTTPS while a
// proxy is set. Challenges are answered by repeating the exchange with the new header. At the end,
// a 2xx status saves the proxy header for reuse, and any other status drops the saved one.
bool SocketClient::GetLoop(Target& target, bool connect, ClientSocket& socket, RequestLoopState& state,
                           std::uint32_t& status) {
  if (settings_.reuseProxyAuthorization && state.proxyAuthorization.empty()) {
    // A proxy answer saved by an earlier fetch is sent before any challenge arrives.
    state.proxyAuthorization = std::string(settings_.savedProxyAuthorization.View());
  }
  const TextRange method = connect ? LiteralRange("CONNECT") : LiteralRange("GET");
  for (;;) {
    // Inside a tunnel a closed connection needs a new tunnel before the request can go again.
    if (!connect && target.tls && ThroughProxy(target) && socket.Handle() < 0) return true;
    // Exchange has closed the socket by now if the answer was neither 200 nor kept alive; the
    // check at the top of the loop relies on that.
    const ExchangeResult result = Exchange(target, connect, socket, state);
    status = result.status;
    if (status == 401 || status == 407) {
      if (--state.challengesLeft < 0) throw Http_err_AuthenticationFailed();
      const bool server = status == 401;
      std::string value;
      // Decides whether Basic may be sent: the target is plain HTTP, or a proxy challenges a
      // CONNECT, whose request itself goes unencrypted.
      const bool plainHttp = !target.tls || (connect && !server);
      const std::string& challenge = server ? result.wwwAuthenticate : result.proxyAuthenticate;
      // For a CONNECT the authentication URI is host:port, for example "h:443"; otherwise it is
      // the target path.
      const std::string path = connect ? target.host + ":" + std::to_string(target.port) : target.path;
      // Set before ChooseAuthScheme, which reaches it through the settings. It holds the target
      // host for a 401 and the proxy host for a 407.
      settings_.authenticationHost =
          AutoUString<UTF8>(server ? ViewRange(target.host) : settings_.proxyHost.Range_());
      if (!ChooseAuthScheme(settings_, method, ViewRange(challenge), ViewRange(path),
                            server ? state.first401 : state.first407, static_cast<int>(status), plainHttp, value)) {
        throw Http_err_AuthenticationFailed();
      }
      (server ? state.authorization : state.proxyAuthorization) = value;
      (server ? state.first401 : state.first407) = false;
      continue;
    }
    if (IsRedirectStatus(status) && !connect) {
      // A redirect without a location, or one past the allowance, fails the fetch. The allowance
      // is shared across tunnels.
      if (result.location.empty() || state.redirectsLeft <= 0) throw Http_err_URL_REDIRECTION();
      --state.redirectsLeft;
      const std::string previousHost = target.host;
      const URLInfo location{ViewRange(result.location)};
      // A scheme other than http or https keeps the current TLS flag and port.
      if (location.HasScheme()) {
        if (ClientEqualsIgnoringCase(location.Scheme(), "http")) {
          target.tls = false;
          target.port = 80;
        } else if (ClientEqualsIgnoringCase(location.Scheme(), "https")) {
          target.tls = true;
          target.port = 443;
        }
      }
      target.host = location.HasAuthority() ? std::string(location.HostName().View()) : std::string();
      // The path runs from the location's path start to the end of the text, so the query and
      // fragment are kept.
      target.path = location.HasPathStart() ? std::string(location.Path().begin(), result.location.data() + result.location.size())
                                            : std::string("/");
      if (location.HasAuthority() && location.HasPort()) {
        try {
          // If the port cannot be read, the port chosen above stays.
          target.port = static_cast<std::uint16_t>(location.Port());
        } catch (const DebuggableException&) {
        }
      }
      // Credentials are for the host that asked for them.
      if (!ClientEqualsIgnoringCase(ViewRange(target.host), previousHost.c_str())) {
        state.authorization.clear();
        state.proxyAuthorization.clear();
        state.first401 = true;
        state.first407 = true;
      }
      // An HTTPS target behind a proxy needs its own tunnel, so the caller builds one.
      if (target.tls && !settings_.proxyHost.IsEmpty()) return true;
      continue;
    }
    break;
  }
  if (status >= 200 && status < 300) {
    if (settings_.reuseProxyAuthorization && !state.proxyAuthorization.empty()) {
      settings_.savedProxyAuthorization = AutoUString<UTF8>(ViewRange(state.proxyAuthorization));
    }
  } else {
    // Any final status outside 2xx drops the saved proxy credentials, so the next fetch does not
    // send them in advance.
    settings_.savedProxyAuthorization = AutoUString<UTF8>();
  }
  return false;
}

}  // namespace

// Appends one header line, "name: value" followed by CR LF.
void HttpHeaderWriter::Add(TextRange name, TextRange value) {
  text_.append(name.begin(), name.end());
  text_ += ": ";
  text_.append(value.begin(), value.end());
  text_ += "\r\n";
}

DownloadConnectionSettings::DownloadConnectionSettings() : lastScheme(LiteralRange("None")) {}

DownloadConnectionSettings::DownloadConnectionSettings(TextRange proxyUser_, TextRange proxyPassword_,
                                                       TextRange proxyDomain_, TextRange serverUser_,
                                                       TextRange serverPassword_, TextRange proxyHost_,
                                                       std::uint16_t proxyPort_, bool noBasicAuth_,
                                                       bool requireTls13_, AddressFamilyPolicy addressPolicy_,
                                                       TextRange bearerToken_)
    : proxyUser(proxyUser_),
      proxyPassword(proxyPassword_),
      proxyDomain(proxyDomain_),
      serverUser(serverUser_),
      serverPassword(serverPassword_),
      proxyHost(proxyHost_),
      proxyPort(proxyPort_),
      noBasicAuth(noBasicAuth_),
      requireTls13(requireTls13_),
      addressPolicy(addressPolicy_),
      lastScheme(LiteralRange("None")),
      bearerToken(bearerToken_) {}

// Both destruction and Clear end any open security exchange first.
DownloadConnectionSettings::~DownloadConnectionSettings() { ReleaseSecurityContext(*this); }

// Empties every text field and the TLS material. Numeric fields and flags, such as proxyPort and
// noBasicAuth, keep their values.
void DownloadConnectionSettings::Clear() {
  ReleaseSecurityContext(*this);
  for (AutoUString<UTF8>* text : {&proxyUser, &proxyPassword, &proxyDomain, &serverUser, &serverPassword, &proxyHost,
                                  &lastScheme, &bearerToken, &savedProxyAuthorization, &authenticationHost}) {
    *text = AutoUString<UTF8>();
  }
  tls = DownloadTlsMaterial();
}

// Applies to every context built afterwards. The exclusive lock keeps MakeClientContext from
// reading half-written values.
void SetDownloadCACertificate(TextRange caFile, bool noVerify) {
  DownloadTrust& trust = TheDownloadTrust();
  std::unique_lock guard(trust.lock);
  trust.caFile.assign(caFile.begin(), caFile.end());
  trust.noVerify = noVerify;
}

std::string ComposeHttpRequest(TextRange method, TextRange host, std::uint16_t port, TextRange path, bool useTls,
                               bool throughProxy, bool connect, TextRange authorization,
                               TextRange proxyAuthorization, std::uint64_t contentLength, HttpHeaderWriter& headers) {
  std::string line;
  if (connect) {
    line = "CONNECT " + std::string(host.View()) + ":" + std::to_string(port) + " HTTP/1.0\r\n";
  } else {
    line = contentLength > 0 ? "POST " : std::string(method.View()) + " ";
    if (throughProxy) {
      line += useTls ? "https://" : "http://";
      line += host.View();
      // Appended in two steps: GCC 12 at -O3 takes ":" + std::to_string(port) for an overlapping
      // copy (-Wrestrict), a false positive of its string insert.
      if (port != (useTls ? 443 : 80)) line.append(":").append(std::to_string(port));
    }
    line += path.View();
    line += " HTTP/1.0\r\n";
  }
  // A cut request line would ask for another resource.
  if (line.size() > kRequestLineLimit) throw Http_err_BAD_URL();
  // A request through a proxy, a CONNECT included, gets Proxy-Connection; a direct one gets
  // Connection.
  if (throughProxy) {
    headers.Add(LiteralRange("Proxy-Connection"), LiteralRange("Keep-Alive"));
  } else {
    headers.Add(LiteralRange("Connection"), LiteralRange("Keep-Alive"));
  }
  if (contentLength > 0) headers.Add(LiteralRange("Content-Length"), ViewRange(std::to_string(contentLength)));
  // A server builds its own absolute URLs (redirects among them) from Host: without a port other
  // than the scheme's own they would lead to the default port.
  std::string hostValue(host.View());
  // Two appends for the same GCC 12 -Wrestrict false positive as above.
  if (port != (useTls ? 443 : 80)) hostValue.append(":").append(std::to_string(port));
  headers.Add(LiteralRange("Host"), ViewRange(hostValue));
  headers.Add(LiteralRange("Accept"), LiteralRange("*/*"));
  // Empty credentials add no header.
  if (!authorization.empty()) headers.Add(LiteralRange("Authorization"), authorization);
  if (!proxyAuthorization.empty()) headers.Add(LiteralRange("Proxy-Authorization"), proxyAuthorization);
  return line;
}

// Consumes bytes up to the blank line that ends the head and returns how many it took; the rest of
// the block is body. CR, LF and CR LF each end a line, and a line end right after another ends the
// head. Once the head is complete, the stored copy is lowered to ASCII lower case. The header
// values were read from it before that, so they keep their case.
std::size_t ResponseHeadParser::Feed(const char* begin, const char* end) {
  const char* at = begin;
  while (at < end && !complete_) {
    const char c = *at++;
    // Checked before each byte is stored, so head_ never grows past kMaxHeadBytes.
    if (head_.size() >= kMaxHeadBytes) {
      throw ExceptionPL(LiteralRange("The maximun allowed size for HTTP headers has been reached."));
    }
    if (head_.capacity() == head_.size()) head_.reserve(head_.size() + 256);
    head_.push_back(c);
    // Example: in "A\r\n\r\n" the first LF is swallowed as part of the CR before it. The second CR
    // completes the head, and endedWithCR_ tells the caller to drop the LF that follows.
    if (c == '\n' && lastWasCR_ && afterLineEnd_ && lineStart_ == head_.size() - 1) {
      // The LF of a CR LF belongs to the line end just seen.
      lastWasCR_ = false;
      lineStart_ = head_.size();
      continue;
    }
    if (c == '\r' || c == '\n') {
      if (afterLineEnd_ && lineStart_ == head_.size() - 1) {
        complete_ = true;
        endedWithCR_ = c == '\r';
        break;
      }
      // The line is passed with its ending character; ExamineLine's content pointer leaves that
      // character out.
      ExamineLine(lineStart_, head_.size());
      lineStart_ = head_.size();
      afterLineEnd_ = true;
      lastWasCR_ = c == '\r';
      continue;
    }
    lastWasCR_ = false;
  }
  if (complete_) {
    for (char& ch : head_) ch = ClientLower(ch);
  }
  return static_cast<std::size_t>(at - begin);
}

// The first line gives the status: the digits after the first blank, capped so the value stays
// below 1000000. Later lines are matched by prefix, ignoring case. Authenticate values are
// appended, so repeated headers are joined, each with its line-end character.
void ResponseHeadParser::ExamineLine(std::size_t begin, std::size_t end) {
  const char* b = head_.data() + begin;
  const char* e = head_.data() + end;  // the line end character included
  const char* content = e - 1;
  auto skipBlanks = [](const char* p, const char* stop) {
    while (p < stop && (*p == ' ' || *p == '\t')) ++p;
    return p;
  };
  if (firstLine_) {
    firstLine_ = false;
    // A first line that does not start with "HTTP/" leaves the status as it was.
    if (ClientStartsWithIgnoringCase(b, content, "http/")) {
      const char* p = b;
      while (p < content && *p != ' ' && *p != '\t') ++p;
      p = skipBlanks(p, content);
      std::uint32_t value = 0;
      while (p < content && *p >= '0' && *p <= '9' && value < 100000) value = value * 10 + static_cast<std::uint32_t>(*p++ - '0');
      status = value;
    }
    return;
  }
  if (ClientStartsWithIgnoringCase(b, content, "content-length:")) {
    const char* p = skipBlanks(b + 15, content);
    std::uint64_t value = 0;
    for (; p < content && *p >= '0' && *p <= '9'; ++p) {
      const std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
      // A length beyond 64 bits cannot be honoured: the answer is refused, not taken as 0.
      if (value > (UINT64_MAX - digit) / 10) throw Http_err_SOCKET_RECEIVE();
      value = value * 10 + digit;
    }
    contentLength = value;
    lengthGiven = true;
  } else if (ClientStartsWithIgnoringCase(b, content, "transfer-encoding:")) {
    // Only a value that starts with "Chunked", in any case, sets chunked. A later
    // Transfer-Encoding line overwrites the flag.
    chunked = ClientStartsWithIgnoringCase(skipBlanks(b + 18, content), content, "Chunked");
  } else if (ClientStartsWithIgnoringCase(b, content, "proxy-connection:")) {
    proxyKeepAlive = ClientStartsWithIgnoringCase(skipBlanks(b + 17, content), content, "Keep-Alive");
  } else if (ClientStartsWithIgnoringCase(b, content, "www-authenticate:")) {
    wwwAuthenticate.append(b + 17, e);
  } else if (ClientStartsWithIgnoringCase(b, content, "proxy-authenticate:")) {
    proxyAuthenticate.append(b + 19, e);
  } else if (ClientStartsWithIgnoringCase(b, content, "location:")) {
    const char* p = skipBlanks(b + 9, content);
    const char* q = content;
    while (q > p && (q[-1] == ' ' || q[-1] == '\t')) --q;
    // The location keeps its case and loses the blanks around it.
    location.append(p, q);
  }
}

// Accepts only http and https. A relay fetch with kTlsForRelays material uses TLS even for an http
// URL, on that URL's port. The path comes from the URL-encoded form, and any byte above 127 still
// left is refused. Each pass of the loop uses a new socket and client; the fetch ends after a pass
// unless GetLoop asks for a new tunnel.
void FetchWithSocketClient(HttpHandlerBase& handler, DownloadConnectionSettings& settings,
                           std::int64_t timeoutMicroseconds, bool direct) {
  const AutoUString<UTF8> url = handler.Url();
  const URLInfo info(url.Range_());
  Target target;
  const TextRange scheme = info.HasScheme() ? info.Scheme() : TextRange();
  if (ClientEqualsIgnoringCase(scheme, "http")) {
    target.port = 80;
  } else if (ClientEqualsIgnoringCase(scheme, "https")) {
    target.port = 443;
    target.tls = true;
  } else {
    throw Http_err_PROTOCOL();
  }
  if (info.HasAuthority() && info.HasPort()) {
    try {
      target.port = static_cast<std::uint16_t>(info.Port());
    } catch (const DebuggableException&) {
    }
  }
  if (!direct && settings.tls.Has(DownloadTlsMaterial::kTlsForRelays)) target.tls = true;
  target.host = info.HasAuthority() ? std::string(info.HostName().View()) : std::string();
  if (info.HasPathStart()) {
    const AutoUString<UTF8> encoded = UrlEncodeUrl(url.Range_());
    const URLInfo encodedInfo(encoded.Range_());
    target.path.assign(encodedInfo.Path().begin(), encoded.View().data() + encoded.View().size());
    for (const char c : target.path) {
      if (static_cast<unsigned char>(c) > 127) throw URLPathNonAscii();
    }
  }

  RequestLoopState state;
  // The tunnel keeps its own state, so CONNECT credentials and limits carry across tunnels apart
  // from those of the request.
  RequestLoopState tunnelState;
  for (;;) {
    const std::unique_ptr<ClientSocket> socket = SocketOptions()
                                                     .Family(kSocketFamilyIPv4)
                                                     .Timeout(timeoutMicroseconds)
                                                     .Type(kSocketTypeStream)
                                                     .Protocol(kSocketProtocolTcp)
                                                     .DualStack(true)
                                                     .CreateNow(false)
                                                     .Create();
    SocketClient client(handler, settings, direct, timeoutMicroseconds);
    if (target.tls && !settings.proxyHost.IsEmpty() && !IsLocalHostName(ViewRange(target.host))) {
      std::uint32_t connectStatus = 0;
      try {
        Target tunnel = target;
        client.GetLoop(tunnel, true, *socket, tunnelState, connectStatus);
      } catch (const StopRequest&) {
        throw;
      } catch (const HttpHandlerCANCEL&) {
        throw;
      } catch (const HttpHandlerKilled&) {
        throw;
      } catch (const HttpHandlerPAUSE&) {
        throw;
      } catch (...) {
        // Any other failure of the tunnel, an authentication failure included, becomes
        // Http_err_PROXY_CONNECT. Stop requests and the ends of a handler's run pass through
        // unchanged.
        throw Http_err_PROXY_CONNECT();
      }
      // A CONNECT answered with anything but 200 fails the fetch, and that includes a redirect,
      // since GetLoop follows redirects only for requests.
      if (connectStatus != 200) throw Http_err_PROXY_CONNECT();
    }
    std::uint32_t status = 0;
    const bool tunnelAgain = client.GetLoop(target, false, *socket, state, status);
    socket->Close();
    if (!tunnelAgain) return;
  }
}
