/*
 * Tests the name helpers: case-folded text comparison, ordering of X509 names with settings
 * entries skipped, which name entries are ignored, and the process-wide equivalence pairs that
 * make two subject names compare equal. Names are built entry by entry with exactly chosen ASN.1
 * string types, because the comparison rules differ by the type of each value. Every comparison
 * runs in both directions, checking that the sign flips.
 */
#include "signing/X509Names.h"

#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "signing/OpenSSLStartup.h"
#include "support/TestPKI.h"
#include "text/Codecs.h"

namespace {

// Deleter so names built with X509_NAME_new are released by unique_ptr.
struct NameFree {
  void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;

// One entry to add; sameSetAsPrevious joins it to the previous entry's RDN, giving a multi-valued
// RDN.
struct Entry {
  int nid;
  int type;  // V_ASN1_PRINTABLESTRING, V_ASN1_IA5STRING, V_ASN1_UTF8STRING
  std::string value;
  // Defaults to a new RDN for each entry.
  bool sameSetAsPrevious = false;
};

// A name with exactly the given types, which OpenSSL's text interfaces would choose for themselves.
NamePtr MakeName(const std::vector<Entry>& entries) {
  NamePtr name(X509_NAME_new());
  for (const Entry& e : entries) {
    // Creating by NID with an explicit type keeps that type instead of letting OpenSSL choose one.
    X509_NAME_ENTRY* entry = X509_NAME_ENTRY_create_by_NID(
        nullptr, e.nid, e.type, reinterpret_cast<const unsigned char*>(e.value.data()), static_cast<int>(e.value.size()));
    EXPECT_TRUE(entry);
    // Location -1 appends; set -1 joins the last RDN and set 0 starts a new one. The name keeps
    // its own copy, so the local entry is freed next.
    EXPECT_EQ(X509_NAME_add_entry(name.get(), entry, -1, e.sameSetAsPrevious ? -1 : 0), 1);
    X509_NAME_ENTRY_free(entry);
  }
  return name;
}

// Short aliases keep each case table row on one line.
constexpr int P = V_ASN1_PRINTABLESTRING;
constexpr int I = V_ASN1_IA5STRING;
constexpr int U = V_ASN1_UTF8STRING;

// Reduces a comparison result to -1, 0 or 1 so only its sign is checked.
int Sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

}  // namespace

TEST(X509NamesTest, CaseFoldedTextIgnoresCaseOuterBlanksAndInnerRunLengths) {
  const struct {
    const char* left;
    const char* right;
    int sign;
  } kCases[] = {
      {"Action Site", "action site", 0},
      {"  Action   Site\t", "Action Site", 0},
      {"Action Site", "Action  Site", 0},
      {"ActionSite", "Action Site", 1},  // a blank on one side only still counts: 's' > ' '
      {"abc", "abd", -1},
      {"abc", "ab", 1},
      {"", "", 0},
      {"", "a", -1},
      {"a ", "a", 0},
  };
  // Each pair is also compared the other way round, expecting the opposite sign.
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.left) + " | " + c.right);
    EXPECT_EQ(Sign(CompareCaseFoldedText(CStringRange(c.left), CStringRange(c.right))), c.sign);
    EXPECT_EQ(Sign(CompareCaseFoldedText(CStringRange(c.right), CStringRange(c.left))), -c.sign);
  }
}

TEST(X509NamesTest, NamesCompareFromTheLastEntryWithSettingsEntriesIgnored) {
  const Entry o{NID_organizationName, P, "Morvex Test"};
  const Entry cn{NID_commonName, P, "Registrar"};
  const struct {
    const char* what;
    std::vector<Entry> a;
    std::vector<Entry> b;
    bool equal;
  } kCases[] = {
      {"same entries", {o, cn}, {o, cn}, true},
      {"trailing CustomActions entry", {o, cn, {NID_name, P, "CustomActions:abc"}}, {o, cn}, true},
      {"trailing CustomRetrievedProperties entry", {o, cn}, {o, cn, {NID_name, P, "CustomRetrievedProperties:1"}}, true},
      {"empty PrintableString value", {o, cn, {NID_name, P, ""}}, {o, cn}, true},
      {"settings prefix in UTF8String is no settings entry", {o, cn, {NID_name, U, "CustomActions:abc"}}, {o, cn}, false},
      // Met only when the walk reaches it: at the front of the longer name it still counts.
      {"leading CustomActions entry", {{NID_name, P, "CustomActions:abc"}, o, cn}, {o, cn}, false},
      {"case and inner blanks of PrintableString", {o, {NID_commonName, P, "REGISTRAR  one"}},
       {o, {NID_commonName, P, "registrar one"}}, true},
      {"other order of the entries", {cn, o}, {o, cn}, false},
      {"UTF8String compares byte for byte", {{NID_commonName, U, "Registrar"}}, {{NID_commonName, U, "registrar"}}, false},
      {"emailAddress ignores case", {o, {NID_pkcs9_emailAddress, I, "Admin@Example.Invalid"}},
       {o, {NID_pkcs9_emailAddress, I, "admin@example.invalid"}}, true},
      {"other IA5String byte for byte", {o, {NID_domainComponent, I, "Example"}}, {o, {NID_domainComponent, I, "example"}},
       false},
      {"value types differ", {{NID_commonName, P, "Registrar"}}, {{NID_commonName, U, "Registrar"}}, false},
      {"attribute types differ", {{NID_commonName, P, "x"}}, {{NID_organizationName, P, "x"}}, false},
      {"multi-valued RDN differs from two RDNs", {o, {NID_commonName, P, "Registrar", true}}, {o, cn}, false},
  };
  // Each case builds both names fresh and compares them in both directions.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    NamePtr a = MakeName(c.a);
    NamePtr b = MakeName(c.b);
    const int ab = CompareX509Names(a.get(), b.get());
    const int ba = CompareX509Names(b.get(), a.get());
    EXPECT_EQ(ab == 0, c.equal);
    // Order must be antisymmetric, so unequal names also give opposite signs.
    EXPECT_EQ(Sign(ab), -Sign(ba));
  }
}

// Values are ignored when, as far as they go, they match the start of a settings prefix: "Custom"
// and the empty value do, "CustomActionsX" does not, and only PrintableString values qualify.
TEST(X509NamesTest, IgnoredEntriesArePrintableStringsStartingLikeASettingsPrefix) {
  const struct {
    int type;
    const char* value;
    bool ignored;
  } kCases[] = {{P, "CustomActions:run", true},  {P, "CustomRetrievedProperties:", true},
                {P, "Custom", true},             {P, "", true},
                {P, "CustomActionsX", false},    {P, "Registrar", false},
                {U, "CustomActions:run", false}, {I, "CustomActions:run", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    NamePtr name = MakeName({{NID_name, c.type, c.value}});
    EXPECT_EQ(IsIgnoredNameEntry(X509_NAME_get_entry(name.get(), 0)), c.ignored);
  }
}

// Equivalence pairs are global state set from Base64 DER texts; the test resets them at the end so
// later tests start with none.
TEST(X509NamesTest, EquivalencePairsMakeTheSubjectNamesOfAPairEqual) {
  InitializeOpenSSL(0);
  const TestPKI& pki = TestPKI::Instance();
  X509Ptr current = pki.Certificate("registrar-sha256");
  X509Ptr old = pki.Certificate("registrar-old-name");
  X509Ptr other = pki.Certificate("registrar-sha384");
  const X509_NAME* currentName = X509_get_subject_name(current.get());
  const X509_NAME* oldName = X509_get_subject_name(old.get());
  const X509_NAME* otherName = X509_get_subject_name(other.get());

  // With no pairs the old and current registrar names differ.
  NameEquivalencePairs::SetCertificateTexts({});
  EXPECT_NE(CompareX509NamesWithEquivalents(currentName, oldName), 0);

  // One pair: the registrar's old-name certificate beside its current one.
  NameEquivalencePairs::SetCertificateTexts(
      {{Base64EncodeRange(StringRange(pki.Read("registrar-old-name.der"))),
        Base64EncodeRange(StringRange(pki.Read("registrar-sha256.der")))}});
  EXPECT_EQ(NameEquivalencePairs::Instance()->Size(), 1u);
  // The pair works in both directions, and a name still equals itself.
  EXPECT_EQ(CompareX509NamesWithEquivalents(currentName, oldName), 0);
  EXPECT_EQ(CompareX509NamesWithEquivalents(oldName, currentName), 0);
  EXPECT_EQ(CompareX509NamesWithEquivalents(oldName, oldName), 0);
  // A name outside the pair still differs.
  EXPECT_NE(CompareX509NamesWithEquivalents(otherName, oldName), 0);

  // The setter takes invalid texts, but Instance() then throws, so the failure shows on first use.
  NameEquivalencePairs::SetCertificateTexts({{"not a certificate", "neither"}});
  EXPECT_ANY_THROW(NameEquivalencePairs::Instance());
  NameEquivalencePairs::SetCertificateTexts({});
}
