#include "content/FileListMerger.h"

#include <algorithm>

namespace {

bool IsZeroVersion(const ManyVersion& v) { return ManyVersionEquals(v, ManyVersion()); }

// Empty names sort first; ASCII case is ignored; a name that starts another comes before it. The
// same order as CompareIgnoreCaseAscii, written out here because merging and sorting large lists
// call it very often.
int CompareEntryNames(TextRange x, TextRange y) {
  const std::size_t n = std::min(x.size(), y.size());
  const auto* px = reinterpret_cast<const unsigned char*>(x.begin());
  const auto* py = reinterpret_cast<const unsigned char*>(y.begin());
  for (std::size_t i = 0; i < n; ++i) {
    if (px[i] == py[i]) continue;
    const unsigned char cx = AsciiLower(px[i]), cy = AsciiLower(py[i]);
    if (cx != cy) return cx < cy ? -1 : 1;
  }
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return 0;
}

bool EntryNameLess(const FileListEntry& a, const FileListEntry& b) {
  return CompareEntryNames(a.fileName.Range_(), b.fileName.Range_()) < 0;
}

bool IsSortedByName(const std::vector<FileListEntry>& entries) {
  for (std::size_t i = 1; i < entries.size(); ++i)
    if (EntryNameLess(entries[i], entries[i - 1])) return false;
  return true;
}

bool EntryNamesEqual(const FileListEntry& a, const FileListEntry& b) {
  return EqualsIgnoreCaseAscii(a.fileName.Range_(), b.fileName.Range_());
}

// The first 16 bytes of a name, lower-cased and read as two big-endian words, so that comparing
// the words compares the prefixes in name order; a shorter name is padded with zero bytes, which
// can only put it first or tie. A tie is settled on the names themselves, then on the input
// position, so the order is the stable one and the entries are rarely touched while sorting.
struct EntryNameSortKey {
  std::uint64_t high;
  std::uint64_t low;
  std::uint32_t index;
  std::uint32_t length;  // the name's length, at most kWholeName + 1
};

constexpr std::size_t kWholeName = 16;

EntryNameSortKey MakeEntryNameSortKey(TextRange name, std::uint32_t index) {
  unsigned char bytes[kWholeName] = {};
  const std::size_t n = std::min(name.size(), kWholeName);
  const auto* p = reinterpret_cast<const unsigned char*>(name.begin());
  for (std::size_t i = 0; i < n; ++i) bytes[i] = AsciiLower(p[i]);
  std::uint64_t high = 0, low = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    high = (high << 8) | bytes[i];
    low = (low << 8) | bytes[i + 8];
  }
  const auto length = static_cast<std::uint32_t>(std::min(name.size(), kWholeName + 1));
  return EntryNameSortKey{high, low, index, length};
}

// Stable by name. The order is found on the keys and then applied in place, cycle by cycle: each
// entry moves about once and no second list is made.
void SortEntriesByName(std::vector<FileListEntry>& entries) {
  std::vector<EntryNameSortKey> keys;
  keys.reserve(entries.size());
  for (std::uint32_t i = 0; i < entries.size(); ++i) keys.push_back(MakeEntryNameSortKey(entries[i].fileName.Range_(), i));
  std::sort(keys.begin(), keys.end(), [&entries](const EntryNameSortKey& a, const EntryNameSortKey& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    // Equal prefixes. Names of up to 16 bytes are whole in their keys (any bytes past the shorter
    // one are zero): the shorter comes first. Longer names are compared in full.
    if (a.length <= kWholeName && b.length <= kWholeName) {
      if (a.length != b.length) return a.length < b.length;
    } else if (const int c = CompareEntryNames(entries[a.index].fileName.Range_(), entries[b.index].fileName.Range_())) {
      return c < 0;
    }
    return a.index < b.index;
  });
  // Position j takes the entry at keys[j].index. Each cycle of that order is listed first (only
  // the keys are touched), then walked with the entries a few steps ahead already asked for: they
  // lie anywhere in the list. A placed position is marked by keys[j].index == j.
  constexpr std::size_t kAhead = 6;
  std::vector<std::uint32_t> cycle;
  for (std::uint32_t start = 0; start < keys.size(); ++start) {
    if (keys[start].index == start) continue;
    cycle.clear();
    std::uint32_t j = start;
    do {
      cycle.push_back(j);
      const std::uint32_t from = keys[j].index;
      keys[j].index = j;
      j = from;
    } while (j != start);
    FileListEntry held = std::move(entries[start]);
    const std::size_t last = cycle.size() - 1;
    for (std::size_t k = 0; k < last; ++k) {
      if (k + kAhead <= last) {
        const char* ahead = reinterpret_cast<const char*>(&entries[cycle[k + kAhead]]);
        for (std::size_t line = 0; line < sizeof(FileListEntry); line += 64) __builtin_prefetch(ahead + line);
        __builtin_prefetch(ahead + sizeof(FileListEntry) - 1);
      }
      entries[cycle[k]] = std::move(entries[cycle[k + 1]]);
    }
    entries[cycle[last]] = std::move(held);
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
