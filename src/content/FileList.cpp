/*
 * Reads and keeps file lists. Helpers decode an agent-transform descriptor and split and validate
 * entry names. EntryText and EntryDigests pack each entry's texts and digests into exactly their
 * bytes. STDFileListMaker forwards reader events to an STDFileList: BeginFileList resets the
 * target and copies the headers, then entries arrive one at a time or as a batch through
 * TakeEntries. KeepsEntry filters every entry, and the observer hears once for each entry kept.
 */
#include "content/FileList.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "foundation/TimeExpression.h"
#include "platform/FileErrors.h"
#include "platform/FileLocation.h"
#include "platform/Logging.h"

namespace {

// A longer last component gives an empty fileName, which KeepsEntry then drops.
constexpr std::size_t kMaxEntryNameBytes = 256;

// Both separator kinds count on every platform.
bool IsListSeparator(char c) { return c == '/' || c == '\\'; }

DateTime EpochOfNoZone() { return DateTime(0, TimeZoneOffset()); }

}  // namespace

// Byte 0 is a version and must be 0; byte 1 is the type. Types 0 and 1 carry nothing more. Type 2
// needs 48 more bytes: a 32-byte key, then a 16-byte IV, and any extra bytes are ignored.
FileTransform ReadFileTransform(TextRange bytes) {
  if (bytes.empty() || bytes[0] != 0)
    throw InvalidSTDFileTransform(LiteralRange("Invalid agent-transform (incompatible version)"));
  if (bytes.size() < 2) throw InvalidSTDFileTransform(LiteralRange("Invalid agent-transform (type is missing)"));
  FileTransform t;
  const auto type = static_cast<unsigned char>(bytes[1]);
  if (type == 0 || type == 1) {
    t.kind = type;
    return t;
  }
  if (type != 2) throw InvalidSTDFileTransform(LiteralRange("Invalid agent-transform (unknown type)"));
  constexpr std::size_t kKey = 32, kIv = 16;  // AES-256-CBC
  // `bytes` has at least 2 bytes here, so the subtraction cannot wrap.
  if (bytes.size() - 2 < kKey + kIv)
    throw InvalidSTDFileTransform(LiteralRange("Invalid agent-transform (encryption key size is too short)"));
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.begin()) + 2;
  t.kind = 2;
  t.key.assign(p, p + kKey);
  t.iv.assign(p + kKey, p + kKey + kIv);
  return t;
}

// Example: "a/b/" passes, because the loop ends at the trailing separator. "a//b", "/a" and "c:x"
// raise.
void ValidateFileListPath(TextRange path) {
  const std::string_view v = path.View();
  if (!v.empty() && IsListSeparator(v[0])) throw IllegalFileName();
  if (v.size() >= 2 && v[1] == ':') throw IllegalFileName();  // a drive
  std::size_t start = 0;
  while (start < v.size()) {
    std::size_t end = start;
    while (end < v.size() && !IsListSeparator(v[end])) ++end;
    const TextRange component(v.data() + start, v.data() + end);
    if (component.empty()) throw IllegalFileName();
    ValidateFileName(component);  // "." and ".." and forbidden characters raise
    start = end + 1;
  }
}

// Example: "dir/sub/f.txt" gives base "f.txt" and folder "dir/sub/". The folder is kept, after
// validation, only for NONCLIENTFILEPATH and is dropped for other types, so `type` must be set
// before this call.
void SetEntryName(FileListEntry& entry, TextRange name) {
  const std::string_view v = name.View();
  std::size_t last = v.size();
  while (last > 0 && !IsListSeparator(v[last - 1])) --last;
  const TextRange base(v.data() + last, v.data() + v.size());
  entry.path.Clear();
  if (Equals(entry.type.Range_(), LiteralRange("NONCLIENTFILEPATH")) && last > 0) {
    const TextRange folder(v.data(), v.data() + last);
    ValidateFileListPath(folder);
    entry.path.Assign(folder);
  }
  if (base.empty() || base.size() > kMaxEntryNameBytes) {
    entry.fileName.Clear();
    return;
  }
  entry.fileName = ValidateFileName(base);
}

// A value of 256 bytes or more is taken as cut off and reported as empty.
TextRange FileListParseRecord::FullSiteUrl() const {
  return fullSiteUrl.size() >= kBufferSize ? TextRange() : ViewRange(fullSiteUrl);
}

TextRange FileListParseRecord::SiteDiffBaseUrl() const {
  return siteDiffBaseUrl.size() >= kBufferSize ? TextRange() : ViewRange(siteDiffBaseUrl);
}

AutoUString<UTF8> FileListParseRecord::DiffUrl(std::uint32_t knownVersion) const {
  const TextRange base = SiteDiffBaseUrl();
  // Example: version 10 and knownVersion 7 give d = 3. siteDiffList must hold at least 3
  // characters with '1' at index 2, and the url is the base followed by "7".
  if (base.empty() || knownVersion == 0 || version == 0 || knownVersion >= version) return AutoUString<UTF8>();
  const std::uint32_t d = version - knownVersion;
  if (siteDiffList.size() < d || siteDiffList[d - 1] != '1') return AutoUString<UTF8>();
  AutoUString<UTF8> url(base);
  url.Append(ViewRange(std::to_string(knownVersion)));
  return url;
}

// The parse is cached. If ParseTimeText raises, the flag stays false and the next call parses
// again.
bool FileListParseRecord::ParseActionSiteEpoch() {
  if (actionSiteEpochParsed) return true;
  if (actionSiteEpochText.IsEmpty()) return false;
  actionSiteEpoch = ParseTimeText(actionSiteEpochText);
  actionSiteEpochParsed = true;
  return true;
}

void EntryText::Assign(TextRange text) {
  const auto size = static_cast<std::uint32_t>(text.size());
  if (size <= kInlineBytes) {
    // The text is copied out before Clear, because it may point into this object's inline or heap
    // bytes. 12 bytes stay inline; 13 bytes go to the heap.
    char copy[kInlineBytes];  // the text may be this object's own
    if (size) std::memcpy(copy, text.begin(), size);
    Clear();
    if (size) std::memcpy(room_, copy, size);
  } else {
    char* bytes = new char[size];
    std::memcpy(bytes, text.begin(), size);
    Clear();
    // The heap pointer is stored in `room_` as raw bytes.
    std::memcpy(room_, &bytes, sizeof bytes);
  }
  size_ = size;
}

namespace {

constexpr std::size_t kDigestHeader = 8;
constexpr std::size_t kDigestValueHead = 5;  // algorithm and length

// memcpy reads words at any alignment, since the packed value heads sit at arbitrary offsets.
std::uint32_t DigestWord(const unsigned char* at) {
  std::uint32_t word = 0;
  std::memcpy(&word, at, sizeof word);
  return word;
}

void PutDigestWord(unsigned char* at, std::uint32_t word) { std::memcpy(at, &word, sizeof word); }

}  // namespace

OpenSSLHashValue EntryDigests::Iterator::operator*() const {
  const auto algorithm = static_cast<int>(DigestWord(at_));
  // Algorithm 0 marks a value without an algorithm, which comes back as a default value and drops
  // the bytes.
  if (algorithm == 0) return OpenSSLHashValue();
  const char* bytes = reinterpret_cast<const char*>(at_ + kDigestValueHead);
  return OpenSSLHashValue(TextRange(bytes, bytes + at_[4]), algorithm);
}

EntryDigests::Iterator& EntryDigests::Iterator::operator++() {
  at_ += kDigestValueHead + at_[4];
  return *this;
}

void EntryDigests::Assign(const OpenSSLHashValue* values, std::size_t count) {
  if (count == 0) {
    clear();
    return;
  }
  // The new block is built in full before the old one is freed. Example: a SHA-1 and a SHA-256
  // give a payload of 25 + 37 = 62 bytes, so the block is 70 bytes.
  std::size_t payload = 0;
  for (std::size_t i = 0; i < count; ++i) payload += kDigestValueHead + values[i].Length();
  auto* block = new unsigned char[kDigestHeader + payload];
  PutDigestWord(block, static_cast<std::uint32_t>(count));
  PutDigestWord(block + 4, static_cast<std::uint32_t>(payload));
  unsigned char* at = block + kDigestHeader;
  for (std::size_t i = 0; i < count; ++i) {
    const OpenSSLHashValue& value = values[i];
    PutDigestWord(at, static_cast<std::uint32_t>(value.HasAlgorithm() ? value.Algorithm() : 0));
    const TextRange bytes = value.Bytes();  // at most 64
    // The length must fit in one byte.
    at[4] = static_cast<unsigned char>(bytes.size());
    if (!bytes.empty()) std::memcpy(at + kDigestValueHead, bytes.begin(), bytes.size());
    at += kDigestValueHead + bytes.size();
  }
  clear();
  block_ = block;
}

void EntryDigests::push_back(const OpenSSLHashValue& value) {
  // Each call copies every value and rebuilds the block.
  std::vector<OpenSSLHashValue> values(begin(), end());
  values.push_back(value);
  Assign(values.data(), values.size());
}

void EntryDigests::clear() noexcept {
  delete[] block_;
  block_ = nullptr;
}

std::size_t EntryDigests::size() const { return block_ ? DigestWord(block_) : 0; }

OpenSSLHashValue EntryDigests::at(std::size_t index) const {
  if (index >= size()) throw std::out_of_range("EntryDigests::at");
  Iterator it = begin();
  // Values vary in length, so reaching an index walks from the start.
  for (; index > 0; --index) ++it;
  return *it;
}

EntryDigests::Iterator EntryDigests::begin() const {
  return Iterator(block_ ? block_ + kDigestHeader : nullptr);
}

EntryDigests::Iterator EntryDigests::end() const {
  // With no block, begin and end are both null, so a loop over an empty set runs zero times.
  return Iterator(block_ ? block_ + kDigestHeader + DigestWord(block_ + 4) : nullptr);
}

void EntryDigests::CopyFrom(const EntryDigests& other) {
  if (!other.block_) {
    clear();
    return;
  }
  const std::size_t bytes = kDigestHeader + DigestWord(other.block_ + 4);
  auto* block = new unsigned char[bytes];
  std::memcpy(block, other.block_, bytes);
  clear();
  block_ = block;
}

FileListEntry& FileListEntry::operator=(const FileListEntry& other) {
  if (this == &other) return *this;
  type = other.type;
  path = other.path;
  haUrlName = other.haUrlName;
  fileName = other.fileName;
  modified = other.modified;
  url = other.url;
  size = other.size;
  hashes = other.hashes;
  creationVersions = other.creationVersions;
  modificationVersions = other.modificationVersions;
  // Extras are deep-copied, so two entries never share one.
  extras = other.extras ? std::make_unique<FileListEntryExtras>(*other.extras) : nullptr;
  return *this;
}

FileListEntryExtras& FileListEntry::Extras() {
  if (!extras) extras = std::make_unique<FileListEntryExtras>();
  return *extras;
}

namespace {

// Whether the list keeps the entry; an entry without a name is dropped and said so.
bool KeepsEntry(const FileListEntry& entry, bool acceptNonClientFiles) {
  const TextRange type = entry.type.Range_();
  const bool client = Equals(type, LiteralRange("FILE"));
  const bool nonClient =
      Equals(type, LiteralRange("NONCLIENTFILE")) || Equals(type, LiteralRange("NONCLIENTFILEPATH"));
  // FILE is always kept. NONCLIENTFILE and NONCLIENTFILEPATH are kept only when accepted, and
  // other types are dropped without a log line.
  if (!client && !(acceptNonClientFiles && nonClient)) return false;
  if (entry.fileName.IsEmpty()) {
    // Nothing could be stored under an empty name; the entry is left out and said so.
    if (IsLogLevelEnabled(LiteralRange("debug")))
      LogStatement(LiteralRange("debug")) << LiteralRange("File list entry without a file name dropped: ")
                                          << entry.url.Range_();
    return false;
  }
  return true;
}

}  // namespace

void STDFileList::AddEntry(const FileListEntry& entry) {
  if (!KeepsEntry(entry, acceptNonClientFiles_)) return;
  entries_.push_back(entry);
  if (entryObserver_) entryObserver_->EntryAdded();
}

void STDFileList::TakeEntry(FileListEntry&& entry) {
  if (!KeepsEntry(entry, acceptNonClientFiles_)) return;
  entries_.push_back(std::move(entry));
  if (entryObserver_) entryObserver_->EntryAdded();
}

bool STDFileList::TakeEntries(std::vector<FileListEntry>& entries) {
  // A list that already holds entries takes the new ones one by one. An empty list filters the
  // vector in place and swaps it in.
  if (!entries_.empty()) {
    for (FileListEntry& entry : entries) TakeEntry(std::move(entry));
    entries.clear();
    return true;
  }
  // remove_if keeps the order and asks about each entry once, in order, as AddEntry would.
  const auto kept = std::remove_if(entries.begin(), entries.end(), [this](const FileListEntry& entry) {
    return !KeepsEntry(entry, acceptNonClientFiles_);
  });
  entries.erase(kept, entries.end());
  entries_.swap(entries);
  entries.clear();
  // The observer is told once for each kept entry, as if each had been added singly.
  if (entryObserver_)
    for (std::size_t i = 0; i < entries_.size(); ++i) entryObserver_->EntryAdded();
  return true;
}

// uniqueId_, archiveSource_, the acceptance rule and the observer are left as they are.
// AssignHeaders sets the first two right after its call here.
void STDFileList::Reset() {
  entries_.clear();
  version_ = 0;
  sourceVersions_ = ManyVersion();
  fullSiteUrl_.Clear();
  diffUrl_.Clear();
  fullSiteUrlSize_ = 0;
  relevantWhen_.Clear();
  actionSiteEpoch_ = EpochOfNoZone();
  hasActionSiteEpoch_ = false;
  siteDisplayName_.Clear();
  appDir_.Clear();
}

void STDFileList::AdoptFrom(STDFileList& other) {
  EntryObserver* observer = entryObserver_;
  const bool accept = acceptNonClientFiles_;
  *this = std::move(other);
  entryObserver_ = observer;
  acceptNonClientFiles_ = accept;
  if (entryObserver_)
    for (std::size_t i = 0; i < entries_.size(); ++i) entryObserver_->EntryAdded();
}

void STDFileList::AssignHeaders(FileListParseRecord& record, std::uint32_t knownVersion) {
  // Reset comes first so the headers of an earlier list do not linger. `record` is non-const
  // because ParseActionSiteEpoch caches its result.
  Reset();
  fullSiteUrl_.Assign(record.FullSiteUrl());
  fullSiteUrlSize_ = record.fullSiteUrlSize;
  relevantWhen_ = record.relevantWhen;
  version_ = record.version;
  sourceVersions_ = record.sourceVersions;
  diffUrl_ = record.DiffUrl(knownVersion);
  uniqueId_ = record.uniqueId;
  archiveSource_ = record.archiveSource;
  appDir_ = record.appDir;
  if (record.ParseActionSiteEpoch()) {
    actionSiteEpoch_ = record.ActionSiteEpoch();
    hasActionSiteEpoch_ = true;
  }
  siteDisplayName_ = record.siteDisplayName;
}

void STDFileListMaker::BeginFileList(const FileListParseRecord& record) {
  // The copy is needed because AssignHeaders takes a non-const record. `headersCopy_` receives the
  // record as given, with no parsed epoch.
  FileListParseRecord copy(record);
  if (headersCopy_) headersCopy_->Assign(record);
  target_->AssignHeaders(copy, knownVersion_);
}
