#pragma once

// The private object identifiers under 1.3.6.1.4.1.47815, the extension types OpenSSL is taught to
// decode, their readers, the index of indirect revocation lists carried inside revocation lists, the
// intended-site attribute, and the ASN.1 string and time operations shared by the signature layer.

#include <cstdint>
#include <vector>

#include "foundation/DateTime.h"
#include "foundation/Exception.h"
#include "signing/OpenSSLHandles.h"
#include "text/TextRange.h"

typedef struct pkcs7_signer_info_st PKCS7_SIGNER_INFO;
typedef struct v3_ext_method X509V3_EXT_METHOD;
struct stack_st_X509_REVOKED;
struct stack_st_X509_EXTENSION;

OSTREL_EXCEPTION(AddObjectToOpenSSLTablesFailed, DebuggableException);
OSTREL_EXCEPTION(GetQXLIndirectRevocationFailed, DebuggableException);
OSTREL_EXCEPTION(GetQXLIntendedSiteFailed, DebuggableException);
OSTREL_EXCEPTION(IntendedSiteDoesNotMatch, DebuggableException);
OSTREL_EXCEPTION(IntendedSiteNotPresent, DebuggableException);

// Identifiers: each creates its object and registers it with OpenSSL on first use and returns its
// NID. An identifier OpenSSL already knows by its OID keeps OpenSSL's NID, so attributes and
// extensions are always found by their OID.
int IndirectRevocationListNID();   // .4, CRL extension
int ActionAuthorizedNID();         // .5, signed attribute, BOOLEAN
int CRLSupportingCertificatesNID();  // .7, CRL extension
int IntendedSiteNID();             // .9, signed attribute, OCTET STRING
int ClientCertificateVersionNID();  // .13, certificate extension, INTEGER
int UsedCustomCANID();             // .14, certificate extension, INTEGER
// 1.2.840.113549.1.9.16.2.28, which OpenSSL knows already.
int MultipleSignaturesNID();
// OpenSSL's NID of the object, adding it to OpenSSL's tables the first time.
int RegisterObject(ASN1_OBJECT* object);

// Extension types, registered with OpenSSL once; each returns the extension's NID.
int ClientCertificateVersionExtension();
int UsedCustomCAExtension();
int IndirectRevocationListExtension();
// X509V3_EXT_add of a method that lives as long as the process.
int RegisterExtensionType(X509V3_EXT_METHOD* method);

// The client certificate version: 0 for no certificate, no extension, the extension more than once,
// a value that cannot be decoded, a negative value or one beyond 32 bits.
std::int32_t GetClientCertificateVersion(X509* certificate);
// Whether the used-custom-certificate-authority value is present and above zero.
bool UsesCustomCertificateAuthority(X509* certificate);

// The indirect revocation lists of a CRL, decoded as revocation lists without signature: the first
// from the start (position set), the next after the position; none at the end.
// GetQXLIndirectRevocationFailed for no CRL.
X509CRLPtr GetIndirectRevocationList(X509_CRL* crl, int& position);
X509CRLPtr GetNextIndirectRevocationList(X509_CRL* crl, int& position);

// Whether the list revokes the serial: its first entry of that serial exists and neither the list
// nor that entry has a critical extension.
bool IsSerialRevokedByList(X509_CRL* list, const ASN1_INTEGER* serial);
bool IsSerialRevokedByEntries(stack_st_X509_REVOKED* entries, const stack_st_X509_EXTENSION* listExtensions,
                              const ASN1_INTEGER* serial);

// The decision whether an indirect revocation counts, given the CRL that carried the list.
class IndirectRevocationPolicy {
 public:
  virtual ~IndirectRevocationPolicy() = default;
  virtual bool IsRevoked(X509* certificate, X509_CRL* carryingCRL) = 0;
};

// (CRL, indirect list) pairs sorted by the list's issuer name; the lists are owned, the CRLs not.
// Guarded by its owner.
class IndirectRevocationIndex {
 public:
  IndirectRevocationIndex() = default;
  IndirectRevocationIndex(const IndirectRevocationIndex&) = delete;
  IndirectRevocationIndex& operator=(const IndirectRevocationIndex&) = delete;
  ~IndirectRevocationIndex() { ClearIndirectRevocationLists(); }

  void AddIndirectRevocationLists(X509_CRL* crl);
  // The first pair whose list revokes the certificate and whose CRL the policy accepts gives true;
  // a pair whose examination raises is passed over.
  bool IsRevokedIndirectly(X509* certificate, IndirectRevocationPolicy& policy) const;
  void RemoveIndirectRevocationLists(X509_CRL* crl);
  void ClearIndirectRevocationLists();
  std::size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    X509_CRL* crl;
    X509CRLPtr list;
  };
  std::vector<Entry> entries_;
};

// True when the SignerInfo's intended site equals the site byte for byte. IntendedSiteDoesNotMatch
// for another site; without the attribute IntendedSiteNotPresent when required, else false.
// GetQXLIntendedSiteFailed for no SignerInfo.
bool CheckIntendedSite(PKCS7_SIGNER_INFO* signerInfo, TextRange site, bool required);
X509AttributePtr MakeIntendedSiteAttribute(TextRange site);

// ASN.1 strings.
ASN1StringPtr MakeOctetString(TextRange bytes);
void SetOctetString(ASN1_OCTET_STRING* string, TextRange bytes);
ASN1StringPtr DuplicateOctetString(const ASN1_OCTET_STRING* string);
TextRange OctetStringBytes(const ASN1_OCTET_STRING* string);
long IntegerValue(const ASN1_INTEGER* integer);
X509AttributePtr MakeOctetStringAttribute(int attributeNid, TextRange bytes);

// A UTCTime (YYMMDDHHMMSSZ; YY below 50 is 20YY) or GeneralizedTime (YYYYMMDDHHMMSSZ) as a UTC
// date-time; InvalidASN1_TIME for any other form, an invalid date or no value.
DateTime ReadASN1Time(const ASN1_TIME* time);
ASN1StringPtr CurrentASN1Time();
