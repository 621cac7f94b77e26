#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/FileLocation.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class CurlConnectionPool;
class Interruptor;
class ProgressReceiver;
class ProxyInfo;
struct x509_st;
struct evp_pkey_st;
struct x509_store_ctx_st;

// The client settings the HTTP client reads. The process-wide object reads them from the registry
// (client settings) each time; set-up or a test may install another. The base gives the defaults.
class HttpClientSettings {
 public:
  virtual ~HttpClientSettings() = default;
  // HTTPRequestSender / Connect / TimeoutSeconds
  virtual std::uint32_t ConnectTimeoutSeconds() const { return 10; }
  // HTTPRequestSender / PostBuffer / Bytes, as stored; use PostBufferBytes() for the clamped value.
  virtual std::uint32_t PostBufferSetting() const { return 1048576; }
  // QXLRelay / HTTPRequester / OCSPCacheHours
  virtual std::uint32_t OCSPCacheHours() const { return 6; }
};

const HttpClientSettings& CurrentHttpClientSettings();
// Installs the settings object (borrowed; it must outlive its use); nullptr restores the defaults.
void SetHttpClientSettings(const HttpClientSettings* settings);

// The client settings as they stood when it was made, installed for its lifetime. A run holds one so
// that the registry is read once, not for every request; the settings installed before it come back
// when it goes.
class ScopedHttpClientSettingsSnapshot : public HttpClientSettings {
 public:
  ScopedHttpClientSettingsSnapshot();
  ScopedHttpClientSettingsSnapshot(const ScopedHttpClientSettingsSnapshot&) = delete;
  ScopedHttpClientSettingsSnapshot& operator=(const ScopedHttpClientSettingsSnapshot&) = delete;
  ~ScopedHttpClientSettingsSnapshot() override;

  std::uint32_t ConnectTimeoutSeconds() const override { return connectTimeoutSeconds_; }
  std::uint32_t PostBufferSetting() const override { return postBufferSetting_; }
  std::uint32_t OCSPCacheHours() const override { return ocspCacheHours_; }

 private:
  const HttpClientSettings* previous_;
  std::uint32_t connectTimeoutSeconds_;
  std::uint32_t postBufferSetting_;
  std::uint32_t ocspCacheHours_;
};

// A smaller upload buffer would make every connection fail (a body could never be rewound), so the
// setting is raised to this at least; every sender allocates the buffer, so a larger setting is
// lowered to the maximum.
inline constexpr std::uint32_t kMinimumPostBufferBytes = 16384;
inline constexpr std::uint32_t kMaximumPostBufferBytes = 64 * 1024 * 1024;
std::uint32_t PostBufferBytes();

// The download-rate fields that become the x-qxl-download-* and x-qxl-dynamic-* request headers.
struct HttpThrottle {
  std::uint64_t bytesPerSecond = 0;
  AutoUString<UTF8> throttleGroup;
  bool dynamicEnabled = false;
  std::uint64_t maxBytesPerSecond = 0;
  std::uint64_t minBytesPerSecond = 0;
  std::uint32_t percentage = 0;
};

// Everything a request needs besides its URL, method, headers and body. Copies share the borrowed
// objects (interruptor, progress, certificates, key, callback data) and own their texts, caFile and
// noSignal; copies share the connection pool.
class HttpRequestOptions {
 public:
  using VerifyCallback = bool (*)(x509_store_ctx_st* context, void* userData);

  // Defaults; connectTimeout from the client setting.
  HttpRequestOptions();
  HttpRequestOptions(const HttpRequestOptions&) = default;
  HttpRequestOptions& operator=(const HttpRequestOptions&) = default;

  // Takes the proxy of the info when it names a host; otherwise changes nothing.
  void SetProxy(const ProxyInfo& info);

  AutoUString<UTF8> userAgent;
  bool keepConnection = false;
  // Whether a body written to a file is flushed to disk before it replaces the target.
  bool durableTarget = true;
  std::int64_t connectTimeout = 0;          // microseconds
  std::int64_t stallTimeout = 30000000;     // microseconds; 0: no limit
  AutoUString<UTF8> range;
  Interruptor* interruptor;
  HttpThrottle throttle;
  AutoUString<UTF8> userName;
  AutoUString<UTF8> password;
  AutoUString<UTF8> authUserName;
  AutoUString<UTF8> authPassword;
  std::optional<FileLocation> caFile;
  x509_st* clientCertificate = nullptr;
  x509_st* extraChainCertificate = nullptr;
  evp_pkey_st* clientKey = nullptr;
  VerifyCallback verifyCallback = nullptr;
  void* verifyCallbackData = nullptr;
  bool verifyPeer = true;
  bool verifyHost = true;
  x509_st* extraTrustedCertificate = nullptr;
  bool strictX509 = false;
  bool checkRevocation = false;
  bool directOCSP = false;
  AutoUString<UTF8> serverName;
  AutoUString<UTF8> proxy;
  bool proxyTunnel = false;
  AutoUString<UTF8> proxyExceptions;
  AutoUString<UTF8> proxyAuthMethods;
  ProgressReceiver* progress;
  bool followRedirects = true;
  bool requireTls13 = false;
  bool allowUnsafeLegacyRenegotiation = false;
  int httpsMode = 3;
  bool keepSocket = false;
  std::optional<std::int32_t> noSignal;
  // Where the sender takes its connections from and leaves them for the next sender; none: its
  // connections close with it. Senders that keep their socket or check the server's certificate
  // through a callback of their own always connect afresh.
  std::shared_ptr<CurlConnectionPool> connectionPool;
};

// "{scheme}{user}:{pass}@{server}" (the scheme with its "://" when the server text has one), user
// and password percent-encoded so that only unreserved characters stay.
AutoUString<UTF8> ComposeCredentialURL(TextRange user, TextRange password, TextRange server);
