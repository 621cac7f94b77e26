/*
 * Builds a site map from a request's two site lists, hands out a site's filter values only once
 * made, and counts a site's records and file references for the status report. Web-console sites
 * are added after the ordinary ones, so a URL on both lists ends with the web-console entry.
 */
#include "history/SiteEntry.h"

namespace {

void SiteMapAddRequestSites(SiteMap& map, const RequestSiteMap& sites) {
  for (const auto& [url, version] : sites) {
    SiteEntry entry;
    entry.Name.Assign(url.Range_());
    // The version travels as the site map's signed field, as the history keeps it.
    entry.Version = static_cast<std::int32_t>(version);
    // An equivalent URL already present keeps its stored key but takes this new entry.
    map.insert_or_assign(CompactText(url.Range_()), std::move(entry));
  }
}

}  // namespace

const FilterValues& SiteFilterValues::Get() const {
  // One shared empty set, so reading a site that has no values never allocates.
  static const ::FilterValues kNone;
  return values_ ? *values_ : kNone;
}

FilterValues& SiteFilterValues::Made() {
  if (!values_) values_ = std::make_unique<::FilterValues>();
  return *values_;
}

void SiteEntry::Statistics(std::uint32_t& records, std::uint32_t& files, std::uint32_t& uniqueFiles,
                           std::uint32_t& manualFiles, std::uint32_t& cachedFiles) const {
  records = static_cast<std::uint32_t>(Tovrels.size());
  files = 0;
  manualFiles = 0;
  TextList allKeys;
  TextList downloadedKeys;
  for (const TovrelRecord& record : Tovrels) {
    std::uint32_t recordFiles = 0;
    std::uint32_t recordManual = 0;
    // Both key lists gather across every record, so uniqueFiles and cachedFiles are read from
    // their sizes only after the loop.
    record.CollectFileKeys(recordFiles, recordManual, allKeys, downloadedKeys);
    files += recordFiles;
    manualFiles += recordManual;
  }
  uniqueFiles = static_cast<std::uint32_t>(allKeys.size());
  cachedFiles = static_cast<std::uint32_t>(downloadedKeys.size());
}

SiteMap BuildSiteMapFromRequest(const RequestSiteMap& sites, const RequestSiteMap& webUISites) {
  SiteMap map;
  SiteMapAddRequestSites(map, sites);
  SiteMapAddRequestSites(map, webUISites);
  return map;
}
