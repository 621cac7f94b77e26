/*
 * Collects the detached PKCS#7 signatures of one message and judges them. AddPKCS7 and
 * AddUntrustedCertificates gather objects and helper certificates. Verify pairs each SignerInfo
 * with every candidate certificate of matching issuer and serial, and VerifySigner checks the
 * digest algorithm, the signature and the multiple-signatures attributes, recording failures
 * instead of raising. ApplyPolicy then turns verified signers into authorized chains, and
 * RequireAuthorized reads signers_, authorized_ and the recorded error to give the verdict, so it
 * is meaningful only after Verify and ApplyPolicy. The multiple-signatures value is parsed by hand
 * and compared against a sibling SignerInfo's signed-attribute digest.
 */
#include "signing/PKCS7Verify.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>

#include "signing/Digests.h"
#include "signing/PrivateExtensions.h"
#include "signing/RevocationLists.h"
#include "signing/X509Certificates.h"
#include "signing/X509Names.h"
#include "text/AnsiText.h"

namespace {

// Body digests whose multiple-signatures attributes must be satisfied: weaker ones are not trusted
// to protect anything.
const std::vector<int>& AllowedMultipleSignatureDigests() {
  // CheckMultipleSignatures skips an attribute whose body digest is anything else; it does not
  // reject it.
  static const std::vector<int> digests{kNidSHA256, kNidSHA384};
  return digests;
}

// Deleters for unique_ptr, so a decoded object is freed even when BadMultipleSignaturesValue
// throws right after it is made.
struct AlgorithmFree {
  void operator()(X509_ALGOR* algorithm) const noexcept { X509_ALGOR_free(algorithm); }
};
struct OctetStringFree {
  void operator()(ASN1_OCTET_STRING* string) const noexcept { ASN1_OCTET_STRING_free(string); }
};

// Every malformed-value path ends here, so callers of DecodeMultipleSignaturesValue meet one
// exception type.
[[noreturn]] void BadMultipleSignaturesValue() { throw DeserializePKCS7MultipleSignaturesAttributeFailed(); }

// A SEQUENCE header; the end of its contents, or null for indefinite length.
const unsigned char* OpenSequence(const unsigned char*& p, const unsigned char* limit) {
  long length = 0;
  int tag = 0;
  int tagClass = 0;
  // ASN1_get_object moves p past the header only; its result has bit 0x80 set on error,
  // V_ASN1_CONSTRUCTED for a constructed encoding and bit 1 for indefinite length.
  const int header = ASN1_get_object(&p, &length, &tag, &tagClass, limit - p);
  if ((header & 0x80) != 0 || (header & V_ASN1_CONSTRUCTED) == 0 || tag != V_ASN1_SEQUENCE ||
      tagClass != V_ASN1_UNIVERSAL) {
    BadMultipleSignaturesValue();
  }
  // With indefinite length the contents have no known end, so the caller reads up to its own limit
  // and CloseSequence looks for the end-of-contents marker.
  return (header & 1) != 0 ? nullptr : p + length;
}

// Checks that the contents were used up exactly, or steps over the end-of-contents marker.
void CloseSequence(const unsigned char*& p, const unsigned char* contentEnd, const unsigned char* limit) {
  if (contentEnd) {
    if (p != contentEnd) BadMultipleSignaturesValue();
    return;
  }
  // The marker is two zero bytes: with one byte left, or bytes such as 00 01, the value is
  // rejected.
  if (limit - p < 2 || p[0] != 0 || p[1] != 0) BadMultipleSignaturesValue();
  p += 2;
}

int ReadAlgorithm(const unsigned char*& p, const unsigned char* limit) {
  // d2i moves p past the whole AlgorithmIdentifier; its parameters are dropped and an unknown OID
  // gives NID_undef, which then matches no allowed digest.
  std::unique_ptr<X509_ALGOR, AlgorithmFree> algorithm(d2i_X509_ALGOR(nullptr, &p, limit - p));
  if (!algorithm) BadMultipleSignaturesValue();
  return OBJ_obj2nid(algorithm->algorithm);
}

std::string ReadOctets(const unsigned char*& p, const unsigned char* limit) {
  std::unique_ptr<ASN1_OCTET_STRING, OctetStringFree> octets(d2i_ASN1_OCTET_STRING(nullptr, &p, limit - p));
  if (!octets) BadMultipleSignaturesValue();
  const unsigned char* bytes = ASN1_STRING_get0_data(octets.get());
  // The bytes are copied out because the octet string is freed when this returns.
  return std::string(bytes, bytes + ASN1_STRING_length(octets.get()));
}

// The last candidate that the SignerInfo names by issuer and serial number.
X509* SignerCertificate(PKCS7_SIGNER_INFO* signerInfo, stack_st_X509* candidates) {
  X509* found = nullptr;
  const PKCS7_ISSUER_AND_SERIAL* names = signerInfo->issuer_and_serial;
  if (!names) return nullptr;
  // The loop does not stop at a match, so with two matching candidates the later one is returned.
  for (int i = 0; i < sk_X509_num(candidates); ++i) {
    X509* certificate = sk_X509_value(candidates, i);
    if (X509_NAME_cmp(X509_get_issuer_name(certificate), names->issuer) == 0 &&
        ASN1_INTEGER_cmp(X509_get0_serialNumber(certificate), names->serial) == 0) {
      found = certificate;
    }
  }
  return found;
}

bool IsMultipleSignaturesAttribute(X509_ATTRIBUTE* attribute) {
  return OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attribute)) == MultipleSignaturesNID();
}

// The lower-case hex digest of the SignerInfo's signed attributes without its multiple-signatures
// attributes; empty when the algorithm has no digest.
std::string SignedAttributesDigest(PKCS7_SIGNER_INFO* signerInfo, int digestNid) {
  // Only the other attributes are copied, so the multiple-signatures attributes are left out of
  // the hashed DER.
  AttributeStackPtr attributes = NewAttributeStack();
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(signerInfo->auth_attr); ++i) {
    X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(signerInfo->auth_attr, i);
    if (!IsMultipleSignaturesAttribute(attribute)) PushAttribute(attributes.get(), DuplicateAttribute(attribute));
  }
  const std::vector<unsigned char> der = EncodeAttributeStack(attributes.get());
  HashSet digests;
  // The set computes just this digest; GetReceiver gives null when the NID names no digest, and
  // the empty result never equals a stated hash.
  digests.Init(DigestNidSet(digestNid));
  OpenSSLHashReceiver* receiver = digests.GetReceiver(digestNid);
  if (!receiver) return std::string();
  const char* bytes = reinterpret_cast<const char*>(der.data());
  digests.Begin();
  digests.Receive(bytes, bytes + der.size());
  digests.End();
  return receiver->GetHash().ToHex();
}

bool IsSatisfied(const MultipleSignaturesValue& value, PKCS7_SIGNER_INFO* signerInfo, PKCS7* pkcs7,
                 stack_st_X509* candidates) {
  X509* own = SignerCertificate(signerInfo, candidates);
  // Without its own certificate the signer has no subject to compare with siblings.
  if (!own) return false;
  STACK_OF(PKCS7_SIGNER_INFO)* siblings = PKCS7_get_signer_info(pkcs7);
  for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(siblings); ++i) {
    PKCS7_SIGNER_INFO* sibling = sk_PKCS7_SIGNER_INFO_value(siblings, i);
    X509* theirs = SignerCertificate(sibling, candidates);
    if (!theirs) continue;
    // The first sibling that passes the subject and both algorithm checks decides the outcome;
    // later siblings are not tried even when its attribute digest differs.
    if (CompareX509NamesWithEquivalents(X509_get_subject_name(own), X509_get_subject_name(theirs)) != 0) continue;
    if (OBJ_obj2nid(sibling->digest_alg->algorithm) != value.bodyHashNid) continue;
    if (OBJ_obj2nid(sibling->digest_enc_alg->algorithm) != value.signatureNid) continue;
    const std::string digest = SignedAttributesDigest(sibling, value.attributesHashNid);
    return !digest.empty() && digest == value.attributesHash;
  }
  return false;
}

}  // namespace

void RegisterSignatureExceptionTypes() {
  RegisterExceptionType<NoAuthorizedDigestAlgorithm>();
  RegisterExceptionType<PKCS7SignatureVerifyFailed>();
}

TextRange NoAuthorizedSignature::Text() const {
  // Built on the first call and kept in the mutable member, so later calls return the same range.
  if (text_.IsEmpty()) {
    AutoUString<UTF8> text(CStringRange(TypeNameText()));
    if (cause_) {
      text.Append(" (");
      text.Append(cause_->Text());
      text.Append(")");
    }
    text_ = std::move(text);
  }
  return text_.Range_();
}

const char* NoAuthorizedSignature::what() const noexcept {
  // what is noexcept but the conversion can throw, so any failure falls back to the type-name
  // text.
  try {
    if (ansiText_.empty()) ansiText_ = AnsiFromUtf8(Text());
    return ansiText_.c_str();
  } catch (...) {
    return TypeNameText();
  }
}

// For the name "md5" the message reads: Digest Algorithm "md5" not allowed or invalid.
NoAuthorizedDigestAlgorithm::NoAuthorizedDigestAlgorithm(TextRange digestName) {
  message_.Append("Digest Algorithm \"");
  message_.Append(digestName);
  message_.Append("\" not allowed or invalid");
}

const char* NoAuthorizedDigestAlgorithm::what() const noexcept {
  try {
    if (ansiText_.empty()) ansiText_ = AnsiFromUtf8(Text());
    return ansiText_.c_str();
  } catch (...) {
    return TypeNameText();
  }
}

// The capture of the verification failures is registered when the first collector is made, not
// while static objects are built: the start-up registrations keep the catcher list in a fixed order
// whatever the program links.
VerifiedSignatures::VerifiedSignatures() {
  // A function-local static, so the registration runs once, on the first construction, even when
  // collectors are made on several threads.
  static const bool registered = (RegisterSignatureExceptionTypes(), true);
  (void)registered;
}

// Delegates to the default constructor so a copy also triggers the registration; error_ is not
// copied.
VerifiedSignatures::VerifiedSignatures(const VerifiedSignatures& other) : VerifiedSignatures() {
  places_ = other.places_;
  for (const PKCS7Ptr& object : other.signedData_) {
    PKCS7Ptr copy(PKCS7_dup(object.get()));
    if (!copy) throw DuplicatePKCS7Failed();
    signedData_.push_back(std::move(copy));
  }
  if (other.untrusted_) untrusted_ = DuplicateX509Stack(other.untrusted_.get());
  for (const X509StackPtr& stack : other.combined_) combined_.push_back(DuplicateX509Stack(stack.get()));
  for (const SignerPlace& place : places_) {
    PKCS7* object = signedData_[place.object].get();
    // Each signer is found again by its indices in the copy's own objects and stacks, so the copy
    // does not point into the stacks or objects of other; places_ and signers_ must stay one to
    // one for this.
    stack_st_X509* stack = place.stack >= 0    ? combined_[static_cast<std::size_t>(place.stack)].get()
                           : place.stack == -1 ? untrusted_.get()
                                               : object->d.sign->cert;
    signers_.push_back(VerifiedSigner{sk_X509_value(stack, place.certificate), stack,
                                      sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(object), place.signerInfo)});
  }
  for (const X509StackPtr& chain : other.authorized_) authorized_.push_back(DuplicateX509Stack(chain.get()));
}

VerifiedSignatures::~VerifiedSignatures() { Clear(); }

void VerifiedSignatures::AddPKCS7(PKCS7Ptr pkcs7) {
  // PKCS7_get_detached is nonzero when the content is absent; null, unsigned or attached objects
  // are dropped without a trace.
  if (!pkcs7 || !PKCS7_type_is_signed(pkcs7.get()) || !pkcs7->d.sign || PKCS7_get_detached(pkcs7.get()) == 0) return;
  // The concatenated candidate stack lives only for this call; the registry gets the CRLs with
  // both the object's and the untrusted certificates to check them against.
  const X509StackPtr candidates = ConcatX509Stacks(pkcs7->d.sign->cert, untrusted_.get());
  AddCRLsOfPKCS7(pkcs7.get(), candidates.get(), RevocationRegistry::Instance());
  signedData_.push_back(std::move(pkcs7));
}

void VerifiedSignatures::AddUntrustedCertificates(stack_st_X509* certificates) {
  // A stack of size zero changes nothing; the first stack is duplicated and later ones are
  // appended.
  if (X509StackSize(certificates) == 0) return;
  if (!untrusted_) {
    untrusted_ = DuplicateX509Stack(certificates);
  } else {
    AppendX509Stack(untrusted_.get(), certificates);
  }
}

void VerifiedSignatures::Clear() {
  authorized_.clear();
  signers_.clear();
  places_.clear();
  combined_.clear();
  while (!signedData_.empty()) signedData_.pop_back();
}

void VerifiedSignatures::Verify(const HashSet& digests) {
  // Earlier results go, but authorized_ and the recorded error stay until ApplyPolicy or a new
  // failure replaces them.
  signers_.clear();
  places_.clear();
  combined_.clear();
  for (std::size_t object = 0; object < signedData_.size(); ++object) {
    PKCS7* pkcs7 = signedData_[object].get();
    stack_st_X509* own = pkcs7->d.sign->cert;
    stack_st_X509* candidates = nullptr;
    int stackIndex = -2;
    // With 2 own and 3 untrusted certificates a combined stack of 5 is stored and its combined_
    // index kept; with only untrusted ones the stack index is -1; with only own ones it stays -2;
    // with none the object is skipped.
    if (X509StackSize(own) > 0) {
      candidates = own;
      if (X509StackSize(untrusted_.get()) > 0) {
        combined_.push_back(ConcatX509Stacks(own, untrusted_.get()));
        candidates = combined_.back().get();
        stackIndex = static_cast<int>(combined_.size() - 1);
      }
    } else if (X509StackSize(untrusted_.get()) > 0) {
      candidates = untrusted_.get();
      stackIndex = -1;
    } else {
      continue;
    }
    STACK_OF(PKCS7_SIGNER_INFO)* signerInfos = PKCS7_get_signer_info(pkcs7);
    for (int s = 0; s < sk_PKCS7_SIGNER_INFO_num(signerInfos); ++s) {
      PKCS7_SIGNER_INFO* signerInfo = sk_PKCS7_SIGNER_INFO_value(signerInfos, s);
      const PKCS7_ISSUER_AND_SERIAL* names = signerInfo->issuer_and_serial;
      if (!names) continue;
      // Every matching candidate is tried, so a certificate present both in the object and among
      // the untrusted ones is verified twice and can give two signers.
      for (int c = 0; c < sk_X509_num(candidates); ++c) {
        X509* certificate = sk_X509_value(candidates, c);
        if (X509_NAME_cmp(X509_get_issuer_name(certificate), names->issuer) != 0 ||
            ASN1_INTEGER_cmp(X509_get0_serialNumber(certificate), names->serial) != 0) {
          continue;
        }
        VerifySigner(pkcs7, signerInfo, certificate, candidates, digests, SignerPlace{object, s, stackIndex, c});
      }
    }
  }
}

void VerifiedSignatures::VerifySigner(PKCS7* pkcs7, PKCS7_SIGNER_INFO* signerInfo, X509* certificate,
                                      stack_st_X509* candidates, const HashSet& digests, const SignerPlace& place) {
  const int digestNid = OBJ_obj2nid(signerInfo->digest_alg->algorithm);
  OpenSSLHashReceiver* receiver = digests.GetReceiver(digestNid);
  // A digest the message did not announce was never computed: such a SignerInfo says nothing.
  if (!receiver || !receiver->DigestStream()) return;
  try {
    const TextRange digestName = DigestNameFromNID(digestNid);
    if (!SupportedDigestAlgorithms::Instance().IsSignatureAlgorithm(digestName)) {
      Record(std::make_unique<CaughtExceptionOfType<NoAuthorizedDigestAlgorithm>>(
          NoAuthorizedDigestAlgorithm(digestName)));
      return;
    }
    // PKCS7_signatureVerify returns 1 on success; zero or less means the signature or its
    // attributes did not verify.
    if (PKCS7_signatureVerify(receiver->DigestStream(), pkcs7, signerInfo, certificate) <= 0) {
      throw PKCS7SignatureVerifyFailed();
    }
    // A signer is kept only when its signature and its multiple-signatures attributes both pass;
    // signers_ and places_ grow together.
    CheckMultipleSignatures(signerInfo, pkcs7, candidates, AllowedMultipleSignatureDigests());
    signers_.push_back(VerifiedSigner{certificate, candidates, signerInfo});
    places_.push_back(place);
  } catch (...) {
    // Record keeps only the latest failure, so earlier ones are overwritten.
    Record(CaptureCurrentException());
  }
}

void VerifiedSignatures::ApplyPolicy(SignatureAcceptancePolicy& policy) {
  auto* pkcs7Policy = dynamic_cast<PKCS7SignaturePolicy*>(&policy);
  // Any other policy also leaves authorized_ as it was.
  if (!pkcs7Policy) return;
  authorized_.clear();
  for (const VerifiedSigner& signer : signers_) {
    try {
      // Each authorized chain is appended; authorized_ indices do not follow signers_ when some
      // signers fail.
      authorized_.push_back(pkcs7Policy->Authorize(signer));
    } catch (...) {
      Record(CaptureCurrentException());
    }
  }
}

std::size_t VerifiedSignatures::RequireAuthorized() {
  // The count is of verified signers, not of chains: 3 verified and 1 authorized gives 3.
  if (!signers_.empty() && !authorized_.empty()) return signers_.size();
  // The recorded error moves into the exception, so a second call no longer sees it.
  if (error_) throw NoAuthorizedSignature(std::move(error_));
  if (signers_.empty()) throw NoVerifiedSignature();
  throw NoAuthorizedSignature();
}

void VerifiedSignatures::Record(std::unique_ptr<CaughtException> error) { error_ = std::move(error); }

void CheckMultipleSignatures(PKCS7_SIGNER_INFO* signerInfo, PKCS7* pkcs7, stack_st_X509* candidates,
                             const std::vector<int>& allowedBodyDigests) {
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(signerInfo->auth_attr); ++i) {
    X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(signerInfo->auth_attr, i);
    if (!IsMultipleSignaturesAttribute(attribute)) continue;
    // Only the first value of each attribute is read; anything but an octet string is malformed.
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
    if (!value || value->type != V_ASN1_OCTET_STRING) BadMultipleSignaturesValue();
    const ASN1_OCTET_STRING* octets = value->value.octet_string;
    const auto* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(octets));
    const MultipleSignaturesValue decoded =
        DecodeMultipleSignaturesValue(TextRange(bytes, bytes + ASN1_STRING_length(octets)));
    // An attribute whose body digest is not allowed is ignored, even though it decoded.
    if (std::find(allowedBodyDigests.begin(), allowedBodyDigests.end(), decoded.bodyHashNid) ==
        allowedBodyDigests.end()) {
      continue;
    }
    if (!IsSatisfied(decoded, signerInfo, pkcs7, candidates)) throw VerifyMultiSignaturesFailed();
  }
}

// Expected layout: SEQUENCE of body AlgorithmIdentifier, signature AlgorithmIdentifier and an
// OCTET STRING holding SEQUENCE of attribute-digest AlgorithmIdentifier and the digest OCTET
// STRING.
MultipleSignaturesValue DecodeMultipleSignaturesValue(TextRange der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.begin());
  const unsigned char* const limit = p + der.size();
  MultipleSignaturesValue value;
  const unsigned char* outerEnd = OpenSequence(p, limit);
  const unsigned char* outerLimit = outerEnd ? outerEnd : limit;
  value.bodyHashNid = ReadAlgorithm(p, outerLimit);
  value.signatureNid = ReadAlgorithm(p, outerLimit);
  const std::string inner = ReadOctets(p, outerLimit);
  CloseSequence(p, outerEnd, limit);
  // Bytes after the outer SEQUENCE make the whole value malformed.
  if (p != limit) BadMultipleSignaturesValue();

  const auto* q = reinterpret_cast<const unsigned char*>(inner.data());
  const unsigned char* const innerLimit = q + inner.size();
  const unsigned char* innerEnd = OpenSequence(q, innerLimit);
  const unsigned char* innerContentLimit = innerEnd ? innerEnd : innerLimit;
  value.attributesHashNid = ReadAlgorithm(q, innerContentLimit);
  value.attributesHash = ReadOctets(q, innerContentLimit);
  CloseSequence(q, innerEnd, innerLimit);
  return value;
}

void FreeAttributeStack(stack_st_X509_ATTRIBUTE* stack) noexcept { sk_X509_ATTRIBUTE_pop_free(stack, X509_ATTRIBUTE_free); }

void FreeAttribute(X509_ATTRIBUTE* attribute) noexcept { X509_ATTRIBUTE_free(attribute); }

AttributeStackPtr NewAttributeStack() {
  AttributeStackPtr stack(sk_X509_ATTRIBUTE_new_null());
  if (!stack) throw CreateX509AttributeStackFailed();
  return stack;
}

void PushAttribute(stack_st_X509_ATTRIBUTE* stack, X509AttributePtr attribute) {
  // On a failed push the attribute is still owned by the unique_ptr and freed; release happens
  // only after the stack has taken it.
  if (!stack || sk_X509_ATTRIBUTE_push(stack, attribute.get()) <= 0) throw X509_ATTRIBUTE_push_Failed();
  attribute.release();
}

X509AttributePtr DuplicateAttribute(X509_ATTRIBUTE* attribute) {
  X509AttributePtr copy(X509_ATTRIBUTE_dup(attribute));
  if (!copy) throw DuplicateX509AttributeFailed();
  return copy;
}

std::vector<unsigned char> EncodeAttributeStack(stack_st_X509_ATTRIBUTE* stack) {
  auto* value = reinterpret_cast<ASN1_VALUE*>(stack);
  // Two passes: a null output pointer gives the size, then the encoding is written into a buffer
  // of exactly that size.
  const int size = ASN1_item_i2d(value, nullptr, ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
  if (size <= 0) throw X509AttributeStackWrittenSizeBoundFailed();
  std::vector<unsigned char> der(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  if (ASN1_item_i2d(value, &out, ASN1_ITEM_rptr(PKCS7_ATTR_SIGN)) <= 0) throw WriteX509AttributeStackFailed();
  return der;
}
