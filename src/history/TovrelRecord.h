#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/DateTime.h"
#include "foundation/NullOr.h"
#include "history/TextList.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class DownloadCache;
struct ContentFilter;

// One file that a content message's actions download, as the action names it. (Size, Hash) is the
// key of the URL map; two references with the same Hash and different Size are different files.
struct TovrelFileRef {
  AutoUString<UTF8> Hash;
  AutoUString<UTF8> Size;
};

// What the history keeps of one content message of a gathered site. An absent optional text is not
// the same as an empty one.
struct TovrelRecord {
  std::uint32_t TovrelId = 0;
  AutoUString<UTF8> Title;
  NullOr<AutoUString<UTF8>> Category;
  NullOr<AutoUString<UTF8>> Source;
  NullOr<AutoUString<UTF8>> SourceId;
  NullOr<AutoUString<UTF8>> Severity;
  NullOr<AutoUString<UTF8>> CveId;
  NullOr<AutoUString<UTF8>> Product;
  NullOr<AutoUString<UTF8>> ProductFamily;
  NullOr<DateTime> ModifiedTime;
  bool Corrupt = false;
  bool Superseded = false;
  std::vector<TovrelFileRef> Files;
  std::vector<TovrelFileRef> ManualFiles;

  TovrelRecord() = default;
  // Each present range is copied; Product and ProductFamily start absent.
  TovrelRecord(std::uint32_t tovrelId, TextRange title, std::optional<TextRange> category,
               std::optional<TextRange> source, std::optional<TextRange> sourceId, std::optional<TextRange> severity,
               std::optional<TextRange> cveId, const NullOr<DateTime>& modifiedTime);
  TovrelRecord(const TovrelRecord&) = default;
  TovrelRecord& operator=(const TovrelRecord&) = default;
  // Takes the two file lists over (the source's become empty) and copies everything else, so the
  // source keeps its title and texts.
  TovrelRecord(TovrelRecord&& other) noexcept;
  TovrelRecord& operator=(TovrelRecord&& other) noexcept;
  ~TovrelRecord() = default;

  // Present afterwards, even for an empty range.
  void SetProduct(TextRange text);
  void SetProductFamily(TextRange text);

  // The checks below look each reference up in the process's URL map (ordinary files in its
  // ordinary map, manual files in its manual map) and ask the download cache by digest. A
  // reference without a URL record is reported and skipped.

  // Prints the URL of every file of Files that is neither downloaded nor cached (after the
  // record's title, once); collects the keys of the files found and of those missing.
  void ListMissingFiles(const DownloadCache& cache, std::uint32_t& fileRefs, TextList& allKeys,
                        TextList& missingKeys) const;
  // The same for ManualFiles, counting the files that are not cached.
  void ListMissingManualFiles(const DownloadCache& cache, std::uint32_t& manualRefs, std::uint32_t& missing) const;
  // The number of references of Files whose file must still be downloaded; their URL records are
  // selected ("Y"). A file found in the cache is marked downloaded instead.
  std::uint32_t CountNeededDownloads(const DownloadCache& cache, bool reportCached, bool verbose) const;
  // Marks the URL record of every reference as used; returns how many were found.
  std::uint32_t MarkUsedUrls() const;
  void CollectFileKeys(std::uint32_t& fileRefs, std::uint32_t& manualRefs, TextList& allKeys,
                       TextList& downloadedKeys) const;
};

// Whether the record passes the content filter of the command line. Without an active filter a
// record passes unless it is corrupt or superseded.
bool MatchContentFilter(const TovrelRecord& record, const ContentFilter& filter, bool verbose);

// "{size}:{hash}", the key of a file in the key lists and in the URL map.
AutoUString<UTF8> TovrelFileKey(const TovrelFileRef& ref);
