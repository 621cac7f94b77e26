#pragma once

// Certificate stores and chain verification. A store made here carries the system's issuer check
// and object comparison from the moment it is built, so verifying against it never changes it and
// one store may serve several threads. A store made elsewhere is verified against through a private
// copy that carries them.

#include "signing/OpenSSLHandles.h"

typedef struct x509_object_st X509_OBJECT;

// A new store with the system's issuer check and object comparison.
X509StorePtr NewX509Store();
// Adds the certificate unless the store holds it already.
void AddCertificateToStore(X509_STORE* store, X509* certificate);
void AddCertificateToStoreUnchecked(X509_STORE* store, X509* certificate);
bool StoreHasCertificate(X509_STORE* store, X509* certificate);
// A new store with the source's certificates and revocation lists, verification parameters,
// functions and application data.
X509StorePtr DuplicateX509Store(X509_STORE* source);

// Whether the store compares and checks issuers the system's way (NewX509Store and copies).
bool HasEquivalentNameChecks(X509_STORE* store);

// The verified chain, leaf first. NoTrustedCertificates without a store; a failed verification
// raises the X509VerifyError of its code. Purpose 7 (any) or 4 (S/MIME signing) as the caller needs.
// A chain whose checked signatures use MD2, MD4 or MD5 is refused (X509VerifyGenericError with code
// X509_V_ERR_CA_MD_TOO_WEAK): such signatures can be forged.
X509StackPtr VerifyCertificateChain(X509_STORE* store, X509* certificate, stack_st_X509* untrusted, int purpose);

// One verification, for owners that set up the context themselves (purpose, callback) before Verify.
class X509VerifyContext {
 public:
  X509VerifyContext(X509_STORE* store, X509* certificate, stack_st_X509* untrusted);
  X509VerifyContext(const X509VerifyContext&) = delete;
  X509VerifyContext& operator=(const X509VerifyContext&) = delete;
  ~X509VerifyContext();

  X509_STORE_CTX* Context() const { return context_.get(); }
  // X509_verify_cert; a result of zero or less raises the X509VerifyError of the context's code. The
  // weak-digest rule of VerifyCertificateChain applies.
  void Verify();
  // A new reference to the chain built by Verify, leaf first.
  X509StackPtr Chain() const;

 private:
  X509StorePtr privateStore_;  // only for a store without the system's checks; outlives the context
  X509StoreContextPtr context_;
};

// OpenSSL's issuer check, with issuer names compared the system's way: 1 when the candidate issued
// the certificate, else 0. Never raises.
int CheckIssuedWithEquivalents(X509_STORE_CTX* context, X509* certificate, X509* issuer);
// The order of a store's object list: by type, then certificates by subject name (with
// equivalents), revocation lists by issuer name.
int CompareStoreObjects(const X509_OBJECT* const* a, const X509_OBJECT* const* b);
