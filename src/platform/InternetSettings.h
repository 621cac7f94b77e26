#pragma once

#include "foundation/Exception.h"
#include "foundation/NullOr.h"
#include "text/AutoUString.h"

// The current user's proxy settings, in the place of the Internet settings that Windows keeps per
// user. Texts are UTF-8 here; an absent text is null.
//   proxy:  entries "[scheme=][scheme://]host[:port]" separated by ";", blanks or tabs
//   bypass: entries "<local>", "<-loopback>" or "[scheme://]host-pattern[:port]" ("*" any run)
struct CurrentUserProxyConfig {
  bool autoDetect = false;
  NullOr<AutoUString<UTF8>> autoConfigUrl;
  NullOr<AutoUString<UTF8>> proxy;
  NullOr<AutoUString<UTF8>> proxyBypass;
};

// The registry key of the user's settings (HKEY_CURRENT_USER): "ProxyEnable" (DWORD, 1 uses
// "ProxyServer"), "ProxyServer", "ProxyOverride" (the bypass list), "AutoDetect" (DWORD) and
// "AutoConfigURL".
inline constexpr char kInternetSettingsKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The settings of the registry key when it holds any of them; otherwise those of the environment
// (ProxyConfigFromEnvironment). A registry that cannot be read raises Windows::Error.
CurrentUserProxyConfig GetProxyConfigForCurrentUser();

// The proxy variables of the process environment as settings: https_proxy (or HTTPS_PROXY) serves
// https addresses, http_proxy http ones, all_proxy both; no_proxy (or NO_PROXY) becomes the bypass
// list ("*" bypasses every host, ".example.com" its subdomains, "example.com" the domain and its
// subdomains). A proxy given with a scheme other than http or https (a SOCKS proxy) is left out.
CurrentUserProxyConfig ProxyConfigFromEnvironment();

// Automatic detection and configuration scripts: the answer of the system's proxy resolver. This
// system has none, so asking raises AutomaticProxyNotSupported.
OSTREL_EXCEPTION(AutomaticProxyNotSupported, ExceptionPL);

struct AutomaticProxyAnswer {
  NullOr<AutoUString<UTF8>> proxy;
  NullOr<AutoUString<UTF8>> proxyBypass;
};

struct AutomaticProxyOptions {
  bool autoDetect = false;
  NullOr<AutoUString<UTF8>> autoConfigUrl;
  bool autoLogonIfChallenged = false;
};

AutomaticProxyAnswer GetProxyForUrl(TextRange userAgent, TextRange url, const AutomaticProxyOptions& options);
