/*
 * Builds a small PKI with the openssl command line and layers test helpers on it that make
 * detached PKCS#7 signatures, multipart/signed message bytes, revocation lists and signature
 * policies. SignatureTestPKI::Instance makes the PKI folder on first use, and Certificate, Key and
 * RevocationList read PEM files from it by name. SignDetached and MakeCRL go through Instance, so
 * callers never set the PKI up themselves. SignDetached builds each SignerInfo, can
 * cross-reference them, then signs them all; PKCS7DER, Base64Lines, SignaturePart and
 * AssembleSignedMessage turn the result into message bytes. ReadSignedMessage and VerdictText
 * drive the reading side: they feed a message into a VerifiedSignatures collector, apply a policy
 * and report the verdict text.
 */
#include "SignatureTestSupport.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "signing/MimeEvents.h"
#include "signing/MultipartSigned.h"
#include "signing/OpenSSLStartup.h"
#include "signing/PKCS7Verify.h"
#include "signing/PrivateExtensions.h"
#include "support/SharedFolder.h"
#include "support/TempDir.h"
#include "support/TestPKI.h"

namespace {

// Builds the PKI; run with the PKI folder as working directory.
constexpr const char* kMakePKI = R"SH(
set -e
cat > ca.cnf <<'EOF'
[ca]
default_ca = test_ca
[test_ca]
database = ./index.txt
new_certs_dir = ./issued
serial = ./serial
crlnumber = ./crlnumber
default_md = sha256
default_days = 3650
default_crl_days = 30
policy = any_policy
unique_subject = no
copy_extensions = none
x509_extensions = leaf_ext
[any_policy]
organizationName = optional
commonName = supplied
[leaf_ext]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[versioned_ext]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
1.3.6.1.4.1.47815.13 = ASN1:INTEGER:3
[crl_ext]
authorityKeyIdentifier = keyid
EOF
mkdir -p issued
: > index.txt
echo 2001 > serial
echo 01 > crlnumber
root() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -subj "$2" -days 3650 -sha256 \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
leaf() {
  name=$1; subject=$2; key=$3; shift 3
  if [ -n "$key" ]; then
    openssl req -new -key "$key.key" -out "$name.csr" -subj "$subject" 2>/dev/null
    cp "$key.key" "$name.key"
  else
    openssl req -new -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "$subject" 2>/dev/null
  fi
  openssl ca -batch -notext -config ca.cnf -cert root.pem -keyfile root.key -in "$name.csr" -out "$name.pem" "$@" 2>/dev/null
}
root root "/O=Ostrel Signature Test/CN=Signature Test Root"
leaf signer "/O=Ostrel Signature Test/CN=Test Signer" ""
leaf signer-twin "/O=Ostrel Signature Test/CN=Test Signer Twin" signer
leaf revoked "/O=Ostrel Signature Test/CN=Revoked Signer" ""
leaf expired "/O=Ostrel Signature Test/CN=Expired Signer" "" -startdate 200101000000Z -enddate 210101000000Z
leaf expired-versioned "/O=Ostrel Signature Test/CN=Expired Versioned Signer" expired \
  -extensions versioned_ext -startdate 200101000000Z -enddate 210101000000Z
openssl ca -batch -config ca.cnf -cert root.pem -keyfile root.key -revoke revoked.pem 2>/dev/null
openssl ca -batch -gencrl -config ca.cnf -cert root.pem -keyfile root.key -crlexts crl_ext -out crl.pem 2>/dev/null
root stranger-root "/O=Stranger/CN=Stranger Root"
openssl req -new -newkey rsa:2048 -nodes -keyout stranger.key -out stranger.csr -subj "/O=Stranger/CN=Stranger" 2>/dev/null
openssl x509 -req -in stranger.csr -CA stranger-root.pem -CAkey stranger-root.key -set_serial 77 -days 3650 \
  -sha256 -out stranger.pem 2>/dev/null
)SH";

// Opens the file and parses its first PEM object with the given OpenSSL reader, passing no
// password callback. T must be a smart pointer that takes ownership of the raw result. Throws when
// the file cannot be opened or holds no object of that kind.
template <class T, class Read>
T ReadPEM(const std::string& path, Read read) {
  // The BIO is freed on every path, including both throws below.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), &BIO_free);
  if (!bio) throw std::runtime_error("cannot open " + path);
  T value(read(bio.get(), nullptr, nullptr, nullptr));
  if (!value) throw std::runtime_error("no PEM object in " + path);
  return value;
}

// One-shot digest of the bytes with md, returned as raw bytes; SHA-256, for example, gives 32
// bytes. length starts at 0, so the string is empty if nothing is written.
std::string DigestBytes(const std::string& bytes, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), length);
}

// Lowercase hex, two characters per byte, high nibble first; byte 0xAB becomes "ab", and a 32-byte
// digest becomes 64 characters.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// DER tag-length-value around contents already encoded. tagClass picks universal or
// context-specific, and constructed sets the constructed bit.
std::string Wrapped(int tag, int tagClass, bool constructed, const std::string& contents) {
  const int length = static_cast<int>(contents.size());
  // ASN1_object_size gives header plus contents, so the buffer is exact; 3 content bytes with a
  // one-byte tag and short length take 2 + 3 = 5 bytes.
  std::string out(static_cast<std::size_t>(ASN1_object_size(constructed ? 1 : 0, length, tag)), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  // Writes identifier and length and moves p past them, so the copy lands right after the header.
  ASN1_put_object(&p, constructed ? 1 : 0, length, tag, tagClass);
  std::copy(contents.begin(), contents.end(), p);
  return out;
}

// DER of an AlgorithmIdentifier for the NID with an explicit NULL parameter.
std::string AlgorithmDER(int nid) {
  std::unique_ptr<X509_ALGOR, decltype(&X509_ALGOR_free)> algorithm(X509_ALGOR_new(), &X509_ALGOR_free);
  X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(nid), V_ASN1_NULL, nullptr);
  unsigned char* der = nullptr;
  const int length = i2d_X509_ALGOR(algorithm.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

// The signed attributes of the SignerInfo without multiple-signatures attributes, as signatures
// cover them.
std::string AttributesForDigest(PKCS7_SIGNER_INFO* signerInfo) {
  // The new stack only borrows the attribute pointers, so freeing it below with
  // sk_X509_ATTRIBUTE_free leaves the SignerInfo's attributes intact.
  STACK_OF(X509_ATTRIBUTE)* kept = sk_X509_ATTRIBUTE_new_null();
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(signerInfo->auth_attr); ++i) {
    X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(signerInfo->auth_attr, i);
    if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attribute)) != MultipleSignaturesNID()) {
      sk_X509_ATTRIBUTE_push(kept, attribute);
    }
  }
  unsigned char* der = nullptr;
  // Encodes the kept attributes as the SET OF Attribute that signed attributes use, so the bytes
  // match what a signature over them covers.
  const int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(kept), &der, ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
  sk_X509_ATTRIBUTE_free(kept);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

// Value of one multiple-signatures attribute placed on carrier and describing other: SEQUENCE {
// other's digest algorithm, other's signature algorithm, OCTET STRING wrapping SEQUENCE {
// carrier's digest algorithm, OCTET STRING digest } }. raw chooses whether the innermost digest is
// stored as bytes or as hex text.
std::string MultipleSignaturesValueFor(PKCS7_SIGNER_INFO* carrier, PKCS7_SIGNER_INFO* other, bool raw) {
  const int carrierDigest = OBJ_obj2nid(carrier->digest_alg->algorithm);
  // The digest covers other's signed attributes minus the multiple-signatures ones, computed with
  // carrier's algorithm; a SHA-384 carrier describing a SHA-256 signer therefore stores a SHA-384
  // digest.
  const std::string digest =
      DigestBytes(AttributesForDigest(other), EVP_get_digestbynid(carrierDigest));
  const std::string inner =
      Wrapped(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true,
              AlgorithmDER(carrierDigest) + Wrapped(V_ASN1_OCTET_STRING, V_ASN1_UNIVERSAL, false, raw ? digest : Hex(digest)));
  return Wrapped(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true,
                 AlgorithmDER(OBJ_obj2nid(other->digest_alg->algorithm)) +
                     AlgorithmDER(OBJ_obj2nid(other->digest_enc_alg->algorithm)) +
                     Wrapped(V_ASN1_OCTET_STRING, V_ASN1_UNIVERSAL, false, inner));
}

// Rebuilds the text the reader hands out: each line's bytes are appended, and every line break
// becomes a single '\n', so CR LF content comes back with LF ends.
class LineCollector : public LineReceiver {
 public:
  explicit LineCollector(std::string& text) : text_(text) {}
  void Begin(std::uint64_t) override {}
  void Receive(const char* begin, const char* end) override { text_.append(begin, end); }
  void LineBreak(std::uint64_t, std::uint64_t) override { text_ += '\n'; }
  void End(std::uint64_t) override {}

 private:
  std::string& text_;
};

// Turns a false result of an OpenSSL call into a runtime_error carrying the given label.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

}  // namespace

// Function-local static: built on the first call, once, and shared by every later caller in the
// process.
const SignatureTestPKI& SignatureTestPKI::Instance() {
  static const SignatureTestPKI pki;
  return pki;
}

// Runs only through Instance. The PKI files end up in folder_, which every path-based accessor
// below uses.
SignatureTestPKI::SignatureTestPKI() {
  // OpenSSL is set up before any PEM reading or signing that follows.
  InitializeOpenSSL(0);
  // Static, so the folder lives on after the constructor returns, for as long as the process keeps
  // the PKI instance.
  static TempDir folder;  // removed when the process ends
  folder_ = folder.Path().string();
  // The lambda builds the PKI in whatever target folder it is given: it writes the script there
  // and runs it with sh, with that folder as the working directory as the script needs.
  CopyOfSharedFolder("signature-pki", kMakePKI,
                     [](const std::filesystem::path& target) {
                       WriteWholeFile((target / "make_pki.sh").string(), kMakePKI);
                       RunCommandOutput("cd " + ShellQuoted(target.string()) + " && sh ./make_pki.sh 2>&1");
                     },
                     folder.Path());
}

// Reads the command's standard output, not its standard error, in 4 KiB chunks until end of file.
// Throws when the pipe cannot be opened or when pclose reports a nonzero status.
std::string SignatureTestPKI::Run(const std::string& command) const {
  const std::string line = "cd '" + folder_ + "' && " + command;
  std::FILE* pipe = popen(line.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string output;
  std::array<char, 4096> buffer;
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  if (pclose(pipe) != 0) throw std::runtime_error("command failed: " + command);
  return output;
}

X509Ptr SignatureTestPKI::Certificate(const std::string& name) const {
  return ReadPEM<X509Ptr>(Path(name + ".pem"), &PEM_read_bio_X509);
}

PrivateKeyPtr SignatureTestPKI::Key(const std::string& name) const {
  return ReadPEM<PrivateKeyPtr>(Path(name + ".key"), &PEM_read_bio_PrivateKey);
}

// Takes the PKI name without extension, so "crl" reads crl.pem.
X509CRLPtr SignatureTestPKI::RevocationList(const std::string& name) const {
  return ReadPEM<X509CRLPtr>(Path(name + ".pem"), &PEM_read_bio_X509_CRL);
}

// Signs with SignerInfos in the order of signers and adds each signer certificate once.
// Cross-reference attributes, when asked for, are added before any signing, and the signedData is
// marked detached at the end, so the content itself is never embedded.
PKCS7Ptr SignDetached(const std::string& content, const std::vector<TestSigner>& signers, const SignOptions& options) {
  const SignatureTestPKI& pki = SignatureTestPKI::Instance();
  PKCS7Ptr pkcs7(PKCS7_new());
  Check(pkcs7 && PKCS7_set_type(pkcs7.get(), NID_pkcs7_signed) && PKCS7_content_new(pkcs7.get(), NID_pkcs7_data),
        "PKCS7 set-up");
  std::vector<PKCS7_SIGNER_INFO*> infos;
  std::vector<std::string> added;
  for (const TestSigner& signer : signers) {
    const X509Ptr certificate = pki.Certificate(signer.certificate);
    // An empty key name falls back to the certificate's own name; signer-twin therefore reads
    // signer-twin.key, which the script copies from signer's key.
    const PrivateKeyPtr key = pki.Key(signer.key.empty() ? signer.certificate : signer.key);
    const EVP_MD* md = EVP_get_digestbyname(signer.digest.c_str());
    PKCS7_SIGNER_INFO* info = PKCS7_add_signature(pkcs7.get(), certificate.get(), key.get(), md);
    Check(info != nullptr, "PKCS7_add_signature");
    // Deduplication is by PKI name, so two SignerInfos from one certificate (say signer with
    // sha256 and with sha384) carry that certificate once.
    if (std::find(added.begin(), added.end(), signer.certificate) == added.end()) {
      Check(PKCS7_add_certificate(pkcs7.get(), certificate.get()) == 1, "PKCS7_add_certificate");
      added.push_back(signer.certificate);
    }
    // contentType and messageDigest are added by hand, because PKCS7_SIGNER_INFO_sign signs the
    // attributes as they stand.
    PKCS7_add_signed_attribute(info, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data));
    const std::string digest = DigestBytes(content, md);
    // The messageDigest value is the content digest with this signer's own algorithm.
    PKCS7_add1_attrib_digest(info, reinterpret_cast<const unsigned char*>(digest.data()), static_cast<int>(digest.size()));
    infos.push_back(info);
  }
  // Each of n SignerInfos gets n - 1 attributes, so 3 signers give 2 each. All are added before
  // any signing, and the digests exclude multiple-signatures attributes, so the order of carriers
  // does not change any value.
  if (options.crossReference) {
    for (PKCS7_SIGNER_INFO* carrier : infos) {
      for (PKCS7_SIGNER_INFO* other : infos) {
        if (other == carrier) continue;
        const std::string value = MultipleSignaturesValueFor(carrier, other, options.rawAttributeDigest);
        ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(octets, reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
        PKCS7_add_signed_attribute(carrier, MultipleSignaturesNID(), V_ASN1_OCTET_STRING, octets);
      }
    }
  }
  // Signing comes last because it encodes the signed attributes as they are at that moment; an
  // attribute added later would not be covered.
  for (PKCS7_SIGNER_INFO* info : infos) Check(PKCS7_SIGNER_INFO_sign(info) == 1, "PKCS7_SIGNER_INFO_sign");
  // Extra certificates and CRLs go in after signing; they sit outside the signed attributes, so
  // signatures are unaffected.
  for (const std::string& name : options.certificates) PKCS7_add_certificate(pkcs7.get(), pki.Certificate(name).get());
  for (const std::string& name : options.crls) PKCS7_add_crl(pkcs7.get(), pki.RevocationList(name).get());
  // Marks the content as detached, so the signedData is encoded without the content.
  PKCS7_set_detached(pkcs7.get(), 1);
  return pkcs7;
}

// Throws when the encoding produces no bytes.
std::string PKCS7DER(PKCS7* pkcs7) {
  unsigned char* der = nullptr;
  const int length = i2d_PKCS7(pkcs7, &der);
  Check(length > 0, "i2d_PKCS7");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

// Encodes 48 input bytes per line, giving 64 Base64 characters and an LF. The last line may be
// shorter: 100 bytes make lines of 48, 48 and 4 bytes, that is 64, 64 and 8 characters.
std::string Base64Lines(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 48) {
    const std::size_t n = std::min<std::size_t>(48, bytes.size() - i);
    // EVP_EncodeBlock writes at most 64 characters plus a terminating NUL here, which fits in 80
    // bytes.
    unsigned char line[80];
    const int length = EVP_EncodeBlock(line, reinterpret_cast<const unsigned char*>(bytes.data() + i), static_cast<int>(n));
    out.append(reinterpret_cast<char*>(line), static_cast<std::size_t>(length));
    out += '\n';
  }
  return out;
}

// Headers end in CR LF with a blank line before the body, and the body is appended unchanged. The
// CR LF after it comes from the delimiter that the assembler writes next.
std::string SignaturePart(const std::string& contentType, const std::string& transferEncoding, const std::string& body) {
  return "Content-Type: " + contentType + "; name=\"smime.p7s\"\r\nContent-Transfer-Encoding: " + transferEncoding +
         "\r\nContent-Disposition: attachment; filename=\"smime.p7s\"\r\n\r\n" + body;
}

// The content goes straight after the first delimiter line, so canonicalContent must carry its own
// part headers. Any trailing CR LF it has stays part of the signed bytes, because the CR LF before
// each delimiter belongs to the delimiter.
std::string AssembleSignedMessageParts(const std::string& canonicalContent, const std::string& micalg,
                                       const std::vector<std::string>& parts) {
  // A fixed boundary; content containing this line would break the part structure.
  const std::string boundary = "----0123456789ABCDEF0123456789ABCDEF";
  std::string message = "MIME-Version: 1.0\r\nContent-Type: multipart/signed; protocol=\"application/x-pkcs7-signature\"; micalg=\"" +
                        micalg + "\"; boundary=\"" + boundary + "\"\r\n\r\nThis is an S/MIME signed message\r\n\r\n--" +
                        boundary + "\r\n" + canonicalContent;
  for (const std::string& part : parts) message += "\r\n--" + boundary + "\r\n" + part;
  // The closing delimiter, the boundary followed by "--", ends the message.
  return message + "\r\n--" + boundary + "--\r\n";
}

std::string AssembleSignedMessage(const std::string& canonicalContent, const std::string& micalg,
                                  const std::vector<std::string>& signatureDERs) {
  std::vector<std::string> parts;
  for (const std::string& der : signatureDERs) {
    parts.push_back(SignaturePart("application/x-pkcs7-signature", "base64", Base64Lines(der)));
  }
  return AssembleSignedMessageParts(canonicalContent, micalg, parts);
}

// Drops every CR and writes lineEnd for every LF, so CR LF and LF both become lineEnd. A lone CR
// disappears: "a\r\nb\rc" with "\n" gives "a\nbc".
std::string WithLineEnds(const std::string& text, const std::string& lineEnd) {
  std::string out;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      out += lineEnd;
    } else {
      out += c;
    }
  }
  return out;
}

// Builds a v2 CRL signed with SHA-256 by the issuer's key. Its issuer name may come from another
// certificate; revocation date and lastUpdate are equal, and nextUpdate is 30 days later. The
// authority key identifier and supporting-certificates extensions are optional.
X509CRLPtr MakeCRL(const TestCRL& specText) {
  const SignatureTestPKI& pki = SignatureTestPKI::Instance();
  const X509Ptr issuer = pki.Certificate(specText.issuer);
  const PrivateKeyPtr key = pki.Key(specText.issuer);
  // The name and the signing key can come from different certificates, which yields a CRL whose
  // issuer name does not match its signer.
  const X509Ptr named = pki.Certificate(specText.issuerNameFrom.empty() ? specText.issuer : specText.issuerNameFrom);
  X509CRLPtr crl(X509_CRL_new());
  // Version value 1 encodes a v2 CRL, which is what allows the extensions added below.
  Check(crl && X509_CRL_set_version(crl.get(), 1) && X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(named.get())),
        "CRL set-up");
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> last(ASN1_TIME_set(nullptr, specText.lastUpdate), &ASN1_TIME_free);
  // 30 * 86400 = 2,592,000 seconds, so nextUpdate is exactly 30 days after lastUpdate.
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next(ASN1_TIME_set(nullptr, specText.lastUpdate + 30 * 86400),
                                                            &ASN1_TIME_free);
  X509_CRL_set1_lastUpdate(crl.get(), last.get());
  X509_CRL_set1_nextUpdate(crl.get(), next.get());
  // Each serial becomes one entry dated lastUpdate; an empty list gives a CRL with no revoked
  // entries.
  for (long serial : specText.revokedSerials) {
    X509_REVOKED* entry = X509_REVOKED_new();
    ASN1_INTEGER* number = ASN1_INTEGER_new();
    ASN1_INTEGER_set(number, serial);
    X509_REVOKED_set_serialNumber(entry, number);
    ASN1_INTEGER_free(number);
    X509_REVOKED_set_revocationDate(entry, last.get());
    // The reason-code entry extension is added with its critical flag set.
    if (specText.criticalEntryExtension) {
      ASN1_ENUMERATED* reason = ASN1_ENUMERATED_new();
      ASN1_ENUMERATED_set(reason, 1);
      X509_REVOKED_add1_ext_i2d(entry, NID_crl_reason, reason, 1, 0);
      ASN1_ENUMERATED_free(reason);
    }
    X509_CRL_add0_revoked(crl.get(), entry);
  }
  // The key identifier is taken from the issuer certificate through the context. Check throws if
  // the extension cannot be built.
  if (specText.authorityKeyId) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer.get(), nullptr, nullptr, crl.get(), 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, NID_authority_key_identifier, "keyid:always");
    Check(extension != nullptr, "authority key identifier");
    X509_CRL_add_ext(crl.get(), extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Skipped entirely when no names are given, whatever supportingExtensionCount says.
  if (!specText.supportingCertificates.empty()) {
    std::vector<std::string> encodings;
    for (const std::string& name : specText.supportingCertificates) {
      const X509Ptr certificate = pki.Certificate(name);
      unsigned char* der = nullptr;
      const int length = i2d_X509(certificate.get(), &der);
      encodings.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
      OPENSSL_free(der);
    }
    // Sorting the DER encodings byte-wise makes the extension value independent of the order in
    // which names are listed.
    std::sort(encodings.begin(), encodings.end());
    std::string contents;
    for (const std::string& der : encodings) contents += der;
    // The concatenated certificates are wrapped in a constructed context-specific [1] tag, and
    // that becomes the extension's value.
    const std::string value = Wrapped(1, V_ASN1_CONTEXT_SPECIFIC, true, contents);
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(octets, reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
    // Adds the same non-critical extension supportingExtensionCount times: 0 adds none, and 2
    // gives a duplicate.
    for (int i = 0; i < specText.supportingExtensionCount; ++i) {
      X509_EXTENSION* extension = X509_EXTENSION_create_by_NID(nullptr, CRLSupportingCertificatesNID(), 0, octets);
      X509_CRL_add_ext(crl.get(), extension, -1);
      X509_EXTENSION_free(extension);
    }
    ASN1_OCTET_STRING_free(octets);
  }
  // Revoked entries are sorted before signing, so the signed encoding has them in sorted order.
  X509_CRL_sort(crl.get());
  Check(X509_CRL_sign(crl.get(), key.get(), EVP_sha256()) > 0, "X509_CRL_sign");
  return crl;
}

// Every named PKI certificate is added as trusted when the policy is built.
TestPolicy::TestPolicy(const std::vector<std::string>& trusted, Decision decision) : decision_(std::move(decision)) {
  for (const std::string& name : trusted) AddTrustedCertificate(SignatureTestPKI::Instance().Certificate(name).get());
}

// With no Decision this does nothing, so every chain that reaches it passes; a decider refuses by
// throwing, for example TestRefusal.
void TestPolicy::AuthorizeChain(const SignerChain& chain) {
  if (decision_) decision_(chain);
}

// The content lines and the collector are filled while the whole message is read; the policy is
// applied only after that.
std::string ReadSignedMessage(const std::string& message, VerifiedSignatures& collector,
                              SignatureAcceptancePolicy& policy) {
  std::string content;
  LineCollector lines(content);
  SignedMessageMaker maker;
  // The maker routes content lines to the LineCollector and signature results to the collector.
  ReadMessageFromRange(TextRange(message.data(), message.data() + message.size()), maker.Bind(lines, collector));
  collector.ApplyPolicy(policy);
  return content;
}

// Only NoAuthorizedSignature is caught; any other exception from RequireAuthorized reaches the
// caller.
std::string VerdictText(VerifiedSignatures& collector) {
  try {
    collector.RequireAuthorized();
    return std::string();
  } catch (const NoAuthorizedSignature& e) {
    const TextRange text = e.Text();
    return std::string(text.begin(), text.end());
  }
}
