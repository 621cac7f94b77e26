/*
 * Tests where HttpRequestOptions takes its values from: built-in defaults, a registry file private
 * to the test, an installed HttpClientSettings object, or a snapshot that holds one reading for
 * its lifetime. Connect seconds become a microsecond connectTimeout, and the post buffer size is
 * clamped into a fixed range. It also checks how SetProxy and ComposeCredentialURL percent-encode
 * credentials, and that a copy of the options keeps its strings after the original is gone.
 * Installed settings and snapshots are process-wide, so each is removed at the end of its scope
 * before anything reads the registry again.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/Cancellation.h"
#include "http/HttpRequestOptions.h"
#include "platform/NamedSettings.h"
#include "platform/ProxyInfo.h"
#include "platform/RegistryAccess.h"
#include "support/TempDir.h"

#include <cstdlib>

namespace {

// Auth methods and exceptions are constants, so every SetProxy case can check that they are copied
// over.
class FixedProxyInfo : public ProxyInfo {
 public:
  FixedProxyInfo(const char* host, std::uint32_t port, const char* user, const char* password)
      : host_(CStringRange(host)), user_(CStringRange(user)), password_(CStringRange(password)), port_(port) {}
  TextRange Server() const override { return host_; }
  TextRange User() const override { return user_; }
  AutoUString<UTF8> Password() const override { return password_; }
  std::uint32_t Port() const override { return port_; }
  TextRange AuthMethodsAllowed() const override { return LiteralRange("basic,ntlm"); }
  TextRange ExceptionList() const override { return LiteralRange("127.0.0.1,localhost"); }
  bool UseForDownstreamComm() const override { return false; }
  bool SecureTunnel() const override { return true; }

 private:
  AutoUString<UTF8> host_, user_, password_;
  std::uint32_t port_;
};

// Overrides only the connect time-out and the post buffer setting, the two values the tests read.
class FixedSettings : public HttpClientSettings {
 public:
  FixedSettings(std::uint32_t connect, std::uint32_t postBuffer) : connect_(connect), postBuffer_(postBuffer) {}
  std::uint32_t ConnectTimeoutSeconds() const override { return connect_; }
  std::uint32_t PostBufferSetting() const override { return postBuffer_; }

 private:
  std::uint32_t connect_, postBuffer_;
};

// Installs settings for one test and restores the defaults after it.
struct ScopedSettings {
  // Only a pointer is installed, so the settings object must outlive this guard; the destructor
  // installs null to go back to the registry.
  explicit ScopedSettings(const HttpClientSettings& s) { SetHttpClientSettings(&s); }
  ~ScopedSettings() { SetHttpClientSettings(nullptr); }
};

// The client settings come from a registry file of the test's own.
class HttpRequestOptionsRegistryTest : public ::testing::Test {
 protected:
  // Both registry paths point into this test's temporary folder, and the reset makes the registry
  // read them afresh; TearDown resets again so later tests do not see these files.
  void SetUp() override {
    ::setenv("OSTREL_REGISTRY", (dir_ / "machine.reg").c_str(), 1);
    ::setenv("OSTREL_USER_REGISTRY", (dir_ / "user.reg").c_str(), 1);
    Registry::ResetForTests();
  }
  void TearDown() override { Registry::ResetForTests(); }

  TempDir dir_;
};

TEST_F(HttpRequestOptionsRegistryTest, Defaults) {
  const HttpRequestOptions o;
  // Time-outs are in microseconds: 10000000 is a 10 second connect time-out and 30000000 a 30
  // second stall limit.
  EXPECT_EQ(o.connectTimeout, 10000000);
  EXPECT_EQ(o.stallTimeout, 30000000);
  EXPECT_EQ(o.interruptor, &NullInterruptor());
  EXPECT_EQ(o.progress, &TheIgnoreProgressReceiver());
  EXPECT_TRUE(o.verifyPeer);
  EXPECT_TRUE(o.verifyHost);
  EXPECT_TRUE(o.followRedirects);
  EXPECT_EQ(o.httpsMode, 3);
  EXPECT_FALSE(o.caFile.has_value());
  EXPECT_FALSE(o.noSignal.has_value());
  EXPECT_TRUE(o.proxy.IsEmpty());
  EXPECT_EQ(o.throttle.bytesPerSecond, 0u);
  // The default post buffer is 1048576 bytes, 1 MiB.
  EXPECT_EQ(PostBufferBytes(), 1048576u);
}

TEST_F(HttpRequestOptionsRegistryTest, ReadsTheClientSettings) {
  EXPECT_EQ(HttpRequestOptions().connectTimeout, 10000000);  // absent: the default
  // Seconds are multiplied by 1000000, e.g. "300" gives 300000000. The post buffer is clamped: "0"
  // becomes kMinimumPostBufferBytes and 4294967295 becomes kMaximumPostBufferBytes, while texts
  // that do not parse, "x" and "", keep the defaults.
  const struct {
    const char* connect;
    std::int64_t connectTimeout;
    const char* postBuffer;
    std::uint32_t postBufferUsed;
  } kCases[] = {
      {"0", 0, "0", kMinimumPostBufferBytes},
      {"300", 300000000, "65536", 65536},
      {"x", 10000000, "", 1048576},  // unusable texts keep the defaults
      {"1", 1000000, "4294967295", kMaximumPostBufferBytes},  // every sender allocates the buffer
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.connect);
    // Every case overwrites both values under the HTTPRequestSender keys, so cases do not depend
    // on each other.
    ConfigurationString(2, LiteralRange("HTTPRequestSender"), LiteralRange("Connect"), LiteralRange("TimeoutSeconds"),
                        TextRange())
        .Write(CStringRange(c.connect));
    ConfigurationString(2, LiteralRange("HTTPRequestSender"), LiteralRange("PostBuffer"), LiteralRange("Bytes"),
                        TextRange())
        .Write(CStringRange(c.postBuffer));
    EXPECT_EQ(HttpRequestOptions().connectTimeout, c.connectTimeout);
    EXPECT_EQ(PostBufferBytes(), c.postBufferUsed);
  }
  // A zero written for the cache hours is read back as zero.
  ConfigurationString(2, LiteralRange("QXLRelay"), LiteralRange("HTTPRequester"), LiteralRange("OCSPCacheHours"),
                      TextRange())
      .Write(LiteralRange("0"));
  EXPECT_EQ(CurrentHttpClientSettings().OCSPCacheHours(), 0u);
}

// A snapshot reads the settings once when it is built. The "40" written afterwards is not seen, a
// nested snapshot gives the same value as the outer one, and only once the outer snapshot ends
// does the registry value show again.
TEST_F(HttpRequestOptionsRegistryTest, SnapshotReadsTheRegistryOnceForItsLifetime) {
  const auto writeConnect = [](const char* seconds) {
    ConfigurationString(2, LiteralRange("HTTPRequestSender"), LiteralRange("Connect"), LiteralRange("TimeoutSeconds"),
                        TextRange())
        .Write(CStringRange(seconds));
  };
  writeConnect("20");
  {
    const ScopedHttpClientSettingsSnapshot snapshot;
    writeConnect("40");
    EXPECT_EQ(HttpRequestOptions().connectTimeout, 20000000);  // as read when the run began
    {
      const ScopedHttpClientSettingsSnapshot inner;
      EXPECT_EQ(HttpRequestOptions().connectTimeout, 20000000);  // taken from the one installed
    }
    // Once the inner snapshot is gone, the outer one is again the current settings object.
    EXPECT_EQ(&CurrentHttpClientSettings(), &snapshot);
  }
  EXPECT_EQ(HttpRequestOptions().connectTimeout, 40000000);  // the registry again
}

// Installed settings bypass the registry. The largest case shows the product is formed in 64 bits:
// 4294967295 seconds gives 4294967295000000 with no overflow, and a buffer of 100 is raised to the
// minimum.
TEST(HttpRequestOptionsTest, InstalledSettingsReplaceTheRegistry) {
  const struct {
    std::uint32_t connectSeconds;
    std::int64_t connectTimeout;
    std::uint32_t postBuffer;
    std::uint32_t postBufferUsed;
  } kCases[] = {
      {0, 0, 0, kMinimumPostBufferBytes},
      {300, 300000000, 100, kMinimumPostBufferBytes},
      {4294967295u, 4294967295000000, 2000000, 2000000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.connectSeconds);
    const FixedSettings settings(c.connectSeconds, c.postBuffer);
    ScopedSettings installed(settings);
    EXPECT_EQ(HttpRequestOptions().connectTimeout, c.connectTimeout);
    EXPECT_EQ(PostBufferBytes(), c.postBufferUsed);
  }
  // Each guard restores the registry when its iteration ends, so the default is back.
  EXPECT_EQ(HttpRequestOptions().connectTimeout, 10000000);
}

// For a non-empty host, SetProxy writes "user:password@host:port" only when both user and password
// are non-empty, percent-encoding each: "u@d" becomes "u%40d", ":" and "/" become %3a and %2f, and
// "~" stays. It also sets proxyTunnel from SecureTunnel and copies the auth methods and the
// exception list.
TEST(HttpRequestOptionsTest, SetProxy) {
  const struct {
    const char* host;
    std::uint32_t port;
    const char* user;
    const char* password;
    const char* proxy;
  } kCases[] = {
      {"p1", 8080, "", "", "p1:8080"},
      {"p1", 8080, "a user", "", "p1:8080"},  // a user without a password sends no credentials
      {"p1", 8080, "", "pw", "p1:8080"},
      {"p1", 8080, "a user", "a pass", "a%20user:a%20pass@p1:8080"},
      {"p1", 80, "u@d", "p:w/x~", "u%40d:p%3aw%2fx~@p1:80"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.proxy);
    HttpRequestOptions o;
    o.SetProxy(FixedProxyInfo(c.host, c.port, c.user, c.password));
    EXPECT_EQ(o.proxy.Str(), c.proxy);
    EXPECT_TRUE(o.proxyTunnel);
    EXPECT_EQ(o.proxyAuthMethods.Str(), "basic,ntlm");
    EXPECT_EQ(o.proxyExceptions.Str(), "127.0.0.1,localhost");
  }
  HttpRequestOptions o;
  o.proxy = AutoUString<UTF8>("old:1");
  o.proxyExceptions = AutoUString<UTF8>("keep");
  // With an empty host every proxy field stays as it was, and proxyTunnel stays false even though
  // SecureTunnel returns true.
  o.SetProxy(FixedProxyInfo("", 8080, "u", "p"));  // no host: nothing changes
  EXPECT_EQ(o.proxy.Str(), "old:1");
  EXPECT_EQ(o.proxyExceptions.Str(), "keep");
  EXPECT_FALSE(o.proxyTunnel);
}

TEST(HttpRequestOptionsTest, ComposeCredentialURL) {
  EXPECT_EQ(ComposeCredentialURL(LiteralRange("u 1"), LiteralRange("p:2"), LiteralRange("s://h:1")).Str(),
            "s://u%201:p%3a2@h:1");
  EXPECT_EQ(ComposeCredentialURL(LiteralRange("u 1"), LiteralRange("p:2"), LiteralRange("h:1")).Str(), "u%201:p%3a2@h:1");
  EXPECT_EQ(ComposeCredentialURL(LiteralRange("{u}"), LiteralRange("p"), LiteralRange("h")).Str(), "%7bu%7d:p@h");
}

// The original is destroyed before any check, so the copy's caFile, noSignal and userAgent must
// hold their own data rather than refer into the freed object.
TEST(HttpRequestOptionsTest, CopiesOwnTheirCaFile) {
  auto original = std::make_unique<HttpRequestOptions>();
  original->caFile.emplace(LiteralRange("/etc/ssl/ca-bundle.crt"));
  original->noSignal = 1;
  original->userAgent = AutoUString<UTF8>("OstrelCLI 11.0.7.61");
  const HttpRequestOptions copy = *original;
  original.reset();
  ASSERT_TRUE(copy.caFile.has_value());
  EXPECT_EQ(copy.caFile->Text().Str(), "/etc/ssl/ca-bundle.crt");
  EXPECT_EQ(copy.noSignal.value(), 1);
  EXPECT_EQ(copy.userAgent.Str(), "OstrelCLI 11.0.7.61");
}

}  // namespace
