#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "foundation/NullOr.h"
#include "history/ContentFilter.h"
#include "history/RequestDocument.h"
#include "history/TovrelRecord.h"
#include "http/URL.h"
#include "text/AutoUString.h"
#include "text/CompactText.h"

// A site's filter values, made on the first value: most sites of a large history never had content,
// and an empty set then costs one pointer instead of seven lists. Copies are deep.
class SiteFilterValues {
 public:
  SiteFilterValues() = default;
  SiteFilterValues(const SiteFilterValues& other)
      : values_(other.values_ ? std::make_unique<::FilterValues>(*other.values_) : nullptr) {}
  SiteFilterValues(SiteFilterValues&&) noexcept = default;
  SiteFilterValues& operator=(const SiteFilterValues& other) {
    if (this != &other) values_ = other.values_ ? std::make_unique<::FilterValues>(*other.values_) : nullptr;
    return *this;
  }
  SiteFilterValues& operator=(SiteFilterValues&&) noexcept = default;
  ~SiteFilterValues() = default;

  // The values; an empty set when none were made.
  const ::FilterValues& Get() const;
  // The values to add to, made on the first call.
  ::FilterValues& Made();
  void Clear() { values_.reset(); }

 private:
  std::unique_ptr<::FilterValues> values_;
};

// One site of a site map: what the site list asked of it and what the history remembers of it.
// A value type; copies are deep. A history may hold hundreds of thousands of sites, so the texts
// of an entry are compact, its filter values are made on the first value and its fields are
// ordered without padding.
struct SiteEntry {
  std::vector<TovrelRecord> Tovrels;
  SiteFilterValues FilterValues;
  // Microseconds since 1970-01-01 00:00:00 UTC; absent when never gathered.
  NullOr<std::int64_t> GatherDate;
  // "A", "G", "D" or "N" once a site list was applied; "R" and "Q" are stored as "A" and "G" with
  // ForceFullGather.
  CompactText Flag{"A"};
  CompactText Name{"***INVALID**"};
  // 0: never gathered.
  std::int32_t Version = 0;
  std::uint32_t SiteId = 0;
  bool ForceFullGather = false;
  bool Gathered = false;
  bool Seen = false;
  bool ContentChanged = false;
  bool Deleted = false;
  bool WebUISite = false;
  bool OtherSite = false;

  // Counts for the status report: the content messages, their file references (ordinary and
  // manual) and the distinct ordinary files among them, all and downloaded.
  void Statistics(std::uint32_t& records, std::uint32_t& files, std::uint32_t& uniqueFiles, std::uint32_t& manualFiles,
                  std::uint32_t& cachedFiles) const;
};

// Sites by URL; equivalent forms of one URL fall on one key. The key is compact: a history may
// hold hundreds of thousands of sites.
using SiteMap = std::map<CompactText, SiteEntry, URLLessOp>;

// The exchange's own site map: every site of the request's site list, then of its web-console list,
// flagged "A", named by its URL, with the version the server holds; a URL met again is replaced by
// the later entry. Touches no database.
SiteMap BuildSiteMapFromRequest(const RequestSiteMap& sites, const RequestSiteMap& webUISites);
