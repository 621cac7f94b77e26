#pragma once

// A small HTTP/1.1 server (optionally over TLS) and forward proxy for tests, listening on
// 127.0.0.1 with a port the system picks. Requests are answered from a route table on a thread per
// connection; everything is stopped and joined when the server goes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct TestRoute {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When not empty, the body is this file's content.
  std::string file;
  // When set, the body is this many bytes of a repeating pattern, made while it is sent.
  std::uint64_t generatedSize = 0;
  // When set, makes the body from the request (the headers above still apply).
  std::function<std::string(const struct TestRequest&)> respond;
  // Waited before the response is sent.
  int delayMs = 0;
  // Sends the head and this many body bytes of a longer announced body, then goes silent until the
  // server stops.
  bool stall = false;
  std::size_t stallAfterBytes = 0;
};

// One request as the server (or proxy) received it.
struct TestRequest {
  std::string method;
  std::string target;
  std::string head;  // the request line and header lines, as received
  std::string body;

  // The value of the first header of that name (ASCII case ignored), or "" with found false.
  std::string Header(const std::string& name, bool* found = nullptr) const;
};

// The byte at a position of a generated body.
char TestPatternByte(std::uint64_t position);

// A socket listening on 127.0.0.1 on a port the system picks, which is stored in port; ignores
// SIGPIPE from then on, as writes may meet a peer that has gone. Raises std::runtime_error.
int ListenOnLoopback(int& port, int backlog);
// The next connection on the listener, or -1 when none came within a short wait, so that an accept
// loop can look at its stop flag between waits.
int AcceptWithinAMoment(int listener);

class TestHttpServer {
 public:
  struct TlsSetup {
    std::string certificateFile;  // PEM, the chain after the leaf when any
    std::string keyFile;
    int maxVersion = 0;  // e.g. TLS1_1_VERSION; 0 for the library's highest
  };
  struct ProxySetup {
    // Basic credentials the proxy demands with 407; none when the user is empty.
    std::string user;
    std::string password;
  };

  TestHttpServer();
  explicit TestHttpServer(const TlsSetup& tls);
  explicit TestHttpServer(const ProxySetup& proxy);
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;
  ~TestHttpServer();

  void Route(const std::string& path, const TestRoute& route);
  // path + "1" redirects to path + "2" and so on; path + hops answers with the final route.
  void RedirectChain(const std::string& path, int hops, const TestRoute& final);

  int Port() const { return port_; }
  // "http://127.0.0.1:port" + path (https for a TLS server).
  std::string Url(const std::string& path) const;
  std::vector<TestRequest> Requests() const;
  int Connections() const { return connections_.load(); }

  // Refuses connections from now on and ends every running connection.
  void Stop();

 private:
  struct Connection;
  void Listen();
  void AcceptLoop();
  void Serve(int socket);
  bool ServeOne(Connection& connection);
  void Respond(Connection& connection, const TestRequest& request);
  bool Proxy(Connection& connection, const TestRequest& request);
  void ForgetSocket(int socket);

  std::unique_ptr<TlsSetup> tls_;
  std::unique_ptr<ProxySetup> proxy_;
  void* sslContext_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex lock_;
  std::map<std::string, TestRoute> routes_;
  std::vector<TestRequest> requests_;
  std::vector<std::thread> workers_;
  std::vector<int> liveSockets_;
};

// Test certificates made with OpenSSL into a folder: a CA ("ca.pem"), a server certificate for
// 127.0.0.1 and localhost issued by it ("server.pem"/"server.key"), the same expired
// ("expired.pem"/"expired.key") and a self-signed one that no CA vouches for ("selfsigned.pem"/
// "selfsigned.key").
void MakeTestCertificates(const std::string& folder);

// A root ("ocsp-root.pem"), an intermediate CA ("ocsp-inter.pem"/".key") and a server certificate
// for 127.0.0.1 ("ocsp-leaf.key"; "ocsp-chain.pem" holds it followed by the intermediate); the
// intermediate and the server certificate name ocspUrl as their OCSP responder.
void MakeTestCertificatesWithResponder(const std::string& folder, const std::string& ocspUrl);

// The answer of an OCSP responder for the certificates of MakeTestCertificatesWithResponder to a DER
// request: each certificate asked about gets the status given (0 good, 1 revoked), signed by its
// issuer; a stale answer's validity ended a day ago.
std::string AnswerTestOcspRequest(const std::string& folder, const std::string& der, int leafStatus,
                                  int intermediateStatus, bool stale);
