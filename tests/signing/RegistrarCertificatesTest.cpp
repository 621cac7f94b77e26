/*
 * Tests how built-in registrar and root certificates are recognised. They are installed before
 * each test from the test PKI's DER files through SetBuiltInCertificate and cleared afterwards by
 * setting each role to an empty range. The SetUp/TearDown pair keeps this process-wide state from
 * leaking between tests, and one test calls TearDown itself to see behaviour with nothing
 * deployed. The cases cover matching by equality and by issuance, choosing a registrar generation
 * from the signature algorithm, the position of the registrar in a chain, how roots are handed
 * out, and snapshots of the global trusted-provider list.
 */
#include "signing/RegistrarCertificates.h"

#include <gtest/gtest.h>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "signing/OpenSSLError.h"
#include "signing/OpenSSLStartup.h"
#include "signing/X509Certificates.h"
#include "support/TestPKI.h"

namespace {

class RegistrarCertificatesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitializeOpenSSL(0); }
  void SetUp() override {
    // All five roles are installed before each test, so every case starts from the same full
    // deployment.
    SetBuiltInCertificate(BuiltInCertificateRole::SHA1Registrar, StringRange(pki.Read("registrar-sha1.der")));
    SetBuiltInCertificate(BuiltInCertificateRole::SHA256Registrar, StringRange(pki.Read("registrar-sha256.der")));
    SetBuiltInCertificate(BuiltInCertificateRole::SHA384Registrar, StringRange(pki.Read("registrar-sha384.der")));
    SetBuiltInCertificate(BuiltInCertificateRole::SHA256Root, StringRange(pki.Read("root-sha256.der")));
    SetBuiltInCertificate(BuiltInCertificateRole::SHA384Root, StringRange(pki.Read("root-sha384.der")));
  }
  void TearDown() override {
    for (const auto role : {BuiltInCertificateRole::SHA1Registrar, BuiltInCertificateRole::SHA256Registrar,
                            BuiltInCertificateRole::SHA384Registrar, BuiltInCertificateRole::SHA256Root,
                            BuiltInCertificateRole::SHA384Root}) {
      // An empty range removes the role, and the getters then return nothing, as the roots test
      // shows.
      SetBuiltInCertificate(role, TextRange());
    }
  }
  const TestPKI& pki = TestPKI::Instance();
};

}  // namespace

TEST_F(RegistrarCertificatesTest, RegistrarsAreRecognisedByEqualityAndByIssuing) {
  const struct {
    // A registrar matches only its own role, never another generation's, and leaves issued by the
    // SHA-256 or SHA-384 registrar count as issued by a built-in registrar.
    const char* name;
    bool sha1, sha256, sha384, issuedByRegistrar;
  } kCases[] = {
      {"registrar-sha1", true, false, false, false},  {"registrar-sha256", false, true, false, false},
      {"registrar-sha384", false, false, true, false}, {"site", false, false, false, true},
      {"site-sha384", false, false, false, true},
      {"site-sha1", false, false, false, false},  // the SHA-1 generation is not consulted
      {"stranger-leaf", false, false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    X509Ptr certificate = pki.Certificate(c.name);
    EXPECT_EQ(IsSHA1Registrar(certificate.get()), c.sha1);
    EXPECT_EQ(IsSHA256Registrar(certificate.get()), c.sha256);
    EXPECT_EQ(IsSHA384Registrar(certificate.get()), c.sha384);
    EXPECT_EQ(IsIssuedByBuiltInRegistrar(certificate.get()), c.issuedByRegistrar);
  }
  X509Ptr registrar = GetSHA384Registrar();
  EXPECT_TRUE(IsSHA384Registrar(registrar.get()));
  // A null certificate is answered false, not treated as an error.
  EXPECT_FALSE(IsSHA256Registrar(nullptr));
}

TEST_F(RegistrarCertificatesTest, TheSignatureDigestChoosesTheRegistrarGeneration) {
  const struct {
    const char* name;
    int signatureNid;
    bool issued;
  } kCases[] = {
      {"site-sha1", NID_sha1WithRSAEncryption, true},
      {"site-sha1", NID_sha1WithRSA, true},
      {"site-sha1", NID_ecdsa_with_SHA1, true},
      // MD5 signatures are refused: the SHA-1 registrar is not asked.
      {"site-sha1", NID_md5WithRSAEncryption, false},
      {"site", NID_sha256WithRSAEncryption, true},
      {"site", NID_sha384WithRSAEncryption, false},
      {"site-sha384", NID_sha384WithRSAEncryption, true},
      {"site", NID_ecdsa_with_SHA256, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " " + OBJ_nid2sn(c.signatureNid));
    EXPECT_EQ(IsIssuedByBuiltInRegistrarForDigest(pki.Certificate(c.name).get(), c.signatureNid), c.issued);
  }
}

TEST_F(RegistrarCertificatesTest, ChainsHaveTheRegistrarOfTheirGenerationSecondFromTheEnd) {
  // Builds a stack in the order given, so the last name is the chain's end and the second-to-last
  // is the slot checked for a registrar.
  auto chainOf = [&](std::vector<std::string> names) {
    X509StackPtr chain = NewX509Stack();
    for (const auto& name : names) PushX509(chain.get(), pki.Certificate(name).get());
    return chain;
  };
  X509StackPtr sha256 = chainOf({"site", "registrar-sha256", "root-sha256"});
  X509StackPtr sha1 = chainOf({"site-sha1", "registrar-sha1", "root-sha256"});
  X509StackPtr shortChain = chainOf({"registrar-sha256"});
  // The single-certificate chain has no second-from-end member, so only the three-certificate
  // chain can satisfy the check.
  const std::vector<stack_st_X509*> chains{shortChain.get(), sha256.get()};
  // With these chains, 672 finds a registrar while 673 and 64 do not, and 64 is satisfied only by
  // the chain built from the SHA-1 generation.
  EXPECT_TRUE(ChainHasBuiltInRegistrar(chains, 672));
  EXPECT_FALSE(ChainHasBuiltInRegistrar(chains, 673));
  EXPECT_FALSE(ChainHasBuiltInRegistrar(chains, 64));
  EXPECT_TRUE(ChainHasBuiltInRegistrar({sha1.get()}, 64));
  EXPECT_FALSE(ChainHasBuiltInRegistrar({sha256.get()}, 674));
}

TEST_F(RegistrarCertificatesTest, RootsAreHandedOutAsNewReferencesAndNothingWithoutTheDeployment) {
  X509Ptr root = GetSHA256RootCertificate();
  X509Ptr again = GetSHA256RootCertificate();
  ASSERT_TRUE(root);
  // Both calls return the same underlying certificate, each as its own reference.
  EXPECT_EQ(root.get(), again.get());
  EXPECT_EQ(X509_cmp(root.get(), pki.Certificate("root-sha256").get()), 0);
  EXPECT_EQ(X509_cmp(GetSHA384RootCertificate().get(), pki.Certificate("root-sha384").get()), 0);

  // Clears every role in the middle of the test, so the lines below see a system with nothing
  // deployed.
  TearDown();
  EXPECT_FALSE(GetSHA256RootCertificate());
  EXPECT_FALSE(GetSHA384Registrar());
  EXPECT_FALSE(IsIssuedByBuiltInRegistrar(pki.Certificate("site").get()));
  // The reference taken before outlives the removal.
  EXPECT_EQ(X509_cmp(root.get(), pki.Certificate("root-sha256").get()), 0);
  // Bytes that do not parse as a certificate throw CreateX509Failed instead of clearing or keeping
  // the role.
  EXPECT_THROW(SetBuiltInCertificate(BuiltInCertificateRole::SHA256Root, LiteralRange("junk")), CreateX509Failed);
}

TEST_F(RegistrarCertificatesTest, ProvidersAreReadAsASnapshot) {
  struct FixedProvider : TrustedCertificateProvider {
    explicit FixedProvider(X509Ptr c) : certificate(std::move(c)) {}
    // Returns a fresh duplicate on each call, so callers never share the stored certificate.
    X509Ptr Certificate() const override { return DuplicateX509(certificate.get()); }
    X509Ptr certificate;
  };
  // The provider list is global, so it is emptied first to give the snapshot a known size of one.
  TrustedCertificateProviders::Clear();
  TrustedCertificateProviders::Add(std::make_shared<FixedProvider>(pki.Certificate("root-sha256")));
  const TrustedCertificateProviders::List snapshot = TrustedCertificateProviders::Snapshot();
  // Clearing after the snapshot leaves the snapshot intact, which shows it holds its own copy of
  // the list.
  TrustedCertificateProviders::Clear();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(X509_cmp(snapshot[0]->Certificate().get(), pki.Certificate("root-sha256").get()), 0);
  EXPECT_TRUE(TrustedCertificateProviders::Snapshot().empty());
}
