#pragma once

#include <string>

#include "foundation/Exception.h"
#include "text/AutoUString.h"

// Base of the exceptions raised when an OpenSSL call fails; each failing call has its own
// subclass that adds nothing but its type. The text comes from OpenSSL's error queue, which is
// per thread, so it is composed when the exception is made, on the raising thread, and travels
// with copies to other threads.
class OpenSSLError : public DebuggableException {
 public:
  OpenSSLError() noexcept;
  OpenSSLError(const OpenSSLError& other) = default;
  OpenSSLError& operator=(const OpenSSLError& other) = default;
  ~OpenSSLError() override = default;

  // The reasons of the queued OpenSSL errors, oldest first, joined by "; ", then the type-name
  // text in parentheses; the type-name text alone when the queue was empty.
  const char* what() const noexcept override;
  TextRange Text() const override;

 private:
  void Compose() const noexcept;

  mutable std::string composed_;  // the raising thread's queue entries; empty until composed
  mutable bool typeNamePending_ = false;
  mutable AutoUString<UTF8> text_;
};

// OpenSSL's reason string for one error code, or a fallback naming the code.
std::string OpenSSLReasonText(unsigned long code);

// Empties the calling thread's OpenSSL error queue; called after a failure the caller tolerates, so
// its entries never reach the text of a later, unrelated exception.
void ClearOpenSSLErrors() noexcept;

// An OpenSSL-based operation was asked for before OpenSSL start-up completed.
class OpenSSLNotInitialized : public DebuggableException {};

#define OSTREL_OPENSSL_ERROR(Name) OSTREL_EXCEPTION(Name, OpenSSLError)

// Start-up, FIPS mode and TLS objects. Creating a TLS context raises the base class itself.
OSTREL_OPENSSL_ERROR(QXL_FIPS_mode_set_Failed);
OSTREL_OPENSSL_ERROR(Load_Fips_Configuration_Failed);
OSTREL_OPENSSL_ERROR(OSSL_PROVIDER_load_Failed);
OSTREL_OPENSSL_ERROR(SSL_new_Failed);

// Keys and certificates.
OSTREL_OPENSSL_ERROR(ReadPrivateKeyFailed);
// A key read refused with OpenSSL's "unsupported" reason, as FIPS mode does for weak key protection.
OSTREL_EXCEPTION(DisabledForFIPSReadFailed, ReadPrivateKeyFailed);
OSTREL_OPENSSL_ERROR(DuplicatePrivateKey_Failed);
OSTREL_OPENSSL_ERROR(CertificateDoesNotMatchPrivateKey);
OSTREL_OPENSSL_ERROR(CreateX509Failed);
OSTREL_OPENSSL_ERROR(DuplicateX509_Failed);
OSTREL_OPENSSL_ERROR(PEMReadX509Failed);
OSTREL_OPENSSL_ERROR(PEMWriteX509Failed);
OSTREL_OPENSSL_ERROR(SHA1HashFailed);
OSTREL_OPENSSL_ERROR(SerialNumberFailed);
OSTREL_OPENSSL_ERROR(SetX509IssuerName_Failed);

// Stores, stacks and chain verification.
OSTREL_OPENSSL_ERROR(NewX509_STORE_Failed);
OSTREL_OPENSSL_ERROR(DuplicateX509_STORE_Failed);
OSTREL_OPENSSL_ERROR(AddToX509_STORE_Failed);
OSTREL_OPENSSL_ERROR(NewX509_OBJECT_Failed);
OSTREL_OPENSSL_ERROR(CreateX509StackFailed);
OSTREL_OPENSSL_ERROR(PushX509Failed);
OSTREL_OPENSSL_ERROR(InvalidIndexForX509Stack);
OSTREL_OPENSSL_ERROR(GetCertAsStrongRefAtFailed);
OSTREL_OPENSSL_ERROR(FindIssuerCertificateFailed);
OSTREL_OPENSSL_ERROR(NoTrustedCertificates);
OSTREL_OPENSSL_ERROR(X509_STORE_CTX_new_Failed);
OSTREL_OPENSSL_ERROR(X509_STORE_CTX_init_Failed);

// BIOs.
OSTREL_OPENSSL_ERROR(NewBIOFailed);
OSTREL_OPENSSL_ERROR(NewDigestBIOFailed);
OSTREL_OPENSSL_ERROR(NewWritingBIOFailed);
OSTREL_OPENSSL_ERROR(BIOWriteFailed);
OSTREL_OPENSSL_ERROR(FlushBIOFailed);

// Revocation lists.
OSTREL_OPENSSL_ERROR(DuplicateX509_CRL_Failed);
OSTREL_OPENSSL_ERROR(CreateX509_CRLStackFailed);
OSTREL_OPENSSL_ERROR(AddX509_CRLFailed);
OSTREL_OPENSSL_ERROR(RemoveX509_CRLFailed);

// Digests, signatures and PKCS#7.
OSTREL_OPENSSL_ERROR(EVP_add_digest_Failed);
OSTREL_OPENSSL_ERROR(AutoEVP_MD_CTX_new_Failed);
OSTREL_OPENSSL_ERROR(MakeSignedHashFailed);
OSTREL_OPENSSL_ERROR(RAND_bytesFailed);
OSTREL_OPENSSL_ERROR(CreatePKCS7Failed);
OSTREL_OPENSSL_ERROR(DuplicatePKCS7Failed);
OSTREL_OPENSSL_ERROR(PKCS7SetTypeFailed);
OSTREL_OPENSSL_ERROR(PKCS7ContentNewFailed);
OSTREL_OPENSSL_ERROR(PKCS7AddCertificateFailed);
OSTREL_OPENSSL_ERROR(PKCS7AddRevocationListFailed);
OSTREL_OPENSSL_ERROR(PKCS7AddSignerFailed);
OSTREL_OPENSSL_ERROR(CreatePKCS7_SIGNER_INFOFailed);
OSTREL_OPENSSL_ERROR(SetSignerInfoFailed);
OSTREL_OPENSSL_ERROR(PKCS7SignatureVerifyFailed);
OSTREL_OPENSSL_ERROR(WritePKCS7Failed);
OSTREL_OPENSSL_ERROR(WrongPKCS7Type);
OSTREL_OPENSSL_ERROR(NewPKCS7MultipleSignaturesAttributeFailed);
OSTREL_OPENSSL_ERROR(DeserializePKCS7MultipleSignaturesAttributeFailed);
OSTREL_OPENSSL_ERROR(VerifyMultiSignaturesFailed);

// Attributes, ASN.1 values and private extensions.
OSTREL_OPENSSL_ERROR(NewX509AttributeFailed);
OSTREL_OPENSSL_ERROR(DuplicateX509AttributeFailed);
OSTREL_OPENSSL_ERROR(X509_ATTRIBUTE_push_Failed);
OSTREL_OPENSSL_ERROR(CreateX509AttributeStackFailed);
OSTREL_OPENSSL_ERROR(WriteX509AttributeStackFailed);
OSTREL_OPENSSL_ERROR(X509AttributeStackWrittenSizeBoundFailed);
OSTREL_OPENSSL_ERROR(NewASN1OctetStringFailed);
OSTREL_OPENSSL_ERROR(ASN1OctetStringSetFailed);
OSTREL_OPENSSL_ERROR(DuplicateASN1OctetStringFailed);
OSTREL_OPENSSL_ERROR(NewASN1UTCTimeNowFailed);
OSTREL_OPENSSL_ERROR(InvalidASN1_TIME);
OSTREL_OPENSSL_ERROR(ASN1_OBJECT_createFailed);
OSTREL_OPENSSL_ERROR(RegisterX509ExtensionType_Failed);

#undef OSTREL_OPENSSL_ERROR
