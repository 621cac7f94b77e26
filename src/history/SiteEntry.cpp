#include "history/SiteEntry.h"

namespace {

void SiteMapAddRequestSites(SiteMap& map, const RequestSiteMap& sites) {
  for (const auto& [url, version] : sites) {
    SiteEntry entry;
    entry.Name = url;
    // The version travels as the site map's signed field, as the history keeps it.
    entry.Version = static_cast<std::int32_t>(version);
    map.insert_or_assign(url, std::move(entry));
  }
}

}  // namespace

SiteMap BuildSiteMapFromRequest(const RequestSiteMap& sites, const RequestSiteMap& webUISites) {
  SiteMap map;
  SiteMapAddRequestSites(map, sites);
  SiteMapAddRequestSites(map, webUISites);
  return map;
}
