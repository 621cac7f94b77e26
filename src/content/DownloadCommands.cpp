/*
 * Collects the downloads an action script names into a DownloadSpecList. ParseDownloads stores the
 * list in `list_` before running the base parser, and the base parser calls OnCommandLine once per
 * command. A "download" or "download as" line opens `pending_`, which later "continue if" lines
 * may fill with a sha1 and a size. `pending_` is appended when the next download-type line arrives
 * or when parsing ends. "prefetch" and the prefetch-item commands are checked and appended at
 * once.
 */
#include "content/DownloadCommands.h"

#include <limits>

#include "content/ActionCommands.h"
#include "download/DownloadItem.h"
#include "foundation/Numerals.h"
#include "signing/Digests.h"
#include "text/AnsiText.h"
#include "text/TextOperations.h"

namespace {

// Only space and tab separate pairs, so any other character stays inside a key or a value.
bool IsPairBlank(char c) { return c == ' ' || c == '\t'; }

// The size test comes first so that Sub never reaches past the end of `text`.
bool StartsWithIgnoreCase(TextRange text, TextRange prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCaseAscii(text.Sub(0, prefix.size()), prefix);
}

// Works on a copy and lowers byte by byte, so a hash token is stored and checked in one case.
AutoUString<UTF8> LowerAscii(TextRange text) {
  AutoUString<UTF8> result(text);
  for (std::size_t i = 0; i < result.Length(); ++i)
    result[i] = static_cast<char>(AsciiLower(static_cast<unsigned char>(result[i])));
  return result;
}

struct MirrorKeyValue {
  TextRange key;
  TextRange value;
};

// Reads "key = value" pairs: a key ends at a blank, tab or "=", blanks may surround the "=", a value
// ends at a blank or tab. False (with `key` set) for a key without "=".
class MirrorPairReader {
 public:
  // Keeps raw pointers into `text`, which must outlive the reader.
  explicit MirrorPairReader(TextRange text) : p_(text.begin()), end_(text.end()) {}

  // Skips blanks first, so trailing blanks after the last pair count as the end.
  bool AtEnd() {
    SkipBlanks();
    return p_ >= end_;
  }

  // Example: "name = a.exe size=10" gives ("name", "a.exe"), then ("size", "10"). "=v" gives an
  // empty key with value "v". A "=" at the end of the text gives an empty value.
  bool Next(MirrorKeyValue& pair) {
    SkipBlanks();
    const char* keyBegin = p_;
    while (p_ < end_ && !IsPairBlank(*p_) && *p_ != '=') ++p_;
    pair.key = TextRange(keyBegin, p_);
    SkipBlanks();
    if (p_ >= end_ || *p_ != '=') return false;
    ++p_;
    SkipBlanks();
    const char* valueBegin = p_;
    while (p_ < end_ && !IsPairBlank(*p_)) ++p_;
    pair.value = TextRange(valueBegin, p_);
    return true;
  }

 private:
  void SkipBlanks() {
    while (p_ < end_ && IsPairBlank(*p_)) ++p_;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

// ParseHashSpec checks each offered hash against this algorithm list.
MirrorDownloadActionParser::MirrorDownloadActionParser()
    : digestAlgorithms(SupportedDigestAlgorithms::Instance().DownloadAlgorithms()) {}

void MirrorDownloadActionParser::OnParameter(TextRange, TextRange) {}

// This is the start value handed to ParseHashSpec for each line or item.
unsigned MirrorDownloadActionParser::InitialHashPreference() const {
  return preferStrongestHash_ ? std::numeric_limits<unsigned>::max() : 0u;
}

bool MirrorDownloadActionParser::ParseDownloads(TextRange script, DownloadSpecList& list, Version& version,
                                                const std::vector<AutoUString<UTF8>>* extraCommandNames,
                                                bool preferStrongestHash) {
  // `list_` must be set before ParseLines, because OnCommandLine appends through it.
  list.Clear();
  list_ = &list;
  preferStrongestHash_ = preferStrongestHash;
  pending_ = PendingItem();
  ParseLines(script, extraCommandNames, true);
  version = minimumVersion;
  // The last pending item is flushed only here. A failure other than a syntax error or out of
  // memory becomes an ActionSyntaxError that carries the final command count.
  try {
    FlushPending();
  } catch (const ActionSyntaxError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    throw ActionSyntaxError(commandCount);
  }
  // This is reached only when the final flush succeeded, so a throw leaves `complete` unset.
  list.complete = 1;
  return list.Count() > 0;
}

// An empty name passes, since plain "download" has none. Otherwise the name may use only ASCII
// letters, digits, '_', '-' and '.', and must not start with '.'. Example: "setup.exe" passes;
// ".x" and "a/b" raise DownloadNameError.
void MirrorDownloadActionParser::CheckName(TextRange name) const {
  if (name.empty()) return;
  if (name[0] == '.') throw DownloadNameError(commandCount);
  for (const char c : name.View()) {
    if (!AsciiAlnumSet(c) && c != '_' && c != '-' && c != '.') throw DownloadNameError(commandCount);
  }
}

// Accepts an empty size, "null" or "size:null", or digits with an optional "size:" prefix. The
// prefix test is case-sensitive. Example: "size:1024" parses 1024, while "size:12k" raises.
void MirrorDownloadActionParser::CheckSize(TextRange size) const {
  if (size.empty()) return;
  if (StartsWith(size, LiteralRange("size:"))) size = size.Sub(5);
  if (Equals(size, LiteralRange("null"))) return;
  std::uint64_t value = 0;
  if (ParseUnsigned64Code(size, value) != kNumeralOk) throw PrefetchCommandSyntaxError(commandCount);
}

void MirrorDownloadActionParser::CheckHashSpec(TextRange specText) const {
  unsigned position = std::numeric_limits<unsigned>::max();
  if (ParseHashSpec(digestAlgorithms, specText, true, position)) return;
  // "sha1:null" is the placeholder StartPending sets when no continue-if gave a hash.
  if (EqualsIgnoreCaseAscii(specText, LiteralRange("sha1:null"))) return;
  throw PrefetchCommandSyntaxError(commandCount);
}

// Checks only the digit count and hex digits for sha1 (40), sha256 (64) and sha512 (128). A token
// with none of these prefixes passes unchecked. Example: "sha256:ab" raises HashArgumentInvalid.
void MirrorDownloadActionParser::CheckHashToken(TextRange token) const {
  struct Prefix {
    TextRange text;
    std::size_t digits;
  };
  static constexpr Prefix kPrefixes[] = {
      {LiteralRange("sha1:"), 40}, {LiteralRange("sha256:"), 64}, {LiteralRange("sha512:"), 128}};
  for (const Prefix& prefix : kPrefixes) {
    if (!StartsWithIgnoreCase(token, prefix.text)) continue;
    const TextRange value = token.Sub(prefix.text.size());
    if (value.size() != prefix.digits) throw HashArgumentInvalid(commandCount);
    for (const char c : value.View()) {
      if (!HexDigitSet(c)) throw HashArgumentInvalid(commandCount);
    }
    return;
  }
}

bool MirrorDownloadActionParser::OfferHash(TextRange token, unsigned& preference) {
  // `preference` is updated in place across calls, so one line's or item's offers compete with
  // each other.
  return ParseHashSpec(digestAlgorithms, token, preferStrongestHash_, preference);
}

void MirrorDownloadActionParser::AppendItem(TextRange url, TextRange size, TextRange hashSpec, TextRange name) {
  // The branch flag comes from `pending_`, which StartPending set for the current line, including
  // prefetch lines.
  list_->AddNumbered(url, size, hashSpec, name, pending_.branchActive, false);
}

void MirrorDownloadActionParser::FlushPending() {
  // An empty url means nothing is pending, for example after a prefetch line. Clearing it below
  // keeps the end-of-script flush from adding the item twice.
  if (pending_.url.IsEmpty()) return;
  CheckName(pending_.name.Range_());
  CheckSize(pending_.sizeSpec.Range_());
  CheckHashSpec(pending_.hashSpec.Range_());
  AppendItem(pending_.url.Range_(), pending_.sizeSpec.Range_(), pending_.hashSpec.Range_(), pending_.name.Range_());
  pending_.url.Clear();
}

void MirrorDownloadActionParser::StartPending() {
  pending_.name.Clear();
  // These defaults let an item with no continue-if pass CheckHashSpec and CheckSize.
  pending_.hashSpec.Assign(LiteralRange("sha1:null"));
  pending_.sizeSpec.Assign(LiteralRange("size:null"));
  pending_.url.Clear();
  pending_.hashPreference = InitialHashPreference();
  pending_.branchActive = BranchActive();
  pending_.awaitingSha1 = true;
  pending_.awaitingSize = true;
}

void MirrorDownloadActionParser::OnCommandLine(bool collectedDownload, bool) {
  if (command == ActionCommandNumber::kContinueIf) {
    // This is handled before the collectedDownload test. Continue-if lines are read only while a
    // sha1 or a size is still missing, and other commands in between do not flush.
    if (pending_.awaitingSha1 || pending_.awaitingSize) ReadContinueIf();
    return;
  }
  if (!collectedDownload) return;
  FlushPending();
  StartPending();
  switch (command) {
    case ActionCommandNumber::kDownloadAs:
      // The form is "download as <name> <url>"; any later tokens are ignored.
      pending_.name.Assign(tokenizer.NextToken());
      pending_.url.Assign(tokenizer.NextToken());
      break;
    case ActionCommandNumber::kDownload: {
      TextRange token = tokenizer.NextToken();
      while (Equals(token, LiteralRange("save")) || Equals(token, LiteralRange("open"))) token = tokenizer.NextToken();
      pending_.url.Assign(token);
      break;
    }
    case ActionCommandNumber::kPrefetch:
      ReadPrefetchLine();
      break;
    case ActionCommandNumber::kAddPrefetchItem:
      ReadAddPrefetchItems();
      break;
    case ActionCommandNumber::kAddNohashPrefetchItem:
      ReadAddNohashPrefetchItem();
      break;
    default:
      break;
  }
}

void MirrorDownloadActionParser::ReadPrefetchLine() {
  unsigned preference = InitialHashPreference();
  AutoUString<UTF8> acceptedHash;
  // Each accepted token replaces `acceptedHash` in lower case and is digit-checked. Rejected
  // tokens are skipped, so unknown extras after the url do not fail.
  const auto offer = [&](TextRange token) {
    if (!OfferHash(token, preference)) return;
    acceptedHash = LowerAscii(token);
    CheckHashToken(acceptedHash.Range_());
  };
  const TextRange name = tokenizer.NextToken();
  TextRange size = tokenizer.NextToken();
  if (StartsWithIgnoreCase(size, LiteralRange("sha1:"))) {
    offer(size);
    size = tokenizer.NextToken();
  }
  const TextRange url = tokenizer.NextToken();
  while (!tokenizer.AtEnd()) offer(tokenizer.NextToken());
  // All four parts are required, so a line where no offered hash was accepted raises.
  if (name.empty() || acceptedHash.IsEmpty() || size.empty() || url.empty())
    throw PrefetchCommandSyntaxError(commandCount);
  CheckName(name);
  CheckSize(size);
  AppendItem(url, size, acceptedHash.Range_(), name);
}

void MirrorDownloadActionParser::ReadAddPrefetchItems() {
  // Items are separated by ';', and each item is a run of key=value pairs.
  const TextRange text = TrimWhitespace(argumentText.Range_());
  for (const TextRange item : SplitList(text, LiteralRange(";"), false, true)) {
    // Resetting here lets each item choose its own hash.
    unsigned preference = InitialHashPreference();
    AutoUString<UTF8> name;
    TextRange size;
    TextRange url;
    TextRange hashAlgorithm;
    TextRange hashValue;
    MirrorPairReader pairs(item);
    while (!pairs.AtEnd()) {
      MirrorKeyValue pair;
      // A key without "=" raises. Unknown keys that OfferHash rejects are skipped without error.
      if (!pairs.Next(pair)) throw ArgumentUnrecognized(commandCount);
      if (EqualsIgnoreCaseAscii(pair.key, LiteralRange("name"))) {
        name = Utf8FromAnsi(pair.value);
      } else if (EqualsIgnoreCaseAscii(pair.key, LiteralRange("size"))) {
        size = pair.value;
      } else if (EqualsIgnoreCaseAscii(pair.key, LiteralRange("url"))) {
        url = pair.value;
      } else if (OfferHash(pair.key, preference)) {
        hashAlgorithm = pair.key;
        hashValue = pair.value;
      }
    }
    // The order of these checks decides which error a bare item reports: url first, then size,
    // then hash.
    if (url.empty()) throw URLArgumentMissing(commandCount);
    if (size.empty()) throw SizeArgumentMissing(commandCount);
    if (hashAlgorithm.empty()) throw HashArgumentMissing(commandCount);
    CheckName(name.Range_());
    std::uint64_t sizeValue = 0;
    // Unlike CheckSize, only plain digits are accepted here; "size:" and "null" raise.
    if (ParseUnsigned64Code(size, sizeValue) != kNumeralOk) throw PrefetchCommandSyntaxError(commandCount);
    // Only the key is lowered. Example: "SHA256=AB12" yields "sha256:AB12", and the value is not
    // digit-checked.
    AutoUString<UTF8> hashSpec = LowerAscii(hashAlgorithm);
    hashSpec.Append(':');
    hashSpec.Append(hashValue);
    AppendItem(url, size, hashSpec.Range_(), name.Range_());
  }
}

void MirrorDownloadActionParser::ReadAddNohashPrefetchItem() {
  const TextRange text = TrimWhitespace(argumentText.Range_());
  // An empty argument reports a missing url before any pair is read.
  if (text.empty()) throw URLArgumentMissing(commandCount);
  TextRange name;
  TextRange size;
  TextRange url;
  MirrorPairReader pairs(text);
  while (!pairs.AtEnd()) {
    MirrorKeyValue pair;
    if (!pairs.Next(pair)) throw ArgumentUnrecognized(commandCount);
    // Any digest name as a key raises HashArgumentNotAllowed. Every other unknown key raises,
    // unlike in ReadAddPrefetchItems.
    if (EqualsIgnoreCaseAscii(pair.key, LiteralRange("name")))
      name = pair.value;
    else if (EqualsIgnoreCaseAscii(pair.key, LiteralRange("size")))
      size = pair.value;
    else if (EqualsIgnoreCaseAscii(pair.key, LiteralRange("url")))
      url = pair.value;
    else if (IsKnownDigestName(pair.key))
      throw HashArgumentNotAllowed(commandCount);
    else
      throw ArgumentUnrecognized(commandCount);
  }
  if (url.empty()) throw URLArgumentMissing(commandCount);
  CheckName(name);
  // CheckSize accepts an empty size, so size is optional here. The name is used as written, with
  // no ANSI conversion.
  CheckSize(size);
  AppendItem(url, size, TextRange(), name);
}

// Looks for "sha1" or "size", then "=", "is" or "equals", then a value. Example tokens: "(size",
// "of", "it", "=", "1024)" give "size:1024". The words between the keyword and "=" leave the
// clause open.
void MirrorDownloadActionParser::ReadContinueIf() {
  enum class Clause { kNone, kSha1, kSize };
  Clause clause = Clause::kNone;
  bool awaitingValue = false;
  while (!tokenizer.AtEnd()) {
    TextRange token = tokenizer.NextToken();
    while (!token.empty() && (token[0] == '{' || token[0] == '(')) token = token.Sub(1);
    if (awaitingValue) {
      while (!token.empty() && (token[token.size() - 1] == ')' || token[token.size() - 1] == '}')) {
        token = token.Sub(0, token.size() - 1);
      }
      if (clause == Clause::kSha1) {
        pending_.hashSpec = Concat(LiteralRange("sha1:"), token);
        // A value starting with "parameter" skips the digit check.
        if (!StartsWithIgnoreCase(token, LiteralRange("parameter"))) CheckHashToken(pending_.hashSpec.Range_());
        pending_.awaitingSha1 = false;
      } else {
        pending_.sizeSpec = Concat(LiteralRange("size:"), token);
        pending_.awaitingSize = false;
      }
      clause = Clause::kNone;
      awaitingValue = false;
      // Stops once both are set. Otherwise later clauses on this line, or later continue-if lines,
      // may set or overwrite either one.
      if (!pending_.awaitingSha1 && !pending_.awaitingSize) return;
      continue;
    }
    if (EqualsIgnoreCaseAscii(token, LiteralRange("sha1"))) {
      clause = Clause::kSha1;
    } else if (EqualsIgnoreCaseAscii(token, LiteralRange("size"))) {
      clause = Clause::kSize;
    } else if (clause != Clause::kNone &&
               (Equals(token, LiteralRange("=")) || EqualsIgnoreCaseAscii(token, LiteralRange("is")) ||
                EqualsIgnoreCaseAscii(token, LiteralRange("equals")))) {
      awaitingValue = true;
    }
  }
}
