#pragma once

#include <vector>

#include "foundation/NullOr.h"
#include "text/AutoUString.h"

// Which proxy the system's settings name for an address: a text "host[:port]" (possibly with
// "user:password@" before it), empty for a direct connection. Never raises: a failure is logged at
// "debug" and gives the empty answer. An empty address asks for any static proxy, else for the
// content service's own address.
AutoUString<UTF8> FindSystemProxy(TextRange address, TextRange userAgent);

// True when the address must not go through the proxy. Entries: "<local>" (a host without a dot),
// "<-loopback>" (localhost and the loopback addresses) and "[scheme://]host-pattern[:port]", where
// "*" in the pattern stands for any run of characters and letter case is ignored. Raises the URL
// parser's error for an address that lacks the part an entry asks for.
bool MatchesBypassList(TextRange address, const NullOr<AutoUString<UTF8>>& bypassList);

// The "host[:port]" of the first entry "[selector=][scheme://]host[:port]" whose selector and
// scheme, where given, equal the scheme; empty when no entry serves it.
AutoUString<UTF8> ProxyForScheme(TextRange scheme, const NullOr<AutoUString<UTF8>>& proxyList);

// The entries of a list separated by tabs, blanks and ";"; consecutive separators give empty
// entries. A null list has none.
std::vector<AutoUString<UTF8>> SplitProxyList(const NullOr<AutoUString<UTF8>>& list);

// Where an empty address is looked up: an address of the content service.
inline constexpr char kSystemProxyDefaultAddress[] = "https://content.ostrel.invalid/";
