#pragma once

// Private keys, certificates and certificate stacks. Certificates may be absent (null) wherever a
// reader says so; the readers of subject fields return ranges into the certificate, valid as long as
// it lives.

#include "signing/OpenSSLHandles.h"
#include "text/TextRange.h"

class OpenSSLHashValue;

// Keys.

// The next PEM private key of the BIO, decrypted with the password when it is protected.
// DisabledForFIPSReadFailed when OpenSSL refuses the key's protection as unsupported, else
// ReadPrivateKeyFailed.
PrivateKeyPtr ReadPrivateKey(BIO* bio, TextRange password);
// A copy made through the key's DER form; none for none.
PrivateKeyPtr DuplicatePrivateKey(EVP_PKEY* key);
// A new reference to the certificate's public key, or none.
PrivateKeyPtr GetPublicKey(X509* certificate);
// CertificateDoesNotMatchPrivateKey when the key does not belong to the certificate.
void CheckPrivateKey(X509* certificate, EVP_PKEY* key);

// Certificates.

X509Ptr CreateX509FromDER(TextRange der);
// Base64 text of a DER certificate; bytes outside the alphabet are skipped.
X509Ptr CreateX509FromBase64(TextRange base64);
X509Ptr DuplicateX509(X509* certificate);
// The next PEM certificate of the BIO; PEMReadX509Failed when there is none.
X509Ptr ReadX509FromPEM(BIO* bio);
// The same, none when there is no further certificate.
X509Ptr TryReadX509FromPEM(BIO* bio);
// OpenSSL's text dump of the certificate (names in OpenSSL's compatible form), then its PEM form.
void WriteCertificateText(BIO* bio, X509* certificate);

// False when either is absent or has no public key.
bool SamePublicKey(X509* a, X509* b);
// The SHA-1 digest of the certificate's DER form.
OpenSSLHashValue SHA1Fingerprint(X509* certificate);
// The serial number; -1 (logged) for a serial beyond the range of long. SerialNumberFailed when the
// certificate has none. Comparisons use SameSerialNumber, which sees the whole value.
long SerialNumberValue(X509* certificate);
bool SameSerialNumber(X509* a, X509* b);
void SetIssuerName(X509* certificate, X509_NAME* name);
// The digest NID of the certificate's signature algorithm (DigestOfSignatureAlgorithm).
int GetCertificateSignatureDigestNID(X509* certificate);

// Subject fields: raw bytes of the ASN.1 string values, empty when absent.

TextRange SubjectEntryText(X509_NAME* name, int nid);
TextRange SubjectCommonNameText(X509* certificate);
TextRange SubjectOrganizationText(X509* certificate);
// The rest of the first X.520 "name" entry whose value begins with the prefix (case-sensitive).
TextRange SubjectPrefixedValue(X509_NAME* name, TextRange prefix);
TextRange SubjectType(X509* certificate);
TextRange SubjectGatherURL(X509* certificate);
TextRange SubjectServer(X509* certificate);
TextRange SubjectSitename(X509* certificate);
// True for no certificate, an empty "Type:" value or exactly "Administrator".
bool IsAdministratorType(X509* certificate);
bool IsCustomServerTLSCertificate(X509* certificate);
bool IsServerSigningCertificate(X509* certificate);
// Equal certificates, or a reissue: same serial number, same public key and same "GatherURL:" value.
bool SameCertificateOrReissue(X509* a, X509* b);

// Certificate stacks. A stack holds one reference on each certificate it holds.

X509StackPtr NewX509Stack();
// Takes a reference on the certificate and pushes it.
void PushX509(stack_st_X509* stack, X509* certificate);
// False, and nothing pushed, when an equal certificate is already on the stack.
bool PushX509IfAbsent(stack_st_X509* stack, X509* certificate);
// Pushes every certificate of the source in order; nothing for no source.
void AppendX509Stack(stack_st_X509* target, stack_st_X509* source);
X509StackPtr DuplicateX509Stack(stack_st_X509* source);
X509StackPtr ConcatX509Stacks(stack_st_X509* first, stack_st_X509* second);
// A new reference to the certificate at the position; InvalidIndexForX509Stack outside the stack.
X509Ptr GetX509At(stack_st_X509* stack, int position);
// The first certificate of the stack that issued the certificate, borrowed from the stack.
// FindIssuerCertificateFailed when there is none or an argument is absent.
X509* FindIssuerCertificate(stack_st_X509* stack, X509* certificate);
// The certificate k places from the end (k = 1 is the last), borrowed; none before the start.
X509* ChainCertificateFromEnd(stack_st_X509* chain, int k);
// Every PEM certificate of the BIO in order; PEMReadX509Failed when there is not even one.
X509StackPtr ReadX509StackFromPEM(BIO* bio);
int X509StackSize(stack_st_X509* stack);
// The certificate at the position, borrowed; no bounds check beyond OpenSSL's (none outside).
X509* X509StackValue(stack_st_X509* stack, int position);
