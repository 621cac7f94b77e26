/*
 * Checks how a row's signed column is encoded, verified and compared. It covers the serialisers
 * and SHA-256 digest text of attribute values, and the decoding of the count, number and length
 * map that a signature covers. It also covers which signers VerifySecureData accepts, by chain
 * shape, and how SignedRowRecord with VerifySignedRow compares signed digests with the values set
 * on a record. The ServerSigningTest cases install the server's key and certificate before calling
 * Credentials(); a default SigningCredentials stands for a server with none, and signed data is
 * then read without a check. SignedBy signs text in canonical CR LF form, while SignedBinaryBy
 * signs bytes exactly as given.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Database/Interface/ValueEncoding.h"
#include "Shared/Database/Queries/SignedRows.h"
#include "SigningTestSupport.h"
#include "signing/PKCS7Verify.h"
#include "support/LogCapture.h"
#include "text/DataReaders.h"
#include "text/DataStreams.h"

namespace {

std::string Hex(const std::string& bytes) { return HexOf(bytes); }

// The text of the cause that NoAuthorizedSignature carries, or "accepted".
template <class F>
std::string Verdict(F&& f) {
  // Only NoAuthorizedSignature is turned into text; any other exception leaves Verdict and fails
  // the test that called it.
  try {
    f();
    return "accepted";
  } catch (const NoAuthorizedSignature& e) {
    return e.Text().Str();
  }
}

// Attribute names indexed by attribute number, used in failure messages: number 1 reports 'Flags',
// and a number past the last, such as 7, reports 'unknown'.
constexpr const char* kNames[] = {"Name", "Flags", "Site", "Role", "Limit"};

TEST(SignedRowValuesTest, SerialisationsAndDigests) {
  // Needed before the SHA-256 digest text below is computed.
  InitializeOpenSSL(0);
  // An optional int is a presence byte, 01 for absent and 00 for present, followed when present by
  // the value as four little-endian bytes: 5 gives 00 05000000 and -1 gives 00 ffffffff.
  EXPECT_EQ(Hex(SerialiseOptionalInt(std::nullopt)), "01");
  EXPECT_EQ(Hex(SerialiseOptionalInt(5)), "0005000000");
  EXPECT_EQ(Hex(SerialiseOptionalInt(-1)), "00ffffffff");
  // 258 is 0x0102, so the low byte 02 comes first.
  EXPECT_EQ(Hex(SerialiseInt32(258)), "02010000");
  EXPECT_EQ(Hex(SerialiseBool(1)), "01");
  EXPECT_EQ(Hex(SerialiseBool(0)), "00");
  // Each text of the pair is a four-byte little-endian length then its bytes: 'ab' is 02000000
  // 6162, and the empty text is 00000000.
  EXPECT_EQ(Hex(SerialiseTextPair(LiteralRange("ab"), TextRange())), "02000000616200000000");
  // SHA-256 of the single byte 01, lower-case.
  EXPECT_EQ(AttributeDigestText(LiteralRange("\x01")).Str(),
            "4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a");
}

TEST(SignedRowValuesTest, SignedAttributeMapDecoding) {
  // The layout is a four-byte little-endian count, then for each entry a four-byte number and a
  // length-prefixed value. 'value cut short' keeps 14 of the 18 bytes of {1, abcdef}, so only two
  // of its six value bytes remain. A length of 0x7fffffff over two bytes runs out of data, while a
  // length of 0xffffffff fails as an overflow instead.
  const struct {
    const char* name;
    std::string text;
    std::string result;  // "k=v;..." or the failure
  } kCases[] = {
      {"four zero bytes", std::string(4, '\0'), ""},
      {"two entries", SignedText({{3, "c"}, {-2, "minus"}}), "-2=minus;3=c;"},
      {"a later entry of a number wins", SignedText({{1, "old"}, {1, "new"}}), "1=new;"},
      {"an empty value", SignedText({{4, ""}}), "4=;"},
      {"two announced, one there", SignedText({{1, "x"}}).replace(0, 1, "\x02"), "NoMoreData"},
      {"count cut short", std::string(3, '\0'), "NoMoreData"},
      {"value cut short", SignedText({{1, "abcdef"}}).substr(0, 14), "NoMoreData"},
      {"length beyond the data", std::string("\x01\0\0\0\x01\0\0\0\xff\xff\xff\x7f" "ab", 14), "NoMoreData"},
      {"length of all ones", std::string("\x01\0\0\0\x01\0\0\0\xff\xff\xff\xff", 12), "RequiredValueWouldOverflow"},
  };
  // Entries come out ordered by number, so -2 precedes 3; each failure is recorded by the
  // exception's name so that it compares like a result.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string result;
    try {
      ConstDataReader reader(Bytes(c.text));
      for (const auto& [number, value] : ReadSignedAttributeMap(reader))
        result += std::to_string(number) + "=" + value.Str() + ";";
    } catch (const NoMoreData&) {
      result = "NoMoreData";
    } catch (const RequiredValueWouldOverflow&) {
      result = "RequiredValueWouldOverflow";
    }
    EXPECT_EQ(result, c.result);
  }
}

TEST_F(ServerSigningTest, SecureDataAcceptsTheAllowedChainShapes) {
  InstallCredentials();
  const SigningCredentials credentials = Credentials();
  // Two chain depths are accepted: site-action directly under the registrar and root, or
  // server-signing one level below the site. The operator certificate fails as an unexpected
  // signer, the root and registrar at the wrong depth, and a certificate outside the masthead PKI
  // fails X509 verification.
  const struct {
    const char* signer;
    std::string verdict;
  } kCases[] = {
      {"site-action", "accepted"},      // site, registrar, root: a chain of 3
      {"server-signing", "accepted"},   // a server signing certificate below the site: 4
      {"operator-admin", "class NoAuthorizedSignature (class SecurityDataSignatureHasUnexpectedSigner)"},
      {"root-sha256", "class NoAuthorizedSignature (class SecurityDataSignatureHasUnexpectedChainDepth)"},
      {"registrar-action", "class NoAuthorizedSignature (class SecurityDataSignatureHasUnexpectedChainDepth)"},
      {"site-action-stranger", "class NoAuthorizedSignature (class X509VerifyError<20>)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.signer);
    // SignedBy signs the canonical form, so the CR LF here is already canonical and reads back
    // unchanged.
    const std::string message = SignedBy("Secure\r\ncontents", c.signer);
    std::string text;
    const std::string verdict = Verdict([&] { text = VerifySecureData(credentials, Bytes(message)).Str(); });
    // Only a prefix is compared, so any detail after the expected cause text does not matter; the
    // full verdict is printed on failure.
    EXPECT_EQ(verdict.substr(0, c.verdict.size()), c.verdict) << verdict;
    if (verdict == "accepted") {
      EXPECT_EQ(text, "Secure\r\ncontents");
    }
  }

  // Changed after signing: no signature verifies.
  std::string message = SignedBy("Secure contents", "server-signing");
  // Replaces the first six characters, 'Secure', with 'Secret': the signature stays in place but
  // no longer matches the content's digest.
  message.replace(message.find("Secure contents"), 6, "Secret");
  EXPECT_EQ(Verdict([&] { VerifySecureData(credentials, Bytes(message)); }),
            "class NoAuthorizedSignature (digest failure (class PKCS7SignatureVerifyFailed))");
  // Text that is not a signed message at all is refused the same way.
  EXPECT_THROW(VerifySecureData(credentials, LiteralRange("plain text")), NoAuthorizedSignature);
}

TEST_F(ServerSigningTest, WithoutCredentialsSignedDataIsReadUncheckedAndSaysSo) {
  // Captures critical lines so that the warning about missing credentials can be counted at the
  // end.
  LogCapture log({"critical"});
  const SigningCredentials none;
  // Without credentials an empty input reads as empty instead of failing.
  EXPECT_EQ(VerifySecureData(none, TextRange()).Str(), "");
  // Any signer: nothing is authorized.
  const std::string message = SignedBy("Unchecked", "operator-admin");
  EXPECT_EQ(VerifySecureData(none, Bytes(message)).Str(), "Unchecked");

  // Even a signer from an unknown root is read, and the record stays unverified.
  const std::string column = SignedBy(SignedText({{0, "digest"}}), "stranger-root");
  SignedRowRecord record(none, Bytes(column), LiteralRange("User"), LiteralRange("alice"), kNames);
  EXPECT_FALSE(record.IsVerified());
  EXPECT_EQ(record.SignedAttributes().at(0).Str(), "digest");
  // Flags is set to 0 though the column holds no digest for it, and VerifySignedRow still accepts
  // the unverified record.
  SetBoolAttribute(record, 1, 0);
  EXPECT_NO_THROW(VerifySignedRow(record));

  // Without credentials an empty column gives empty maps; with credentials the same column throws,
  // as SignedRowsCompareTheirDigests shows.
  const SignedRowRecord empty(none, TextRange(), LiteralRange("User"), LiteralRange("bob"), kNames);
  EXPECT_TRUE(empty.SignedAttributes().empty());
  EXPECT_TRUE(empty.ComputedAttributes().empty());

  // One line for the whole process, however often it happens.
  int lines = 0;
  // Counts the lines that name missing credentials; the several unverified reads above must not
  // each log one.
  for (const std::string& line : log.Lines()) lines += line.find("no signing credentials") != std::string::npos;
  EXPECT_LE(lines, 1);
}

TEST_F(ServerSigningTest, SignedRowsCompareTheirDigests) {
  InstallCredentials();
  const SigningCredentials credentials = Credentials();
  // Each signed entry is the digest text of a value's serialised form, so a value verifies only
  // when the same serialised value is set under the same number.
  const std::string name = SerialiseTextPair(LiteralRange("alice"), LiteralRange("Alice A."));
  const std::string column = SignedBy(SignedText({{0, AttributeDigestText(Bytes(name)).Str()},
                                                  {1, AttributeDigestText(Bytes(SerialiseBool(1))).Str()},
                                                  {4, AttributeDigestText(Bytes(SerialiseOptionalInt(5))).Str()},
                                                  {9, "not computed by the row"}}),
                                      "server-signing");
  // A fresh record for each case, so values set by one case do not carry into the next.
  const auto row = [&] {
    return SignedRowRecord(credentials, Bytes(column), LiteralRange("User"), LiteralRange("alice"), kNames);
  };
  // Only values set on the record are checked. 'a changed flag' leaves Limit unset without
  // failing, and the unmatched signed entry 9 fails no case. A set value with no signed entry
  // (Site), a number past kNames, and an absent optional where 5 was signed each fail.
  const struct {
    const char* name;
    std::function<void(SignedRowRecord&)> fill;
    std::string failure;  // empty: the row verifies
  } kCases[] = {
      {"every value as signed",
       [](SignedRowRecord& r) {
         SetTextPairAttribute(r, LiteralRange("alice"), LiteralRange("Alice A."), 0);
         SetBoolAttribute(r, 1, 1);
         SetOptionalIntAttribute(r, 5, 4);
       },
       ""},
      {"a changed flag",
       [](SignedRowRecord& r) {
         SetTextPairAttribute(r, LiteralRange("alice"), LiteralRange("Alice A."), 0);
         SetBoolAttribute(r, 0, 1);
       },
       "SignedDataVerificationFailure in data type 'User' object 'alice' attribute 'Flags'"},
      {"an attribute the signature does not list",
       [](SignedRowRecord& r) { SetInt32Attribute(r, 1, 2); },
       "SignedDataVerificationFailure in data type 'User' object 'alice' attribute 'Site'"},
      {"beyond the names", [](SignedRowRecord& r) { SetInt32Attribute(r, 1, 7); },
       "SignedDataVerificationFailure in data type 'User' object 'alice' attribute 'unknown'"},
      {"an absent value where one was signed", [](SignedRowRecord& r) { SetOptionalIntAttribute(r, std::nullopt, 4); },
       "SignedDataVerificationFailure in data type 'User' object 'alice' attribute 'Limit'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SignedRowRecord record = row();
    // With credentials and a server-signing column, the record is already verified when
    // constructed, before any value is set.
    EXPECT_TRUE(record.IsVerified());
    c.fill(record);
    std::string failure;
    try {
      VerifySignedRow(record);
    } catch (const SignedDataVerificationFailure& e) {
      failure = e.Text().Str();
    }
    EXPECT_EQ(failure, c.failure);
  }

  // A column that an operator signed is refused before any comparison.
  const std::string forged = SignedBy(SignedText({}), "operator-admin");
  // The constructor checks the signer, so no record is made.
  EXPECT_THROW(SignedRowRecord(credentials, Bytes(forged), LiteralRange("User"), LiteralRange("x"), kNames),
               NoAuthorizedSignature);
  // With credentials an empty column is no signed row.
  EXPECT_THROW(SignedRowRecord(credentials, TextRange(), LiteralRange("User"), LiteralRange("x"), kNames),
               DebuggableException);
  // A signed text announcing more than it holds.
  const std::string cut = SignedBy(SignedText({{1, "x"}}).replace(0, 1, "\x02"), "server-signing");
  // The signature is valid but the signed text claims two entries and holds one; the constructor
  // decodes it and throws NoMoreData.
  EXPECT_THROW(SignedRowRecord(credentials, Bytes(cut), LiteralRange("User"), LiteralRange("x"), kNames), NoMoreData);
}

// A row's signed text is binary: attribute numbers 10 and 13 and lengths are bytes 10 and 13, and
// values may hold or end in line-break bytes. The server signs it as it is; it must read back byte
// for byte, with and without credentials.
TEST_F(ServerSigningTest, BinarySignedTextsReadBackAsSigned) {
  InstallCredentials();
  const SigningCredentials credentials = Credentials();
  const SigningCredentials none;
  using Entries = std::vector<std::pair<std::int32_t, std::string>>;
  // Entry number 0x0d0a is written little-endian as the bytes 0a 0d 00 00, another line-break pair
  // inside the number itself.
  const struct {
    const char* name;
    Entries entries;
  } kRows[] = {
      {"numbers 10 and 13", {{10, "digest ten"}, {13, "digest thirteen"}}},
      {"line breaks in values", {{13, "\r\n"}, {10, "\n\n\r"}, {0x0d0a, std::string(13, '\n')}}},
      {"ends in a lone CR", {{1, "x"}, {10, "ends in CR\r"}}},
      {"ends in a lone LF", {{13, "\r"}, {2, "ends in LF\n"}}},
  };
  for (const auto& row : kRows) {
    // Each row is read back once with the server's credentials and once with none, and both must
    // give the same bytes.
    for (const SigningCredentials* c : {&credentials, &none}) {
      SCOPED_TRACE(std::string(row.name) + (c == &none ? ", no credentials" : ", credentials"));
      const std::string text = SignedText(row.entries);
      // SignedBinaryBy digests and carries the bytes as they are, so no line break is converted on
      // the way.
      const std::string column = SignedBinaryBy(text, "server-signing");
      EXPECT_EQ(VerifySecureData(*c, Bytes(column)).Str(), text);
      const SignedRowRecord record(*c, Bytes(column), LiteralRange("User"), LiteralRange("alice"), kNames);
      std::map<std::int32_t, std::string> read;
      for (const auto& [number, value] : record.SignedAttributes()) read[number] = value.Str();
      // Comparing as maps ignores entry order; no row repeats a number, so no entry is lost to a
      // later one winning.
      EXPECT_EQ(read, (std::map<std::int32_t, std::string>(row.entries.begin(), row.entries.end())));
    }
  }

  // A good row verifies against its values; the same bytes changed after signing do not.
  const std::string digest = AttributeDigestText(Bytes(SerialiseBool(1))).Str();
  // Both entries hold the digest of true, so attributes 10 and 13 set to 1 verify.
  std::string column = SignedBinaryBy(SignedText({{10, digest}, {13, digest}}), "server-signing");
  SignedRowRecord record(credentials, Bytes(column), LiteralRange("User"), LiteralRange("alice"), kNames);
  SetBoolAttribute(record, 1, 10);
  SetBoolAttribute(record, 1, 13);
  EXPECT_NO_THROW(VerifySignedRow(record));
  // Flips the low bit of the second byte of the first digest in the signed part; the constructor's
  // signature check then fails on the digest.
  column[column.find(digest) + 1] ^= 1;
  EXPECT_EQ(Verdict([&] { SignedRowRecord(credentials, Bytes(column), LiteralRange("User"), LiteralRange("x"), kNames); }),
            "class NoAuthorizedSignature (digest failure (class PKCS7SignatureVerifyFailed))");
}

// Text is signed in canonical form (CR LF line breaks); a message whose line breaks changed on the
// way still verifies and reads as signed.
TEST_F(ServerSigningTest, TextSignedInCanonicalFormReadsAsSigned) {
  InstallCredentials();
  const SigningCredentials credentials = Credentials();
  // SignedBy puts the canonical CR LF form of content into the message, and each case swaps it for
  // another line-break form. 'as written' swaps in the same bytes, the LF case turns each CR LF
  // into LF, and the CR case turns it into a lone CR. Every case must verify and read back as
  // canonical.
  const struct {
    const char* name;
    std::string content;
    std::string storedAs;  // the signed part as the message holds it
  } kCases[] = {
      {"as written", "Secure\ncontents\n", "Secure\r\ncontents\r\n"},
      {"LF line breaks", "Secure\r\ncontents\r\n", "Secure\ncontents\n"},
      {"CR line breaks", "Secure\r\ncontents", "Secure\rcontents"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string message = SignedBy(c.content, "server-signing");
    // The canonical bytes are what SignedBy placed in the message, so find locates the signed
    // part.
    const std::string canonical = CanonicalSignedContent(Bytes(c.content));
    message.replace(message.find(canonical), canonical.size(), c.storedAs);
    EXPECT_EQ(VerifySecureData(credentials, Bytes(message)).Str(), canonical);
  }
}

}  // namespace
