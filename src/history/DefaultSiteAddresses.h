#pragma once

#include "text/AutoUString.h"

// The addresses of the built-in sites, from per-machine settings under
// HKEY_LOCAL_MACHINE "Software\Morvex\OstrelTool\DefaultSites". Their defaults lie under the reserved
// domain ".invalid", so nothing is fetched from any real host until an operator sets the content
// host of the deployment.
struct DefaultSiteAddressSet {
  AutoUString<UTF8> supportSiteGather;        // "SupportSiteGatherURL"
  AutoUString<UTF8> webUICommonSiteGather;    // "WebUICommonSiteGatherURL"
  AutoUString<UTF8> webUISiteList;            // "WebUISiteListURL"
};

// Read once, at start-up; later changes of the settings take effect at the next run.
const DefaultSiteAddressSet& DefaultSiteAddresses();
// The addresses as the settings give them now (for tests and for a fresh read).
DefaultSiteAddressSet ReadDefaultSiteAddresses();

inline constexpr char kDefaultSupportSiteGather[] = "https://content.ostrel.invalid/gather/support";
inline constexpr char kDefaultWebUICommonSiteGather[] = "https://content.ostrel.invalid/gather/webui-common";
inline constexpr char kDefaultWebUISiteList[] = "https://content.ostrel.invalid/webui/sites.txt";
