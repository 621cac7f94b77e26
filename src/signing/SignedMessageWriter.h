#pragma once

// Signing text and writing it as an S/MIME multipart/signed message: the text in canonical form (CR
// LF line breaks) as the first part, a detached PKCS#7 signedData in Base64 as the second. One
// SignerInfo per digest of each signer; each names every other SignerInfo of the message in a
// multiple-signatures attribute, so a weaker one fails once a stronger one is removed.

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "signing/Digests.h"
#include "signing/OpenSSLHandles.h"
#include "signing/PKCS7Verify.h"
#include "text/AutoUString.h"
#include "text/CharacterSets.h"
#include "text/TextRange.h"

class DataReceiver;
struct stack_st_X509_CRL;

// One signing certificate (borrowed) and the digests to sign with.
struct Signer {
  X509* certificate = nullptr;
  DigestNidSet digests;
};

// The whole message. The key must belong to every signer's certificate; extra certificates and
// revocation lists may be none; a non-empty site adds the intended-site attribute.
AutoUString<UTF8> MakeSignedMessage(TextRange content, const std::vector<Signer>& signers, EVP_PKEY* privateKey,
                                    stack_st_X509* extraCertificates, TextRange site, bool omitCertificates,
                                    stack_st_X509_CRL* revocationLists);
AutoUString<UTF8> MakeSignedMessageBy(TextRange content, X509* certificate, EVP_PKEY* privateKey,
                                      stack_st_X509* extraCertificates, TextRange site, bool omitCertificates,
                                      const DigestNidSet& digests, stack_st_X509_CRL* revocationLists);
// The same over text in another encoding: its bytes are signed as they are and the message carries
// the same encoding.
AutoUString<IANANamedTextEncoding> MakeSignedEncodedMessage(const AutoUString<IANANamedTextEncoding>& content,
                                                            const std::vector<Signer>& signers, EVP_PKEY* privateKey,
                                                            stack_st_X509* extraCertificates, TextRange site,
                                                            bool omitCertificates, stack_st_X509_CRL* revocationLists);

// The content with every line break (CR LF, LF, lone CR) written as CR LF.
std::string CanonicalSignedContent(TextRange content);

// Writes the message into the output: Begin, the bytes, End.
void WriteMultipartSigned(DataReceiver& output, TextRange canonicalContent, PKCS7* pkcs7, const DigestNidSet& digests);
// The micalg text: "SHA1", "SHA256", "SHA384" in that order for those present, joined by ",".
std::string MicalgList(const DigestNidSet& digests);

// The detached signedData over content already digested into the hash set.
PKCS7Ptr MakeDetachedSignature(const std::vector<Signer>& signers, EVP_PKEY* privateKey, const HashSet& contentDigests,
                               stack_st_X509* extraCertificates, TextRange site, bool omitCertificates);

void FreePKCS7SignerInfo(PKCS7_SIGNER_INFO* signerInfo) noexcept;
using PKCS7SignerInfoPtr = std::unique_ptr<PKCS7_SIGNER_INFO, FreeWith<&FreePKCS7SignerInfo>>;

// One SignerInfo with these signed attributes (copied), its signature made with the key.
PKCS7SignerInfoPtr MakeSignerInfo(stack_st_X509_ATTRIBUTE* attributes, X509* certificate, EVP_PKEY* privateKey,
                                  const EVP_MD* digest);
// Digests the data and signs the digest into the buffer's room; returns the signature's length.
std::size_t MakeSignedHash(unsigned char* buffer, std::size_t room, TextRange data, const EVP_MD* digest,
                           EVP_PKEY* privateKey);

// contentType, signingTime, messageDigest, in this order.
AttributeStackPtr MakeStandardSignedAttributes(const OpenSSLHashValue& contentDigest, int contentTypeNid,
                                               ASN1StringPtr signingTime);
X509AttributePtr MakeContentTypeAttribute(int nid);
X509AttributePtr MakeSigningTimeAttribute(ASN1StringPtr time);
X509AttributePtr MakeMessageDigestAttribute(const OpenSSLHashValue& digest);
X509AttributePtr MakeOctetStringValueAttribute(int attributeNid, ASN1StringPtr octets);

// Digests the DER of the attributes, multiple-signatures attributes left out, with every digest.
void HashSignedAttributes(stack_st_X509_ATTRIBUTE* attributes, HashSet& hashes, const DigestNidSet& digests);
// The DER of a multiple-signatures value naming another SignerInfo: its digest, the key's
// algorithm, and the digest of its signed attributes as lower-case hex.
std::string MakeMultipleSignaturesValue(const OpenSSLHashValue& attributesHash, int otherDigestNid, int keyTypeNid);
X509AttributePtr MakeMultipleSignaturesAttribute(const std::string& value);
