#pragma once

// The signature policy of a site's signed content other than its masthead (its file list): the
// signer must be vouched for by a chain that authorized the site's masthead.

#include <cstdint>

#include "foundation/Exception.h"
#include "signing/SignaturePolicies.h"
#include "text/AutoUString.h"

class VerifiedSignatures;

// The policy was used before SetMasthead.
OSTREL_EXCEPTION(NoMastheadSignatureAvailable, DebuggableException);
// A signer below the site certificate that is neither the expected serial nor an administrator.
OSTREL_EXCEPTION(FileListSignatureAuthorizationDenied, DebuggableException);
// The signer's chain does not lead to a certificate that signed the masthead.
OSTREL_EXCEPTION(CertificateNotAuthorizedToPublish, DebuggableException);

class FileListSignaturePolicy : public PKCS7SignaturePolicy {
 public:
  // acceptBySerial and expectedSerial count only when checkSigner is set. An empty intended site
  // skips the intended-site test; a non-empty one requires the attribute.
  FileListSignaturePolicy(bool checkSigner, std::int32_t expectedSerial, bool acceptBySerial,
                          bool checkActionAuthorization, TextRange intendedSite);

  // Trusts the root, registrar and site certificate of every chain that authorized the masthead.
  // Must precede use; the signatures must outlive the policy.
  void SetMasthead(const VerifiedSignatures& mastheadSignatures);

  X509StackPtr VerifyChain(X509_STORE* store, const VerifiedSigner& signer) override;
  void CheckSignerInfo(PKCS7_SIGNER_INFO* signerInfo) override;
  void AuthorizeChain(const SignerChain& chain) override;

 private:
  const VerifiedSignatures* mastheadSignatures_ = nullptr;
  bool checkSigner_;
  bool acceptBySerial_;
  std::int32_t expectedSerial_;
  bool checkActionAuthorization_;
  AutoUString<UTF8> intendedSite_;
};

// Returns when the content signer's chain (2 to 4 certificates) leads to the signer of one of the
// masthead's authorized chains (the same certificate or a reissue of it); otherwise raises
// CertificateNotAuthorizedToPublish.
void CheckAuthorizedToPublish(const VerifiedSignatures& mastheadSignatures, stack_st_X509* chain);
