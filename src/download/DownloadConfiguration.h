#pragma once

// The settings every download job copies (which sources it may use, the relay and proxy it talks
// to, the TLS material of its connections, the certificate sources of its CA bundle, the peer
// settings), and the few download values that are process-wide: time-out, retry limit and delays,
// the HTTP fall-back switch, the client data folder, and the proxy and HTTPS settings of the tool's
// download run. The run writes them once before any job starts; jobs only read them.

#include <cstdint>
#include <memory>

#include "http/DownloadTlsMaterial.h"
#include "platform/FileLocation.h"
#include "platform/ProxyInfo.h"
#include "signing/OpenSSLHandles.h"
#include "text/AutoUString.h"

class CurlConnectionPool;
// An object that may supply a relay URL for a digest; none exists in this system.
class DownloadPeerObject {
 public:
  virtual ~DownloadPeerObject() = default;
  // Slot 1: a URL for the digest, with the relay record and relay source id it came from.
  virtual bool UrlForHash(TextRange hashValue, AutoUString<UTF8>& url, AutoUString<UTF8>& relayRecord,
                          std::uint64_t& relaySourceId) = 0;
  // A fetch from a relay URL failed (not for a busy relay); sizeText is the item's size text.
  virtual void RelayFetchFailed(TextRange url, TextRange sizeText) = 0;
};

struct DownloadPeerSettings {
  AutoUString<UTF8> relayUrl;
  std::uint8_t flags[4] = {0, 0, 0, 0};
};

class DownloadConfiguration {
 public:
  DownloadConfiguration() = default;
  DownloadConfiguration(const DownloadConfiguration&) = default;
  DownloadConfiguration& operator=(const DownloadConfiguration&) = default;
  ~DownloadConfiguration() = default;

  void SetRelayMode(std::uint32_t mode) { relayMode = mode; }
  void SetRelayByDigestAllowed(std::uint8_t allowed) { relayByDigestAllowed = allowed; }
  void SetDirectAllowed(std::uint8_t allowed) { directAllowed = allowed; }
  DownloadPeerSettings PeerSettings() const;

  std::uint32_t relayMode = 1;
  AutoUString<UTF8> relayUrl;
  std::uint64_t relayIdentity = 0;
  AutoUString<UTF8> secondUrl;
  std::uint64_t secondIdentity = 0;
  std::uint32_t alternateCount = 0;
  std::uint32_t sourceState = 0;
  std::uint8_t relayByDigestAllowed = 0;
  std::uint8_t directAllowed = 0;
  AutoUString<UTF8> proxyUser;
  AutoUString<UTF8> proxyPassword;
  AutoUString<UTF8> proxyText3;
  AutoUString<UTF8> proxyHost;
  std::uint16_t proxyPort = 0;
  std::uint8_t connectionOption1 = 0;
  std::uint8_t connectionOption2 = 0;
  std::uint32_t sourceFlag = 0;
  AutoUString<UTF8> sourceText;
  std::uint32_t sourceNumber = 0;
  std::uint32_t connectionOption3 = 0;
  DownloadTlsMaterial tlsMaterial;
  // Borrowed; copies share it.
  std::shared_ptr<DownloadPeerObject> peerObject;
  std::uint8_t untrustedDownloads = 0;
  AutoUString<UTF8> caCertificateFolder;
  std::uint32_t noDefaultCertificates = 0;
  AutoUString<UTF8> caCertificateFile;
  AutoUString<UTF8> peerRelayUrl;
  std::uint8_t peerFlags[4] = {0, 0, 0, 0};
};

// A copy of every field of a proxy setting, kept for the jobs of a run.
class DownloadProxyInfo : public ProxyInfo {
 public:
  DownloadProxyInfo() = default;
  explicit DownloadProxyInfo(const ProxyInfo& other);
  TextRange Server() const override { return server_.Range_(); }
  TextRange User() const override { return user_.Range_(); }
  AutoUString<UTF8> Password() const override { return password_; }
  std::uint32_t Port() const override { return port_; }
  TextRange AuthMethodsAllowed() const override { return authMethods_.Range_(); }
  TextRange ExceptionList() const override { return exceptionList_.Range_(); }
  bool UseForDownstreamComm() const override { return downstream_; }
  bool SecureTunnel() const override { return secureTunnel_; }

 private:
  AutoUString<UTF8> server_;
  AutoUString<UTF8> user_;
  AutoUString<UTF8> password_;
  std::uint32_t port_ = 80;
  AutoUString<UTF8> authMethods_;
  AutoUString<UTF8> exceptionList_;
  bool downstream_ = false;
  bool secureTunnel_ = false;
};

// The HTTPS settings of a download run: 0 off, 1 on, 2 unspecified; a CA bundle (empty: the
// system's store); the legacy-renegotiation flag; peer verification, off only by -noverify.
struct DownloadHttpsSettings {
  std::int32_t httpsMode = 2;
  FileLocation caBundle;
  bool allowUnsafeLegacyRenegotiation = false;
  bool verifyPeer = true;
};

// The process-wide download values, each read and written under the one download lock.
void SetDownloadTimeoutSeconds(std::uint64_t seconds);
std::int64_t DownloadTimeoutMicroseconds();
void SetRetryLimit(std::uint32_t limit);
std::uint32_t RetryLimit();
void SetFirstRetryDelay(std::uint32_t minutes);
std::uint32_t FirstRetryDelay();
std::uint32_t MaximumRetryDelay();
bool HttpFallbackEnabled();
// The client data folder; raises UnsetStorageLocation when none is set.
FileLocation DownloadStorageLocation();

// The tool's download run: its proxy, its HTTPS settings and its own time-out in seconds (0: none).
void SetToolDownloadProxy(const ProxyInfo& proxy);
DownloadProxyInfo ToolDownloadProxy();
void SetToolDownloadHttps(const DownloadHttpsSettings& https);
DownloadHttpsSettings ToolDownloadHttps();
void SetToolDownloadTimeoutSeconds(std::uint32_t seconds);
std::uint32_t ToolDownloadTimeoutSeconds();
// The connections that the jobs of the tool's download run pass on to each other; none outside a
// run.
void SetToolDownloadConnections(std::shared_ptr<CurlConnectionPool> pool);
std::shared_ptr<CurlConnectionPool> ToolDownloadConnections();
