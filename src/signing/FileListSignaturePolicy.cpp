/*
 * Checks the PKCS#7 signatures of file lists against the trust that a masthead sets up.
 * SetMasthead must run first: it rebuilds the trusted store from the masthead's authorized chains
 * and keeps a pointer to those signatures for AuthorizeChain. VerifyChain adds a SHA-1 refusal to
 * the base chain check, and CheckSignerInfo checks the signer's attributes. AuthorizeChain decides
 * whether the chain may publish and, when signers are checked, whether this signer is accepted.
 */
#include "signing/FileListSignaturePolicy.h"

#include <vector>

#include "foundation/CaughtException.h"
#include "signing/Digests.h"
#include "signing/MastheadPolicies.h"
#include "signing/PKCS7Verify.h"
#include "signing/PrivateExtensions.h"
#include "signing/RegistrarCertificates.h"
#include "signing/RevocationLists.h"
#include "signing/X509Certificates.h"

// Without signer checks the serial settings are forced off, so acceptBySerial_ is false and
// expectedSerial_ is 0.
FileListSignaturePolicy::FileListSignaturePolicy(bool checkSigner, std::int32_t expectedSerial, bool acceptBySerial,
                                                 bool checkActionAuthorization, TextRange intendedSite)
    : checkSigner_(checkSigner),
      acceptBySerial_(checkSigner && acceptBySerial),
      expectedSerial_(checkSigner ? expectedSerial : 0),
      checkActionAuthorization_(checkActionAuthorization),
      intendedSite_(intendedSite) {}

void FileListSignaturePolicy::SetMasthead(const VerifiedSignatures& mastheadSignatures) {
  ResetTrustedStore();
  // Borrowed: the masthead signatures must outlive the later checks of this policy.
  mastheadSignatures_ = &mastheadSignatures;
  std::vector<stack_st_X509*> chains;
  for (std::size_t i = 0; i < mastheadSignatures.AuthorizedChainCount(); ++i) {
    stack_st_X509* chain = mastheadSignatures.AuthorizedChain(i);
    chains.push_back(chain);
    // Each authorized chain adds the certificates that ChainCertificateFromEnd gives for 1, 2 and
    // 3.
    for (int k = 1; k <= 3; ++k) AddTrustedCertificate(ChainCertificateFromEnd(chain, k));
  }
  InstallVerifyCallback();
  if (!checkSigner_) {
    // The masthead's site certificate then anchors a chain by itself.
    AllowPartialChain();
  } else if (!ChainHasBuiltInRegistrar(chains, kNidSHA384)) {
    // With signer checks, the SHA-384 registrar and root are added only when no authorized chain
    // already holds the built-in SHA-384 registrar.
    AddTrustedCertificate(GetSHA384Registrar().get());
    AddTrustedCertificate(GetSHA384RootCertificate().get());
  }
}

X509StackPtr FileListSignaturePolicy::VerifyChain(X509_STORE* store, const VerifiedSigner& signer) {
  X509StackPtr chain = PKCS7SignaturePolicy::VerifyChain(store, signer);
  RefuseSHA1OutsideSHA1Generation(chain.get());
  return chain;
}

void FileListSignaturePolicy::CheckSignerInfo(PKCS7_SIGNER_INFO* signerInfo) {
  if (checkActionAuthorization_) RequireActionAuthorized(signerInfo, false);
  if (!intendedSite_.IsEmpty()) CheckIntendedSite(signerInfo, intendedSite_.Range_(), true);
}

void FileListSignaturePolicy::AuthorizeChain(const SignerChain& signerChain) {
  // Registers the two exception types once, on the first call.
  static const bool registered = (RegisterExceptionType<NoMastheadSignatureAvailable>(),
                                  RegisterExceptionType<FileListSignatureAuthorizationDenied>(), true);
  (void)registered;
  if (!mastheadSignatures_) throw NoMastheadSignatureAvailable();
  stack_st_X509* chain = signerChain.chain;
  CheckAuthorizedToPublish(*mastheadSignatures_, chain);
  // Once it may publish, a chain of exactly three certificates needs no signer check.
  if (!checkSigner_ || X509StackSize(chain) == 3) return;
  X509* signer = X509StackValue(chain, 0);
  // An expected serial of 0 or below never matches. With expectedSerial_ 42, a signer whose serial
  // is 42 is accepted here.
  if (acceptBySerial_ && expectedSerial_ > 0) {
    try {
      if (SerialNumberValue(signer) == expectedSerial_) return;
    } catch (const SerialNumberFailed&) {
      // A certificate without a serial number matches no serial.
    }
  }
  // Otherwise a signer with no subject type, or an administrator, is accepted, and any other type
  // is refused.
  if (SubjectType(signer).empty() || IsAdministratorType(signer)) return;
  throw FileListSignatureAuthorizationDenied();
}

void CheckAuthorizedToPublish(const VerifiedSignatures& mastheadSignatures, stack_st_X509* chain) {
  static const bool registered = (RegisterExceptionType<CertificateNotAuthorizedToPublish>(), true);
  (void)registered;
  const int n = X509StackSize(chain);
  // Only chains of 2 to 4 certificates can pass. The publisher is the third certificate from the
  // end of each masthead chain that has at least three.
  if (n >= 2 && n <= 4) {
    for (std::size_t i = 0; i < mastheadSignatures.AuthorizedChainCount(); ++i) {
      stack_st_X509* authorized = mastheadSignatures.AuthorizedChain(i);
      const int size = X509StackSize(authorized);
      if (size < 3) continue;
      X509* publisher = X509StackValue(authorized, size - 3);
      // In a two-certificate chain the publisher may sit at either position, but only a
      // certificate with a gather URL counts.
      if (n == 2) {
        for (int s = 0; s < 2; ++s) {
          X509* candidate = X509StackValue(chain, s);
          if (!SubjectGatherURL(candidate).empty() && SameCertificateOrReissue(publisher, candidate)) return;
        }
      } else if (SameCertificateOrReissue(publisher, X509StackValue(chain, n - 3))) {
        // For 3 or 4 certificates the publisher must be the third from the end: index 0 of 3, or
        // index 1 of 4.
        return;
      }
    }
  }
  throw CertificateNotAuthorizedToPublish();
}
