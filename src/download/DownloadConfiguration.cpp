/*
 * Keeps the process-wide download values in one lazily built static record and implements the
 * small helpers of the per-job configuration. A single critical section guards every field of that
 * record. Each setter and getter holds the lock for exactly one field, so a reader never sees a
 * half-written value. Getters return by value, so a later set does not change what a caller
 * already holds. The proxy is stored as a DownloadProxyInfo built from the caller's ProxyInfo, the
 * time-out is kept in microseconds, and the tool's connection pool is shared through a shared_ptr
 * and released outside the lock.
 */
#include "download/DownloadConfiguration.h"

#include <mutex>
#include <optional>
#include <utility>

#include "foundation/Threads.h"
#include "platform/ServerFolders.h"
#include "signing/X509Certificates.h"
#include "signing/X509Stores.h"

namespace {

// Every field is read and written only while lock is held; zero, false and default-built values
// are what readers get before any setter runs.
struct DownloadValues {
  CriticalSection lock;
  std::int64_t timeout = 0;
  std::uint32_t retryLimit = 0;
  std::uint32_t firstRetryDelay = 0;
  std::uint32_t maximumRetryDelay = 0;
  bool httpFallback = false;
  DownloadProxyInfo proxy;
  DownloadHttpsSettings https;
  std::uint32_t toolTimeoutSeconds = 0;
  std::shared_ptr<CurlConnectionPool> toolConnections;
};

// Built on first call, which C++ makes thread-safe, so every caller shares the one record whatever
// thread reaches it first.
DownloadValues& TheDownloadValues() {
  static DownloadValues values;
  return values;
}

}  // namespace

DownloadPeerSettings DownloadConfiguration::PeerSettings() const {
  DownloadPeerSettings settings;
  settings.relayUrl = peerRelayUrl;
  for (int i = 0; i < 4; ++i) settings.flags[i] = peerFlags[i];
  return settings;
}

// Reads each accessor of other once into the matching member, so the result answers the same
// queries from its own fields.
DownloadProxyInfo::DownloadProxyInfo(const ProxyInfo& other)
    : server_(other.Server()),
      user_(other.User()),
      password_(other.Password()),
      port_(other.Port()),
      authMethods_(other.AuthMethodsAllowed()),
      exceptionList_(other.ExceptionList()),
      downstream_(other.UseForDownstreamComm()),
      secureTunnel_(other.SecureTunnel()) {}

void SetDownloadTimeoutSeconds(std::uint64_t seconds) {
  DownloadValues& values = TheDownloadValues();
  CriticalSectionGuard guard(values.lock);
  // Stored in microseconds: 30 seconds becomes 30,000,000, the unit DownloadTimeoutMicroseconds
  // returns.
  values.timeout = static_cast<std::int64_t>(seconds * 1000000);
}

std::int64_t DownloadTimeoutMicroseconds() {
  DownloadValues& values = TheDownloadValues();
  CriticalSectionGuard guard(values.lock);
  return values.timeout;
}

void SetRetryLimit(std::uint32_t limit) {
  DownloadValues& values = TheDownloadValues();
  CriticalSectionGuard guard(values.lock);
  values.retryLimit = limit;
}

std::uint32_t RetryLimit() {
  DownloadValues& values = TheDownloadValues();
  CriticalSectionGuard guard(values.lock);
  return values.retryLimit;
}

void SetFirstRetryDelay(std::uint32_t minutes) {
  DownloadValues& values = TheDownloadValues();
  CriticalSectionGuard guard(values.lock);
  values.firstRetryDelay = minutes;
}

std::uint32_t FirstRetryDelay() {
  DownloadValues& values = TheDownloadValues();
  CriticalSectionGuard guard(values.lock);
  return values.firstRetryDelay;
}

std::uint32_t MaximumRetryDelay() {
  DownloadValues& values = TheDownloadValues();
  CriticalSectionGuard guard(values.lock);
  return values.maximumRetryDelay;
}

bool HttpFallbackEnabled() {
  DownloadValues& values = TheDownloadValues();
  CriticalSectionGuard guard(values.lock);
  return values.httpFallback;
}

FileLocation DownloadStorageLocation() {
  // The platform layer keeps the location once it is set.
  return GetStorageLocationOrThrow();
}

void SetToolDownloadProxy(const ProxyInfo& proxy) {
  DownloadValues& values = TheDownloadValues();
  CriticalSectionGuard guard(values.lock);
  values.proxy = DownloadProxyInfo(proxy);
}

DownloadProxyInfo ToolDownloadProxy() {
  DownloadValues& values = TheDownloadValues();
  CriticalSectionGuard guard(values.lock);
  return values.proxy;
}

void SetToolDownloadHttps(const DownloadHttpsSettings& https) {
  DownloadValues& values = TheDownloadValues();
  CriticalSectionGuard guard(values.lock);
  values.https = https;
}

DownloadHttpsSettings ToolDownloadHttps() {
  DownloadValues& values = TheDownloadValues();
  CriticalSectionGuard guard(values.lock);
  return values.https;
}

void SetToolDownloadTimeoutSeconds(std::uint32_t seconds) {
  DownloadValues& values = TheDownloadValues();
  CriticalSectionGuard guard(values.lock);
  values.toolTimeoutSeconds = seconds;
}

std::uint32_t ToolDownloadTimeoutSeconds() {
  DownloadValues& values = TheDownloadValues();
  CriticalSectionGuard guard(values.lock);
  return values.toolTimeoutSeconds;
}

void SetToolDownloadConnections(std::shared_ptr<CurlConnectionPool> pool) {
  DownloadValues& values = TheDownloadValues();
  // Declared before the guard so it is destroyed after it: the guard unlocks first, then this last
  // local reference to the old pool goes.
  std::shared_ptr<CurlConnectionPool> previous;
  CriticalSectionGuard guard(values.lock);
  // The previous pool closes its connections after the lock is let go.
  previous = std::exchange(values.toolConnections, std::move(pool));
}

std::shared_ptr<CurlConnectionPool> ToolDownloadConnections() {
  DownloadValues& values = TheDownloadValues();
  CriticalSectionGuard guard(values.lock);
  // The returned shared_ptr keeps the pool alive for the caller even if a later set replaces it.
  return values.toolConnections;
}
