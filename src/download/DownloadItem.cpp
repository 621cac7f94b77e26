/*
 * Normalises the raw size and digest arguments of download commands into DownloadSpec records, and
 * derives each record's work-file name, cache pattern and visible file name from them. The
 * constructor runs ParseSizeArgument and ParseHashArgument, so every stored size is lower-cased
 * and prefix-free, and every digest is either both parts or none. DownloadSpecList keeps a job's
 * records in order in a growable array whose first block lives inside the list. It constructs
 * records in place, destroys them on Clear, and numbers those added by AddNumbered from 1 upward.
 */
#include "download/DownloadItem.h"

#include <new>
#include <utility>

#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "platform/FileLocation.h"
#include "text/Regex.h"
#include "text/TextOperations.h"

namespace {

bool IsDownloadPathSeparator(char c) { return c == '\\' || c == '/'; }

// Returns text unchanged when it lacks the lower-case "size:" prefix, else the rest trimmed:
// "size: 12" gives "12".
TextRange AfterSizePrefix(TextRange text) {
  constexpr TextRange kPrefix = LiteralRange("size:");
  if (text.size() < kPrefix.size() || !StartsWith(text, kPrefix)) return text;
  return TrimWhitespace(text.Sub(kPrefix.size()));
}

}  // namespace

DownloadSpec::DownloadSpec(TextRange urlText, TextRange sizeArgument, TextRange hashArgument, TextRange nameText,
                           bool pendingFlag, bool byOrdinalFlag, std::uint32_t ordinalNumber, bool excludedFlag)
    : name(nameText),
      url(TrimWhitespace(urlText)),
      pending(pendingFlag ? 1 : 0),
      excluded(excludedFlag ? 1 : 0),
      byOrdinal(byOrdinalFlag ? 1 : 0),
      ordinal(ordinalNumber) {
  std::uint64_t ignored = 0;
  ParseSizeArgument(sizeArgument, sizeText, ignored);
  // A record keeps either a whole digest or none: "sha1:null" leaves both parts empty.
  if (!ParseHashArgument(hashArgument, hashAlgorithm, hashValue)) {
    hashAlgorithm.Clear();
    hashValue.Clear();
  }
}

AutoUString<UTF8> WorkFileName(bool byOrdinal, std::uint32_t ordinal, TextRange hashAlgorithm, TextRange hashValue) {
  // Ordinal records are named by the formatted ordinal alone; others by "__d", algorithm, "_" and
  // value, e.g. "__dsha1_ab12".
  if (byOrdinal) return AutoUString<UTF8>(FormatUnsigned64(ordinal, 1).Range());
  AutoUString<UTF8> result("__d");
  result.Append(hashAlgorithm);
  result.Append('_');
  result.Append(hashValue);
  return result;
}

AutoUString<UTF8> DownloadSpec::CacheBaseName() const {
  return WorkFileName(byOrdinal != 0, ordinal, hashAlgorithm.Range_(), hashValue.Range_());
}

FileLocation WorkFileLocation(const FileLocation& jobFolder, bool byOrdinal, std::uint32_t ordinal,
                              TextRange hashAlgorithm, TextRange hashValue) {
  // Checked as a single component first: the joining check alone would turn a value holding a
  // separator into a nested path instead of refusing it.
  const AutoUString<UTF8> name = ValidateFileName(WorkFileName(byOrdinal, ordinal, hashAlgorithm, hashValue).Range_());
  return JoinValidated(jobFolder, name.Range_());
}

FileLocation DownloadSpec::WorkFileIn(const FileLocation& jobFolder) const {
  return WorkFileLocation(jobFolder, byOrdinal != 0, ordinal, hashAlgorithm.Range_(), hashValue.Range_());
}

AutoUString<UTF8> DownloadSpec::CacheFilePattern() const {
  // Ordinal 3 with sha256 gives "sha256_3_*"; a digest record gives "sha256_d_" followed by its
  // value.
  if (byOrdinal) return Format2("{ha}_{o}_*", hashAlgorithm.Range_(), FormatUnsigned64(ordinal, 1).Range());
  return Format2("{ha}_d_{h}", hashAlgorithm.Range_(), hashValue.Range_());
}

AutoUString<UTF8> DownloadSpec::FileName() const {
  if (!name.IsEmpty()) return name;
  TextRange text = url.Range_();
  if (text.size() >= 2 && IsDownloadPathSeparator(text[text.size() - 1])) text = text.Sub(0, text.size() - 1);
  const char* p = text.end();
  while (p > text.begin() && !IsDownloadPathSeparator(p[-1])) --p;
  return AutoUString<UTF8>(TextRange(p, text.end()));
}

bool DownloadSpec::ParsedSize(std::uint64_t& size) const {
  size = 0;
  // sizeText was normalised at construction, so "size:null" is already empty here.
  if (sizeText.IsEmpty()) return false;
  AutoUString<UTF8> normalised;
  return ParseSizeArgument(sizeText.Range_(), normalised, size);
}

bool ParseSizeArgument(TextRange argument, AutoUString<UTF8>& normalised, std::uint64_t& value) {
  value = 0;
  // Lowered before the prefix test, so " Size:1024 " trims to "1024", returns true and sets value
  // 1024; "size:null" leaves normalised empty and returns false.
  const AutoUString<UTF8> lowered = LowerCaseUtf8(argument);
  TextRange text = TrimWhitespace(lowered.Range_());
  const TextRange afterPrefix = AfterSizePrefix(text);
  // Only a prefixed "null" means "no size"; a bare "null" stays as text and fails the number parse.
  if (afterPrefix.begin() != text.begin() && Equals(afterPrefix, LiteralRange("null")))
    text = TextRange();
  else
    text = afterPrefix;
  normalised.Assign(text);
  if (text.empty()) return false;
  std::uint64_t parsed = 0;
  // Any text that is not a whole unsigned 64-bit number fails here with value left at 0.
  if (ParseUnsigned64Code(text, parsed) != kNumeralOk) return false;
  value = parsed;
  return true;
}

bool ParseHashArgument(TextRange argument, AutoUString<UTF8>& algorithm, AutoUString<UTF8>& value) {
  algorithm.Clear();
  value.Clear();
  const char* colon = argument.begin();
  while (colon < argument.end() && *colon != ':') ++colon;
  // No colon, or nothing after the first one, is refused; a second colon in the value part is
  // refused just below.
  if (colon == argument.end() || colon + 1 == argument.end()) return false;
  const TextRange after(colon + 1, argument.end());
  if (ContainsByte(after, ':')) return false;
  algorithm = LowerCaseUtf8(TextRange(argument.begin(), colon));
  value = LowerCaseUtf8(after);
  if (Equals(value.Range_(), LiteralRange("null"))) value.Clear();
  // Both parts may already be set when this returns false: ":abc" keeps value "abc", which is why
  // the constructor clears them.
  return !algorithm.IsEmpty() && !value.IsEmpty();
}

DownloadSpecList::DownloadSpecList() {
  // The array starts with firstBlock_, room for two records inside the list itself.
  records_.Init(sizeof(DownloadSpec), firstBlock_, firstBlock_ + sizeof(firstBlock_));
}

DownloadSpecList::DownloadSpecList(const DownloadSpecList& other) : DownloadSpecList() { *this = other; }

DownloadSpecList& DownloadSpecList::operator=(const DownloadSpecList& other) {
  if (this == &other) return *this;
  // Clear resets complete and ordinalCounter, so both are copied after the records; each record is
  // copied, then moved into place.
  Clear();
  for (std::uint32_t i = 0; i < other.Count(); ++i) Append(DownloadSpec(other.At(i)));
  complete = other.complete;
  ordinalCounter = other.ordinalCounter;
  return *this;
}

DownloadSpecList::~DownloadSpecList() { Clear(); }

DownloadSpec& DownloadSpecList::Append(DownloadSpec&& record) {
  void* place = records_.Push();
  // A null slot from Push is reported as bad_alloc; otherwise the record is built in place by
  // moving.
  if (!place) throw std::bad_alloc();
  return *new (place) DownloadSpec(std::move(record));
}

DownloadSpec& DownloadSpecList::Add(TextRange url, TextRange sizeArgument, TextRange hashArgument) {
  return Append(DownloadSpec(url, sizeArgument, hashArgument, TextRange(), true, false, 0, false));
}

DownloadSpec& DownloadSpecList::AddNamed(TextRange url, TextRange sizeArgument, TextRange hashArgument, TextRange name,
                                         bool pending, bool excluded) {
  return Append(DownloadSpec(url, sizeArgument, hashArgument, name, pending, false, 0, excluded));
}

DownloadSpec& DownloadSpecList::AddNumbered(TextRange url, TextRange sizeArgument, TextRange hashArgument,
                                            TextRange name, bool pending, bool excluded) {
  // The counter advances only after Append returns, so a throwing Append leaves the numbering
  // unchanged; the first numbered record gets 1.
  DownloadSpec record(url, sizeArgument, hashArgument, name, pending, true, ordinalCounter + 1, excluded);
  DownloadSpec& added = Append(std::move(record));
  ++ordinalCounter;
  return added;
}

bool DownloadSpecList::FindNextPending(std::uint32_t index) const {
  for (std::uint32_t i = index; i < Count(); ++i) {
    if (At(i).pending) return true;
  }
  return false;
}

void DownloadSpecList::Clear() {
  // Destroys every record through ReleaseBlockElement and restarts numbering, so the next
  // AddNumbered gives 1.
  records_.Pop(records_.Count(), &ReleaseBlockElement<DownloadSpec>);
  complete = 0;
  ordinalCounter = 0;
}
