/*
 * Verifies S/MIME data signed by the server and the per-attribute digests of signed rows. A stored
 * message goes through ReadSignedMessageText, which collects the signed part both as stored and in
 * canonical form, and verifies the signatures over whichever form they cover. AuthorizeSecureData
 * then applies SecureDataAuthorizationPolicy, trusting the credentials' certificates.
 * SignedRowRecord runs these steps on a row's signed column and parses the result into attribute
 * digests. The row reader adds computed digests through the Set...Attribute functions, and
 * VerifySignedRow compares the two sets. The credentials' use flag gates every check; without it,
 * data passes through with a one-time log note.
 */
#include "Shared/Database/Queries/SignedRows.h"

#include <atomic>
#include <cstring>
#include <string>

#include "Shared/Database/Interface/ValueEncoding.h"
#include "Shared/Database/Queries/SigningCredentials.h"
#include "foundation/Format.h"
#include "platform/Logging.h"
#include "signing/Digests.h"
#include "signing/Masthead.h"
#include "signing/MimeEvents.h"
#include "signing/MultipartSigned.h"
#include "signing/PKCS7Verify.h"
#include "signing/X509Certificates.h"
#include "signing/X509Stores.h"
#include "text/DataReaders.h"
#include "text/DataStreams.h"
#include "text/LineMaker.h"

namespace {

constexpr int kSmimeSignPurpose = 4;
constexpr int kPlainChainDepth = 3;
constexpr int kServerSignerChainDepth = 4;
// This is only a starting reservation; a longer signed part grows the strings as usual.
constexpr std::size_t kSignedTextCapacity = 256;
constexpr TextRange kUnknownAttribute = LiteralRange("unknown");

// Example: with names {"Name", nullptr}, attribute 0 gives "Name", attribute 1 gives "unknown"
// because its entry is null, and attributes -1 or 2 give "unknown" because they fall outside the
// list.
TextRange AttributeName(SignedAttributeNames names, std::int32_t attribute) {
  if (attribute < 0 || static_cast<std::size_t>(attribute) >= names.size()) return kUnknownAttribute;
  const char* name = names[static_cast<std::size_t>(attribute)];
  return name ? CStringRange(name) : kUnknownAttribute;
}

// The signed part of a stored message in two forms: its bytes as stored, and the canonical form
// (every line break as CR LF) that the message reader digests. The reader reports a line break by
// its offsets in the stored range, which give back the break's own bytes.
class SignedPartCollector : public LineReceiver {
 public:
  explicit SignedPartCollector(TextRange stored) : stored_(stored) {
    storedBytes_.reserve(kSignedTextCapacity);
    canonical_.reserve(kSignedTextCapacity);
  }

  void Begin(std::uint64_t) override {}
  // Content bytes are the same in both forms; the two forms differ only at line breaks.
  void Receive(const char* begin, const char* end) override {
    storedBytes_.append(begin, end);
    canonical_.append(begin, end);
  }
  // Example: stored "a\nb" reports a break at offsets 1 to 2, which appends "\n" to the stored
  // bytes and "\r\n" to the canonical form, giving "a\nb" and "a\r\nb".
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override {
    if (breakStart < breakEnd && breakEnd <= stored_.size())
      storedBytes_.append(stored_.begin() + breakStart, stored_.begin() + breakEnd);
    else
      storedBytes_.append("\r\n");  // not a break of the stored range: no signature can cover it
    canonical_.append("\r\n");
  }
  void End(std::uint64_t) override {}

  const std::string& StoredBytes() const { return storedBytes_; }
  const std::string& Canonical() const { return canonical_; }

 private:
  TextRange stored_;
  std::string storedBytes_;
  std::string canonical_;
};

}  // namespace

SignedDataVerificationFailure::SignedDataVerificationFailure(TextRange dataTypeName, TextRange objectName,
                                                             SignedAttributeNames names, std::int32_t attribute)
    : ExceptionPL(Format3("SignedDataVerificationFailure in data type '{t}' object '{r}' attribute '{c}'", dataTypeName,
                          objectName, AttributeName(names, attribute))) {}

X509StackPtr SecureDataAuthorizationPolicy::VerifyChain(X509_STORE* store, const VerifiedSigner& signer) {
  return VerifyCertificateChain(store, signer.certificate, signer.candidates, kSmimeSignPurpose);
}

// Example: a chain of 3 passes for any signer. A chain of 4 passes only when its leaf (entry 0) is
// a server signing certificate, else it raises UnexpectedSigner. A chain of 2 or 5 raises
// UnexpectedChainDepth.
void SecureDataAuthorizationPolicy::CheckAuthorization(stack_st_X509* chain) {
  const int depth = X509StackSize(chain);
  if (depth == kPlainChainDepth) return;
  if (depth == kServerSignerChainDepth) {
    if (IsServerSigningCertificate(X509StackValue(chain, 0))) return;
    throw SecurityDataSignatureHasUnexpectedSigner();
  }
  throw SecurityDataSignatureHasUnexpectedChainDepth();
}

void NoteUnverifiedSignedData() {
  // exchange lets only the first caller through, even across threads. The flag is set before the
  // log level is checked, so if critical logging is off on that first call, the note is never
  // written later.
  static std::atomic<bool> noted{false};
  if (noted.exchange(true)) return;
  const TextRange level = LiteralRange("critical");
  if (IsLogLevelEnabled(level))
    LogStatement(level) << LiteralRange(
        "The server has no signing credentials: signed rows and admin fields are read without checking their "
        "signatures.");
}

// These certificates are only offered as untrusted help for building chains; trust comes only from
// the Trusted() list in AuthorizeSecureData.
void AddSignerCertificates(VerifiedSignatures& signatures, const SigningCredentials& credentials) {
  X509StackPtr list = NewX509Stack();
  AppendX509Stack(list.get(), credentials.Chain());
  if (credentials.Certificate()) PushX509(list.get(), credentials.Certificate());
  signatures.AddUntrustedCertificates(list.get());
}

AutoUString<UTF8> ReadSignedMessageText(TextRange stored, VerifiedSignatures& signatures) {
  SignedPartCollector part(stored);
  SignedMessageMaker signedMessage;
  signedMessage.Bind(part, signatures);
  ReadMessageFromRange(stored, signedMessage);  // verifies the signatures over the canonical form
  // The stored bytes equal the canonical form when they already use CR LF or have no breaks.
  // Either that, or a signer verified over the canonical form, selects the canonical text.
  if (part.StoredBytes() == part.Canonical() || !signatures.Signers().empty())
    return AutoUString<UTF8>(StringRange(part.Canonical()));
  // Binary content is signed as it is, not in the canonical form: a row's signed text holds
  // attribute numbers and lengths whose bytes may be 10 or 13, which a canonical reading would turn
  // into CR LF. So the text handed on is always the exact bytes that a signature covers: the
  // canonical form when a signature covers that, else the bytes as stored.
  HashSet storedDigests;
  // The stored bytes are hashed with the digests the message declared, and the signatures are
  // checked again against those hashes.
  storedDigests.Init(signedMessage.Digests().Nids());
  storedDigests.Begin();
  storedDigests.Receive(part.StoredBytes().data(), part.StoredBytes().data() + part.StoredBytes().size());
  storedDigests.End();
  signatures.Verify(storedDigests);
  return AutoUString<UTF8>(StringRange(part.StoredBytes()));
}

void AuthorizeSecureData(VerifiedSignatures& signatures, const SigningCredentials& credentials) {
  SecureDataAuthorizationPolicy policy;
  // The callback is installed before any certificate is trusted. RequireAuthorized raises unless a
  // signer passed the policy.
  policy.InstallVerifyCallback();
  stack_st_X509* trusted = credentials.Trusted();
  for (int i = 0; i < X509StackSize(trusted); ++i) policy.AddTrustedCertificate(X509StackValue(trusted, i));
  signatures.ApplyPolicy(policy);
  signatures.RequireAuthorized();
}

AutoUString<UTF8> VerifySecureData(const SigningCredentials& credentials, TextRange stored) {
  if (!credentials.UseFlag()) NoteUnverifiedSignedData();
  // An empty column without the flag returns the empty text without parsing. A non-empty one is
  // still parsed, so a malformed message raises even though no signer is authorized.
  if (!credentials.UseFlag() && stored.empty()) return AutoUString<UTF8>();
  VerifiedSignatures signatures;
  if (credentials.UseFlag()) AddSignerCertificates(signatures, credentials);
  AutoUString<UTF8> text = ReadSignedMessageText(stored, signatures);
  if (credentials.UseFlag()) AuthorizeSecureData(signatures, credentials);
  return text;
}

SignedAttributeMap ReadSignedAttributeMap(ConstDataReader& reader) {
  SignedAttributeMap attributes;
  const std::uint32_t count = ReadInt32Value(reader);
  for (std::uint32_t i = 0; i < count; ++i) {
    // The number is read as unsigned and cast, so 0xFFFFFFFF becomes attribute -1.
    const auto number = static_cast<std::int32_t>(ReadInt32Value(reader));
    const std::uint32_t length = ReadInt32Value(reader);
    if (length == UINT32_MAX) throw RequiredValueWouldOverflow();
    // The length comes from the stored data: it is held against what is there before any memory
    // is taken for it.
    if (length > reader.Remaining().size()) throw NoMoreData();
    AutoUString<UTF8> value(length, length);
    // A zero length reads nothing and stores an empty text.
    if (length) reader.ReadExactly(value.Start(), value.Start() + length);
    // A repeated number overwrites the earlier entry.
    attributes[number] = std::move(value);
  }
  return attributes;
}

SignedRowRecord::SignedRowRecord(const SigningCredentials& credentials, TextRange signedColumn, TextRange dataTypeName,
                                 TextRange objectName, SignedAttributeNames attributeNames)
    : credentials_(&credentials), dataTypeName_(dataTypeName), objectName_(objectName), attributeNames_(attributeNames) {
  const bool use = credentials.UseFlag();
  if (!use) NoteUnverifiedSignedData();
  // This early return leaves signed_ empty. That is harmless, because VerifySignedRow compares
  // nothing without the flag.
  if (!use && signedColumn.empty()) return;
  VerifiedSignatures signatures;
  if (use) AddSignerCertificates(signatures, credentials);
  const AutoUString<UTF8> text = ReadSignedMessageText(signedColumn, signatures);
  if (use) AuthorizeSecureData(signatures, credentials);
  ConstDataReader reader(text.Range_());
  // The text is parsed only after authorization, so an unauthorized column raises before any
  // attribute is read.
  signed_ = ReadSignedAttributeMap(reader);
}

// This reads the borrowed credentials, so they must still be alive here.
bool SignedRowRecord::IsVerified() const { return credentials_->UseFlag(); }

AutoUString<UTF8> AttributeDigestText(TextRange serialised) {
  return HashBytes(serialised, GetSHA256Digest()).ToHexText();
}

// The cast keeps the bit pattern: 1 gives 01 00 00 00, and -1 gives FF FF FF FF.
std::string SerialiseInt32(std::int32_t value) {
  std::string bytes;
  StdStringAppender out(bytes);
  WriteInt32Value(out, static_cast<std::uint32_t>(value));
  return bytes;
}

std::string SerialiseOptionalInt(const std::optional<std::int32_t>& value) {
  // Absent gives the one byte 01; 5 gives the five bytes 00 05 00 00 00. Because the lengths
  // differ, an absent value can never match a present one.
  if (!value) return std::string(1, '\x01');
  // Appended rather than joined with +: GCC 12 at -O3 takes the joined form for an overlapping copy
  // (-Wrestrict), a false positive of its string insert.
  std::string bytes(1, '\0');
  bytes += SerialiseInt32(*value);
  return bytes;
}

// The byte is kept as it is, so stored values 1 and 255 give different digests.
std::string SerialiseBool(std::uint8_t value) { return std::string(1, static_cast<char>(value)); }

// Each text carries its length, so ("ab", "c") and ("a", "bc") serialise differently.
std::string SerialiseTextPair(TextRange first, TextRange second) {
  std::string bytes;
  StdStringAppender out(bytes);
  WriteTextValue(out, first);
  WriteTextValue(out, second);
  return bytes;
}

void SetAttributeDigest(SignedRowRecord& record, TextRange serialised, std::int32_t attribute) {
  record.ComputedAttributes()[attribute] = AttributeDigestText(serialised);
}

void SetInt32Attribute(SignedRowRecord& record, std::int32_t value, std::int32_t attribute) {
  SetAttributeDigest(record, StringRange(SerialiseInt32(value)), attribute);
}

void SetOptionalIntAttribute(SignedRowRecord& record, const std::optional<std::int32_t>& value, std::int32_t attribute) {
  SetAttributeDigest(record, StringRange(SerialiseOptionalInt(value)), attribute);
}

void SetBoolAttribute(SignedRowRecord& record, std::uint8_t value, std::int32_t attribute) {
  SetAttributeDigest(record, StringRange(SerialiseBool(value)), attribute);
}

void SetTextPairAttribute(SignedRowRecord& record, TextRange first, TextRange second, std::int32_t attribute) {
  SetAttributeDigest(record, StringRange(SerialiseTextPair(first, second)), attribute);
}

void VerifySignedRow(const SignedRowRecord& record) {
  if (!record.Credentials().UseFlag()) return;
  const SignedAttributeMap& signedAttributes = record.SignedAttributes();
  // Only computed attributes are checked; a signed attribute the reader never computed is not
  // compared. A computed attribute missing from the signed map is compared with the empty text,
  // and a 64-character hex digest never equals that, so it raises.
  for (const auto& [attribute, computed] : record.ComputedAttributes()) {
    const auto found = signedAttributes.find(attribute);
    const TextRange expected = found == signedAttributes.end() ? TextRange() : found->second.Range_();
    if (computed.Range_().View() != expected.View())
      throw SignedDataVerificationFailure(record.DataTypeName().Range_(), record.ObjectName().Range_(),
                                          record.AttributeNames(), attribute);
  }
}
