#pragma once

// Acceptance policies of verified signatures: the base interface and the PKCS#7 policy, which owns a
// trusted store, builds and verifies a signer's chain, checks it for revocation and leaves the final
// word to its derived classes.

#include "signing/OpenSSLHandles.h"

typedef struct pkcs7_signer_info_st PKCS7_SIGNER_INFO;

// A SignerInfo whose signature verified: the certificate that matched its issuer and serial number,
// the certificates it was found among (the untrusted certificates of chain building) and the
// SignerInfo inside its PKCS#7 object. All three are borrowed from the collector that made it.
struct VerifiedSigner {
  X509* certificate = nullptr;
  stack_st_X509* candidates = nullptr;
  PKCS7_SIGNER_INFO* signerInfo = nullptr;
};

// A verified signer with its verified chain, signer first.
struct SignerChain {
  const VerifiedSigner& signer;
  stack_st_X509* chain;
};

class SignatureAcceptancePolicy {
 public:
  virtual ~SignatureAcceptancePolicy() = default;
};

class PKCS7SignaturePolicy : public virtual SignatureAcceptancePolicy {
 public:
  // An empty trusted store; derived policies fill it before the first Authorize.
  PKCS7SignaturePolicy();
  PKCS7SignaturePolicy(const PKCS7SignaturePolicy&) = delete;
  PKCS7SignaturePolicy& operator=(const PKCS7SignaturePolicy&) = delete;
  ~PKCS7SignaturePolicy() override;

  // CheckSignerInfo, VerifyChain, the revocation check of the chain, AuthorizeChain; the chain of an
  // accepted signer. Each step refuses by raising.
  X509StackPtr Authorize(const VerifiedSigner& signer);

  // Adds the certificate unless the store holds an equal one; nothing for no certificate.
  void AddTrustedCertificate(X509* certificate);
  // Lets a chain end at any trusted certificate, self-signed or not.
  void AllowPartialChain();
  void InstallVerifyCallback();
  // A new empty store that keeps only the old store's verification callback.
  void ResetTrustedStore();
  X509_STORE* TrustedStore() const { return store_.get(); }

  // The verified chain of the signer against the store, purpose S/MIME signing.
  // NoTrustedCertificates without a store; a failed verification raises its X509VerifyError.
  virtual X509StackPtr VerifyChain(X509_STORE* store, const VerifiedSigner& signer);
  // A check of the SignerInfo before any chain work; the base accepts every SignerInfo.
  virtual void CheckSignerInfo(PKCS7_SIGNER_INFO* signerInfo);
  // Returns to accept; raises the policy's own exception to refuse.
  virtual void AuthorizeChain(const SignerChain& chain) = 0;

 private:
  X509StorePtr store_;
};

// OpenSSL's verify callback: passes what OpenSSL passed, a certificate not yet valid, and an expired
// one whose client certificate version is 0 (signatures of stored content must stay valid after
// their signer expires); everything else fails.
int TimeTolerantVerifyCallback(int ok, X509_STORE_CTX* context);
