#pragma once

#include "history/SiteEntry.h"
#include "platform/FileLocation.h"
#include "text/TextRange.h"

class DownloadCache;

// The cache folder for a -cache text: "cache" when it is empty, a rooted text as it stands, any
// other text as a name inside the tool's folder (an invalid name raises IllegalFileName). Prints
// which folder it took.
FileLocation CacheFolderLocation(const FileLocation& toolFolder, TextRange cacheText);
// The cache index "OstrelCache.db" in the folder.
FileLocation CacheIndexLocation(const FileLocation& folder);

// Brings the cache index up to date with the files in the cache folder, announcing it.
void RunCacheCheck(DownloadCache& cache);

// -checktovrel: which ordinary files of the selected content are not in the cache. A missing cache
// folder raises CacheNotFound.
void CheckTovrelFiles(const FileLocation& toolFolder, TextRange cacheText, const SiteMap& sites,
                      const ContentFilter& filter);
// -checkmanual: the same for the files that must be fetched by hand.
void CheckManualFileList(const FileLocation& toolFolder, TextRange cacheText, const SiteMap& sites,
                         const ContentFilter& filter);
// -resync: marks the history's files downloaded or not by what the cache holds, in the history
// database itself.
void ResyncCache(const FileLocation& toolFolder, TextRange cacheText, TextRange historyPath, bool debug);
// -status: loads the content of every site of the history, then reports each gathered site and the
// totals.
void ReportStatusOperation(bool verbose);
