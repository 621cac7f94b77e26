#pragma once

#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/DateTime.h"
#include "foundation/Exception.h"
#include "foundation/Version.h"
#include "signing/Digests.h"
#include "text/AutoUString.h"

class FileLocation;

// How the agent's form of a file derives from the file (kind 0, 1 or 2; key and IV for kind 2).
struct FileTransform {
  std::uint32_t kind = 0;
  std::vector<unsigned char> key;
  std::vector<unsigned char> iv;
};

class InvalidSTDFileTransform : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};

// Checks an "agent-transform" descriptor; raises InvalidSTDFileTransform.
FileTransform ReadFileTransform(TextRange bytes);

// A text of a file-list entry in exactly its own bytes; lists of a million entries keep no spare room.
// Texts of up to 12 bytes (types, most short names) live in the object itself, which keeps its
// 16 bytes: the bytes share room with the pointer a longer text needs.
class EntryText {
 public:
  EntryText() = default;
  EntryText(const EntryText& other) { Assign(other.Range_()); }
  EntryText(EntryText&& other) noexcept : size_(other.size_) {
    std::memcpy(room_, other.room_, sizeof room_);
    other.size_ = 0;
  }
  ~EntryText() { Clear(); }
  EntryText& operator=(const EntryText& other) {
    if (this != &other) Assign(other.Range_());
    return *this;
  }
  EntryText& operator=(EntryText&& other) noexcept {
    if (this != &other) {
      Clear();
      std::memcpy(room_, other.room_, sizeof room_);
      size_ = other.size_;
      other.size_ = 0;
    }
    return *this;
  }
  EntryText& operator=(const AutoUString<UTF8>& text) {
    Assign(text.Range_());
    return *this;
  }

  void Assign(TextRange text);
  void Clear() noexcept {
    if (size_ > kInlineBytes) delete[] Heap();
    size_ = 0;
  }
  TextRange Range_() const {
    const char* bytes = size_ > kInlineBytes ? Heap() : room_;
    return TextRange(bytes, bytes + size_);
  }
  bool IsEmpty() const { return size_ == 0; }
  std::string Str() const { return Range_().Str(); }

 private:
  static constexpr std::uint32_t kInlineBytes = 12;

  char* Heap() const {
    char* bytes = nullptr;
    std::memcpy(&bytes, room_, sizeof bytes);
    return bytes;
  }

  char room_[kInlineBytes] = {};
  std::uint32_t size_ = 0;
};
static_assert(sizeof(EntryText) == 16);

// An entry's digests, read like a vector of OpenSSLHashValue but kept in one allocation of exactly
// their bytes: a value holds room for 64 bytes, where a SHA-1 needs 20 and a SHA-256 32, and a
// list of a million entries would carry the difference for every one. Each value is rebuilt on
// access. The element names follow std::vector so that code written for one reads the other.
class EntryDigests {
 public:
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = OpenSSLHashValue;
    using difference_type = std::ptrdiff_t;
    using reference = OpenSSLHashValue;
    using pointer = void;
    Iterator() = default;
    OpenSSLHashValue operator*() const;
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }

   private:
    friend class EntryDigests;
    explicit Iterator(const unsigned char* at) : at_(at) {}
    const unsigned char* at_ = nullptr;
  };

  EntryDigests() = default;
  EntryDigests(const EntryDigests& other) { CopyFrom(other); }
  EntryDigests(EntryDigests&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  ~EntryDigests() { clear(); }
  EntryDigests& operator=(const EntryDigests& other) {
    if (this != &other) CopyFrom(other);
    return *this;
  }
  EntryDigests& operator=(EntryDigests&& other) noexcept {
    if (this != &other) {
      clear();
      block_ = other.block_;
      other.block_ = nullptr;
    }
    return *this;
  }
  EntryDigests& operator=(const std::vector<OpenSSLHashValue>& values) {
    Assign(values.data(), values.size());
    return *this;
  }

  void Assign(const OpenSSLHashValue* values, std::size_t count);
  void push_back(const OpenSSLHashValue& value);
  template <class... Args>
  void emplace_back(Args&&... args) {
    push_back(OpenSSLHashValue(std::forward<Args>(args)...));
  }
  void clear() noexcept;

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Both raise std::out_of_range past the last value.
  OpenSSLHashValue operator[](std::size_t index) const { return at(index); }
  OpenSSLHashValue at(std::size_t index) const;
  Iterator begin() const;
  Iterator end() const;

 private:
  void CopyFrom(const EntryDigests& other);

  // A header of two 32-bit words (the count of values, the bytes after the header), then per
  // value its algorithm (32 bits), its length (one byte) and its bytes. Null when empty.
  unsigned char* block_ = nullptr;
};

// What only some entries carry: the agent's form of the file, or its encrypted data.
struct FileListEntryExtras {
  std::vector<unsigned char> encryptedData;
  std::uint64_t agentSize = 0;
  std::vector<OpenSSLHashValue> agentHashes;
  FileTransform agentTransform;
};

// One entry of a file list.
struct FileListEntry {
  FileListEntry() = default;
  FileListEntry(const FileListEntry& other) { *this = other; }
  FileListEntry(FileListEntry&&) noexcept = default;
  FileListEntry& operator=(const FileListEntry& other);
  FileListEntry& operator=(FileListEntry&&) noexcept = default;

  // The extras, made on first use.
  FileListEntryExtras& Extras();
  // Null for an entry without any.
  const FileListEntryExtras* FindExtras() const { return extras.get(); }

  EntryText type;
  EntryText path;  // NONCLIENTFILEPATH only: the name up to and including its last separator
  EntryText haUrlName;
  EntryText fileName;
  std::int64_t modified = 0;
  EntryText url;
  std::uint64_t size = 0;
  EntryDigests hashes;
  PackedManyVersion creationVersions;
  PackedManyVersion modificationVersions;
  std::unique_ptr<FileListEntryExtras> extras;
};

// Splits an entry's name into fileName and path. A last component that is empty or longer than 256
// bytes gives an empty fileName; "." and ".." raise IllegalFileNameReserved, forbidden characters
// IllegalFileName. The path of a NONCLIENTFILEPATH entry is checked component by component.
void SetEntryName(FileListEntry& entry, TextRange name);

// A relative folder path from outside ("a/b/" or "a\b\"): every component must be a plain name, not
// empty, "." or "..", and the path must not be absolute or start with a drive. Raises IllegalFileName
// or IllegalFileNameReserved.
void ValidateFileListPath(TextRange path);

class FileListEntryReceiver {
 public:
  virtual ~FileListEntryReceiver() = default;
  virtual void AddEntry(const FileListEntry& entry) = 0;
  // The same for an entry the caller gives up, so large lists move rather than copy.
  virtual void TakeEntry(FileListEntry&& entry) { AddEntry(entry); }
};

// The headers of one file list as a reader collects them.
struct FileListParseRecord {
  static constexpr std::size_t kBufferSize = 256;

  std::uint32_t version = 0;
  std::string fullSiteUrl;  // raw bytes, cut at 256
  std::uint64_t fullSiteUrlSize = 0;
  AutoUString<UTF8> relevantWhen;
  std::string siteDiffBaseUrl;
  std::string siteDiffList;
  std::uint32_t uniqueId = 0;
  ManyVersion sourceVersions;
  DateTime actionSiteEpoch;
  bool actionSiteEpochParsed = false;
  AutoUString<UTF8> actionSiteEpochText;
  AutoUString<UTF8> siteDisplayName;
  std::uint32_t archiveSource = 0;
  AutoUString<UTF8> appDir;
  std::map<std::string, std::string> extraHeaders;

  void Init() { *this = FileListParseRecord(); }
  void Reset() { Init(); }
  void Assign(const FileListParseRecord& other) {
    if (this != &other) *this = other;
  }

  // Empty when absent or when the value filled the whole buffer.
  TextRange FullSiteUrl() const;
  TextRange SiteDiffBaseUrl() const;
  TextRange SiteDiffList() const { return ViewRange(siteDiffList); }
  // The difference archive that brings a site from knownVersion to version; empty when none.
  AutoUString<UTF8> DiffUrl(std::uint32_t knownVersion) const;
  // Parses "actionsiteepoch" on first use; false when there is none. A bad text raises.
  bool ParseActionSiteEpoch();
  const DateTime& ActionSiteEpoch() const { return actionSiteEpoch; }
};

class FileListReceiver : public FileListEntryReceiver {
 public:
  virtual void BeginFileList(const FileListParseRecord& record) = 0;
  virtual void EndFileList() = 0;
  // Takes a whole run of entries at once, after BeginFileList, leaving `entries` empty; false when
  // the receiver takes them only one by one.
  virtual bool TakeEntries(std::vector<FileListEntry>&) { return false; }
};

// The list a caller keeps: the accepted entries and the header values.
class STDFileList : public FileListEntryReceiver {
 public:
  class EntryObserver {
   public:
    virtual ~EntryObserver() = default;
    virtual void EntryAdded() = 0;
  };

  explicit STDFileList(bool clientFilesOnly = false, EntryObserver* observer = nullptr)
      : acceptNonClientFiles_(!clientFilesOnly), entryObserver_(observer) {}

  void AddEntry(const FileListEntry& entry) override;
  void TakeEntry(FileListEntry&& entry) override;
  // Adds every entry it keeps, moving them; a list without entries takes the vector itself, so a
  // large list is never held twice. Always true.
  bool TakeEntries(std::vector<FileListEntry>& entries);
  void Reset();
  bool AcceptsNonClientFiles() const { return acceptNonClientFiles_; }
  // Takes over the entries and headers of a list read with the same acceptance rule.
  void AdoptFrom(STDFileList& other);
  void AssignHeaders(FileListParseRecord& record, std::uint32_t knownVersion);

  std::size_t Count() const { return entries_.size(); }
  const FileListEntry& EntryAt(std::size_t index) const { return entries_.at(index); }
  const std::vector<FileListEntry>& Entries() const { return entries_; }

  std::uint32_t Version() const { return version_; }
  const ManyVersion& SourceVersions() const { return sourceVersions_; }
  TextRange FullSiteUrl() const { return fullSiteUrl_.Range_(); }
  TextRange DiffUrl() const { return diffUrl_.Range_(); }
  std::uint64_t FullSiteUrlSize() const { return fullSiteUrlSize_; }
  TextRange RelevantWhen() const { return relevantWhen_.Range_(); }
  std::uint32_t UniqueId() const { return uniqueId_; }
  const DateTime& ActionSiteEpoch() const { return actionSiteEpoch_; }
  bool HasActionSiteEpoch() const { return hasActionSiteEpoch_; }
  TextRange SiteDisplayName() const { return siteDisplayName_.Range_(); }
  std::uint32_t ArchiveSource() const { return archiveSource_; }
  TextRange AppDir() const { return appDir_.Range_(); }

 private:
  std::vector<FileListEntry> entries_;
  std::uint32_t version_ = 0;
  ManyVersion sourceVersions_;
  AutoUString<UTF8> fullSiteUrl_;
  AutoUString<UTF8> diffUrl_;
  std::uint64_t fullSiteUrlSize_ = 0;
  AutoUString<UTF8> relevantWhen_;
  std::uint32_t uniqueId_ = 0;
  DateTime actionSiteEpoch_;
  bool hasActionSiteEpoch_ = false;
  bool acceptNonClientFiles_;
  AutoUString<UTF8> siteDisplayName_;
  std::uint32_t archiveSource_ = 0;
  AutoUString<UTF8> appDir_;
  EntryObserver* entryObserver_;
};

// A cursor over a list, valid while its index is below the count.
struct FileListCursor {
  std::size_t index = 0;
  const STDFileList* list = nullptr;
  bool IsValid() const { return list && index < list->Count(); }
  const FileListEntry& Entry() const { return list->EntryAt(index); }
};

// Fills an STDFileList from reader events.
class STDFileListMaker : public FileListReceiver {
 public:
  STDFileListMaker(std::uint32_t knownVersion, STDFileList& target, FileListParseRecord* headersCopy = nullptr)
      : knownVersion_(knownVersion), target_(&target), headersCopy_(headersCopy) {}
  void AddEntry(const FileListEntry& entry) override { target_->AddEntry(entry); }
  void TakeEntry(FileListEntry&& entry) override { target_->TakeEntry(std::move(entry)); }
  bool TakeEntries(std::vector<FileListEntry>& entries) override { return target_->TakeEntries(entries); }
  void BeginFileList(const FileListParseRecord& record) override;
  void EndFileList() override {}

 private:
  std::uint32_t knownVersion_;
  STDFileList* target_;
  FileListParseRecord* headersCopy_;
};
