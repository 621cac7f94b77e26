/*
 * Wraps OpenSSL calls for private keys, certificates, subject names and certificate stacks,
 * turning OpenSSL failures into the thrown error types and clearing OpenSSL's error queue where a
 * failure is an expected outcome. The PEM readers and the text writer call
 * EnsureOpenSSLInitialized first. Subject readers work on the raw bytes of ASN.1 strings through
 * AsTextRange, so their ranges point into the certificate rather than into copies. Stack helpers
 * keep one reference per held certificate by pairing X509_up_ref with each push, and every stack
 * builder goes through PushX509.
 */
#include "signing/X509Certificates.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/Logging.h"
#include "signing/Digests.h"
#include "signing/OpenSSLError.h"
#include "signing/OpenSSLStartup.h"
#include "text/Codecs.h"

namespace {

// Carries the password through OpenSSL's void* user data; it lives on ReadPrivateKey's stack for
// the whole read.
struct PasswordRange {
  TextRange password;
};

// OpenSSL's buffer gets the password, or nothing when it does not fit.
int CopyPasswordForOpenSSL(char* buffer, int size, int, void* userData) {
  const TextRange password = static_cast<const PasswordRange*>(userData)->password;
  // Returning 0 tells OpenSSL there is no password. For example, a 1024-byte buffer and an 8-byte
  // password copy 8 bytes and return 8, with no NUL written, since OpenSSL uses the returned
  // length.
  if (size < 0 || password.size() > static_cast<std::size_t>(size)) return 0;
  if (!password.empty()) std::memcpy(buffer, password.begin(), password.size());
  return static_cast<int>(password.size());
}

TextRange AsTextRange(const ASN1_STRING* value) {
  if (!value) return TextRange();
  const char* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(value));
  const int length = ASN1_STRING_length(value);
  // An empty ASN.1 string and a missing one give the same empty range.
  if (!data || length <= 0) return TextRange();
  return TextRange(data, static_cast<std::size_t>(length));
}

bool StartsWithBytes(TextRange text, TextRange prefix) {
  // The empty-prefix test keeps memcmp away from a possibly null begin(); an empty prefix matches
  // any text.
  return text.size() >= prefix.size() &&
         (prefix.empty() || std::memcmp(text.begin(), prefix.begin(), prefix.size()) == 0);
}

// The DER of the SubjectPublicKeyInfo; empty when the certificate has none.
std::vector<unsigned char> PublicKeyInfoDER(X509* certificate) {
  std::vector<unsigned char> der;
  X509_PUBKEY* key = X509_get_X509_PUBKEY(certificate);
  if (!key) return der;
  // Two-pass encoding: the null call gives the length, the second call writes and advances out. A
  // length mismatch empties the result, which makes SamePublicKey answer false.
  const int length = i2d_X509_PUBKEY(key, nullptr);
  if (length <= 0) return der;
  der.resize(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  if (i2d_X509_PUBKEY(key, &out) != length) der.clear();
  return der;
}

}  // namespace

PrivateKeyPtr ReadPrivateKey(BIO* bio, TextRange password) {
  EnsureOpenSSLInitialized();
  PasswordRange userData{password};
  PrivateKeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, &CopyPasswordForOpenSSL, &userData));
  if (!key) {
    // ERR_peek_error looks at the oldest queued error without removing it.
    if (ERR_GET_REASON(ERR_peek_error()) == ERR_R_UNSUPPORTED) throw DisabledForFIPSReadFailed();
    throw ReadPrivateKeyFailed();
  }
  return key;
}

PrivateKeyPtr DuplicatePrivateKey(EVP_PKEY* key) {
  if (!key) return PrivateKeyPtr();
  unsigned char* der = nullptr;
  // With a null output pointer i2d_PrivateKey allocates the DER buffer; OPENSSL_clear_free zeroes
  // the key bytes before freeing them, whether or not decoding succeeded.
  const int length = i2d_PrivateKey(key, &der);
  if (length <= 0) throw DuplicatePrivateKey_Failed();
  const unsigned char* in = der;
  // The decoder needs the key type, taken from the original key's base id.
  PrivateKeyPtr copy(d2i_PrivateKey(EVP_PKEY_get_base_id(key), nullptr, &in, length));
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  if (!copy) throw DuplicatePrivateKey_Failed();
  return copy;
}

PrivateKeyPtr GetPublicKey(X509* certificate) {
  if (!certificate) return PrivateKeyPtr();
  // X509_get_pubkey returns a new reference, which the PrivateKeyPtr releases; on failure the
  // queued error is cleared so none is returned.
  PrivateKeyPtr key(X509_get_pubkey(certificate));
  if (!key) ClearOpenSSLErrors();
  return key;
}

void CheckPrivateKey(X509* certificate, EVP_PKEY* key) {
  if (X509_check_private_key(certificate, key) == 0) throw CertificateDoesNotMatchPrivateKey();
}

X509Ptr CreateX509FromDER(TextRange der) {
  const unsigned char* in = reinterpret_cast<const unsigned char*>(der.begin());
  // d2i_X509 takes a long length, so larger inputs are refused before the cast.
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) throw CreateX509Failed();
  X509Ptr certificate(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
  if (!certificate) throw CreateX509Failed();
  return certificate;
}

X509Ptr CreateX509FromBase64(TextRange base64) {
  const ByteVector der = Base64DecodeRange(base64);
  return CreateX509FromDER(ByteVectorRange(der));
}

X509Ptr DuplicateX509(X509* certificate) {
  if (!certificate) return X509Ptr();
  X509Ptr copy(X509_dup(certificate));
  if (!copy) throw DuplicateX509_Failed();
  return copy;
}

X509Ptr ReadX509FromPEM(BIO* bio) {
  EnsureOpenSSLInitialized();
  X509Ptr certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  if (!certificate) throw PEMReadX509Failed();
  return certificate;
}

X509Ptr TryReadX509FromPEM(BIO* bio) {
  EnsureOpenSSLInitialized();
  X509Ptr certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  // The end of the text is no failure: its "no start line" entry must not reach a later error.
  if (!certificate) ClearOpenSSLErrors();
  return certificate;
}

void WriteCertificateText(BIO* bio, X509* certificate) {
  EnsureOpenSSLInitialized();
  unsigned long certificateFlags = X509_FLAG_COMPAT;
  // Without a public key the dump is told to skip it. Failures of the text dump are cleared and
  // ignored; only a failed PEM write throws.
  if (!X509_get0_pubkey(certificate)) {
    certificateFlags |= X509_FLAG_NO_PUBKEY;
    ClearOpenSSLErrors();
  }
  if (X509_print_ex(bio, certificate, XN_FLAG_COMPAT, certificateFlags) <= 0) ClearOpenSSLErrors();
  if (PEM_write_bio_X509(bio, certificate) == 0) throw PEMWriteX509Failed();
}

bool SamePublicKey(X509* a, X509* b) {
  if (!a || !b) return false;
  const std::vector<unsigned char> derA = PublicKeyInfoDER(a);
  const std::vector<unsigned char> derB = PublicKeyInfoDER(b);
  if (derA.empty() || derB.empty()) return false;
  // Compares the whole SubjectPublicKeyInfo, algorithm parameters included.
  return derA == derB;
}

OpenSSLHashValue SHA1Fingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!certificate || X509_digest(certificate, GetSHA1Digest(), digest, &length) == 0) throw SHA1HashFailed();
  return OpenSSLHashValue(TextRange(reinterpret_cast<const char*>(digest), length), kNidSHA1);
}

long SerialNumberValue(X509* certificate) {
  const ASN1_INTEGER* serial = certificate ? X509_get0_serialNumber(certificate) : nullptr;
  if (!serial) throw SerialNumberFailed();
  std::int64_t value = 0;
  // The int64 read fails for serials wider than 64 bits; the range check then matters where long
  // is 32 bits, so a serial of 2^31 gives -1 there. A genuine serial of -1 gives the same value.
  if (ASN1_INTEGER_get_int64(&value, serial) == 1 && value >= LONG_MIN && value <= LONG_MAX) {
    return static_cast<long>(value);
  }
  ClearOpenSSLErrors();
  if (IsLogLevelEnabled(LiteralRange("debug"))) {
    LogStatement(LiteralRange("debug")) << "Certificate serial number beyond the range of long; given as -1";
  }
  return -1;
}

bool SameSerialNumber(X509* a, X509* b) {
  if (!a || !b) return false;
  const ASN1_INTEGER* serialA = X509_get0_serialNumber(a);
  const ASN1_INTEGER* serialB = X509_get0_serialNumber(b);
  // ASN1_INTEGER_cmp compares sign and every byte, so long serials are told apart here even when
  // SerialNumberValue gives -1 for both.
  return serialA && serialB && ASN1_INTEGER_cmp(serialA, serialB) == 0;
}

void SetIssuerName(X509* certificate, X509_NAME* name) {
  if (X509_set_issuer_name(certificate, name) == 0) throw SetX509IssuerName_Failed();
}

int GetCertificateSignatureDigestNID(X509* certificate) {
  return DigestOfSignatureAlgorithm(X509_get_signature_nid(certificate));
}

TextRange SubjectEntryText(X509_NAME* name, int nid) {
  if (!name) return TextRange();
  // Starting from -1 finds the first matching entry; later entries with the same NID are ignored.
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return TextRange();
  return AsTextRange(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
}

TextRange SubjectCommonNameText(X509* certificate) {
  return certificate ? SubjectEntryText(X509_get_subject_name(certificate), NID_commonName) : TextRange();
}

TextRange SubjectOrganizationText(X509* certificate) {
  return certificate ? SubjectEntryText(X509_get_subject_name(certificate), NID_organizationName) : TextRange();
}

TextRange SubjectPrefixedValue(X509_NAME* name, TextRange prefix) {
  if (!name) return TextRange();
  // Passing the last index continues the search after it; a negative result ends the loop. For
  // example, prefix "Type:" on a value "Type:Administrator" gives "Administrator"; a value of just
  // "Type:" gives an empty range, the same as no entry.
  for (int index = X509_NAME_get_index_by_NID(name, NID_name, -1); index >= 0;
       index = X509_NAME_get_index_by_NID(name, NID_name, index)) {
    const TextRange value = AsTextRange(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (StartsWithBytes(value, prefix)) return TextRange(value.begin() + prefix.size(), value.end());
  }
  return TextRange();
}

namespace {

TextRange SubjectPrefixedValueOf(X509* certificate, TextRange prefix) {
  return certificate ? SubjectPrefixedValue(X509_get_subject_name(certificate), prefix) : TextRange();
}

}  // namespace

TextRange SubjectType(X509* certificate) { return SubjectPrefixedValueOf(certificate, LiteralRange("Type:")); }
TextRange SubjectGatherURL(X509* certificate) {
  return SubjectPrefixedValueOf(certificate, LiteralRange("GatherURL:"));
}
TextRange SubjectServer(X509* certificate) { return SubjectPrefixedValueOf(certificate, LiteralRange("Server:")); }
TextRange SubjectSitename(X509* certificate) {
  return SubjectPrefixedValueOf(certificate, LiteralRange("Sitename:"));
}

bool IsAdministratorType(X509* certificate) {
  // No certificate counts as administrator, as does an empty or missing "Type:" value; the
  // comparison is exact and case-sensitive.
  if (!certificate) return true;
  const TextRange type = SubjectType(certificate);
  return type.empty() || type.View() == "Administrator";
}

bool IsCustomServerTLSCertificate(X509* certificate) {
  // A prefix test, so any common name that merely begins with this text also matches.
  return StartsWithBytes(SubjectCommonNameText(certificate), LiteralRange("CustomServerTLSCertificate"));
}

bool IsServerSigningCertificate(X509* certificate) {
  return StartsWithBytes(SubjectCommonNameText(certificate), LiteralRange("ServerSigningCertificate"));
}

bool SameCertificateOrReissue(X509* a, X509* b) {
  if (a && b && X509_cmp(a, b) == 0) return true;
  // Two certificates without a "GatherURL:" value both give empty views, which compare equal.
  return SameSerialNumber(a, b) && SamePublicKey(a, b) && SubjectGatherURL(a).View() == SubjectGatherURL(b).View();
}

X509StackPtr NewX509Stack() {
  X509StackPtr stack(sk_X509_new_null());
  if (!stack) throw CreateX509StackFailed();
  return stack;
}

void PushX509(stack_st_X509* stack, X509* certificate) {
  // The reference is taken before pushing, so the stack owns one; when the push fails that
  // reference is dropped again to keep the count balanced.
  if (!stack || !certificate || X509_up_ref(certificate) == 0) throw PushX509Failed();
  if (sk_X509_push(stack, certificate) <= 0) {
    X509_free(certificate);
    throw PushX509Failed();
  }
}

bool PushX509IfAbsent(stack_st_X509* stack, X509* certificate) {
  // Linear scan with X509_cmp; null entries are skipped.
  for (int i = 0; i < sk_X509_num(stack); ++i) {
    X509* held = sk_X509_value(stack, i);
    if (held && X509_cmp(held, certificate) == 0) return false;
  }
  PushX509(stack, certificate);
  return true;
}

void AppendX509Stack(stack_st_X509* target, stack_st_X509* source) {
  if (!source) return;
  for (int i = 0; i < sk_X509_num(source); ++i) {
    // Null entries of the source are skipped. If a push throws partway, the target keeps the
    // certificates pushed before it.
    if (X509* certificate = sk_X509_value(source, i)) PushX509(target, certificate);
  }
}

X509StackPtr DuplicateX509Stack(stack_st_X509* source) {
  // The copy shares the certificates by reference and does not copy them.
  X509StackPtr copy = NewX509Stack();
  AppendX509Stack(copy.get(), source);
  return copy;
}

X509StackPtr ConcatX509Stacks(stack_st_X509* first, stack_st_X509* second) {
  X509StackPtr joined = NewX509Stack();
  AppendX509Stack(joined.get(), first);
  AppendX509Stack(joined.get(), second);
  return joined;
}

X509Ptr GetX509At(stack_st_X509* stack, int position) {
  // sk_X509_num gives -1 for a null stack, so every position throws then.
  if (position < 0 || position >= sk_X509_num(stack)) throw InvalidIndexForX509Stack();
  X509* certificate = sk_X509_value(stack, position);
  if (!certificate || X509_up_ref(certificate) == 0) throw GetCertAsStrongRefAtFailed();
  return X509Ptr(certificate);
}

X509* FindIssuerCertificate(stack_st_X509* stack, X509* certificate) {
  if (stack && certificate) {
    for (int i = 0; i < sk_X509_num(stack); ++i) {
      X509* candidate = sk_X509_value(stack, i);
      // The first match in stack order wins.
      if (candidate && X509_check_issued(candidate, certificate) == X509_V_OK) return candidate;
    }
  }
  throw FindIssuerCertificateFailed();
}

X509* ChainCertificateFromEnd(stack_st_X509* chain, int k) {
  // For 3 certificates, k = 1 gives position 2 (the last), k = 3 gives 0, and k = 4 gives -1 and
  // so none; k = 0 also gives none.
  const int position = sk_X509_num(chain) - k;
  if (!chain || position < 0 || k < 1) return nullptr;
  return sk_X509_value(chain, position);
}

X509StackPtr ReadX509StackFromPEM(BIO* bio) {
  X509StackPtr stack = NewX509Stack();
  // The first certificate must exist and throws otherwise; later ones stop the loop at end of
  // input or when no further certificate is found.
  X509Ptr first = ReadX509FromPEM(bio);
  PushX509(stack.get(), first.get());
  while (BIO_eof(bio) == 0) {
    X509Ptr next = TryReadX509FromPEM(bio);
    if (!next) break;
    // The stack takes its own reference; the X509Ptr releases the reader's at the end of each
    // pass.
    PushX509(stack.get(), next.get());
  }
  return stack;
}

int X509StackSize(stack_st_X509* stack) { return stack ? sk_X509_num(stack) : 0; }

// OpenSSL gives null for a position outside the stack.
X509* X509StackValue(stack_st_X509* stack, int position) { return stack ? sk_X509_value(stack, position) : nullptr; }
