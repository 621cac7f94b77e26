#pragma once

// The revocation lists that signed content brings along: the process-wide registry that keeps the
// newest list of every signer, the operations on single lists, the revocation check of a verified
// chain, the policy that trusts a list's indirect revocations, and the action-authorization check of
// a signer.

#include <cstddef>
#include <mutex>
#include <vector>

#include "foundation/Exception.h"
#include "signing/OpenSSLHandles.h"
#include "signing/PrivateExtensions.h"

typedef struct pkcs7_signer_info_st PKCS7_SIGNER_INFO;
struct stack_st_X509_CRL;

OSTREL_EXCEPTION(CertificateRevoked, DebuggableException);
OSTREL_EXCEPTION(GetCRLSupportingCertificatesFailed, DebuggableException);
OSTREL_EXCEPTION(ActionAuthorizationDenied, DebuggableException);
OSTREL_EXCEPTION(GetQXLActionAuthorizationFailed, DebuggableException);

void FreeX509CRLStack(stack_st_X509_CRL* stack) noexcept;
using X509CRLStackPtr = std::unique_ptr<stack_st_X509_CRL, FreeWith<&FreeX509CRLStack>>;

// Every revocation list accepted so far, at most one per signer (a certificate whose key verifies
// it): a newer list of the same signer replaces the older one. Lists with an authority key
// identifier are kept sorted by it, so a lookup only looks at the lists of one issuing key.
class RevocationRegistry {
 public:
  // The process-wide registry; OpenSSLNotInitialized before OpenSSL start-up.
  static RevocationRegistry& Instance();

  RevocationRegistry();
  RevocationRegistry(const RevocationRegistry&) = delete;
  RevocationRegistry& operator=(const RevocationRegistry&) = delete;
  ~RevocationRegistry();

  // Stores a copy of the list when its signer is among its supporting certificates or the
  // candidates and no list of that signer at least as new is held; drops the older ones. A list
  // without a known signer is ignored.
  void AddCRL(X509_CRL* crl, stack_st_X509* candidates);
  // True when a held list signed by the issuer lists the certificate.
  bool IsRevoked(X509* certificate, X509* issuer);
  // True when an indirect list carried by a held list revokes the certificate and the policy trusts
  // the carrying list.
  bool IsRevokedIndirectly(X509* certificate, IndirectRevocationPolicy& policy);
  // The number of lists held.
  std::size_t Size() const;

 private:
  struct KeyedList {
    X509_CRL* crl;            // held by lists_
    AuthorityKeyIdPtr keyId;  // its key identifier is present and not empty
  };
  using KeyedIterator = std::vector<KeyedList>::iterator;

  std::pair<KeyedIterator, KeyedIterator> KeyRange(const ASN1_OCTET_STRING* keyId);
  void Release(X509_CRL* crl) noexcept;

  mutable std::recursive_mutex lock_;  // re-entered by a policy that checks a chain's revocation
  X509CRLStackPtr lists_;
  std::vector<KeyedList> keyed_;
  std::vector<X509_CRL*> unkeyed_;
  IndirectRevocationIndex indirect_;
};

// Trusts the list that carries an indirect revocation when the list's own supporting certificates
// hold a signer whose chain verifies against the store and is not revoked.
class ComputersRevokedPolicy : public IndirectRevocationPolicy {
 public:
  explicit ComputersRevokedPolicy(X509_STORE* store) : ComputersRevokedPolicy(store, RevocationRegistry::Instance()) {}
  ComputersRevokedPolicy(X509_STORE* store, RevocationRegistry& registry) : store_(store), registry_(&registry) {}
  bool IsRevoked(X509* certificate, X509_CRL* carryingCRL) override;

 private:
  X509_STORE* store_;
  RevocationRegistry* registry_;
};

// Hands every list of a signedData object to the registry; WrongPKCS7Type for another object.
void AddCRLsOfPKCS7(PKCS7* pkcs7, stack_st_X509* candidates, RevocationRegistry& registry);
// CertificateRevoked when a certificate of the chain (leaf first) is revoked by its issuer's list.
void CheckChainRevocation(stack_st_X509* chain, RevocationRegistry& registry);
bool IsRevokedByIndirectList(X509* certificate, X509_STORE* store);

// Single lists.
X509CRLPtr DuplicateX509CRL(X509_CRL* crl);
// The decoded authority key identifier; none for no list or no extension.
AuthorityKeyIdPtr GetCRLAuthorityKeyId(X509_CRL* crl);
bool CRLVerifiesWithKey(X509_CRL* crl, EVP_PKEY* key);
// Whether newer was issued after older; a list whose last-update time cannot be read is older than
// any readable one.
bool IsNewerCRL(X509_CRL* newer, X509_CRL* older);
// Listed, without a critical extension on the list or the entry, and signed by the issuer's key.
bool CRLRevokesCertificate(X509_CRL* crl, X509* certificate, X509* issuer);
// A new reference to the first certificate, of the list's own supporting certificates and then the
// candidates, whose key verifies the list and whose subject key identifier does not contradict the
// list's key identifier; none when there is none. Issuer names are not compared.
X509Ptr FindCRLSignerCandidate(X509_CRL* crl, const ASN1_OCTET_STRING* keyId, stack_st_X509* candidates);
// The first certificate of the stack (borrowed) whose subject is the list's issuer, whose key
// identifiers agree and whose key verifies the list; none when there is none.
X509* FindCRLSigner(X509_CRL* crl, stack_st_X509* certificates);
// The certificates of the list's supporting-certificates extension; none without it or when it
// occurs twice. GetCRLSupportingCertificatesFailed for no list.
X509StackPtr GetCRLSupportingCertificates(X509_CRL* crl);
// The DER value of a supporting-certificates extension: [1] IMPLICIT SET OF Certificate.
std::vector<unsigned char> EncodeCRLSupportingCertificates(stack_st_X509* certificates);

// ActionAuthorizationDenied unless the signer's action-authorized attribute is a true BOOLEAN, or,
// without a BOOLEAN attribute, the attribute is not required. GetQXLActionAuthorizationFailed for no
// SignerInfo.
void RequireActionAuthorized(PKCS7_SIGNER_INFO* signerInfo, bool required);
