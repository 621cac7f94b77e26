/*
 * Tests chain verification against stores built from the test PKI: the expected error code for
 * each leaf, issuers found under an equivalent older name, verification through a store made
 * directly with OpenSSL, store duplication, refusal of MD5 signatures and concurrent use of one
 * store. The fixture builds trusted stores and untrusted stacks from certificate names and clears
 * the global equivalence pairs after each test so none leaks into the next. Failures are read back
 * through VerifyCode, which turns a caught verify error into its numeric code.
 */
#include "signing/X509Stores.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "signing/OpenSSLError.h"
#include "signing/OpenSSLStartup.h"
#include "signing/X509Certificates.h"
#include "signing/X509Names.h"
#include "signing/X509VerifyError.h"
#include "support/TestPKI.h"
#include "text/Codecs.h"

namespace {

class X509StoresTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitializeOpenSSL(0); }
  // Clears the pairs set by UseOldNameEquivalence, since they are process-wide.
  void TearDown() override { NameEquivalencePairs::SetCertificateTexts({}); }

  // Trusted store holding the named certificates.
  X509StorePtr StoreOf(const std::vector<std::string>& names) const {
    X509StorePtr store = NewX509Store();
    for (const std::string& name : names) AddCertificateToStore(store.get(), pki.Certificate(name).get());
    return store;
  }
  // Untrusted intermediates, offered to verification but not trusted by themselves.
  X509StackPtr StackOf(const std::vector<std::string>& names) const {
    X509StackPtr stack = NewX509Stack();
    for (const std::string& name : names) PushX509(stack.get(), pki.Certificate(name).get());
    return stack;
  }
  // Declares the registrar's old-name certificate equivalent to its current one, so leaves issued
  // under the old name can reach the current registrar.
  void UseOldNameEquivalence() const {
    NameEquivalencePairs::SetCertificateTexts(
        {{Base64EncodeRange(StringRange(pki.Read("registrar-old-name.der"))),
          Base64EncodeRange(StringRange(pki.Read("registrar-sha256.der")))}});
  }

  const TestPKI& pki = TestPKI::Instance();
};

// The verification code a failure carries; 0 when the chain verified.
int VerifyCode(const std::function<void()>& verify) {
  // Only X509VerifyGenericError is caught; any other exception, such as NoTrustedCertificates,
  // propagates to the test.
  try {
    verify();
    return 0;
  } catch (const X509VerifyGenericError& e) {
    return e.Code();
  }
}

}  // namespace

TEST_F(X509StoresTest, ChainsOfThePKIVerifyAndFailWithTheirCodes) {
  X509StorePtr store = StoreOf({"root-sha256", "root-sha384"});
  X509StackPtr untrusted = StackOf({"registrar-sha256", "registrar-sha1", "registrar-sha384"});
  const struct {
    const char* leaf;
    int code;
  } kCases[] = {
      {"site", 0},
      {"site-sha1", 0},  // SHA-1 signatures of stored content stay verifiable
      {"site-sha384", 0},
      {"expired", X509_V_ERR_CERT_HAS_EXPIRED},
      {"stranger-leaf", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      // Issuer named like the registrar, but signed with another key.
      {"impostor-leaf", X509_V_ERR_AKID_SKID_MISMATCH},
      {"old-name-leaf", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.leaf);
    X509Ptr leaf = pki.Certificate(c.leaf);
    EXPECT_EQ(VerifyCode([&] { VerifyCertificateChain(store.get(), leaf.get(), untrusted.get(), X509_PURPOSE_ANY); }),
              c.code);
  }

  X509Ptr site = pki.Certificate("site");
  // The returned chain runs from the leaf up to the root.
  X509StackPtr chain = VerifyCertificateChain(store.get(), site.get(), untrusted.get(), X509_PURPOSE_ANY);
  ASSERT_EQ(X509StackSize(chain.get()), 3);
  EXPECT_EQ(X509_cmp(X509StackValue(chain.get(), 0), site.get()), 0);
  EXPECT_EQ(X509_cmp(X509StackValue(chain.get(), 1), pki.Certificate("registrar-sha256").get()), 0);
  EXPECT_EQ(X509_cmp(X509StackValue(chain.get(), 2), pki.Certificate("root-sha256").get()), 0);

  // The same failure can also be caught by its code-specific exception type.
  try {
    VerifyCertificateChain(store.get(), pki.Certificate("expired").get(), untrusted.get(), X509_PURPOSE_ANY);
    ADD_FAILURE() << "expired certificate verified";
  } catch (const X509VerifyError<X509_V_ERR_CERT_HAS_EXPIRED>&) {
  }
  // A null store throws NoTrustedCertificates rather than a verify error.
  EXPECT_THROW(VerifyCertificateChain(nullptr, site.get(), untrusted.get(), X509_PURPOSE_ANY), NoTrustedCertificates);
}

TEST_F(X509StoresTest, AnIssuerKnownUnderAnEquivalentNameVerifiesAndTheChainHoldsTheCertificateAsGiven) {
  UseOldNameEquivalence();
  X509StorePtr store = StoreOf({"root-sha256", "registrar-sha256"});
  X509Ptr leaf = pki.Certificate("old-name-leaf");
  // No untrusted stack: the registrar is found in the store under the equivalent name.
  X509StackPtr chain = VerifyCertificateChain(store.get(), leaf.get(), nullptr, X509_PURPOSE_ANY);
  ASSERT_EQ(X509StackSize(chain.get()), 3);
  // The chain holds the very leaf object passed in, compared by pointer, whose issuer still names
  // the old registrar subject.
  EXPECT_EQ(X509StackValue(chain.get(), 0), leaf.get());
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(X509StackValue(chain.get(), 0)),
                          X509_get_subject_name(pki.Certificate("registrar-old-name").get())),
            0);
  EXPECT_EQ(X509_cmp(X509StackValue(chain.get(), 1), pki.Certificate("registrar-sha256").get()), 0);

  // As an untrusted intermediate the registrar is found the same way.
  X509StorePtr roots = StoreOf({"root-sha256"});
  X509StackPtr untrusted = StackOf({"registrar-sha256"});
  EXPECT_EQ(VerifyCode([&] { VerifyCertificateChain(roots.get(), leaf.get(), untrusted.get(), X509_PURPOSE_ANY); }),
            0);

  // The signature still decides: the impostor's name equals the registrar's, its key does not.
  X509StorePtr impostor = StoreOf({"impostor"});
  EXPECT_NE(VerifyCode([&] { VerifyCertificateChain(impostor.get(), leaf.get(), nullptr, X509_PURPOSE_ANY); }), 0);
}

TEST_F(X509StoresTest, AStoreMadeElsewhereIsVerifiedThroughACopyAndLeftAsItWas) {
  UseOldNameEquivalence();
  // A store built with plain X509_STORE_new lacks the equivalent-name checks; verification must
  // still succeed and leave the store's own check_issued callback unchanged.
  X509StorePtr foreign(X509_STORE_new());
  X509_STORE_add_cert(foreign.get(), pki.Certificate("root-sha256").get());
  X509_STORE_add_cert(foreign.get(), pki.Certificate("registrar-sha256").get());
  const auto originalCheck = X509_STORE_get_check_issued(foreign.get());
  EXPECT_FALSE(HasEquivalentNameChecks(foreign.get()));

  X509Ptr leaf = pki.Certificate("old-name-leaf");
  EXPECT_EQ(VerifyCode([&] { VerifyCertificateChain(foreign.get(), leaf.get(), nullptr, X509_PURPOSE_ANY); }), 0);
  EXPECT_EQ(X509_STORE_get_check_issued(foreign.get()), originalCheck);

  // Verifying through the context class likewise leaves the foreign store's callback as it was.
  X509VerifyContext context(foreign.get(), leaf.get(), nullptr);
  context.Verify();
  EXPECT_EQ(X509StackSize(context.Chain().get()), 3);
  EXPECT_EQ(X509_STORE_get_check_issued(foreign.get()), originalCheck);
}

TEST_F(X509StoresTest, StoresAddCertificatesOnceAndCopyTheirContent) {
  X509StorePtr store = NewX509Store();
  // A store from NewX509Store carries the equivalent-name checks from the start.
  EXPECT_TRUE(HasEquivalentNameChecks(store.get()));
  X509Ptr root = pki.Certificate("root-sha256");
  X509Ptr registrar = pki.Certificate("registrar-sha256");
  EXPECT_FALSE(StoreHasCertificate(store.get(), root.get()));
  AddCertificateToStore(store.get(), root.get());
  // Adding an equal certificate a second time is skipped, so the count below is 2: root and
  // registrar.
  AddCertificateToStore(store.get(), pki.Certificate("root-sha256").get());
  AddCertificateToStoreUnchecked(store.get(), registrar.get());
  EXPECT_TRUE(StoreHasCertificate(store.get(), root.get()));
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())), 2);

  // A CRL, a strict flag and ex_data are added so the copy can be checked for each.
  X509CRLPtr crl = pki.RevocationList("crl-older.pem");
  ASSERT_EQ(X509_STORE_add_crl(store.get(), crl.get()), 1);
  X509_VERIFY_PARAM_set_flags(X509_STORE_get0_param(store.get()), X509_V_FLAG_X509_STRICT);
  int appData = 7;
  X509_STORE_set_ex_data(store.get(), 0, &appData);

  X509StorePtr copy = DuplicateX509Store(store.get());
  EXPECT_TRUE(HasEquivalentNameChecks(copy.get()));
  // Three objects: the two certificates and the CRL.
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(copy.get())), 3);
  EXPECT_TRUE(StoreHasCertificate(copy.get(), registrar.get()));
  EXPECT_TRUE(X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(copy.get())) & X509_V_FLAG_X509_STRICT);
  // The copy holds the same ex_data pointer, not a copy of the value behind it.
  EXPECT_EQ(X509_STORE_get_ex_data(copy.get(), 0), &appData);
  EXPECT_EQ(VerifyCode([&] {
              VerifyCertificateChain(copy.get(), pki.Certificate("site").get(), nullptr, X509_PURPOSE_ANY);
            }),
            0);
}

TEST_F(X509StoresTest, ChainsSignedWithMD5AreRefused) {
  // A leaf of the registrar, signed over MD5: OpenSSL itself would accept it.
  X509Ptr leaf = DuplicateX509(pki.Certificate("revoked").get());
  const std::string keyText = pki.Read("registrar-sha256.key");
  BIO* bio = BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size()));
  PrivateKeyPtr key = ReadPrivateKey(bio, TextRange());
  BIO_free(bio);
  ASSERT_GT(X509_sign(leaf.get(), key.get(), EVP_md5()), 0);

  X509StorePtr store = StoreOf({"root-sha256", "registrar-sha256"});
  // The chain is refused with X509_V_ERR_CA_MD_TOO_WEAK.
  EXPECT_EQ(VerifyCode([&] { VerifyCertificateChain(store.get(), leaf.get(), nullptr, X509_PURPOSE_ANY); }),
            X509_V_ERR_CA_MD_TOO_WEAK);
}

TEST_F(X509StoresTest, OneStoreServesVerificationsOnSeveralThreads) {
  UseOldNameEquivalence();
  // Both roots and both registrars, so every leaf below has its full chain in the store.
  X509StorePtr store = StoreOf({"root-sha256", "registrar-sha256", "root-sha384", "registrar-sha384"});
  const std::vector<std::pair<X509Ptr, int>> leaves = [&] {
    std::vector<std::pair<X509Ptr, int>> list;
    list.emplace_back(pki.Certificate("site"), 0);
    list.emplace_back(pki.Certificate("old-name-leaf"), 0);
    list.emplace_back(pki.Certificate("site-sha384"), 0);
    list.emplace_back(pki.Certificate("expired"), X509_V_ERR_CERT_HAS_EXPIRED);
    return list;
  }();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 25; ++round) {
        // (t + round) % 4 rotates the leaves: in round 0 thread 1 takes old-name-leaf while thread
        // 3 takes the expired leaf, so all four run at once.
        const auto& [leaf, code] = leaves[static_cast<std::size_t>((t + round) % 4)];
        if (VerifyCode([&] { VerifyCertificateChain(store.get(), leaf.get(), nullptr, X509_PURPOSE_ANY); }) != code) {
          // An atomic counter, since all four threads report mismatches into it.
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Every one of the 100 verifications must give its leaf's expected code.
  EXPECT_EQ(wrong.load(), 0);
}
