/*
 * Tests how HTTPRequester's gather download picks between HTTPS and plain HTTP under each
 * httpsMode. It runs against local servers that speak plain HTTP, verified TLS, TLS with an
 * untrusted certificate, or only TLS below 1.2, and against scripted peers that send fixed bytes.
 * CountingRequester records every URL it attempts and RecordedLog captures the log lines, so each
 * case checks the curl::Error code raised, the ordered attempts and the log text. The process-wide
 * record of failed HTTPS sites is cleared around every test and every table case, because a
 * remembered site turns later critical log lines into debug ones. SiteUrl's site-name extraction
 * is checked last.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <thread>

#include "HttpTestSupport.h"
#include "foundation/Cancellation.h"
#include "http/CurlErrors.h"
#include "http/HTTPRequester.h"
#include "http/HttpRequestOptions.h"
#include "http/SiteUrl.h"
#include "platform/FileLocation.h"
#include "support/ScriptedPeer.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"

namespace {

// A port on which nothing listens: a server's port after it stopped.
int ClosedPort() {
  // The port was really bound by a server, so once that server stops, connecting to it is refused;
  // the tables expect CURLE_COULDNT_CONNECT (7) there.
  TestHttpServer server;
  const int port = server.Port();
  server.Stop();
  return port;
}

class GatherRequesterTest : public ::testing::Test {
 protected:
  // Clearing on both ends keeps a failed site remembered by another test in the same process from
  // changing this test's log levels, and keeps this test's failures from reaching the next one.
  void SetUp() override { gather::ResetFailedHTTPSSitesForTests(); }
  void TearDown() override { gather::ResetFailedHTTPSSitesForTests(); }

  TestHttpServer::TlsSetup Tls(const char* certificate, const char* key) {
    return {TestCertificateFolder() + "/" + certificate, TestCertificateFolder() + "/" + key, 0};
  }
  // ca.pem verifies servers using server.pem but not selfsigned.pem, which is why the untrusted
  // server fails with code 60 and the others can succeed.
  HttpRequestOptions Options(int mode) {
    HttpRequestOptions options;
    options.httpsMode = mode;
    options.caFile = FileLocation(TestCertificateFolder() + "/ca.pem");
    options.connectTimeout = 5000000;
    return options;
  }
  // The URL of the server with the scheme given (the port stays the server's).
  static std::string As(const char* scheme, const TestHttpServer& server, const std::string& path) {
    // Swapping only the scheme on the same port builds exactly the URLs the requester tries when
    // it upgrades to HTTPS and then falls back, so expected attempts compare as plain strings.
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(server.Port()) + path;
  }

  // Every download writes to dir_ / "out"; each success overwrites the previous file before it is
  // read back.
  TempDir dir_;
};

TEST_F(GatherRequesterTest, HttpsModes) {
  TestRoute site;
  site.body = "site content";
  TestHttpServer secure(Tls("server.pem", "server.key"));
  secure.Route("/cgi-bin/gather.exe/sitea", site);
  TestHttpServer plain;
  plain.Route("/cgi-bin/gather.exe/sitea", site);
  TestHttpServer untrusted(Tls("selfsigned.pem", "selfsigned.key"));
  untrusted.Route("/cgi-bin/gather.exe/sitea", site);
  TestHttpServer::TlsSetup oldTls = Tls("server.pem", "server.key");
  // Capping the server at TLS 1.1 gives a peer that does speak TLS but fails the handshake with
  // code 35, which must not lead to a fall-back.
  oldTls.maxVersion = TLS1_1_VERSION;
  TestHttpServer oldProtocol(oldTls);
  oldProtocol.Route("/cgi-bin/gather.exe/sitea", site);
  const std::string path = "/cgi-bin/gather.exe/sitea";
  // "https" + closed.substr(4) turns this into the HTTPS URL on the same closed port, as in the
  // refused case below.
  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + path;

  // In mode 2 an http URL is tried over HTTPS first and over HTTP only if the peer spoke no TLS;
  // when both fail, the HTTP attempt's code (7 for the closed port) is raised. Mode 1 never falls
  // back, an https URL is never downgraded and logs nothing, and modes 0 and 3 request the URL as
  // given.
  const struct {
    const char* name;
    int mode;
    std::string url;
    std::vector<std::string> attempts;
    std::int32_t code;   // of the curl::Error raised; 0 for success
    std::string logged;  // a text the log must hold; "" for an empty log
  } kCases[] = {
      {"mode 2, HTTPS answers", 2, As("http", secure, path), {As("https", secure, path)}, 0, ""},
      {"mode 2, no TLS spoken: falls back", 2, As("http", plain, path), {As("https", plain, path), As("http", plain, path)},
       0, "critical:HTTP gather for " + As("http", plain, path) + " was successful. HTTPS connection to {" +
              As("https", plain, path) + "} was unsuccessful due to {HTTP Error 35"},
      {"mode 2, refused: falls back, HTTP failure raised", 2, closed,
       {"https" + closed.substr(4), closed}, 7, "critical:HTTPS connection to {https"},
      {"mode 2, untrusted certificate: no fall-back", 2, As("http", untrusted, path), {As("https", untrusted, path)},
       60, "HTTP fallback is not used after this failure."},
      {"mode 2, TLS below 1.2: no fall-back", 2, As("http", oldProtocol, path), {As("https", oldProtocol, path)}, 35,
       "HTTP fallback is not used after this failure."},
      {"mode 2, https URL: no fall-back", 2, As("https", plain, path), {As("https", plain, path)}, 35, ""},
      {"mode 1, HTTPS fails", 1, As("http", plain, path), {As("https", plain, path)}, 35,
       "critical:HTTPS gather for " + As("https", plain, path) + " was unsuccessful. HTTP fallback is disabled"},
      {"mode 1, HTTPS answers", 1, As("http", secure, path), {As("https", secure, path)}, 0, ""},
      {"mode 0, URL as given", 0, As("http", plain, path), {As("http", plain, path)}, 0, ""},
      {"mode 3, URL as given", 3, As("http", plain, path), {As("http", plain, path)}, 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every case reuses the same servers and site path, so a failure remembered from an earlier
    // case would log the next one at debug level and break the text match.
    gather::ResetFailedHTTPSSitesForTests();
    RecordedLog log;
    CountingRequester requester;
    // The code stays 0 only when GetToFile returns normally, which is what a case with code 0
    // expects.
    std::int32_t code = 0;
    try {
      requester.GetToFile(StringRange(c.url), FileLocation(dir_ / "out"), Options(c.mode));
      EXPECT_EQ(ReadWholeFile(dir_ / "out"), "site content");
    } catch (const curl::Error& error) {
      code = error.code;
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(requester.urls, c.attempts);
    const std::string lines = log.Joined();
    // An empty expectation requires the whole log to be empty, not just left unchecked.
    if (c.logged.empty()) {
      EXPECT_EQ(lines, "");
    } else {
      EXPECT_NE(lines.find(c.logged), std::string::npos) << lines;
    }
  }
}

TEST_F(GatherRequesterTest, AnHttpsAnswerOtherThan200FallsBackToTheAddressAsGiven) {
  // The verified HTTPS server does not have the path; the fall-back goes to the same port over plain
  // HTTP (where this TLS-only server cannot answer), so the HTTP attempt's failure is what is raised.
  TestHttpServer secure(Tls("server.pem", "server.key"));
  const std::string path = "/cgi-bin/gather.exe/missing";
  RecordedLog log;
  CountingRequester requester;
  EXPECT_ANY_THROW(requester.GetToFile(StringRange(As("http", secure, path)), FileLocation(dir_ / "out"), Options(2)));
  // A verified HTTPS server answering 404 still allows fall-back, unlike certificate or
  // protocol-version failures, so two attempts are expected.
  EXPECT_EQ(requester.urls, (std::vector<std::string>{As("https", secure, path), As("http", secure, path)}));
  const std::string lines = log.Joined();
  EXPECT_NE(lines.find("HTTPS connection to {" + As("https", secure, path) +
                       "} was unsuccessful due to {Unexpected HTTP response: 404"),
            std::string::npos)
      << lines;
  // Since a non-200 answer permits the fall-back, the note that the fall-back is skipped must be
  // absent.
  EXPECT_EQ(lines.find("HTTP fallback is not used"), std::string::npos) << lines;
}

TEST_F(GatherRequesterTest, RepeatedFailureOfASiteIsDebugWithinTheHour) {
  TestHttpServer plain;
  TestRoute site;
  site.body = "x";
  plain.Route("/gather/siteb", site);
  plain.Route("/gather/sitec", site);
  RecordedLog log;
  HTTPRequester requester;
  // Every gather succeeds over the HTTP fall-back and logs one line. The second siteb within the
  // hour is logged at debug, while sitec, a different site, is critical again. rfind(text, 0) == 0
  // is the starts-with test.
  for (const char* name : {"siteb", "siteb", "sitec"}) {
    requester.GetToFile(StringRange(plain.Url(std::string("/gather/") + name)), FileLocation(dir_ / "out"), Options(2));
  }
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("critical:HTTP gather for", 0), 0u);
  EXPECT_EQ(lines[1].rfind("debug:HTTP gather for", 0), 0u);
  EXPECT_EQ(lines[2].rfind("critical:HTTP gather for", 0), 0u);
}

TEST_F(GatherRequesterTest, ProxyPasswordIsMaskedInTheLog) {
  const int closedProxy = ClosedPort();
  TestHttpServer plain;
  HttpRequestOptions options = Options(2);
  // The proxy carries a user and password but points at a closed port, so both attempts fail and
  // curl::Error is raised. The HTTPS failure is still logged, and the password must not appear
  // anywhere in the log.
  options.proxy = AutoUString<UTF8>(StringRange("user:topsecret@127.0.0.1:" + std::to_string(closedProxy)));
  RecordedLog log;
  HTTPRequester requester;
  EXPECT_THROW(requester.GetToFile(StringRange(plain.Url("/gather/sited")), FileLocation(dir_ / "out"), options),
               curl::Error);
  const std::string lines = log.Joined();
  EXPECT_NE(lines.find("HTTPS connection to {"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("topsecret"), std::string::npos) << lines;
}

TEST_F(GatherRequesterTest, StopDuringHttpsStopsTheFallbackToo) {
  TestHttpServer secure(Tls("server.pem", "server.key"));
  TestRoute stall;
  // The stalled route keeps the HTTPS request open until the stop request arrives about 300 ms
  // later.
  stall.stall = true;
  secure.Route("/gather/sitee", stall);
  ThreadInterruptor interruptor;
  HttpRequestOptions options = Options(2);
  options.interruptor = &interruptor;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    interruptor.RequestStop();
  });
  CountingRequester requester;
  // Stopping raises StopRequest instead of a curl::Error, and only one attempt is recorded, so a
  // stop during HTTPS also cancels the HTTP fall-back.
  EXPECT_THROW(requester.GetToFile(StringRange(As("http", secure, "/gather/sitee")), FileLocation(dir_ / "out"),
                                   options),
               StopRequest);
  // The thread holds interruptor by reference, so it is joined before interruptor goes out of
  // scope.
  stopper.join();
  EXPECT_EQ(requester.urls.size(), 1u);
}

// Each case requests an https URL once in mode 0 and then reads gather::HTTPSCouldNotConnect().
// Peers that sent no TLS (plain HTTP, non-record bytes, silent close, reset, nothing listening)
// permit fall-back; peers that spoke TLS and then failed do not.
TEST_F(GatherRequesterTest, FallBackOnlyWhenThePeerSpokeNoTls) {
  using Ending = ScriptedPeer::Ending;
  TestHttpServer plain;
  TestHttpServer untrusted(Tls("selfsigned.pem", "selfsigned.key"));
  TestHttpServer::TlsSetup oldTls = Tls("server.pem", "server.key");
  oldTls.maxVersion = TLS1_1_VERSION;
  TestHttpServer oldProtocol(oldTls);
  // A record header announcing a length no TLS record may have.
  ScriptedPeer garbage(std::string("\x16\x03\x01\x7f\xff", 5) + std::string(300, 'x'), Ending::Close);
  ScriptedPeer hangsUp("", Ending::Close);
  ScriptedPeer resets("", Ending::Reset);
  ScriptedPeer refusesVersion(std::string("\x15\x03\x03\x00\x02\x02\x46", 7), Ending::Close);
  // The start of a server hello: a TLS server that hung up in the middle of its answer.
  ScriptedPeer helloThenReset(std::string("\x16\x03\x03\x00\x0e\x02\x00\x00\x64", 9) + "0123456789", Ending::Reset);
  const int closedPort = ClosedPort();

  // -1 switches off the OpenSSL reason check for the cases that set it.
  constexpr int kAnyReason = -1;
  const struct {
    const char* name;
    int port;
    std::int32_t code;
    int reason;  // of the OpenSSL error kept with the failure; 0 for none
    bool fallBack;
  } kCases[] = {
      {"plain HTTP server answers the hello", plain.Port(), CURLE_SSL_CONNECT_ERROR, SSL_R_WRONG_VERSION_NUMBER, true},
      {"bytes that are no TLS record", garbage.Port(), CURLE_SSL_CONNECT_ERROR, SSL_R_PACKET_LENGTH_TOO_LONG, true},
      {"peer closes without a word", hangsUp.Port(), CURLE_SSL_CONNECT_ERROR, 0, true},
      {"peer resets the connection", resets.Port(), CURLE_SSL_CONNECT_ERROR, 0, true},
      {"nothing listens", closedPort, CURLE_COULDNT_CONNECT, 0, true},
      {"TLS server hangs up inside its hello", helloThenReset.Port(), CURLE_SSL_CONNECT_ERROR, 0, false},
      {"TLS alert: protocol version", refusesVersion.Port(), CURLE_SSL_CONNECT_ERROR,
       SSL_R_TLSV1_ALERT_PROTOCOL_VERSION, false},
      {"TLS server below 1.2", oldProtocol.Port(), CURLE_SSL_CONNECT_ERROR, kAnyReason, false},
      {"untrusted certificate", untrusted.Port(), CURLE_PEER_FAILED_VERIFICATION, kAnyReason, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The path is never routed; every case fails before any HTTP exchange.
    const std::string url = "https://127.0.0.1:" + std::to_string(c.port) + "/gather/site";
    HTTPRequester requester;
    try {
      requester.GetToFile(StringRange(url), FileLocation(dir_ / "out"), Options(0));
      // Every case must fail, so reaching this line is itself an error.
      ADD_FAILURE() << "the request succeeded";
    } catch (const curl::Error& error) {
      EXPECT_EQ(error.code, c.code) << error.Text().Str();
      if (c.reason != kAnyReason) {
        // ERR_GET_REASON takes the reason part of the packed OpenSSL error kept in the handshake
        // details; the cases expect 0 where no OpenSSL error was recorded.
        EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(error.handshake.openSslError)), c.reason)
            << error.Text().Str();
      }
      // The flag is read right after the failure and describes that failure's classification.
      EXPECT_EQ(gather::HTTPSCouldNotConnect(), c.fallBack) << error.Text().Str();
    }
  }
}

TEST(SiteUrlTest, SiteNameIsTheLastPathSegment) {
  const struct {
    const char* url;
    const char* name;
  } kCases[] = {
      {"http://h:52311/cgi-bin/gather.exe/actionsite", "actionsite"},
      {"http://h/cgi-bin/gather.exe/opsite3?x=1", "opsite3"},
      {"http://h/path/", ""},
      {"http://h", ""},
      {"http://h?site=a/b", ""},
      {"relative/name", "name"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    const SiteUrl site(CStringRange(c.url));
    EXPECT_EQ(std::string(site.SiteName().begin(), site.SiteName().end()), c.name);
  }
}

}  // namespace
