/*
 * Decides whether a masthead's signer chain is acceptable. MastheadSignaturePolicy::Initialize
 * must run first: it trusts the built-in roots and the providers' certificates, and it keeps a
 * pointer to the record and the allowed-type bits. VerifyChain adds a SHA-1 check to the base
 * verification. AuthorizeChain then tries the allowed kinds in a fixed order, and each kind
 * compares the registrar's common name and the site certificate's subject fields with the record.
 * Because the record is held by pointer, it must outlive the policy's use.
 */
#include "signing/MastheadPolicies.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "foundation/CaughtException.h"
#include "signing/BuiltInCertificates.h"
#include "signing/Digests.h"
#include "signing/Masthead.h"
#include "signing/PKCS7Verify.h"
#include "signing/RegistrarCertificates.h"
#include "signing/X509Certificates.h"
#include "signing/X509VerifyError.h"

namespace {

// The comparison is byte for byte and case-sensitive.
bool SameBytes(TextRange a, TextRange b) { return a.View() == b.View(); }

// Equal and not empty: an empty subject value never matches anything.
bool SameNonEmpty(TextRange certificateValue, TextRange recordValue) {
  return !certificateValue.empty() && SameBytes(certificateValue, recordValue);
}

// Any exception raised while reading the serial counts as a rejection, the same as a zero serial
// or a null certificate.
bool NonZeroSerial(X509* certificate) {
  try {
    return certificate && SerialNumberValue(certificate) != 0;
  } catch (...) {
    return false;
  }
}

// Positions count from the chain's end, with 1 the root. In a three-certificate chain [site,
// registrar, root], 2 is the registrar and 3 is the site.
TextRange RegistrarName(stack_st_X509* chain) { return SubjectCommonNameText(ChainCertificateFromEnd(chain, 2)); }

bool RegistrarNameStartsWith(stack_st_X509* chain, const char* prefix) {
  const TextRange name = RegistrarName(chain);
  return !name.empty() && StartsWith(name, CStringRange(prefix));
}

// The site certificate's site name, gather URL and organization equal the record's, all non-empty.
bool SiteFieldsMatch(X509* site, const SiteMastheadRecord& record) {
  return site && SameNonEmpty(SubjectSitename(site), record.siteName.Range_()) &&
         SameNonEmpty(SubjectGatherURL(site), record.gatherURL.Range_()) &&
         SameNonEmpty(SubjectOrganizationText(site), record.organization.Range_());
}

void RegisterMastheadPolicyExceptions() {
  // The static initializer runs once, so the exception type is registered only on the first
  // AuthorizeChain call.
  static const bool registered = (RegisterExceptionType<UnacceptableMastheadType>(), true);
  (void)registered;
}

}  // namespace

bool ConsumerMastheadSignaturePolicy::Accepts(stack_st_X509* chain) {
  const int n = X509StackSize(chain);
  // A fourth certificate may come before the site certificate; it is counted from the end, so the
  // site certificate is found either way.
  if (n != 3 && n != 4) return false;
  if (!SameBytes(RegistrarName(chain), LiteralRange(kConsumerRegistrarName))) return false;
  return SiteFieldsMatch(ChainCertificateFromEnd(chain, 3), record_);
}

bool EnterpriseMastheadSignaturePolicy::Accepts(stack_st_X509* chain) {
  if (X509StackSize(chain) != 3 || !RegistrarNameStartsWith(chain, kEnterpriseRegistrarPrefix)) return false;
  X509* site = ChainCertificateFromEnd(chain, 3);
  return SiteFieldsMatch(site, record_) && NonZeroSerial(site);
}

bool ActionMastheadSignaturePolicy::Accepts(stack_st_X509* chain) {
  if (X509StackSize(chain) != 3 || !RegistrarNameStartsWith(chain, kActionRegistrarPrefix)) return false;
  X509* site = ChainCertificateFromEnd(chain, 3);
  const TextRange server = SubjectServer(site);
  const TextRange host = URLHostOf(record_.gatherURL.Range_());
  if (server.empty() || host.empty() || !EqualsIgnoreCaseAscii(host, server)) return false;
  return !SubjectOrganizationText(site).empty() && NonZeroSerial(site);
}

bool RepositorySiteMastheadSignaturePolicy::Accepts(stack_st_X509* chain) {
  // root_ is null when a provider offered no certificate, and such a provider never accepts a
  // chain.
  if (X509StackSize(chain) != 3 || !root_) return false;
  X509* chainRoot = ChainCertificateFromEnd(chain, 1);
  if (!chainRoot || X509_cmp(root_, chainRoot) != 0) return false;
  if (!RegistrarNameStartsWith(chain, kRepositoryRegistrarPrefix)) return false;
  X509* site = ChainCertificateFromEnd(chain, 3);
  return SiteFieldsMatch(site, record_) && NonZeroSerial(site);
}

SignatureAcceptancePolicy& MastheadSignaturePolicy::Initialize(const SiteMastheadRecord& record, int allowedTypes) {
  // The SHA-256 root is trusted only while sha256 is a supported signature algorithm; the SHA-384
  // root is trusted always.
  if (SupportedDigestAlgorithms::Instance().IsSignatureAlgorithm(LiteralRange("sha256"))) {
    AddTrustedCertificate(GetSHA256RootCertificate().get());
  }
  AddTrustedCertificate(GetSHA384RootCertificate().get());
  bool added = false;
  for (const auto& provider : TrustedCertificateProviders::Snapshot()) {
    if (const X509Ptr certificate = provider->Certificate()) {
      AddTrustedCertificate(certificate.get());
      added = true;
    }
  }
  // Partial chains are allowed only when at least one provider certificate was trusted; with the
  // built-in roots alone they stay off.
  if (added) AllowPartialChain();
  InstallVerifyCallback();
  record_ = &record;
  allowedTypes_ = allowedTypes;
  return *this;
}

X509StackPtr MastheadSignaturePolicy::VerifyChain(X509_STORE* store, const VerifiedSigner& signer) {
  // The SHA-1 rule is applied to the chain that the base verification built, before it is
  // returned.
  X509StackPtr chain = PKCS7SignaturePolicy::VerifyChain(store, signer);
  RefuseSHA1OutsideSHA1Generation(chain.get());
  return chain;
}

void MastheadSignaturePolicy::AuthorizeChain(const SignerChain& signerChain) {
  RegisterMastheadPolicyExceptions();
  stack_st_X509* chain = signerChain.chain;
  // If Initialize was never called, every chain is refused.
  if (!record_) throw UnacceptableMastheadType();
  const SiteMastheadRecord& record = *record_;
  // Each provider's current certificate is tried as the required root in turn, and the first one
  // that accepts the chain decides.
  const auto anyRepository = [&] {
    for (const auto& provider : TrustedCertificateProviders::Snapshot()) {
      const X509Ptr root = provider->Certificate();
      if (RepositorySiteMastheadSignaturePolicy(record, root.get()).Accepts(chain)) return true;
    }
    return false;
  };
  // The kinds are tried in the order consumer, enterprise, action, repository. The enterprise bit
  // also admits repository chains, so allowedTypes 1 accepts a repository-signed masthead. Either
  // action bit (2 or 4) enables the action check.
  if ((allowedTypes_ & MastheadTypes::kConsumer) != 0 && ConsumerMastheadSignaturePolicy(record).Accepts(chain)) return;
  if ((allowedTypes_ & MastheadTypes::kEnterprise) != 0 &&
      (EnterpriseMastheadSignaturePolicy(record).Accepts(chain) || anyRepository())) {
    return;
  }
  if ((allowedTypes_ & (MastheadTypes::kAction | MastheadTypes::kActionAlternate)) != 0 &&
      ActionMastheadSignaturePolicy(record).Accepts(chain)) {
    return;
  }
  if ((allowedTypes_ & MastheadTypes::kRepository) != 0 && anyRepository()) return;
  throw UnacceptableMastheadType();
}

int ClassifySiteRegistrar(const VerifiedSignatures& signatures) {
  // Within each chain the prefixes are tried in the order enterprise, action, repository. A chain
  // with a consumer or unknown registrar is passed over, and the next chain is tried. The returned
  // values equal the MastheadTypes bits.
  for (std::size_t i = 0; i < signatures.AuthorizedChainCount(); ++i) {
    stack_st_X509* chain = signatures.AuthorizedChain(i);
    if (RegistrarNameStartsWith(chain, kEnterpriseRegistrarPrefix)) return 1;
    if (RegistrarNameStartsWith(chain, kActionRegistrarPrefix)) return 2;
    if (RegistrarNameStartsWith(chain, kRepositoryRegistrarPrefix)) return 16;
  }
  return 0;
}

void RefuseSHA1OutsideSHA1Generation(stack_st_X509* chain) {
  const int n = X509StackSize(chain);
  // An empty chain has nothing to check.
  if (n == 0) return;
  // The last certificate is the anchor. If it is the SHA-1 registrar, SHA-1 signatures are allowed
  // anywhere in the chain.
  if (IsSHA1Registrar(X509StackValue(chain, n - 1))) return;
  // The anchor's own signature is not checked by the verification, so it does not count.
  for (int i = 0; i < n - 1; ++i) {
    if (DigestOfSignatureAlgorithm(X509_get_signature_nid(X509StackValue(chain, i))) == kNidSHA1) {
      ThrowX509VerifyError(X509_V_ERR_CA_MD_TOO_WEAK);
    }
  }
}

TextRange URLHostOf(TextRange url) {
  for (char c : url.View()) {
    if (static_cast<unsigned char>(c) >= 0x80) return TextRange();
  }
  const std::string_view text = url.View();
  const std::size_t schemeEnd = text.find("://");
  // A text with no "://", or with nothing before it (such as "://host"), has no scheme and so no
  // host.
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return TextRange();
  if (text.substr(0, schemeEnd).find_first_of("/?#") != std::string_view::npos) return TextRange();
  const std::size_t authorityStart = schemeEnd + 3;
  std::size_t authorityEnd = text.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = text.size();
  std::string_view authority = text.substr(authorityStart, authorityEnd - authorityStart);
  // The last '@' is used, so user information that itself holds '@' is still removed whole.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::size_t hostEnd = authority.size();
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return TextRange();
    // The host ends just after ']', so a port after the bracket is cut off.
    hostEnd = close + 1;
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    hostEnd = colon;
  }
  // The view's offset is mapped back into url, so the returned range points into the caller's own
  // text.
  const char* begin = url.begin() + (authority.data() - text.data());
  return TextRange(begin, begin + hostEnd);
}
