#pragma once

// The content records of a freshly gathered site, read from the content files in its folder: one
// record per content message with actions, its filter texts, and the files its actions download
// entered in the process's URL map.

#include <vector>

#include "text/TextRange.h"

class FileLocation;
struct FilterValues;
struct TovrelRecord;

// Appends the records to `records` and their filter values to `values`; manualFilesFound is set
// when some record names a file that must be fetched by hand. Broken action scripts and downloads
// that cannot be fetched are reported after the site, never raised.
void LoadSiteContent(const FileLocation& siteFolder, TextRange siteName, bool replaceUrl, bool debug,
                     std::vector<TovrelRecord>& records, FilterValues& values, bool& manualFilesFound);
