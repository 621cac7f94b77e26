#pragma once

// The signature policies of mastheads: a masthead is trusted when its signature verifies to a
// built-in root (or a provider's certificate) and the signer's chain fits one of the kinds of site
// the reader allows, tied to the masthead's own header fields.

#include "foundation/Exception.h"
#include "signing/SignaturePolicies.h"
#include "text/TextRange.h"

struct SiteMastheadRecord;
class VerifiedSignatures;

// No allowed kind of site accepts the signer's chain.
OSTREL_EXCEPTION(UnacceptableMastheadType, DebuggableException);

// Masthead kinds, as bits of allowedTypes.
namespace MastheadTypes {
constexpr int kEnterprise = 1;
constexpr int kAction = 2;
constexpr int kActionAlternate = 4;
constexpr int kConsumer = 8;
constexpr int kRepository = 16;
}  // namespace MastheadTypes

inline constexpr char kConsumerRegistrarName[] = "Site Registration";
inline constexpr char kEnterpriseRegistrarPrefix[] = "EnterpriseSite Registrar:";
inline constexpr char kActionRegistrarPrefix[] = "ActionSite Registrar:";
inline constexpr char kRepositoryRegistrarPrefix[] = "Deployment Repository Site Registrar:";

// One kind of site: whether a verified chain (signer first, root last) fits the masthead's fields.
// Never raises: a missing certificate or an empty subject value answers false.
class CertificateChainAuthorizationPolicy {
 public:
  explicit CertificateChainAuthorizationPolicy(const SiteMastheadRecord& record) : record_(record) {}
  virtual ~CertificateChainAuthorizationPolicy() = default;
  virtual bool Accepts(stack_st_X509* chain) = 0;

 protected:
  const SiteMastheadRecord& record_;
};

// 3 or 4 certificates; the registrar is exactly "Site Registration"; the site certificate's
// GatherURL, Sitename and organization equal the masthead's.
class ConsumerMastheadSignaturePolicy : public CertificateChainAuthorizationPolicy {
 public:
  using CertificateChainAuthorizationPolicy::CertificateChainAuthorizationPolicy;
  bool Accepts(stack_st_X509* chain) override;
};

// Exactly 3; an "EnterpriseSite Registrar:"; site name, gather URL and organization equal and not
// empty; a site certificate serial number other than 0.
class EnterpriseMastheadSignaturePolicy : public CertificateChainAuthorizationPolicy {
 public:
  using CertificateChainAuthorizationPolicy::CertificateChainAuthorizationPolicy;
  bool Accepts(stack_st_X509* chain) override;
};

// Exactly 3; an "ActionSite Registrar:"; the gather URL's host equals the site certificate's
// "Server:" value (ASCII case ignored); an organization; a serial number other than 0.
class ActionMastheadSignaturePolicy : public CertificateChainAuthorizationPolicy {
 public:
  using CertificateChainAuthorizationPolicy::CertificateChainAuthorizationPolicy;
  bool Accepts(stack_st_X509* chain) override;
};

// Exactly 3 ending at the given root; a "Deployment Repository Site Registrar:"; site name, gather
// URL and organization equal and not empty; a serial number other than 0.
class RepositorySiteMastheadSignaturePolicy : public CertificateChainAuthorizationPolicy {
 public:
  RepositorySiteMastheadSignaturePolicy(const SiteMastheadRecord& record, X509* root)
      : CertificateChainAuthorizationPolicy(record), root_(root) {}
  bool Accepts(stack_st_X509* chain) override;

 private:
  X509* root_;
};

class MastheadSignaturePolicy : public PKCS7SignaturePolicy {
 public:
  MastheadSignaturePolicy() = default;
  // Trusts the built-in roots and the providers' certificates; returns the policy to apply.
  SignatureAcceptancePolicy& Initialize(const SiteMastheadRecord& record, int allowedTypes);

  X509StackPtr VerifyChain(X509_STORE* store, const VerifiedSigner& signer) override;
  // UnacceptableMastheadType unless an allowed kind accepts the chain.
  void AuthorizeChain(const SignerChain& chain) override;

 private:
  const SiteMastheadRecord* record_ = nullptr;
  int allowedTypes_ = 0;
};

// The kind of registrar of the first authorized chain that has one: 1 enterprise, 2 action site,
// 16 repository, 0 none.
int ClassifySiteRegistrar(const VerifiedSignatures& signatures);

// SHA-1 certificate signatures stand only in chains anchored at the built-in SHA-1 registrar; in any
// other chain one raises the weak-digest verification error.
void RefuseSHA1OutsideSHA1Generation(stack_st_X509* chain);

// The host of a URL text ("scheme://[user@]host[:port]/..."), brackets of an IP literal kept; empty
// when there is none or the text holds a byte of 0x80 or more.
TextRange URLHostOf(TextRange url);
