/*
 * Reads the three built-in site addresses from configuration settings, each falling back to its
 * built-in default. The first read is cached for the rest of the process.
 */
#include "history/DefaultSiteAddresses.h"

#include "platform/NamedSettings.h"

namespace {

AutoUString<UTF8> DefaultSiteSetting(TextRange variable, TextRange defaultValue) {
  const ConfigurationString setting(1, LiteralRange("OstrelTool"), LiteralRange("DefaultSites"), variable,
                                    defaultValue);
  // An empty value would leave a site without any address; the default stands in for it.
  return AutoUString<UTF8>(setting.Value().empty() ? defaultValue : setting.Value());
}

}  // namespace

DefaultSiteAddressSet ReadDefaultSiteAddresses() {
  DefaultSiteAddressSet set;
  set.supportSiteGather = DefaultSiteSetting(LiteralRange("SupportSiteGatherURL"), CStringRange(kDefaultSupportSiteGather));
  set.webUICommonSiteGather =
      DefaultSiteSetting(LiteralRange("WebUICommonSiteGatherURL"), CStringRange(kDefaultWebUICommonSiteGather));
  set.webUISiteList = DefaultSiteSetting(LiteralRange("WebUISiteListURL"), CStringRange(kDefaultWebUISiteList));
  return set;
}

const DefaultSiteAddressSet& DefaultSiteAddresses() {
  // A function-local static is initialised once, on the first call, even with concurrent callers.
  static const DefaultSiteAddressSet addresses = ReadDefaultSiteAddresses();
  return addresses;
}
