#include "content/FileListMerger.h"

#include <algorithm>

namespace {

bool IsZeroVersion(const ManyVersion& v) { return ManyVersionEquals(v, ManyVersion()); }

bool IsSortedByName(const std::vector<FileListEntry>& entries) {
  for (std::size_t i = 1; i < entries.size(); ++i)
    if (CompareIgnoreCaseAscii(entries[i].fileName.Range_(), entries[i - 1].fileName.Range_()) < 0) return false;
  return true;
}

// Empty names sort first; ASCII case is ignored.
bool EntryNameLess(const FileListEntry& a, const FileListEntry& b) {
  return CompareIgnoreCaseAscii(a.fileName.Range_(), b.fileName.Range_()) < 0;
}
bool EntryNamesEqual(const FileListEntry& a, const FileListEntry& b) {
  return EqualsIgnoreCaseAscii(a.fileName.Range_(), b.fileName.Range_());
}

// Stable by name. The order is found on indices and the entries then moved once each: sorting the
// entries themselves moved every one of them in each merge pass.
void SortEntriesByName(std::vector<FileListEntry>& entries) {
  std::vector<std::uint32_t> order(entries.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&entries](std::uint32_t a, std::uint32_t b) { return EntryNameLess(entries[a], entries[b]); });
  std::vector<FileListEntry> sorted;
  sorted.reserve(entries.size());
  for (const std::uint32_t i : order) sorted.push_back(std::move(entries[i]));
  entries.swap(sorted);
}

}  // namespace

void FileListMerger::Reset() {
  mergedVersions_ = ManyVersion();
  incomingVersions_ = ManyVersion();
  incomingIsNewer_ = false;
  mergedHeaders_.Reset();
  previousEntries_.clear();
  mergedEntries_.clear();
}

void FileListMerger::BeginFileList(const FileListParseRecord& record) {
  previousEntries_.clear();
  previousEntries_.swap(mergedEntries_);
  mergedVersions_ = mergedHeaders_.sourceVersions;
  incomingVersions_ = record.sourceVersions;
  incomingIsNewer_ = ManyVersionNotAfter(mergedVersions_, incomingVersions_);
  if (IsZeroVersion(mergedHeaders_.sourceVersions)) {
    mergedHeaders_.Assign(record);
    return;
  }
  mergedHeaders_.sourceVersions = ManyVersionMax(mergedHeaders_.sourceVersions, record.sourceVersions);
  if (incomingIsNewer_) mergedHeaders_.version = record.version;
}

void FileListMerger::AddEntry(const FileListEntry& entry) { TakeEntry(FileListEntry(entry)); }

void FileListMerger::TakeEntry(FileListEntry&& entry) {
  if (!ManyVersionDominates(incomingVersions_, entry.modificationVersions)) return;
  if (!ManyVersionDominates(entry.modificationVersions, entry.creationVersions)) return;
  if (!previousEntries_.empty()) {
    const auto at = std::lower_bound(previousEntries_.begin(), previousEntries_.end(), entry, EntryNameLess);
    if (at != previousEntries_.end() && EntryNamesEqual(*at, entry)) {
      const bool a = ManyVersionDominates(mergedVersions_, entry.modificationVersions);
      const bool b = ManyVersionDominates(incomingVersions_, at->modificationVersions);
      const bool keepPrevious = incomingIsNewer_ ? (a && !b) : (!b || a);
      if (keepPrevious)
        mergedEntries_.push_back(*at);
      else
        mergedEntries_.push_back(std::move(entry));
      return;
    }
  }
  if (ManyVersionStrictlyDominates(mergedVersions_, entry.modificationVersions)) return;
  mergedEntries_.push_back(std::move(entry));
}

void FileListMerger::EndFileList() {
  // Lists usually come sorted; checking first spares the sort.
  if (!IsSortedByName(mergedEntries_)) SortEntriesByName(mergedEntries_);
  const std::size_t decided = mergedEntries_.size();
  std::size_t position = 0;
  for (FileListEntry& previous : previousEntries_) {
    while (position < decided && EntryNameLess(mergedEntries_[position], previous)) ++position;
    if (position < decided && EntryNamesEqual(mergedEntries_[position], previous)) continue;
    if (ManyVersionStrictlyDominates(incomingVersions_, previous.modificationVersions)) continue;
    mergedEntries_.push_back(std::move(previous));
  }
  if (mergedEntries_.size() == decided) return;
  const auto middle = mergedEntries_.begin() + static_cast<std::ptrdiff_t>(decided);
  std::stable_sort(middle, mergedEntries_.end(), EntryNameLess);
  std::inplace_merge(mergedEntries_.begin(), middle, mergedEntries_.end(), EntryNameLess);
}

void FileListMerger::Deliver(FileListReceiver& receiver) const {
  receiver.BeginFileList(mergedHeaders_);
  for (const FileListEntry& entry : mergedEntries_) receiver.AddEntry(entry);
  receiver.EndFileList();
}

void FileListMerger::DeliverAndRelease(FileListReceiver& receiver) {
  previousEntries_.clear();
  previousEntries_.shrink_to_fit();
  receiver.BeginFileList(mergedHeaders_);
  if (!receiver.TakeEntries(mergedEntries_))
    for (FileListEntry& entry : mergedEntries_) receiver.TakeEntry(std::move(entry));
  mergedEntries_.clear();
  mergedEntries_.shrink_to_fit();
  receiver.EndFileList();
}
