/*
 * Decides from the current user's proxy settings which proxy, if any, an address goes through.
 * FindSystemProxy reads the settings and applies either the static bypass and proxy lists or, for
 * automatic settings, the lists the automatic lookup answers. In both cases SplitProxyList cuts a
 * list into entries. ProxyForScheme then picks the first proxy entry serving the scheme, and
 * MatchesBypassList tests the address against the bypass patterns through the wildcard matcher.
 */
#include "http/SystemProxy.h"

#include "foundation/DescribeCurrentException.h"
#include "http/URL.h"
#include "platform/IPAddress.h"
#include "platform/InternetSettings.h"
#include "platform/Logging.h"
#include "text/Regex.h"

namespace {

// Appends DescribeCurrentException's text to the message, so it belongs in catch handlers; a
// failure while logging is swallowed so the caller's fallback still runs.
void SystemProxyDebug(const char* text) {
  try {
    if (!IsLogLevelEnabled(LiteralRange("debug"))) return;
    const AutoUString<UTF8> reason = DescribeCurrentException();
    LogStatement(LiteralRange("debug")) << CStringRange(text) << reason.Range_();
  } catch (...) {
  }
}

// "*" matches any run of characters, also an empty one; everything else itself, letter case aside.
bool SystemProxyHostMatches(TextRange pattern, TextRange host) {
  const char* p = pattern.begin();
  const char* h = host.begin();
  // star is the pattern position just after the last '*' seen, and resume is the host position
  // that '*' was last tried against; on a mismatch the '*' takes one more host character and
  // matching restarts at star.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (h != host.end()) {
    if (p != pattern.end() && *p == '*') {
      star = ++p;
      resume = h;
    } else if (p != pattern.end() && AsciiLower(static_cast<unsigned char>(*p)) ==
                                         AsciiLower(static_cast<unsigned char>(*h))) {
      ++p;
      ++h;
    } else if (star != nullptr) {
      // Example: pattern "*.b.com" and host "a.b.com": '*' first stands before 'a', '.' fails
      // against 'a', so the '*' absorbs 'a' and the rest then matches character by character.
      p = star;
      h = ++resume;
    } else {
      return false;
    }
  }
  while (p != pattern.end() && *p == '*') ++p;
  // Stars left at the end of the pattern match the empty remainder, so "host*" matches "host"; any
  // other unused pattern character fails.
  return p == pattern.end();
}

// The port an address of the scheme has when it names none, compared with a bypass entry's port;
// any other scheme gives 0.
std::uint32_t SystemProxyDefaultPort(TextRange scheme) {
  if (EqualsIgnoreCaseAscii(scheme, LiteralRange("ftp"))) return 21;
  if (EqualsIgnoreCaseAscii(scheme, LiteralRange("ftps"))) return 990;
  if (EqualsIgnoreCaseAscii(scheme, LiteralRange("http"))) return 80;
  if (EqualsIgnoreCaseAscii(scheme, LiteralRange("https"))) return 443;
  return 0;
}

TextRange WithoutBrackets(TextRange host) {
  if (host.size() >= 2 && host[0] == '[' && host[host.size() - 1] == ']') return host.Sub(1, host.size() - 2);
  return host;
}

}  // namespace

std::vector<AutoUString<UTF8>> SplitProxyList(const NullOr<AutoUString<UTF8>>& list) {
  std::vector<AutoUString<UTF8>> entries;
  if (!list) return entries;
  const TextRange text = list->Range_();
  const char* start = text.begin();
  // p runs one past the last character, and reaching the end closes the final entry, so "a;;b"
  // gives "a", "", "b" and an empty text gives one empty entry.
  for (const char* p = text.begin();; ++p) {
    if (p != text.end() && *p != '\t' && *p != ' ' && *p != ';') continue;
    entries.emplace_back(TextRange(start, p));
    if (p == text.end()) break;
    start = p + 1;
  }
  return entries;
}

AutoUString<UTF8> ProxyForScheme(TextRange scheme, const NullOr<AutoUString<UTF8>>& proxyList) {
  // Group 1 is an optional selector before "=", group 2 an optional scheme before "://", group 3
  // the rest: "https=p:8080" gives https, nothing, p:8080.
  static const RegexPattern kEntry(LiteralRange("(?:(.+)=)?(?:(.+)://)?(.+)"));
  // Matching runs on a local copy because RegexMatch and Group work on the pattern object itself,
  // and the static one is shared by every call.
  RegexPattern entryPattern(kEntry);
  for (const AutoUString<UTF8>& entry : SplitProxyList(proxyList)) {
    if (!entryPattern.RegexMatch(entry.Range_())) continue;
    const AutoUString<UTF8> selector = entryPattern.Group(1);
    // An entry with neither selector nor scheme serves every scheme; for "ftp" the list "http=p1
    // p2" gives "p2".
    if (!selector.IsEmpty() && !EqualsIgnoreCaseAscii(selector.Range_(), scheme)) continue;
    const AutoUString<UTF8> written = entryPattern.Group(2);
    if (!written.IsEmpty() && !EqualsIgnoreCaseAscii(written.Range_(), scheme)) continue;
    return entryPattern.Group(3);
  }
  return {};
}

bool MatchesBypassList(TextRange address, const NullOr<AutoUString<UTF8>>& bypassList) {
  const std::vector<AutoUString<UTF8>> entries = SplitProxyList(bypassList);
  // With no entries the address is not even parsed, so no parser error can arise.
  if (entries.empty()) return false;
  const URLInfo url(address);
  // A port after the host pattern is honoured: "host:8080" bypasses only that port of the host.
  static const RegexPattern kEntry(LiteralRange("(?:(.+)://)?(.+?)(?::(\\d+))?"));
  RegexPattern entryPattern(kEntry);
  for (const AutoUString<UTF8>& entry : entries) {
    const TextRange text = entry.Range_();
    if (EqualsIgnoreCaseAscii(text, LiteralRange("<local>"))) {
      const TextRange host = url.HostName();
      if (host.empty() || host.View().find('.') == std::string_view::npos) return true;
      continue;
    }
    if (EqualsIgnoreCaseAscii(text, LiteralRange("<-loopback>"))) {
      const TextRange host = url.HostName();
      if (EqualsIgnoreCaseAscii(host, LiteralRange("localhost"))) return true;
      if (IsLoopbackAddress(TryParseIpAddress(host))) return true;
      continue;
    }
    if (!entryPattern.RegexMatch(text)) continue;
    const AutoUString<UTF8> scheme = entryPattern.Group(1);
    if (!scheme.IsEmpty() && !EqualsIgnoreCaseAscii(scheme.Range_(), url.Scheme())) continue;
    const AutoUString<UTF8> port = entryPattern.Group(3);
    if (!port.IsEmpty()) {
      const std::uint32_t addressPort = url.HasPort() ? url.Port() : SystemProxyDefaultPort(url.Scheme());
      // More than five digits never match; up to five the decimal value cannot overflow 32 bits.
      bool same = port.Range_().size() <= 5;
      std::uint32_t value = 0;
      for (const char c : port.Range_()) value = value * 10 + static_cast<std::uint32_t>(c - '0');
      same = same && value == addressPort;
      if (!same) continue;
    }
    const AutoUString<UTF8> pattern = entryPattern.Group(2);
    if (SystemProxyHostMatches(WithoutBrackets(pattern.Range_()), url.HostName())) return true;
  }
  return false;
}

AutoUString<UTF8> FindSystemProxy(TextRange address, TextRange userAgent) {
  AutomaticProxyOptions options;
  try {
    const CurrentUserProxyConfig config = GetProxyConfigForCurrentUser();
    // The settings count as automatic when auto detection or a configuration script URL is set;
    // only then is the automatic lookup used.
    const bool automatic = config.autoDetect || config.autoConfigUrl;
    // For an empty address a static http proxy, else an https one, is returned; otherwise the
    // lookup runs once more for the default address, which is not empty, so the recursion stops
    // there.
    if (address.empty()) {
      if (!automatic) {
        for (const char* scheme : {"http", "https"}) {
          AutoUString<UTF8> proxy = ProxyForScheme(CStringRange(scheme), config.proxy);
          if (!proxy.IsEmpty()) return proxy;
        }
      }
      return FindSystemProxy(CStringRange(kSystemProxyDefaultAddress), TextRange());
    }
    if (!automatic) {
      if (!MatchesBypassList(address, config.proxyBypass)) {
        const URLInfo url(address);
        return ProxyForScheme(url.Scheme(), config.proxy);
      }
      return {};
    }
    options.autoLogonIfChallenged = true;
    if (config.autoDetect) options.autoDetect = true;
    if (config.autoConfigUrl) options.autoConfigUrl = config.autoConfigUrl;
  } catch (...) {
    // When the settings cannot be read, the lookup falls back to auto detection alone.
    SystemProxyDebug("Failed to get IE proxy config: ");
    options = AutomaticProxyOptions();
    options.autoDetect = true;
    options.autoLogonIfChallenged = true;
  }
  try {
    const AutomaticProxyAnswer answer = GetProxyForUrl(userAgent, address, options);
    if (!MatchesBypassList(address, answer.proxyBypass)) {
      const URLInfo url(address);
      return ProxyForScheme(url.Scheme(), answer.proxy);
    }
  } catch (...) {
    SystemProxyDebug("Failed to get winhttp proxy: ");
  }
  return {};
}
