#pragma once

// Site mastheads: the signed multipart/related document that names a site, its gather address, its
// organization, the operators that may act on it and its certificates. Reading one checks its S/MIME
// signature under the masthead signature policy and records the header fields, where each part lies
// in the text, the operator list and the description.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Exception.h"
#include "foundation/IntervalExpression.h"
#include "foundation/NullOr.h"
#include "foundation/Numerals.h"
#include "foundation/Version.h"
#include "signing/MimeEvents.h"
#include "signing/MimeHeaders.h"
#include "signing/MimeMultipart.h"
#include "text/AutoUString.h"
#include "text/DataTee.h"
#include "text/IntegerMaker.h"

class FileLocation;
class VerifiedSignatures;
class SignatureAcceptancePolicy;
class DataReader;

// The signed content is neither a multipart/related masthead nor multipart/signed.
OSTREL_EXCEPTION(NotAMasthead, DebuggableException);
// RequiredValueWouldOverflow (foundation/Numerals.h): a part lies beyond what 32-bit offsets reach.
// A masthead file larger than kMaxMastheadFileSize: mastheads are small, so this is no masthead.
OSTREL_EXCEPTION(MastheadFileTooLarge, ExceptionPL);

inline constexpr std::size_t kMaxMastheadFileSize = 4u * 1024 * 1024;
inline constexpr char kMastheadRelatedType[] = "Application/x-Tovrel-Site-Masthead";
// The format version this reader understands.
inline constexpr int kMastheadFormatVersion = 2;

// The masthead's header fields. Texts are cut at their widths (in bytes); numbers keep 0 when their
// header is absent or malformed.
struct SiteMastheadRecord {
  std::int32_t formatVersion = 0;
  AutoUString<UTF8> organizationCommonName;  // 256
  AutoUString<UTF8> organization;            // 256
  AutoUString<UTF8> from;                    // 256
  AutoUString<UTF8> subject;                 // 256
  AutoUString<UTF8> webPage;                 // 256
  AutoUString<UTF8> bbs;                     // 256
  AutoUString<UTF8> siteLocation;            // 256
  AutoUString<UTF8> gatherURL;               // 256
  AutoUString<UTF8> siteName;                // 256
  std::int64_t updateFrequency = 0;          // microseconds
  AutoUString<UTF8> absoluteDirectory;       // 256
  AutoUString<UTF8> date;                    // 256
  AutoUString<UTF8> assertion;               // 512
  AutoUString<UTF8> codicil;                 // 512
  AutoUString<UTF8> reportURL;               // 256
  AutoUString<UTF8> mirrorGatherURL;         // 256
  AutoUString<UTF8> mirrorDownloadURL;       // 256
  AutoUString<UTF8> registrationURL;         // 256
  AutoUString<UTF8> relevance;               // any length
  AutoUString<UTF8> actionLockController;    // 32
  AutoUString<UTF8> actionLockInitial;       // 32
  AutoUString<UTF8> actionLockOmitSite;      // 256, the last of the repeated header
  std::vector<AutoUString<UTF8>> earlierOmitSites;
  std::string downloadHashAlgorithms;
  std::vector<AutoUString<UTF8>> downloadHashAlgorithmNames;  // not filled by the reader
  std::string signatureHashAlgorithms;
  std::vector<AutoUString<UTF8>> signatureHashAlgorithmNames;  // not filled by the reader
  AutoUString<UTF8> tlsCiphers;  // any length
  std::uint32_t serialNumber = 0;
  std::int32_t mastheadVersionResult = 0;  // 2 equal to the format version, 1 lower, 3 higher, 0 absent
  std::uint32_t uniqueSiteID = 0;
  std::uint32_t requireFips = 0;
  std::uint32_t requireFips1403Approved = 0;
  std::uint32_t requireFips1403Strict = 0;
  std::uint32_t requireTls13 = 0;
  std::uint32_t archiveAllowsUtf8 = 0;
  AutoUString<UTF8> tvfCharset;              // 256
  AutoUString<UTF8> reportCharset;           // 256
  AutoUString<UTF8> minimumClientLevel;      // 8
  AutoUString<UTF8> minimumRelayLevel;       // 16
  AutoUString<UTF8> fallbackServer;          // 256
  std::int64_t clientCertificateMaxValidity = 0;
  std::int64_t clientCertificateRefreshBefore = 0;
  std::uint32_t useCustomCA = 0;

  // Empties every text and list; numbers stay.
  void ClearTexts();
};

struct OperatorEntry {
  std::int32_t sequence = 0;
  AutoUString<UTF8> commonName;
  AutoUString<UTF8> type;
  AutoUString<UTF8> databaseName;
  bool enabled = false;
  // No other entry without the database flag has the same common name and type.
  bool unique = false;
  bool databaseFlag = false;
};

// Byte offsets of a part's body in the masthead text; both 0 when the part is absent.
struct MastheadPartRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool IsEmpty() const { return end <= start; }
};
struct MastheadPartRanges {
  MastheadPartRange icon;
  MastheadPartRange description;
  MastheadPartRange operatorList;
  MastheadPartRange encryptionCertificate;
};

class Masthead {
 public:
  Masthead();
  Masthead(const Masthead& other);
  Masthead& operator=(const Masthead& other);
  ~Masthead();

  // Reads and verifies a masthead held in memory; allowedTypes is the bit set of site kinds the
  // signature may belong to (1 enterprise, 2 or 4 action, 8 consumer, 16 repository). Part ranges
  // index the text.
  void Read(TextRange text, int allowedTypes);
  // The same from a file, read into memory once (MastheadFileTooLarge beyond kMaxMastheadFileSize);
  // everything is taken from the bytes that were verified.
  void ReadFile(const FileLocation& path, int allowedTypes);

  // The unique site ID, else the serial number header, else the serial number of the first
  // authorized signer; bit 31 set when an action-site registrar issued the masthead.
  std::uint32_t SerialNumber() const;

  // Fills the operator list from an Operator-List part body; false (list empty) when the text is no
  // version 2 list.
  bool ReadOperatorList(TextRange text, bool decode);
  void ClearOperators() { operators_.clear(); }
  void AddOperator(std::int32_t sequence, TextRange commonName, TextRange type, TextRange databaseName, bool enabled,
                   bool databaseFlag);
  // The first entry of that database name (ASCII case ignored), else a shared empty entry.
  const OperatorEntry& FindOperatorByDatabase(TextRange name) const;

  const std::vector<OperatorEntry>& Operators() const { return operators_; }
  const SiteMastheadRecord& Record() const { return record_; }
  SiteMastheadRecord& Record() { return record_; }
  const MastheadPartRanges& PartRanges() const { return ranges_; }
  const VerifiedSignatures& Signatures() const { return *signatures_; }
  VerifiedSignatures& Signatures() { return *signatures_; }
  const AutoUString<UTF8>& Description() const { return description_; }

 private:
  std::vector<OperatorEntry> operators_;
  SiteMastheadRecord record_;
  MastheadPartRanges ranges_;
  std::unique_ptr<VerifiedSignatures> signatures_;
  AutoUString<UTF8> description_;
};

// Receives the masthead's header fields (names lower-cased).
class MastheadHeaderReceiver {
 public:
  virtual ~MastheadHeaderReceiver() = default;
  virtual void Begin() = 0;
  virtual DataReceiver& Header(std::uint64_t offset, TextRange name) = 0;
};

// Reads an interval expression header value; a value that does not parse leaves the target alone.
class MastheadTimeIntervalMaker : public DataReceiver {
 public:
  static constexpr std::size_t kTextSize = 128;

  void SetTarget(std::int64_t* target) { target_ = target; }
  void Begin() override;
  void Receive(const char* begin, const char* end) override;
  void End() override;

 private:
  std::int64_t* target_ = nullptr;
  char text_[kTextSize];
  std::size_t length_ = 0;
  bool tooLong_ = false;
};

// Appends what it receives to a text, up to a byte limit; Begin empties the text.
class BoundedTextReceiver : public DataReceiver {
 public:
  void SetTarget(AutoUString<UTF8>* target, std::size_t limit) {
    target_ = target;
    limit_ = limit;
  }
  void Begin() override;
  void Receive(const char* begin, const char* end) override;
  void End() override {}

 private:
  AutoUString<UTF8>* target_ = nullptr;
  std::size_t limit_ = 0;
};

// Fills a SiteMastheadRecord from the header fields. Begin empties the record (the update frequency
// becomes one day), so only the last message's headers survive. The x-relevant-when value also goes
// to the guard receiver.
class MastheadHeaderSetMaker : public MastheadHeaderReceiver {
 public:
  MastheadHeaderSetMaker();
  explicit MastheadHeaderSetMaker(DataReceiver& guard);
  // Stores formatVersion in the record.
  void SetTarget(SiteMastheadRecord* record, std::int32_t formatVersion);

  void Begin() override;
  DataReceiver& Header(std::uint64_t offset, TextRange name) override;

 private:
  DataReceiver* guard_;
  SiteMastheadRecord* record_ = nullptr;
  VersionComparisonMaker version_;
  IntegerMaker integer_;
  MastheadPeriodMaker period_;
  MastheadTimeIntervalMaker interval_;
  BoundedTextReceiver text_;
  std::string scratch_;
  StringReceiver string_;
  DataTee2 tee_;
};

// Reads the signed content of a masthead: its headers go to the header receiver, the lines of its
// multipart/related body to the parts receiver. A nested multipart/signed layer is opened and its
// signature dropped.
class MastheadMaker : public MessageReceiver {
 public:
  // Nested multipart/signed layers beyond this raise InvalidMIMEData.
  static constexpr std::size_t kMaxDepth = 16;

  MastheadMaker();
  ~MastheadMaker() override;
  MastheadMaker(const MastheadMaker&) = delete;
  MastheadMaker& operator=(const MastheadMaker&) = delete;

  void Reset(MastheadHeaderReceiver& headers, LineReceiver& parts);

  void BeginMessage(std::uint64_t offset) override;
  DataReceiver& Header(std::uint64_t lineStart, TextRange name) override;
  void EndHeader(std::uint64_t) override {}
  LineReceiver& Body(std::uint64_t bodyStart) override;
  void EndMessage(std::uint64_t offset) override;

 private:
  struct Layer;

  MastheadHeaderReceiver* headers_ = nullptr;
  LineReceiver* parts_ = nullptr;
  ContentTypeReceiver contentType_;
  StructuredFieldMaker fieldMaker_;
  std::vector<std::unique_ptr<MultipartSplitter>> relatedSplitters_;
  std::vector<std::unique_ptr<Layer>> signedLayers_;
  ContentTypeCode code_ = ContentTypes::kMessageRfc822;
};

// Locates the parts of a masthead's multipart/related body: each part arrives as a message of its
// own, and its body's offsets are recorded by kind (nothing of the body is read).
class MastheadPartLocator : public MessageReceiver {
 public:
  static constexpr std::size_t kContentIDSize = 256;

  MastheadPartLocator();
  ~MastheadPartLocator() override;
  MastheadPartLocator(const MastheadPartLocator&) = delete;
  MastheadPartLocator& operator=(const MastheadPartLocator&) = delete;

  // Zeroes the ranges and aims the locator at them.
  void Reset(MastheadPartRanges& ranges);

  void BeginMessage(std::uint64_t offset) override;
  DataReceiver& Header(std::uint64_t lineStart, TextRange name) override;
  void EndHeader(std::uint64_t) override {}
  LineReceiver& Body(std::uint64_t bodyStart) override;
  void EndMessage(std::uint64_t offset) override;

 private:
  struct Layer;
  class LowerCaseFiller;

  MastheadPartRanges* ranges_ = nullptr;
  ContentTypeReceiver contentType_;
  StructuredFieldMaker fieldMaker_;
  std::vector<std::unique_ptr<Layer>> signedLayers_;
  ContentTypeCode code_ = ContentTypes::kMessageRfc822;
  std::uint64_t bodyStart_ = 0;
  std::string contentID_;
  std::unique_ptr<LowerCaseFiller> contentIDFiller_;
};

// The signed reading chain: the masthead must be multipart/signed; its signed part is read through
// the header receiver and the part locator while its signatures are collected and verified; then
// the policy is applied and an authorized signature required (NoAuthorizedSignature /
// NoVerifiedSignature otherwise).
void ReadMastheadText(TextRange text, MastheadHeaderReceiver& headers, MastheadPartLocator& locator,
                      VerifiedSignatures& signatures, SignatureAcceptancePolicy& policy);
void ReadMastheadStream(DataReader& reader, MastheadHeaderReceiver& headers, MastheadPartLocator& locator,
                        VerifiedSignatures& signatures, SignatureAcceptancePolicy& policy);

// Reads a masthead file of at most kMaxMastheadFileSize bytes into memory.
std::string ReadMastheadFileBytes(const FileLocation& path);

// The "x-qxl-tvf-charset" value of a masthead file, read without looking at its signature; empty
// when the header is absent.
AutoUString<UTF8> ReadMastheadEncoding(const FileLocation& location);
// The masthead source of the deployment encoding: the action site's masthead (in the client's
// storage folder when no location is given), verified as an action-site masthead once OpenSSL is
// set up, read unverified before. Installed at start-up.
AutoUString<UTF8> DeploymentMastheadEncoding(const NullOr<FileLocation>& location);
