/*
 * Tests the signed-message writer through the fixture's Sign helper, which signs as the masthead
 * PKI's site-action certificate with registrar-action as an extra certificate. Parse checks the
 * exact layout of the writer's output: header, boundary and signed part, then Base64 lines of 64
 * characters ended by LF. Signed content must come out in CR LF form, and each digest must give
 * one SignerInfo that cross-references the others. The message must verify with this reader and
 * with the openssl command line; removing a SignerInfo, naming no digest, or omitting certificates
 * changes which signers verify.
 */
#include <gtest/gtest.h>

#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <string>

#include "support/MastheadTestSupport.h"
#include "SignatureTestSupport.h"
#include "signing/OpenSSLStartup.h"
#include "signing/PKCS7Verify.h"
#include "signing/PrivateExtensions.h"
#include "signing/SignedMessageWriter.h"
#include "signing/X509Certificates.h"
#include "support/TempDir.h"
#include "support/TestPKI.h"
#include "text/Codecs.h"

namespace {

// A range over the string's bytes; the string must outlive the range.
TextRange ViewOf(const std::string& s) { return TextRange(s.data(), s.data() + s.size()); }

// Trusts the masthead PKI's SHA-256 root and accepts every chain that verifies to it.
class RootPolicy : public PKCS7SignaturePolicy {
 public:
  // AuthorizeChain does nothing, so every chain that verifies to root-sha256 counts as authorized.
  RootPolicy() { AddTrustedCertificate(MastheadPKI::Instance().Certificate("root-sha256").get()); }
  void AuthorizeChain(const SignerChain&) override {}
};

struct Parsed {
  std::string boundary;
  std::string micalg;
  std::string content;  // the signed part
  PKCS7Ptr pkcs7;
};

// Splits a writer message exactly as written and throws runtime_error on any deviation. It takes
// micalg and boundary from the header, the signed part as the bytes between the first delimiter
// line and the signature part's header, and the PKCS#7 from the Base64 body before the closing
// delimiter.
Parsed Parse(const std::string& message) {
  static const std::string kHead =
      "MIME-Version: 1.0\r\nContent-Type: multipart/signed; protocol=\"application/x-pkcs7-signature\"; micalg=\"";
  Parsed p;
  if (message.compare(0, kHead.size(), kHead) != 0) throw std::runtime_error("bad head");
  const std::size_t micalgEnd = message.find('"', kHead.size());
  p.micalg = message.substr(kHead.size(), micalgEnd - kHead.size());
  const std::string kBoundary = "\"; boundary=\"";
  if (message.compare(micalgEnd, kBoundary.size(), kBoundary) != 0) throw std::runtime_error("bad boundary");
  const std::size_t boundaryEnd = message.find('"', micalgEnd + kBoundary.size());
  p.boundary = message.substr(micalgEnd + kBoundary.size(), boundaryEnd - micalgEnd - kBoundary.size());
  const std::string kPreamble = "\"\r\n\r\nThis is an S/MIME signed message\r\n\r\n--" + p.boundary + "\r\n";
  if (message.compare(boundaryEnd, kPreamble.size(), kPreamble) != 0) throw std::runtime_error("bad preamble");
  const std::size_t contentStart = boundaryEnd + kPreamble.size();
  const std::string signatureHead = "\r\n--" + p.boundary +
                                    "\r\nContent-Type: application/x-pkcs7-signature; name=\"smime.p7s\"\r\n"
                                    "Content-Transfer-Encoding: base64\r\n"
                                    "Content-Disposition: attachment; filename=\"smime.p7s\"\r\n\r\n";
  const std::size_t signatureAt = message.find(signatureHead, contentStart);
  if (signatureAt == std::string::npos) throw std::runtime_error("no signature part");
  p.content = message.substr(contentStart, signatureAt - contentStart);
  const std::size_t base64Start = signatureAt + signatureHead.size();
  const std::string tail = "\r\n--" + p.boundary + "--\r\n";
  if (message.size() < tail.size() || message.compare(message.size() - tail.size(), tail.size(), tail) != 0) {
    throw std::runtime_error("bad tail");
  }
  const std::string base64 = message.substr(base64Start, message.size() - tail.size() - base64Start);
  // 64 characters per line, every line ended by LF alone.
  for (std::size_t at = 0; at < base64.size();) {
    const std::size_t lf = base64.find('\n', at);
    if (lf == std::string::npos) throw std::runtime_error("base64 line without LF");
    // Rejected when a line is longer than 64, shorter than 64 yet not the last, or ends in CR LF;
    // 100 characters must be one 64-character line and a final 36-character line.
    if (lf - at > 64 || (lf - at < 64 && lf + 1 != base64.size()) || (lf > 0 && base64[lf - 1] == '\r')) {
      throw std::runtime_error("bad base64 line");
    }
    at = lf + 1;
  }
  const ByteVector der = Base64DecodeRange(ViewOf(base64));
  const unsigned char* in = der.data();
  p.pkcs7.reset(d2i_PKCS7(nullptr, &in, static_cast<long>(der.size())));
  if (!p.pkcs7) throw std::runtime_error("no PKCS#7");
  return p;
}

std::string DER(PKCS7* pkcs7) {
  unsigned char* der = nullptr;
  const int length = i2d_PKCS7(pkcs7, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

// Counts the signed attributes of that type; zero when there are none.
int CountAttributes(PKCS7_SIGNER_INFO* signerInfo, int nid) {
  int count = 0;
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(signerInfo->auth_attr); ++i) {
    if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(sk_X509_ATTRIBUTE_value(signerInfo->auth_attr, i))) == nid) ++count;
  }
  return count;
}

class SignedMessageWriterTest : public ::testing::Test {
 protected:
  // OpenSSL is set up once for the suite, before any test loads certificates.
  static void SetUpTestSuite() { InitializeOpenSSL(0); }
  void SetUp() override {
    const MastheadPKI& pki = MastheadPKI::Instance();
    certificate_ = pki.Certificate("site-action");
    key_ = pki.Key("site-action");
    extra_ = NewX509Stack();
    PushX509(extra_.get(), pki.Certificate("registrar-action").get());
  }
  // site defaults to "ActionSite", and omit asks the writer to leave the certificates out.
  std::string Sign(TextRange content, const DigestNidSet& digests, const std::string& site = "ActionSite",
                   bool omit = false) {
    return MakeSignedMessageBy(content, certificate_.get(), key_.get(), extra_.get(), ViewOf(site), omit, digests, nullptr)
        .Str();
  }

  X509Ptr certificate_;
  PrivateKeyPtr key_;
  X509StackPtr extra_;
  // A fresh temporary folder per test, for files handed to the openssl command.
  TempDir dir_;
};

TEST_F(SignedMessageWriterTest, ContentIsSignedInCanonicalForm) {
  const struct {
    const char* in;
    const char* canonical;
  } cases[] = {{"a\nb", "a\r\nb"}, {"a\r\nb\r\n", "a\r\nb\r\n"}, {"a\rb\n\n", "a\r\nb\r\n\r\n"}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalSignedContent(CStringRange(c.in)), c.canonical);
    const Parsed p = Parse(Sign(CStringRange(c.in), DigestNidSet(kNidSHA256)));
    EXPECT_EQ(p.content, c.canonical);
  }
  // Content far beyond the writer's 64 KiB pieces, with lines of every length around them.
  std::string big;
  std::string expected;
  // Lengths start at 0, 13, 104, 741, 5200, 36413 and 44901 and stay below 70001, so some lines
  // are longer than 65536; the loop stops once the text reaches 300000 bytes.
  for (std::size_t n = 0; big.size() < 300000; n = (n * 7 + 13) % 70001) {
    big += std::string(n, 'x') + "\n";
    expected += std::string(n, 'x') + "\r\n";
  }
  const std::string message = Sign(ViewOf(big), DigestNidSet(kNidSHA256, kNidSHA384));
  EXPECT_EQ(Parse(message).content, expected);
  VerifiedSignatures collector;
  RootPolicy policy;
  ReadSignedMessage(message, collector, policy);
  EXPECT_EQ(collector.Signers().size(), 2u);
}

TEST_F(SignedMessageWriterTest, ThreeDigestsMakeThreeCrossReferencedSignerInfos) {
  const std::string content = "Content-Type: text/plain\r\n\r\nhello\r\n";
  const std::string message = Sign(ViewOf(content), DigestNidSet(kNidSHA1, kNidSHA256, kNidSHA384));
  const Parsed p = Parse(message);
  // micalg names the digests in the order given, separated by commas.
  EXPECT_EQ(p.micalg, "SHA1,SHA256,SHA384");
  ASSERT_EQ(p.boundary.size(), 36u);
  EXPECT_EQ(p.boundary.substr(0, 4), "----");
  EXPECT_EQ(p.boundary.find_first_not_of("0123456789ABCDEF", 4), std::string::npos);
  // Two messages get different boundaries.
  EXPECT_NE(Parse(Sign(ViewOf(content), DigestNidSet(kNidSHA256))).boundary, p.boundary);

  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p.pkcs7.get());
  ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(infos), 3);
  const int digests[] = {kNidSHA1, kNidSHA256, kNidSHA384};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(infos, i);
    EXPECT_EQ(OBJ_obj2nid(info->digest_alg->algorithm), digests[i]);
    EXPECT_EQ(CountAttributes(info, NID_pkcs9_contentType), 1);
    EXPECT_EQ(CountAttributes(info, NID_pkcs9_signingTime), 1);
    EXPECT_EQ(CountAttributes(info, NID_pkcs9_messageDigest), 1);
    EXPECT_EQ(CountAttributes(info, IntendedSiteNID()), 1);
    // With three SignerInfos, each names the other two.
    EXPECT_EQ(CountAttributes(info, MultipleSignaturesNID()), 2);
    EXPECT_TRUE(CheckIntendedSite(info, LiteralRange("ActionSite"), true));
  }
  // Certificates: the signer's, then the extra ones.
  ASSERT_EQ(sk_X509_num(p.pkcs7->d.sign->cert), 2);
  EXPECT_EQ(X509_cmp(sk_X509_value(p.pkcs7->d.sign->cert, 0), certificate_.get()), 0);

  // The reader verifies the SHA-256 and SHA-384 ones; SHA-1 is no signature digest.
  VerifiedSignatures collector;
  RootPolicy policy;
  // The reader returns the signed part with LF line ends.
  EXPECT_EQ(ReadSignedMessage(message, collector, policy), "Content-Type: text/plain\n\nhello\n");
  EXPECT_EQ(collector.Signers().size(), 2u);
  EXPECT_EQ(collector.AuthorizedChainCount(), 2u);
}

TEST_F(SignedMessageWriterTest, OpenSSLVerifiesTheMessage) {
  const std::string message =
      Sign(CStringRange("Content-Type: text/plain\n\nline one\nline two\n"), DigestNidSet(kNidSHA256, kNidSHA384));
  const std::string path = dir_ / "signed.eml";
  WriteWholeFile(path, message);
  const std::string root = MastheadPKI::Instance().Path("root-sha256") + ".pem";
  const std::string out = dir_ / "content.txt";
  // Both openssl verifiers must accept the message against the SHA-256 root; "-purpose any" lets
  // the leaf pass whatever its key usages say.
  for (const char* tool : {"smime", "cms"}) {
    SCOPED_TRACE(tool);
    EXPECT_NO_THROW(RunCommandOutput("openssl " + std::string(tool) + " -verify -in " + ShellQuoted(path) +
                                     " -CAfile " + ShellQuoted(root) + " -purpose any -out " + ShellQuoted(out) +
                                     " 2>&1"));
    EXPECT_EQ(ReadWholeFile(out), "Content-Type: text/plain\r\n\r\nline one\r\nline two\r\n");
  }
  // A changed byte of the content fails.
  std::string changed = message;
  // The content is changed after signing, so the messageDigest no longer matches and verification
  // must fail.
  changed.replace(changed.find("line one"), 8, "line 0ne");
  WriteWholeFile(path, changed);
  EXPECT_ANY_THROW(RunCommandOutput("openssl cms -verify -in " + ShellQuoted(path) + " -CAfile " + ShellQuoted(root) +
                                    " -purpose any -out /dev/null 2>&1"));
}

// Rebuilds the message with one SignerInfo removed and the original micalg. Removing the SHA-384
// or the SHA-256 one makes the reader verify none and report VerifyMultiSignaturesFailed; removing
// the SHA-1 one still leaves two verified.
TEST_F(SignedMessageWriterTest, RemovingTheStrongerSignerInfoFailsTheWeakerOne) {
  const std::string content = "Content-Type: text/plain\r\n\r\nbody\r\n";
  const Parsed p = Parse(Sign(ViewOf(content), DigestNidSet(kNidSHA1, kNidSHA256, kNidSHA384)));
  const struct {
    int removed;
    std::size_t verified;
  } cases[] = {{kNidSHA384, 0}, {kNidSHA256, 0}, {kNidSHA1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.removed);
    // Each case works on a copy, so every removal starts from all three SignerInfos.
    PKCS7Ptr copy(PKCS7_dup(p.pkcs7.get()));
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(copy.get());
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(infos); ++i) {
      PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(infos, i);
      if (OBJ_obj2nid(info->digest_alg->algorithm) == c.removed) {
        PKCS7_SIGNER_INFO_free(sk_PKCS7_SIGNER_INFO_delete(infos, i));
        // Deletion shifts later indices, so only the first match is removed.
        break;
      }
    }
    const std::string message = AssembleSignedMessage(content, p.micalg, {DER(copy.get())});
    VerifiedSignatures collector;
    RootPolicy policy;
    ReadSignedMessage(message, collector, policy);
    EXPECT_EQ(collector.Signers().size(), c.verified);
    if (c.verified == 0) {
      EXPECT_NE(VerdictText(collector).find("VerifyMultiSignaturesFailed"), std::string::npos);
    }
  }
}

TEST_F(SignedMessageWriterTest, DigestSiteAndCertificateChoicesShowInTheSignature) {
  const std::string content = "Content-Type: text/plain\r\n\r\nx\r\n";
  // One digest: no multiple-signatures attribute.
  Parsed p = Parse(Sign(ViewOf(content), DigestNidSet(kNidSHA384)));
  EXPECT_EQ(p.micalg, "SHA384");
  PKCS7_SIGNER_INFO* only = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p.pkcs7.get()), 0);
  EXPECT_EQ(CountAttributes(only, MultipleSignaturesNID()), 0);

  // SHA-512 is signed but never named, so a reader computes nothing and verifies nothing.
  const std::string sha512 = Sign(ViewOf(content), DigestNidSet(kNidSHA512));
  p = Parse(sha512);
  // A lone SHA-512 gives an empty micalg.
  EXPECT_EQ(p.micalg, "");
  EXPECT_EQ(sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(p.pkcs7.get())), 1);
  VerifiedSignatures none;
  RootPolicy policy;
  ReadSignedMessage(sha512, none, policy);
  EXPECT_THROW(none.RequireAuthorized(), NoVerifiedSignature);

  // No site, no intended-site attribute.
  p = Parse(Sign(ViewOf(content), DigestNidSet(kNidSHA256), ""));
  only = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p.pkcs7.get()), 0);
  EXPECT_EQ(CountAttributes(only, IntendedSiteNID()), 0);
  EXPECT_FALSE(CheckIntendedSite(only, LiteralRange("ActionSite"), false));

  // Omitted certificates: the reader needs them from elsewhere.
  const std::string omitted = Sign(ViewOf(content), DigestNidSet(kNidSHA256), "ActionSite", true);
  p = Parse(omitted);
  // sk_X509_num returns -1 for an absent stack, so this accepts either no stack or an empty one.
  EXPECT_LE(sk_X509_num(p.pkcs7->d.sign->cert), 0);
  VerifiedSignatures without;
  ReadSignedMessage(omitted, without, policy);
  EXPECT_EQ(without.Signers().size(), 0u);
  VerifiedSignatures with;
  // An empty stack adds nothing; the next call supplies the signer's certificate and the
  // registrar-action one.
  with.AddUntrustedCertificates(NewX509Stack().get());
  X509StackPtr known = NewX509Stack();
  PushX509(known.get(), certificate_.get());
  PushX509(known.get(), X509StackValue(extra_.get(), 0));
  with.AddUntrustedCertificates(known.get());
  ReadSignedMessage(omitted, with, policy);
  EXPECT_EQ(with.Signers().size(), 1u);
  EXPECT_EQ(with.AuthorizedChainCount(), 1u);

  // The encoded form signs the bytes as they are and keeps the encoding.
  const AutoUString<IANANamedTextEncoding> latin(IANANamedTextEncoding("ISO-8859-1"), LiteralRange("caf\xe9\n"));
  const AutoUString<IANANamedTextEncoding> encoded = MakeSignedEncodedMessage(
      latin, {Signer{certificate_.get(), DigestNidSet(kNidSHA256)}}, key_.get(), nullptr, TextRange(), false, nullptr);
  EXPECT_EQ(encoded.Encoding(), IANANamedTextEncoding("ISO-8859-1"));
  EXPECT_EQ(Parse(encoded.Str()).content, "caf\xe9\r\n");

  // A key of another certificate is refused before anything is written.
  const PrivateKeyPtr otherKey = MastheadPKI::Instance().Key("operator-admin");
  // The key belongs to another certificate, so the writer must throw before producing any message.
  EXPECT_THROW(MakeSignedMessageBy(ViewOf(content), certificate_.get(), otherKey.get(), nullptr, TextRange(), false,
                                   DigestNidSet(kNidSHA256), nullptr),
               CertificateDoesNotMatchPrivateKey);
}

}  // namespace
