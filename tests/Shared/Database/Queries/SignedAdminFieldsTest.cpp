/*
 * Checks admin-field signing: exactly two field names, with exact letter case, count as signed
 * fields; with server credentials a signed write stores a multipart/signed message that every
 * reader unwraps after verifying it; verified reads refuse a changed, wrongly signed or unsigned
 * value, and the read of all fields drops it with a critical log line; without a key file the
 * value is stored and read as given; and a signing failure leaves the old value in place. The
 * tests use the ServerSigningTest fixture and compare against the raw stored text that Stored
 * returns.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Database/Queries/SignedAdminFields.h"
#include "Shared/Database/Queries/SignedRows.h"
#include "SigningTestSupport.h"
#include "support/LogCapture.h"

namespace {

std::string Stored(ServerDatabase& server, DatabaseConnection& db, const char* name) {
  static_cast<void>(server);
  // The false flag skips verification, so the stored text comes back exactly as written.
  return ReadAdminField(db, CStringRange(name), false).Str();
}

TEST(SignedAdminFieldNameTest, OnlyTheTwoNamesExactly) {
  const struct {
    const char* name;
    bool isSigned;
  } kCases[] = {{"DisableLocalOperators", true}, {"TokenHMACKey", true}, {"tokenhmackey", false},
                {"TokenHMACKey ", false},         {"Masthead", false},    {"", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSignedAdminField(CStringRange(c.name)), c.isSigned);
  }
}

TEST_F(ServerSigningTest, SignedFieldWrittenAndReadBack) {
  DatabaseConnection& db = *connection_;
  InstallCredentials();
  WriteAdminField(db, LiteralRange("TokenHMACKey"), LiteralRange("hmac-key-value"), true);
  const std::string stored = Stored(server_, db, "TokenHMACKey");
  // The stored text is the signed MIME message, not the value itself.
  EXPECT_NE(stored.find("multipart/signed"), std::string::npos);
  EXPECT_EQ(ReadAdminField(db, LiteralRange("TokenHMACKey"), true).Str(), "hmac-key-value");
  EXPECT_EQ(FindAdminFieldByNumber(db, 70, true).Value().Str(), "hmac-key-value");
  // Checking the raw stored bytes verifies them and gives back the unwrapped value.
  const CheckedAdminField checked = CheckSignedAdminField(db, LiteralRange("TokenHMACKey"), Bytes(stored));
  EXPECT_TRUE(checked.verified);
  EXPECT_EQ(checked.contents.Str(), "hmac-key-value");
  EXPECT_EQ(ReadAllAdminFields(db).at(AutoUString<UTF8>(LiteralRange("TokenHMACKey"))).Str(), "hmac-key-value");

  // Another letter case is no signed field: stored as given.
  WriteAdminField(db, LiteralRange("tokenhmackey"), LiteralRange("plain"), true);
  EXPECT_EQ(Stored(server_, db, "tokenhmackey"), "plain");
  // Nor is a field written without the sign flag.
  WriteAdminField(db, LiteralRange("DisableLocalOperators"), LiteralRange("1"), false);
  EXPECT_EQ(Stored(server_, db, "DisableLocalOperators"), "1");
}

TEST_F(ServerSigningTest, TamperedOrForeignSignedFieldsAreRefused) {
  DatabaseConnection& db = *connection_;
  InstallCredentials();
  WriteAdminField(db, LiteralRange("DisableLocalOperators"), LiteralRange("1"), true);
  std::string tampered = Stored(server_, db, "DisableLocalOperators");
  // The signed part is the one line "1" after the first boundary.
  const std::size_t body = tampered.find("\n1\r\n");
  ASSERT_NE(body, std::string::npos);
  tampered[body + 1] = '0';
  const struct {
    const char* name;
    std::string stored;
    std::string reason;
  } kCases[] = {
      {"changed after signing", tampered, "class NoAuthorizedSignature (digest failure"},
      {"signed by an operator", SignedBy("0", "operator-admin"),
       "class NoAuthorizedSignature (class SecurityDataSignatureHasUnexpectedSigner)"},
      {"not signed at all", "0", "class NotASignedMessage"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Write("DisableLocalOperators", c.stored);
    const std::string message = MessageOf<AdminFieldInvalidSignatureException>(
        [&] { ReadAdminField(db, LiteralRange("DisableLocalOperators"), true); });
    const std::string head =
        "The requested AdminField (DisableLocalOperators) has been modified without authorization: ";
    EXPECT_EQ(message.substr(0, head.size()), head);
    // Only the start of the reason is compared, since text after it varies; the full message is
    // printed on a mismatch.
    EXPECT_EQ(message.substr(head.size(), c.reason.size()), c.reason) << message;
    // Read without verification, the stored text comes back.
    EXPECT_EQ(ReadAdminField(db, LiteralRange("DisableLocalOperators"), false).Str(), c.stored);

    // A read of every field leaves it out and says so.
    LogCapture log({"critical"});
    const AdminFieldMap fields = ReadAllAdminFields(db);
    EXPECT_EQ(fields.count(AutoUString<UTF8>(LiteralRange("DisableLocalOperators"))), 0u);
    // The other fields are still read; only the failing field is left out.
    EXPECT_EQ(fields.count(AutoUString<UTF8>(LiteralRange("Masthead"))), 1u);
    EXPECT_TRUE(log.Contains("The AdminField (DisableLocalOperators) fails its signature check and is left out"));
  }
}

TEST_F(ServerSigningTest, WithoutCredentialsSignedFieldsAreStoredAsGiven) {
  DatabaseConnection& db = *connection_;
  // The certificate is there but the key file is not.
  Write("ServerSigningCertificate_0", Pem("server-signing"));
  WriteAdminField(db, LiteralRange("DisableLocalOperators"), LiteralRange("1"), true);
  EXPECT_EQ(Stored(server_, db, "DisableLocalOperators"), "1");
  const CheckedAdminField checked = CheckSignedAdminField(db, LiteralRange("DisableLocalOperators"), LiteralRange("1"));
  // Plain text is not reported as verified, yet a verified read still accepts it while no
  // credentials exist.
  EXPECT_FALSE(checked.verified);
  EXPECT_EQ(ReadAdminField(db, LiteralRange("DisableLocalOperators"), true).Str(), "1");
  EXPECT_EQ(ReadAllAdminFields(db).at(AutoUString<UTF8>(LiteralRange("DisableLocalOperators"))).Str(), "1");
}

TEST_F(ServerSigningTest, SigningFailuresWithCredentialsWriteNothing) {
  const struct {
    const char* name;
    std::function<void()> setUp;
  } kCases[] = {
      {"a certificate signed with SHA-1", [&] { InstallCredentials("server-signing-sha1"); }},
      {"no deployment masthead",
       [&] {
         InstallCredentials();
         server_.Execute("DELETE FROM adminfields WHERE fieldname = 'Masthead'");
       }},
      {"a key that does not belong to the certificate",
       [&] {
         InstallCredentials();
         SealKey("site-action");
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // SetUp is run again for each case, so every case starts from a fresh fixture and not from the
    // damage left by the one before.
    SetUp();
    Write("TokenHMACKey", "before");
    // Breaks the credentials after "before" is stored, so the write below must fail and leave that
    // value alone.
    c.setUp();
    DatabaseConnection& db = *connection_;
    EXPECT_THROW(WriteAdminField(db, LiteralRange("TokenHMACKey"), LiteralRange("after"), true), DebuggableException);
    EXPECT_EQ(Stored(server_, db, "TokenHMACKey"), "before");
  }
  // The state of the last case, a key that does not fit the certificate, is still in place, so
  // signing directly raises too.
  EXPECT_THROW(SignAdminField(*connection_, LiteralRange("TokenHMACKey"), LiteralRange("x")), DebuggableException);
}

}  // namespace
