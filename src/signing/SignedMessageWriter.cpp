/*
 * Builds detached S/MIME signed messages. The content is canonicalised to CRLF lines and hashed
 * under every requested digest. MakeDetachedSignature then makes one SignerInfo per signer and
 * digest, each with standard signed attributes. It also adds multiple-signatures attributes that
 * link each entry to the attribute hashes of entries with other digests. The PKCS#7 object is
 * base64-encoded and written as the second part of a multipart/signed body. The content goes
 * before it, canonicalised a second time straight into the output.
 */
#include "signing/SignedMessageWriter.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>

#include "signing/BIOWrappers.h"
#include "signing/CipherStream.h"
#include "signing/OpenSSLStartup.h"
#include "signing/PrivateExtensions.h"
#include "signing/X509Certificates.h"
#include "text/DataStreams.h"
#include "text/LineMaker.h"

namespace {

constexpr int kNidData = NID_pkcs7_data;        // 21
constexpr int kNidSignedData = NID_pkcs7_signed;  // 22

struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
struct AlgorithmFree {
  void operator()(X509_ALGOR* algorithm) const noexcept { X509_ALGOR_free(algorithm); }
};

// Passes the canonical form on in pieces of 64 KiB: a digest or a text fed line by line pays its
// call overhead for every line.
class CanonicalPieces : public LineReceiver {
 public:
  static constexpr std::size_t kPiece = 64 * 1024;

  // Two spare bytes let a CRLF appended to a buffer one byte short of kPiece fit without
  // reallocating.
  explicit CanonicalPieces(DataReceiver& output) : output_(output) { buffer_.reserve(kPiece + 2); }
  void Begin(std::uint64_t) override {}
  // Each pass fills the buffer up to kPiece and flushes at exactly kPiece: 100000 bytes into an
  // empty buffer send one 65536-byte piece and keep 34464.
  void Receive(const char* begin, const char* end) override {
    while (begin < end) {
      const std::size_t n = std::min(static_cast<std::size_t>(end - begin), kPiece - buffer_.size());
      buffer_.append(begin, n);
      begin += n;
      if (buffer_.size() >= kPiece) Flush();
    }
  }
  void LineBreak(std::uint64_t, std::uint64_t) override {
    buffer_.append("\r\n", 2);
    if (buffer_.size() >= kPiece) Flush();
  }
  void End(std::uint64_t) override {}
  // Must be called after the last line, because a tail shorter than kPiece stays buffered until
  // then.
  void Flush() {
    if (!buffer_.empty()) output_.Receive(buffer_.data(), buffer_.data() + buffer_.size());
    buffer_.clear();
  }

 private:
  DataReceiver& output_;
  std::string buffer_;
};

// Sends the canonical form of the content to the output's Receive (no Begin or End).
void SendCanonical(TextRange content, DataReceiver& output) {
  CanonicalPieces pieces(output);
  LineMaker lines(pieces);
  SendDataRange(lines, content);
  // End does nothing here, so this Flush is what sends the tail.
  pieces.Flush();
}

// Returns the DER of an AlgorithmIdentifier with the nid's object and a NULL parameter. Given a
// null pointer, i2d allocates der itself, so der is freed after it is copied.
std::string AlgorithmIdentifierDER(int nid) {
  std::unique_ptr<X509_ALGOR, AlgorithmFree> algorithm(X509_ALGOR_new());
  if (!algorithm || X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(nid), V_ASN1_NULL, nullptr) == 0) {
    throw NewPKCS7MultipleSignaturesAttributeFailed();
  }
  unsigned char* der = nullptr;
  const int length = i2d_X509_ALGOR(algorithm.get(), &der);
  if (length <= 0) throw NewPKCS7MultipleSignaturesAttributeFailed();
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

// A DER header of the tag and length, followed by the contents.
std::string DERWrapped(int tag, bool constructed, const std::string& contents) {
  // Capping the contents at INT_MAX / 2 keeps both the int length and the total with its header
  // from overflowing. The header is written into the zeroed string, then replace fills the rest
  // with the contents.
  if (contents.size() > static_cast<std::size_t>(INT_MAX / 2)) throw NewPKCS7MultipleSignaturesAttributeFailed();
  const int length = static_cast<int>(contents.size());
  const int total = ASN1_object_size(constructed ? 1 : 0, length, tag);
  if (total <= 0) throw NewPKCS7MultipleSignaturesAttributeFailed();
  std::string out(static_cast<std::size_t>(total), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  ASN1_put_object(&p, constructed ? 1 : 0, length, tag, V_ASN1_UNIVERSAL);
  out.replace(static_cast<std::size_t>(p - reinterpret_cast<unsigned char*>(out.data())), contents.size(), contents);
  return out;
}

// One SignerInfo to be made.
struct SignerEntry {
  int digestNid = 0;
  X509* certificate = nullptr;
  // Only the standard attributes at first; the multiple-signatures attributes are appended after
  // every entry's attributeDigests is computed.
  AttributeStackPtr attributes;
  std::unique_ptr<HashSet> attributeDigests;  // the attributes under every other digest
};

int KeyTypeNid(EVP_PKEY* key) { return EVP_PKEY_get_base_id(key); }

// The boundary: "----" and 32 upper-case hex digits of 16 random bytes.
std::string NewSignedBoundary() {
  const ByteVector random = RandomBytes(16);
  static const char kDigits[] = "0123456789ABCDEF";
  std::string boundary = "----";
  for (unsigned char b : random) {
    // High nibble first: a byte 0x3C gives "3C".
    boundary += kDigits[b >> 4];
    boundary += kDigits[b & 15];
  }
  return boundary;
}

void Send(DataReceiver& output, std::string_view text) { output.Receive(text.data(), text.data() + text.size()); }

}  // namespace

// Collects the whole canonical form into one string; SignInto streams it instead.
std::string CanonicalSignedContent(TextRange content) {
  std::string canonical;
  StdStringAppender appender(canonical);
  SendCanonical(content, appender);
  return canonical;
}

// Names come in the fixed order SHA-1, SHA-256, SHA-384, whatever the order of the set. Other
// nids, and digests OpenSSL cannot find, never appear.
std::string MicalgList(const DigestNidSet& digests) {
  std::string list;
  for (int nid : {kNidSHA1, kNidSHA256, kNidSHA384}) {
    if (!digests.Contains(nid)) continue;
    const EVP_MD* digest = GetDigestByNID(nid);
    if (!digest) continue;
    if (!list.empty()) list += ',';
    list += EVP_MD_get0_name(digest);
  }
  return list;
}

X509AttributePtr MakeOctetStringValueAttribute(int attributeNid, ASN1StringPtr octets) {
  // The attribute takes over the octets only on success; on failure octets still owns them and
  // frees them.
  X509AttributePtr attribute(X509_ATTRIBUTE_create(attributeNid, V_ASN1_OCTET_STRING, octets.get()));
  if (!attribute) throw NewX509AttributeFailed();
  octets.release();  // the attribute owns it now
  return attribute;
}

X509AttributePtr MakeContentTypeAttribute(int nid) {
  X509AttributePtr attribute(X509_ATTRIBUTE_create(NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(nid)));
  if (!attribute) throw NewX509AttributeFailed();
  return attribute;
}

X509AttributePtr MakeSigningTimeAttribute(ASN1StringPtr time) {
  X509AttributePtr attribute(X509_ATTRIBUTE_create(NID_pkcs9_signingTime, V_ASN1_UTCTIME, time.get()));
  if (!attribute) throw NewX509AttributeFailed();
  time.release();
  return attribute;
}

X509AttributePtr MakeMessageDigestAttribute(const OpenSSLHashValue& digest) {
  return MakeOctetStringValueAttribute(NID_pkcs9_messageDigest, MakeOctetString(digest.Bytes()));
}

// signingTime is consumed. The order is content type, signing time, message digest.
AttributeStackPtr MakeStandardSignedAttributes(const OpenSSLHashValue& contentDigest, int contentTypeNid,
                                               ASN1StringPtr signingTime) {
  AttributeStackPtr stack = NewAttributeStack();
  PushAttribute(stack.get(), MakeContentTypeAttribute(contentTypeNid));
  PushAttribute(stack.get(), MakeSigningTimeAttribute(std::move(signingTime)));
  PushAttribute(stack.get(), MakeMessageDigestAttribute(contentDigest));
  return stack;
}

// Hashes the DER of a duplicate of the signed attributes, without any multiple-signatures
// attribute, under every digest in digests. Leaving those attributes out keeps an entry's hash
// independent of links added later; the caller's stack is not changed.
void HashSignedAttributes(stack_st_X509_ATTRIBUTE* attributes, HashSet& hashes, const DigestNidSet& digests) {
  AttributeStackPtr kept = NewAttributeStack();
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
    X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
    if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attribute)) == MultipleSignaturesNID()) continue;
    PushAttribute(kept.get(), DuplicateAttribute(attribute));
  }
  const std::vector<unsigned char> der = EncodeAttributeStack(kept.get());
  hashes.Init(digests);
  const char* bytes = reinterpret_cast<const char*>(der.data());
  hashes.Begin();
  hashes.Receive(bytes, bytes + der.size());
  hashes.End();
}

// Builds SEQUENCE { other entry's digest AlgorithmIdentifier, key-type AlgorithmIdentifier, OCTET
// STRING wrapping SEQUENCE { hash AlgorithmIdentifier, OCTET STRING of the hash as hex text } }.
std::string MakeMultipleSignaturesValue(const OpenSSLHashValue& attributesHash, int otherDigestNid, int keyTypeNid) {
  const int hashNid = attributesHash.Algorithm();  // OpenSSLNoAlgorithm without one
  const std::string inner = DERWrapped(V_ASN1_SEQUENCE, true,
                                       AlgorithmIdentifierDER(hashNid) +
                                           DERWrapped(V_ASN1_OCTET_STRING, false, attributesHash.ToHex()));
  return DERWrapped(V_ASN1_SEQUENCE, true,
                    AlgorithmIdentifierDER(otherDigestNid) + AlgorithmIdentifierDER(keyTypeNid) +
                        DERWrapped(V_ASN1_OCTET_STRING, false, inner));
}

X509AttributePtr MakeMultipleSignaturesAttribute(const std::string& value) {
  return MakeOctetStringValueAttribute(MultipleSignaturesNID(), MakeOctetString(TextRange(value.data(), value.data() + value.size())));
}

std::size_t MakeSignedHash(unsigned char* buffer, std::size_t room, TextRange data, const EVP_MD* digest,
                           EVP_PKEY* privateKey) {
  const int size = EVP_PKEY_get_size(privateKey);
  // room is checked against the key's maximum signature size before signing; EVP_SignFinal may
  // write fewer bytes, and that count is returned.
  if (size <= 0 || room < static_cast<std::size_t>(size)) throw MakeSignedHashFailed();
  std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
  if (!context) throw AutoEVP_MD_CTX_new_Failed();
  unsigned int length = 0;
  if (EVP_DigestInit_ex(context.get(), digest, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), data.begin(), data.size()) != 1 ||
      EVP_SignFinal(context.get(), buffer, &length, privateKey) != 1) {
    throw MakeSignedHashFailed();
  }
  return length;
}

void FreePKCS7SignerInfo(PKCS7_SIGNER_INFO* signerInfo) noexcept { PKCS7_SIGNER_INFO_free(signerInfo); }

// Signs the DER of the attribute stack itself and stores the signature directly in enc_digest. The
// attributes set on the SignerInfo must therefore be the same stack that was signed.
PKCS7SignerInfoPtr MakeSignerInfo(stack_st_X509_ATTRIBUTE* attributes, X509* certificate, EVP_PKEY* privateKey,
                                  const EVP_MD* digest) {
  const std::vector<unsigned char> der = EncodeAttributeStack(attributes);
  std::vector<unsigned char> signature(static_cast<std::size_t>(std::max(EVP_PKEY_get_size(privateKey), 0)));
  const std::size_t length =
      MakeSignedHash(signature.data(), signature.size(),
                     TextRange(reinterpret_cast<const char*>(der.data()), der.size()), digest, privateKey);
  PKCS7SignerInfoPtr signerInfo(PKCS7_SIGNER_INFO_new());
  if (!signerInfo) throw CreatePKCS7_SIGNER_INFOFailed();
  CheckPrivateKey(certificate, privateKey);
  if (PKCS7_SIGNER_INFO_set(signerInfo.get(), certificate, privateKey, digest) != 1) throw SetSignerInfoFailed();
  // PKCS7_set_signed_attributes copies the stack and releases the SignerInfo's own.
  if (PKCS7_set_signed_attributes(signerInfo.get(), attributes) != 1) throw SetSignerInfoFailed();
  if (ASN1_STRING_set(signerInfo->enc_digest, signature.data(), static_cast<int>(length)) != 1) {
    throw ASN1OctetStringSetFailed();
  }
  return signerInfo;
}

PKCS7Ptr MakeDetachedSignature(const std::vector<Signer>& signers, EVP_PKEY* privateKey, const HashSet& contentDigests,
                               stack_st_X509* extraCertificates, TextRange site, bool omitCertificates) {
  // Every signer certificate must yield a public key before anything is built.
  for (const Signer& signer : signers) {
    if (!GetPublicKey(signer.certificate)) {
      throw ExceptionPL(LiteralRange("Could not find public keys in signing certificate."));
    }
  }
  PKCS7Ptr pkcs7(PKCS7_new());
  if (!pkcs7) throw CreatePKCS7Failed();
  if (PKCS7_set_type(pkcs7.get(), kNidSignedData) != 1) throw PKCS7SetTypeFailed();
  if (PKCS7_content_new(pkcs7.get(), kNidData) != 1) throw PKCS7ContentNewFailed();
  // Detached: the content travels in the multipart body, not inside the object.
  PKCS7_set_detached(pkcs7.get(), 1);

  // The entries: one per signer and digest, in signer order and ascending digest order.
  std::vector<SignerEntry> entries;
  for (const Signer& signer : signers) {
    for (int nid : signer.digests) {
      OpenSSLHashReceiver* receiver = contentDigests.GetReceiver(nid);
      if (!receiver) continue;  // the signer's digests are cut down to the content's
      SignerEntry entry;
      entry.digestNid = nid;
      entry.certificate = signer.certificate;
      // Each entry gets its own signing time from CurrentASN1Time.
      entry.attributes = MakeStandardSignedAttributes(receiver->GetHash(), kNidData, CurrentASN1Time());
      if (!site.empty()) PushAttribute(entry.attributes.get(), MakeIntendedSiteAttribute(site));
      DigestNidSet others;
      for (int other : contentDigests.Nids()) {
        if (other != nid) others.Insert(other);
      }
      entry.attributeDigests = std::make_unique<HashSet>();
      // Hashed now, before any multiple-signatures attribute is pushed, under every content digest
      // except the entry's own.
      HashSignedAttributes(entry.attributes.get(), *entry.attributeDigests, others);
      entries.push_back(std::move(entry));
    }
  }

  // One private key signs every entry, so the key type is the same for all of them.
  const int keyType = KeyTypeNid(privateKey);
  for (std::size_t e = 0; e < entries.size(); ++e) {
    SignerEntry& entry = entries[e];
    // Entry o adds a link to entry e only if o hashed its attributes under e's digest, which
    // happens exactly when o's digest differs. Two signers, each with SHA-1 and SHA-256, give four
    // entries, and each entry gets two multiple-signatures attributes.
    for (std::size_t o = 0; o < entries.size(); ++o) {
      if (o == e) continue;
      OpenSSLHashReceiver* theirs = entries[o].attributeDigests->GetReceiver(entry.digestNid);
      if (!theirs) continue;
      const std::string value = MakeMultipleSignaturesValue(theirs->GetHash(), entries[o].digestNid, keyType);
      PushAttribute(entry.attributes.get(), MakeMultipleSignaturesAttribute(value));
    }
    PKCS7SignerInfoPtr signerInfo =
        MakeSignerInfo(entry.attributes.get(), entry.certificate, privateKey, GetDigestByNID(entry.digestNid));
    if (PKCS7_add_signer(pkcs7.get(), signerInfo.get()) != 1) throw PKCS7AddSignerFailed();
    signerInfo.release();  // the object owns it now
  }

  // Each signer certificate is added once per signer, not once per entry, and the extra
  // certificates follow.
  if (!omitCertificates) {
    for (const Signer& signer : signers) {
      if (PKCS7_add_certificate(pkcs7.get(), signer.certificate) != 1) throw PKCS7AddCertificateFailed();
    }
    for (int i = 0; i < X509StackSize(extraCertificates); ++i) {
      if (PKCS7_add_certificate(pkcs7.get(), X509StackValue(extraCertificates, i)) != 1) {
        throw PKCS7AddCertificateFailed();
      }
    }
  }
  return pkcs7;
}

namespace {

// Writes the MIME headers with micalg and the boundary, then the content through writeContent,
// then the base64 signature part, each between boundary lines.
void WriteMultipartSignedWith(DataReceiver& output, const std::function<void(DataReceiver&)>& writeContent, PKCS7* pkcs7,
                              const DigestNidSet& digests) {
  const std::string boundary = NewSignedBoundary();
  // The signature is encoded before anything is written, so a failure leaves the output untouched.
  std::string base64;
  {
    StdStringAppender collected(base64);
    BioPtr sink = NewDataWriterBIO(collected);
    BioPtr filter = NewBIO(BIO_f_base64());
    // The base64 filter sits on a sink that appends to base64. Popping it afterwards unlinks the
    // two BIOs so each owner frees its own.
    BIO_push(filter.get(), sink.get());
    const int written = i2d_PKCS7_bio(filter.get(), pkcs7);
    // BIO_flush pushes out the base64 filter's last partial block.
    const int flushed = BIO_flush(filter.get());
    BIO_pop(filter.get());
    if (written != 1 || flushed <= 0) throw WritePKCS7Failed();
  }
  output.Begin();
  Send(output, "MIME-Version: 1.0\r\n");
  Send(output, "Content-Type: multipart/signed; protocol=\"application/x-pkcs7-signature\"; micalg=\"");
  Send(output, MicalgList(digests));
  Send(output, "\"; boundary=\"");
  Send(output, boundary);
  Send(output, "\"\r\n\r\nThis is an S/MIME signed message\r\n\r\n--");
  Send(output, boundary);
  Send(output, "\r\n");
  writeContent(output);
  Send(output, "\r\n--");
  Send(output, boundary);
  Send(output,
       "\r\nContent-Type: application/x-pkcs7-signature; name=\"smime.p7s\"\r\n"
       "Content-Transfer-Encoding: base64\r\n"
       "Content-Disposition: attachment; filename=\"smime.p7s\"\r\n\r\n");
  Send(output, base64);
  Send(output, "\r\n--");
  Send(output, boundary);
  Send(output, "--\r\n");
  output.End();
}

}  // namespace

void WriteMultipartSigned(DataReceiver& output, TextRange canonicalContent, PKCS7* pkcs7, const DigestNidSet& digests) {
  // canonicalContent is written exactly as given, so it must already be the canonical form that
  // was hashed.
  WriteMultipartSignedWith(
      output, [&](DataReceiver& o) { o.Receive(canonicalContent.begin(), canonicalContent.end()); }, pkcs7, digests);
}

namespace {

// Signs and appends the message to out, which is sized once for it.
void SignInto(AutoUString<UTF8>& out, TextRange content, const std::vector<Signer>& signers, EVP_PKEY* privateKey,
              stack_st_X509* extraCertificates, TextRange site, bool omitCertificates, stack_st_X509_CRL* revocationLists) {
  EnsureOpenSSLInitialized();
  // The union of every signer's digests, used both to hash the content and for micalg.
  DigestNidSet digests;
  for (const Signer& signer : signers) {
    for (int nid : signer.digests) digests.Insert(nid);
  }
  // The content is canonicalised twice, once for the digests and once into the message, so that no
  // canonical copy of it is held.
  HashSet hashes;
  hashes.Init(digests);
  hashes.Begin();
  SendCanonical(content, hashes);
  hashes.End();
  const std::vector<Signer> copy = signers;
  PKCS7Ptr pkcs7 = MakeDetachedSignature(copy, privateKey, hashes, extraCertificates, site, omitCertificates);
  // Revocation lists are added after the signers; sk_X509_CRL_num of a null stack is negative, so
  // a null stack adds none.
  for (int i = 0; i < sk_X509_CRL_num(revocationLists); ++i) {
    if (PKCS7_add_crl(pkcs7.get(), sk_X509_CRL_value(revocationLists, i)) != 1) throw PKCS7AddRevocationListFailed();
  }
  // Reserves the content size plus an eighth plus 64 KiB, leaving room for CRLF growth, headers
  // and the signature: 800000 content bytes reserve 965536.
  out.Reserve(content.size() + content.size() / 8 + 64 * 1024);
  UStringAppender<UTF8> output(out);
  // The content is canonicalised again, into the output, giving the same bytes that were hashed
  // above.
  WriteMultipartSignedWith(output, [&](DataReceiver& o) { SendCanonical(content, o); }, pkcs7.get(), digests);
}

}  // namespace

AutoUString<UTF8> MakeSignedMessage(TextRange content, const std::vector<Signer>& signers, EVP_PKEY* privateKey,
                                    stack_st_X509* extraCertificates, TextRange site, bool omitCertificates,
                                    stack_st_X509_CRL* revocationLists) {
  AutoUString<UTF8> message;
  SignInto(message, content, signers, privateKey, extraCertificates, site, omitCertificates, revocationLists);
  return message;
}

AutoUString<UTF8> MakeSignedMessageBy(TextRange content, X509* certificate, EVP_PKEY* privateKey,
                                      stack_st_X509* extraCertificates, TextRange site, bool omitCertificates,
                                      const DigestNidSet& digests, stack_st_X509_CRL* revocationLists) {
  // A single signer with the given digests.
  return MakeSignedMessage(content, {Signer{certificate, digests}}, privateKey, extraCertificates, site,
                           omitCertificates, revocationLists);
}

AutoUString<IANANamedTextEncoding> MakeSignedEncodedMessage(const AutoUString<IANANamedTextEncoding>& content,
                                                            const std::vector<Signer>& signers, EVP_PKEY* privateKey,
                                                            stack_st_X509* extraCertificates, TextRange site,
                                                            bool omitCertificates, stack_st_X509_CRL* revocationLists) {
  AutoUString<IANANamedTextEncoding> message;
  // The message takes the content's encoding, and the content bytes are signed as they are.
  message.SetEncoding(content.Encoding());
  SignInto(message, content.Range_(), signers, privateKey, extraCertificates, site, omitCertificates, revocationLists);
  return message;
}
