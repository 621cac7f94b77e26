#pragma once

// The deployment's built-in certificates: the action-site registrars of three generations (signed
// with SHA-1, SHA-256 and SHA-384) and the roots of the SHA-256 and SHA-384 generations. Their bytes
// belong to the deployment: the start-up registrations install them from the trust file; until then
// there are none, so nothing is issued by a registrar and no root is handed out.

#include <memory>
#include <vector>

#include "signing/OpenSSLHandles.h"
#include "text/TextRange.h"

enum class BuiltInCertificateRole { SHA1Registrar, SHA256Registrar, SHA384Registrar, SHA256Root, SHA384Root };

// Installs the certificate of a role from its DER bytes (CreateX509Failed for bytes that are no
// certificate); an empty range removes it.
void SetBuiltInCertificate(BuiltInCertificateRole role, TextRange der);

// A new reference to the SHA-384 registrar; none when the deployment has none.
X509Ptr GetSHA384Registrar();
bool IsSHA1Registrar(X509* certificate);
bool IsSHA256Registrar(X509* certificate);
bool IsSHA384Registrar(X509* certificate);
// Issued by the SHA-256 registrar or, failing that, the SHA-384 one.
bool IsIssuedByBuiltInRegistrar(X509* certificate);
// Issued by the registrar of the generation of the signature's digest (SHA-1, SHA-256 or SHA-384);
// false for any other digest.
bool IsIssuedByBuiltInRegistrarForDigest(X509* certificate, int signatureNid);
// Whether some chain (leaf first) has the registrar of the digest's generation (digest NID 64, 672
// or 673) second from its end.
bool ChainHasBuiltInRegistrar(const std::vector<stack_st_X509*>& authorizedChains, int digestNid);

// New references to the roots; none when the deployment has none.
X509Ptr GetSHA256RootCertificate();
X509Ptr GetSHA384RootCertificate();
// Equal to the SHA-256 or the SHA-384 root.
bool IsBuiltInRootCertificate(X509* certificate);
// Equal to the root of the generation of that signature digest (NID 672 or 673). The deployment has
// no root of its own for the SHA-1 generation, so NID 64, like any other, gives false.
bool IsBuiltInRootForDigest(X509* certificate, int digestNid);

// A source of one extra trusted certificate.
class TrustedCertificateProvider {
 public:
  virtual ~TrustedCertificateProvider() = default;
  // The certificate, or none.
  virtual X509Ptr Certificate() const = 0;
};

// The process-wide providers; read as copies taken under their lock.
class TrustedCertificateProviders {
 public:
  using List = std::vector<std::shared_ptr<TrustedCertificateProvider>>;
  static void Add(std::shared_ptr<TrustedCertificateProvider> provider);
  static void Clear();
  static List Snapshot();
};
