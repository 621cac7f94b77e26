#pragma once

// Owning handles for every OpenSSL object the system keeps. Each release operation does nothing for
// a null pointer, so a handle that holds nothing, or was moved from, is released safely. Only the
// light type declarations of OpenSSL are named here; the library headers stay in the sources.

#include <openssl/types.h>

#include <memory>

#include "foundation/FreeWith.h"

typedef struct pkcs7_st PKCS7;
typedef struct x509_attributes_st X509_ATTRIBUTE;
struct stack_st_X509;

void FreePrivateKey(EVP_PKEY* key) noexcept;
void FreeX509(X509* certificate) noexcept;
void FreeX509Store(X509_STORE* store) noexcept;
// Releases every certificate the stack holds a reference on, then the stack.
void FreeX509Stack(stack_st_X509* stack) noexcept;
void FreeX509CRL(X509_CRL* crl) noexcept;
// Releases this BIO only; a BIO pushed after it stays alive.
void FreeBIO(BIO* bio) noexcept;
// Unlinks and releases each BIO from this one to the end of its chain.
void FreeBIOChain(BIO* first) noexcept;
void FreePKCS7(PKCS7* pkcs7) noexcept;
void FreeX509StoreContext(X509_STORE_CTX* context) noexcept;
void FreeAuthorityKeyId(AUTHORITY_KEYID* keyId) noexcept;
// Releases an ASN.1 string of any kind (OCTET STRING, INTEGER, time values).
void FreeASN1String(ASN1_STRING* string) noexcept;
void FreeX509Attribute(X509_ATTRIBUTE* attribute) noexcept;
void FreeSSL(SSL* connection) noexcept;

using PrivateKeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<&FreePrivateKey>>;
using X509Ptr = std::unique_ptr<X509, FreeWith<&FreeX509>>;
using X509StorePtr = std::unique_ptr<X509_STORE, FreeWith<&FreeX509Store>>;
using X509StackPtr = std::unique_ptr<stack_st_X509, FreeWith<&FreeX509Stack>>;
using X509CRLPtr = std::unique_ptr<X509_CRL, FreeWith<&FreeX509CRL>>;
using BioPtr = std::unique_ptr<BIO, FreeWith<&FreeBIO>>;
using BioChainPtr = std::unique_ptr<BIO, FreeWith<&FreeBIOChain>>;
using PKCS7Ptr = std::unique_ptr<PKCS7, FreeWith<&FreePKCS7>>;
using X509StoreContextPtr = std::unique_ptr<X509_STORE_CTX, FreeWith<&FreeX509StoreContext>>;
using AuthorityKeyIdPtr = std::unique_ptr<AUTHORITY_KEYID, FreeWith<&FreeAuthorityKeyId>>;
using ASN1StringPtr = std::unique_ptr<ASN1_STRING, FreeWith<&FreeASN1String>>;
using X509AttributePtr = std::unique_ptr<X509_ATTRIBUTE, FreeWith<&FreeX509Attribute>>;
using SSLPtr = std::unique_ptr<SSL, FreeWith<&FreeSSL>>;
