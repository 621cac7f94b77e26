#pragma once

#include <cstdint>

#include "foundation/GrowableBlockArray.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class FileLocation;

// One file that a download job fetches: where from, under which name, how large and with which
// digest. Built from the raw arguments of download commands, which it normalises.
class DownloadSpec {
 public:
  DownloadSpec() = default;
  DownloadSpec(TextRange url, TextRange sizeArgument, TextRange hashArgument, TextRange name, bool pending,
               bool byOrdinal, std::uint32_t ordinal, bool excluded);

  // The name of the fetched file inside its job folder: the ordinal, or "__d{alg}_{hash}". The name
  // comes from content, so it reaches the file system only through a validating join.
  AutoUString<UTF8> CacheBaseName() const;
  // The work file inside a job folder. The name must be one valid file-name component (a digest
  // value from content may hold anything), else IllegalFileName or IllegalFileNameReserved.
  FileLocation WorkFileIn(const FileLocation& jobFolder) const;
  // The wildcard that finds a file of this record already present in a job folder.
  AutoUString<UTF8> CacheFilePattern() const;
  // The given name, else the last component of the URL. Not validated here: callers join it with
  // JoinValidated.
  AutoUString<UTF8> FileName() const;
  // False for an empty size ("size:null" included); otherwise whether the size text is a number.
  bool ParsedSize(std::uint64_t& size) const;

  AutoUString<UTF8> name;
  AutoUString<UTF8> sizeText;
  AutoUString<UTF8> url;
  AutoUString<UTF8> hashValue;
  AutoUString<UTF8> hashAlgorithm;
  std::uint8_t pending = 0;
  std::uint8_t excluded = 0;
  std::uint8_t reserved1 = 0;
  std::uint8_t byOrdinal = 0;
  std::uint8_t reserved2 = 0;
  std::uint32_t ordinal = 0;
};

// The work-file name of values that are not held in a record.
AutoUString<UTF8> WorkFileName(bool byOrdinal, std::uint32_t ordinal, TextRange hashAlgorithm, TextRange hashValue);

// The same, for values that are not held in a record.
FileLocation WorkFileLocation(const FileLocation& jobFolder, bool byOrdinal, std::uint32_t ordinal,
                              TextRange hashAlgorithm, TextRange hashValue);

// Normalises a size argument ("size:" prefix, "null", case, blanks) into `normalised`; true when it
// is a decimal unsigned 64-bit number, which goes to `value` (0 otherwise).
bool ParseSizeArgument(TextRange argument, AutoUString<UTF8>& normalised, std::uint64_t& value);
// Splits "algorithm:value" into lower-case parts; a value of "null" becomes empty. True when both
// parts are present.
bool ParseHashArgument(TextRange argument, AutoUString<UTF8>& algorithm, AutoUString<UTF8>& value);

// The ordered downloads of one job. Records never move once added, so a reference from At stays
// valid while more records are added.
class DownloadSpecList {
 public:
  DownloadSpecList();
  DownloadSpecList(const DownloadSpecList& other);
  DownloadSpecList& operator=(const DownloadSpecList& other);
  ~DownloadSpecList();

  DownloadSpec& Add(TextRange url, TextRange sizeArgument, TextRange hashArgument);
  DownloadSpec& AddNamed(TextRange url, TextRange sizeArgument, TextRange hashArgument, TextRange name, bool pending,
                         bool excluded);
  // Numbers the record with the list's next ordinal.
  DownloadSpec& AddNumbered(TextRange url, TextRange sizeArgument, TextRange hashArgument, TextRange name, bool pending,
                            bool excluded);

  // Whether a record at `index` or after it is pending.
  bool FindNextPending(std::uint32_t index) const;
  std::uint32_t Count() const { return records_.Count(); }
  // The index must lie below Count.
  DownloadSpec& At(std::uint32_t index) { return *static_cast<DownloadSpec*>(records_.At(index)); }
  const DownloadSpec& At(std::uint32_t index) const { return *static_cast<const DownloadSpec*>(records_.At(index)); }
  void Clear();

  std::uint8_t complete = 0;
  std::uint32_t ordinalCounter = 0;

 private:
  DownloadSpec& Append(DownloadSpec&& record);

  static constexpr std::uint32_t kFirstBlockRecords = 2;
  alignas(DownloadSpec) unsigned char firstBlock_[sizeof(DownloadSpec) * kFirstBlockRecords];
  GrowableBlockArray records_;  // declared after its first block, so it is destroyed before it
};
