/*
 * Keeps a process-wide table of up to five built-in certificates, one per role, and answers
 * whether a certificate equals one of them or is issued by one. A shared mutex guards the table.
 * SetBuiltInCertificate replaces a slot under the exclusive lock, while each reader takes a new
 * reference under the shared lock and then works outside it. A separate mutex-guarded list holds
 * the trusted-certificate providers and hands them out as copies.
 */
#include "signing/RegistrarCertificates.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <mutex>
#include <shared_mutex>

#include "signing/Digests.h"
#include "signing/X509Certificates.h"

namespace {

struct RegistrarCertificateTable {
  std::shared_mutex lock;
  // Indexed by the BuiltInCertificateRole value; an empty slot means the role has no certificate.
  std::array<X509Ptr, 5> certificates;
};

// Never destroyed: verifications on other threads may still ask while statics are torn down.
RegistrarCertificateTable& BuiltIns() {
  static auto* set = new RegistrarCertificateTable;
  return *set;
}

X509Ptr ReferenceTo(BuiltInCertificateRole role) {
  RegistrarCertificateTable& set = BuiltIns();
  std::shared_lock guard(set.lock);
  // The reference is taken while the shared lock is held, so a concurrent SetBuiltInCertificate
  // cannot free the certificate between reading the slot and up-referencing it.
  X509* certificate = set.certificates[static_cast<std::size_t>(role)].get();
  // A failed X509_up_ref yields an empty handle rather than a pointer without a reference of its
  // own.
  if (!certificate || X509_up_ref(certificate) == 0) return X509Ptr();
  return X509Ptr(certificate);
}

bool Equals(BuiltInCertificateRole role, X509* certificate) {
  if (!certificate) return false;
  const X509Ptr builtIn = ReferenceTo(role);
  return builtIn && X509_cmp(builtIn.get(), certificate) == 0;
}

bool IssuedBy(BuiltInCertificateRole role, X509* certificate) {
  if (!certificate) return false;
  const X509Ptr issuer = ReferenceTo(role);
  // X509_check_issued compares the pair's names, key identifiers and key usage; it does not verify
  // the signature.
  return issuer && X509_check_issued(issuer.get(), certificate) == X509_V_OK;
}

struct ProviderList {
  std::mutex lock;
  TrustedCertificateProviders::List providers;
};

ProviderList& Providers() {
  static auto* list = new ProviderList;
  return *list;
}

}  // namespace

void SetBuiltInCertificate(BuiltInCertificateRole role, TextRange der) {
  // Parsing happens before the lock is taken, so a throw leaves the table unchanged and readers
  // are not held up by decoding.
  X509Ptr certificate = der.empty() ? X509Ptr() : CreateX509FromDER(der);
  RegistrarCertificateTable& set = BuiltIns();
  std::unique_lock guard(set.lock);
  // The replaced certificate loses the table's reference here. Callers still holding a reference
  // from ReferenceTo keep it alive.
  set.certificates[static_cast<std::size_t>(role)] = std::move(certificate);
}

X509Ptr GetSHA384Registrar() { return ReferenceTo(BuiltInCertificateRole::SHA384Registrar); }

bool IsSHA1Registrar(X509* certificate) { return Equals(BuiltInCertificateRole::SHA1Registrar, certificate); }
bool IsSHA256Registrar(X509* certificate) { return Equals(BuiltInCertificateRole::SHA256Registrar, certificate); }
bool IsSHA384Registrar(X509* certificate) { return Equals(BuiltInCertificateRole::SHA384Registrar, certificate); }

bool IsIssuedByBuiltInRegistrar(X509* certificate) {
  return IssuedBy(BuiltInCertificateRole::SHA256Registrar, certificate) ||
         IssuedBy(BuiltInCertificateRole::SHA384Registrar, certificate);
}

bool IsIssuedByBuiltInRegistrarForDigest(X509* certificate, int signatureNid) {
  switch (DigestOfSignatureAlgorithm(signatureNid)) {
    case kNidSHA1: return IssuedBy(BuiltInCertificateRole::SHA1Registrar, certificate);
    case kNidSHA256: return IssuedBy(BuiltInCertificateRole::SHA256Registrar, certificate);
    case kNidSHA384: return IssuedBy(BuiltInCertificateRole::SHA384Registrar, certificate);
    default: return false;
  }
}

bool ChainHasBuiltInRegistrar(const std::vector<stack_st_X509*>& authorizedChains, int digestNid) {
  bool (*isRegistrar)(X509*) = nullptr;
  // Digest NIDs other than the three generations give false without looking at any chain.
  switch (digestNid) {
    case kNidSHA1: isRegistrar = &IsSHA1Registrar; break;
    case kNidSHA256: isRegistrar = &IsSHA256Registrar; break;
    case kNidSHA384: isRegistrar = &IsSHA384Registrar; break;
    default: return false;
  }
  for (stack_st_X509* chain : authorizedChains) {
    // Only the certificate second from the end of each chain is compared; the first chain that
    // matches ends the search.
    if (X509* second = ChainCertificateFromEnd(chain, 2); second && isRegistrar(second)) return true;
  }
  return false;
}

X509Ptr GetSHA256RootCertificate() { return ReferenceTo(BuiltInCertificateRole::SHA256Root); }
X509Ptr GetSHA384RootCertificate() { return ReferenceTo(BuiltInCertificateRole::SHA384Root); }

bool IsBuiltInRootCertificate(X509* certificate) {
  return Equals(BuiltInCertificateRole::SHA256Root, certificate) ||
         Equals(BuiltInCertificateRole::SHA384Root, certificate);
}

bool IsBuiltInRootForDigest(X509* certificate, int digestNid) {
  switch (digestNid) {
    case kNidSHA256: return Equals(BuiltInCertificateRole::SHA256Root, certificate);
    case kNidSHA384: return Equals(BuiltInCertificateRole::SHA384Root, certificate);
    default: return false;
  }
}

void TrustedCertificateProviders::Add(std::shared_ptr<TrustedCertificateProvider> provider) {
  ProviderList& list = Providers();
  std::lock_guard guard(list.lock);
  list.providers.push_back(std::move(provider));
}

void TrustedCertificateProviders::Clear() {
  ProviderList& list = Providers();
  std::lock_guard guard(list.lock);
  list.providers.clear();
}

TrustedCertificateProviders::List TrustedCertificateProviders::Snapshot() {
  ProviderList& list = Providers();
  std::lock_guard guard(list.lock);
  // Returns a copy, so callers iterate without holding the lock, and the shared pointers keep
  // providers alive even after Clear.
  return list.providers;
}
