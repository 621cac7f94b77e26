#pragma once

// Data the server protects with its signature: the stored text is an S/MIME signed message. With
// signing credentials a message is accepted only when a signer chains to the deployment masthead's
// certificates in an allowed shape. Signed rows (users, custom-site writers) carry a signed column
// whose text lists, per protected attribute, the digest its value must have; the row reader puts
// the digests of the values it read beside them and VerifySignedRow compares the two.
//
// Without credentials nothing is authorized or compared: the data is read as stored, marked as
// unverified (SignedRowRecord::IsVerified), and one critical log line per process says so.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "foundation/Exception.h"
#include "signing/SignaturePolicies.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class ConstDataReader;
class SigningCredentials;
class VerifiedSignatures;

// The policy refusals; their text is their class name.
OSTREL_EXCEPTION(SecurityDataSignatureHasUnexpectedChainDepth, DebuggableException);
OSTREL_EXCEPTION(SecurityDataSignatureHasUnexpectedSigner, DebuggableException);

// Names of a row's attributes, indexed by attribute number; borrowed.
using SignedAttributeNames = std::span<const char* const>;
// Attribute number to digest text.
using SignedAttributeMap = std::map<std::int32_t, AutoUString<UTF8>>;

// "SignedDataVerificationFailure in data type '{t}' object '{r}' attribute '{c}'": the attribute is
// named by its position among the names, "unknown" outside them.
class SignedDataVerificationFailure : public ExceptionPL {
 public:
  SignedDataVerificationFailure(TextRange dataTypeName, TextRange objectName, SignedAttributeNames names,
                                std::int32_t attribute);
};

// Accepts a signer whose verified chain has 3 certificates, or 4 when the signer is a server
// signing certificate.
class SecureDataAuthorizationPolicy : public PKCS7SignaturePolicy {
 public:
  X509StackPtr VerifyChain(X509_STORE* store, const VerifiedSigner& signer) override;
  void AuthorizeChain(const SignerChain& chain) override { CheckAuthorization(chain.chain); }
  void CheckAuthorization(stack_st_X509* chain);
};

// The signed text of a stored message; with the credentials' use flag, only when an allowed signer
// signed it (NoAuthorizedSignature, NoVerifiedSignature otherwise). Without the flag and without
// bytes, the empty text.
AutoUString<UTF8> VerifySecureData(const SigningCredentials& credentials, TextRange stored);
// The steps of VerifySecureData.
void AddSignerCertificates(VerifiedSignatures& signatures, const SigningCredentials& credentials);
// The signed part as the exact bytes its signature covers: text is signed in canonical form (CR LF
// line breaks), binary content such as a row's signed text as it is stored. The canonical form when
// a signature verifies over it, else the stored bytes, whose signatures the record then holds.
AutoUString<UTF8> ReadSignedMessageText(TextRange stored, VerifiedSignatures& signatures);
void AuthorizeSecureData(VerifiedSignatures& signatures, const SigningCredentials& credentials);

// Writes the critical line that signed data is being accepted unchecked, once per process.
void NoteUnverifiedSignedData();

// The signed text of a row: a 32-bit count, then per entry a signed 32-bit attribute number and a
// text (32-bit length, bytes). A later entry of a number replaces an earlier one. A length beyond
// the bytes left raises NoMoreData before anything is allocated; 0xFFFFFFFF raises
// RequiredValueWouldOverflow.
SignedAttributeMap ReadSignedAttributeMap(ConstDataReader& reader);

// One signed row as read: the attributes signed in its signed column, and the digests of the
// values the row reader read, which it sets with the Set...Attribute functions.
class SignedRowRecord {
 public:
  // Reads and, with the credentials' use flag, authorizes the signed column. The credentials and
  // the names are borrowed and must outlive the record.
  SignedRowRecord(const SigningCredentials& credentials, TextRange signedColumn, TextRange dataTypeName,
                  TextRange objectName, SignedAttributeNames attributeNames);

  // False when the row was read without signing credentials: nothing about it was checked.
  bool IsVerified() const;
  const SigningCredentials& Credentials() const { return *credentials_; }
  SignedAttributeMap& ComputedAttributes() { return computed_; }
  const SignedAttributeMap& ComputedAttributes() const { return computed_; }
  const SignedAttributeMap& SignedAttributes() const { return signed_; }
  const AutoUString<UTF8>& DataTypeName() const { return dataTypeName_; }
  const AutoUString<UTF8>& ObjectName() const { return objectName_; }
  SignedAttributeNames AttributeNames() const { return attributeNames_; }

 private:
  const SigningCredentials* credentials_;
  SignedAttributeMap computed_;
  SignedAttributeMap signed_;
  AutoUString<UTF8> dataTypeName_;
  AutoUString<UTF8> objectName_;
  SignedAttributeNames attributeNames_;
};

// The lower-case hexadecimal SHA-256 of an attribute's serialised value.
AutoUString<UTF8> AttributeDigestText(TextRange serialised);
// The serialisations: a 32-bit integer as 4 bytes little-endian; an optional one as the byte 1 when
// absent, else the byte 0 and the 4 bytes; a boolean as its stored byte; a pair of texts as each
// text's 32-bit length and bytes.
std::string SerialiseInt32(std::int32_t value);
std::string SerialiseOptionalInt(const std::optional<std::int32_t>& value);
std::string SerialiseBool(std::uint8_t value);
std::string SerialiseTextPair(TextRange first, TextRange second);

// Store the digest text of the value's serialisation under the attribute number, replacing any.
void SetAttributeDigest(SignedRowRecord& record, TextRange serialised, std::int32_t attribute);
void SetInt32Attribute(SignedRowRecord& record, std::int32_t value, std::int32_t attribute);
void SetOptionalIntAttribute(SignedRowRecord& record, const std::optional<std::int32_t>& value, std::int32_t attribute);
void SetBoolAttribute(SignedRowRecord& record, std::uint8_t value, std::int32_t attribute);
void SetTextPairAttribute(SignedRowRecord& record, TextRange first, TextRange second, std::int32_t attribute);

// Compares every computed digest, in attribute order, with the signed one (a missing one counts as
// empty); the first difference raises SignedDataVerificationFailure. Without the credentials' use
// flag nothing is compared.
void VerifySignedRow(const SignedRowRecord& record);
