/*
 * Tests the RevocationRegistry and its CRL helpers on lists built by MakeCRL from SignatureTestPKI
 * certificates. The registry keeps one list per signer and lets the newer lastUpdate win. A list's
 * signer must match by name, key identifier and key, found among the candidate stack or the list's
 * own supporting certificates. A listed serial revokes only when the list's signer is the
 * certificate's issuer. Other cases cover critical entry extensions, chain checks, encoding and
 * decoding of supporting certificates, the computers-revoked policy, CRLs carried in PKCS#7 and
 * the action-authorized attribute. Fixture helpers build stacks by name, read serial numbers, and
 * ask the registry with root as the issuer.
 */
#include "signing/RevocationLists.h"

#include <openssl/asn1.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "SignatureTestSupport.h"
#include "signing/OpenSSLError.h"
#include "signing/X509Certificates.h"

namespace {

// The tests only need kJanuary2025 to be earlier than kJune2025.
constexpr std::time_t kJanuary2025 = 1735689600;
constexpr std::time_t kJune2025 = 1748736000;

class RevocationListsTest : public ::testing::Test {
 protected:
  const SignatureTestPKI& pki = SignatureTestPKI::Instance();

  X509StackPtr Stack(const std::vector<std::string>& names) const {
    X509StackPtr stack = NewX509Stack();
    for (const std::string& name : names) PushX509(stack.get(), pki.Certificate(name).get());
    return stack;
  }
  long Serial(const std::string& name) const {
    return ASN1_INTEGER_get(X509_get0_serialNumber(pki.Certificate(name).get()));
  }
  bool Revoked(RevocationRegistry& registry, const std::string& name) const {
    // Always asks with root as the issuer, so only lists signed by root can answer true.
    return registry.IsRevoked(pki.Certificate(name).get(), pki.Certificate("root").get());
  }
};

TEST_F(RevocationListsTest, TheRegistryKeepsOnlyTheNewestListOfOneSigner) {
  // The January list revokes "signer", the June list "revoked": which one is held shows in the answers.
  const struct {
    const char* name;
    bool keyed;
    std::vector<std::time_t> order;
    // In the first case June replaces January, so signer is no longer revoked but revoked is.
    // Adding an older list after a newer one is ignored, and adding an equal list keeps it once.
    // Whether the list carries a key identifier does not change the outcome.
    bool januaryHeld;
  } kCases[] = {
      {"newer after older replaces it", true, {kJanuary2025, kJune2025}, false},
      {"older after newer does nothing", true, {kJune2025, kJanuary2025}, false},
      {"the same list twice is held once", true, {kJanuary2025, kJanuary2025}, true},
      {"lists without key identifier too", false, {kJanuary2025, kJune2025}, false},
      {"and in the other order", false, {kJune2025, kJanuary2025}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RevocationRegistry registry;
    const X509StackPtr candidates = Stack({"root"});
    for (std::time_t when : c.order) {
      const long serial = Serial(when == kJanuary2025 ? "signer" : "revoked");
      const X509CRLPtr crl = MakeCRL({.issuer = "root", .lastUpdate = when, .revokedSerials = {serial}, .authorityKeyId = c.keyed});
      registry.AddCRL(crl.get(), candidates.get());
    }
    // Every ordering leaves exactly one list, because all lists share the root as their signer.
    EXPECT_EQ(registry.Size(), 1u);
    EXPECT_EQ(Revoked(registry, "signer"), c.januaryHeld);
    EXPECT_EQ(Revoked(registry, "revoked"), !c.januaryHeld);
  }
}

TEST_F(RevocationListsTest, ListsOfDifferentSignersAreKeptSideBySide) {
  RevocationRegistry registry;
  const X509StackPtr candidates = Stack({"root", "stranger-root"});
  registry.AddCRL(MakeCRL({.issuer = "root", .lastUpdate = kJanuary2025, .revokedSerials = {Serial("revoked")}}).get(),
                  candidates.get());
  registry.AddCRL(MakeCRL({.issuer = "stranger-root", .lastUpdate = kJune2025, .revokedSerials = {Serial("stranger")}}).get(),
                  candidates.get());
  EXPECT_EQ(registry.Size(), 2u);
  EXPECT_TRUE(Revoked(registry, "revoked"));
  // Each list is consulted only for its own signer, so both revocations hold at the same time.
  EXPECT_TRUE(registry.IsRevoked(pki.Certificate("stranger").get(), pki.Certificate("stranger-root").get()));
  // A list names serial numbers of its own issuer only.
  EXPECT_FALSE(registry.IsRevoked(pki.Certificate("revoked").get(), pki.Certificate("stranger-root").get()));
}

TEST_F(RevocationListsTest, AListWithoutAKnownSignerIsIgnored) {
  RevocationRegistry registry;
  // Signed by the stranger under the root's name: the name matches a candidate, the key does not.
  const X509CRLPtr forged = MakeCRL(
      {.issuer = "stranger-root", .issuerNameFrom = "root", .lastUpdate = kJune2025, .revokedSerials = {Serial("signer")}});
  registry.AddCRL(forged.get(), Stack({"root"}).get());
  // The name matches a candidate but the signature does not verify with that candidate's key, so
  // the list is not stored at all.
  EXPECT_EQ(registry.Size(), 0u);
  EXPECT_FALSE(Revoked(registry, "signer"));
}

TEST_F(RevocationListsTest, ASupportingCertificateOfTheListItselfCanBeItsSigner) {
  RevocationRegistry registry;
  const X509CRLPtr crl = MakeCRL({.issuer = "root",
                                  .lastUpdate = kJune2025,
                                  .revokedSerials = {Serial("revoked")},
                                  .supportingCertificates = {"root"}});
  // With no candidate stack, the signer is found among the certificates embedded in the list's own
  // supporting-certificates extension.
  registry.AddCRL(crl.get(), nullptr);
  EXPECT_EQ(registry.Size(), 1u);
  EXPECT_TRUE(Revoked(registry, "revoked"));
}

TEST_F(RevocationListsTest, AListOfAnotherCANamingTheSameSerialRevokesNothing) {
  // The stranger's list names the serial number of a certificate that the root issued.
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "with key identifier" : "without key identifier");
    const X509CRLPtr crl = MakeCRL(
        {.issuer = "stranger-root", .lastUpdate = kJune2025, .revokedSerials = {Serial("revoked")}, .authorityKeyId = keyed});
    // The listed serial counts only against the issuer that signed the list: with root as issuer
    // it revokes nothing, with stranger-root it does.
    EXPECT_FALSE(CRLRevokesCertificate(crl.get(), pki.Certificate("revoked").get(), pki.Certificate("root").get()));
    EXPECT_TRUE(CRLRevokesCertificate(crl.get(), pki.Certificate("revoked").get(), pki.Certificate("stranger-root").get()));
    RevocationRegistry registry;
    registry.AddCRL(crl.get(), Stack({"root", "stranger-root"}).get());
    ASSERT_EQ(registry.Size(), 1u);
    EXPECT_FALSE(Revoked(registry, "revoked"));
    // The chain asks about revoked with root as issuer, and the stored list belongs to
    // stranger-root, so no revocation is raised.
    EXPECT_NO_THROW(CheckChainRevocation(Stack({"revoked", "root"}).get(), registry));
  }
}

TEST_F(RevocationListsTest, AnEntryWithACriticalExtensionRevokesNothing) {
  const X509CRLPtr crl = MakeCRL(
      {.issuer = "root", .lastUpdate = kJune2025, .revokedSerials = {Serial("revoked")}, .criticalEntryExtension = true});
  EXPECT_FALSE(CRLRevokesCertificate(crl.get(), pki.Certificate("revoked").get(), pki.Certificate("root").get()));
}

TEST_F(RevocationListsTest, CheckChainRevocationRaisesForARevokedMember) {
  RevocationRegistry registry;
  registry.AddCRL(pki.RevocationList("crl").get(), Stack({"root"}).get());
  // Each member is checked against the certificate that follows it in the chain, so revoked with
  // root after it throws.
  EXPECT_THROW(CheckChainRevocation(Stack({"revoked", "root"}).get(), registry), CertificateRevoked);
  EXPECT_NO_THROW(CheckChainRevocation(Stack({"signer", "root"}).get(), registry));
  // A lone certificate has no issuer to ask.
  EXPECT_NO_THROW(CheckChainRevocation(Stack({"revoked"}).get(), registry));
}

TEST_F(RevocationListsTest, IsNewerCRLComparesLastUpdateTimes) {
  const X509CRLPtr january = MakeCRL({.issuer = "root", .lastUpdate = kJanuary2025});
  const X509CRLPtr june = MakeCRL({.issuer = "root", .lastUpdate = kJune2025});
  EXPECT_TRUE(IsNewerCRL(june.get(), january.get()));
  EXPECT_FALSE(IsNewerCRL(january.get(), june.get()));
  // The comparison is strict, so a list is never newer than itself.
  EXPECT_FALSE(IsNewerCRL(june.get(), june.get()));

  // A time with a zone offset is not a form the system reads: such a list counts as older.
  const X509CRLPtr odd = MakeCRL({.issuer = "root", .lastUpdate = kJune2025});
  ASN1_TIME* offsetTime = ASN1_TIME_new();
  ASSERT_EQ(ASN1_STRING_set(offsetTime, "250601000000+0100", -1), 1);
  // The type is set after the bytes so the value is tagged as UTCTime. set1 stores its own copy,
  // so the local time is freed.
  offsetTime->type = V_ASN1_UTCTIME;
  X509_CRL_set1_lastUpdate(odd.get(), offsetTime);
  ASN1_TIME_free(offsetTime);
  // The unreadable offset time makes odd count as older in both directions of the comparison.
  EXPECT_TRUE(IsNewerCRL(january.get(), odd.get()));
  EXPECT_FALSE(IsNewerCRL(odd.get(), january.get()));
}

TEST_F(RevocationListsTest, SupportingCertificatesAreReadFromTheirExtension) {
  const struct {
    const char* name;
    std::vector<std::string> certificates;
    int extensionCount;
    // A missing extension gives a null stack and two certificates give two. A duplicated extension
    // also gives null, as if none were present.
    int expected;  // -1: none
  } kCases[] = {
      {"no extension", {}, 1, -1},
      {"two certificates", {"root", "signer"}, 1, 2},
      {"the extension twice", {"root"}, 2, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const X509CRLPtr crl = MakeCRL({.issuer = "root",
                                    .lastUpdate = kJune2025,
                                    .supportingCertificates = c.certificates,
                                    .supportingExtensionCount = c.extensionCount});
    const X509StackPtr found = GetCRLSupportingCertificates(crl.get());
    EXPECT_EQ(found ? X509StackSize(found.get()) : -1, c.expected);
  }
  // A null CRL is an error, unlike a CRL without the extension.
  EXPECT_THROW(GetCRLSupportingCertificates(nullptr), GetCRLSupportingCertificatesFailed);
}

TEST_F(RevocationListsTest, SupportingCertificatesEncodeAsTheyDecode) {
  const X509StackPtr certificates = Stack({"signer", "root"});
  // The stack here is in the opposite order to the one MakeCRL receives below, yet the encoded
  // bytes must match the extension value exactly.
  const std::vector<unsigned char> der = EncodeCRLSupportingCertificates(certificates.get());
  ASSERT_FALSE(der.empty());
  EXPECT_EQ(der[0], 0xA1);
  const X509CRLPtr crl = MakeCRL({.issuer = "root", .lastUpdate = kJune2025, .supportingCertificates = {"root", "signer"}});
  // get_ext_by_NID returns -1 when the extension is absent; the test relies on MakeCRL having
  // added it.
  const X509_EXTENSION* extension = X509_CRL_get_ext(crl.get(), X509_CRL_get_ext_by_NID(crl.get(), CRLSupportingCertificatesNID(), -1));
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(extension));
  EXPECT_EQ(std::vector<unsigned char>(ASN1_STRING_get0_data(value), ASN1_STRING_get0_data(value) + ASN1_STRING_length(value)),
            der);
}

TEST_F(RevocationListsTest, FindCRLSignerNeedsNameKeyIdentifierAndKey) {
  const X509CRLPtr crl = MakeCRL({.issuer = "root", .lastUpdate = kJune2025});
  const X509StackPtr certificates = Stack({"stranger-root", "signer", "root"});
  // The first two candidates fail on name or key, and the exact stack element at index 2 is
  // returned, not a copy.
  EXPECT_EQ(FindCRLSigner(crl.get(), certificates.get()), X509StackValue(certificates.get(), 2));
  const X509CRLPtr forged = MakeCRL({.issuer = "stranger-root", .issuerNameFrom = "root", .lastUpdate = kJune2025});
  // Name alone is not enough: a list signed by another key finds no signer.
  EXPECT_EQ(FindCRLSigner(forged.get(), certificates.get()), nullptr);
}

TEST_F(RevocationListsTest, ComputersRevokedPolicyNeedsSupportingCertificates) {
  const X509CRLPtr crl = MakeCRL({.issuer = "root", .lastUpdate = kJune2025});
  RevocationRegistry registry;
  X509StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), pki.Certificate("root").get());
  ComputersRevokedPolicy policy(store.get(), registry);
  // Without supporting certificates the list's signer cannot be established, so the policy answers
  // false.
  EXPECT_FALSE(policy.IsRevoked(pki.Certificate("signer").get(), crl.get()));

  const X509CRLPtr supported = MakeCRL({.issuer = "root", .lastUpdate = kJune2025, .supportingCertificates = {"root"}});
  // root is embedded in the list and trusted by the store, so this list makes the policy answer
  // true.
  EXPECT_TRUE(policy.IsRevoked(pki.Certificate("signer").get(), supported.get()));
  // A list whose signer the store does not trust carries no weight.
  const X509CRLPtr foreign =
      MakeCRL({.issuer = "stranger-root", .lastUpdate = kJune2025, .supportingCertificates = {"stranger-root"}});
  // A list whose embedded signer chains to nothing in the store makes the policy throw instead of
  // returning false.
  EXPECT_ANY_THROW(policy.IsRevoked(pki.Certificate("signer").get(), foreign.get()));
}

TEST_F(RevocationListsTest, AddCRLsOfPKCS7NeedsSignedData) {
  RevocationRegistry registry;
  PKCS7Ptr data(PKCS7_new());
  PKCS7_set_type(data.get(), NID_pkcs7_data);
  // Only signed-data is accepted; a plain data object throws WrongPKCS7Type before the registry is
  // touched.
  EXPECT_THROW(AddCRLsOfPKCS7(data.get(), nullptr, registry), WrongPKCS7Type);

  const PKCS7Ptr signedData = SignDetached("text", {{"signer", "sha256"}}, {.crls = {"crl"}});
  // The signature carries one CRL signed by root, so exactly one list ends up in the registry.
  AddCRLsOfPKCS7(signedData.get(), Stack({"root"}).get(), registry);
  EXPECT_EQ(registry.Size(), 1u);
}

TEST_F(RevocationListsTest, RequireActionAuthorizedReadsTheBooleanAttribute) {
  enum class Value { True, False, Absent, Octets };
  const struct {
    const char* name;
    Value value;
    bool required;
    bool authorized;
  } kCases[] = {
      {"true", Value::True, true, true},           {"false", Value::False, false, false},
      {"absent, optional", Value::Absent, false, true}, {"absent, required", Value::Absent, true, false},
      {"another type, optional", Value::Octets, false, true}, {"another type, required", Value::Octets, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<PKCS7_SIGNER_INFO, decltype(&PKCS7_SIGNER_INFO_free)> info(PKCS7_SIGNER_INFO_new(),
                                                                               &PKCS7_SIGNER_INFO_free);
    if (c.value == Value::True || c.value == Value::False) {
      // For a boolean the pointer's nullness carries the value: non-null is true and null is
      // false.
      PKCS7_add_signed_attribute(info.get(), ActionAuthorizedNID(), V_ASN1_BOOLEAN,
                                 c.value == Value::True ? reinterpret_cast<void*>(1) : nullptr);
    } else if (c.value == Value::Octets) {
      ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(octets, reinterpret_cast<const unsigned char*>("\xff"), 1);
      // The signer info takes ownership of octets, which is freed along with it.
      PKCS7_add_signed_attribute(info.get(), ActionAuthorizedNID(), V_ASN1_OCTET_STRING, octets);
    }
    if (c.authorized) {
      EXPECT_NO_THROW(RequireActionAuthorized(info.get(), c.required));
    } else {
      EXPECT_THROW(RequireActionAuthorized(info.get(), c.required), ActionAuthorizationDenied);
    }
  }
  // A null signer info throws even when authorization is optional.
  EXPECT_THROW(RequireActionAuthorized(nullptr, false), GetQXLActionAuthorizationFailed);
}

}  // namespace
