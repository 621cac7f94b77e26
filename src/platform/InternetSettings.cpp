/*
 * Builds the current user's proxy configuration from the Internet Settings registry key, or
 * otherwise from the usual proxy environment variables. GetProxyConfigForCurrentUser reads
 * auto-detection, the script URL and, only when enabled, the proxy and bypass lists. When the key
 * is missing or gives none of these three, ProxyConfigFromEnvironment turns the proxy variables
 * into one ';'-separated list of "selector=host:port" entries and no_proxy into bypass patterns.
 * GetProxyForUrl always raises.
 */
#include "platform/InternetSettings.h"

#include <cstdlib>

#include "platform/Logging.h"
#include "platform/RegistryAccess.h"
#include "platform/WindowsError.h"
#include "text/TextRange.h"
#include "text/Transcoders.h"

namespace {

// A missing value, or one that RegistryValueIsEmpty reports, gives null; any other registry error
// propagates.
NullOr<AutoUString<UTF8>> InternetSettingText(HKEY key, const char* name) {
  try {
    const AutoUString<UTF16> wide = ReadRegistryString(key, TranscodeU8ToU16(CStringRange(name)).Range_());
    return NullOr<AutoUString<UTF8>>(TranscodeU16ToU8(wide.Range_()));
  } catch (const Windows::Error& error) {
    if (error.Code() == Registry::kNotFound) return {};
    throw;
  } catch (const Windows::RegistryValueIsEmpty&) {
    return {};
  }
}

std::uint32_t InternetSettingNumber(HKEY key, const char* name) {
  std::uint32_t value = 0;
  try {
    QueryRegistryValue(key, TranscodeU8ToU16(CStringRange(name)).Range_(), &value, sizeof value);
  } catch (const Windows::Error& error) {
    // A missing value reads as 0, the same as switched off.
    if (error.Code() == Registry::kNotFound) return 0;
    throw;
  }
  return value;
}

bool InternetSettingsNonEmpty(const NullOr<AutoUString<UTF8>>& text) { return text && !text->IsEmpty(); }

const char* EnvironmentText(const char* lower, const char* upper) {
  const char* value = std::getenv(lower);
  // The lowercase name wins; the uppercase one is read only when it is given and the lowercase one
  // is unset or empty.
  if ((value == nullptr || *value == '\0') && upper != nullptr) value = std::getenv(upper);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

void InternetSettingsDebug(const char* text, TextRange value) {
  if (!IsLogLevelEnabled(LiteralRange("debug"))) return;
  LogStatement(LiteralRange("debug")) << CStringRange(text) << value;
}

bool IsProxyListSeparator(char c) { return c == ';' || c == ' ' || c == '\t'; }

// "[scheme://][user:password@]host[:port][/path]" as a proxy-list entry "host[:port]" (with the
// credentials when they hold no list separator). Empty when the proxy is not an HTTP proxy.
AutoUString<UTF8> ProxyEntryFromVariable(const char* variable, TextRange value) {
  TextRange rest = value;
  // Only an http or https scheme is accepted; text without "://" is taken as a bare host.
  for (std::size_t i = 0; i + 2 < rest.size(); ++i) {
    if (rest[i] == ':' && rest[i + 1] == '/' && rest[i + 2] == '/') {
      const TextRange scheme = rest.Sub(0, i);
      if (!EqualsIgnoreCaseAscii(scheme, LiteralRange("http")) && !EqualsIgnoreCaseAscii(scheme, LiteralRange("https"))) {
        InternetSettingsDebug(variable, LiteralRange(" names a proxy that is not an HTTP proxy; it is not used"));
        return {};
      }
      rest = rest.Sub(i + 3);
      break;
    }
  }
  const char* end = rest.begin();
  while (end != rest.end() && *end != '/') ++end;
  TextRange authority(rest.begin(), end);
  const char* at = nullptr;
  for (const char* p = authority.begin(); p != authority.end(); ++p)
    if (*p == '@') at = p;
  if (at != nullptr) {
    const TextRange credentials(authority.begin(), at);
    for (const char c : credentials) {
      // These characters would split the list or the "scheme=" selector, so such credentials are
      // dropped and the host is kept.
      if (IsProxyListSeparator(c) || c == '=') {
        InternetSettingsDebug(variable, LiteralRange(": the proxy credentials cannot be kept and are left out"));
        authority = TextRange(at + 1, authority.end());
        break;
      }
    }
  }
  for (const char c : authority)
    if (IsProxyListSeparator(c)) return {};
  return AutoUString<UTF8>(authority);
}

void AppendListEntry(AutoUString<UTF8>& list, TextRange entry) {
  if (entry.empty()) return;
  if (!list.IsEmpty()) list.Append(';');
  list.Append(entry);
}

}  // namespace

CurrentUserProxyConfig ProxyConfigFromEnvironment() {
  CurrentUserProxyConfig config;
  AutoUString<UTF8> list;
  const struct {
    const char* lower;
    const char* upper;
    const char* selector;
  } kVariables[] = {{"https_proxy", "HTTPS_PROXY", "https="}, {"http_proxy", nullptr, "http="}, {"all_proxy", nullptr, ""}};
  for (const auto& variable : kVariables) {
    const char* value = EnvironmentText(variable.lower, variable.upper);
    if (value == nullptr) continue;
    const AutoUString<UTF8> entry = ProxyEntryFromVariable(variable.lower, CStringRange(value));
    if (entry.IsEmpty()) continue;
    AutoUString<UTF8> full(CStringRange(variable.selector));
    full.Append(entry.Range_());
    AppendListEntry(list, full.Range_());
  }
  if (!list.IsEmpty()) config.proxy = NullOr<AutoUString<UTF8>>(list);

  if (const char* noProxy = EnvironmentText("no_proxy", "NO_PROXY")) {
    AutoUString<UTF8> bypass;
    const TextRange all = CStringRange(noProxy);
    const char* start = all.begin();
    for (const char* p = all.begin();; ++p) {
      // Entries are split at ',', ';', space or tab; the loop runs once more at the end of the
      // text so that the last entry is flushed.
      if (p != all.end() && *p != ',' && !IsProxyListSeparator(*p)) continue;
      const TextRange entry(start, p);
      if (!entry.empty()) {
        if (entry == LiteralRange("*")) {
          AppendListEntry(bypass, entry);
        } else if (entry[0] == '.') {
          AutoUString<UTF8> pattern(LiteralRange("*"));
          pattern.Append(entry);
          AppendListEntry(bypass, pattern.Range_());
        } else {
          AppendListEntry(bypass, entry);
          AutoUString<UTF8> pattern(LiteralRange("*."));
          pattern.Append(entry);
          AppendListEntry(bypass, pattern.Range_());
        }
      }
      if (p == all.end()) break;
      start = p + 1;
    }
    if (!bypass.IsEmpty()) config.proxyBypass = NullOr<AutoUString<UTF8>>(bypass);
  }
  return config;
}

CurrentUserProxyConfig GetProxyConfigForCurrentUser() {
  RegistryKey key;
  const long opened =
      TryOpenRegistryKey(HiveCurrentUser(), TranscodeU8ToU16(CStringRange(kInternetSettingsKey)).Range_(), key);
  if (opened == Registry::kNotFound) return ProxyConfigFromEnvironment();
  // Any failure other than a missing key raises Windows::Error with the code of the open call.
  if (opened != Registry::kSuccess) throw Windows::Error(static_cast<std::uint32_t>(opened));

  CurrentUserProxyConfig config;
  config.autoDetect = InternetSettingNumber(key.Get(), "AutoDetect") != 0;
  config.autoConfigUrl = InternetSettingText(key.Get(), "AutoConfigURL");
  if (!InternetSettingsNonEmpty(config.autoConfigUrl)) config.autoConfigUrl.Clear();
  // The proxy and bypass lists are read only while ProxyEnable is non-zero.
  if (InternetSettingNumber(key.Get(), "ProxyEnable") != 0) {
    config.proxy = InternetSettingText(key.Get(), "ProxyServer");
    config.proxyBypass = InternetSettingText(key.Get(), "ProxyOverride");
  }
  // Registry settings that name nothing fall back to the environment, just as a missing key does.
  if (!config.autoDetect && !config.autoConfigUrl && !InternetSettingsNonEmpty(config.proxy))
    return ProxyConfigFromEnvironment();
  return config;
}

AutomaticProxyAnswer GetProxyForUrl(TextRange, TextRange, const AutomaticProxyOptions& options) {
  // The message depends only on whether a script URL was given; otherwise it names automatic
  // detection.
  throw AutomaticProxyNotSupported(
      options.autoConfigUrl
          ? LiteralRange("Proxy auto-configuration scripts are not supported on this system; give the proxy with "
                         "-proxy, https_proxy or the ProxyServer setting.")
          : LiteralRange("Automatic proxy detection is not supported on this system; give the proxy with -proxy, "
                         "https_proxy or the ProxyServer setting."));
}
