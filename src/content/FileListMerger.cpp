#include "content/FileListMerger.h"

#include <algorithm>

namespace {

bool IsZeroVersion(const ManyVersion& v) { return ManyVersionEquals(v, ManyVersion()); }

// Empty names sort first; ASCII case is ignored. The same order as CompareIgnoreCaseAscii, written
// out here because sorting a large unsorted list calls it a couple of million times.
bool EntryNameLess(const FileListEntry& a, const FileListEntry& b) {
  const TextRange x = a.fileName.Range_(), y = b.fileName.Range_();
  const std::size_t n = std::min(x.size(), y.size());
  const auto* px = reinterpret_cast<const unsigned char*>(x.begin());
  const auto* py = reinterpret_cast<const unsigned char*>(y.begin());
  for (std::size_t i = 0; i < n; ++i) {
    if (px[i] == py[i]) continue;
    const unsigned char cx = AsciiLower(px[i]), cy = AsciiLower(py[i]);
    if (cx != cy) return cx < cy;
  }
  return x.size() < y.size();
}

bool IsSortedByName(const std::vector<FileListEntry>& entries) {
  for (std::size_t i = 1; i < entries.size(); ++i)
    if (EntryNameLess(entries[i], entries[i - 1])) return false;
  return true;
}

bool EntryNamesEqual(const FileListEntry& a, const FileListEntry& b) {
  return EqualsIgnoreCaseAscii(a.fileName.Range_(), b.fileName.Range_());
}

// Stable by name. The order is found on indices and then applied in place, cycle by cycle: each
// entry moves about once and no second list is made.
void SortEntriesByName(std::vector<FileListEntry>& entries) {
  std::vector<std::uint32_t> order(entries.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&entries](std::uint32_t a, std::uint32_t b) { return EntryNameLess(entries[a], entries[b]); });
  // Position j takes the entry at order[j]; a placed position is marked by order[j] == j.
  for (std::uint32_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    FileListEntry held = std::move(entries[start]);
    std::uint32_t j = start;
    while (order[j] != start) {
      const std::uint32_t from = order[j];
      entries[j] = std::move(entries[from]);
      order[j] = j;
      j = from;
    }
    entries[j] = std::move(held);
    order[j] = j;
  }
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
  if (mergedEntries_.size() == mergedEntries_.capacity()) GrowEntries();
  mergedEntries_.push_back(std::move(entry));
}

void FileListMerger::GrowEntries() {
  // Below a few thousand entries the read position says too little about the rest of the input.
  constexpr std::size_t kEstimateFrom = 4096;
  const std::size_t size = mergedEntries_.size();
  std::size_t wanted = size < 64 ? 64 : size * 2;
  if (size >= kEstimateFrom && progress_ && progress_->consumed > 0 && progress_->total >= progress_->consumed) {
    // Entries so far scaled to the whole input, with some room for the input's unevenness; never
    // less than half again, so a poor estimate still grows geometrically.
    const double estimate = static_cast<double>(size) * static_cast<double>(progress_->total) /
                            static_cast<double>(progress_->consumed) * 1.15;
    const double most = static_cast<double>(size) * 64.0;
    wanted = std::max(size + size / 2, static_cast<std::size_t>(std::min(estimate, most)));
  }
  mergedEntries_.reserve(std::min(wanted, mergedEntries_.max_size()));
}

void FileListMerger::EndFileList() {
  // Lists usually come sorted; checking first spares the sort.
  if (!IsSortedByName(mergedEntries_)) SortEntriesByName(mergedEntries_);
  const std::size_t decided = mergedEntries_.size();
  if (!previousEntries_.empty()) mergedEntries_.reserve(decided + previousEntries_.size());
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
