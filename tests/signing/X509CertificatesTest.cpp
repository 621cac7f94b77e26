/*
 * Exercises the certificate helpers against the fixed test PKI: reading password-protected private
 * keys and matching them to certificates, building certificates from DER and Base64, reading
 * subject entries and roles, comparing serials, keys and fingerprints, and working with stacks of
 * certificates. Each test fetches certificates and files by name from the shared TestPKI instance,
 * and OpenSSL is initialised once for the suite before any test runs. Failures are checked as
 * typed exceptions, and several null inputs are checked too, each with its own expected result:
 * empty, false, true or a throw.
 */
#include "signing/X509Certificates.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "signing/BIOWrappers.h"
#include "signing/Digests.h"
#include "signing/OpenSSLError.h"
#include "signing/OpenSSLStartup.h"
#include "support/TestPKI.h"
#include "text/Codecs.h"

namespace {

class X509CertificatesTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so every test finds OpenSSL already initialised.
  static void SetUpTestSuite() { InitializeOpenSSL(0); }
  // Shared source of certificates, keys and files, looked up by name in every test.
  const TestPKI& pki = TestPKI::Instance();
};

// Turns a TextRange into an owned string so EXPECT_EQ compares and prints text rather than range
// objects.
std::string Text(TextRange range) { return range.Str(); }

}  // namespace

TEST_F(X509CertificatesTest, PrivateKeysAreReadWithTheirPasswordAndMatchTheirCertificate) {
  const std::string protectedKey = pki.Read("leaf-protected.key");
  {
    // A fresh memory BIO per read, since reading a key consumes the BIO's content.
    BioPtr bio = NewMemoryBIO(StringRange(protectedKey));
    PrivateKeyPtr key = ReadPrivateKey(bio.get(), LiteralRange("test-pass"));
    X509Ptr site = pki.Certificate("site");
    // Returns quietly when key and certificate belong together; the root check below shows that a
    // mismatch throws CertificateDoesNotMatchPrivateKey.
    CheckPrivateKey(site.get(), key.get());
    PrivateKeyPtr copy = DuplicatePrivateKey(key.get());
    ASSERT_TRUE(copy);
    // The copy is a distinct object, yet EVP_PKEY_eq returning 1 shows it holds an equal key.
    EXPECT_NE(copy.get(), key.get());
    EXPECT_EQ(EVP_PKEY_eq(copy.get(), key.get()), 1);
    EXPECT_THROW(CheckPrivateKey(pki.Certificate("root-sha256").get(), key.get()), CertificateDoesNotMatchPrivateKey);
  }
  const struct {
    const char* name;
    std::string password;
  } kRefused[] = {{"wrong password", "wrong"},
                  // Longer than OpenSSL's buffer: the callback gives nothing rather than a cut password.
                  {"overlong password", std::string(5000, 'p')}};
  // Both refused passwords must surface as ReadPrivateKeyFailed, never as a key read with a
  // truncated password.
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    // Again a fresh BIO, so each case reads the key from its start.
    BioPtr bio = NewMemoryBIO(StringRange(protectedKey));
    EXPECT_THROW(ReadPrivateKey(bio.get(), StringRange(c.password)), ReadPrivateKeyFailed);
  }
  // A null key yields an empty pointer instead of a throw.
  EXPECT_FALSE(DuplicatePrivateKey(nullptr));
}

TEST_F(X509CertificatesTest, CertificatesComeFromDERAndBase64AndCompareByContent) {
  const std::string der = pki.Read("site.der");
  X509Ptr fromDer = CreateX509FromDER(StringRange(der));
  const std::string base64 = Base64EncodeRange(StringRange(der));
  // Line breaks and other bytes outside the alphabet are skipped.
  const std::string wrapped = base64.substr(0, 10) + "\r\n \t" + base64.substr(10);
  X509Ptr fromBase64 = CreateX509FromBase64(StringRange(wrapped));
  // X509_cmp returning 0 means both decodings gave the same certificate.
  EXPECT_EQ(X509_cmp(fromDer.get(), fromBase64.get()), 0);

  X509Ptr copy = DuplicateX509(fromDer.get());
  EXPECT_NE(copy.get(), fromDer.get());
  EXPECT_EQ(X509_cmp(copy.get(), fromDer.get()), 0);
  EXPECT_FALSE(DuplicateX509(nullptr));

  // A DER encoding cut by its last byte and an empty range must both throw CreateX509Failed.
  EXPECT_THROW(CreateX509FromDER(StringRange(der).Sub(0, der.size() - 1)), CreateX509Failed);
  EXPECT_THROW(CreateX509FromDER(TextRange()), CreateX509Failed);
}

TEST_F(X509CertificatesTest, SubjectReadersGiveTheRawValuesOfTheirEntries) {
  X509Ptr site = pki.Certificate("site");
  // Each reader gives the raw text of one subject entry of the site certificate.
  EXPECT_EQ(Text(SubjectCommonNameText(site.get())), "TestSite Site Signer");
  EXPECT_EQ(Text(SubjectOrganizationText(site.get())), "Ostrel Test PKI");
  EXPECT_EQ(Text(SubjectGatherURL(site.get())), "http://sites.example.invalid/cgi-bin/gather.exe?site=TestSite");
  EXPECT_EQ(Text(SubjectSitename(site.get())), "TestSite");
  EXPECT_EQ(Text(SubjectServer(site.get())), "server1.example.invalid");
  EXPECT_EQ(Text(SubjectType(site.get())), "Operator");
  // Prefixes are compared case-sensitively.
  EXPECT_TRUE(SubjectPrefixedValue(X509_get_subject_name(site.get()), LiteralRange("sitename:")).empty());
  // A null certificate yields an empty range rather than a throw.
  EXPECT_TRUE(SubjectGatherURL(nullptr).empty());
  // The site subject has no country entry, so the generic reader returns empty.
  EXPECT_TRUE(SubjectEntryText(X509_get_subject_name(site.get()), NID_countryName).empty());
}

TEST_F(X509CertificatesTest, RolesReadFromTheSubject) {
  const struct {
    const char* name;
    bool administrator;
    bool customServerTLS;
    bool serverSigning;
  } kCases[] = {
      {"site", false, false, false},           {"admin", true, false, false},
      {"admin-lower", false, false, false},    {"root-sha256", true, false, false},
      {"custom-tls", true, true, false},       {"server-signing", true, false, true},
  };
  // Each row names a certificate of the test PKI and the three roles expected from its subject.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    X509Ptr certificate = pki.Certificate(c.name);
    EXPECT_EQ(IsAdministratorType(certificate.get()), c.administrator);
    EXPECT_EQ(IsCustomServerTLSCertificate(certificate.get()), c.customServerTLS);
    EXPECT_EQ(IsServerSigningCertificate(certificate.get()), c.serverSigning);
  }
  // A null certificate counts as administrator, unlike the false or empty results for null
  // elsewhere.
  EXPECT_TRUE(IsAdministratorType(nullptr));
}

TEST_F(X509CertificatesTest, SerialsFingerprintsAndReissues) {
  X509Ptr site = pki.Certificate("site");
  X509Ptr admin = pki.Certificate("admin");
  X509Ptr big = pki.Certificate("big-serial");
  // The site serial fits and reads as 0x1001; the big-serial certificate's does not, which gives
  // -1.
  EXPECT_EQ(SerialNumberValue(site.get()), 0x1001);
  EXPECT_EQ(SerialNumberValue(big.get()), -1);
  // Two separately loaded copies of one certificate share a serial; a null side compares unequal.
  EXPECT_TRUE(SameSerialNumber(site.get(), pki.Certificate("site").get()));
  EXPECT_FALSE(SameSerialNumber(site.get(), admin.get()));
  EXPECT_FALSE(SameSerialNumber(site.get(), nullptr));

  // The reference comes from the openssl command line; after the '=' of its output only hex digits
  // are kept, lower-cased, so the colons drop out.
  const std::string expected =
      RunCommandOutput("openssl x509 -noout -fingerprint -sha1 -in " + ShellQuoted(pki.Path("site.pem")));
  std::string hex;
  for (const char c : expected.substr(expected.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  }
  const OpenSSLHashValue fingerprint = SHA1Fingerprint(site.get());
  // The hash value records SHA-1 as its algorithm alongside the digest.
  EXPECT_EQ(fingerprint.Algorithm(), kNidSHA1);
  EXPECT_EQ(fingerprint.ToHex(), hex);

  // All leaves share one key: the same key alone makes no reissue, the serial must match as well.
  EXPECT_TRUE(SamePublicKey(site.get(), admin.get()));
  EXPECT_FALSE(SamePublicKey(site.get(), pki.Certificate("registrar-sha256").get()));
  EXPECT_FALSE(SamePublicKey(site.get(), nullptr));
  EXPECT_TRUE(SameCertificateOrReissue(site.get(), site.get()));
  EXPECT_FALSE(SameCertificateOrReissue(site.get(), admin.get()));
  // A reissue: same serial and key, another subject apart from the gather address.
  X509Ptr edited = DuplicateX509(site.get());
  X509_NAME* name = X509_NAME_dup(X509_get_subject_name(site.get()));
  // Searching from -1 finds the first commonName; the deleted entry is handed back to the caller
  // and freed here.
  X509_NAME_ENTRY_free(X509_NAME_delete_entry(name, X509_NAME_get_index_by_NID(name, NID_commonName, -1)));
  // X509_set_subject_name stores its own copy, so the local name is freed right after.
  X509_set_subject_name(edited.get(), name);
  X509_NAME_free(name);
  i2d_re_X509_tbs(edited.get(), nullptr);  // drops the cached encoding of the signed part
  unsigned char* der = nullptr;
  // Re-encoding and parsing again yields a freshly parsed certificate carrying the edited subject,
  // while serial and key stay those of the site.
  const int length = i2d_X509(edited.get(), &der);
  X509Ptr reissue = CreateX509FromDER(TextRange(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  // The content differs, yet with serial and key equal it still counts as a reissue.
  EXPECT_NE(X509_cmp(site.get(), reissue.get()), 0);
  EXPECT_TRUE(SameCertificateOrReissue(site.get(), reissue.get()));

  // The signature digest is read per certificate: SHA-256, SHA-1 and SHA-384 variants of the site
  // certificate.
  EXPECT_EQ(GetCertificateSignatureDigestNID(site.get()), kNidSHA256);
  EXPECT_EQ(GetCertificateSignatureDigestNID(pki.Certificate("site-sha1").get()), kNidSHA1);
  EXPECT_EQ(GetCertificateSignatureDigestNID(pki.Certificate("site-sha384").get()), kNidSHA384);
}

TEST_F(X509CertificatesTest, StacksHoldReferencesAndAreReadFromPEMInOrder) {
  const std::string three = pki.Read("three-certificates.pem");
  BioPtr bio = NewMemoryBIO(StringRange(three));
  X509StackPtr stack = ReadX509StackFromPEM(bio.get());
  // PEM blocks are read in file order, three in all.
  ASSERT_EQ(X509StackSize(stack.get()), 3);
  const char* kOrder[] = {"site", "registrar-sha256", "root-sha256"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(kOrder[i]);
    // GetX509At returns an owning pointer, compared with the PKI copy by content.
    X509Ptr at = GetX509At(stack.get(), i);
    EXPECT_EQ(X509_cmp(at.get(), pki.Certificate(kOrder[i]).get()), 0);
  }
  // Indexes past either end throw instead of returning null.
  EXPECT_THROW(GetX509At(stack.get(), 3), InvalidIndexForX509Stack);
  EXPECT_THROW(GetX509At(stack.get(), -1), InvalidIndexForX509Stack);

  // Counting from the end starts at 1: 1 is the last entry (index 2) and 3 the first (index 0).
  EXPECT_EQ(ChainCertificateFromEnd(stack.get(), 1), X509StackValue(stack.get(), 2));
  EXPECT_EQ(ChainCertificateFromEnd(stack.get(), 3), X509StackValue(stack.get(), 0));
  X509StackPtr pair = NewX509Stack();
  PushX509(pair.get(), X509StackValue(stack.get(), 0));
  PushX509(pair.get(), X509StackValue(stack.get(), 1));
  // Asking past the start of a two-entry stack gives null rather than a throw.
  EXPECT_EQ(ChainCertificateFromEnd(pair.get(), 3), nullptr);

  // The issuer of the site certificate within the stack is the registrar at index 1.
  EXPECT_EQ(FindIssuerCertificate(stack.get(), X509StackValue(stack.get(), 0)), X509StackValue(stack.get(), 1));
  // No issuer in the stack and a null stack both throw FindIssuerCertificateFailed.
  EXPECT_THROW(FindIssuerCertificate(pair.get(), pki.Certificate("stranger-leaf").get()), FindIssuerCertificateFailed);
  EXPECT_THROW(FindIssuerCertificate(nullptr, X509StackValue(stack.get(), 0)), FindIssuerCertificateFailed);

  X509Ptr siteAgain = pki.Certificate("site");
  // A separately loaded site certificate, equal by content, is already in pair and is not pushed;
  // the root is new and brings the size to 3.
  EXPECT_FALSE(PushX509IfAbsent(pair.get(), siteAgain.get()));
  EXPECT_TRUE(PushX509IfAbsent(pair.get(), X509StackValue(stack.get(), 2)));
  EXPECT_EQ(X509StackSize(pair.get()), 3);

  // Concatenation keeps duplicates: 3 + 3 gives 6.
  X509StackPtr joined = ConcatX509Stacks(pair.get(), stack.get());
  EXPECT_EQ(X509StackSize(joined.get()), 6);
  X509StackPtr copy = DuplicateX509Stack(stack.get());
  EXPECT_EQ(X509StackSize(copy.get()), 3);
  // Appending a null stack leaves the copy unchanged.
  AppendX509Stack(copy.get(), nullptr);
  EXPECT_EQ(X509StackSize(copy.get()), 3);
  // The stacks hold their own references: releasing the first leaves the copies intact.
  stack.reset();
  EXPECT_EQ(X509_cmp(X509StackValue(copy.get(), 0), siteAgain.get()), 0);

  BioPtr none = NewMemoryBIO(LiteralRange("no certificate here\n"));
  // Text without a PEM certificate makes the stack reader throw, while the single-certificate
  // try-reader on an empty BIO just returns empty.
  EXPECT_THROW(ReadX509StackFromPEM(none.get()), PEMReadX509Failed);
  BioPtr empty = NewMemoryBIO(TextRange());
  EXPECT_FALSE(TryReadX509FromPEM(empty.get()));
}
