#pragma once

// The site map's reports on the download cache and on the history: which files of the selected
// content are missing from the cache, and what the history holds per site. The site map holder
// runs them on its own map and content filter.

#include "history/SiteEntry.h"

class DownloadCache;

// For each site flagged "A", "D" or "R" (URL order): the files of the content messages that pass
// the filter and are neither downloaded nor cached, then the site's totals.
void CheckSiteMapTovrels(const SiteMap& sites, const ContentFilter& filter, const DownloadCache& cache);
// The same for the files that must be fetched by hand.
void CheckSiteMapManualFiles(const SiteMap& sites, const ContentFilter& filter, const DownloadCache& cache);
// One block per gathered site with its counts, a total line, and the number of sites never
// gathered. A map that was never loaded from the history is reported as not initialized.
void ReportSiteMapStatus(const SiteMap& sites, bool loaded);
