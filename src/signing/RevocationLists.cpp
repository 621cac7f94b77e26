/*
 * Keeps a process-wide registry of revocation lists and answers whether a certificate is revoked
 * by a list it holds. AddCRL looks for the list's signer, first among the list's own supporting
 * certificates and then among the caller's candidates. The supporting certificates come from a
 * private extension that is registered with OpenSSL on first use. AddCRL then drops held lists
 * that the signer's key verifies and that are older, and stores a copy of the new list unless one
 * at least as new is held. Copies are owned by lists_. keyed_ indexes the copies that have an
 * authority key identifier, in sorted order; unkeyed_ holds the rest; indirect_ tracks the
 * indirect revocations they carry. All registry methods take one recursive lock, which
 * ComputersRevokedPolicy re-enters through CheckChainRevocation.
 */
#include "signing/RevocationLists.h"

#include <openssl/asn1.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "foundation/CaughtException.h"
#include "foundation/DateTime.h"
#include "signing/OpenSSLError.h"
#include "signing/OpenSSLStartup.h"
#include "signing/X509Certificates.h"
#include "signing/X509Stores.h"

namespace {

bool SameKeyId(const ASN1_OCTET_STRING* a, const ASN1_OCTET_STRING* b) {
  return ASN1_OCTET_STRING_cmp(a, b) == 0;
}

// The supporting-certificates value is a context-specific constructed [1] around the certificates.
constexpr int kSupportingCertificatesTag = 1;

// Callbacks of the extension method: ext_new makes an empty stack, and ext_free releases each
// certificate together with the stack.
void* NewSupportingCertificates() { return sk_X509_new_null(); }

void FreeSupportingCertificates(void* stack) { sk_X509_pop_free(static_cast<stack_st_X509*>(stack), X509_free); }

// Decodes the extension value: one constructed context-specific [1] header, then DER certificates
// back to back until its content ends. A wrong header, an undecodable certificate or a failed push
// returns nullptr and frees everything built so far. *in advances only on success.
void* DecodeSupportingCertificates(void*, const unsigned char** in, long length) {
  const unsigned char* p = *in;
  long contentLength = 0;
  int tag = 0;
  int tagClass = 0;
  // ASN1_get_object returns 0x80 on a parse error and sets the low bit for an indefinite length,
  // so only an exact V_ASN1_CONSTRUCTED is a definite-length constructed header.
  const int header = ASN1_get_object(&p, &contentLength, &tag, &tagClass, length);
  if ((header & 0x80) != 0 || header != V_ASN1_CONSTRUCTED || tag != kSupportingCertificatesTag ||
      tagClass != V_ASN1_CONTEXT_SPECIFIC) {
    return nullptr;
  }
  stack_st_X509* certificates = sk_X509_new_null();
  if (!certificates) return nullptr;
  const unsigned char* const end = p + contentLength;
  while (p < end) {
    // d2i_X509 advances p past each certificate, and the bound end - p makes a certificate that
    // runs past the content fail instead of reading beyond it.
    X509* certificate = d2i_X509(nullptr, &p, end - p);
    if (!certificate || sk_X509_push(certificates, certificate) <= 0) {
      X509_free(certificate);
      FreeSupportingCertificates(certificates);
      return nullptr;
    }
  }
  *in = p;
  return certificates;
}

// Returns each certificate's DER encoding, sorted bytewise as the DER SET OF rule requires. A
// certificate that fails to encode is skipped rather than failing the whole set.
std::vector<std::vector<unsigned char>> CertificateEncodings(stack_st_X509* certificates) {
  std::vector<std::vector<unsigned char>> encodings;
  for (int i = 0; i < sk_X509_num(certificates); ++i) {
    X509* certificate = sk_X509_value(certificates, i);
    // The first call, with a null output, only measures the size; the second call writes into der.
    const int size = i2d_X509(certificate, nullptr);
    if (size <= 0) continue;
    std::vector<unsigned char> der(static_cast<std::size_t>(size));
    unsigned char* out = der.data();
    i2d_X509(certificate, &out);
    encodings.push_back(std::move(der));
  }
  // DER orders the members of a SET OF by their encodings. The bytes are compared through one
  // memcmp of the common length: GCC 12 at -O3 warns (-Wstringop-overread) about an impossible
  // bound in the memcmp that vector's own operator< inlines into the sort, a false positive.
  std::sort(encodings.begin(), encodings.end(), [](const auto& a, const auto& b) {
    // On a common prefix the shorter encoding sorts first: {30 82} against {30 82 01} compares
    // equal over two bytes, so the two-byte one comes first.
    const std::size_t common = std::min(a.size(), b.size());
    const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
    return order != 0 ? order < 0 : a.size() < b.size();
  });
  return encodings;
}

// The extension's i2d callback. With a null out or a null *out it only reports the length;
// otherwise it writes and advances *out, following OpenSSL's i2d convention. Every call encodes
// and sorts again, so a length query followed by a write does the work twice.
int EncodeSupportingCertificates(const void* stack, unsigned char** out) {
  const std::vector<unsigned char> der =
      EncodeCRLSupportingCertificates(static_cast<stack_st_X509*>(const_cast<void*>(stack)));
  if (out && *out) {
    std::memcpy(*out, der.data(), der.size());
    *out += der.size();
  }
  return static_cast<int>(der.size());
}

// Registers the extension method once per process, through the thread-safe initialisation of a
// function-local static. The method is static because OpenSSL keeps the pointer. If registration
// throws, the initialiser has not completed, so the next call tries again.
int SupportingCertificatesExtension() {
  static const int nid = [] {
    static X509V3_EXT_METHOD method{};
    method.ext_nid = CRLSupportingCertificatesNID();
    method.ext_new = &NewSupportingCertificates;
    method.ext_free = &FreeSupportingCertificates;
    method.d2i = &DecodeSupportingCertificates;
    method.i2d = &EncodeSupportingCertificates;
    if (X509V3_EXT_add(&method) == 0) throw RegisterX509ExtensionType_Failed();
    return method.ext_nid;
  }();
  return nid;
}

// KeyIdOf may return an empty identifier, which KeyRange still matches on. HasKeyId refuses empty
// identifiers, and their lists go to unkeyed_ instead of keyed_.
const ASN1_OCTET_STRING* KeyIdOf(const AUTHORITY_KEYID* keyId) { return keyId ? keyId->keyid : nullptr; }

bool HasKeyId(const AUTHORITY_KEYID* keyId) {
  return keyId && keyId->keyid && ASN1_STRING_length(keyId->keyid) > 0;
}

// A subject key identifier that disagrees with the list's identifier rules the certificate out
// before any signature work. When either identifier is absent, only the signature check decides.
bool CertificateMayHaveSigned(X509* certificate, X509_CRL* crl, const ASN1_OCTET_STRING* keyId) {
  const ASN1_OCTET_STRING* subjectKeyId = X509_get0_subject_key_id(certificate);
  if (subjectKeyId && keyId && !SameKeyId(subjectKeyId, keyId)) return false;
  PrivateKeyPtr key = GetPublicKey(certificate);
  return CRLVerifiesWithKey(crl, key.get());
}

// Takes its own reference, so the returned pointer outlives the stack the certificate was found
// in.
X509Ptr NewReference(X509* certificate) {
  if (X509_up_ref(certificate) == 0) throw PushX509Failed();
  return X509Ptr(certificate);
}

}  // namespace

void FreeX509CRLStack(stack_st_X509_CRL* stack) noexcept { sk_X509_CRL_pop_free(stack, X509_CRL_free); }

// OpenSSL is set up before the first construction, because the constructor allocates an OpenSSL
// stack.
RevocationRegistry& RevocationRegistry::Instance() {
  EnsureOpenSSLInitialized();
  static RevocationRegistry registry;
  return registry;
}

RevocationRegistry::RevocationRegistry() : lists_(sk_X509_CRL_new_null()) {
  if (!lists_) throw CreateX509_CRLStackFailed();
}

// The indexes point at lists owned by lists_, so they are emptied here, before member destruction
// frees lists_.
RevocationRegistry::~RevocationRegistry() {
  indirect_.ClearIndirectRevocationLists();
  keyed_.clear();
  unkeyed_.clear();
}

std::size_t RevocationRegistry::Size() const {
  std::lock_guard guard(lock_);
  return static_cast<std::size_t>(sk_X509_CRL_num(lists_.get()));
}

// keyed_ is sorted by key identifier, so two binary searches give the run equal to keyId. For
// identifiers {A, B, B, C} and keyId B, first is index 1 and last is index 3. A null keyId yields
// all of keyed_. The caller must hold lock_.
std::pair<RevocationRegistry::KeyedIterator, RevocationRegistry::KeyedIterator> RevocationRegistry::KeyRange(
    const ASN1_OCTET_STRING* keyId) {
  if (!keyId) return {keyed_.begin(), keyed_.end()};
  const auto first = std::partition_point(keyed_.begin(), keyed_.end(), [&](const KeyedList& held) {
    return ASN1_OCTET_STRING_cmp(held.keyId->keyid, keyId) < 0;
  });
  const auto last = std::partition_point(first, keyed_.end(), [&](const KeyedList& held) {
    return ASN1_OCTET_STRING_cmp(held.keyId->keyid, keyId) == 0;
  });
  return {first, last};
}

// Removes the list from indirect_ and from lists_, then frees it; a list not found in lists_ is
// left alone.
void RevocationRegistry::Release(X509_CRL* crl) noexcept {
  try {
    indirect_.RemoveIndirectRevocationLists(crl);
    for (int i = 0; i < sk_X509_CRL_num(lists_.get()); ++i) {
      if (sk_X509_CRL_value(lists_.get(), i) != crl) continue;
      if (!sk_X509_CRL_delete(lists_.get(), i)) throw RemoveX509_CRLFailed();
      X509_CRL_free(crl);
      return;
    }
  } catch (...) {
    // One list that cannot be released must not keep the others from going.
  }
}

// Works in three steps under the lock. First it removes held lists that the signer's key verifies
// and that the new list is newer than. Then it gives up if a held list of that key is not older.
// Otherwise it stores a copy and indexes it. The caller keeps ownership of crl.
void RevocationRegistry::AddCRL(X509_CRL* crl, stack_st_X509* candidates) {
  std::lock_guard guard(lock_);
  AuthorityKeyIdPtr authorityKeyId = GetCRLAuthorityKeyId(crl);
  const ASN1_OCTET_STRING* keyId = KeyIdOf(authorityKeyId.get());
  const X509Ptr signer = FindCRLSignerCandidate(crl, keyId, candidates);
  // A list whose signer is found neither in its supporting certificates nor in the candidates is
  // silently not stored.
  if (!signer) return;
  const PrivateKeyPtr signerKey = GetPublicKey(signer.get());
  const auto replaced = [&](X509_CRL* held) {
    return CRLVerifiesWithKey(held, signerKey.get()) && IsNewerCRL(crl, held);
  };
  const auto notOlder = [&](X509_CRL* held) {
    return CRLVerifiesWithKey(held, signerKey.get()) && !IsNewerCRL(crl, held);
  };

  auto [first, last] = KeyRange(keyId);
  // stable_partition keeps the survivors in order, so keyed_ stays sorted even when a null keyId
  // makes the range the whole vector.
  const auto keyedGone =
      std::stable_partition(first, last, [&](const KeyedList& held) { return !replaced(held.crl); });
  for (auto it = keyedGone; it != last; ++it) {
    Release(it->crl);
    it->keyId.reset();
  }
  keyed_.erase(keyedGone, last);

  // unkeyed_ has no order to keep, so a plain partition is enough.
  const auto unkeyedGone = std::partition(unkeyed_.begin(), unkeyed_.end(), [&](X509_CRL* held) { return !replaced(held); });
  for (auto it = unkeyedGone; it != unkeyed_.end(); ++it) Release(*it);
  unkeyed_.erase(unkeyedGone, unkeyed_.end());

  // The range is computed again because erase invalidated the earlier iterators.
  std::tie(first, last) = KeyRange(keyId);
  if (std::any_of(first, last, [&](const KeyedList& held) { return notOlder(held.crl); })) return;
  if (std::any_of(unkeyed_.begin(), unkeyed_.end(), notOlder)) return;

  // The copy is pushed before ownership is released, so a failed push still frees it through copy.
  X509CRLPtr copy = DuplicateX509CRL(crl);
  if (sk_X509_CRL_push(lists_.get(), copy.get()) <= 0) throw AddX509_CRLFailed();
  X509_CRL* held = copy.release();
  if (HasKeyId(authorityKeyId.get())) {
    // Inserting after the last identifier that is equal or smaller keeps keyed_ sorted: B inserted
    // into {A, B, C} lands between the existing B and C.
    const auto after = std::partition_point(keyed_.begin(), keyed_.end(), [&](const KeyedList& other) {
      return ASN1_OCTET_STRING_cmp(other.keyId->keyid, keyId) <= 0;
    });
    keyed_.insert(after, KeyedList{held, std::move(authorityKeyId)});
  } else {
    unkeyed_.push_back(held);
  }
  indirect_.AddIndirectRevocationLists(held);
}

bool RevocationRegistry::IsRevoked(X509* certificate, X509* issuer) {
  std::lock_guard guard(lock_);
  // X509_check_purpose with -1 makes OpenSSL cache the certificates' extensions, which the key
  // identifier getters below read.
  X509_check_purpose(certificate, -1, 0);
  X509_check_purpose(issuer, -1, 0);
  // The issuer's subject key identifier, or failing that the certificate's authority key
  // identifier, narrows keyed_ to one key. unkeyed_ is always scanned in full.
  const ASN1_OCTET_STRING* keyId = X509_get0_subject_key_id(issuer);
  if (!keyId) keyId = X509_get0_authority_key_id(certificate);
  const auto [first, last] = KeyRange(keyId);
  for (auto it = first; it != last; ++it) {
    if (CRLRevokesCertificate(it->crl, certificate, issuer)) return true;
  }
  for (X509_CRL* held : unkeyed_) {
    if (CRLRevokesCertificate(held, certificate, issuer)) return true;
  }
  return false;
}

bool RevocationRegistry::IsRevokedIndirectly(X509* certificate, IndirectRevocationPolicy& policy) {
  // The lock is held while the policy runs; a policy that calls back into the registry relies on
  // lock_ being recursive.
  std::lock_guard guard(lock_);
  return indirect_.IsRevokedIndirectly(certificate, policy);
}

// Trusts the carrying list only when its supporting certificates contain its signer and that
// signer's chain passes verification and the revocation check. A revoked chain raises
// CertificateRevoked rather than returning false.
bool ComputersRevokedPolicy::IsRevoked(X509*, X509_CRL* carryingCRL) {
  const X509StackPtr supporting = GetCRLSupportingCertificates(carryingCRL);
  if (!supporting) return false;
  X509* signer = FindCRLSigner(carryingCRL, supporting.get());
  if (!signer) return false;
  const X509StackPtr chain = VerifyCertificateChain(store_, signer, supporting.get(), X509_PURPOSE_ANY);
  CheckChainRevocation(chain.get(), *registry_);
  return true;
}

void AddCRLsOfPKCS7(PKCS7* pkcs7, stack_st_X509* candidates, RevocationRegistry& registry) {
  // Only signedData carries lists. The same candidates are offered to AddCRL for every list.
  if (!pkcs7 || !PKCS7_type_is_signed(pkcs7) || !pkcs7->d.sign) throw WrongPKCS7Type();
  STACK_OF(X509_CRL)* crls = pkcs7->d.sign->crl;
  for (int i = 0; i < sk_X509_CRL_num(crls); ++i) registry.AddCRL(sk_X509_CRL_value(crls, i), candidates);
}

void CheckChainRevocation(stack_st_X509* chain, RevocationRegistry& registry) {
  RegisterExceptionType<CertificateRevoked>();
  // Pairs each certificate with the next one as its issuer, so the chain must run leaf first. The
  // last certificate is checked only as an issuer, and a chain of zero or one certificate checks
  // nothing.
  for (int i = 1; i < sk_X509_num(chain); ++i) {
    if (registry.IsRevoked(sk_X509_value(chain, i - 1), sk_X509_value(chain, i))) throw CertificateRevoked();
  }
}

bool IsRevokedByIndirectList(X509* certificate, X509_STORE* store) {
  ComputersRevokedPolicy policy(store);
  // The process-wide registry serves both steps: finding the indirect lists, and, through the
  // policy, checking the carrying list's signer chain.
  return RevocationRegistry::Instance().IsRevokedIndirectly(certificate, policy);
}

X509CRLPtr DuplicateX509CRL(X509_CRL* crl) {
  X509CRLPtr copy(X509_CRL_dup(crl));
  if (!copy) throw DuplicateX509_CRL_Failed();
  return copy;
}

AuthorityKeyIdPtr GetCRLAuthorityKeyId(X509_CRL* crl) {
  if (!crl) return AuthorityKeyIdPtr();
  AuthorityKeyIdPtr keyId(
      static_cast<AUTHORITY_KEYID*>(X509_CRL_get_ext_d2i(crl, NID_authority_key_identifier, nullptr, nullptr)));
  // A missing or undecodable extension leaves errors on OpenSSL's queue; they are cleared so later
  // error reporting does not pick them up.
  if (!keyId) ClearOpenSSLErrors();
  return keyId;
}

bool CRLVerifiesWithKey(X509_CRL* crl, EVP_PKEY* key) {
  // A null list or a null key is simply not a match.
  if (!crl || !key) return false;
  if (X509_CRL_verify(crl, key) > 0) return true;
  // A key that does not fit is an answer here, not a failure to report later.
  ClearOpenSSLErrors();
  return false;
}

// Compares lastUpdate times. An unreadable newer time gives false. An unreadable older time with a
// readable newer one gives true, so a readable list replaces an unreadable one.
bool IsNewerCRL(X509_CRL* newer, X509_CRL* older) {
  DateTime newerTime;
  try {
    newerTime = ReadASN1Time(X509_CRL_get0_lastUpdate(newer));
  } catch (const InvalidASN1_TIME&) {
    return false;
  }
  try {
    return ReadASN1Time(X509_CRL_get0_lastUpdate(older)) < newerTime;
  } catch (const InvalidASN1_TIME&) {
    return true;
  }
}

bool CRLRevokesCertificate(X509_CRL* crl, X509* certificate, X509* issuer) {
  if (!crl || !certificate || !issuer) return false;
  // The serial lookup in the entries runs before the more costly signature check.
  if (!IsSerialRevokedByEntries(X509_CRL_get_REVOKED(crl), X509_CRL_get0_extensions(crl),
                                X509_get0_serialNumber(certificate))) {
    return false;
  }
  const PrivateKeyPtr key = GetPublicKey(issuer);
  return CRLVerifiesWithKey(crl, key.get());
}

X509Ptr FindCRLSignerCandidate(X509_CRL* crl, const ASN1_OCTET_STRING* keyId, stack_st_X509* candidates) {
  const X509StackPtr supporting = GetCRLSupportingCertificates(crl);
  // The list's own supporting certificates are tried before the candidates, and the first
  // certificate whose key verifies the list is returned.
  for (stack_st_X509* stack : {supporting.get(), candidates}) {
    for (int i = 0; i < sk_X509_num(stack); ++i) {
      X509* certificate = sk_X509_value(stack, i);
      if (certificate && CertificateMayHaveSigned(certificate, crl, keyId)) return NewReference(certificate);
    }
  }
  return X509Ptr();
}

X509* FindCRLSigner(X509_CRL* crl, stack_st_X509* certificates) {
  const AuthorityKeyIdPtr authorityKeyId = GetCRLAuthorityKeyId(crl);
  const ASN1_OCTET_STRING* keyId = KeyIdOf(authorityKeyId.get());
  for (int i = 0; i < sk_X509_num(certificates); ++i) {
    X509* certificate = sk_X509_value(certificates, i);
    // An exception from one certificate is caught so the scan goes on to the next; the returned
    // pointer is borrowed from certificates.
    try {
      if (!certificate || X509_NAME_cmp(X509_get_subject_name(certificate), X509_CRL_get_issuer(crl)) != 0) continue;
      if (CertificateMayHaveSigned(certificate, crl, keyId)) return certificate;
    } catch (...) {
      // A certificate that cannot be examined is simply not the signer.
    }
  }
  return nullptr;
}

X509StackPtr GetCRLSupportingCertificates(X509_CRL* crl) {
  if (!crl) throw GetCRLSupportingCertificatesFailed();
  // The extension is registered before the lookup so that OpenSSL can decode it. A null result
  // means there is no extension or it failed to decode.
  const int nid = SupportingCertificatesExtension();
  X509StackPtr certificates(static_cast<stack_st_X509*>(X509_CRL_get_ext_d2i(crl, nid, nullptr, nullptr)));
  if (!certificates) ClearOpenSSLErrors();
  return certificates;
}

// Writes a constructed [1] header for the total length of the sorted encodings, then the encodings
// themselves. Two certificates of 300 and 500 bytes give a content length of 800 and a four-byte
// header (tag, long-form marker, two length bytes), 804 bytes in all.
std::vector<unsigned char> EncodeCRLSupportingCertificates(stack_st_X509* certificates) {
  const auto encodings = CertificateEncodings(certificates);
  int contentLength = 0;
  for (const auto& der : encodings) contentLength += static_cast<int>(der.size());
  std::vector<unsigned char> out(static_cast<std::size_t>(ASN1_object_size(1, contentLength, kSupportingCertificatesTag)));
  unsigned char* p = out.data();
  ASN1_put_object(&p, 1, contentLength, kSupportingCertificatesTag, V_ASN1_CONTEXT_SPECIFIC);
  for (const auto& der : encodings) p = std::copy(der.begin(), der.end(), p);
  return out;
}

void RequireActionAuthorized(PKCS7_SIGNER_INFO* signerInfo, bool required) {
  RegisterExceptionType<ActionAuthorizationDenied>();
  if (!signerInfo) throw GetQXLActionAuthorizationFailed();
  const ASN1_TYPE* value = PKCS7_get_signed_attribute(signerInfo, ActionAuthorizedNID());
  // Precedence makes this (value && BOOLEAN) ? its value : !required. An absent attribute, or one
  // of another type, therefore passes an optional check and fails a required one.
  const bool authorized =
      value && value->type == V_ASN1_BOOLEAN ? value->value.boolean != 0 : !required;
  if (!authorized) throw ActionAuthorizationDenied();
}
