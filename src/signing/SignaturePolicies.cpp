/*
 * Implements the PKCS#7 acceptance policy around a trusted store that the policy owns. Authorize
 * first runs CheckSignerInfo, so a refused SignerInfo costs no chain work. It then builds and
 * verifies the chain against the store and checks the chain against the process-wide revocation
 * registry. Last, it hands the chain to the derived AuthorizeChain, and returns the chain if
 * nothing raised. TimeTolerantVerifyCallback is the callback that InstallVerifyCallback sets on
 * the store.
 */
#include "signing/SignaturePolicies.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "signing/OpenSSLError.h"
#include "signing/PrivateExtensions.h"
#include "signing/RevocationLists.h"
#include "signing/X509Stores.h"

PKCS7SignaturePolicy::PKCS7SignaturePolicy() : store_(NewX509Store()) {}

PKCS7SignaturePolicy::~PKCS7SignaturePolicy() = default;

X509StackPtr PKCS7SignaturePolicy::Authorize(const VerifiedSigner& signer) {
  CheckSignerInfo(signer.signerInfo);
  X509StackPtr chain = VerifyChain(store_.get(), signer);
  CheckChainRevocation(chain.get(), RevocationRegistry::Instance());
  AuthorizeChain(SignerChain{signer, chain.get()});
  return chain;
}

void PKCS7SignaturePolicy::AddTrustedCertificate(X509* certificate) {
  if (!certificate) return;
  if (!store_) throw NoTrustedCertificates();
  AddCertificateToStore(store_.get(), certificate);
}

void PKCS7SignaturePolicy::AllowPartialChain() {
  if (!store_) throw NoTrustedCertificates();
  X509_STORE_set_flags(store_.get(), X509_V_FLAG_PARTIAL_CHAIN);
}

void PKCS7SignaturePolicy::InstallVerifyCallback() {
  if (!store_) throw NoTrustedCertificates();
  X509_STORE_set_verify_cb(store_.get(), &TimeTolerantVerifyCallback);
}

// Only the callback carries over; trusted certificates and flags such as the partial-chain flag
// are dropped.
void PKCS7SignaturePolicy::ResetTrustedStore() {
  X509StorePtr fresh = NewX509Store();
  if (store_) X509_STORE_set_verify_cb(fresh.get(), X509_STORE_get_verify_cb(store_.get()));
  store_ = std::move(fresh);
}

X509StackPtr PKCS7SignaturePolicy::VerifyChain(X509_STORE* store, const VerifiedSigner& signer) {
  if (!store) throw NoTrustedCertificates();
  X509VerifyContext context(store, signer.certificate, signer.candidates);
  X509_STORE_CTX_set_purpose(context.Context(), X509_PURPOSE_SMIME_SIGN);
  context.Verify();
  return context.Chain();
}

void PKCS7SignaturePolicy::CheckSignerInfo(PKCS7_SIGNER_INFO*) {}

// Returning 1 tells OpenSSL to go on verifying despite the error in context; 0 ends verification
// with that error.
int TimeTolerantVerifyCallback(int ok, X509_STORE_CTX* context) {
  if (ok != 0) return 1;
  const int error = X509_STORE_CTX_get_error(context);
  if (error == X509_V_ERR_CERT_NOT_YET_VALID) return 1;
  if (error == X509_V_ERR_CERT_HAS_EXPIRED) {
    try {
      if (GetClientCertificateVersion(X509_STORE_CTX_get_current_cert(context)) == 0) return 1;
    } catch (...) {
      // OpenSSL calls us from C: nothing may unwind through it, and an unreadable certificate fails.
    }
  }
  return 0;
}
