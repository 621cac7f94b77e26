/*
 * Parses a directory-list document into an STDFileList. Bytes run from a pump through a byte
 * counter, a zlib inflater chosen by the first twelve bytes, a line maker and a MIME message maker
 * into MultipartFileListMaker, which descends multipart/mixed levels to each leaf list message
 * and, when a signature policy is given, passes that leaf through signature checking first.
 * FileListMaker unwraps multipart/signed layers and sends the text/plain parts of each
 * multipart/x-directory2 body to FileListEntryMaker, which builds one entry per part for a
 * FileListMerger shared by every list of the document. When the outermost message ends, the merger
 * hands its combined list to an STDFileListMaker writing into a scratch list, which the caller's
 * list adopts only after the read returns.
 */
#include "content/FileListReader.h"

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "content/FileListFields.h"
#include "content/FileListMerger.h"
#include "foundation/Grammar.h"
#include "foundation/Numerals.h"
#include "foundation/TimeExpression.h"
#include "http/URLCompose.h"
#include "platform/FileAccess.h"
#include "signing/MimeEvents.h"
#include "signing/MimeHeaders.h"
#include "signing/MimeMultipart.h"
#include "signing/MultipartSigned.h"
#include "signing/PKCS7Verify.h"
#include "signing/SignaturePolicies.h"
#include "text/CharacterSets.h"
#include "text/Codecs.h"
#include "text/DataStreams.h"
#include "text/IntegerMaker.h"
#include "text/LineMaker.h"
#include "text/Transcoders.h"
#include "text/ZlibFilters.h"

namespace {

// Caps in bytes on collected values; a longer value is cut at its cap, not refused.
constexpr std::size_t kFieldCapacity = 256;
constexpr std::size_t kTypeCapacity = 32;
// Hash texts have no limit of their own; this keeps a hostile line from exhausting memory.
constexpr std::size_t kHashInfoCapacity = 65536;
constexpr std::size_t kHeaderTextCapacity = 65536;
// The mixed limit allows ten nested multipart/mixed levels; the signed limit throws once depth_ +
// 1 reaches 32, so depth_ tops out at 31.
constexpr std::size_t kMaxMixedDepth = 10;
constexpr std::size_t kMaxSignedDepth = 32;

// Collects a header value into a string, cut at its capacity.
class FileListFieldCollector : public DataReceiver {
 public:
  // Reset only points the collector at a buffer and a cap; the buffer is cleared when the value
  // begins.
  void Reset(std::string* target, std::size_t capacity) {
    target_ = target;
    capacity_ = capacity;
  }
  void Begin() override {
    if (target_) target_->clear();
  }
  void Receive(const char* begin, const char* end) override {
    if (!target_ || begin >= end) return;
    // Bytes past the cap are dropped: with a cap of 256 and 250 bytes held, a 10-byte chunk adds
    // only 6.
    const std::size_t room = capacity_ > target_->size() ? capacity_ - target_->size() : 0;
    target_->append(begin, std::min(room, static_cast<std::size_t>(end - begin)));
  }
  void End() override {}

 private:
  std::string* target_ = nullptr;
  std::size_t capacity_ = 0;
};

// Only spaces and tabs are trimmed, and only ASCII letters are lowered.
std::string LowerTrimmed(TextRange text) {
  std::string_view v = text.View();
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::string out(v);
  for (char& c : out) c = static_cast<char>(AsciiLower(static_cast<unsigned char>(c)));
  return out;
}

// The media type of a content-type value, lower-cased, without parameters.
std::string MediaTypeOf(const std::string& raw) {
  // Example: "Multipart/Mixed; boundary=x" gives "multipart/mixed"; with no ';', find gives npos
  // and the whole value is kept.
  return LowerTrimmed(ViewRange(std::string_view(raw).substr(0, raw.find(';'))));
}

TextRange BoundaryOf(const std::string& raw, ContentTypeReceiver& parsed) {
  // The full structured-field parser runs over the raw value; callers keep parsed alive and copy
  // the boundary with Str() at once.
  parsed.Reset(ContentTypes::kTextPlain);
  StructuredFieldMaker maker(parsed);
  SendDataRange(maker, raw.data(), raw.data() + raw.size());
  return parsed.Boundary();
}

template <class Maker, class T>
T ReadNumber(const std::string& text) {
  // value starts at zero and the maker writes its result through the pointer.
  T value = 0;
  Maker maker(&value);
  SendDataRange(maker, text.data(), text.data() + text.size());
  return value;
}

// A list's version: "3x" or "-1" must never pass for 3 or 0.
std::uint32_t ReadListVersion(const std::string& text) {
  // Leading blanks and trailing blanks, CR and LF are trimmed; anything left that is not a plain
  // unsigned 32-bit number, such as "3x" or "-1", throws FileListVersionError.
  std::string_view v = text;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  std::uint32_t version = 0;
  if (TryParseUnsigned32(ViewRange(v), version) != kNumeralOk) throw FileListVersionError();
  return version;
}

ManyVersion ReadManyVersion(const std::string& text) {
  ManyVersion v;
  // Empty text gives the all-zero version; the fast reader covers plain "1,0,3" forms, and only
  // other shapes reach the general maker.
  if (text.empty() || ReadListVersionsFast(ViewRange(text), v)) return v;
  ManyVersionMaker maker;
  DataReceiver& receiver = maker.Start(&v);
  SendDataRange(receiver, text.data(), text.data() + text.size());
  return v;
}

// An entry's versions go straight into their packed form; only other shapes take the general
// parser and its 128-word vector.
void ReadPackedManyVersion(const std::string& text, PackedManyVersion& versions) {
  if (text.empty()) {
    versions = PackedManyVersion();
    return;
  }
  if (ReadListVersionsFast(ViewRange(text), versions)) return;
  // Shapes the fast reader refuses are parsed into a full ManyVersion and then assigned to the
  // packed form.
  versions = ReadManyVersion(text);
}

std::string FilteredBytes(const std::string& text, DataFilter& filter) {
  // The whole string runs through the filter and the filtered bytes come back as a new string.
  return FilterRangeToStdString(text.data(), text.data() + text.size(), filter);
}

// Plain text as ISO-8859-1, encoded words in their named character set (only the simple three).
class HeaderTextTranscoder : public MulticharsetTextReceiver {
 public:
  // Unencoded header text is read as ISO-8859-1; each encoded word is routed by its charset name.
  explicit HeaderTextTranscoder(UTextReceiver<UTF8>& out) : out_(&out), latin1_(out), ascii_(out) {}
  DataReceiver& PlainText() override { return Route(LiteralRange("iso-8859-1")); }
  DataReceiver& CharsetText(TextRange name) override { return Route(name); }

 private:
  class Sink : public DataReceiver {
   public:
    UTextReceiver<UTF8>* textTarget = nullptr;  // UTF-8 passes straight through
    UTextReceiver<Latin1>* latin1 = nullptr;
    UTextReceiver<USAscii>* ascii = nullptr;
    void Begin() override {}
    void Receive(const char* b, const char* e) override {
      // Route sets at most one target, so Receive forwards to that one; UTF-8 bytes go out without
      // conversion.
      if (textTarget) textTarget->Receive(b, e);
      else if (latin1) latin1->Receive(b, e);
      else if (ascii) ascii->Receive(b, e);
    }
    void End() override {}
  };

  DataReceiver& Route(TextRange name) {
    // The sink is reset so the target of an earlier word cannot linger.
    sink_ = Sink();
    if (SameCharset(name, LiteralRange("utf-8"))) sink_.textTarget = out_;
    else if (SameCharset(name, LiteralRange("iso-8859-1"))) sink_.latin1 = &latin1_;
    else if (SameCharset(name, LiteralRange("us-ascii"))) sink_.ascii = &ascii_;
    else {
      unknownCharset_ = true;  // the decoder keeps such a word as plain text; the reader refuses it
      throw EncodingUnknownToSimpleIANATranscoder();
    }
    return sink_;
  }

 public:
  bool unknownCharset_ = false;

 private:

  UTextReceiver<UTF8>* out_;
  StreamTranscoder<UTF8, Latin1> latin1_;
  StreamTranscoder<UTF8, USAscii> ascii_;
  Sink sink_;
};

// One entry part: its body is a block of "field: value" lines.
class FileListEntryMaker : public MessageReceiver {
 public:
  // The deployment encoding is read once per document, not per entry.
  explicit FileListEntryMaker(FileListEntryReceiver& target)
      : target_(&target),
        deployment_(DeploymentTextEncoding()),
        asciiDeployment_(IsAsciiSupersetEncoding(deployment_.Name())) {}

  // Every field buffer is emptied, so a field missing from this part stays empty instead of
  // carrying the previous entry's value.
  void BeginMessage(std::uint64_t) override {
    for (std::string* f : {&url_, &utf8Url_, &name_, &utf8Name_, &type_, &modified_, &size_, &hash_, &creation_,
                           &modification_, &haUrlName_, &agentSize_, &agentSha1_, &agentTransform_, &encryptedData_,
                           &hashInfo_, &agentHashInfo_})
      f->clear();
    hashes_.clear();
    agentHashes_.clear();
    field_ = Field::None;
  }

  DataReceiver& Header(std::uint64_t, TextRange name) override {
    struct Row {
      std::string_view name;
      Field field;
      std::string FileListEntryMaker::*buffer;
      std::size_t capacity;
    };
    // Each row maps a header name to its kind, its buffer as a member pointer, and its cap; "hash"
    // and "sha1" share hash_.
    static constexpr Row kRows[] = {  // in alphabetical order (see kLetterStart)
        {"agent-hashinfo", Field::AgentHashInfo, &FileListEntryMaker::agentHashInfo_, kHashInfoCapacity},
        {"agent-sha1", Field::Plain, &FileListEntryMaker::agentSha1_, kFieldCapacity * 2},
        {"agent-size", Field::Plain, &FileListEntryMaker::agentSize_, kFieldCapacity},
        {"agent-transform", Field::Plain, &FileListEntryMaker::agentTransform_, kFieldCapacity * 2},
        {"creation-versions", Field::Plain, &FileListEntryMaker::creation_, kHeaderTextCapacity},
        {"encrypted-data", Field::Plain, &FileListEntryMaker::encryptedData_, kFieldCapacity * 2},
        {"hash", Field::Plain, &FileListEntryMaker::hash_, kFieldCapacity * 2},
        {"hashinfo", Field::HashInfo, &FileListEntryMaker::hashInfo_, kHashInfoCapacity},
        {"haurlname", Field::Plain, &FileListEntryMaker::haUrlName_, kFieldCapacity},
        {"modification-versions", Field::Plain, &FileListEntryMaker::modification_, kHeaderTextCapacity},
        {"modified", Field::Plain, &FileListEntryMaker::modified_, kFieldCapacity},
        {"name", Field::Plain, &FileListEntryMaker::name_, kFieldCapacity},
        {"sha1", Field::Plain, &FileListEntryMaker::hash_, kFieldCapacity * 2},
        {"size", Field::Plain, &FileListEntryMaker::size_, kFieldCapacity},
        {"type", Field::Plain, &FileListEntryMaker::type_, kTypeCapacity},
        {"url", Field::Plain, &FileListEntryMaker::url_, kFieldCapacity},
        {"utf8name", Field::Plain, &FileListEntryMaker::utf8Name_, kFieldCapacity},
        {"utf8url", Field::Plain, &FileListEntryMaker::utf8Url_, kFieldCapacity},
    };
    // The rows are in order of their first letters: only the rows of the name's letter are tried.
    constexpr std::size_t kRowCount = sizeof kRows / sizeof kRows[0];
    // kLetterStart[l] is the first row whose name starts at or after letter l, and
    // kLetterStart[26] is the row count. Example: 'h' covers rows 6 to 8 (hash, hashinfo,
    // haurlname), while 'b' starts and ends at 4, an empty range.
    static constexpr auto kLetterStart = [] {
      std::array<std::uint8_t, 27> start{};
      std::size_t row = 0;
      for (std::size_t letter = 0; letter <= 26; ++letter) {
        while (row < kRowCount && static_cast<std::size_t>(kRows[row].name[0] - 'a') < letter) ++row;
        start[letter] = static_cast<std::uint8_t>(row);
      }
      return start;
    }();
    // Reset first, so a header with no row leaves no kind from the header before it.
    field_ = Field::None;
    const std::string_view wanted = name.View();
    // A first byte outside a-z gives 26 or more after the unsigned char cast, and an empty name is
    // set to 26, so both get the null receiver.
    const std::size_t letter = wanted.empty() ? 26 : static_cast<unsigned char>(wanted[0] - 'a');
    if (letter >= 26) return NullDataReceiver();
    for (std::size_t i = kLetterStart[letter]; i < kLetterStart[letter + 1]; ++i) {
      const Row& row = kRows[i];
      if (wanted == row.name) {
        field_ = row.field;
        collector_.Reset(&(this->*row.buffer), row.capacity);
        return collector_;
      }
    }
    return NullDataReceiver();
  }

  void EndHeader(std::uint64_t) override {
    // Hash info is decoded at the end of each header, so several hashinfo headers each add a
    // value; the buffers are then cleared for the next one.
    if (field_ == Field::HashInfo && !hashInfo_.empty()) AddHashInfo(hashInfo_, hashes_);
    else if (field_ == Field::AgentHashInfo && !agentHashInfo_.empty()) AddHashInfo(agentHashInfo_, agentHashes_);
    hashInfo_.clear();
    agentHashInfo_.clear();
    field_ = Field::None;
  }

  // The part body is not read: an entry comes only from its header fields.
  LineReceiver& Body(std::uint64_t) override { return IgnoreReceiverInstance(); }

  void EndMessage(std::uint64_t) override {
    FileListEntry entry;
    ReadPackedManyVersion(creation_, entry.creationVersions);
    ReadPackedManyVersion(modification_, entry.modificationVersions);
    // An entry without modification versions takes its creation versions.
    if (entry.modificationVersions.IsZero()) entry.modificationVersions = entry.creationVersions;
    // The common plain forms are taken as they stand: decoding and re-encoding would give them back
    // unchanged (FileListFields.h); anything else takes the general path.
    if (!utf8Url_.empty()) {
      entry.url.Assign(ViewRange(utf8Url_));
    } else if (!url_.empty()) {
      // The plain-URL shortcut is taken only when the deployment encoding is an ASCII superset, so
      // the URL's bytes read the same either way; otherwise the URL is decoded with that encoding
      // and re-encoded.
      if (asciiDeployment_ && IsPlainListUrl(ViewRange(url_))) {
        entry.url.Assign(ViewRange(url_));
      } else {
        const AutoUString<UTF8> decoded = UrlDecodeWithEncoding(ViewRange(url_), deployment_, kInvalidCharacterStop);
        entry.url = UrlEncodeUrl(decoded.Range_());
      }
    }
    // An entry lacking a URL, type, name or modified date is dropped without an error.
    if (entry.url.IsEmpty() || type_.empty() || name_.empty() || modified_.empty()) return;
    entry.type.Assign(ViewRange(type_));
    // A utf8name always wins over name, and is URL-decoded as UTF-8 rather than with the
    // deployment encoding.
    if (utf8Name_.empty() && asciiDeployment_ && IsPlainListName(ViewRange(name_))) {
      SetEntryName(entry, ViewRange(name_));
    } else {
      const AutoUString<UTF8> name =
          !utf8Name_.empty() ? UrlDecodeToUString(ViewRange(utf8Name_))
                             : UrlDecodeWithEncoding(ViewRange(name_), deployment_, kInvalidCharacterStop);
      SetEntryName(entry, name.Range_());
    }
    // sha1 refers to hexScratch_; it is used before the agent branch calls HexBytes again and
    // overwrites that buffer.
    const std::string& sha1 = HexBytes(hash_);
    // The hash field adds a SHA-1 only when no hashinfo header already gave one.
    if (!sha1.empty() && !HasAlgorithm(hashes_, kNidSHA1)) hashes_.emplace_back(ViewRange(sha1), kNidSHA1);
    // The fixed list date form is tried first; any other text goes through the general time
    // parser.
    if (!ReadListDateFast(ViewRange(modified_), entry.modified))
      entry.modified = DateTimeToMicroseconds(ParseTimeText(ViewRange(modified_)));
    if (!ReadListNumberFast(ViewRange(size_), entry.size)) entry.size = ReadNumber<Uint64Maker, std::uint64_t>(size_);
    // One allocation of the exact size; the scratch vector keeps its room for the next entry.
    entry.hashes.Assign(hashes_.data(), hashes_.size());
    // Clearing keeps the vector's capacity for the next entry's hash info.
    hashes_.clear();
    entry.haUrlName.Assign(ViewRange(haUrlName_));
    // Agent transform data and encrypted data exclude each other: encrypted data is read only when
    // there is no agent transform.
    if (!agentTransform_.empty()) {
      const std::string agentSha1 = HexBytes(agentSha1_);
      if (!agentSha1.empty() && !HasAlgorithm(agentHashes_, kNidSHA1))
        agentHashes_.emplace_back(ViewRange(agentSha1), kNidSHA1);
      Base64Decoder base64;
      // The base64 text is decoded and then cut to 256 bytes.
      const std::string transform = FilteredBytes(agentTransform_, base64).substr(0, kFieldCapacity);
      FileListEntryExtras& extras = entry.Extras();
      extras.agentTransform = ReadFileTransform(ViewRange(transform));
      extras.agentSize = ReadNumber<Uint64Maker, std::uint64_t>(agentSize_);
      extras.agentHashes = agentHashes_;
    } else if (!encryptedData_.empty()) {
      Base64Decoder base64;
      const std::string bytes = FilteredBytes(encryptedData_, base64).substr(0, kFieldCapacity);
      entry.Extras().encryptedData.assign(bytes.begin(), bytes.end());
    }
    // The finished entry is moved to the receiver, which in this reader is the merger.
    target_->TakeEntry(std::move(entry));
  }

 private:
  enum class Field : std::uint8_t { None, Plain, HashInfo, AgentHashInfo };

  static bool HasAlgorithm(const std::vector<OpenSSLHashValue>& values, int nid) {
    // Values that carry no algorithm are skipped.
    for (const auto& v : values)
      if (v.HasAlgorithm() && v.Algorithm() == nid) return true;
    return false;
  }

  // The result lives in a scratch buffer until the next call.
  const std::string& HexBytes(const std::string& text) {
    hexScratch_.clear();
    if (text.empty()) return hexScratch_;
    // The result is cut to 256 bytes, the same cap as the slow path.
    if (ReadListHexFast(ViewRange(text), hexScratch_)) {
      if (hexScratch_.size() > kFieldCapacity) hexScratch_.resize(kFieldCapacity);
      return hexScratch_;
    }
    // The slow path tolerates spaces and tabs between digits, but any other non-hex character
    // throws InvalidHexDigit.
    for (char c : text)
      if (!HexDigitSet(c) && c != ' ' && c != '\t') throw InvalidHexDigit();
    HexDecoder hex;
    hexScratch_ = FilteredBytes(text, hex).substr(0, kFieldCapacity);
    return hexScratch_;
  }

  static std::string_view TrimBlanks(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  }

  // "algorithm,hex": an unknown algorithm is ignored; a second value of one algorithm too.
  void AddHashInfo(const std::string& text, std::vector<OpenSSLHashValue>& into) {
    const std::string_view all(text);
    // Blank text and text without a comma throw BadHashInfo, and so does a second comma. Example:
    // " sha256 , AB01 " gives name "sha256" and hex "AB01".
    const std::size_t comma = TrimBlanks(all).empty() ? std::string_view::npos : all.find(',');
    if (comma == std::string_view::npos || all.find(',', comma + 1) != std::string_view::npos) throw BadHashInfo();
    const std::string_view rawName = TrimBlanks(all.substr(0, comma));
    const std::string_view hex = TrimBlanks(all.substr(comma + 1));
    // Plain hex is decoded at once; the check for a stray character only runs when it is not.
    std::string& bytes = digestScratch_;
    // On false, bytes is partly filled; it is overwritten by the full decode further down.
    const bool plainHex = ReadListHexFast(ViewRange(hex), bytes);
    if (!plainHex) {
      // Unlike HexBytes, blanks inside the hex are refused here, and the check runs before the
      // name lookup, so a bad digit throws even when the algorithm would be ignored.
      for (char c : hex)
        if (!HexDigitSet(c)) throw InvalidHexDigit();
    }
    nameScratch_.assign(rawName);
    for (char& c : nameScratch_) c = static_cast<char>(AsciiLower(static_cast<unsigned char>(c)));
    // Lists name the same few algorithms over and over: each name is looked up once.
    int nid = 0;
    bool known = false;
    for (const DigestNameAnswer& answer : digestNames_) {
      if (answer.name == nameScratch_) {
        // Cached answers include unusable names, which give nid 0 without parsing the name again.
        nid = answer.usable ? answer.nid : 0;
        known = true;
        break;
      }
    }
    if (!known) {
      const int parsed = ParseMicalgName(ViewRange(nameScratch_));
      const bool usable = parsed != 0 && IsUsableDigestName(ViewRange(nameScratch_));
      // Only the first eight distinct names are cached; any later name is parsed each time it
      // appears.
      if (digestNames_.size() < 8) digestNames_.push_back(DigestNameAnswer{nameScratch_, parsed, usable});
      nid = usable ? parsed : 0;
    }
    if (nid == 0) return;
    // The first value given for an algorithm wins; later ones are dropped.
    if (HasAlgorithm(into, nid)) return;
    if (!plainHex) {
      HexDecoder decoder;
      const std::string digits(hex);
      bytes = FilteredBytes(digits, decoder);
    }
    into.emplace_back(ViewRange(bytes), nid);
  }

  struct DigestNameAnswer {
    std::string name;
    int nid;
    bool usable;
  };

  FileListEntryReceiver* target_;
  FileListFieldCollector collector_;
  Field field_ = Field::None;
  std::string url_, utf8Url_, name_, utf8Name_, type_, modified_, size_, hash_, creation_, modification_, haUrlName_,
      agentSize_, agentSha1_, agentTransform_, encryptedData_, hashInfo_, agentHashInfo_;
  std::vector<OpenSSLHashValue> hashes_, agentHashes_;
  IANANamedTextEncoding deployment_;
  bool asciiDeployment_;
  std::string hexScratch_;
  std::string nameScratch_;
  std::string digestScratch_;
  std::vector<DigestNameAnswer> digestNames_;
};

// Reads the list headers into a record.
class FileListHeaderSetMaker {
 public:
  DataReceiver& Header(TextRange name) {
    // The name is kept as a string until EndHeader dispatches on it; the comma expression resets
    // the collector and then returns it.
    name_ = name.Str();
    return collector_.Reset(&value_, kHeaderTextCapacity), collector_;
  }

  void EndHeader(FileListParseRecord& record) {
    const std::string& n = name_;
    // Text fields are cut to the record's buffer size.
    auto cut = [this] { return value_.substr(0, FileListParseRecord::kBufferSize); };
    // Names are compared exactly as the message maker passes them, and only the listed names set a
    // field.
    if (n == "version") record.version = ReadListVersion(value_);
    else if (n == "fullsiteurl") record.fullSiteUrl = cut();
    else if (n == "fullsiteurlsize") record.fullSiteUrlSize = ReadNumber<Uint64Maker, std::uint64_t>(value_);
    else if (n == "sitediffbaseurl") record.siteDiffBaseUrl = cut();
    else if (n == "sitedifflist") record.siteDiffList = cut();
    else if (n == "unique-id") record.uniqueId = ReadNumber<IntegerMaker, std::uint32_t>(value_);
    else if (n == "source-versions") record.sourceVersions = ReadManyVersion(value_);
    else if (n == "actionsiteepoch") {
      record.actionSiteEpochText = DecodeFileListHeaderText(ViewRange(value_));
      record.actionSiteEpochParsed = false;
    } else if (n == "x-relevant-when") record.relevantWhen = DecodeFileListHeaderText(ViewRange(value_));
    else if (n == "sitedisplayname") record.siteDisplayName = DecodeFileListHeaderText(ViewRange(value_));
    else if (n == "archive-source") record.archiveSource = ReadNumber<IntegerMaker, std::uint32_t>(value_);
    else if (n == "appdir") record.appDir = DecodeFileListHeaderText(ViewRange(value_));
    else {
      // Example: "keepfileset-foo" stores its decoded value under "foo"; only the part before the
      // first dash has to equal "keepfileset".
      const std::size_t dash = n.find('-');
      if (dash != std::string::npos && n.compare(0, dash, "keepfileset") == 0)
        record.extraHeaders[n.substr(dash + 1)] = DecodeFileListHeaderText(ViewRange(value_)).Str();
    }
    // Name and value are cleared after each header so neither reaches the next one.
    name_.clear();
    value_.clear();
  }

 private:
  FileListFieldCollector collector_;
  std::string name_;
  std::string value_;
};

// Reads one list message: unwraps multipart/signed (without checking the signature) and hands the
// entries of the multipart/x-directory2 body to the merger.
class FileListMaker : public MessageReceiver {
 public:
  // The entry maker targets the same receiver as the lists, and each member is built from one
  // declared before it: entryMessages_ from entryMaker_, entryParts_ from partReceiver_.
  explicit FileListMaker(FileListReceiver& target)
      : target_(&target), entryMaker_(target), entryMessages_(entryMaker_), partReceiver_(*this) {}

  void StartList(const FileListParseRecord& outer, bool enclosingIsDigest) {
    // The outer headers become the base record, and the digest flag picks the default type of a
    // part without a content-type.
    record_.Assign(outer);
    enclosingIsDigest_ = enclosingIsDigest;
  }

  void BeginMessage(std::uint64_t) override {
    contentType_.clear();
    // depth_ > 0 means this is a part unwrapped from multipart/signed; its own headers replace the
    // outer ones.
    if (depth_ > 0) record_.Reset();  // an unwrapped signed part starts its own headers
  }

  DataReceiver& Header(std::uint64_t, TextRange name) override {
    // The content-type is collected up to 512 bytes; every other header goes to the record.
    if (Equals(name, LiteralRange("content-type"))) {
      headerIsContentType_ = true;
      collector_.Reset(&contentType_, 512);
      return collector_;
    }
    headerIsContentType_ = false;
    return headers_.Header(name);
  }

  void EndHeader(std::uint64_t) override {
    if (!headerIsContentType_) headers_.EndHeader(record_);
    headerIsContentType_ = false;
  }

  LineReceiver& Body(std::uint64_t) override {
    // Neither default type is one of the two accepted below, so a message without a content-type
    // ends in NotAFileList.
    const std::string type = contentType_.empty() ? (enclosingIsDigest_ ? "message/rfc822" : "text/plain")
                                                  : MediaTypeOf(contentType_);
    ContentTypeReceiver parsed;
    const std::string boundary = BoundaryOf(contentType_, parsed).Str();
    if (type == "multipart/signed") {
      if (depth_ + 1 >= kMaxSignedDepth) throw InvalidMIMEData();
      // Each level is held by unique_ptr so the splitter returned here keeps its address while
      // signedLevels_ grows.
      auto level = std::make_unique<SignedLevel>(*this, ViewRange(boundary));
      kinds_.push_back(Kind::Signed);
      signedLevels_.push_back(std::move(level));
      ++depth_;
      return signedLevels_.back()->splitter;
    }
    if (type == "multipart/x-directory2") {
      // The merger hears BeginFileList with the headers read so far, before any entry of the body.
      target_->BeginFileList(record_);
      listSplitter_.Reset(entryParts_, ViewRange(boundary));
      kinds_.push_back(Kind::Directory);
      return listSplitter_;
    }
    throw NotAFileList();
  }

  // Each Body that accepts a message pushes a kind; this pops it, ending the list in the merger or
  // dropping one signed level.
  void EndMessage(std::uint64_t) override {
    if (kinds_.empty()) return;
    const Kind kind = kinds_.back();
    kinds_.pop_back();
    if (kind == Kind::Directory) {
      target_->EndFileList();
    } else {
      signedLevels_.pop_back();
      --depth_;
    }
  }

 private:
  enum class Kind : std::uint8_t { Directory, Signed };

  // A multipart/signed body: its first part comes back to this reader as a message.
  struct SignedLevel {
    // The splitter feeds the remover, which passes the first part to messages, and messages parses
    // it back into the owner.
    SignedLevel(FileListMaker& owner, TextRange boundary) : messages(owner), remover(messages) {
      splitter.Reset(remover, boundary);
    }
    MessageMaker messages;
    SignatureRemover remover;
    MultipartSplitter splitter;
  };

  // The parts of a multipart/x-directory2 body: text/plain parts go to the entry maker.
  class EntryPartReceiver : public MessageReceiver {
   public:
    explicit EntryPartReceiver(FileListMaker& owner) : owner_(&owner) {}
    void BeginMessage(std::uint64_t) override { contentType_.clear(); }
    DataReceiver& Header(std::uint64_t, TextRange name) override {
      if (!Equals(name, LiteralRange("content-type"))) return NullDataReceiver();
      collector_.Reset(&contentType_, 512);
      return collector_;
    }
    void EndHeader(std::uint64_t) override {}
    LineReceiver& Body(std::uint64_t) override {
      // A part without a content-type counts as text/plain; other types are ignored.
      plain_ = contentType_.empty() || MediaTypeOf(contentType_) == "text/plain";
      return plain_ ? static_cast<LineReceiver&>(owner_->entryMessages_) : IgnoreReceiverInstance();
    }
    void EndMessage(std::uint64_t) override {}

   private:
    FileListMaker* owner_;
    FileListFieldCollector collector_;
    std::string contentType_;
    bool plain_ = false;
  };

  FileListReceiver* target_;
  FileListParseRecord record_;
  FileListHeaderSetMaker headers_;
  FileListFieldCollector collector_;
  std::string contentType_;
  bool headerIsContentType_ = false;
  bool enclosingIsDigest_ = false;
  FileListEntryMaker entryMaker_;
  MessageMaker entryMessages_;
  EntryPartReceiver partReceiver_;

 public:
  MessageMaker entryParts_{partReceiver_};

 private:
  MultipartSplitter listSplitter_;
  std::vector<Kind> kinds_;
  std::vector<std::unique_ptr<SignedLevel>> signedLevels_;
  std::size_t depth_ = 0;
};

// The whole document: multipart/mixed levels (at most ten) around list messages. With a policy,
// every list must carry a signature that the policy accepts.
class MultipartFileListMaker : public MessageReceiver {
 public:
  // merger_ is declared before list_ and list_ before signedContent_, so each is built before the
  // member that refers to it.
  MultipartFileListMaker(FileListReceiver& target, SignatureAcceptancePolicy* policy,
                         const FileListMerger::ReadProgress* progress)
      : target_(&target), policy_(policy), list_(merger_), signedContent_(list_) {
    merger_.Reset();
    merger_.SetProgress(progress);
  }

  void BeginMessage(std::uint64_t offset) override {
    // Messages nested inside a leaf go to the leaf reader; leafDepth_ counts them so EndMessage
    // can tell when the leaf itself ends.
    if (leafDepth_ > 0) {
      ++leafDepth_;
      leaf_->BeginMessage(offset);
      return;
    }
    contentType_.clear();
    // Each message at the mixed levels starts from empty outer headers.
    outer_.Reset();
    ++depth_;
  }

  DataReceiver& Header(std::uint64_t offset, TextRange name) override {
    if (leafDepth_ > 0) return leaf_->Header(offset, name);
    if (Equals(name, LiteralRange("content-type"))) {
      headerIsContentType_ = true;
      collector_.Reset(&contentType_, 512);
      return collector_;
    }
    headerIsContentType_ = false;
    // With a policy, unsigned outer headers are ignored; the list's headers come from inside the
    // signed content.
    if (policy_) return NullDataReceiver();  // a signed list's headers are the signed ones
    return headers_.Header(name);
  }

  void EndHeader(std::uint64_t offset) override {
    if (leafDepth_ > 0) return leaf_->EndHeader(offset);
    if (!headerIsContentType_ && !policy_) headers_.EndHeader(outer_);
    headerIsContentType_ = false;
  }

  LineReceiver& Body(std::uint64_t offset) override {
    if (leafDepth_ > 0) return leaf_->Body(offset);
    if (MediaTypeOf(contentType_) == "multipart/mixed") {
      // More than ten nested multipart/mixed levels throw StackFull.
      if (mixed_.size() >= kMaxMixedDepth) throw StackFull();
      ContentTypeReceiver parsed;
      const std::string boundary = BoundaryOf(contentType_, parsed).Str();
      auto level = std::make_unique<MixedLevel>(*this);
      level->splitter.Reset(level->messages, ViewRange(boundary));
      mixed_.push_back(std::move(level));
      levelIsMixed_.push_back(true);
      return mixed_.back()->splitter;
    }
    // A leaf: the list message, whose content-type header is replayed into the leaf reader.
    levelIsMixed_.push_back(false);
    // The leaf's content-type header was already collected at this level, so it is replayed into
    // the leaf reader before the leaf's body.
    leafDepth_ = 1;
    if (policy_) {
      signatures_.Clear();
      // With a policy the list starts from an empty record, and the leaf is the signed-message
      // maker bound to the signature set, which passes the signed content on to the list reader.
      list_.StartList(FileListParseRecord(), false);
      leaf_ = &signed_.Bind(signedContent_, signatures_);
    } else {
      list_.StartList(outer_, false);
      leaf_ = &list_;
    }
    leaf_->BeginMessage(offset);
    DataReceiver& value = leaf_->Header(offset, LiteralRange("content-type"));
    value.Begin();
    value.Receive(contentType_.data(), contentType_.data() + contentType_.size());
    value.End();
    leaf_->EndHeader(offset);
    return leaf_->Body(offset);
  }

  void EndMessage(std::uint64_t offset) override {
    if (leafDepth_ > 1) {
      --leafDepth_;
      leaf_->EndMessage(offset);
      return;
    }
    // When the leaf ends, its collected signatures are checked against the policy and cleared
    // before the next leaf.
    if (leafDepth_ == 1) {
      leafDepth_ = 0;
      leaf_->EndMessage(offset);
      if (policy_) {
        signatures_.ApplyPolicy(*policy_);
        signatures_.RequireAuthorized();
        signatures_.Clear();
      }
    }
    if (!levelIsMixed_.empty()) {
      if (levelIsMixed_.back()) mixed_.pop_back();
      levelIsMixed_.pop_back();
    }
    // When the outermost message ends, the merged result of every list is delivered once,
    // releasing its entries as they go.
    if (--depth_ == 0) merger_.DeliverAndRelease(*target_);
  }

 private:
  struct MixedLevel {
    explicit MixedLevel(MultipartFileListMaker& owner) : messages(owner) {}
    MessageMaker messages;
    MultipartSplitter splitter;
  };

  FileListReceiver* target_;
  SignatureAcceptancePolicy* policy_;
  FileListMerger merger_;
  FileListMaker list_;
  MessageMaker signedContent_;
  SignedMessageMaker signed_;
  VerifiedSignatures signatures_;
  MessageReceiver* leaf_ = nullptr;
  FileListParseRecord outer_;
  FileListHeaderSetMaker headers_;
  FileListFieldCollector collector_;
  std::string contentType_;
  bool headerIsContentType_ = false;
  std::vector<std::unique_ptr<MixedLevel>> mixed_;
  std::vector<bool> levelIsMixed_;
  std::size_t depth_ = 0;
  std::size_t leafDepth_ = 0;
};

// Drops the "##SC001" header and inflates the rest when the data starts with it.
class CompressionRemover : public DataReceiver {
 public:
  explicit CompressionRemover(DataReceiver& next) : next_(&next), inflater_(ZlibFilter::kDecompress) {}

  // held_ restarts at zero; the head is gathered afresh.
  void Begin() override { held_ = 0; }
  void Receive(const char* begin, const char* end) override {
    while (held_ < 12 && begin < end) head_[held_++] = *begin++;
    if (held_ < 12) return;
    if (!started_) {
      started_ = true;
      // Eight bytes, the last a NUL, mark compressed data; the whole 12-byte head is then dropped
      // and the rest inflated, otherwise the head is replayed unchanged.
      if (std::memcmp(head_, "##SC001\0", 8) == 0) {
        compressed_ = true;
        filterer_.emplace(*next_, inflater_);
        filterer_->Begin();
      } else {
        next_->Begin();
        next_->Receive(head_, head_ + 12);
      }
    }
    if (begin < end) Target().Receive(begin, end);
  }
  void End() override {
    // Input shorter than 12 bytes is never checked for the mark and is passed on as it stands.
    if (!started_) {
      next_->Begin();
      next_->Receive(head_, head_ + held_);
      next_->End();
      return;
    }
    Target().End();
  }

 private:
  DataReceiver& Target() { return compressed_ ? static_cast<DataReceiver&>(*filterer_) : *next_; }

  DataReceiver* next_;
  ZlibFilter inflater_;
  std::optional<DataFilterer> filterer_;
  char head_[12];
  std::size_t held_ = 0;
  bool started_ = false;
  bool compressed_ = false;
};

// Counts the document's bytes as they arrive, for the merger's estimate of the list's size.
class ProgressCounter : public DataReceiver {
 public:
  // Bytes are counted before inflation, so consumed compares with the document's size on disk or
  // in memory.
  ProgressCounter(DataReceiver& next, FileListMerger::ReadProgress& progress) : next_(&next), progress_(&progress) {}
  void Begin() override { next_->Begin(); }
  void Receive(const char* begin, const char* end) override {
    progress_->consumed += static_cast<std::uint64_t>(end - begin);
    next_->Receive(begin, end);
  }
  void End() override { next_->End(); }

 private:
  DataReceiver* next_;
  FileListMerger::ReadProgress* progress_;
};

// Reads the document into a scratch list and hands it over only when the read is complete.
void ReadFileListDocument(const std::function<void(DataReceiver&)>& pump, std::uint64_t documentBytes,
                          std::uint32_t knownVersion, STDFileList& list, FileListParseRecord* headersCopy,
                          SignatureAcceptancePolicy* policy) {
  // The scratch list is built with a setting taken from the caller's list.
  STDFileList scratch(!list.AcceptsNonClientFiles());
  FileListParseRecord copy;
  STDFileListMaker maker(knownVersion, scratch, &copy);
  FileListMerger::ReadProgress progress;
  progress.total = documentBytes;
  MultipartFileListMaker document(maker, policy, &progress);
  MessageMaker messages(document);
  LineMaker lines;
  // The chain runs counter, remover, lines, messages, document; the pump pushes the whole document
  // through it.
  lines.SetTarget(&messages);
  CompressionRemover remover(lines);
  ProgressCounter counter(remover, progress);
  pump(counter);
  // The document was complete: give the caller its list.
  if (headersCopy) headersCopy->Assign(copy);
  list.AdoptFrom(scratch);
}

}  // namespace

AutoUString<UTF8> DecodeFileListHeaderText(TextRange raw) {
  // Header text goes through the encoded-word decoder into the transcoder, which writes UTF-8 into
  // the builder.
  UStringBuilder<UTF8> out;
  out.Begin(UTF8());
  HeaderTextTranscoder transcoder(out);
  TextHeaderDecoder decoder;
  decoder.SetTarget(&transcoder);
  SendDataRange(decoder, raw.begin(), raw.end());
  // The flag catches an unknown charset even when the decoder kept that word, so no partly decoded
  // result is returned.
  if (transcoder.unknownCharset_) throw EncodingUnknownToSimpleIANATranscoder();
  out.End();
  return out.TakeResult();
}

void ParseFileListBytes(TextRange document, std::uint32_t knownVersion, STDFileList& list,
                        FileListParseRecord* headersCopy) {
  // The document's length serves as the total for the merger's size estimate; no policy is
  // applied.
  ReadFileListDocument([&](DataReceiver& r) { SendDataRange(r, document.begin(), document.end()); }, document.size(),
                       knownVersion, list, headersCopy, nullptr);
}

void ParseFileListFile(const FileLocation& location, std::uint32_t knownVersion, STDFileList& list,
                       FileListParseRecord* headersCopy) {
  FileReadingPath file(location);
  // The file's size serves as the total for the size estimate.
  ReadFileListDocument([&](DataReceiver& r) { ReadFileInto(file, r); }, file.Size(), knownVersion, list, headersCopy,
                       nullptr);
}

void ParseSignedFileListFile(const FileLocation& location, std::uint32_t knownVersion, STDFileList& list,
                             SignatureAcceptancePolicy& policy) {
  FileReadingPath file(location);
  // The signed readers give no headers copy and require every list to pass the policy.
  ReadFileListDocument([&](DataReceiver& r) { ReadFileInto(file, r); }, file.Size(), knownVersion, list, nullptr,
                       &policy);
}

void ParseSignedFileListBytes(TextRange document, std::uint32_t knownVersion, STDFileList& list,
                              SignatureAcceptancePolicy& policy) {
  ReadFileListDocument([&](DataReceiver& r) { SendDataRange(r, document.begin(), document.end()); }, document.size(),
                       knownVersion, list, nullptr, &policy);
}
