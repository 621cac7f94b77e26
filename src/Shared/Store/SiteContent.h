#pragma once

// The content records of a freshly gathered site, read from the content files in its folder: one
// record per content message with actions, its filter texts, and the files its actions download
// entered in the process's URL map.

#include <cstddef>
#include <vector>

#include "text/TextRange.h"

class FileLocation;
struct FilterValues;
struct TovrelRecord;

// What of a site's content could not be read: messages left out alone, and content files whose
// MIME structure broke.
struct UnreadSiteContent {
  std::size_t messages = 0;
  std::size_t files = 0;
  bool Any() const { return messages != 0 || files != 0; }
};

// Appends the records to `records` and their filter values to `values`; manualFilesFound is set
// when some record names a file that must be fetched by hand. Broken action scripts and downloads
// that cannot be fetched are reported after the site, never raised. Every message or content file
// that could not be read is named as an error (site, file, message ID, reason) and counted in the
// result; the rest of the site's content is read.
UnreadSiteContent LoadSiteContent(const FileLocation& siteFolder, TextRange siteName, bool replaceUrl, bool debug,
                     std::vector<TovrelRecord>& records, FilterValues& values, bool& manualFilesFound);
