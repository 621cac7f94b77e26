/*
 * Carries out the tool's cache operations: it finds the cache folder and its index, refreshes the
 * index from the folder's files, and runs a check over it. CacheRunCheck fixes the order every
 * check follows. It finds and requires the folder, opens the index, refreshes it, installs the
 * history console and runs the check. Last, it closes the index, so a failed save is reported as a
 * message.
 */
#include "tool/CacheOperations.h"

#include "download/DownloadCache.h"
#include "foundation/Format.h"
#include "foundation/Threads.h"
#include "history/HistoryConsole.h"
#include "history/OTSiteMapHolder.h"
#include "history/SiteMapReports.h"
#include "history/UrlMap.h"
#include "platform/FileSystem.h"
#include "tool/ConsoleOutput.h"
#include "tool/Options.h"
#include "tool/ToolExceptions.h"
#include "tool/ToolLog.h"

namespace {

// The checks only read the cache; without its folder there is nothing to check against.
void CacheRequireFolder(const FileLocation& folder) {
  const std::uint32_t attributes = GetFileAttributesOf(folder);
  // The folder counts only when its attributes are valid and carry the directory bit; a plain file
  // of that name counts as missing.
  if (attributes != kInvalidFileAttributes && (attributes & kFileAttributeDirectory)) return;
  ToolLog(LiteralRange("critical"),
          {LiteralRange("Cache Folder "), folder.Range(), LiteralRange(" does not exist.")});
  throw CacheNotFound(Format1("Cache Folder {folder} does not exist.", folder.Range()));
}

// Closes the index on every way out; a failed save is reported, never raised from here.
class CacheIndexUse {
 public:
  CacheIndexUse(const FileLocation& cacheFolder, const FileLocation& index) : cache_(cacheFolder, index) {
    // A warning from opening the index is printed, and the work goes on.
    if (!cache_.Warning().IsEmpty()) WriteMessage(cache_.Warning());
  }
  CacheIndexUse(const CacheIndexUse&) = delete;
  CacheIndexUse& operator=(const CacheIndexUse&) = delete;
  // Close may throw, so every exception is swallowed here; otherwise unwinding from a failed check
  // would end the program with a second throw.
  ~CacheIndexUse() {
    try {
      Close();
    } catch (...) {
    }
  }
  DownloadCache& Cache() { return cache_; }
  void Close() {
    // closed_ lets the explicit Close in CacheRunCheck and the destructor close the index only
    // once between them.
    if (closed_) return;
    closed_ = true;
    if (!cache_.Close())
      WriteMessage(Format1("The cache index could not be saved: {err}", cache_.SaveError().Range_()));
  }

 private:
  DownloadCache cache_;
  bool closed_ = false;
};

template <class Check>
void CacheRunCheck(const FileLocation& toolFolder, TextRange cacheText, Check check) {
  const FileLocation folder = CacheFolderLocation(toolFolder, cacheText);
  CacheRequireFolder(folder);
  CacheIndexUse index(folder, CacheIndexLocation(toolFolder));
  RunCacheCheck(index.Cache());
  // Installed after the refresh, so only the check and the index close run with it in place.
  const ScopedHistoryConsole console(&ToolHistoryConsole());
  check(index.Cache());
  index.Close();
}

}  // namespace

FileLocation CacheFolderLocation(const FileLocation& toolFolder, TextRange cacheText) {
  TextRange text = cacheText;
  // Empty text falls back to "cache" inside the tool folder, and the fallback is announced.
  if (text.empty()) {
    text = LiteralRange("cache");
    WriteLine(Format1("-cache not specified. \"-cache {folder}\" assumed.", text));
  }
  // A rooted path is used as it stands, with no file-name check.
  if (IsAbsolutePath(text)) {
    WriteLine(Format1("Cache Folder: {folder}.", text));
    return FileLocation(text);
  }
  // Other text must be a valid file name. Example: "mycache" with the tool folder /opt/tool gives
  // /opt/tool/mycache.
  const AutoUString<UTF8> name = ValidateFileName(text);
  FileLocation folder = FileLocation::Join(toolFolder, name.Range_());
  WriteLine(Format1("Cache Folder: {folder}.", folder.Range()));
  return folder;
}

FileLocation CacheIndexLocation(const FileLocation& folder) {
  return FileLocation::Join(folder, LiteralRange("OstrelCache.db"));
}

void RunCacheCheck(DownloadCache& cache) {
  WriteLine(Format0("Checking cache folder... This could take long time when you have large number of files."));
  // The event is never set, so the refresh always runs to its end.
  ManualResetEvent never;
  cache.Refresh(never);
  WriteLine(Format0("Cache check completed."));
}

void CheckTovrelFiles(const FileLocation& toolFolder, TextRange cacheText, const SiteMap& sites,
                      const ContentFilter& filter) {
  CacheRunCheck(toolFolder, cacheText,
                [&](const DownloadCache& cache) { CheckSiteMapTovrels(sites, filter, cache); });
}

void CheckManualFileList(const FileLocation& toolFolder, TextRange cacheText, const SiteMap& sites,
                         const ContentFilter& filter) {
  CacheRunCheck(toolFolder, cacheText,
                [&](const DownloadCache& cache) { CheckSiteMapManualFiles(sites, filter, cache); });
}

void ResyncCache(const FileLocation& toolFolder, TextRange cacheText, TextRange historyPath, bool debug) {
  CacheRunCheck(toolFolder, cacheText, [&](const DownloadCache& cache) {
    GetUrlMapManager().Resync(historyPath, cache, verboseFlag, debug);
  });
}

void ReportStatusOperation(bool verbose) {
  ToolDebugLog({LiteralRange("Loading tovrel and file information...")});
  OTSiteMapHolder& holder = OTSiteMapHolder::Instance();
  const ScopedHistoryConsole console(&ToolHistoryConsole());
  // The content load itself announces "Tovrel and file information loaded." when verbose; the line
  // is not printed a second time here.
  if (holder.Loaded) holder.LoadFromDB(false, verbose, false, true);
  ToolDebugLog({LiteralRange("Loaded.")});
  ReportSiteMapStatus(holder.Sites, holder.Loaded);
}
