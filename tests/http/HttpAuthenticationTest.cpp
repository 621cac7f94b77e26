/*
 * Tests HTTP authentication: DigestAuthorizationWith, which builds a Digest Authorization value
 * from given nonce count and client nonce, and DigestAuthorization, which supplies them itself. It
 * also covers ChooseAuthScheme, which picks a scheme from challenge text, records it in the
 * settings' lastScheme and fills in the header value, and the first leg of an NTLM exchange. A
 * global gtest environment runs InitializeOpenSSL once before any test.
 */
#include "http/HttpAuthentication.h"

#include <gtest/gtest.h>

#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "http/SocketHttpClient.h"
#include "signing/OpenSSLStartup.h"

namespace {

class AuthEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { InitializeOpenSSL(0); }
};
// gtest takes ownership of the environment; the variable only forces the registration during
// static initialization.
[[maybe_unused]] const auto* const kAuthEnvironment = ::testing::AddGlobalTestEnvironment(new AuthEnvironment);

TEST(HttpAuthenticationTest, DigestFollowsRfc2617) {
  // The example of RFC 2617, section 3.5.
  const std::string value = DigestAuthorizationWith(
      LiteralRange("GET"), LiteralRange("/dir/index.html"), LiteralRange("\"testrealm@host.com\""),
      LiteralRange("\"dcd98b7102dd2f0e8b11d0f600bfb0c093\""), LiteralRange("auth"), TextRange(),
      LiteralRange("\"5ccc069c403ebaf9f0171e9517f40e41\""), LiteralRange("Mufasa"), LiteralRange("Circle Of Life"),
      LiteralRange("00000001"), LiteralRange("0a4f113b"));
  EXPECT_EQ(value,
            "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", uri=\"/dir/index.html\", "
            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", qop=\"auth\", nc=00000001, cnonce=\"0a4f113b\", "
            "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", response=\"6629fae49393a05397450978507c4ef1\"");
  // The query is neither hashed nor sent.
  const std::string withQuery = DigestAuthorizationWith(
      LiteralRange("GET"), LiteralRange("/dir/index.html?x=1"), LiteralRange("testrealm@host.com"),
      LiteralRange("dcd98b7102dd2f0e8b11d0f600bfb0c093"), LiteralRange("auth"), TextRange(), TextRange(),
      LiteralRange("Mufasa"), LiteralRange("Circle Of Life"), LiteralRange("00000001"), LiteralRange("0a4f113b"));
  EXPECT_NE(withQuery.find("uri=\"/dir/index.html\", "), std::string::npos);
  EXPECT_NE(withQuery.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos);
  // Without qop there is no nc and no cnonce; MD5-sess and auth-int change the response.
  const std::string plain = DigestAuthorizationWith(LiteralRange("GET"), LiteralRange("/"), LiteralRange("r"),
                                                    LiteralRange("n"), TextRange(), TextRange(), TextRange(),
                                                    LiteralRange("u"), LiteralRange("p"), LiteralRange("00000001"),
                                                    LiteralRange("0a4f113b"));
  // With no qop the value carries no nc, and by the same rule no cnonce.
  EXPECT_EQ(plain.find("nc="), std::string::npos);
  const std::string sess = DigestAuthorizationWith(LiteralRange("GET"), LiteralRange("/"), LiteralRange("r"),
                                                   LiteralRange("n"), TextRange(), LiteralRange("MD5-sess"), TextRange(),
                                                   LiteralRange("u"), LiteralRange("p"), LiteralRange("00000001"),
                                                   LiteralRange("0a4f113b"));
  // MD5-sess changes the response and adds an algorithm parameter; only the text from "response="
  // on is compared.
  EXPECT_NE(sess.substr(sess.find("response=")), plain.substr(plain.find("response=")));
  EXPECT_NE(sess.find("algorithm=\"MD5-sess\""), std::string::npos);
}

// Successive calls count up from 00000001 and reuse one 8-character client nonce. The query of
// "/a?q" is dropped, as in the uri of the first value.
TEST(HttpAuthenticationTest, NonceCountStartsAtOneAndRises) {
  const auto nc = [](const std::string& value) { return value.substr(value.find("nc=") + 3, 8); };
  const std::string first = DigestAuthorization(LiteralRange("GET"), LiteralRange("/a?q"), LiteralRange("r"),
                                                LiteralRange("n"), LiteralRange("auth"), TextRange(), TextRange(),
                                                LiteralRange("u"), LiteralRange("p"));
  const std::string second = DigestAuthorization(LiteralRange("GET"), LiteralRange("/a"), LiteralRange("r"),
                                                 LiteralRange("n"), LiteralRange("auth"), TextRange(), TextRange(),
                                                 LiteralRange("u"), LiteralRange("p"));
  EXPECT_EQ(nc(first), "00000001");
  EXPECT_EQ(nc(second), "00000002");
  const std::string cnonce = first.substr(first.find("cnonce=\"") + 8, 8);
  EXPECT_EQ(second.substr(second.find("cnonce=\"") + 8, 8), cnonce);
  EXPECT_NE(first.find("uri=\"/a\""), std::string::npos);
}

TEST(HttpAuthenticationTest, SchemeChoice) {
  // first marks the first challenge of an exchange, code is 401 for a server or 407 for a proxy,
  // and plainHttp marks a connection without TLS. chosen and valueStart are the expected result,
  // and scheme is the expected lastScheme.
  struct Case {
    const char* name;
    const char* challenge;
    bool first;
    int code;
    bool plainHttp;
    bool noBasic;
    const char* bearer;
    bool chosen;
    const char* scheme;
    const char* valueStart;
  };
  // Basic and Digest are offered only on the first challenge. Basic to a server needs TLS, though
  // a proxy may get it over plain HTTP, and noBasic forbids it. Bearer is recorded in lastScheme
  // but chosen only with a token. Unknown or empty challenges give "Not supported".
  const Case cases[] = {
      {"Basic first", "Basic realm=\"x\"\r\nNTLM\r\n", true, 407, true, false, "", true, "basic", "Basic dTpw"},
      {"Basic once only", "Basic realm=\"x\"\r\n", false, 407, true, false, "", false, "Not supported", ""},
      {"no Basic allowed", "Basic realm=\"x\"\r\n", true, 407, true, true, "", false, "Not supported", ""},
      {"Basic to a server over plain HTTP", "Basic realm=\"x\"\r\n", true, 401, true, false, "", false,
       "Not supported", ""},
      {"Basic to a server over TLS", "Basic realm=\"x\"\r\n", true, 401, false, false, "", true, "basic", "Basic "},
      {"Bearer without token", "Bearer realm=\"x\"\r\n", true, 401, false, false, "", false, "bearer", ""},
      {"Bearer with token", "Bearer realm=\"x\"\r\n", true, 401, false, false, "tok", true, "bearer", "Bearer tok"},
      {"Digest", "Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n", true, 407, true, false, "", true, "digest",
       "Digest username=\"u\", realm=\"r\", uri=\"/p\", nonce=\"n\", qop=\"auth\", nc="},
      {"Digest once only", "Digest realm=\"r\", nonce=\"n\"\r\n", false, 407, true, false, "", false, "Not supported",
       ""},
      {"nothing known", "Mystery realm=\"r\"\r\n", true, 407, true, false, "", false, "Not supported", ""},
      {"empty", "", true, 407, true, false, "", false, "Not supported", ""},
      // The earliest name in the text decides, also inside another scheme's parameters.
      {"earlier match", "Custom realm=\"basic\"\r\nDigest realm=\"r\", nonce=\"n\"\r\n", true, 407, true, false, "",
       true, "basic", "Basic "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same user and password are given in both credential slots, so the 401 and 407 cases use
    // identical credentials.
    DownloadConnectionSettings settings(LiteralRange("u"), LiteralRange("p"), TextRange(), LiteralRange("u"),
                                        LiteralRange("p"), TextRange(), 0, c.noBasic, false, 0,
                                        CStringRange(c.bearer));
    std::string value;
    // The "/p?q" target gives the Digest value uri="/p", with the query dropped as in the tests
    // above.
    EXPECT_EQ(ChooseAuthScheme(settings, LiteralRange("GET"), CStringRange(c.challenge), LiteralRange("/p?q"), c.first,
                               c.code, c.plainHttp, value),
              c.chosen);
    EXPECT_EQ(std::string(settings.lastScheme.View()), c.scheme);
    if (c.chosen) {
      EXPECT_EQ(value.substr(0, std::string(c.valueStart).size()), c.valueStart);
    }
  }
  // With no credentials nothing is chosen, and reuseProxyAuthorization is left set.
  DownloadConnectionSettings noCredentials;
  std::string value;
  EXPECT_FALSE(ChooseAuthScheme(noCredentials, LiteralRange("GET"), LiteralRange("Basic realm=x"), LiteralRange("/"),
                                true, 407, true, value));
  EXPECT_TRUE(noCredentials.reuseProxyAuthorization);
}

TEST(HttpAuthenticationTest, NtlmStartsAnExchangeThroughGssApi) {
  // The second answer skips Basic and takes NTLM; the first leg carries an NTLM negotiate message.
  DownloadConnectionSettings settings(LiteralRange("user"), LiteralRange("secret"), LiteralRange("DOMAIN"), TextRange(),
                                      TextRange(), TextRange(), 0, false, false, 0, TextRange());
  settings.authenticationHost = AutoUString<UTF8>(LiteralRange("proxy.example"));
#if defined(__SANITIZE_ADDRESS__)
  // The NTLM mechanism loads OpenSSL providers of its own that live until the process ends.
  __lsan::ScopedDisabler mechanismState;
#endif
  std::string value;
  // first is false, so Basic is skipped and NTLM, the next scheme in the challenge, is taken.
  ASSERT_TRUE(ChooseAuthScheme(settings, LiteralRange("GET"), LiteralRange("Basic realm=\"x\"\r\nNTLM\r\n"),
                               LiteralRange("/"), false, 407, true, value));
  EXPECT_EQ(std::string(settings.lastScheme.View()), "NTLM");
  // The value starts with the encoded opening of an NTLM negotiate message.
  EXPECT_EQ(value.substr(0, 17), "NTLM TlRMTVNTUAAB");
  // A server token that is no NTLM message ends the exchange without a value.
  std::string next;
  EXPECT_FALSE(ChooseAuthScheme(settings, LiteralRange("GET"), LiteralRange("NTLM AAAA\r\n"), LiteralRange("/"), false,
                                407, true, next));
  // Ending the exchange also releases the security context, leaving it null.
  EXPECT_EQ(settings.securityContext, nullptr);
}

}  // namespace
