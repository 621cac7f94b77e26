/*
 * Tests for admin fields: SetUp replaces the adminfields table with rows that are live, deleted,
 * differ only in letter case, or carry the "Z:" prefix, then connects through the server
 * connection. Tests cover the number-to-name mapping, how each reader treats deleted and missing
 * rows, the map readers, writes through the update_adminfields procedure or the DB2 merge
 * statement, and masthead reading. For masthead reading, the suite installs built-in root
 * certificates.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "QueryTestSupport.h"
#include "Shared/Database/Interface/OdbcErrors.h"
#include "Shared/Database/Queries/AdminFields.h"
#include "signing/RegistrarCertificates.h"
#include "signing/Masthead.h"
#include "signing/OpenSSLStartup.h"
#include "signing/PKCS7Verify.h"
#include "support/LogCapture.h"
#include "support/MastheadTestSupport.h"

namespace {

// The range points into s, so s must outlive it.
TextRange ViewOf(const std::string& s) { return TextRange(s.data(), s.size()); }

class AdminFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Deleting first keeps every test on the same eight rows, whatever earlier writes left behind.
    server_.Execute(
        "DELETE FROM adminfields;"
        "INSERT INTO adminfields (fieldname, fieldcontents, isdeleted) VALUES"
        " ('Live', 'live contents', 0), ('Gone', 'deleted contents', 1), ('TokenHMACKey', 'stored as is', 0),"
        " ('Z:loginTimeoutSeconds', '30', 0), ('z:loginTimeoutSeconds', 'lower case', 0), ('Z:', 'empty key', 0),"
        " ('Z:gone', 'deleted setting', 1), ('Masthead', 'not a setting', 0)");
    connection_ = server_.Connect();
  }

  ServerDatabase& server_ = ServerDatabase::Instance();
  std::unique_ptr<DatabaseConnection> connection_;
};

// Numbers with no name, including negative ones, map to the empty name.
TEST(AdminFieldNameTest, NumbersNameFieldsAndServerSettings) {
  const struct {
    std::int32_t number;
    const char* name;
  } kCases[] = {
      {0, "Masthead"},
      {12, "PreviousUpgradeNotCompleted"},
      {65, "DisableLocalOperators"},
      {71, "UserRolesForceRefresh"},
      {72, "Z:passwordComplexityDescription"},
      {87, "Z:accountLockoutDurationSeconds"},
      {89, "Z:disableNmoManualGroups"},
      {90, "Z:disableNMOComments"},
      {124, "Z:allowUnsafeLegacyRenegotiation"},
      {125, "PopulateNextDynamicGroups"},  // an admin field inside the settings' numbers
      {126, "Z:blockIncomingMCPRequests"},
      {129, "Z:repositorySiteBranchMaxLength"},
      {130, ""},
      {-1, ""},
      {INT32_MIN, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(AdminFieldName(c.number).Str(), c.name);
  }
}

TEST_F(AdminFieldsTest, ReadersTellLiveDeletedAndMissingFields) {
  DatabaseConnection& db = *connection_;
  EXPECT_EQ(ReadAdminField(db, LiteralRange("Live"), true).Str(), "live contents");
  EXPECT_EQ(FindAdminField(db, LiteralRange("Live"), false).Value().Str(), "live contents");
  // A deleted row is missing for the live readers, found by the others.
  EXPECT_EQ(MessageOf<NoSuchAdminFieldException>([&] { ReadAdminField(db, LiteralRange("Gone"), true); }),
            "The requested AdminField (Gone) does not exist in the database.");
  // Find returns a null value where Read throws NoSuchAdminFieldException.
  EXPECT_TRUE(FindAdminField(db, LiteralRange("Gone"), true).IsNull());
  EXPECT_EQ(ReadAdminFieldIncludingDeleted(db, LiteralRange("Gone")).Str(), "deleted contents");
  EXPECT_EQ(MessageOf<NoSuchAdminFieldException>([&] { ReadAdminFieldIncludingDeleted(db, LiteralRange("None")); }),
            "The requested AdminField (None) does not exist in the database.");
  // Names compare exactly: another letter case is another field.
  EXPECT_TRUE(FindAdminField(db, LiteralRange("live"), true).IsNull());
  // An unknown number looks up the empty name.
  EXPECT_EQ(MessageOf<NoSuchAdminFieldException>([&] { ReadAdminFieldByNumber(db, 130, true); }),
            "The requested AdminField () does not exist in the database.");
  // Number 0 names Masthead, whose stored text is returned without being parsed.
  EXPECT_TRUE(FindAdminFieldByNumber(db, 0, true).Value().Str() == "not a setting");
  EXPECT_EQ(ReadAdminFieldIncludingDeletedByNumber(db, 0).Str(), "not a setting");
  // Without the server's signing credentials a signed field reads as stored.
  EXPECT_EQ(ReadAdminFieldByNumber(db, 70, true).Str(), "stored as is");
}

TEST_F(AdminFieldsTest, AllFieldsAndServerSettings) {
  const AdminFieldMap all = ReadAllAdminFields(*connection_);
  std::string names;
  // Only live rows appear, in byte order, so "Z:..." comes before "z:...".
  for (const auto& [name, contents] : all) names += name.Str() + "=" + contents.Str() + ";";
  // Byte order (upper case before lower case), live rows only.
  EXPECT_EQ(names,
            "Live=live contents;Masthead=not a setting;TokenHMACKey=stored as is;Z:=empty key;"
            "Z:loginTimeoutSeconds=30;z:loginTimeoutSeconds=lower case;");

  // Only live rows whose name starts with "Z:" in that letter case are included, with the prefix
  // removed. The lower-case "z:" row and the deleted "Z:gone" row are left out, and "Z:" alone
  // gives the empty key.
  const AdminFieldMap settings = ReadServerSettings(*connection_);
  ASSERT_EQ(settings.size(), 2u);
  EXPECT_EQ(settings.at(AutoUString<UTF8>(LiteralRange(""))).Str(), "empty key");
  EXPECT_EQ(settings.at(AutoUString<UTF8>(LiteralRange("loginTimeoutSeconds"))).Str(), "30");
}

TEST_F(AdminFieldsTest, WritesInsertReplaceAndReviveThroughTheServerProcedure) {
  LogCapture log({"database"});
  DatabaseConnection& db = *connection_;
  // Outside text only ever travels as a parameter.
  const std::string quoteName = "O'Brien; drop";
  std::string longContents;
  // Every seventh character is two bytes: 2,858 of 20,000 characters, so 22,858 bytes round-trip.
  for (int i = 0; i < 20000; ++i) longContents += i % 7 == 0 ? "\xC3\xA9" : "x";
  WriteAdminField(db, ViewOf(quoteName), ViewOf(longContents), true);
  EXPECT_EQ(ReadAdminField(db, ViewOf(quoteName), true).Str(), longContents);
  // Writing a deleted field makes it live again.
  WriteAdminField(db, LiteralRange("Gone"), LiteralRange("revived"), false);
  EXPECT_EQ(ReadAdminField(db, LiteralRange("Gone"), true).Str(), "revived");
  WriteAdminFieldByNumber(db, 87, LiteralRange("600"), false);
  EXPECT_EQ(ReadAdminField(db, LiteralRange("Z:accountLockoutDurationSeconds"), false).Str(), "600");
  // The empty name is readable through number 130, which maps to the empty name.
  WriteAdminField(db, LiteralRange(""), LiteralRange("empty name"), false);
  EXPECT_EQ(ReadAdminFieldByNumber(db, 130, false).Str(), "empty name");
  EXPECT_TRUE(log.Contains("database:{call update_adminfields( ?, ? ) }"));
  // The quoted name went only as a parameter, so it never appears in the logged text.
  EXPECT_FALSE(log.Contains("O'Brien"));
  // A name longer than the column is refused before it reaches the server.
  EXPECT_THROW(WriteAdminField(db, ViewOf(std::string(33, 'n')), LiteralRange("x"), false), ODBCException);
}

TEST_F(AdminFieldsTest, Db2WritesWithItsOwnMergeStatement) {
  LogCapture log({"database"});
  const std::unique_ptr<DatabaseConnection> db2 = ConnectAsDb2();
  // The stand-in server speaks no DB2 SQL: the statement fails there, after it was logged as sent.
  EXPECT_THROW(WriteAdminField(*db2, LiteralRange("Live"), LiteralRange("new"), false), ODBCException);
  EXPECT_TRUE(log.Contains(
      "database:merge into adminfields as a using table (values (cast(? as varchar(32)),cast(? as clob(2G)))) "
      "v(p_FieldName,p_FieldContents) on a.FieldName=v.p_FieldName when matched then update set (FieldName, "
      "FieldContents, ManyVersion,OriginServerID,OriginSequence,IsDeleted)=(v.p_FieldName,v.p_FieldContents,"
      "dbo.fn_IncrementManyVersion( ManyVersion ),NULL,NULL,0) when not matched then insert(FieldName,FieldContents,"
      "ManyVersion,IsDeleted) values(v.p_FieldName,v.p_FieldContents,dbo.fn_IncrementManyVersion( x'00000000' ),0) "));
  EXPECT_FALSE(log.Contains("update_adminfields"));
  // Reads are the same SQL on both kinds.
  EXPECT_EQ(ReadAdminField(*db2, LiteralRange("Live"), true).Str(), "live contents");
}

class MastheadFieldTest : public AdminFieldsTest {
 protected:
  // Runs once for the suite. The certificates are global, so TearDownTestSuite clears both roles
  // with empty ranges.
  static void SetUpTestSuite() {
    InitializeOpenSSL(0);
    const MastheadPKI& pki = MastheadPKI::Instance();
    SetBuiltInCertificate(BuiltInCertificateRole::SHA256Root, ViewOf(pki.Der("root-sha256")));
    SetBuiltInCertificate(BuiltInCertificateRole::SHA384Root, ViewOf(pki.Der("root-sha384")));
  }
  static void TearDownTestSuite() {
    SetBuiltInCertificate(BuiltInCertificateRole::SHA256Root, TextRange());
    SetBuiltInCertificate(BuiltInCertificateRole::SHA384Root, TextRange());
  }
};

TEST_F(MastheadFieldTest, TheDeploymentMastheadIsAnActionSiteMasthead) {
  DatabaseConnection& db = *connection_;
  const std::string action = MakeMasthead({"site-action", {"registrar-action"}, SiteHeaders("action")});
  // Masthead is number 0, so this write is what GetMastheadAdminField reads back.
  WriteAdminFieldByNumber(db, 0, ViewOf(action), true);
  const std::unique_ptr<Masthead> masthead = GetMastheadAdminField(db);
  EXPECT_EQ(masthead->Record().gatherURL.Str(), SiteURL("action"));

  // Marks the row deleted directly, so only the reader that includes deleted rows still finds it.
  server_.Execute("UPDATE adminfields SET isdeleted = 1 WHERE fieldname = 'Masthead'");
  EXPECT_EQ(MessageOf<NoSuchAdminFieldException>([&] { GetMastheadAdminField(db); }),
            "The requested AdminField (Masthead) does not exist in the database.");
  EXPECT_EQ(GetMastheadAdminFieldIncludingDeleted(db)->Record().gatherURL.Str(), SiteURL("action"));

  // A masthead of another kind of site is no deployment masthead.
  const std::string consumer = MakeMasthead({"site-consumer", {"registrar-consumer"}, SiteHeaders("consumer")});
  WriteAdminFieldByNumber(db, 0, ViewOf(consumer), false);
  // A masthead signed for another kind of site fails the signature check; text that is not a
  // masthead fails while parsing.
  EXPECT_THROW(GetMastheadAdminField(db), NoAuthorizedSignature);
  WriteAdminFieldByNumber(db, 0, LiteralRange("not a masthead"), false);
  EXPECT_THROW(GetMastheadAdminField(db), DebuggableException);
}

}  // namespace
