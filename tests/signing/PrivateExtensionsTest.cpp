/*
 * Exercises the private-extension helpers against certificates, CRLs and signer infos from the
 * shared test PKI. It covers identifier registration, integer extensions read from certificates,
 * indirect revocation lists carried inside CRLs, the index that maps those lists to a revocation
 * policy, intended-site attributes, octet-string helpers and ASN.1 time parsing. The fixture
 * initialises OpenSSL once for the suite before any test calls into it, and each test takes fresh
 * certificate references from the TestPKI singleton. Helpers in the anonymous namespace build a
 * certificate with an extra extension, a policy that records which CRL it is asked about, and raw
 * time strings of a chosen type.
 */
#include "signing/PrivateExtensions.h"

#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "signing/OpenSSLError.h"
#include "signing/OpenSSLStartup.h"
#include "signing/X509Certificates.h"
#include "support/TestPKI.h"

namespace {

class PrivateExtensionsTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so every NID lookup and registration below sees
  // an initialised library.
  static void SetUpTestSuite() { InitializeOpenSSL(0); }
  const TestPKI& pki = TestPKI::Instance();
};

// A copy of the certificate with one more INTEGER extension of the NID.
X509Ptr WithIntegerExtension(X509* certificate, int nid, std::int64_t value) {
  // The extension is added to a duplicate, so the caller's certificate keeps its own extension
  // list.
  X509Ptr copy = DuplicateX509(certificate);
  ASN1StringPtr integer(ASN1_INTEGER_new());
  ASN1_INTEGER_set_int64(integer.get(), value);
  unsigned char* der = nullptr;
  // i2d allocates der and returns its byte count; the octet string copies those bytes, which is
  // why der can be freed straight after.
  const int length = i2d_ASN1_INTEGER(integer.get(), &der);
  ASN1StringPtr octets = MakeOctetString(TextRange(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  // The extension is created non-critical; X509_add_ext adds its own copy, so the local one is
  // freed once it is added.
  X509_EXTENSION* extension = X509_EXTENSION_create_by_NID(nullptr, nid, 0, octets.get());
  EXPECT_EQ(X509_add_ext(copy.get(), extension, -1), 1);
  X509_EXTENSION_free(extension);
  i2d_re_X509_tbs(copy.get(), nullptr);  // a later copy encodes the new extension too
  return copy;
}

// Records every CRL it is asked about, in call order. With both fields left null, any real CRL is
// answered false without a throw.
class RecordingPolicy : public IndirectRevocationPolicy {
 public:
  bool IsRevoked(X509*, X509_CRL* carryingCRL) override {
    asked.push_back(carryingCRL);
    // The throw is checked before the acceptance, so a CRL set as both raiseFor and acceptedCRL
    // throws rather than counting as revoked.
    if (carryingCRL == raiseFor) throw std::runtime_error("policy failure");
    return carryingCRL == acceptedCRL;
  }
  std::vector<X509_CRL*> asked;
  X509_CRL* acceptedCRL = nullptr;
  X509_CRL* raiseFor = nullptr;
};

// The text is stored as given, without validation, so malformed times reach ReadASN1Time
// unchanged.
ASN1StringPtr TimeValue(int type, const std::string& text) {
  ASN1StringPtr time(ASN1_STRING_type_new(type));
  ASN1_STRING_set(time.get(), text.data(), static_cast<int>(text.size()));
  return time;
}

}  // namespace

// Two threads race on the first call; equal results show the identifier is registered only once.
TEST_F(PrivateExtensionsTest, IdentifiersAreRegisteredOnceAndFoundByTheirOID) {
  int nids[2] = {0, 0};
  std::thread first([&] { nids[0] = IntendedSiteNID(); });
  std::thread second([&] { nids[1] = IntendedSiteNID(); });
  first.join();
  second.join();
  EXPECT_EQ(nids[0], nids[1]);
  EXPECT_EQ(OBJ_txt2nid("1.3.6.1.4.1.47815.9"), nids[0]);
  EXPECT_EQ(OBJ_ln2nid("QXL Intended Site"), nids[0]);

  const struct {
    const char* oid;
    int (*nid)();
  } kIdentifiers[] = {{"1.3.6.1.4.1.47815.4", &IndirectRevocationListNID},
                      {"1.3.6.1.4.1.47815.5", &ActionAuthorizedNID},
                      {"1.3.6.1.4.1.47815.7", &CRLSupportingCertificatesNID},
                      {"1.3.6.1.4.1.47815.13", &ClientCertificateVersionNID},
                      {"1.3.6.1.4.1.47815.14", &UsedCustomCANID},
                      // Known to OpenSSL under another name: its own NID stands for it.
                      {"1.2.840.113549.1.9.16.2.28", &MultipleSignaturesNID}};
  // Each accessor is called twice to show that a second call returns the same NID, and its dotted
  // OID must resolve to that NID.
  for (const auto& c : kIdentifiers) {
    SCOPED_TRACE(c.oid);
    const int nid = c.nid();
    EXPECT_NE(nid, NID_undef);
    EXPECT_EQ(c.nid(), nid);
    EXPECT_EQ(OBJ_txt2nid(c.oid), nid);
  }
}

TEST_F(PrivateExtensionsTest, IntegerExtensionsReadFromCertificates) {
  X509Ptr site = pki.Certificate("site");
  // Expected values: a version is reported only when it is in range and not negative, and custom
  // CA only when the value is positive. Duplicate extensions, as in the case where site's existing
  // pair is added a second time, read as if both were absent. A value beyond 32 bits reads as 0,
  // and a null certificate gives 0 and false rather than throwing.
  const struct {
    const char* what;
    X509Ptr certificate;
    std::int32_t version;
    bool customCA;
  } kCases[] = {
      {"version 3, custom CA 0", pki.Certificate("site"), 3, false},
      {"version -3", pki.Certificate("version-negative"), 0, false},
      {"custom CA -1", pki.Certificate("custom-ca-minus1"), 0, false},
      {"custom CA 1", pki.Certificate("custom-tls"), 0, true},
      {"custom CA 5", pki.Certificate("custom-ca-5"), 0, true},
      {"no extensions", pki.Certificate("admin"), 0, false},
      {"both extensions twice", WithIntegerExtension(WithIntegerExtension(site.get(), ClientCertificateVersionNID(), 3).get(),
                                                     UsedCustomCANID(), 1),
       0, false},
      {"version beyond 32 bits", WithIntegerExtension(pki.Certificate("admin").get(), ClientCertificateVersionNID(),
                                                      std::int64_t{1} << 40),
       0, false},
      {"no certificate", nullptr, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(GetClientCertificateVersion(c.certificate.get()), c.version);
    EXPECT_EQ(UsesCustomCertificateAuthority(c.certificate.get()), c.customCA);
  }
}

TEST_F(PrivateExtensionsTest, IndirectRevocationListsDecodeAndEncodeAsTheirToBeSignedPart) {
  X509CRLPtr crl = pki.RevocationList("crl.pem");
  int position = 0;
  // position is passed by reference; GetNextIndirectRevocationList below continues from where this
  // call stopped.
  X509CRLPtr list = GetIndirectRevocationList(crl.get(), position);
  ASSERT_TRUE(list);
  EXPECT_EQ(X509_NAME_cmp(X509_CRL_get_issuer(list.get()),
                          X509_get_subject_name(pki.Certificate("registrar-sha384").get())),
            0);
  X509Ptr revoked = pki.Certificate("indirect-revoked");
  EXPECT_TRUE(IsSerialRevokedByList(list.get(), X509_get0_serialNumber(revoked.get())));
  EXPECT_FALSE(IsSerialRevokedByList(list.get(), X509_get0_serialNumber(pki.Certificate("site-sha384").get())));
  // crl.pem carries exactly one indirect list, so asking for a next one yields nothing.
  EXPECT_FALSE(GetNextIndirectRevocationList(crl.get(), position));

  // The extension value produced from the decoded list must equal the stored DER byte for byte,
  // which shows decoding and encoding round-trip.
  X509_EXTENSION* encoded = X509V3_EXT_i2d(IndirectRevocationListExtension(), 0, list.get());
  ASSERT_TRUE(encoded);
  EXPECT_EQ(OctetStringBytes(X509_EXTENSION_get_data(encoded)).Str(), pki.Read("indirect-sha384.der"));
  X509_EXTENSION_free(encoded);

  // An older CRL without the extension yields an empty pointer, while a null CRL is an error that
  // throws.
  EXPECT_FALSE(GetIndirectRevocationList(pki.RevocationList("crl-older.pem").get(), position));
  EXPECT_THROW(GetIndirectRevocationList(nullptr, position), GetQXLIndirectRevocationFailed);
}

TEST_F(PrivateExtensionsTest, TheIndexKeepsThePairsOfEachCRLAndAsksThePolicyInOrder) {
  X509CRLPtr one = pki.RevocationList("crl.pem");
  X509CRLPtr three = pki.RevocationList("crl-three-indirect.pem");
  IndirectRevocationIndex index;
  index.AddIndirectRevocationLists(one.get());
  index.AddIndirectRevocationLists(three.get());
  // crl.pem contributes one list and crl-three-indirect.pem three, giving four entries.
  EXPECT_EQ(index.Size(), 4u);

  X509Ptr revoked = pki.Certificate("indirect-revoked");
  RecordingPolicy refusing;
  // The refusing policy answers false for both CRLs, so the certificate is not revoked, and both
  // CRLs were still asked.
  EXPECT_FALSE(index.IsRevokedIndirectly(revoked.get(), refusing));
  // Both CRLs carry the list of its issuer: the older addition comes first.
  EXPECT_EQ(refusing.asked, (std::vector<X509_CRL*>{one.get(), three.get()}));

  // The policy throws for the first CRL, yet the search goes on and the second CRL's acceptance
  // makes the result true.
  RecordingPolicy acceptingSecond;
  acceptingSecond.acceptedCRL = three.get();
  acceptingSecond.raiseFor = one.get();
  EXPECT_TRUE(index.IsRevokedIndirectly(revoked.get(), acceptingSecond));

  RecordingPolicy untouched;
  untouched.acceptedCRL = one.get();
  // Neither certificate's issuer has an indirect list here, so the policy is never consulted, as
  // the empty record below confirms.
  EXPECT_FALSE(index.IsRevokedIndirectly(pki.Certificate("site").get(), untouched));
  EXPECT_FALSE(index.IsRevokedIndirectly(pki.Certificate("site-sha384").get(), untouched));
  EXPECT_TRUE(untouched.asked.empty());

  // Removing a CRL drops all three of its pairs and leaves the single pair from crl.pem: 4 - 3 =
  // 1.
  index.RemoveIndirectRevocationLists(three.get());
  EXPECT_EQ(index.Size(), 1u);
  RecordingPolicy afterRemoval;
  afterRemoval.acceptedCRL = one.get();
  EXPECT_TRUE(index.IsRevokedIndirectly(revoked.get(), afterRemoval));
  index.ClearIndirectRevocationLists();
  EXPECT_EQ(index.Size(), 0u);
}

// Each case builds a one-entry CRL in memory and varies only the criticality of a known entry
// extension and a known list extension.
TEST_F(PrivateExtensionsTest, ACriticalExtensionOfTheListOrTheEntryStopsTheRevocation) {
  ASN1StringPtr serial(ASN1_INTEGER_new());
  ASN1_INTEGER_set(serial.get(), 0x77);
  const struct {
    const char* what;
    bool entryCritical;
    bool listCritical;
    bool revoked;
  } kCases[] = {{"no critical extension", false, false, true},
                {"critical entry extension", true, false, false},
                {"critical list extension", false, true, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    X509CRLPtr list(X509_CRL_new());
    X509_REVOKED* entry = X509_REVOKED_new();
    X509_REVOKED_set_serialNumber(entry, serial.get());
    ASN1StringPtr when = CurrentASN1Time();
    X509_REVOKED_set_revocationDate(entry, when.get());
    // A null first argument makes OpenSSL allocate a new time. The add1 call stores its own
    // encoding, so the time is freed right after.
    ASN1_GENERALIZEDTIME* invalidity = ASN1_GENERALIZEDTIME_set(nullptr, 0);
    X509_REVOKED_add1_ext_i2d(entry, NID_invalidity_date, invalidity, c.entryCritical ? 1 : 0, 0);
    ASN1_GENERALIZEDTIME_free(invalidity);
    // add0 hands ownership of the entry to the list, so the entry is not freed separately.
    X509_CRL_add0_revoked(list.get(), entry);
    ASN1StringPtr number(ASN1_INTEGER_new());
    ASN1_INTEGER_set(number.get(), 1);
    X509_CRL_add1_ext_i2d(list.get(), NID_crl_number, number.get(), c.listCritical ? 1 : 0, 0);
    // A critical extension on either the list or the entry makes the serial count as not revoked.
    EXPECT_EQ(IsSerialRevokedByList(list.get(), serial.get()), c.revoked);
  }
}

TEST_F(PrivateExtensionsTest, TheIntendedSiteMustMatchExactly) {
  const struct {
    const char* what;
    const char* attribute;  // null: none
    bool required;
    // The comparison is byte-exact: a different case or a longer value both raise
    // IntendedSiteDoesNotMatch. An absent attribute returns false unless it is required, in which
    // case IntendedSiteNotPresent is raised.
    int outcome;            // 1 true, 0 false, 2 does not match, 3 not present
  } kCases[] = {{"same site", "abc", true, 1},
                {"other case", "ABC", false, 2},
                {"longer site", "abcd", false, 2},
                {"absent, not required", nullptr, false, 0},
                {"absent, required", nullptr, true, 3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    PKCS7_SIGNER_INFO* signerInfo = PKCS7_SIGNER_INFO_new();
    if (c.attribute) {
      // The attribute built by MakeIntendedSiteAttribute is only checked to hold one value. The
      // signer info receives its own octet string, whose ownership passes to it through release().
      X509AttributePtr attribute = MakeIntendedSiteAttribute(CStringRange(c.attribute));
      ASSERT_EQ(X509_ATTRIBUTE_count(attribute.get()), 1);
      ASSERT_EQ(PKCS7_add_signed_attribute(signerInfo, IntendedSiteNID(), V_ASN1_OCTET_STRING,
                                           MakeOctetString(CStringRange(c.attribute)).release()),
                1);
    }
    int outcome = -1;
    try {
      outcome = CheckIntendedSite(signerInfo, LiteralRange("abc"), c.required) ? 1 : 0;
    } catch (const IntendedSiteDoesNotMatch&) {
      outcome = 2;
    } catch (const IntendedSiteNotPresent&) {
      outcome = 3;
    }
    EXPECT_EQ(outcome, c.outcome);
    PKCS7_SIGNER_INFO_free(signerInfo);
  }
  // A null signer info fails even when the site is not required.
  EXPECT_THROW(CheckIntendedSite(nullptr, LiteralRange("abc"), false), GetQXLIntendedSiteFailed);
}

TEST_F(PrivateExtensionsTest, OctetStringsHoldCopiesOfTheirBytes) {
  // The embedded NUL makes the length 3, so any handling that stopped at a terminator would lose
  // the last byte.
  std::string bytes("a\0b", 3);
  ASN1StringPtr string = MakeOctetString(StringRange(bytes));
  // Changing the source after creation must not change the octet string, which shows the bytes
  // were copied.
  bytes[0] = 'x';
  EXPECT_EQ(OctetStringBytes(string.get()).Str(), std::string("a\0b", 3));
  ASN1StringPtr copy = DuplicateOctetString(string.get());
  // Overwriting the original leaves the duplicate untouched, so DuplicateOctetString makes a
  // separate copy.
  SetOctetString(string.get(), LiteralRange("changed"));
  EXPECT_EQ(OctetStringBytes(copy.get()).Str(), std::string("a\0b", 3));
  EXPECT_EQ(OctetStringBytes(string.get()).Str(), "changed");
  EXPECT_TRUE(OctetStringBytes(MakeOctetString(TextRange()).get()).empty());
  ASN1StringPtr integer(ASN1_INTEGER_new());
  ASN1_INTEGER_set(integer.get(), -42);
  EXPECT_EQ(IntegerValue(integer.get()), -42);
}

TEST_F(PrivateExtensionsTest, TimesAreReadInTheirTwoFormsOnly) {
  const struct {
    int type;
    const char* text;
    // Only UTCTime and GeneralizedTime with whole seconds and a trailing Z are accepted. A UTCTime
    // two-digit year of 49 reads as 2049 and 50 as 1950. Rejected inputs include a numeric zone
    // offset, fractional seconds, missing seconds, a non-digit, 29 February 2023, month 13 and
    // hour 24.
    int year, month, day, hour, minute, second;  // year 0: invalid
  } kCases[] = {
      {V_ASN1_UTCTIME, "491231235959Z", 2049, 12, 31, 23, 59, 59},
      {V_ASN1_UTCTIME, "500101000000Z", 1950, 1, 1, 0, 0, 0},
      {V_ASN1_GENERALIZEDTIME, "20500101000000Z", 2050, 1, 1, 0, 0, 0},
      {V_ASN1_GENERALIZEDTIME, "20240229120000Z", 2024, 2, 29, 12, 0, 0},
      {V_ASN1_UTCTIME, "500101000000+0000", 0, 0, 0, 0, 0, 0},
      {V_ASN1_GENERALIZEDTIME, "20500101000000.5Z", 0, 0, 0, 0, 0, 0},
      {V_ASN1_UTCTIME, "5001010000Z", 0, 0, 0, 0, 0, 0},
      {V_ASN1_UTCTIME, "50010100000AZ", 0, 0, 0, 0, 0, 0},
      {V_ASN1_GENERALIZEDTIME, "20230229000000Z", 0, 0, 0, 0, 0, 0},
      {V_ASN1_UTCTIME, "501301000000Z", 0, 0, 0, 0, 0, 0},
      {V_ASN1_UTCTIME, "500101240000Z", 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    ASN1StringPtr time = TimeValue(c.type, c.text);
    if (c.year == 0) {
      EXPECT_THROW(ReadASN1Time(time.get()), InvalidASN1_TIME);
      continue;
    }
    const DateTime value = ReadASN1Time(time.get());
    EXPECT_EQ(value.date, Date(c.year, c.month, static_cast<std::uint8_t>(c.day)));
    EXPECT_EQ(value.time, TimeOfDay(c.hour, c.minute, c.second));
    // Accepted forms always carry Z, so the resulting zone offset is zero.
    EXPECT_EQ(value.zone.seconds, 0);
  }
  EXPECT_THROW(ReadASN1Time(nullptr), InvalidASN1_TIME);

  ASN1StringPtr now = CurrentASN1Time();
  const DateTime read = ReadASN1Time(now.get());
  // The current time must read back within five seconds of the system clock, allowing for a slow
  // test run.
  EXPECT_LE(std::abs(read.SecondsBetween(DateTime::NowUtc())), 5);
}
