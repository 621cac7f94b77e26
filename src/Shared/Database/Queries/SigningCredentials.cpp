/*
 * Holds a server's signing material as one copyable value with deep copies of every OpenSSL
 * object. The loading constructor reads the signing certificate first, because the supporting
 * chain is looked up from that certificate's issuer; the key and the masthead's trusted
 * certificates follow. The other constructor and the copy operations duplicate each handle, so no
 * two records share one. TrustedCertificatesOfMasthead collects trusted certificates from each
 * authorized signer chain of a masthead.
 */
#include "Shared/Database/Queries/SigningCredentials.h"

#include "Shared/Database/Queries/ServerSigningCredentials.h"
#include "Shared/Database/Queries/SignerCertificates.h"
#include "signing/Masthead.h"
#include "signing/PKCS7Verify.h"
#include "signing/X509Certificates.h"

namespace {

// Number of positions counted from a chain's end that are taken as trusted.
constexpr int kTrustedPositionsFromEnd = 3;

// A null stack stays null: an empty record copies as an empty record.
X509StackPtr DuplicateStackOrNone(stack_st_X509* stack) { return stack ? DuplicateX509Stack(stack) : X509StackPtr(); }

}  // namespace

X509StackPtr TrustedCertificatesOfMasthead(const Masthead& masthead) {
  X509StackPtr trusted = NewX509Stack();
  const VerifiedSignatures& signatures = masthead.Signatures();
  // Chains are walked in the masthead's order, so trusted holds their certificates chain by chain.
  for (std::size_t i = 0; i < signatures.AuthorizedChainCount(); ++i) {
    stack_st_X509* chain = signatures.AuthorizedChain(i);
    // For a chain of five, k = 1 to 3 take its fifth, fourth and third certificates; for a chain
    // of two, the third position is null and skipped.
    for (int k = 1; k <= kTrustedPositionsFromEnd; ++k) {
      if (X509* certificate = ChainCertificateFromEnd(chain, k)) PushX509(trusted.get(), certificate);
    }
  }
  return trusted;
}

SigningCredentials::SigningCredentials() = default;

SigningCredentials::SigningCredentials(DatabaseConnection& connection, const FileLocation& keyFile,
                                       const Masthead& masthead)
    : use_(true) {
  certificate_ = ReadServerSigningCertificate(connection, false);
  // Needs certificate_ already set, hence the order of these steps.
  chain_ = BuildSupportingCertificates(connection, certificate_.get());
  privateKey_ = LoadServerSigningKey(keyFile);
  trusted_ = TrustedCertificatesOfMasthead(masthead);
}

// Each handle is duplicated so the caller's objects and this record's copies are released
// separately.
SigningCredentials::SigningCredentials(stack_st_X509* chain, X509* certificate, EVP_PKEY* privateKey,
                                       const Masthead& masthead)
    : chain_(DuplicateStackOrNone(chain)),
      certificate_(DuplicateX509(certificate)),
      privateKey_(DuplicatePrivateKey(privateKey)),
      use_(true),
      trusted_(TrustedCertificatesOfMasthead(masthead)) {}

// Null chain_ or trusted_ stays null in the copy.
SigningCredentials::SigningCredentials(const SigningCredentials& other)
    : chain_(DuplicateStackOrNone(other.chain_.get())),
      certificate_(DuplicateX509(other.certificate_.get())),
      privateKey_(DuplicatePrivateKey(other.privateKey_.get())),
      use_(other.use_),
      trusted_(DuplicateStackOrNone(other.trusted_.get())) {}

SigningCredentials& SigningCredentials::operator=(const SigningCredentials& other) {
  if (this == &other) return *this;
  // Every duplicate is made before anything is replaced, so a failure leaves this record whole.
  X509StackPtr chain = DuplicateStackOrNone(other.chain_.get());
  X509Ptr certificate = DuplicateX509(other.certificate_.get());
  PrivateKeyPtr privateKey = DuplicatePrivateKey(other.privateKey_.get());
  X509StackPtr trusted = DuplicateStackOrNone(other.trusted_.get());
  chain_ = std::move(chain);
  certificate_ = std::move(certificate);
  privateKey_ = std::move(privateKey);
  trusted_ = std::move(trusted);
  use_ = other.use_;
  return *this;
}

SigningCredentials::~SigningCredentials() = default;
