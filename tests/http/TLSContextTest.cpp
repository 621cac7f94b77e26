#include "http/TLSContext.h"

#include <gtest/gtest.h>

#include "HttpTestSupport.h"
#include "http/CurlErrors.h"
#include "http/HttpRequestOptions.h"
#include "platform/FileLocation.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"

namespace {

class TLSContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RevocationStatusCache::Instance().ClearForTests();
    RevocationStatusCache::Instance().SetHours(6);
  }
  void TearDown() override { RevocationStatusCache::Instance().ClearForTests(); }

  // A GET of the server's /t with the system's own revocation check; the curl code, 0 on success.
  std::int32_t CheckedGet(const TestHttpServer& server, const char* caFile, const char* serverName,
                          bool stapling = false, int mode = 3) {
    HttpRequestOptions options;
    options.caFile = FileLocation(TestCertificateFolder() + "/" + caFile);
    options.serverName = AutoUString<UTF8>(CStringRange(serverName));
    options.httpsMode = mode;
    if (stapling) {
      options.checkRevocation = true;
    } else {
      options.directOCSP = true;
    }
    try {
      requester.GetToFile(StringRange(server.Url("/t")), FileLocation(dir / "out"), options);
    } catch (const curl::Error& error) {
      return error.code;
    }
    return 0;
  }

  TestHttpServer Server(const char* certificate, const char* key) {
    return TestHttpServer(TestHttpServer::TlsSetup{TestCertificateFolder() + "/" + certificate,
                                                   TestCertificateFolder() + "/" + key, 0});
  }

  TempDir dir;
  CountingRequester requester;
};

TEST_F(TLSContextTest, CacheServesGoodAndRevokedForItsHours) {
  RevocationStatusCache& cache = RevocationStatusCache::Instance();
  EXPECT_EQ(cache.Lookup(LiteralRange("a")), kRevocationUnknown);
  cache.Store(LiteralRange("a"), kRevocationGood);
  cache.Store(LiteralRange("b"), kRevocationRevoked);
  cache.Store(LiteralRange("c"), kRevocationUnknown);
  cache.Store(LiteralRange(""), kRevocationGood);
  EXPECT_EQ(cache.Lookup(LiteralRange("a")), kRevocationGood);
  EXPECT_EQ(cache.Lookup(LiteralRange("b")), kRevocationRevoked);
  EXPECT_EQ(cache.Lookup(LiteralRange("c")), kRevocationUnknown);
  EXPECT_EQ(cache.Lookup(LiteralRange("")), kRevocationGood);
  cache.SetHours(0);
  EXPECT_EQ(cache.Lookup(LiteralRange("a")), kRevocationUnknown);
  cache.SetHours(6);
  EXPECT_EQ(cache.Lookup(LiteralRange("a")), kRevocationUnknown) << "hours 0 erased the entry";
  EXPECT_EQ(cache.Lookup(LiteralRange("b")), kRevocationRevoked);
}

TEST_F(TLSContextTest, SelfSignedTrustedCertificateNeedsNoQuery) {
  TestHttpServer server = Server("selfsigned.pem", "selfsigned.key");
  server.Route("/t", TestRoute{});
  RecordedLog log;
  EXPECT_EQ(CheckedGet(server, "selfsigned.pem", "srv-self"), 0);
  EXPECT_EQ(RevocationStatusCache::Instance().Lookup(LiteralRange("srv-self")), kRevocationGood);
  const std::string lines = log.Joined();
  EXPECT_NE(lines.find("debug:Found self-signed certificate on HTTP server srv-self; considering as not revoked."),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("debug:Certificate of HTTP server srv-self is not revoked."), std::string::npos);
}

TEST_F(TLSContextTest, ChainWithoutResponderIsAccepted) {
  TestHttpServer server = Server("server.pem", "server.key");
  server.Route("/t", TestRoute{});
  RecordedLog log;
  EXPECT_EQ(CheckedGet(server, "ca.pem", "srv-chain"), 0);
  EXPECT_NE(log.Joined().find("debug:No Authority Information Access extension defined in the server certificate of "
                              "HTTP server srv-chain; considering as not revoked."),
            std::string::npos)
      << log.Joined();
}

TEST_F(TLSContextTest, ChainIsVerifiedBeforeRevocation) {
  const struct {
    const char* certificate;
    const char* key;
  } kCases[] = {{"selfsigned.pem", "selfsigned.key"}, {"expired.pem", "expired.key"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.certificate);
    TestHttpServer server = Server(c.certificate, c.key);
    server.Route("/t", TestRoute{});
    EXPECT_EQ(CheckedGet(server, "ca.pem", "srv-untrusted"), 60);
    EXPECT_EQ(RevocationStatusCache::Instance().Lookup(LiteralRange("srv-untrusted")), kRevocationUnknown);
  }
}

TEST_F(TLSContextTest, CachedRevokedStatusRejects) {
  TestHttpServer server = Server("server.pem", "server.key");
  server.Route("/t", TestRoute{});
  RevocationStatusCache::Instance().Store(LiteralRange("srv-revoked"), kRevocationRevoked);
  EXPECT_EQ(CheckedGet(server, "ca.pem", "srv-revoked"), 60);
}

TEST_F(TLSContextTest, MissingStaplingRetriesWithDirectCheck) {
  TestHttpServer server = Server("server.pem", "server.key");
  server.Route("/t", TestRoute{});
  RecordedLog log;
  EXPECT_EQ(CheckedGet(server, "ca.pem", "srv-staple", true), 0);
  EXPECT_EQ(requester.urls.size(), 2u);
  EXPECT_NE(log.Joined().find("debug:OCSP stapling disabled on srv-staple. Retrying with direct OCSP."),
            std::string::npos)
      << log.Joined();
}

TEST_F(TLSContextTest, RevocationTargetTexts) {
  EXPECT_EQ(DescribeRevocationTarget(LiteralRange("Got revoked status for"), LiteralRange("s"), true).Str(),
            "Got revoked status for an intermediate certificate of s.");
  EXPECT_EQ(DescribeRevocationTarget(LiteralRange("Unable to get the OCSP URL from"), LiteralRange("s"), false).Str(),
            "Unable to get the OCSP URL from the server certificate of s.");
}

}  // namespace

namespace {

TEST_F(TLSContextTest, ResponderAnswersDecide) {
  const struct {
    const char* name;
    int leafStatus;
    int intermediateStatus;
    bool stale;
    std::int32_t code;
    const char* logged;
  } kCases[] = {
      {"all good", 0, 0, false, 0, "debug:Certificate of HTTP server srv-ocsp is not revoked."},
      {"intermediate revoked", 0, 1, false, 60,
       "critical:Got revoked status for an intermediate certificate of srv-ocsp."},
      {"server certificate revoked", 1, 0, false, 60,
       "critical:Got revoked status for the server certificate of srv-ocsp."},
      {"stale answer", 0, 0, true, 60,
       "critical:Error checking for revocation: The OCSP response is outside its validity period for the server "
       "certificate of srv-ocsp."},
  };
  TestHttpServer responder;
  TempDir pki;
  MakeTestCertificatesWithResponder(pki.Path().string(), responder.Url("/ocsp"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RevocationStatusCache::Instance().ClearForTests();
    TestRoute answer;
    answer.headers.emplace_back("Content-Type", "application/ocsp-response");
    answer.respond = [&](const TestRequest& request) {
      return AnswerTestOcspRequest(pki.Path().string(), request.body, c.leafStatus, c.intermediateStatus, c.stale);
    };
    responder.Route("/ocsp", answer);
    TestHttpServer server(TestHttpServer::TlsSetup{pki / "ocsp-chain.pem", pki / "ocsp-leaf.key", 0});
    server.Route("/t", TestRoute{});
    HttpRequestOptions options;
    options.caFile = FileLocation(pki / "ocsp-root.pem");
    options.serverName = AutoUString<UTF8>(LiteralRange("srv-ocsp"));
    options.directOCSP = true;
    RecordedLog log;
    std::int32_t code = 0;
    try {
      requester.GetToFile(StringRange(server.Url("/t")), FileLocation(dir / "out"), options);
    } catch (const curl::Error& error) {
      code = error.code;
    }
    EXPECT_EQ(code, c.code);
    EXPECT_NE(log.Joined().find(c.logged), std::string::npos) << log.Joined();
  }
}

}  // namespace
