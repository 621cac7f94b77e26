/*
 * Tests WriteExternalObject, ReadExternalObject and the content_types rows used for external
 * content objects. Each write adds a new version and a new object definition row. For tovrel
 * objects it also adds the content_types row if it is missing. ReadExternalObject returns the
 * latest version together with the first and latest version numbers. The fixture maps a site whose
 * name contains an apostrophe to site ID 12, so every statement must quote it correctly. Value
 * reads single results directly.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "QueryTestSupport.h"
#include "Shared/Database/Interface/OdbcErrors.h"
#include "Shared/Database/Interface/OdbcStatement.h"
#include "Shared/Database/Queries/ExternalObjects.h"
#include "Shared/Database/Queries/SiteObjects.h"
#include "Shared/Store/ContentObject.h"
#include "Shared/Store/DatabaseObject.h"
#include "foundation/DateTime.h"
#include "support/LogCapture.h"
#include "text/CharacterSets.h"
#include "text/XercesReader.h"

namespace {

// The apostrophe checks that the site name is bound or escaped in every statement. The SetUp
// literal doubles it.
constexpr char kSite[] = "O'Patches__0";

class ExternalObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connection_ = server_.Connect();
    server_.Execute(
        "INSERT INTO sitenamemap VALUES ('http://sync.example.invalid/x/patches', 'O''Patches__0', 'O''Patches', 12, 0)");
  }

  // The first column of the first row of a query, as text; "<none>" without a row.
  std::string Value(const std::string& sql) {
    OdbcStatement statement(*connection_);
    statement.ExecDirect(StringRange(sql));
    if (!statement.Fetch()) return "<none>";
    return statement.GetText(1).Str();
  }

  // Builds an object with fixed metadata and a non-ASCII UTF-8 name. A null type leaves out the
  // Tovrel Type field.
  static DatabaseObject Object(std::int32_t id, std::uint8_t isTovrel, const char* type) {
    DatabaseObject object;
    object.siteID = 12;
    object.siteName.Assign(CStringRange(kSite));
    object.id = id;
    object.isTovrel = isTovrel;
    object.parentID = 3;
    object.contentType = 9;
    object.userName.Assign(LiteralRange("operator"));
    object.creationTime =
        DateTimeToMicroseconds(DateTime(Date(2024, 3, 5), TimeOfDay(14, 3, 22), TimeZoneOffset()));
    object.SetField(LiteralRange("Name"), LiteralRange("Patch \xC3\xA9"));
    object.AddField(LiteralRange("Relevance"), LiteralRange("true"));
    if (type) object.SetField(LiteralRange("Tovrel Type"), CStringRange(type));
    return object;
  }

  ServerDatabase& server_ = ServerDatabase::Instance();
  XercesToken xerces_ = InitializeXerces();
  std::unique_ptr<DatabaseConnection> connection_;
};

TEST_F(ExternalObjectsTest, VersionsAreWrittenAndTheLatestReadBack) {
  DatabaseObject object = Object(5, 1, "Analysis");
  const ManyVersion first = WriteExternalObject(*connection_, object);
  // The stand-in's version is three words: 7, the count of versions, 0.
  EXPECT_EQ(first.component[0], 7u);
  EXPECT_EQ(first.component[1], 1u);
  // Every component after the first two must be zero.
  for (std::size_t i = 2; i < ManyVersion::kComponents; ++i) ASSERT_EQ(first.component[i], 0u) << i;

  object.SetField(LiteralRange("Name"), LiteralRange("Patch 2"));
  object.userName.Assign(LiteralRange("second"));
  LogCapture log({"database"});
  const ManyVersion second = WriteExternalObject(*connection_, object);
  // The second write is a new version, not an overwrite; its count component is 2.
  EXPECT_EQ(second.component[1], 2u);
  // The kind row exists since the first write: no merge the second time.
  EXPECT_FALSE(log.Contains("merge into CONTENT_TYPES"));
  EXPECT_TRUE(log.Contains("select 1 from CONTENT_TYPES where ContentID = ? and OldSiteID = ?"));

  DatabaseObject read;
  // The read is by site name and ID and returns the latest version, written by "second".
  ReadExternalObject(*connection_, CStringRange(kSite), 5, true, read);
  EXPECT_EQ(read.siteID, 12);
  EXPECT_EQ(read.id, 5);
  EXPECT_EQ(read.isTovrel, 1);
  EXPECT_EQ(read.parentID, 3);
  EXPECT_EQ(read.contentType, 9);
  EXPECT_EQ(read.userName.Str(), "second");
  EXPECT_EQ(read.name.Str(), "Patch 2");
  EXPECT_EQ(read.creationTime, object.creationTime);
  EXPECT_EQ(read.firstVersion.component[1], 1u);
  EXPECT_EQ(read.latestVersion.component[1], 2u);
  EXPECT_EQ(read.GetField(LiteralRange("Relevance"), 1).Str(), "true");
  EXPECT_EQ(read.GetField(LiteralRange("Tovrel Type"), 0).Str(), "Analysis");
  // Both versions keep their own definition row.
  EXPECT_EQ(Value("select count(*) from external_object_defs"), "2");
  // The kind row keeps the site ID in both site columns, and it is still the only content_types
  // row.
  EXPECT_EQ(Value("select type || ',' || siteid || ',' || oldsiteid from content_types where contentid = 5"), "3,12,12");
  EXPECT_EQ(Value("select count(*) from content_types"), "1");
}

TEST_F(ExternalObjectsTest, KindsOfContentObjects) {
  const struct {
    std::int32_t id;
    std::uint8_t isTovrel;
    const char* type;
    const char* registered;  // the content_types row's type, or "<none>"
  } cases[] = {
      {1, 0, "Task", "<none>"},  // not a content object: no kind row
      {2, 1, nullptr, "0"},
      {3, 1, "Widget", "0"},
      {4, 1, "analysis", "3"},
      {5, 1, "BASELINE", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    WriteExternalObject(*connection_, Object(c.id, c.isTovrel, c.type));
    EXPECT_EQ(Value("select type from content_types where contentid = " + std::to_string(c.id)), c.registered);
    EXPECT_EQ(Value("select count(*) from external_object_defs where id = " + std::to_string(c.id)), "1");
  }
  // HasContentType looks up by content ID and old site ID, so site 13 finds nothing.
  EXPECT_TRUE(HasContentType(*connection_, 4, 12));
  EXPECT_FALSE(HasContentType(*connection_, 4, 13));
}

TEST_F(ExternalObjectsTest, Db2ConnectionsCastTheKindToSmallint) {
  std::unique_ptr<DatabaseConnection> db2 = ConnectAsDb2();
  LogCapture log({"database"});
  // The DB2 connection binds the kind through a smallint cast.
  InsertContentType(*db2, 8, 12, 5);
  EXPECT_TRUE(log.Contains("cast(? as smallint)"));
  EXPECT_FALSE(log.Contains("cast(? as tinyint)"));
  EXPECT_EQ(Value("select type from content_types where contentid = 8"), "5");
  // The merge inserts only what is missing.
  InsertContentType(*connection_, 8, 12, 1);
  // The earlier type 5 remains, and no second row was added.
  EXPECT_EQ(Value("select count(*) || ',' || max(type) from content_types where contentid = 8"), "1,5");
}

TEST_F(ExternalObjectsTest, RefusedWritesLeaveNothingBehind) {
  // 33 characters is too long for the user name column and 256 for the name. The database refuses
  // both with ODBCException.
  const std::string tooLong(33, 'u');
  DatabaseObject longUser = Object(6, 1, "Tovrel");
  longUser.userName.Assign(StringRange(tooLong));
  DatabaseObject longName = Object(7, 1, "Tovrel");
  longName.SetField(LiteralRange("Name"), StringRange(std::string(256, 'n')));
  // The user name is bound after the version was given out: its rollback must take that back too.
  EXPECT_THROW(WriteExternalObject(*connection_, longUser), ODBCException);
  EXPECT_THROW(WriteExternalObject(*connection_, longName), ODBCException);

  ContentObject built;
  // Unsigned and unverified verdicts are both refused before any write. The message names the
  // object, the quoted site and the verdict.
  for (const ContentSignatureVerdict verdict : {ContentSignatureVerdict::kUnsigned, ContentSignatureVerdict::kUnverified}) {
    built.signatureVerdict = verdict;
    const std::string message =
        MessageOf<UnverifiedContentRefused>([&] { WriteVerifiedExternalObject(*connection_, Object(9, 1, nullptr), built); });
    EXPECT_NE(message.find("Content object 9 of site 'O'Patches__0' was not written to the server database"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find(ContentSignatureVerdictName(verdict).Str()), std::string::npos) << message;
  }
  // All three counts are zero, so each refused write left no version, definition or kind row.
  EXPECT_EQ(Value("select count(*) from external_object_defs"), "0");
  EXPECT_EQ(Value("select count(*) from versions"), "0");
  EXPECT_EQ(Value("select count(*) from content_types"), "0");

  built.signatureVerdict = ContentSignatureVerdict::kVerified;
  // Only a verified verdict lets the write go through.
  WriteVerifiedExternalObject(*connection_, Object(9, 1, nullptr), built);
  EXPECT_EQ(Value("select count(*) from external_object_defs where id = 9"), "1");
}

}  // namespace
