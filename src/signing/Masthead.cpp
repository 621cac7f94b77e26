/*
 * Reads and verifies site mastheads and pulls their header fields, part offsets, operator list and
 * description out of the signed text. ReadMastheadText and ReadMastheadStream chain the receivers:
 * SignedMessageMaker checks the outer multipart/signed and passes the signed content to
 * MastheadMaker. MastheadMaker sends the headers to a MastheadHeaderReceiver, which
 * MastheadHeaderSetMaker implements by filling a SiteMastheadRecord through the header table. It
 * sends the lines of the multipart/related body to MastheadPartLocator, which records each part's
 * byte range without reading the part. Only after all input is consumed is the signature policy
 * applied. Masthead::Read then cuts the operator list and description out of the same text using
 * the recorded ranges.
 */
#include "signing/Masthead.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "foundation/Format.h"
#include "platform/FileAccess.h"
#include "platform/FileLocation.h"
#include "platform/ServerFolders.h"
#include "signing/MastheadPolicies.h"
#include "signing/MultipartSigned.h"
#include "signing/OpenSSLStartup.h"
#include "signing/PKCS7Verify.h"
#include "signing/X509Certificates.h"
#include "text/DataStreams.h"
#include "text/LineMaker.h"

namespace {

// 86,400 seconds times 1,000,000 gives 86,400,000,000; MastheadHeaderSetMaker::Begin uses it as
// the update frequency when the header is absent.
constexpr std::int64_t kOneDayMicroseconds = 86400000000LL;

// Lowers only 'A' to 'Z' and ignores the locale, so every other byte, UTF-8 bytes included, passes
// through unchanged.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Header returns NullDataReceiver for None, so unknown headers are read and dropped.
enum class MastheadField : int {
  None = 0,
  From = 1,
  GatherURL = 2,
  SiteLocation = 3,
  OrganizationCommonName = 4,
  Organization = 5,
  SiteName = 6,
  Subject = 7,
  WebPage = 8,
  Bbs = 9,
  UpdateFrequency = 10,
  AbsoluteDirectory = 11,
  Codicil = 12,
  Date = 13,
  Assertion = 14,
  MastheadVersion = 16,
  RelevantWhen = 17,
  RegistrationURL = 18,
  ReportURL = 19,
  MirrorGatherURL = 20,
  MirrorDownloadURL = 21,
  ActionLockController = 22,
  ActionLockInitial = 23,
  ActionLockOmitSite = 24,
  SerialNumber = 25,
  UniqueSiteID = 26,
  RequireFips = 27,
  RequireFips1403Approved = 28,
  RequireFips1403Strict = 29,
  DownloadHashAlgorithms = 30,
  SignatureHashAlgorithms = 31,
  RequireTls13 = 32,
  ArchiveAllowUtf8 = 33,
  TvfCharset = 34,
  ReportCharset = 35,
  MinimumClientLevel = 36,
  MinimumRelayLevel = 37,
  TlsCiphers = 38,
  FallbackServer = 39,
  ClientCertificateMaxValidity = 40,
  ClientCertificateRefreshBefore = 41,
  UseCustomCA = 42,
};

struct MastheadHeaderRow {
  std::string_view name;
  MastheadField field;
};

// The masthead header table; names as the MIME reader hands them over (lower-cased).
constexpr MastheadHeaderRow kMastheadHeaderTable[] = {
    {"from", MastheadField::From},
    {"x-tovrel-site-gather-url", MastheadField::GatherURL},
    {"x-tovrel-site-location", MastheadField::SiteLocation},
    {"x-organization-common-name", MastheadField::OrganizationCommonName},
    {"organization", MastheadField::Organization},
    {"x-tovrel-site-name", MastheadField::SiteName},
    {"subject", MastheadField::Subject},
    {"x-web-page", MastheadField::WebPage},
    {"x-tovrel-site-bbs", MastheadField::Bbs},
    {"x-tovrel-site-update-frequency", MastheadField::UpdateFrequency},
    {"x-site-location-absolute-directory", MastheadField::AbsoluteDirectory},
    {"x-tovrel-site-codicil", MastheadField::Codicil},
    {"date", MastheadField::Date},
    {"x-tovrel-site-assertion", MastheadField::Assertion},
    {"x-tovrel-site-masthead-version", MastheadField::MastheadVersion},
    {"x-relevant-when", MastheadField::RelevantWhen},
    {"x-tovrel-site-registration-url", MastheadField::RegistrationURL},
    {"x-tovrel-site-report-url", MastheadField::ReportURL},
    {"x-qxl-mirror-gather-url", MastheadField::MirrorGatherURL},
    {"x-qxl-mirror-download-url", MastheadField::MirrorDownloadURL},
    {"x-qxl-action-lock-controller", MastheadField::ActionLockController},
    {"x-qxl-action-lock-initial", MastheadField::ActionLockInitial},
    {"x-qxl-action-lock-omit-site", MastheadField::ActionLockOmitSite},
    {"x-tovrel-site-serial-number", MastheadField::SerialNumber},
    {"x-tovrel-site-unique-site-id", MastheadField::UniqueSiteID},
    {"x-qxl-require-fips-cryptography", MastheadField::RequireFips},
    {"x-qxl-require-fips-140-3-approved-cryptography", MastheadField::RequireFips1403Approved},
    {"x-qxl-require-fips-140-3-strict-cryptography", MastheadField::RequireFips1403Strict},
    {"x-tovrel-site-download-hash-algorithms", MastheadField::DownloadHashAlgorithms},
    {"x-tovrel-site-signature-hash-algorithms", MastheadField::SignatureHashAlgorithms},
    {"x-qxl-require-tls13", MastheadField::RequireTls13},
    {"x-qxl-archive-allow-utf-8", MastheadField::ArchiveAllowUtf8},
    {"x-qxl-tvf-charset", MastheadField::TvfCharset},
    {"x-qxl-report-charset", MastheadField::ReportCharset},
    {"x-qxl-minimum-supported-client-level", MastheadField::MinimumClientLevel},
    {"x-qxl-minimum-supported-relay-level", MastheadField::MinimumRelayLevel},
    {"x-qxl-tls-ciphers", MastheadField::TlsCiphers},
    {"x-qxl-fallback-server", MastheadField::FallbackServer},
    {"x-qxl-client-certificate-max-validity", MastheadField::ClientCertificateMaxValidity},
    {"x-qxl-client-certificate-refresh-before", MastheadField::ClientCertificateRefreshBefore},
    {"x-qxl-use-custom-ca", MastheadField::UseCustomCA},
};

// The comparison is exact and case-sensitive, so the name must arrive already lower-cased: "from"
// gives From, but "From" gives None. The lookup is a linear scan of the table.
MastheadField LookupMastheadField(TextRange name) {
  const std::string_view key(name.begin(), name.size());
  for (const MastheadHeaderRow& row : kMastheadHeaderTable) {
    if (row.name == key) return row.field;
  }
  return MastheadField::None;
}

// code_ holds the last code the receiver saw when a message begins. Only multipart/digest turns
// the new message's default into message/rfc822; every other value gives text/plain, which is the
// MIME default for a part.
ContentTypeCode DefaultPartCode(ContentTypeCode current) {
  return current == ContentTypes::kMultipartDigest ? ContentTypes::kMessageRfc822 : ContentTypes::kTextPlain;
}

// The code under which MastheadPartLocator records a part's range as the icon.
constexpr ContentTypeCode kImageXBmp = 0x1006;

// Collects a file's bytes up to the masthead limit.
class MastheadFileCollector : public DataReceiver {
 public:
  // Keeps references, so the target string and the path must outlive the collector.
  MastheadFileCollector(std::string& target, const FileLocation& path) : target_(target), path_(path) {}
  // Empties the target, so a collector fed a second time starts from nothing.
  void Begin() override { target_.clear(); }
  void Receive(const char* begin, const char* end) override {
    // The size is checked before appending, so the target never grows past kMaxMastheadFileSize.
    // With 4,194,300 bytes held, a 10-byte chunk raises and is not appended. The limit shown in
    // the message is the literal for 4 * 1024 * 1024.
    if (target_.size() + static_cast<std::size_t>(end - begin) > kMaxMastheadFileSize) {
      throw MastheadFileTooLarge(Format2("The masthead file {file} is larger than {limit} bytes.", path_.Range(),
                                         LiteralRange("4194304")));
    }
    target_.append(begin, end);
  }
  void End() override {}

 private:
  std::string& target_;
  const FileLocation& path_;
};

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that already passed IsHexDigit; the letter is lowered first, so 'B' and 'b'
// both give 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return AsciiLower(c) - 'a' + 10;
}

// The value of an operator field: from after the key to the next ":" inside the entry, empty when
// the key is missing or no ":" follows; "%" escapes decoded when asked (a bad escape empties it).
std::string OperatorField(std::string_view entry, std::string_view key, bool decode) {
  // The first occurrence of the key anywhere in the entry counts. For ":seq=3:cn=Ann:" with key
  // ":cn=", the value runs from after '=' to the next ':' and is "Ann". A field with no ':' after
  // it yields empty.
  const std::size_t at = entry.find(key);
  if (at == std::string_view::npos) return std::string();
  const std::size_t start = at + key.size();
  const std::size_t stop = entry.find(':', start);
  if (stop == std::string_view::npos) return std::string();
  const std::string_view raw = entry.substr(start, stop - start);
  if (!decode) return std::string(raw);
  std::string value;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      value += raw[i];
      continue;
    }
    // A '%' needs two hex digits after it. For "%41", i is 0 and i + 2 is 2, which is below the
    // size of 3, so 4 * 16 + 1 = 65 is appended and i skips past both digits.
    if (i + 2 >= raw.size() || !IsHexDigit(raw[i + 1]) || !IsHexDigit(raw[i + 2])) return std::string();
    value += static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2]));
    i += 2;
  }
  return value;
}

// Decimal with spaces skipped; any other byte or more than 32 bits gives 0.
std::int32_t OperatorSequence(const std::string& text) {
  // The 64-bit accumulator lets a value past 32 bits be caught before it wraps: "4294967296"
  // exceeds 0xFFFFFFFF and gives 0. Empty text also gives 0.
  std::uint64_t value = 0;
  for (char c : text) {
    if (c == ' ') continue;
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 0xFFFFFFFFull) return 0;
  }
  // Values from 0x80000000 through 0xFFFFFFFF come back negative through the unsigned cast.
  // ReadOperatorList's sequence <= 0 test then drops them, just as it drops 0.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

// The range borrows the string's buffer, so it is valid only while the string lives and is not
// changed.
TextRange ViewRange(const std::string& s) { return TextRange(s.data(), s.data() + s.size()); }

// Part ranges are stored as 32-bit values, so an offset past 0xFFFFFFFF raises instead of being
// truncated.
void CheckOffset(std::uint64_t offset) {
  if (offset > 0xFFFFFFFFull) throw RequiredValueWouldOverflow();
}

}  // namespace

// ---- SiteMastheadRecord

void SiteMastheadRecord::ClearTexts() {
  // The text members are listed here by hand. A new text member of SiteMastheadRecord must be
  // added to this list, or ClearTexts leaves it filled.
  for (AutoUString<UTF8>* text :
       {&organizationCommonName, &organization, &from, &subject, &webPage, &bbs, &siteLocation, &gatherURL, &siteName,
        &absoluteDirectory, &date, &assertion, &codicil, &reportURL, &mirrorGatherURL, &mirrorDownloadURL,
        &registrationURL, &relevance, &actionLockController, &actionLockInitial, &actionLockOmitSite, &tlsCiphers,
        &tvfCharset, &reportCharset, &minimumClientLevel, &minimumRelayLevel, &fallbackServer}) {
    text->Clear();
  }
  earlierOmitSites.clear();
  downloadHashAlgorithms.clear();
  downloadHashAlgorithmNames.clear();
  signatureHashAlgorithms.clear();
  signatureHashAlgorithmNames.clear();
}

// ---- value readers

void MastheadTimeIntervalMaker::Begin() {
  // One maker serves both certificate interval headers, so each value starts with an empty buffer.
  length_ = 0;
  tooLong_ = false;
}

void MastheadTimeIntervalMaker::Receive(const char* begin, const char* end) {
  const std::size_t n = static_cast<std::size_t>(end - begin);
  // length_ never exceeds kTextSize, so the subtraction cannot wrap. Once too long, the whole
  // value is dropped rather than cut: with 100 bytes held, a 30-byte chunk exceeds the remaining
  // 28.
  if (tooLong_ || n > kTextSize - length_) {
    tooLong_ = true;
    return;
  }
  std::memcpy(text_ + length_, begin, n);
  length_ += n;
}

void MastheadTimeIntervalMaker::End() {
  // Parsing waits for End because the value may arrive in several chunks. A null parse result
  // leaves the target as it was, which is 0 after the record was reset.
  if (tooLong_ || !target_) return;
  if (const std::unique_ptr<std::int64_t> value = ParseIntervalWithUnits(TextRange(text_, text_ + length_))) {
    *target_ = *value;
  }
}

void BoundedTextReceiver::Begin() {
  // A repeated header therefore replaces the earlier value, except for the omit-site header, which
  // Header moves aside first.
  if (target_) target_->Clear();
}

void BoundedTextReceiver::Receive(const char* begin, const char* end) {
  // Anything past limit_ bytes is dropped: with limit 32 and 30 bytes held, a 10-byte chunk adds
  // only 2. kAnyLength is the largest size_t, so it never cuts.
  if (!target_ || target_->Length() >= limit_) return;
  const std::size_t room = limit_ - target_->Length();
  const std::size_t n = std::min(room, static_cast<std::size_t>(end - begin));
  target_->Append(TextRange(begin, begin + n));
}

// Uses NullDataReceiver as the guard, so the relevance value reaches only the record.
MastheadHeaderSetMaker::MastheadHeaderSetMaker() : MastheadHeaderSetMaker(NullDataReceiver()) {}

// string_ is bound to scratch_; scratch_ is declared before string_, so it is constructed first.
MastheadHeaderSetMaker::MastheadHeaderSetMaker(DataReceiver& guard) : guard_(&guard), string_(scratch_) {}

// A null record is accepted here, but Begin then raises NoDataTarget.
void MastheadHeaderSetMaker::SetTarget(SiteMastheadRecord* record, std::int32_t formatVersion) {
  record_ = record;
  if (record_) record_->formatVersion = formatVersion;
}

void MastheadHeaderSetMaker::Begin() {
  if (!record_) throw NoDataTarget();
  const std::int32_t formatVersion = record_->formatVersion;
  *record_ = SiteMastheadRecord();
  record_->formatVersion = formatVersion;
  record_->updateFrequency = kOneDayMicroseconds;
}

// Each receiver handed out is a single member that is reused, so a value must be fully delivered
// before the next Header call retargets it.
DataReceiver& MastheadHeaderSetMaker::Header(std::uint64_t, TextRange name) {
  // Not checked for null: Begin has already raised NoDataTarget when no record was set.
  SiteMastheadRecord& r = *record_;
  const auto text = [this](AutoUString<UTF8>& target, std::size_t limit) -> DataReceiver& {
    text_.SetTarget(&target, limit);
    return text_;
  };
  const auto number = [this](std::uint32_t& target) -> DataReceiver& {
    integer_.SetTarget(&target);
    return integer_;
  };
  constexpr std::size_t kAnyLength = static_cast<std::size_t>(-1);
  switch (LookupMastheadField(name)) {
    case MastheadField::None: return NullDataReceiver();
    case MastheadField::From: return text(r.from, 256);
    case MastheadField::GatherURL: return text(r.gatherURL, 256);
    case MastheadField::SiteLocation: return text(r.siteLocation, 256);
    case MastheadField::OrganizationCommonName: return text(r.organizationCommonName, 256);
    case MastheadField::Organization: return text(r.organization, 256);
    case MastheadField::SiteName: return text(r.siteName, 256);
    case MastheadField::Subject: return text(r.subject, 256);
    case MastheadField::WebPage: return text(r.webPage, 256);
    case MastheadField::Bbs: return text(r.bbs, 256);
    case MastheadField::UpdateFrequency:
      period_.SetResult(&r.updateFrequency);
      return period_;
    case MastheadField::AbsoluteDirectory: return text(r.absoluteDirectory, 256);
    case MastheadField::Codicil: return text(r.codicil, 512);
    case MastheadField::Date: return text(r.date, 256);
    case MastheadField::Assertion: return text(r.assertion, 512);
    // Compares the header's version with the stored format version and writes the outcome into
    // mastheadVersionResult.
    case MastheadField::MastheadVersion: return version_.Prepare(static_cast<std::uint32_t>(r.formatVersion), &r.mastheadVersionResult);
    case MastheadField::RelevantWhen:
      // The tee gives the same bytes to the guard and to the record's uncut relevance text.
      tee_.SetReceivers(*guard_, text(r.relevance, kAnyLength));
      return tee_;
    case MastheadField::RegistrationURL: return text(r.registrationURL, 256);
    case MastheadField::ReportURL: return text(r.reportURL, 256);
    case MastheadField::MirrorGatherURL: return text(r.mirrorGatherURL, 256);
    case MastheadField::MirrorDownloadURL: return text(r.mirrorDownloadURL, 256);
    case MastheadField::ActionLockController: return text(r.actionLockController, 32);
    case MastheadField::ActionLockInitial: return text(r.actionLockInitial, 32);
    case MastheadField::ActionLockOmitSite:
      // Every value but the last moves to the list.
      if (!r.actionLockOmitSite.IsEmpty()) {
        r.earlierOmitSites.push_back(r.actionLockOmitSite);
        r.actionLockOmitSite.Clear();
      }
      return text(r.actionLockOmitSite, 256);
    case MastheadField::SerialNumber: return number(r.serialNumber);
    case MastheadField::UniqueSiteID: return number(r.uniqueSiteID);
    case MastheadField::RequireFips: return number(r.requireFips);
    case MastheadField::RequireFips1403Approved: return number(r.requireFips1403Approved);
    case MastheadField::RequireFips1403Strict: return number(r.requireFips1403Strict);
    // Both hash-algorithm headers share one StringReceiver that stores the raw value; the name
    // lists are left empty.
    case MastheadField::DownloadHashAlgorithms:
      string_.SetTarget(&r.downloadHashAlgorithms);
      return string_;
    case MastheadField::SignatureHashAlgorithms:
      string_.SetTarget(&r.signatureHashAlgorithms);
      return string_;
    case MastheadField::RequireTls13: return number(r.requireTls13);
    case MastheadField::ArchiveAllowUtf8: return number(r.archiveAllowsUtf8);
    case MastheadField::TvfCharset: return text(r.tvfCharset, 256);
    case MastheadField::ReportCharset: return text(r.reportCharset, 256);
    case MastheadField::MinimumClientLevel: return text(r.minimumClientLevel, 8);
    case MastheadField::MinimumRelayLevel: return text(r.minimumRelayLevel, 16);
    case MastheadField::TlsCiphers: return text(r.tlsCiphers, kAnyLength);
    case MastheadField::FallbackServer: return text(r.fallbackServer, 256);
    // Both certificate intervals share interval_; an unparsable value leaves the field at 0.
    case MastheadField::ClientCertificateMaxValidity:
      interval_.SetTarget(&r.clientCertificateMaxValidity);
      return interval_;
    case MastheadField::ClientCertificateRefreshBefore:
      interval_.SetTarget(&r.clientCertificateRefreshBefore);
      return interval_;
    case MastheadField::UseCustomCA: return number(r.useCustomCA);
  }
  return NullDataReceiver();
}

// ---- MastheadMaker

// A multipart/signed layer: its body is split, the signature part dropped, and the signed part read
// again as a message by the owner.
struct MastheadMaker::Layer {
  // Members are built in declaration order, and each refers to the one before it. The splitter
  // cuts the body into parts, the remover drops the signature part, and the maker reports the
  // signed part back to the owner as a message.
  Layer(MessageReceiver& owner, TextRange boundary) : maker(owner), remover(maker), splitter(remover, boundary) {}
  MessageMaker maker;
  SignatureRemover remover;
  MultipartSplitter splitter;
};

// Routes the parsed Content-Type into contentType_, which Body reads.
MastheadMaker::MastheadMaker() { fieldMaker_.SetTarget(&contentType_); }

MastheadMaker::~MastheadMaker() = default;

// Clears the layer stacks and starts the header receiver. Begin runs again at each BeginMessage,
// so the nested signed content restarts the record.
void MastheadMaker::Reset(MastheadHeaderReceiver& headers, LineReceiver& parts) {
  headers_ = &headers;
  parts_ = &parts;
  relatedSplitters_.clear();
  signedLayers_.clear();
  code_ = ContentTypes::kMessageRfc822;
  headers.Begin();
}

void MastheadMaker::BeginMessage(std::uint64_t) {
  code_ = DefaultPartCode(code_);
  contentType_.Reset(code_);
  headers_->Begin();
}

DataReceiver& MastheadMaker::Header(std::uint64_t lineStart, TextRange name) {
  // Content-Type goes to the field maker and never reaches the header receiver, so the record does
  // not see it.
  if (EqualsIgnoreCaseAscii(name, LiteralRange("content-type"))) return fieldMaker_;
  return headers_->Header(lineStart, name);
}

LineReceiver& MastheadMaker::Body(std::uint64_t) {
  code_ = contentType_.Code();
  // Both stacks count toward the depth: with 16 layers open in any mix, the next multipart body
  // raises InvalidMIMEData before anything is pushed.
  if (relatedSplitters_.size() + signedLayers_.size() >= kMaxDepth) throw InvalidMIMEData();
  if (code_ == ContentTypes::kMultipartRelated) {
    // The related body needs a type parameter equal to kMastheadRelatedType, ASCII case ignored.
    // Its lines are then split by the boundary and sent to the parts receiver.
    if (contentType_.Type().empty() || !EqualsIgnoreCaseAscii(contentType_.Type(), LiteralRange(kMastheadRelatedType))) {
      throw NotAMasthead();
    }
    relatedSplitters_.push_back(std::make_unique<MultipartSplitter>(*parts_, contentType_.Boundary()));
    return *relatedSplitters_.back();
  }
  if (code_ == ContentTypes::kMultipartSigned) {
    // The layer's MessageMaker reports the signed part back to this maker, so that part's headers
    // flow through BeginMessage and Header like the outer ones.
    signedLayers_.push_back(std::make_unique<Layer>(*this, contentType_.Boundary()));
    return signedLayers_.back()->splitter;
  }
  // Any other type, text/plain included, means the signed content is not a masthead.
  throw NotAMasthead();
}

void MastheadMaker::EndMessage(std::uint64_t) {
  if (code_ == ContentTypes::kMultipartRelated && !relatedSplitters_.empty()) relatedSplitters_.pop_back();
  if (code_ == ContentTypes::kMultipartSigned && !signedLayers_.empty()) signedLayers_.pop_back();
  // Leaving a non-digest code makes the next BeginMessage default to text/plain.
  code_ = ContentTypes::kMultipartSigned;
}

// ---- MastheadPartLocator

struct MastheadPartLocator::Layer {
  Layer(MessageReceiver& owner, TextRange boundary) : maker(owner), remover(maker), splitter(remover, boundary) {}
  MessageMaker maker;
  SignatureRemover remover;
  MultipartSplitter splitter;
};

// The content ID, lower-cased and cut at its width; Begin empties it.
class MastheadPartLocator::LowerCaseFiller : public DataReceiver {
 public:
  // The text is lowered, so a Content-ID of "Operator-List" matches "operator-list"; it is cut at
  // kContentIDSize bytes.
  explicit LowerCaseFiller(std::string& target) : target_(target) {}
  void Begin() override { target_.clear(); }
  void Receive(const char* begin, const char* end) override {
    for (const char* p = begin; p < end && target_.size() < kContentIDSize; ++p) target_ += AsciiLower(*p);
  }
  void End() override {}

 private:
  std::string& target_;
};

// contentID_ is declared before contentIDFiller_, so the string exists when the filler takes its
// reference.
MastheadPartLocator::MastheadPartLocator() : contentIDFiller_(std::make_unique<LowerCaseFiller>(contentID_)) {
  fieldMaker_.SetTarget(&contentType_);
}

MastheadPartLocator::~MastheadPartLocator() = default;

// The ranges are zeroed, so a part that never appears stays an empty {0, 0} range.
void MastheadPartLocator::Reset(MastheadPartRanges& ranges) {
  ranges = MastheadPartRanges();
  ranges_ = &ranges;
  signedLayers_.clear();
  code_ = ContentTypes::kMessageRfc822;
  bodyStart_ = 0;
  contentID_.clear();
}

void MastheadPartLocator::BeginMessage(std::uint64_t) {
  code_ = DefaultPartCode(code_);
  contentType_.Reset(code_);
}

// Only these two headers matter for locating parts; all others are dropped.
DataReceiver& MastheadPartLocator::Header(std::uint64_t, TextRange name) {
  if (EqualsIgnoreCaseAscii(name, LiteralRange("content-type"))) return fieldMaker_;
  if (EqualsIgnoreCaseAscii(name, LiteralRange("content-id"))) return *contentIDFiller_;
  return NullDataReceiver();
}

// A signed part is opened like in MastheadMaker and its signed content comes back here as a
// message. Any other part only has its body start noted, and its lines are ignored.
LineReceiver& MastheadPartLocator::Body(std::uint64_t bodyStart) {
  code_ = contentType_.Code();
  if (code_ == ContentTypes::kMultipartSigned) {
    // Only signed layers count here, against the same limit MastheadMaker uses.
    if (signedLayers_.size() >= MastheadMaker::kMaxDepth) throw InvalidMIMEData();
    signedLayers_.push_back(std::make_unique<Layer>(*this, contentType_.Boundary()));
    return signedLayers_.back()->splitter;
  }
  bodyStart_ = bodyStart;
  return IgnoreReceiverInstance();
}

void MastheadPartLocator::EndMessage(std::uint64_t offset) {
  // Both ends are checked before the 32-bit casts, so a part lying past 4 GiB raises
  // RequiredValueWouldOverflow instead of wrapping.
  CheckOffset(offset);
  CheckOffset(bodyStart_);
  // The range runs from the body start to the message end: a body starting at 1,200 and ending at
  // 1,850 gives {1200, 1850}.
  const MastheadPartRange range{static_cast<std::uint32_t>(bodyStart_), static_cast<std::uint32_t>(offset)};
  // A text/plain part is classed by its Content-ID, and one with any other ID or none becomes the
  // description. A later part of the same kind overwrites an earlier one. The ID is cleared
  // afterwards so it does not carry over to the next part.
  if (code_ == ContentTypes::kTextPlain) {
    if (contentID_ == "operator-list") {
      ranges_->operatorList = range;
    } else if (contentID_ == "encryption-certificate") {
      ranges_->encryptionCertificate = range;
    } else {
      ranges_->description = range;
    }
    contentID_.clear();
  } else if (code_ == kImageXBmp) {
    ranges_->icon = range;
  } else if (code_ == ContentTypes::kMultipartSigned && !signedLayers_.empty()) {
    signedLayers_.pop_back();
  }
  // Leaving a non-digest code makes the next part default to text/plain.
  code_ = ContentTypes::kMultipartSigned;
}

// ---- reading

void ReadMastheadStream(DataReader& reader, MastheadHeaderReceiver& headers, MastheadPartLocator& locator,
                        VerifiedSignatures& signatures, SignatureAcceptancePolicy& policy) {
  // The chain is built innermost first because each receiver takes the next by reference. Data
  // flows lines, then messages, signedMessage, content, masthead, parts and finally locator.
  MessageMaker parts(locator);
  MastheadMaker masthead;
  masthead.Reset(headers, parts);
  MessageMaker content(masthead);
  SignedMessageMaker signedMessage;
  signedMessage.Bind(content, signatures);
  MessageMaker messages(signedMessage);
  LineMaker lines(messages);
  PumpReaderToReceiver(reader, lines);
  // The policy runs only after the whole input is pumped, so the header receiver and the ranges
  // are already filled when a signature check raises.
  signatures.ApplyPolicy(policy);
  signatures.RequireAuthorized();
}

void ReadMastheadText(TextRange text, MastheadHeaderReceiver& headers, MastheadPartLocator& locator,
                      VerifiedSignatures& signatures, SignatureAcceptancePolicy& policy) {
  MessageMaker parts(locator);
  MastheadMaker masthead;
  masthead.Reset(headers, parts);
  MessageMaker content(masthead);
  SignedMessageMaker signedMessage;
  signedMessage.Bind(content, signatures);
  // Parses straight from the range, so no LineMaker is needed, unlike the stream variant.
  ReadMessageFromRange(text, signedMessage);
  signatures.ApplyPolicy(policy);
  signatures.RequireAuthorized();
}

std::string ReadMastheadFileBytes(const FileLocation& path) {
  std::string bytes;
  MastheadFileCollector collector(bytes, path);
  // The collector raises MastheadFileTooLarge as soon as the file passes kMaxMastheadFileSize,
  // before the rest is read.
  ReadFileInto(path, collector);
  return bytes;
}

// ---- Masthead

Masthead::Masthead() : signatures_(std::make_unique<VerifiedSignatures>()) {}

// The signatures are copied into a new object, so copies never share a VerifiedSignatures.
Masthead::Masthead(const Masthead& other)
    : operators_(other.operators_),
      record_(other.record_),
      ranges_(other.ranges_),
      signatures_(std::make_unique<VerifiedSignatures>(*other.signatures_)),
      description_(other.description_) {}

Masthead& Masthead::operator=(const Masthead& other) {
  if (this == &other) return *this;
  // The signatures are copied, the step that can raise, before any member changes, so a failed
  // allocation leaves *this as it was.
  auto signatures = std::make_unique<VerifiedSignatures>(*other.signatures_);
  operators_ = other.operators_;
  record_ = other.record_;
  ranges_ = other.ranges_;
  signatures_ = std::move(signatures);
  description_ = other.description_;
  return *this;
}

Masthead::~Masthead() = default;

void Masthead::Read(TextRange text, int allowedTypes) {
  MastheadSignaturePolicy policy;
  policy.Initialize(record_, allowedTypes);
  MastheadPartLocator locator;
  locator.Reset(ranges_);
  MastheadHeaderSetMaker headers;
  headers.SetTarget(&record_, kMastheadFormatVersion);
  // A fresh VerifiedSignatures replaces the old one before reading. If the read raises, the object
  // holds the new, partly filled set together with whatever record_ and ranges_ received.
  signatures_ = std::make_unique<VerifiedSignatures>();
  ReadMastheadText(text, headers, locator, *signatures_, policy);

  const auto cut = [&text](const MastheadPartRange& range) {
    // A range that is empty or ends past the text gives an empty range; otherwise the ranges index
    // this same verified text.
    if (range.IsEmpty() || range.end > text.size()) return TextRange();
    return TextRange(text.begin() + range.start, text.begin() + range.end);
  };
  ClearOperators();
  // The list is read with escape decoding. The result of ReadOperatorList is not used, so an
  // absent part or a non-version-2 list leaves the operators empty.
  if (!ranges_.operatorList.IsEmpty()) ReadOperatorList(cut(ranges_.operatorList), true);
  description_.Assign(cut(ranges_.description));
}

void Masthead::ReadFile(const FileLocation& path, int allowedTypes) {
  const std::string bytes = ReadMastheadFileBytes(path);
  // bytes dies on return, so PartRanges afterwards index bytes that no longer exist; only the
  // description and operators, which were copied, remain.
  Read(ViewRange(bytes), allowedTypes);
}

std::uint32_t Masthead::SerialNumber() const {
  // Precedence: with uniqueSiteID 0, serialNumber 0 and a first authorized signer of serial 5000,
  // the result is 5000. If the registrar class is 2, it becomes 5000 | 0x80000000 = 2147488648.
  // The signer's serial is cut to 32 bits by the cast.
  std::uint32_t serial = record_.uniqueSiteID;
  if (serial == 0) serial = record_.serialNumber;
  if (serial == 0 && signatures_->AuthorizedChainCount() > 0) {
    X509* signer = X509StackValue(signatures_->AuthorizedChain(0), 0);
    if (signer) serial = static_cast<std::uint32_t>(SerialNumberValue(signer));
  }
  if (ClassifySiteRegistrar(*signatures_) == 2) serial |= 0x80000000u;
  return serial;
}

bool Masthead::ReadOperatorList(TextRange text, bool decode) {
  operators_.clear();
  const std::string_view all(text.begin(), text.size());
  // The text must be longer than 11 bytes, start with "version=2" (ASCII case ignored) and have CR
  // or LF at byte 9; otherwise the list stays empty.
  if (all.size() <= 11 || !EqualsIgnoreCaseAscii(TextRange(text.begin(), text.begin() + 9), LiteralRange("version=2")) ||
      (all[9] != '\r' && all[9] != '\n')) {
    return false;
  }
  std::size_t cursor = 10;
  for (;;) {
    // Each entry runs from the first ':' at or after the cursor to the end of that line, so every
    // key, which starts with ':', can match. A last line with no CR or LF is not read.
    const std::size_t start = all.find(':', cursor);
    if (start == std::string_view::npos) break;
    const std::size_t stop = all.find_first_of("\r\n", start);
    if (stop == std::string_view::npos) break;
    const std::string_view entry = all.substr(start, stop - start);
    // The cursor moves to the line end, so the next search starts there; an entry like
    // ":seq=1:cn=Ops:type=User:dbname=ops1:actions=Enable:" then yields sequence 1, enabled.
    cursor = stop;
    const std::int32_t sequence = OperatorSequence(OperatorField(entry, ":seq=", decode));
    const std::string commonName = OperatorField(entry, ":cn=", decode);
    const std::string type = OperatorField(entry, ":type=", decode);
    const std::string databaseName = OperatorField(entry, ":dbname=", decode);
    const std::string actions = OperatorField(entry, ":actions=", decode);
    const std::string databaseIs = OperatorField(entry, ":dbis=", decode);
    // An entry with a non-positive sequence or a missing required field is skipped without error.
    // "Enable" must match exactly, while "true" for the database flag ignores ASCII case.
    if (sequence <= 0 || commonName.empty() || type.empty() || databaseName.empty() || actions.empty()) continue;
    AddOperator(sequence, ViewRange(commonName), ViewRange(type), ViewRange(databaseName), actions == "Enable",
                !databaseIs.empty() && EqualsIgnoreCaseAscii(ViewRange(databaseIs), LiteralRange("true")));
  }
  return true;
}

void Masthead::AddOperator(std::int32_t sequence, TextRange commonName, TextRange type, TextRange databaseName,
                           bool enabled, bool databaseFlag) {
  OperatorEntry entry;
  entry.sequence = sequence;
  entry.commonName.Assign(commonName);
  entry.type.Assign(type);
  entry.databaseName.Assign(databaseName);
  entry.enabled = enabled;
  entry.databaseFlag = databaseFlag;
  entry.unique = true;
  // Only entries without the flag are compared. Adding (Ann, User) and then (ann, user) marks both
  // not unique, because case is ignored; a flagged entry stays unique and is never compared.
  if (!databaseFlag) {
    for (OperatorEntry& other : operators_) {
      if (other.databaseFlag) continue;
      if (EqualsIgnoreCaseAscii(other.commonName.Range_(), commonName) && EqualsIgnoreCaseAscii(other.type.Range_(), type)) {
        other.unique = false;
        entry.unique = false;
      }
    }
  }
  operators_.push_back(std::move(entry));
}

const OperatorEntry& Masthead::FindOperatorByDatabase(TextRange name) const {
  // The reference points into operators_ and is invalidated when AddOperator or ReadOperatorList
  // changes the vector. Without a match, the static default entry has every field empty or false.
  for (const OperatorEntry& entry : operators_) {
    if (EqualsIgnoreCaseAscii(entry.databaseName.Range_(), name)) return entry;
  }
  static const OperatorEntry kEmpty;
  return kEmpty;
}

// ---- deployment encoding

AutoUString<UTF8> ReadMastheadEncoding(const FileLocation& location) {
  const std::string bytes = ReadMastheadFileBytes(location);
  SiteMastheadRecord record;
  MastheadHeaderSetMaker headers;
  headers.SetTarget(&record, kMastheadFormatVersion);
  MastheadMaker masthead;
  // Part lines go to the ignore receiver and the signature part is dropped unchecked, so only the
  // header record is filled. A non-masthead still raises NotAMasthead.
  masthead.Reset(headers, IgnoreReceiverInstance());
  MessageMaker content(masthead);
  MultipartSignedSignatureIgnorer signedPart(content);
  MultipartSignedSplitter splitter(signedPart);
  ReadMessageFromRange(ViewRange(bytes), splitter);
  return record.tvfCharset;
}

AutoUString<UTF8> DeploymentMastheadEncoding(const NullOr<FileLocation>& location) {
  // Without a location given, the masthead is looked for in the client's storage folder.
  const FileLocation path = location ? location.Value() : GetClientStoragePath();
  // When OpenSSL is not yet set up, this falls back to the unverified reader.
  if (!IsOpenSSLInitialized()) return ReadMastheadEncoding(path);
  Masthead masthead;
  // 6 sets bits 2 and 4, the two action-site kinds named in Read's comment.
  masthead.ReadFile(path, 6);
  return masthead.Record().tvfCharset;
}
