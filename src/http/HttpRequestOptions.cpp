/*
 * Supplies the client settings through one process-wide atomic pointer. When nothing is installed,
 * a registry-backed object answers and reads the registry on every call. A
 * ScopedHttpClientSettingsSnapshot reads the three values once, installs itself, and restores the
 * previous pointer when it is destroyed. Request options take their connect timeout from the
 * current settings at construction. Proxy info is folded into a host:port text, which carries
 * credentials only when both user and password are present.
 */
#include "http/HttpRequestOptions.h"

#include <algorithm>
#include <atomic>
#include <string_view>

#include "foundation/Cancellation.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "platform/NamedSettings.h"
#include "platform/ProxyInfo.h"
#include "text/Codecs.h"

namespace {

// The registry's client settings (kind 2), read each time they are asked for, as a settings
// object made at that moment would read them.
class RegistryHttpClientSettings : public HttpClientSettings {
 public:
  // Each call reads the registry afresh. The last argument matches the base class's default of 10.
  std::uint32_t ConnectTimeoutSeconds() const override {
    return ConfigurationNumber(2, LiteralRange("HTTPRequestSender"), LiteralRange("Connect"),
                               LiteralRange("TimeoutSeconds"), 10)
        .Value();
  }
  std::uint32_t PostBufferSetting() const override {
    return ConfigurationNumber(2, LiteralRange("HTTPRequestSender"), LiteralRange("PostBuffer"), LiteralRange("Bytes"),
                               1048576)
        .Value();
  }
  std::uint32_t OCSPCacheHours() const override {
    return ConfigurationNumber(2, LiteralRange("QXLRelay"), LiteralRange("HTTPRequester"),
                               LiteralRange("OCSPCacheHours"), 6)
        .Value();
  }
};

const HttpClientSettings& OptionsDefaultSettings() {
  // A function-local static, so it is built on first use, and that initialisation is thread-safe.
  static const RegistryHttpClientSettings defaults;
  return defaults;
}

// A borrowed pointer, where null selects the registry-backed defaults. The release store and
// acquire loads make an installed object's construction visible to readers on other threads.
std::atomic<const HttpClientSettings*> gHttpClientSettings{nullptr};

}  // namespace

const HttpClientSettings& CurrentHttpClientSettings() {
  const HttpClientSettings* installed = gHttpClientSettings.load(std::memory_order_acquire);
  return installed ? *installed : OptionsDefaultSettings();
}

void SetHttpClientSettings(const HttpClientSettings* settings) {
  gHttpClientSettings.store(settings, std::memory_order_release);
}

// Each value is read through CurrentHttpClientSettings before this object installs itself, so it
// copies whatever was current: the registry or an earlier snapshot. The destructor restores
// previous_, so nested snapshots must be destroyed in the reverse order of their creation.
ScopedHttpClientSettingsSnapshot::ScopedHttpClientSettingsSnapshot()
    : previous_(gHttpClientSettings.load(std::memory_order_acquire)),
      connectTimeoutSeconds_(CurrentHttpClientSettings().ConnectTimeoutSeconds()),
      postBufferSetting_(CurrentHttpClientSettings().PostBufferSetting()),
      ocspCacheHours_(CurrentHttpClientSettings().OCSPCacheHours()) {
  SetHttpClientSettings(this);
}

ScopedHttpClientSettingsSnapshot::~ScopedHttpClientSettingsSnapshot() { SetHttpClientSettings(previous_); }

// Stored values are clamped. Example: 4096 gives 16384, 100 MiB gives 64 MiB, and 1048576 stays as
// it is.
std::uint32_t PostBufferBytes() {
  return std::clamp(CurrentHttpClientSettings().PostBufferSetting(), kMinimumPostBufferBytes, kMaximumPostBufferBytes);
}

// Converts seconds to microseconds. The value is widened to 64 bits before the multiplication so
// it cannot overflow 32 bits; 10 s gives 10000000.
HttpRequestOptions::HttpRequestOptions()
    : connectTimeout(static_cast<std::int64_t>(CurrentHttpClientSettings().ConnectTimeoutSeconds()) * 1000000),
      interruptor(&NullInterruptor()),
      progress(&TheIgnoreProgressReceiver()) {}

// An empty host leaves every proxy field as it was. Example: user u, password p, host h and port
// 8080 give "u:p@h:8080"; with either credential empty the result is "h:8080".
void HttpRequestOptions::SetProxy(const ProxyInfo& info) {
  const TextRange host = info.Server();
  if (host.empty()) return;
  AutoUString<UTF8> address(host);
  address.Append(':');
  address.Append(FormatUnsigned32(info.Port(), 1).Range());
  const AutoUString<UTF8> user(info.User());
  const AutoUString<UTF8> pass = info.Password();
  proxy = !user.IsEmpty() && !pass.IsEmpty() ? ComposeCredentialURL(user, pass, address) : address;
  proxyTunnel = info.SecureTunnel();
  proxyAuthMethods = info.AuthMethodsAllowed();
  proxyExceptions = info.ExceptionList();
}

AutoUString<UTF8> ComposeCredentialURL(TextRange user, TextRange password, TextRange server) {
  const AutoUString<UTF8> encodedUser = UrlEncodeToUString(user, UrlUnreservedSet);
  const AutoUString<UTF8> encodedPass = UrlEncodeToUString(password, UrlUnreservedSet);
  const std::string_view text = server.View();
  const std::size_t mark = text.find("://");
  if (mark == std::string_view::npos) {
    return Format3("{user}:{pass}@{server}", encodedUser, encodedPass, server);
  }
  const TextRange scheme = server.Sub(0, mark + 3);
  const TextRange rest = server.Sub(mark + 3);
  return Format4("{scheme}{user}:{pass}@{server}", scheme, encodedUser, encodedPass, rest);
}
