/*
 * Exercises CurlRequestSender and HTTPRequester against local TestHttpServer instances and an
 * EndlessPeer. It covers status handling, redirects, stall time-outs and stops, upload bodies and
 * headers, and connection reuse within one sender and through a CurlConnectionPool. It also covers
 * proxies with and without tunnelling or credentials, TLS verification, scheme limits and parsing
 * of proxy authentication methods. Fetch builds a fresh HTTPRequester per call and collects a 200
 * body through TextCollector, while other statuses surface as UnexpectedHTTPResponse. CurlCodeOf
 * turns a thrown curl::Error into its code, so tables compare numbers, with 0 meaning no curl
 * failure.
 */
#include "http/CurlRequestSender.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "HttpTestSupport.h"
#include "foundation/Cancellation.h"
#include "http/CurlErrors.h"
#include "http/HTTPHeaderMap.h"
#include "http/HTTPRequester.h"
#include "http/HttpRequestOptions.h"
#include "platform/RequirementFailure.h"
#include "platform/FileLocation.h"
#include "support/EndlessPeer.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"
#include "text/DataReaders.h"
#include "text/DataStreams.h"

namespace {

class TextCollector : public DataReceiver {
 public:
  // Begin clears the text, so only the bytes received after the last Begin are kept.
  void Begin() override { text.clear(); }
  void Receive(const char* begin, const char* end) override { text.append(begin, end); }
  void End() override {}
  std::string text;
};

// A GET (or another method) through a fresh sender; the 200 body.
std::string Fetch(const std::string& url, const HttpRequestOptions& options, HTTPMethod method = HTTPMethod::GET,
                  const HTTPHeaderMap* headers = nullptr, DataReader* body = nullptr, std::uint64_t length = 0) {
  TextCollector collector;
  HTTP200ResponseReceiver receiver(collector);
  HTTPRequester requester;
  // Without a body, the request gets NullDataReader and the length argument, which defaults to 0.
  // The options are passed by address, so they must outlive the call.
  requester.Request(HTTPRequest{method, AutoUString<UTF8>(StringRange(url)), receiver,
                                body ? *body : NullDataReader(), length, headers, &options});
  return collector.text;
}

// A reader over a string, handed out in pieces of at most `piece` bytes.
class StringReader : public DataReader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  // Rewind lets a sender read the body again from the start.
  void Rewind() override { position_ = 0; }
  bool AtEnd() const override { return position_ == text_.size(); }
  void Read(OutputRange& output) override {
    // Each read takes as much as fits. For example, a 10-byte text read with 4 bytes of room gives
    // 4, 4 and 2 bytes, and AtEnd then turns true.
    const std::size_t n = std::min(output.Room(), text_.size() - position_);
    output.Append(text_.data() + position_, text_.data() + position_ + n);
    position_ += n;
  }

 private:
  std::string text_;
  std::size_t position_ = 0;
};

// Only curl::Error is caught, so any other exception escapes into the test. If the action
// completes, the result is 0.
std::int32_t CurlCodeOf(const std::function<void()>& action, std::string* message = nullptr) {
  try {
    action();
  } catch (const curl::Error& error) {
    if (message) *message = error.Text().Str();
    return error.code;
  }
  return 0;
}

TestRoute Body(const std::string& body, int status = 200, const std::string& reason = "OK") {
  TestRoute route;
  route.status = status;
  route.reason = reason;
  route.body = body;
  return route;
}

TEST(CurlRequestSenderTest, GetToFileReplacesOnlyOn200) {
  TestHttpServer server;
  server.Route("/ok", Body("new content"));
  server.Route("/gone", Body("error page", 404, "Not Found"));
  TempDir dir;
  const struct {
    const char* path;
    const char* expected;
    int status;
  } kCases[] = {{"/ok", "new content", 0}, {"/gone", "old content", 404}, {"/missing-route", "old content", 404}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    // The old content is rewritten for every case, so each case starts from the same file.
    WriteWholeFile(dir / "target.bin", "old content");
    HTTPRequester requester;
    const HttpRequestOptions options;
    int status = 0;
    try {
      requester.GetToFile(StringRange(server.Url(c.path)), FileLocation(dir / "target.bin"), options);
    } catch (const UnexpectedHTTPResponse& error) {
      status = error.StatusCode();
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(ReadWholeFile(dir / "target.bin"), c.expected);
    // Exactly one entry must remain in the folder, success or failure, so no temporary download
    // file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1) << "a temporary file was left";
  }
}

TEST(CurlRequestSenderTest, UnexpectedStatusNamesCodeAndReason) {
  TestHttpServer server;
  server.Route("/gone", Body("", 404, "Not Found"));
  try {
    Fetch(server.Url("/gone"), HttpRequestOptions());
    FAIL() << "no exception";
  } catch (const UnexpectedHTTPResponse& error) {
    EXPECT_EQ(error.Text().Str(), "Unexpected HTTP response: 404 Not Found");
  }
}

TEST(CurlRequestSenderTest, RedirectsAreFollowedUpToTwenty) {
  TestHttpServer server;
  // A chain of N hops starts at the prefix plus "1". Twenty hops arrive, and twenty-one end with
  // code 47, whose text is pinned in CurlErrorsTest.
  server.RedirectChain("/twenty", 20, Body("arrived"));
  server.RedirectChain("/twentyone", 21, Body("arrived"));
  EXPECT_EQ(Fetch(server.Url("/twenty1"), HttpRequestOptions()), "arrived");
  std::string message;
  EXPECT_EQ(CurlCodeOf([&] { Fetch(server.Url("/twentyone1"), HttpRequestOptions()); }, &message), 47);
  EXPECT_EQ(message.rfind("HTTP Error 47: Number of redirects hit maximum amount", 0), 0u) << message;
}

TEST(CurlRequestSenderTest, RedirectDeliversOnlyTheFinalHead) {
  TestHttpServer server;
  TestRoute final = Body("x");
  final.headers.emplace_back("X-Final", "yes");
  server.RedirectChain("/r", 2, final);
  const HttpRequestOptions options;
  CurlRequestSender sender(options);
  // This drives the sender by hand in the order Start, empty Body(0), Finish, and then reads the
  // status and header block.
  sender.Start(HTTPMethod::GET, StringRange(server.Url("/r1")));
  SendDataRange(sender.Body(0), TextRange());
  sender.Finish();
  EXPECT_EQ(sender.StatusCode(), 200);
  // begin() is checked first, because a null range cannot build a string.
  const std::string block = sender.HeaderBlock().begin() ? std::string(sender.HeaderBlock().begin(), sender.HeaderBlock().end()) : "";
  EXPECT_NE(block.find("X-Final: yes"), std::string::npos);
  // A Location header would come from an intermediate 3xx response, so its absence shows those
  // heads were dropped.
  EXPECT_EQ(block.find("Location"), std::string::npos) << block;
}

TEST(CurlRequestSenderTest, StallingServerEndsWithError28) {
  TestHttpServer server;
  TestRoute stall;
  // The server sends 10 bytes and then goes silent, so only the stall time-out can end the
  // transfer, with code 28.
  stall.stall = true;
  stall.stallAfterBytes = 10;
  server.Route("/stall", stall);
  HttpRequestOptions options;
  options.stallTimeout = 300000;
  std::string message;
  EXPECT_EQ(CurlCodeOf([&] { Fetch(server.Url("/stall"), options); }, &message), 28);
  EXPECT_EQ(message, "HTTP Error 28: Timeout was reached");
}

TEST(CurlRequestSenderTest, StopRequestedDuringTransferEndsIt) {
  TestHttpServer server;
  TestRoute stall;
  stall.stall = true;
  stall.stallAfterBytes = 100;
  server.Route("/stall", stall);
  ThreadInterruptor interruptor;
  HttpRequestOptions options;
  options.stallTimeout = 0;  // only the stop can end it
  options.interruptor = &interruptor;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    interruptor.RequestStop();
  });
  // A stop surfaces as StopRequest rather than as a curl::Error.
  EXPECT_THROW(Fetch(server.Url("/stall"), options), StopRequest);
  stopper.join();
}

// A proxy that answers the CONNECT with a 407 whose chunked body never ends: libcurl reads and drops
// that body inside one step, so neither the stall time-out nor a stop would be seen there unless
// they are checked while it reads.
TEST(CurlRequestSenderTest, EndlessProxyChallengeEndsByTimeOutOrStop) {
  EndlessPeer proxy(EndlessPeer::EndlessChallenge());
  for (const bool byStop : {false, true}) {
    SCOPED_TRACE(byStop ? "stop requested" : "stall time-out");
    ThreadInterruptor interruptor;
    HttpRequestOptions options;
    options.interruptor = &interruptor;
    options.proxy = AutoUString<UTF8>(StringRange("127.0.0.1:" + std::to_string(proxy.Port())));
    options.proxyTunnel = true;
    // A zero stall time-out leaves the stop as the only way out, the same as in the previous test.
    options.stallTimeout = byStop ? 0 : 500000;
    std::thread stopper([&] {
      if (!byStop) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      interruptor.RequestStop();
    });
    const auto start = std::chrono::steady_clock::now();
    if (byStop) {
      EXPECT_THROW(Fetch("https://files.invalid/a.bin", options), StopRequest);
    } else {
      std::string message;
      EXPECT_EQ(CurlCodeOf([&] { Fetch("https://files.invalid/a.bin", options); }, &message), 28) << message;
    }
    // Both ways must end well before the body ends, which it never does.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    stopper.join();
  }
}

TEST(CurlRequestSenderTest, PostBodyGoesOutWholeWithoutExpect) {
  TestHttpServer server;
  server.Route("/post", Body("taken"));
  // Larger than the upload buffer, so part of it is sent from the caller's memory.
  std::string payload(3 * 1048576 + 17, '\0');
  // A position-dependent pattern shows up pieces sent out of order or twice, which a constant fill
  // would hide.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = TestPatternByte(i * 7);
  StringReader reader(payload);
  EXPECT_EQ(Fetch(server.Url("/post"), HttpRequestOptions(), HTTPMethod::POST, nullptr, &reader, payload.size()),
            "taken");
  const std::vector<TestRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  bool expect = true;
  // expect starts true, so the check passes only if Header clears it, meaning no Expect header
  // went out.
  requests[0].Header("Expect", &expect);
  EXPECT_FALSE(expect);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/octet-stream");
  // The strings are compared inside EXPECT_TRUE so that a failure does not print both 3 MB bodies.
  EXPECT_TRUE(requests[0].body == payload);
}

TEST(CurlRequestSenderTest, CallerContentTypeAndFoldedValues) {
  TestHttpServer server;
  server.Route("/post", Body("taken"));
  HTTPHeaderMap headers;
  // A lower-case content-type from the caller replaces the default octet-stream type.
  headers.Insert(LiteralRange("content-type"), LiteralRange("text/plain"));
  headers.Insert(LiteralRange("X-Two-Lines"), LiteralRange("first\nsecond"));
  StringReader reader("0123456789");
  Fetch(server.Url("/post"), HttpRequestOptions(), HTTPMethod::POST, &headers, &reader, 10);
  const TestRequest request = server.Requests().at(0);
  EXPECT_EQ(request.Header("Content-Type"), "text/plain");
  EXPECT_EQ(request.head.find("application/octet-stream"), std::string::npos);
  // A value with a newline goes out folded, with CRLF followed by a tab starting the continuation
  // line.
  EXPECT_NE(request.head.find("X-Two-Lines: first\r\n\tsecond\r\n"), std::string::npos) << request.head;
  EXPECT_EQ(request.body, "0123456789");
}

TEST(CurlRequestSenderTest, OneSenderKeepsItsConnection) {
  TestHttpServer server;
  server.Route("/a", Body("a"));
  const HttpRequestOptions options;
  CurlRequestSender sender(options);
  for (int i = 0; i < 3; ++i) {
    TextCollector collector;
    HTTP200ResponseReceiver receiver(collector);
    SendHTTPRequest(sender, HTTPMethod::GET, StringRange(server.Url("/a")), NullDataReader(), 0, receiver, options,
                    nullptr);
    EXPECT_EQ(collector.text, "a");
  }
  // Three requests on one sender share a single server connection.
  EXPECT_EQ(server.Connections(), 1);
}

TEST(CurlRequestSenderTest, SendersOfOnePoolPassTheirConnectionsOn) {
  const std::string& certs = TestCertificateFolder();
  const TestHttpServer::TlsSetup tls{certs + "/server.pem", certs + "/server.key", 0};
  const struct {
    const char* name;
    bool secure;
    bool pooled;
    int connections;
  } kCases[] = {
      {"plain, pooled", false, true, 1},
      {"TLS, pooled", true, true, 1},
      {"plain, each sender alone", false, false, 4},
      {"TLS, each sender alone", true, false, 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TestHttpServer> server =
        c.secure ? std::make_unique<TestHttpServer>(tls) : std::make_unique<TestHttpServer>();
    server->Route("/a", Body("a"));
    HttpRequestOptions options;
    options.caFile = FileLocation(certs + "/ca.pem");
    if (c.pooled) options.connectionPool = std::make_shared<CurlConnectionPool>(2);
    // Every fetch has a sender of its own, which goes when the fetch ends.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Fetch(server->Url("/a"), options), "a");
    // Pooled senders hand their connection on, so four sequential fetches use one connection.
    // Unpooled, each sender opens its own, giving four.
    EXPECT_EQ(server->Connections(), c.connections);
    if (c.pooled) {
      // After the last sender ends, its connection waits in the pool.
      EXPECT_EQ(options.connectionPool->IdleCount(), 1u);
    }
  }
}

// Three senders at once hold three connections; a pool that keeps two keeps two of them when the
// senders go, and the next three senders at once reuse those two and open one more.
TEST(CurlRequestSenderTest, PoolKeepsNoMoreIdleConnectionsThanItsLimit) {
  TestHttpServer server;
  server.Route("/a", Body("a"));
  HttpRequestOptions options;
  options.connectionPool = std::make_shared<CurlConnectionPool>(2);
  // The three senders stay alive in the vector until the lambda returns, so each holds its own
  // connection until then.
  const auto threeAtOnce = [&] {
    std::vector<std::unique_ptr<CurlRequestSender>> senders;
    for (int i = 0; i < 3; ++i) {
      senders.push_back(std::make_unique<CurlRequestSender>(options));
      TextCollector collector;
      HTTP200ResponseReceiver receiver(collector);
      SendHTTPRequest(*senders.back(), HTTPMethod::GET, StringRange(server.Url("/a")), NullDataReader(), 0, receiver,
                      options, nullptr);
      EXPECT_EQ(collector.text, "a");
    }
  };
  threeAtOnce();
  EXPECT_EQ(server.Connections(), 3);
  // The first round opens 3 connections and the pool keeps 2 of them.
  EXPECT_EQ(options.connectionPool->IdleCount(), 2u);
  threeAtOnce();
  // The second round reuses those 2 and opens 1 more, for 4 in total, and the pool again keeps 2.
  EXPECT_EQ(server.Connections(), 4);
  EXPECT_EQ(options.connectionPool->IdleCount(), 2u);
}

TEST(CurlRequestSenderTest, PooledConnectionsServeOneSenderAtATime) {
  TestHttpServer server;
  server.Route("/a", Body("a"));
  TestHttpServer::TlsSetup untrusted{TestCertificateFolder() + "/selfsigned.pem",
                                     TestCertificateFolder() + "/selfsigned.key", 0};
  TestHttpServer impostor(untrusted);
  impostor.Route("/a", Body("never"));
  HttpRequestOptions options;
  options.caFile = FileLocation(TestCertificateFolder() + "/ca.pem");
  options.connectionPool = std::make_shared<CurlConnectionPool>(2);
  // Two threads at once never hold more than two transports, so two connections serve them all.
  std::vector<std::thread> threads;
  std::atomic<int> fetched{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (Fetch(server.Url("/a"), options) == "a") ++fetched;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(fetched.load(), 10);
  EXPECT_LE(server.Connections(), 2);
  // A transport that served another server still reports a refused certificate of a new one, and
  // a failed handshake leaves nothing that a later sender would reuse.
  for (int i = 0; i < 2; ++i) {
    std::string message;
    // Code 60 is the refused peer certificate. Reusing a pooled transport must not skip
    // verification of a different server.
    EXPECT_EQ(CurlCodeOf([&] { Fetch(impostor.Url("/a"), options); }, &message), 60) << message;
  }
  // After the failed handshakes, the trusted server is still reached within its two connections,
  // and the impostor never got a request.
  EXPECT_EQ(Fetch(server.Url("/a"), options), "a");
  EXPECT_LE(server.Connections(), 2);
  EXPECT_TRUE(impostor.Requests().empty());
}

TEST(CurlRequestSenderTest, ThroughProxyEveryRequestClosesItsConnection) {
  TestHttpServer origin;
  origin.Route("/a", Body("via proxy"));
  TestHttpServer proxy(TestHttpServer::ProxySetup{});
  HttpRequestOptions options;
  options.proxy = AutoUString<UTF8>(StringRange("127.0.0.1:" + std::to_string(proxy.Port())));
  EXPECT_EQ(Fetch(origin.Url("/a"), options), "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  // Through a proxy, requests ask for "Connection: close" by default.
  EXPECT_EQ(proxy.Requests()[0].Header("Connection"), "close");

  options.keepConnection = true;
  // With keepConnection set, the close request is no longer sent.
  EXPECT_EQ(Fetch(origin.Url("/a"), options), "via proxy");
  EXPECT_EQ(proxy.Requests().at(1).Header("Connection"), "");
  // Without a proxy nothing asks for the connection to close.
  EXPECT_EQ(Fetch(origin.Url("/a"), HttpRequestOptions()), "via proxy");
  EXPECT_EQ(origin.Requests().back().Header("Connection"), "");
}

TEST(CurlRequestSenderTest, ProxyWithBasicAuthentication) {
  TestHttpServer::TlsSetup tls{TestCertificateFolder() + "/server.pem", TestCertificateFolder() + "/server.key", 0};
  TestHttpServer secureOrigin(tls);
  secureOrigin.Route("/s", Body("tunnelled"));
  TestHttpServer plainOrigin;
  plainOrigin.Route("/p", Body("forwarded"));
  // The proxy demands these credentials. The user holds a space and the password holds ":" and
  // "@", so they go through ComposeCredentialURL rather than plain concatenation.
  TestHttpServer proxy(TestHttpServer::ProxySetup{"proxy user", "pa:ss@word"});
  const std::string address = "127.0.0.1:" + std::to_string(proxy.Port());

  const struct {
    const char* name;
    std::string url;
    bool tunnel;
    bool credentials;
    const char* expected;
  } kCases[] = {
      {"CONNECT with credentials", secureOrigin.Url("/s"), true, true, "tunnelled"},
      {"forward with credentials", plainOrigin.Url("/p"), false, true, "forwarded"},
      {"CONNECT without credentials", secureOrigin.Url("/s"), true, false, nullptr},
      {"forward without credentials", plainOrigin.Url("/p"), false, false, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpRequestOptions options;
    options.caFile = FileLocation(TestCertificateFolder() + "/ca.pem");
    options.proxyTunnel = c.tunnel;
    options.proxy = c.credentials ? ComposeCredentialURL(LiteralRange("proxy user"), LiteralRange("pa:ss@word"),
                                                         StringRange(address))
                                  : AutoUString<UTF8>(StringRange(address));
    // Without credentials, either failure form is accepted: a 407 response as
    // UnexpectedHTTPResponse, or a curl error.
    if (c.expected != nullptr) {
      EXPECT_EQ(Fetch(c.url, options), c.expected);
    } else {
      try {
        Fetch(c.url, options);
        ADD_FAILURE() << "no failure";
      } catch (const UnexpectedHTTPResponse& error) {
        EXPECT_EQ(error.StatusCode(), 407);
      } catch (const curl::Error& error) {
        EXPECT_NE(error.code, 0);
      }
    }
  }
  bool sawConnect = false;
  // At least one tunnelled case must have reached the proxy as a CONNECT.
  for (const TestRequest& request : proxy.Requests()) sawConnect = sawConnect || request.method == "CONNECT";
  EXPECT_TRUE(sawConnect);
}

TEST(CurlRequestSenderTest, TlsChecks) {
  const std::string& certs = TestCertificateFolder();
  TempDir dir;
  WriteWholeFile(dir / "empty.pem", "");
  const struct {
    const char* name;
    const char* certificate;
    const char* key;
    int maxVersion;
    std::string caFile;
    bool verifyPeer;
    std::int32_t code;
  } kCases[] = {
      {"trusted", "server.pem", "server.key", 0, certs + "/ca.pem", true, 0},
      {"untrusted self-signed", "selfsigned.pem", "selfsigned.key", 0, certs + "/ca.pem", true, 60},
      {"expired", "expired.pem", "expired.key", 0, certs + "/ca.pem", true, 60},
      {"TLS 1.1 only", "server.pem", "server.key", TLS1_1_VERSION, certs + "/ca.pem", true, 35},
      // An empty bundle falls back to the system's store, which does not know the test CA.
      {"empty CA file still verifies", "server.pem", "server.key", 0, dir / "empty.pem", true, 60},
      {"missing CA file still verifies", "server.pem", "server.key", 0, dir / "none.pem", true, 60},
      {"verification switched off", "selfsigned.pem", "selfsigned.key", 0, certs + "/ca.pem", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server(TestHttpServer::TlsSetup{certs + "/" + c.certificate, certs + "/" + c.key, c.maxVersion});
    server.Route("/t", Body("secret"));
    HttpRequestOptions options;
    options.caFile = FileLocation(c.caFile);
    options.verifyPeer = c.verifyPeer;
    std::string message;
    // The inner EXPECT_EQ checks the body only when no curl::Error is thrown, and the outer one
    // compares the code, 0 on success.
    EXPECT_EQ(CurlCodeOf([&] { EXPECT_EQ(Fetch(server.Url("/t"), options), "secret"); }, &message), c.code) << message;
  }
}

TEST(CurlRequestSenderTest, OnlyHttpAndHttpsAreFetched) {
  TempDir dir;
  WriteWholeFile(dir / "local.txt", "local");
  TestHttpServer server;
  TestRoute toFile;
  toFile.status = 302;
  toFile.reason = "Found";
  // The redirect points at a local file. The server sees the redirecting request, but the file
  // must not be fetched.
  toFile.headers.emplace_back("Location", "file://" + (dir / "local.txt"));
  server.Route("/to-file", toFile);
  TestHttpServer::TlsSetup tls{TestCertificateFolder() + "/server.pem", TestCertificateFolder() + "/server.key", 0};
  TestHttpServer secure(tls);
  TestRoute toPlain;
  toPlain.status = 302;
  toPlain.reason = "Found";
  toPlain.headers.emplace_back("Location", server.Url("/plain"));
  secure.Route("/down", toPlain);
  server.Route("/plain", Body("plain"));

  const struct {
    const char* name;
    std::string url;
    int requestsAtServer;
  } kCases[] = {
      {"file URL", "file://" + (dir / "local.txt"), 0},
      {"ftp URL", "ftp://127.0.0.1/x", 0},
      {"no scheme", "127.0.0.1/x", 0},
      {"redirect to a file URL", server.Url("/to-file"), 1},
      {"redirect from https to http", secure.Url("/down"), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpRequestOptions options;
    options.caFile = FileLocation(TestCertificateFolder() + "/ca.pem");
    const std::size_t before = server.Requests().size();
    std::string body;
    // Every case ends with curl code 1 and no body.
    EXPECT_EQ(CurlCodeOf([&] { body = Fetch(c.url, options); }), 1) << body;
    // The "https to http" case expects no request at the plain server, so the downgrade is refused
    // before it is followed.
    EXPECT_EQ(server.Requests().size() - before, static_cast<std::size_t>(c.requestsAtServer));
  }
}

TEST(CurlRequestSenderTest, ProxyAuthenticationMethodSets) {
  const struct {
    const char* methods;
    unsigned long bits;
  } kCases[] = {{"", 0xFFFFFEEFul}, {"basic", 0x1}, {"Digest, NTLM", 0xA}, {"negotiate,bogus", 0x4}, {"digest_ie", 0x10}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.methods);
    EXPECT_EQ(ProxyAuthMethodSet(CStringRange(c.methods)), c.bits);
  }
  // A list whose only name is unknown throws rather than giving an empty set.
  EXPECT_THROW(ProxyAuthMethodSet(LiteralRange("kerberos")), NoProxyAuthenticationMethodError);
}

}  // namespace

namespace {

TEST(CurlRequestSenderTest, RedirectedPostIsSentAgainOnlyFromTheBuffer) {
  TestHttpServer target;
  target.Route("/post", Body("taken"));
  TestHttpServer first;
  TestRoute moved;
  moved.status = 307;
  moved.reason = "Temporary Redirect";
  moved.headers.emplace_back("Location", target.Url("/post"));
  first.Route("/post", moved);
  const struct {
    const char* name;
    std::size_t size;
    bool sent;
  } kCases[] = {{"small body", 10, true}, {"body beyond the upload buffer", 2 * 1048576 + 5, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string payload(c.size, 'p');
    StringReader reader(payload);
    const std::size_t before = target.Requests().size();
    bool failed = false;
    try {
      EXPECT_EQ(Fetch(first.Url("/post"), HttpRequestOptions(), HTTPMethod::POST, nullptr, &reader, payload.size()),
                "taken");
    } catch (const RequirementFailure&) {
      failed = true;
    } catch (const curl::Error&) {
      failed = true;
    }
    // The failure may come as RequirementFailure or as curl::Error, and either counts.
    EXPECT_EQ(failed, !c.sent);
    const std::vector<TestRequest> requests = target.Requests();
    if (c.sent) {
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_TRUE(requests.back().body == payload);
    } else {
      EXPECT_EQ(requests.size(), before) << "a body without its start reached the new host";
    }
  }
}

TEST(CurlRequestSenderTest, HeadAndNoContentCompleteAtTheEnd) {
  TestHttpServer server;
  server.Route("/h", Body("body not sent for HEAD"));
  server.Route("/empty", Body("", 204, "No Content"));
  const struct {
    const char* path;
    HTTPMethod method;
    int status;
  } kCases[] = {{"/h", HTTPMethod::HEAD, 200}, {"/empty", HTTPMethod::GET, 204}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const HttpRequestOptions options;
    CurlRequestSender sender(options);
    // No Finish call is made here. The status is read right after the empty Body(0), before the
    // body is pumped.
    sender.Start(c.method, StringRange(server.Url(c.path)));
    SendDataRange(sender.Body(0), TextRange());
    EXPECT_EQ(sender.StatusCode(), c.status);
    TextCollector body;
    PumpReaderToReceiver(sender.Body(), body);
    // Neither a HEAD response nor a 204 carries a body, so the body text stays empty.
    EXPECT_EQ(body.text, "");
  }
}

}  // namespace
