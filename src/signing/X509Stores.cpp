/*
 * Builds OpenSSL certificate stores whose issuer lookups use the system's name comparison, and
 * verifies chains against them. Such a store gets CheckIssuedWithEquivalents as its issuer check
 * and CompareStoreObjects as the order of its object list; HasEquivalentNameChecks recognises one
 * by that issuer check. Verification goes through X509VerifyContext. It uses a store that has
 * these checks directly, and otherwise a duplicate owned for the context's lifetime. It runs
 * X509_verify_cert, turns a failure into a typed error, then refuses chains whose checked
 * signatures use MD2, MD4, MD5 or MD5-SHA1 digests.
 */
#include "signing/X509Stores.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>

#include "signing/OpenSSLError.h"
#include "signing/X509Certificates.h"
#include "signing/X509Names.h"
#include "signing/X509VerifyError.h"

namespace {

// Deleter that lets unique_ptr free an X509_OBJECT.
struct X509ObjectFree {
  void operator()(X509_OBJECT* object) const noexcept { X509_OBJECT_free(object); }
};
using X509ObjectPtr = std::unique_ptr<X509_OBJECT, X509ObjectFree>;

// Set once, before the store is shared: OpenSSL re-sorts the object list on its next search.
void InstallEquivalentNameChecks(X509_STORE* store) {
  X509_STORE_set_check_issued(store, &CheckIssuedWithEquivalents);
  // The list comparison decides how the store's object list is sorted and searched, so name
  // lookups go through CompareStoreObjects.
  sk_X509_OBJECT_set_cmp_func(X509_STORE_get0_objects(store), &CompareStoreObjects);
}

// Wraps the certificate in a lookup object and searches the object list under the store lock,
// because a search may re-sort the list. NewX509_OBJECT_Failed is raised when allocation or
// wrapping fails.
bool StoreHoldsMatch(X509_STORE* store, X509* certificate) {
  X509ObjectPtr object(X509_OBJECT_new());
  if (!object) throw NewX509_OBJECT_Failed();
  if (X509_OBJECT_set1_X509(object.get(), certificate) == 0) throw NewX509_OBJECT_Failed();
  X509_STORE_lock(store);
  const bool found = X509_OBJECT_retrieve_match(X509_STORE_get0_objects(store), object.get()) != nullptr;
  X509_STORE_unlock(store);
  return found;
}

// Releases the lock on every exit, including an exception thrown while the store is duplicated.
class StoreLockGuard {
 public:
  explicit StoreLockGuard(X509_STORE* store) : store_(store) { X509_STORE_lock(store_); }
  ~StoreLockGuard() { X509_STORE_unlock(store_); }
  StoreLockGuard(const StoreLockGuard&) = delete;
  StoreLockGuard& operator=(const StoreLockGuard&) = delete;

 private:
  X509_STORE* store_;
};

bool IsWeakSignatureDigest(int signatureNid) {
  int digestNid = NID_undef;
  int keyNid = NID_undef;
  // A signature NID that OpenSSL cannot split into digest and key is not treated as weak.
  if (OBJ_find_sigid_algs(signatureNid, &digestNid, &keyNid) == 0) return false;
  return digestNid == NID_md5 || digestNid == NID_md4 || digestNid == NID_md2 || digestNid == NID_md5_sha1;
}

// The signatures OpenSSL checked are those of every certificate but the trust anchor at the end.
void RefuseWeakSignatures(stack_st_X509* chain) {
  // A single-certificate chain checks nothing here, and an empty chain gives -1, so the loop does
  // not run.
  const int checked = sk_X509_num(chain) - 1;
  for (int i = 0; i < checked; ++i) {
    if (IsWeakSignatureDigest(X509_get_signature_nid(sk_X509_value(chain, i)))) {
      ThrowX509VerifyError(X509_V_ERR_CA_MD_TOO_WEAK);
    }
  }
}

// The store to verify against: the given one when it carries the system's checks, else a copy that
// does, kept in holder.
X509_STORE* StoreWithEquivalentNameChecks(X509_STORE* store, X509StorePtr& holder) {
  // A store that already has the checks is used as it is, with no copy.
  if (HasEquivalentNameChecks(store)) return store;
  holder = DuplicateX509Store(store);
  InstallEquivalentNameChecks(holder.get());
  return holder.get();
}

}  // namespace

X509StorePtr NewX509Store() {
  X509StorePtr store(X509_STORE_new());
  if (!store) throw NewX509_STORE_Failed();
  InstallEquivalentNameChecks(store.get());
  return store;
}

void AddCertificateToStore(X509_STORE* store, X509* certificate) {
  // The store gains the certificate only when its list holds no match.
  if (StoreHoldsMatch(store, certificate)) return;
  AddCertificateToStoreUnchecked(store, certificate);
}

void AddCertificateToStoreUnchecked(X509_STORE* store, X509* certificate) {
  if (X509_STORE_add_cert(store, certificate) == 0) throw AddToX509_STORE_Failed();
}

bool StoreHasCertificate(X509_STORE* store, X509* certificate) { return StoreHoldsMatch(store, certificate); }

bool HasEquivalentNameChecks(X509_STORE* store) {
  // The store is recognised by the identity of its issuer-check function alone.
  return X509_STORE_get_check_issued(store) == &CheckIssuedWithEquivalents;
}

X509StorePtr DuplicateX509Store(X509_STORE* source) {
  X509StorePtr copy(X509_STORE_new());
  if (!copy) throw NewX509_STORE_Failed();
  // The copy sorts like its source, so its lookups find what the source's would.
  if (HasEquivalentNameChecks(source)) {
    sk_X509_OBJECT_set_cmp_func(X509_STORE_get0_objects(copy.get()), &CompareStoreObjects);
  }
  {
    // The source stays locked for the whole copy, so its list cannot be re-sorted mid-loop.
    StoreLockGuard guard(source);
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(source);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
      X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
      int added = 0;
      switch (X509_OBJECT_get_type(object)) {
        case X509_LU_X509: added = X509_STORE_add_cert(copy.get(), X509_OBJECT_get0_X509(object)); break;
        case X509_LU_CRL: added = X509_STORE_add_crl(copy.get(), X509_OBJECT_get0_X509_CRL(object)); break;
        // Any other object type leaves added at 0 and raises AddToX509_STORE_Failed.
        default: break;
      }
      if (added == 0) throw AddToX509_STORE_Failed();
    }
  }
  X509_STORE_set1_param(copy.get(), X509_STORE_get0_param(source));
  X509_STORE_set_verify(copy.get(), X509_STORE_get_verify(source));
  X509_STORE_set_verify_cb(copy.get(), X509_STORE_get_verify_cb(source));
  X509_STORE_set_get_issuer(copy.get(), X509_STORE_get_get_issuer(source));
  // Copies the issuer check, so a duplicate of a system store is itself recognised as one.
  X509_STORE_set_check_issued(copy.get(), X509_STORE_get_check_issued(source));
  X509_STORE_set_check_revocation(copy.get(), X509_STORE_get_check_revocation(source));
  X509_STORE_set_get_crl(copy.get(), X509_STORE_get_get_crl(source));
  X509_STORE_set_check_crl(copy.get(), X509_STORE_get_check_crl(source));
  X509_STORE_set_cert_crl(copy.get(), X509_STORE_get_cert_crl(source));
  X509_STORE_set_check_policy(copy.get(), X509_STORE_get_check_policy(source));
  X509_STORE_set_lookup_certs(copy.get(), X509_STORE_get_lookup_certs(source));
  X509_STORE_set_lookup_crls(copy.get(), X509_STORE_get_lookup_crls(source));
  X509_STORE_set_cleanup(copy.get(), X509_STORE_get_cleanup(source));
  // The application data: index 0 of the store's extra data.
  if (X509_STORE_set_ex_data(copy.get(), 0, X509_STORE_get_ex_data(source, 0)) == 0) {
    throw DuplicateX509_STORE_Failed();
  }
  return copy;
}

X509StackPtr VerifyCertificateChain(X509_STORE* store, X509* certificate, stack_st_X509* untrusted, int purpose) {
  // A null store raises before any context is made.
  if (!store) throw NoTrustedCertificates();
  X509VerifyContext verification(store, certificate, untrusted);
  // When the purpose cannot be set, its errors are cleared and verification goes on with the
  // context's current purpose.
  if (X509_STORE_CTX_set_purpose(verification.Context(), purpose) == 0) ClearOpenSSLErrors();
  verification.Verify();
  return verification.Chain();
}

X509VerifyContext::X509VerifyContext(X509_STORE* store, X509* certificate, stack_st_X509* untrusted) {
  // Without a store OpenSSL verifies against nothing: the chain fails as untrusted.
  X509_STORE* verifyStore = store ? StoreWithEquivalentNameChecks(store, privateStore_) : nullptr;
  context_.reset(X509_STORE_CTX_new());
  if (!context_) throw X509_STORE_CTX_new_Failed();
  if (X509_STORE_CTX_init(context_.get(), verifyStore, certificate, untrusted) == 0) {
    throw X509_STORE_CTX_init_Failed();
  }
}

X509VerifyContext::~X509VerifyContext() = default;

void X509VerifyContext::Verify() {
  // A negative result, as well as zero, counts as failure.
  if (X509_verify_cert(context_.get()) <= 0) {
    // A failed verification leaves its reasons in the queue; the code says it all.
    ClearOpenSSLErrors();
    ThrowX509VerifyError(X509_STORE_CTX_get_error(context_.get()));
  }
  // Runs only after a successful verification, on the chain the context built.
  RefuseWeakSignatures(X509_STORE_CTX_get0_chain(context_.get()));
}

X509StackPtr X509VerifyContext::Chain() const {
  // get1 returns a new reference; a context with no chain yet gives null and raises.
  X509StackPtr chain(X509_STORE_CTX_get1_chain(context_.get()));
  if (!chain) throw CreateX509StackFailed();
  return chain;
}

// When the raw names differ but are equivalent, a duplicate of the certificate takes the issuer's
// subject as its issuer name. X509_check_issued then passes its name test and still runs its other
// checks.
int CheckIssuedWithEquivalents(X509_STORE_CTX* context, X509* certificate, X509* issuer) {
  try {
    X509Ptr renamed;
    X509* checked = certificate;
    const X509_NAME* issuerSubject = X509_get_subject_name(issuer);
    const X509_NAME* issuerName = X509_get_issuer_name(certificate);
    // The exact comparison runs first, so matching names need no duplicate.
    if (X509_NAME_cmp(issuerSubject, issuerName) != 0 &&
        CompareX509NamesWithEquivalents(issuerSubject, issuerName) == 0) {
      renamed = DuplicateX509(certificate);
      SetIssuerName(renamed.get(), const_cast<X509_NAME*>(issuerSubject));
      checked = renamed.get();
    }
    const int result = X509_check_issued(issuer, checked);
    if (result == X509_V_OK) return 1;
    // A name mismatch only means this is not the issuer, so it is not recorded as the context's
    // error; any other code is recorded.
    if (result != X509_V_ERR_SUBJECT_ISSUER_MISMATCH) X509_STORE_CTX_set_error(context, result);
    return 0;
  } catch (...) {
    ClearOpenSSLErrors();
    return 0;
  }
}

int CompareStoreObjects(const X509_OBJECT* const* a, const X509_OBJECT* const* b) {
  const X509_LOOKUP_TYPE typeA = X509_OBJECT_get_type(*a);
  const X509_LOOKUP_TYPE typeB = X509_OBJECT_get_type(*b);
  // Entries are grouped by type first: every certificate sorts apart from every revocation list.
  if (typeA != typeB) return static_cast<int>(typeA) - static_cast<int>(typeB);
  if (typeA == X509_LU_X509) {
    const X509_NAME* subjectA = X509_get_subject_name(X509_OBJECT_get0_X509(*a));
    const X509_NAME* subjectB = X509_get_subject_name(X509_OBJECT_get0_X509(*b));
    try {
      return CompareX509NamesWithEquivalents(subjectA, subjectB);
    } catch (...) {
      // Equivalence pairs that cannot be decoded leave the plain comparison.
      ClearOpenSSLErrors();
      return CompareX509Names(subjectA, subjectB);
    }
  }
  // Revocation lists are ordered by X509_CRL_cmp; objects of any other type compare equal.
  if (typeA == X509_LU_CRL) return X509_CRL_cmp(X509_OBJECT_get0_X509_CRL(*a), X509_OBJECT_get0_X509_CRL(*b));
  return 0;
}
