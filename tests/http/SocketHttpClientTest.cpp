/*
 * Drives FetchWithSocketClient against local test servers, scripted servers and endless peers,
 * with RecordingHandler capturing every callback the client makes. The tests cover the request
 * line and headers sent, the redirect limit, typed errors for malformed answers, proxies in plain,
 * tunnelled and refused form, TLS verification, server challenges and credential dropping, and
 * time-outs on answers that never end. ResponseHeadParser is fed one head split at every position,
 * and ComposeHttpRequest is checked for its request forms and Host header. SetUp starts OpenSSL
 * and the socket layer and resets the download CA certificate with the no-verify switch off before
 * every test.
 */
#include "http/SocketHttpClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/HttpAuthentication.h"
#include "http/HttpErrors.h"
#include "http/HttpTestSupport.h"
#include "support/EndlessPeer.h"
#include "support/ScriptedHttpServer.h"
#include "signing/OpenSSLStartup.h"
#include "support/TestHttpServer.h"

namespace {

// Records what the client pushes into a handler.
class RecordingHandler : public HttpHandlerBase {
 public:
  explicit RecordingHandler(std::string url) : url_(std::move(url)) {}
  AutoUString<UTF8> Url() override { return AutoUString<UTF8>(ViewRange(url_)); }
  void WriteRequestHeaders(HttpHeaderWriter& writer) override {
    writer.Add(LiteralRange("User-Agent"), LiteralRange("test-agent"));
  }
  void ResponseHead(TextRange head) override { this->head = std::string(head.View()); }
  void SetStatus(std::uint32_t code) override { status = code; }
  // The length arrives unsigned and is stored signed so that the initial -1 can mean that no
  // length was reported.
  void SetContentLength(std::uint64_t length) override { contentLength = static_cast<long long>(length); }
  void EndOfHead() override { ++heads; }
  void BeginBody() override { ++begins; }
  void BodyData(TextRange bytes) override { body.append(bytes.begin(), bytes.end()); }
  void EndOfBody() override { ++ends; }
  void Status(TextRange text) override { statusTexts.emplace_back(text.View()); }
  // Never interrupts, so every fetch runs until it succeeds or throws.
  void CheckInterruption() override {}

  std::uint32_t status = 0;
  long long contentLength = -1;
  std::string head;
  std::string body;
  // Stage counters let tests prove which stages ran, e.g. that redirect answers never reach
  // EndOfHead.
  int heads = 0;
  int begins = 0;
  int ends = 0;
  std::vector<std::string> statusTexts;

 private:
  std::string url_;
};

// Content-Length is computed from the body, so it always matches the bytes that follow the blank
// line.
std::string Answer(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class SocketHttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializeOpenSSL(0);
    StartSocketSystem(0, 0);
    SetDownloadCACertificate(TextRange(), false);
  }
  // 10000000 microseconds is a 10 second time-out; direct marks a direct download as opposed to a
  // relay, which decides whether the no-verify switch applies.
  void Fetch(RecordingHandler& handler, DownloadConnectionSettings& settings, bool direct = true) {
    FetchWithSocketClient(handler, settings, 10000000, direct);
  }
};

TEST_F(SocketHttpClientTest, PlainGetDeliversStatusHeadAndBody) {
  TestHttpServer server;
  TestRoute route;
  route.body = std::string(100000, 'x');
  route.headers.emplace_back("X-Mixed", "VaLuE");
  server.Route("/file.bin", route);
  RecordingHandler handler(server.Url("/file.bin?q=1"));
  DownloadConnectionSettings settings;
  Fetch(handler, settings);
  EXPECT_EQ(handler.status, 200u);
  EXPECT_EQ(handler.contentLength, 100000);
  EXPECT_EQ(handler.body, route.body);
  EXPECT_EQ(handler.begins, 1);
  EXPECT_EQ(handler.ends, 1);
  // The handler sees the head in lower case, names and values alike.
  EXPECT_NE(handler.head.find("x-mixed: value\r\n"), std::string::npos) << handler.head;
  EXPECT_EQ(handler.statusTexts.front(), "Looking up server");
  const std::vector<TestRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The client sends HTTP/1.0 and keeps the query in the request target.
  EXPECT_EQ(requests[0].head.substr(0, requests[0].head.find("\r\n")), "GET /file.bin?q=1 HTTP/1.0");
  EXPECT_EQ(requests[0].Header("Connection"), "Keep-Alive");
  EXPECT_EQ(requests[0].Header("Host"), "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(requests[0].Header("Accept"), "*/*");
  EXPECT_EQ(requests[0].Header("User-Agent"), "test-agent");
}

// Five redirects are followed and the sixth is refused: with 5 hops the client requests /hop5 and
// gets 200, while with 6 it throws Http_err_URL_REDIRECTION on the sixth redirect. The pointer is
// declared before the server so that the lambda can capture it by reference and read the server
// URL once it exists.
TEST_F(SocketHttpClientTest, RedirectsAreFollowedFiveTimesNotSix) {
  for (const int hops : {5, 6}) {
    SCOPED_TRACE(hops);
    std::unique_ptr<ScriptedHttpServer> server;
    server = std::make_unique<ScriptedHttpServer>([&](const std::string& head, int index) {
      if (index < hops) {
        return ScriptedAnswer{Answer("302 Found", "Location: " + server->Url("/hop" + std::to_string(index + 1)) + "\r\n", ""), true};
      }
      // Confirms that the final request went to the last Location given.
      EXPECT_NE(head.find("GET /hop" + std::to_string(hops) + " "), std::string::npos);
      return ScriptedAnswer{Answer("200 OK", "", "done"), true};
    });
    RecordingHandler handler(server->Url("/hop0"));
    DownloadConnectionSettings settings;
    if (hops == 5) {
      Fetch(handler, settings);
      EXPECT_EQ(handler.body, "done");
      // Redirect answers never reach the handler.
      EXPECT_EQ(handler.heads, 1);
    } else {
      EXPECT_THROW(Fetch(handler, settings), Http_err_URL_REDIRECTION);
      EXPECT_EQ(handler.heads, 0);
    }
  }
}

// expected picks the exception type in the switch. A Location with only a path is refused as a bad
// server name rather than resolved against the current host, a truncated head or body is a short
// response, and a length beyond 64 bits is reported as a receive error.
TEST_F(SocketHttpClientTest, FailuresOfTheExchangeAreTyped) {
  struct Case {
    const char* name;
    std::string answer;
    int expected;  // 0 redirection, 1 bad server name, 2 chunked, 3 short, 4 receive
  };
  const Case cases[] = {
      {"302 without Location", Answer("302 Found", "", ""), 0},
      {"Location with a path only", Answer("302 Found", "Location: /elsewhere\r\n", ""), 1},
      {"chunked 200", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 2},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(60, 'a'), 3},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", 3},
      {"length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nabc", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server([&](const std::string&, int) { return ScriptedAnswer{c.answer, true}; });
    RecordingHandler handler(server.Url("/x"));
    DownloadConnectionSettings settings;
    switch (c.expected) {
      case 0: EXPECT_THROW(Fetch(handler, settings), Http_err_URL_REDIRECTION); break;
      case 1: EXPECT_THROW(Fetch(handler, settings), Http_err_BAD_SERVERNAME); break;
      case 2: EXPECT_THROW(Fetch(handler, settings), Http_err_CHUNKED_TRANSFER); break;
      case 3: EXPECT_THROW(Fetch(handler, settings), Http_err_SHORT_RESPONSE); break;
      default: EXPECT_THROW(Fetch(handler, settings), Http_err_SOCKET_RECEIVE); break;
    }
    // In no failing case does the handler get EndOfBody.
    EXPECT_EQ(handler.ends, 0);
  }
}

TEST_F(SocketHttpClientTest, RefusedUrlsAndClosedPorts) {
  DownloadConnectionSettings settings;
  RecordingHandler ftp("ftp://127.0.0.1/file");
  // Only http and https are fetched; ftp is refused with Http_err_PROTOCOL before any connection.
  EXPECT_THROW(Fetch(ftp, settings), Http_err_PROTOCOL);
  // A request line over the limit is refused, never cut to another resource.
  ScriptedHttpServer server([](const std::string&, int) { return ScriptedAnswer{Answer("200 OK", "", "x"), true}; });
  RecordingHandler longPath(server.Url("/" + std::string(9000, 'a')));
  EXPECT_THROW(Fetch(longPath, settings), Http_err_BAD_URL);
  // Nothing reached the server, so the 9000-byte path was refused on the client side.
  EXPECT_TRUE(server.Requests().empty());
  // The port comes from a server that is destroyed when the block ends, so the connect finds
  // nothing listening on it.
  int closedPort = 0;
  {
    ScriptedHttpServer gone([](const std::string&, int) { return ScriptedAnswer{}; });
    closedPort = gone.Port();
  }
  RecordingHandler refused("http://127.0.0.1:" + std::to_string(closedPort) + "/");
  EXPECT_THROW(Fetch(refused, settings), Http_err_SOCKET_CONNECT);
  // Names under .invalid are reserved and never resolve, which makes the lookup fail as a bad
  // server name.
  RecordingHandler unknown("http://no-such-host.invalid/");
  EXPECT_THROW(Fetch(unknown, settings), Http_err_BAD_SERVERNAME);
}

// The first two settings arguments are the proxy credentials and the sixth and seventh the proxy
// host and port. The proxy sees two requests: the first without credentials, which it challenges,
// and the second carrying Basic Proxy-Authorization. The request line carries the full URL, and
// lastScheme records the scheme that was used.
TEST_F(SocketHttpClientTest, PlainProxyGetsTheAbsoluteFormAndBasicCredentials) {
  TestHttpServer origin;
  TestRoute route;
  route.body = "through the proxy";
  origin.Route("/p", route);
  TestHttpServer::ProxySetup proxySetup;
  proxySetup.user = "puser";
  proxySetup.password = "ppass";
  TestHttpServer proxy(proxySetup);
  const std::string url = "http://localhost:" + std::to_string(origin.Port()) + "/p?x=1";
  RecordingHandler handler(url);
  DownloadConnectionSettings settings(LiteralRange("puser"), LiteralRange("ppass"), TextRange(), TextRange(),
                                      TextRange(), LiteralRange("127.0.0.1"),
                                      static_cast<std::uint16_t>(proxy.Port()), false, false, 0, TextRange());
  Fetch(handler, settings);
  EXPECT_EQ(handler.body, "through the proxy");
  const std::vector<TestRequest> requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].head.substr(0, requests[0].head.find("\r\n")), "GET " + url + " HTTP/1.0");
  EXPECT_EQ(requests[0].Header("Host"), "localhost:" + std::to_string(origin.Port()));
  EXPECT_EQ(requests[0].Header("Proxy-Connection"), "Keep-Alive");
  EXPECT_EQ(requests[1].Header("Proxy-Authorization"), BasicAuthorization(LiteralRange("puser"), LiteralRange("ppass")));
  EXPECT_EQ(std::string(settings.lastScheme.View()), "basic");
}

// For HTTPS the proxy sees only CONNECT host:port, and TLS then runs through the tunnel. The test
// CA is installed so that the origin certificate verifies, and the route is registered under the
// absolute URL because the request inside the tunnel keeps that form.
TEST_F(SocketHttpClientTest, HttpsThroughAProxyTunnels) {
  TestHttpServer::TlsSetup tls;
  tls.certificateFile = TestCertificateFolder() + "/server.pem";
  tls.keyFile = TestCertificateFolder() + "/server.key";
  TestHttpServer origin(tls);
  TestRoute route;
  route.body = "secret content";
  // Inside the tunnel the request keeps the absolute form.
  origin.Route("https://localhost:" + std::to_string(origin.Port()) + "/s", route);
  TestHttpServer proxy{TestHttpServer::ProxySetup()};
  SetDownloadCACertificate(ViewRange(TestCertificateFolder() + "/ca.pem"), false);
  RecordingHandler handler("https://localhost:" + std::to_string(origin.Port()) + "/s");
  DownloadConnectionSettings settings(TextRange(), TextRange(), TextRange(), TextRange(), TextRange(),
                                      LiteralRange("127.0.0.1"), static_cast<std::uint16_t>(proxy.Port()), false,
                                      false, 0, TextRange());
  Fetch(handler, settings);
  EXPECT_EQ(handler.body, "secret content");
  const std::vector<TestRequest> atProxy = proxy.Requests();
  ASSERT_EQ(atProxy.size(), 1u);
  EXPECT_EQ(atProxy[0].head.substr(0, atProxy[0].head.find("\r\n")),
            "CONNECT localhost:" + std::to_string(origin.Port()) + " HTTP/1.0");
  const std::vector<TestRequest> atOrigin = origin.Requests();
  ASSERT_EQ(atOrigin.size(), 1u);
  EXPECT_EQ(atOrigin[0].target, "https://localhost:" + std::to_string(origin.Port()) + "/s");
}

TEST_F(SocketHttpClientTest, TlsVerifiesThePeer) {
  struct Case {
    const char* certificate;
    const char* host;
    bool trusted;
  };
  const Case cases[] = {{"server", "127.0.0.1", true},
                        {"selfsigned", "127.0.0.1", false},
                        {"expired", "127.0.0.1", false}};
  // With the test CA installed, only the server certificate passes; the self-signed and the
  // expired certificates fail with Http_err_SSL.
  SetDownloadCACertificate(ViewRange(TestCertificateFolder() + "/ca.pem"), false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate);
    TestHttpServer::TlsSetup tls;
    tls.certificateFile = TestCertificateFolder() + "/" + c.certificate + ".pem";
    tls.keyFile = TestCertificateFolder() + "/" + c.certificate + ".key";
    TestHttpServer server(tls);
    TestRoute route;
    route.body = "ok";
    server.Route("/t", route);
    RecordingHandler handler(std::string("https://") + c.host + ":" + std::to_string(server.Port()) + "/t");
    DownloadConnectionSettings settings;
    if (c.trusted) {
      Fetch(handler, settings);
      EXPECT_EQ(handler.body, "ok");
    } else {
      EXPECT_THROW(Fetch(handler, settings), Http_err_SSL);
    }
  }
}

// With the switch set to true, the direct fetch accepts a self-signed certificate, while the same
// URL fetched as a relay (direct false) still throws Http_err_SSL and delivers no body.
TEST_F(SocketHttpClientTest, NoVerifyReachesDirectDownloadsOnly) {
  TestHttpServer::TlsSetup tls;
  tls.certificateFile = TestCertificateFolder() + "/selfsigned.pem";
  tls.keyFile = TestCertificateFolder() + "/selfsigned.key";
  TestHttpServer server(tls);
  TestRoute route;
  route.body = "ok";
  server.Route("/t", route);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/t";
  SetDownloadCACertificate(ViewRange(TestCertificateFolder() + "/ca.pem"), true);
  RecordingHandler direct(url);
  DownloadConnectionSettings directSettings;
  Fetch(direct, directSettings, true);
  EXPECT_EQ(direct.body, "ok");
  // A relay is always verified, whatever the switch says.
  RecordingHandler relay(url);
  DownloadConnectionSettings relaySettings;
  EXPECT_THROW(Fetch(relay, relaySettings, false), Http_err_SSL);
  EXPECT_TRUE(relay.body.empty());
}

// A 403 to CONNECT becomes Http_err_PROXY_CONNECT; port 1 on localhost is never contacted because
// the tunnel never opens.
TEST_F(SocketHttpClientTest, ProxyRefusingTheTunnel) {
  ScriptedHttpServer proxy([](const std::string&, int) { return ScriptedAnswer{Answer("403 Forbidden", "", "no"), true}; });
  RecordingHandler handler("https://localhost:1/file");
  DownloadConnectionSettings settings(TextRange(), TextRange(), TextRange(), TextRange(), TextRange(),
                                      LiteralRange("127.0.0.1"), static_cast<std::uint16_t>(proxy.Port()), false,
                                      false, 0, TextRange());
  EXPECT_THROW(Fetch(handler, settings), Http_err_PROXY_CONNECT);
}

// The 407 keeps the connection open and has a chunked body: 1a is 26 in hex, the length of the
// alphabet, 10 is 16, and the chunk extension "; ext" must be skipped. The client has to read
// through the final zero chunk so that the second request, with Basic credentials, starts cleanly
// on the same connection, which Connections() equal to 1 confirms.
TEST_F(SocketHttpClientTest, ChunkedProxyChallengeIsSkippedOnTheKeptConnection) {
  ScriptedHttpServer proxy([](const std::string& head, int index) {
    if (index == 0) {
      EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos);
      return ScriptedAnswer{
          "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
          "Proxy-Connection: Keep-Alive\r\nTransfer-Encoding: chunked\r\n\r\n"
          "1a\r\nabcdefghijklmnopqrstuvwxyz\r\n10 ; ext\r\n0123456789abcdef\r\n0\r\n\r\n",
          false};
    }
    EXPECT_NE(head.find("Proxy-Authorization: Basic "), std::string::npos);
    return ScriptedAnswer{Answer("200 OK", "", "payload"), true};
  });
  RecordingHandler handler("http://localhost:9/file");
  DownloadConnectionSettings settings(LiteralRange("u"), LiteralRange("p"), TextRange(), TextRange(), TextRange(),
                                      LiteralRange("127.0.0.1"), static_cast<std::uint16_t>(proxy.Port()), false,
                                      false, 0, TextRange());
  Fetch(handler, settings);
  EXPECT_EQ(handler.body, "payload");
  EXPECT_EQ(proxy.Connections(), 1);
  EXPECT_EQ(proxy.Requests().size(), 2u);
}

// The fourth and fifth settings arguments are the server credentials. Digest is answered once and
// a second 401 fails, Basic is refused over plain HTTP, and an unknown scheme fails; every failing
// case throws Http_err_AuthenticationFailed.
TEST_F(SocketHttpClientTest, ServerChallenges) {
  const std::string digest = "WWW-Authenticate: Digest realm=\"r\", nonce=\"abc\", qop=\"auth\"\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    bool succeeds;
  };
  const Case cases[] = {
      {"Digest answered once", {Answer("401 Unauthorized", digest, ""), Answer("200 OK", "", "in")}, true},
      {"second 401 after Digest", {Answer("401 Unauthorized", digest, ""), Answer("401 Unauthorized", digest, "")}, false},
      // Basic would show the password to the network over plain HTTP.
      {"Basic over plain HTTP", {Answer("401 Unauthorized", "WWW-Authenticate: Basic realm=\"r\"\r\n", "")}, false},
      {"no known scheme", {Answer("401 Unauthorized", "WWW-Authenticate: Mystery x\r\n", "")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server([&](const std::string&, int index) {
      // Requests beyond the scripted list get the first answer again.
      return ScriptedAnswer{c.answers[static_cast<std::size_t>(index) < c.answers.size() ? index : 0], true};
    });
    RecordingHandler handler(server.Url("/a?b=c"));
    DownloadConnectionSettings settings(TextRange(), TextRange(), TextRange(), LiteralRange("user"),
                                        LiteralRange("pw"), TextRange(), 0, false, false, 0, TextRange());
    if (c.succeeds) {
      Fetch(handler, settings);
      EXPECT_EQ(handler.body, "in");
      const std::string second = server.Requests().at(1);
      // The Digest uri is the path "/a" without its query, as the closing quote in the expected
      // text requires.
      EXPECT_NE(second.find("Authorization: Digest username=\"user\", realm=\"r\", uri=\"/a\""), std::string::npos)
          << second;
    } else {
      EXPECT_THROW(Fetch(handler, settings), Http_err_AuthenticationFailed);
    }
  }
}

// The credentials are used for the Digest challenge on the first server, but the request that
// follows the redirect to the other server's port must carry no Authorization header.
TEST_F(SocketHttpClientTest, RedirectToAnotherHostDropsCredentials) {
  ScriptedHttpServer other([](const std::string&, int) { return ScriptedAnswer{Answer("200 OK", "", "moved"), true}; });
  ScriptedHttpServer first([&](const std::string&, int index) {
    if (index == 0) {
      return ScriptedAnswer{Answer("401 Unauthorized", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n", ""), true};
    }
    return ScriptedAnswer{
        Answer("302 Found", "Location: http://localhost:" + std::to_string(other.Port()) + "/there\r\n", ""), true};
  });
  RecordingHandler handler(first.Url("/here"));
  DownloadConnectionSettings settings(TextRange(), TextRange(), TextRange(), LiteralRange("user"), LiteralRange("pw"),
                                      TextRange(), 0, false, false, 0, TextRange());
  Fetch(handler, settings);
  EXPECT_EQ(handler.body, "moved");
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(other.Requests()[0].find("Authorization"), std::string::npos);
}

// A server that builds a redirect from the Host header it got: the port has to be in it, or the
// redirect leads to port 80.
TEST_F(SocketHttpClientTest, RedirectBuiltFromHostKeepsThePort) {
  ScriptedHttpServer server([](const std::string& head, int index) {
    if (index == 0) {
      // 8 skips the eight characters of "\r\nHost: ", leaving the value, which includes the
      // non-default port the client sent.
      const std::size_t at = head.find("\r\nHost: ") + 8;
      const std::string host = head.substr(at, head.find("\r\n", at) - at);
      return ScriptedAnswer{Answer("302 Found", "Location: http://" + host + "/moved\r\n", ""), true};
    }
    return ScriptedAnswer{Answer("200 OK", "", "arrived"), true};
  });
  RecordingHandler handler(server.Url("/start"));
  DownloadConnectionSettings settings;
  Fetch(handler, settings);
  EXPECT_EQ(handler.body, "arrived");
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_NE(server.Requests()[1].find("GET /moved "), std::string::npos);
}

// Answers that never end: a body or a head that trickles in, a proxy's 407 whose chunked body goes
// on for ever (before a tunnel, and before a plain request), and challenges and redirects whose
// plain body streams on steadily, announced as huge or not announced at all: a body that is only
// thrown away is no progress, however fast it comes. Each ends within about the fetch's time-out,
// however long the peer would go on.
TEST_F(SocketHttpClientTest, EndlessAnswersEndWithinTheTimeOut) {
  using std::chrono::milliseconds;
  // The peers would go on for 10 seconds, while the fetches below use a 1 second time-out (1000000
  // microseconds).
  EndlessPeer::Script challenge = EndlessPeer::EndlessChallenge();
  challenge.capTime = std::chrono::seconds(10);
  // About 100 KiB a second, far above the speed floor.
  const auto streaming = [](std::string head) {
    return EndlessPeer::Script{.head = std::move(head),
                               .piece = std::string(1024, 'z'),
                               .interval = milliseconds(10),
                               .capBytes = 1ull << 40,
                               .capTime = std::chrono::seconds(10)};
  };
  struct Case {
    const char* name;
    EndlessPeer::Script script;
    const char* urlThroughProxy;  // null: the peer is the server
    bool tunnel;
  };
  const Case cases[] = {
      {"trickling body",
       {.head = "HTTP/1.1 200 OK\r\n\r\n", .piece = "x", .interval = milliseconds(100), .capTime = std::chrono::seconds(10)},
       nullptr, false},
      {"trickling head",
       {.head = "HTTP/1.1 200 OK\r\nX-Slow: ", .piece = "y", .interval = milliseconds(100), .capTime = std::chrono::seconds(10)},
       nullptr, false},
      {"endless challenge before a tunnel", challenge, "https://files.invalid/a.bin", true},
      {"endless challenge before a plain request", challenge, "http://files.invalid/a.bin", false},
      {"server challenge with a huge length",
       streaming("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"
                 "Content-Length: 1099511627776\r\n\r\n"),
       nullptr, false},
      {"proxy challenge without a length",
       streaming("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n"),
       "http://files.invalid/a.bin", false},
      {"redirect without a length",
       streaming("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\n\r\n"), nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndlessPeer peer(c.script);
    // When a proxy URL is given, the peer acts as the proxy for a host that never resolves;
    // otherwise the peer is the server itself.
    const bool proxied = c.urlThroughProxy != nullptr;
    RecordingHandler handler(proxied ? std::string(c.urlThroughProxy) : peer.Url("/a.bin"));
    DownloadConnectionSettings settings(LiteralRange("u"), LiteralRange("p"), TextRange(), TextRange(), TextRange(),
                                        proxied ? LiteralRange("127.0.0.1") : TextRange(),
                                        static_cast<std::uint16_t>(proxied ? peer.Port() : 0), false, false, 0,
                                        TextRange());
    const auto start = std::chrono::steady_clock::now();
    // A stalled challenge before a tunnel ends as a failed CONNECT, and every other case ends as a
    // socket time-out.
    if (c.tunnel) {
      EXPECT_THROW(FetchWithSocketClient(handler, settings, 1000000, true), Http_err_PROXY_CONNECT);
    } else {
      EXPECT_THROW(FetchWithSocketClient(handler, settings, 1000000, true), Http_err_SOCKET_TIMEOUT);
    }
    // 5 seconds leaves room above the 1 second time-out while staying below the peers' 10 second
    // caps, so a pass shows the client stopped on its own.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(handler.ends, 0);
  }
}

// Feeding the head in two pieces, split at every position, must give the same result, with used
// summing the bytes taken by both calls. Repeated Proxy-Authenticate values are joined, each
// keeping its leading space and its CR, and Location is trimmed at both ends while keeping the
// inner space.
TEST(ResponseHeadParserTest, EveryCutGivesTheSameHead) {
  const std::string in =
      "HTTP/1.1 407 Go\r\nContent-Length: 12\r\nProxy-Connection: keep-alive\r\nProxy-Authenticate: NTLM\r\n"
      "Proxy-Authenticate: Basic realm=x\r\nLocation:  /a b \r\n\r\nbody";
  for (std::size_t cut = 0; cut <= in.size(); ++cut) {
    SCOPED_TRACE(cut);
    ResponseHeadParser parser;
    std::size_t used = parser.Feed(in.data(), in.data() + cut);
    // The second piece is fed only when the first did not finish the head; when the cut falls past
    // the head, the first call stops at its end.
    if (!parser.Complete()) used += parser.Feed(in.data() + cut, in.data() + in.size());
    ASSERT_TRUE(parser.Complete());
    EXPECT_EQ(in.substr(used), "\nbody");  // the LF after the last CR is left to the caller
    EXPECT_TRUE(parser.EndedWithCR());
    EXPECT_EQ(parser.status, 407u);
    EXPECT_TRUE(parser.lengthGiven);
    EXPECT_EQ(parser.contentLength, 12u);
    EXPECT_TRUE(parser.proxyKeepAlive);
    EXPECT_EQ(parser.proxyAuthenticate, " NTLM\r Basic realm=x\r");
    EXPECT_EQ(parser.location, "/a b");
  }
  ResponseHeadParser bare;
  const std::string lf = "HTTP/1.0 200 OK\nContent-Length: 3\n\nabc";
  // With bare LF line ends the parser takes the final LF as well, so only the 3 body bytes remain,
  // unlike the CRLF case that leaves "\n".
  EXPECT_EQ(bare.Feed(lf.data(), lf.data() + lf.size()), lf.size() - 3);
  EXPECT_EQ(bare.status, 200u);
  ResponseHeadParser noStatus;
  // A status line that does not start with HTTP/ still ends the head, but leaves status at 0.
  const std::string odd = "ICY 200 OK\r\n\r\n";
  noStatus.Feed(odd.data(), odd.data() + odd.size());
  EXPECT_TRUE(noStatus.Complete());
  EXPECT_EQ(noStatus.status, 0u);
}

// As the cases show, the three flags after the path are TLS, through a proxy, and tunnel request.
// Through a proxy without a tunnel, the GET uses the absolute form with the port, and the headers
// follow in a fixed order: Proxy-Connection, Host, Accept, Authorization, Proxy-Authorization,
// then the blank line.
TEST(ComposeHttpRequestTest, ProxyFormsAndHeaderOrder) {
  HttpHeaderWriter headers;
  EXPECT_EQ(ComposeHttpRequest(LiteralRange("GET"), LiteralRange("example.com"), 8080, LiteralRange("/a?b"), false,
                               true, false, LiteralRange("A"), LiteralRange("P"), 0, headers),
            "GET http://example.com:8080/a?b HTTP/1.0\r\n");
  EXPECT_EQ(headers.Text(),
            "Proxy-Connection: Keep-Alive\r\nHost: example.com:8080\r\nAccept: */*\r\nAuthorization: A\r\n"
            "Proxy-Authorization: P\r\n\r\n");
  HttpHeaderWriter tunnel;
  EXPECT_EQ(ComposeHttpRequest(LiteralRange("GET"), LiteralRange("example.com"), 443, LiteralRange("/"), true, true,
                               true, TextRange(), TextRange(), 0, tunnel),
            "CONNECT example.com:443 HTTP/1.0\r\n");
  // Host names the port only when it is not the scheme's own.
  const struct {
    std::uint16_t port;
    bool tls;
    const char* host;
  } kHosts[] = {{80, false, "example.com"}, {443, true, "example.com"}, {443, false, "example.com:443"},
                {8443, true, "example.com:8443"}};
  for (const auto& h : kHosts) {
    SCOPED_TRACE(h.host);
    HttpHeaderWriter direct;
    ComposeHttpRequest(LiteralRange("GET"), LiteralRange("example.com"), h.port, LiteralRange("/"), h.tls, false,
                       false, TextRange(), TextRange(), 0, direct);
    EXPECT_NE(direct.Lines().find(std::string("\r\nHost: ") + h.host + "\r\n"), std::string::npos) << direct.Lines();
  }
  // Inside a tunnel the request keeps the absolute https form, and the default port 443 is left
  // out.
  HttpHeaderWriter inside;
  EXPECT_EQ(ComposeHttpRequest(LiteralRange("GET"), LiteralRange("example.com"), 443, LiteralRange("/f"), true, true,
                               false, TextRange(), TextRange(), 0, inside),
            "GET https://example.com/f HTTP/1.0\r\n");
}

}  // namespace
