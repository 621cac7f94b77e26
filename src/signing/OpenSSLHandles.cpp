/*
 * Defines the release functions used by the owning OpenSSL handles. Each is a noexcept wrapper
 * around one OpenSSL free call, so destroying a handle never throws.
 */
#include "signing/OpenSSLHandles.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

// The OpenSSL release functions accept null themselves; the checks keep that promise explicit for
// the ones whose manual pages do not state it.

void FreePrivateKey(EVP_PKEY* key) noexcept { EVP_PKEY_free(key); }

void FreeX509(X509* certificate) noexcept { X509_free(certificate); }

void FreeX509Store(X509_STORE* store) noexcept { X509_STORE_free(store); }

void FreeX509Stack(stack_st_X509* stack) noexcept {
  // sk_X509_pop_free calls X509_free on each element before it frees the stack itself.
  if (stack) sk_X509_pop_free(stack, X509_free);
}

void FreeX509CRL(X509_CRL* crl) noexcept { X509_CRL_free(crl); }

void FreeBIO(BIO* bio) noexcept {
  if (bio) BIO_free(bio);
}

// BIO_free_all frees this BIO and then each BIO linked after it.
void FreeBIOChain(BIO* first) noexcept {
  if (first) BIO_free_all(first);
}

void FreePKCS7(PKCS7* pkcs7) noexcept { PKCS7_free(pkcs7); }

void FreeX509StoreContext(X509_STORE_CTX* context) noexcept { X509_STORE_CTX_free(context); }

void FreeAuthorityKeyId(AUTHORITY_KEYID* keyId) noexcept { AUTHORITY_KEYID_free(keyId); }

void FreeASN1String(ASN1_STRING* string) noexcept { ASN1_STRING_free(string); }

void FreeX509Attribute(X509_ATTRIBUTE* attribute) noexcept { X509_ATTRIBUTE_free(attribute); }

void FreeSSL(SSL* connection) noexcept { SSL_free(connection); }
