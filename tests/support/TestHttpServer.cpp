/*
 * Runs the test HTTP server, its forward-proxy mode, and the OpenSSL helpers that make test
 * certificates and OCSP answers. Each constructor binds a loopback listener and starts an acceptor
 * thread, which starts one worker thread per accepted connection. Each worker repeats ServeOne,
 * which parses a request, records it and passes it to Respond (the route table) or Proxy (CONNECT
 * tunnels and absolute URLs). Routes, recorded requests, workers and live sockets share lock_, and
 * every blocking loop checks stop_ at least every 50 ms so that Stop can end it. The certificate
 * part writes PEM files through MakeCertificate and answers DER OCSP requests from those files.
 */
#include "TestHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace {

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// EVP_EncodeBlock writes 4 characters per started group of 3 input bytes plus a terminating NUL,
// hence the extra byte. For 5 input bytes: (5+2)/3 = 2 groups, 8 characters, a buffer of 9, and
// the string is then cut to the 8 returned.
std::string Base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

// Cycles through the 23 letters 'a'..'w'; position 25 gives 25 % 23 = 2, so 'c'.
char TestPatternByte(std::uint64_t position) { return static_cast<char>('a' + position % 23); }

// The search starts after the first CRLF, so the request line is never taken for a header. head
// ends with a CRLF, so the last pass reads an empty line past it, finds no colon and stops with
// lineStart at npos. Only spaces, not tabs, are skipped before the value.
std::string TestRequest::Header(const std::string& name, bool* found) const {
  std::size_t lineStart = head.find("\r\n");
  while (lineStart != std::string::npos) {
    lineStart += 2;
    const std::size_t lineEnd = head.find("\r\n", lineStart);
    const std::string line = head.substr(lineStart, lineEnd == std::string::npos ? std::string::npos : lineEnd - lineStart);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && SameIgnoringCase(line.substr(0, colon), name)) {
      std::size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      if (found) *found = true;
      return line.substr(v);
    }
    lineStart = lineEnd;
  }
  if (found) *found = false;
  return std::string();
}

// One accepted connection, plain or TLS.
struct TestHttpServer::Connection {
  // Descriptor owned by the server; it is closed in ForgetSocket, not here.
  int socket = -1;
  SSL* ssl = nullptr;
  std::string pending;  // received bytes not yet consumed
  // Points at the server's stop_, so every wait below can give up once Stop is called.
  const std::atomic<bool>* stop = nullptr;

  // Only the TLS object is freed here; Serve scopes the Connection so this runs before
  // ForgetSocket closes the descriptor.
  ~Connection() {
    if (ssl) SSL_free(ssl);
  }

  // Waits for bytes; false at the end of the stream, on an error or when the server stops.
  bool ReadMore() {
    char buffer[16384];
    for (;;) {
      if (stop->load()) return false;
      // TLS may already hold decrypted bytes that poll cannot see, so the poll is skipped when
      // SSL_pending reports some. The 50 ms poll timeout is what lets the stop flag be checked
      // while the peer is silent.
      if (ssl == nullptr || SSL_pending(ssl) == 0) {
        pollfd p{socket, POLLIN, 0};
        const int ready = ::poll(&p, 1, 50);
        if (ready == 0) continue;
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
      }
      // A single successful read returns true; callers loop until pending holds what they need.
      const long n = ssl ? SSL_read(ssl, buffer, sizeof buffer) : ::recv(socket, buffer, sizeof buffer, 0);
      if (n <= 0) {
        if (n < 0 && ssl == nullptr && errno == EINTR) continue;
        return false;
      }
      pending.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
  }

  bool Write(const char* data, std::size_t size) {
    while (size != 0) {
      if (stop->load()) return false;
      // SSL_write takes an int length, so TLS writes are capped at 1 MiB per call. MSG_NOSIGNAL
      // keeps a plain send to a closed peer from raising SIGPIPE. Partial writes advance data and
      // loop.
      const long n = ssl ? SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)))
                         : ::send(socket, data, size, MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && ssl == nullptr && errno == EINTR) continue;
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  bool Write(const std::string& text) { return Write(text.data(), text.size()); }
};

TestHttpServer::TestHttpServer() { Listen(); }

TestHttpServer::TestHttpServer(const TlsSetup& tls) : tls_(std::make_unique<TlsSetup>(tls)) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  // The certificate file may hold the leaf followed by its chain; any load failure throws before
  // the listener is opened.
  if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, tls.certificateFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, tls.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("test server: cannot load the certificate");
  }
  if (tls.maxVersion != 0) {
    // Old protocol versions need the lowest security level to be offered at all.
    SSL_CTX_set_security_level(context, 0);
    // The minimum is lowered to TLS 1.0 so that a capped maxVersion such as TLS 1.1 still leaves a
    // usable range.
    SSL_CTX_set_cipher_list(context, "ALL:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(context, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(context, tls.maxVersion);
  }
  sslContext_ = context;
  Listen();
}

TestHttpServer::TestHttpServer(const ProxySetup& proxy) : proxy_(std::make_unique<ProxySetup>(proxy)) { Listen(); }

TestHttpServer::~TestHttpServer() {
  // Stop joins every worker first, so no connection still uses the SSL context when it is freed.
  Stop();
  if (sslContext_) SSL_CTX_free(static_cast<SSL_CTX*>(sslContext_));
}

int ListenOnLoopback(int& port, int backlog) {
  // OpenSSL writes to a peer that may have gone with plain write calls.
  ::signal(SIGPIPE, SIG_IGN);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) throw std::runtime_error("test server: no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname then reads back into address.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, backlog) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    throw std::runtime_error("test server: cannot listen");
  }
  port = ntohs(address.sin_port);
  return listener;
}

int AcceptWithinAMoment(int listener) {
  pollfd p{listener, POLLIN, 0};
  // A 50 ms wait bounds how long AcceptLoop can go without seeing stop_.
  if (::poll(&p, 1, 50) <= 0) return -1;
  return ::accept(listener, nullptr, nullptr);
}

void TestHttpServer::Listen() {
  listener_ = ListenOnLoopback(port_, 64);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void TestHttpServer::Stop() {
  // exchange makes Stop run only once, so the destructor after an explicit Stop returns at once.
  if (stop_.exchange(true)) return;
  // The acceptor is joined first so that no socket or worker can be added after the lists below
  // are read.
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
  {
    std::lock_guard guard(lock_);
    // shutdown wakes a blocked peer and makes further reads end, but leaves closing to the
    // worker's ForgetSocket, so no descriptor number is reused while a worker still holds it.
    for (const int s : liveSockets_) ::shutdown(s, SHUT_RDWR);
  }
  std::vector<std::thread> workers;
  {
    std::lock_guard guard(lock_);
    // Workers are joined outside the lock because each one takes lock_ in ForgetSocket before it
    // ends; joining under the lock would deadlock.
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
}

void TestHttpServer::Route(const std::string& path, const TestRoute& route) {
  std::lock_guard guard(lock_);
  // A second route for the same path replaces the first; later requests see it at once.
  routes_[path] = route;
}

void TestHttpServer::RedirectChain(const std::string& path, int hops, const TestRoute& final) {
  // With path "/r" and hops 2: "/r1" redirects to "/r2", "/r2" redirects to "/r3", and "/r3"
  // answers with final. The final route sits at path + (hops + 1).
  for (int i = 1; i < hops + 1; ++i) {
    TestRoute hop;
    hop.status = 302;
    hop.reason = "Found";
    hop.headers.emplace_back("Location", path + std::to_string(i + 1));
    Route(path + std::to_string(i), hop);
  }
  Route(path + std::to_string(hops + 1), final);
}

std::string TestHttpServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<TestRequest> TestHttpServer::Requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

void TestHttpServer::AcceptLoop() {
  while (!stop_.load()) {
    const int s = AcceptWithinAMoment(listener_);
    if (s < 0) continue;
    // Counts every accepted connection, including ones whose TLS handshake later fails.
    connections_.fetch_add(1);
    const int on = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard guard(lock_);
    liveSockets_.push_back(s);
    // The socket is listed before its worker starts, under the same lock, so Stop always finds it
    // to shut down.
    workers_.emplace_back([this, s] { Serve(s); });
  }
}

void TestHttpServer::ForgetSocket(int socket) {
  std::lock_guard guard(lock_);
  // The socket leaves the list before it is closed, under the lock, so Stop cannot shut down a
  // number that has already been reused.
  liveSockets_.erase(std::remove(liveSockets_.begin(), liveSockets_.end(), socket), liveSockets_.end());
  ::close(socket);
}

void TestHttpServer::Serve(int socket) {
  {
    Connection connection;
    connection.socket = socket;
    connection.stop = &stop_;
    bool ok = true;
    if (sslContext_) {
      connection.ssl = SSL_new(static_cast<SSL_CTX*>(sslContext_));
      SSL_set_fd(connection.ssl, socket);
      timeval timeout{5, 0};
      ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      ok = SSL_accept(connection.ssl) == 1;
      // Clears this thread's OpenSSL error queue, so a failed handshake leaves nothing behind for
      // later calls on the same thread.
      ERR_clear_error();
    }
    while (ok && ServeOne(connection)) {
    }
    // A close_notify is sent only after a successful handshake.
    if (connection.ssl && ok) SSL_shutdown(connection.ssl);
  }
  ForgetSocket(socket);
}

// Reads one request and answers it; false when the connection is to end.
bool TestHttpServer::ServeOne(Connection& connection) {
  std::size_t headEnd;
  // Reads until the blank line that ends the head. Bytes after it, such as the body or a pipelined
  // request, stay in pending for the next steps.
  while ((headEnd = connection.pending.find("\r\n\r\n")) == std::string::npos) {
    if (!connection.ReadMore()) return false;
    // What is no request (a TLS handshake on a plain port, say) gets what web servers answer.
    if (!connection.pending.empty() && (connection.pending[0] < 'A' || connection.pending[0] > 'Z')) {
      connection.Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return false;
    }
  }
  TestRequest request;
  // The head keeps the CRLF of its last header line, which Header relies on to find the end of
  // each line.
  request.head = connection.pending.substr(0, headEnd + 2);
  connection.pending.erase(0, headEnd + 4);
  const std::size_t space1 = request.head.find(' ');
  const std::size_t space2 = request.head.find(' ', space1 + 1);
  request.method = request.head.substr(0, space1);
  request.target = request.head.substr(space1 + 1, space2 - space1 - 1);
  const std::string lengthText = request.Header("Content-Length");
  // The body is read only by Content-Length; a request without one is taken to have no body.
  const std::size_t length = lengthText.empty() ? 0 : std::stoul(lengthText);
  while (connection.pending.size() < length) {
    if (!connection.ReadMore()) return false;
  }
  request.body = connection.pending.substr(0, length);
  connection.pending.erase(0, length);
  {
    std::lock_guard guard(lock_);
    // The request is recorded before it is answered, so Requests shows proxied, refused and
    // unrouted requests too.
    requests_.push_back(request);
  }
  if (proxy_) return Proxy(connection, request);
  Respond(connection, request);
  // Keep-alive is the default; only an explicit "Connection: close" from the client ends the
  // connection.
  return !SameIgnoringCase(request.Header("Connection"), "close");
}

void TestHttpServer::Respond(Connection& connection, const TestRequest& request) {
  TestRoute route;
  // The query string is dropped before lookup, so "/a?x=1" uses the route for "/a"; an unknown
  // path gets a 404.
  std::string path = request.target.substr(0, request.target.find('?'));
  {
    std::lock_guard guard(lock_);
    const auto found = routes_.find(path);
    if (found != routes_.end()) {
      // The route is copied so that the delay, the respond callback and the file read all run
      // without holding lock_.
      route = found->second;
    } else {
      route.status = 404;
      route.reason = "Not Found";
      route.body = "no such route";
    }
  }
  if (route.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(route.delayMs));
  if (route.respond) route.body = route.respond(request);
  std::uint64_t size = route.body.size();
  // Body precedence: a file replaces a respond result, which replaces the fixed body.
  // generatedSize counts only when no file is named.
  if (!route.file.empty()) {
    std::ifstream in(route.file, std::ios::binary);
    route.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    size = route.body.size();
  } else if (route.generatedSize != 0) {
    size = route.generatedSize;
  }
  // The announced length exceeds what is sent, so the client sees an unfinished body:
  // stallAfterBytes 500 with a 0-byte body announces 1500.
  if (route.stall) size = std::max<std::uint64_t>(size, route.stallAfterBytes + 1000);
  std::string head = "HTTP/1.1 " + std::to_string(route.status) + " " + route.reason + "\r\n";
  for (const auto& [name, value] : route.headers) head += name + ": " + value + "\r\n";
  // Content-Length follows the route's own headers and always reflects the size chosen above.
  head += "Content-Length: " + std::to_string(size) + "\r\n\r\n";
  // A HEAD answer carries the same Content-Length as a GET would, but no body.
  if (request.method == "HEAD") {
    connection.Write(head);
    return;
  }
  if (!route.stall && route.generatedSize == 0) {
    connection.Write(head + route.body);  // one write: no wait for the peer's delayed acknowledgement
    return;
  }
  if (!connection.Write(head)) return;
  if (route.stall) {
    // In stall mode the sent bytes are 'x', not the pattern, even when generatedSize is set. The
    // loop below returns only after Stop, and the next ReadMore then ends the connection.
    std::string part(route.stallAfterBytes, 'x');
    connection.Write(part);
    while (!stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return;
  }
  // The pattern repeats every 23 bytes, so every piece is a window into one prepared block.
  constexpr std::size_t kPiece = 1 << 16;
  // The block is 23 bytes longer than a piece, so any start offset 0..22 plus up to kPiece bytes
  // stays inside it.
  std::string block(kPiece + 23, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = TestPatternByte(i);
  for (std::uint64_t sent = 0; sent < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - sent));
    // Starting at sent % 23 keeps the bytes equal to TestPatternByte of their body position. At
    // sent = 65536, 65536 % 23 = 9, and block[9] is the byte for position 65536.
    if (!connection.Write(block.data() + sent % 23, n)) return;
    sent += n;
  }
}

namespace {

int ConnectLoopback(const std::string& hostPort) {
  // Only the port after the last colon is used; the host part is ignored.
  const std::size_t colon = hostPort.rfind(':');
  const int port = std::stoi(hostPort.substr(colon + 1));
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // every test origin listens on the loopback
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Copies bytes both ways until either side ends or the server stops.
void Relay(int a, int b, const std::atomic<bool>& stop, const std::string& alreadyFromA) {
  // Carries bytes the client sent right after its CONNECT head (for example a TLS ClientHello)
  // that ServeOne already read into pending.
  if (!alreadyFromA.empty()) ::send(b, alreadyFromA.data(), alreadyFromA.size(), MSG_NOSIGNAL);
  char buffer[65536];
  while (!stop.load()) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up or error also counts as readable, so recv returns 0 or fails and the relay ends
      // instead of spinning.
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const int from = i == 0 ? a : b;
      const int to = i == 0 ? b : a;
      const long n = ::recv(from, buffer, sizeof buffer, 0);
      // Either side closing or failing ends the relay for both directions; the callers then close
      // the upstream socket.
      if (n <= 0) return;
      for (long off = 0; off < n;) {
        const long w = ::send(to, buffer + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
    }
  }
}

}  // namespace

bool TestHttpServer::Proxy(Connection& connection, const TestRequest& request) {
  if (!proxy_->user.empty()) {
    // The expected value is built from user ":" password, and the client's header must match it
    // exactly, including the scheme's case.
    const std::string expected = "Basic " + Base64(proxy_->user + ":" + proxy_->password);
    if (request.Header("Proxy-Authorization") != expected) {
      const std::string body = "proxy authentication required";
      connection.Write("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      // After a 407 the connection stays open for a retry with credentials, unless either
      // connection header asks to close.
      return !SameIgnoringCase(request.Header("Proxy-Connection"), "close") &&
             !SameIgnoringCase(request.Header("Connection"), "close");
    }
  }
  // For CONNECT the target is host:port. After the 200 the connection carries raw bytes, so it is
  // never used for HTTP again and false is returned.
  if (request.method == "CONNECT") {
    const int upstream = ConnectLoopback(request.target);
    if (upstream < 0) {
      connection.Write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return false;
    }
    connection.Write("HTTP/1.1 200 Connection established\r\n\r\n");
    Relay(connection.socket, upstream, stop_, connection.pending);
    ::close(upstream);
    return false;
  }
  // An absolute URL: forwarded to its origin in origin form; the answer is relayed until the
  // origin closes, so the client's connection ends with it.
  const std::string& target = request.target;
  const std::size_t hostStart = target.find("://") + 3;
  const std::size_t pathStart = target.find('/', hostStart);
  const std::string hostPort = target.substr(hostStart, pathStart - hostStart);
  const int upstream = ConnectLoopback(hostPort);
  if (upstream < 0) {
    connection.Write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return false;
  }
  std::string head = request.method + " " + target.substr(pathStart) + " HTTP/1.1\r\n";
  // Copies header lines after the request line, dropping the hop-by-hop proxy headers and
  // Connection. The loop stops when lineEnd + 2 reaches the head's final CRLF.
  std::size_t lineStart = request.head.find("\r\n") + 2;
  while (lineStart < request.head.size()) {
    const std::size_t lineEnd = request.head.find("\r\n", lineStart);
    const std::string line = request.head.substr(lineStart, lineEnd - lineStart);
    const std::string name = line.substr(0, line.find(':'));
    if (!SameIgnoringCase(name, "Proxy-Authorization") && !SameIgnoringCase(name, "Proxy-Connection") &&
        !SameIgnoringCase(name, "Connection")) {
      head += line + "\r\n";
    }
    lineStart = lineEnd + 2;
  }
  // "Connection: close" makes the origin close after its answer, which is what ends the Relay
  // below.
  head += "Connection: close\r\n\r\n" + request.body;
  ::send(upstream, head.data(), head.size(), MSG_NOSIGNAL);
  // Relays both ways until either end closes, so the client still reaches the origin while it
  // answers.
  Relay(upstream, connection.socket, stop_, std::string());
  ::close(upstream);
  return false;
}

// Certificates.

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CertPtr = std::unique_ptr<X509, X509Free>;

// The context names the issuer, so issuer-dependent extension values can be resolved. X509_add_ext
// stores a copy, so the made extension is freed here.
void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// With no issuer the certificate is self-signed: its issuer name is its own subject, and it is
// signed with its own key. Day offsets are relative to now, so -1 starts validity a day back.
CertPtr MakeCertificate(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                        long notBeforeDays, long notAfterDays, long serial, const std::string& ocspUrl = "") {
  CertPtr certificate(X509_new());
  // X.509 versions are counted from zero, so 2 makes a version 3 certificate, which extensions
  // require.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Ostrel Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_time_adj_ex(X509_getm_notBefore(certificate.get()), static_cast<int>(notBeforeDays), 0, nullptr);
  X509_time_adj_ex(X509_getm_notAfter(certificate.get()), static_cast<int>(notAfterDays), 0, nullptr);
  X509_set_pubkey(certificate.get(), key);
  X509* signer = issuer ? issuer : certificate.get();
  if (ca) {
    AddExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(certificate.get(), signer, NID_basic_constraints, "CA:FALSE");
    AddExtension(certificate.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    AddExtension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  AddExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
  // Adds an Authority Information Access entry pointing OCSP clients at ocspUrl.
  if (!ocspUrl.empty()) AddExtension(certificate.get(), signer, NID_info_access, ("OCSP;URI:" + ocspUrl).c_str());
  X509_sign(certificate.get(), issuerKey ? issuerKey : key, EVP_sha256());
  return certificate;
}

void WritePem(const std::string& path, X509* certificate) {
  FILE* f = std::fopen(path.c_str(), "wb");
  PEM_write_X509(f, certificate);
  std::fclose(f);
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  // The key is written without a cipher, so no passphrase is needed to load it.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

// Each call makes new keys, so certificates from different folders never chain to each other.
void MakeTestCertificates(const std::string& folder) {
  const KeyPtr caKey(EVP_EC_gen("P-256"));
  const KeyPtr serverKey(EVP_EC_gen("P-256"));
  const KeyPtr selfKey(EVP_EC_gen("P-256"));
  const CertPtr ca = MakeCertificate("Ostrel Test CA", caKey.get(), nullptr, nullptr, true, -1, 3650, 1);
  const CertPtr server = MakeCertificate("127.0.0.1", serverKey.get(), ca.get(), caKey.get(), false, -1, 365, 2);
  // Reuses the server key, so expired.key and server.key hold the same key. Validity runs from 400
  // to 30 days ago.
  const CertPtr expired = MakeCertificate("127.0.0.1", serverKey.get(), ca.get(), caKey.get(), false, -400, -30, 3);
  // A separate key and no issuer, so no CA in this folder vouches for it.
  const CertPtr self = MakeCertificate("127.0.0.1", selfKey.get(), nullptr, nullptr, false, -1, 365, 4);
  WritePem(folder + "/ca.pem", ca.get());
  WritePem(folder + "/server.pem", server.get());
  WriteKey(folder + "/server.key", serverKey.get());
  WritePem(folder + "/expired.pem", expired.get());
  WriteKey(folder + "/expired.key", serverKey.get());
  WritePem(folder + "/selfsigned.pem", self.get());
  WriteKey(folder + "/selfsigned.key", selfKey.get());
}

namespace {

CertPtr ReadCertificate(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  // A missing or unparsable file gives a null pointer rather than an exception.
  CertPtr certificate(f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr);
  if (f) std::fclose(f);
  return certificate;
}

KeyPtr ReadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  KeyPtr key(f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr);
  if (f) std::fclose(f);
  return key;
}

}  // namespace

// Serials 10 to 12 keep these apart from the serials 1 to 4 of MakeTestCertificates.
void MakeTestCertificatesWithResponder(const std::string& folder, const std::string& ocspUrl) {
  const KeyPtr rootKey(EVP_EC_gen("P-256"));
  const KeyPtr interKey(EVP_EC_gen("P-256"));
  const KeyPtr leafKey(EVP_EC_gen("P-256"));
  const CertPtr root = MakeCertificate("Ostrel OCSP Root", rootKey.get(), nullptr, nullptr, true, -1, 3650, 10);
  const CertPtr inter =
      MakeCertificate("Ostrel OCSP Intermediate", interKey.get(), root.get(), rootKey.get(), true, -1, 3650, 11, ocspUrl);
  const CertPtr leaf =
      MakeCertificate("127.0.0.1", leafKey.get(), inter.get(), interKey.get(), false, -1, 365, 12, ocspUrl);
  WritePem(folder + "/ocsp-root.pem", root.get());
  WriteKey(folder + "/ocsp-root.key", rootKey.get());
  WritePem(folder + "/ocsp-inter.pem", inter.get());
  WriteKey(folder + "/ocsp-inter.key", interKey.get());
  WritePem(folder + "/ocsp-leaf.pem", leaf.get());
  WriteKey(folder + "/ocsp-leaf.key", leafKey.get());
  // The chain file lists the leaf first, then the intermediate, which is the order a TLS server
  // sends them.
  FILE* chain = std::fopen((folder + "/ocsp-chain.pem").c_str(), "wb");
  PEM_write_X509(chain, leaf.get());
  PEM_write_X509(chain, inter.get());
  std::fclose(chain);
}

std::string AnswerTestOcspRequest(const std::string& folder, const std::string& der, int leafStatus,
                                  int intermediateStatus, bool stale) {
  const CertPtr root = ReadCertificate(folder + "/ocsp-root.pem");
  const CertPtr inter = ReadCertificate(folder + "/ocsp-inter.pem");
  const CertPtr leaf = ReadCertificate(folder + "/ocsp-leaf.pem");
  const KeyPtr rootKey = ReadKey(folder + "/ocsp-root.key");
  const KeyPtr interKey = ReadKey(folder + "/ocsp-inter.key");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  OCSP_REQUEST* request = d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(der.size()));
  // Undecodable input or a request with no entries gives an empty answer.
  if (request == nullptr || OCSP_request_onereq_count(request) < 1) {
    OCSP_REQUEST_free(request);
    return std::string();
  }
  // Only the first entry is answered, and its id is echoed back as asked.
  OCSP_CERTID* asked = OCSP_onereq_get0_id(OCSP_request_onereq_get0(request, 0));
  OCSP_CERTID* leafId = OCSP_cert_to_id(EVP_sha1(), leaf.get(), inter.get());
  // The leaf's id is computed with SHA-1 under the intermediate. Any other id, including the
  // intermediate's own, gets intermediateStatus and a signature from the root.
  const bool forLeaf = OCSP_id_cmp(asked, leafId) == 0;
  OCSP_CERTID_free(leafId);
  const int status = forLeaf ? leafStatus : intermediateStatus;

  OCSP_BASICRESP* basic = OCSP_BASICRESP_new();
  // A fresh answer is valid from 60 s ago until a day ahead; a stale one ran from three days ago
  // to a day ago.
  ASN1_TIME* thisUpdate = X509_gmtime_adj(nullptr, stale ? -3 * 86400 : -60);
  ASN1_TIME* nextUpdate = X509_gmtime_adj(nullptr, stale ? -86400 : 86400);
  ASN1_TIME* revoked = X509_gmtime_adj(nullptr, -7 * 86400);
  // Status 1 reports the certificate revoked for key compromise seven days ago; every other value
  // reports it good.
  OCSP_basic_add1_status(basic, asked, status == 1 ? V_OCSP_CERTSTATUS_REVOKED : V_OCSP_CERTSTATUS_GOOD,
                         status == 1 ? OCSP_REVOKED_STATUS_KEYCOMPROMISE : -1, status == 1 ? revoked : nullptr,
                         thisUpdate, nextUpdate);
  // The issuer's own key signs, with no separate responder certificate.
  OCSP_basic_sign(basic, forLeaf ? inter.get() : root.get(), forLeaf ? interKey.get() : rootKey.get(), EVP_sha256(),
                  nullptr, 0);
  OCSP_RESPONSE* response = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic);
  unsigned char* out = nullptr;
  const int length = i2d_OCSP_RESPONSE(response, &out);
  // A failed encoding (negative length) gives an empty answer.
  std::string answer(reinterpret_cast<char*>(out), static_cast<std::size_t>(std::max(length, 0)));
  OPENSSL_free(out);
  OCSP_RESPONSE_free(response);
  OCSP_BASICRESP_free(basic);
  ASN1_TIME_free(thisUpdate);
  ASN1_TIME_free(nextUpdate);
  ASN1_TIME_free(revoked);
  OCSP_REQUEST_free(request);
  return answer;
}
