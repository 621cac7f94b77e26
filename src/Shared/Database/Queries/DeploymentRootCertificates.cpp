/*
 * Reads the PEM certificate chain stored in admin field 1 and filters it down to built-in roots.
 * The text goes into a memory BIO, then into an X509 stack, then to SelectBuiltInRootCertificates.
 * That function sorts roots into two fresh stacks in input order and joins them only when SHA-256
 * is a supported signature algorithm.
 */
#include "Shared/Database/Queries/DeploymentRootCertificates.h"

#include "Shared/Database/Queries/AdminFields.h"
#include "signing/BIOWrappers.h"
#include "signing/Digests.h"
#include "signing/RegistrarCertificates.h"
#include "signing/X509Certificates.h"

namespace {

constexpr std::int32_t kSiteCertificateFieldNumber = 1;

}  // namespace

X509StackPtr ReadDeploymentRootCertificates(DatabaseConnection& connection) {
  // Not a signed field: the text comes back as stored.
  const AutoUString<UTF8> text = ReadAdminFieldByNumber(connection, kSiteCertificateFieldNumber, true);
  const BioPtr bio = NewMemoryBIO(text.Range_());
  const X509StackPtr certificates = ReadX509StackFromPEM(bio.get());
  return SelectBuiltInRootCertificates(certificates.get());
}

X509StackPtr SelectBuiltInRootCertificates(stack_st_X509* certificates) {
  const bool sha256 = SupportedDigestAlgorithms::Instance().IsSignatureAlgorithm(LiteralRange("sha256"));
  X509StackPtr sha384Roots = NewX509Stack();
  const X509StackPtr sha256Roots = NewX509Stack();
  for (int i = 0; i < X509StackSize(certificates); ++i) {
    X509* certificate = X509StackValue(certificates, i);
    if (!IsBuiltInRootCertificate(certificate)) continue;
    switch (GetCertificateSignatureDigestNID(certificate)) {
      case kNidSHA384: PushX509(sha384Roots.get(), certificate); break;
      case kNidSHA256: PushX509(sha256Roots.get(), certificate); break;
      default: break;
    }
  }
  // Without SHA-256 support the collected SHA-256 roots are dropped. For example, input [A sha256,
  // B sha384] gives [B, A] with support and [B] without.
  if (sha256) AppendX509Stack(sha384Roots.get(), sha256Roots.get());
  return sha384Roots;
}
