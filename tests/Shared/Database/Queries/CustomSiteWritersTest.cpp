/*
 * Tests how custom-site writer rows are read and verified. The fixture sets the deployment text
 * encoding to windows-1252 and seeds three users, one of them deleted. AddWriter inserts raw rows
 * into custom_site_writers. The rows are read back in two ways: ReadCustomSiteWriters streams them
 * to a RowReceiver through Begin, Receive and End, and ReadCustomSiteWriterMap fills a map of site
 * to user to writer info. SignedWriterText builds the signed column with the same attribute layout
 * the verifier checks, so a test can change one field and see which attribute the failure names.
 * TearDown puts the saved encoding back.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Shared/Database/Interface/ValueEncoding.h"
#include "Shared/Database/Queries/CustomSiteWriters.h"
#include "Shared/Database/Queries/SignedRows.h"
#include "SigningTestSupport.h"
#include "platform/RequirementFailure.h"
#include "text/CharacterSets.h"
#include "text/DataStreams.h"

namespace {

// Quotes text as an SQL literal and doubles each embedded apostrophe, so O'x becomes 'O''x'.
std::string SqlText(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// An empty optional becomes the SQL keyword NULL rather than a number.
std::string SqlInt(const std::optional<std::int32_t>& value) { return value ? std::to_string(*value) : "NULL"; }

// One custom_site_writers row. serverId is inserted and becomes the grant key, but it is not part
// of the signed text.
struct Writer {
  std::string site;
  std::int32_t userId;
  bool owner;
  std::optional<std::int32_t> master;
  std::optional<std::int32_t> ownerId;
  int serverId;
};

// The signed column the server writes for a writer row.
std::string SignedWriterText(const Writer& w) {
  // The site goes through CustomSiteName, so attribute 0 digests both the name and the derived
  // site name ("Apps" gives "CustomSite_Apps"). Attribute 2 is always written as not deleted, so
  // verifying with isDeleted true fails on 'isdeleted'.
  const CustomSiteName site(Bytes(w.site));
  return SignedText({
      {0, AttributeDigestText(Bytes(SerialiseTextPair(site.Name(), site.SiteName()))).Str()},
      {1, AttributeDigestText(Bytes(SerialiseInt32(w.userId))).Str()},
      {2, AttributeDigestText(Bytes(SerialiseBool(0))).Str()},
      {3, AttributeDigestText(Bytes(SerialiseBool(w.owner ? 1 : 0))).Str()},
      {4, AttributeDigestText(Bytes(SerialiseOptionalInt(w.master))).Str()},
      {5, AttributeDigestText(Bytes(SerialiseOptionalInt(w.ownerId))).Str()},
  });
}

// Records callbacks as letters. "BE" means no rows were received, and a read that throws before
// End leaves no "E".
class WriterCollector : public RowReceiver<CustomSiteWriterInfo> {
 public:
  void Begin() override { calls += "B"; }
  void Receive(const CustomSiteWriterInfo&) override { calls += "R"; }
  void End() override { calls += "E"; }
  std::string calls;
};

class CustomSiteWritersTest : public ServerSigningTest {
 protected:
  void SetUp() override {
    ServerSigningTest::SetUp();
    // The encoding name is saved before it is changed so that TearDown can restore it after each
    // test.
    previousEncoding_ = DeploymentTextEncoding().NameStr();
    SetDeploymentTextEncoding(LiteralRange("windows-1252"));
    server_.Execute(
        "INSERT INTO userinfo (userid, mastheadusername, username, isdeleted) VALUES"
        " (12, 'alice', 'Alice', 0), (13, 'bob', 'Bob', 0), (14, 'gone', 'Gone', 1)");
  }
  void TearDown() override {
    SetDeploymentTextEncoding(StringRange(previousEncoding_));
    ServerSigningTest::TearDown();
  }
  void AddWriter(const Writer& w, const std::string& certificate = "", int deleted = 0,
                 const std::string& signedData = "") {
    // With no signed data the column stays NULL, which is how the unsigned rows in most tests are
    // stored. Otherwise the bytes travel as hex and are decoded by the database.
    const std::string signedValue = signedData.empty() ? "NULL" : "decode('" + HexOf(signedData) + "', 'hex')";
    // Values follow the table's column order: site, user, owner flag, master, owner ID, server ID,
    // certificate, an unset column, the signed column and the deleted flag.
    server_.Execute("INSERT INTO custom_site_writers VALUES (" + SqlText(w.site) + ", " + std::to_string(w.userId) +
                    ", " + (w.owner ? "1" : "0") + ", " + SqlInt(w.master) + ", " + SqlInt(w.ownerId) + ", " +
                    std::to_string(w.serverId) + ", " + SqlText(certificate) + ", NULL, " + signedValue + ", " +
                    std::to_string(deleted) + ")");
  }

  std::string previousEncoding_;
};

// This identity text is the object named in verification failures. The user ID prints as a full
// unsigned number, and braces in a site name pass through unformatted.
TEST(CustomSiteWriterRowIdentityTest, NamesSiteUserAndOwnership) {
  EXPECT_EQ(CustomSiteWriterRowIdentity(LiteralRange("Apps"), 12, true).Str(), "site: Apps user: 12 isOwner: 1");
  EXPECT_EQ(CustomSiteWriterRowIdentity(LiteralRange("My {x}"), 4294967295u, false).Str(),
            "site: My {x} user: 4294967295 isOwner: 0");
}

TEST_F(CustomSiteWritersTest, NoRowsGiveAnEmptyMap) {
  const SigningCredentials credentials;
  WriterCollector collector;
  // With no rows the receiver still gets Begin and End, in that order.
  ReadCustomSiteWriters(credentials, collector, *connection_);
  EXPECT_EQ(collector.calls, "BE");
  CustomSiteWriterMap map;
  // Adding an empty "Stale" entry shows that the map read clears what was already in the map.
  map[CustomSiteName(LiteralRange("Stale"))];
  ReadCustomSiteWriterMap(credentials, map, *connection_);
  EXPECT_TRUE(map.empty());
}

TEST_F(CustomSiteWritersTest, RowsMakeTheWriterMap) {
  AddWriter({"Apps", 12, true, std::nullopt, std::nullopt, 0}, "CERT");
  AddWriter({"APPS", 12, false, 3, 4, 2});            // the same site ignoring case: replaces the first grant
  AddWriter({"Apps", 13, false, std::nullopt, 12, 0});
  AddWriter({"Tools", 14, true, std::nullopt, std::nullopt, 0});  // a deleted user has no rows
  AddWriter({"Retired", 12, true, std::nullopt, std::nullopt, 0}, "", 1);
  const SigningCredentials credentials;
  CustomSiteWriterMap map;
  ReadCustomSiteWriterMap(credentials, map, *connection_);
  // Only "Apps" remains: "Tools" belongs to deleted user 14, and the "Retired" row itself is
  // marked deleted.
  ASSERT_EQ(map.size(), 1u);
  // Site keys and user keys match regardless of case: "apps" finds the "Apps" entry and "ALICE"
  // finds alice.
  const auto& users = map.at(CustomSiteName(LiteralRange("apps")));
  ASSERT_EQ(users.size(), 2u);
  const CustomSiteWriterInfo& alice = users.at(AutoUString<UTF8>(LiteralRange("ALICE")));
  // The user name comes from mastheadusername ("alice"), not from username ("Alice").
  EXPECT_EQ(alice.userName.Str(), "alice");
  ASSERT_EQ(alice.grants.size(), 1u);
  const CustomSiteWriterGrant& grant = alice.grants.begin()->second;
  // Rows come in no fixed order: whichever came last holds the entry, with its own grant.
  if (alice.customSiteName.Str() == "APPS") {
    // Grants are keyed by server ID, and the "APPS" row was inserted with server ID 2.
    EXPECT_EQ(alice.grants.begin()->first, 2);
    EXPECT_FALSE(grant.isOwner);
    EXPECT_EQ(grant.authorizingMasterOperatorID, 3);
    EXPECT_EQ(grant.authorizingOwnerID, 4);
  } else {
    EXPECT_EQ(alice.customSiteName.Str(), "Apps");
    EXPECT_EQ(alice.siteName.Str(), "CustomSite_Apps");
    EXPECT_TRUE(grant.isOwner);
    EXPECT_FALSE(grant.authorizingMasterOperatorID.has_value());
    EXPECT_EQ(grant.certificate.Str(), "CERT");
  }
  // Bob's row used server ID 0, so his grant sits at key 0.
  const CustomSiteWriterGrant& bob = users.at(AutoUString<UTF8>(LiteralRange("bob"))).grants.at(0);
  EXPECT_FALSE(bob.authorizingMasterOperatorID.has_value());
  EXPECT_EQ(bob.authorizingOwnerID, 12);
  EXPECT_TRUE(bob.supportingCertificates.empty());
}

TEST_F(CustomSiteWritersTest, ATamperedRowNamesTheAttribute) {
  InstallCredentials();
  const SigningCredentials credentials = Credentials();
  const Writer signedRow{"Apps", 12, true, std::nullopt, std::nullopt, 0};
  // The column is signed once for the unchanged row. Each case then verifies it against changed
  // values, so only the changed attribute can fail.
  const std::string column = SignedBy(SignedWriterText(signedRow), "server-signing");
  const struct {
    Writer row;
    bool isDeleted;
    const char* message;  // empty: verifies
  } kCases[] = {
      {signedRow, false, ""},
      {{"Apps", 12, true, std::nullopt, 5, 0}, false,
       "SignedDataVerificationFailure in data type 'CUSTOM_SITE_WRITERS' object 'site: Apps user: 12 isOwner: 1' "
       "attribute 'authorizingOwnerID'"},
      {{"Apps", 12, false, std::nullopt, std::nullopt, 0}, false,
       "SignedDataVerificationFailure in data type 'CUSTOM_SITE_WRITERS' object 'site: Apps user: 12 isOwner: 0' "
       "attribute 'isowner'"},
      {{"APPS", 12, true, std::nullopt, std::nullopt, 0}, false,
       "SignedDataVerificationFailure in data type 'CUSTOM_SITE_WRITERS' object 'site: APPS user: 12 isOwner: 1' "
       "attribute 'sitename'"},
      {{"Apps", 13, true, std::nullopt, std::nullopt, 0}, false,
       "SignedDataVerificationFailure in data type 'CUSTOM_SITE_WRITERS' object 'site: Apps user: 13 isOwner: 1' "
       "attribute 'userid'"},
      {signedRow, true,
       "SignedDataVerificationFailure in data type 'CUSTOM_SITE_WRITERS' object 'site: Apps user: 12 isOwner: 1' "
       "attribute 'isdeleted'"},
  };
  // failure stays empty when verification passes, so the first case checks that the untouched row
  // verifies.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    std::string failure;
    try {
      // The site is rebuilt through CustomSiteName. "APPS" therefore differs from the signed
      // "Apps" and fails on 'sitename', which shows the digest keeps case.
      VerifyCustomSiteWriterRow(credentials, Bytes(column), CustomSiteName(Bytes(c.row.site)), c.row.owner, c.isDeleted,
                                c.row.userId, c.row.master, c.row.ownerId);
    } catch (const SignedDataVerificationFailure& e) {
      failure = e.Text().Str();
    }
    EXPECT_EQ(failure, c.message);
  }
}

// Signed rows read with the server's credentials: rows as signed make the map; a row changed
// behind the server's back ends the read, naming the attribute.
TEST_F(CustomSiteWritersTest, SignedRowsAreCheckedWhenRead) {
  InstallCredentials();
  const SigningCredentials credentials = Credentials();
  const Writer alice{"Apps", 12, true, std::nullopt, std::nullopt, 0};
  const Writer bob{"Apps", 13, false, 12, 12, 0};
  // Both rows are stored with valid signatures, so the first read must verify them and build the
  // map.
  AddWriter(alice, "", 0, SignedBinaryBy(SignedWriterText(alice), "server-signing"));
  AddWriter(bob, "", 0, SignedBinaryBy(SignedWriterText(bob), "server-signing"));
  CustomSiteWriterMap map;
  ReadCustomSiteWriterMap(credentials, map, *connection_);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->second.size(), 2u);

  // Alice's owner ID was NULL when signed. Setting it to 12 outside the signing makes her row fail
  // verification on the next read.
  server_.Execute("UPDATE custom_site_writers SET authorizingownerid = 12 WHERE userid = 12");
  // The map is cleared first so any entries seen afterwards could only have come from the failed
  // read.
  map.clear();
  EXPECT_EQ(MessageOf<SignedDataVerificationFailure>([&] { ReadCustomSiteWriterMap(credentials, map, *connection_); }),
            "SignedDataVerificationFailure in data type 'CUSTOM_SITE_WRITERS' object 'site: Apps user: 12 isOwner: 1' "
            "attribute 'authorizingOwnerID'");
}

TEST_F(CustomSiteWritersTest, AnInvalidSiteNameEndsTheRead) {
  AddWriter({"Apps", 12, true, std::nullopt, std::nullopt, 0});
  // The trailing space makes the site name invalid. Building its CustomSiteName raises
  // RequirementFailure part way through the read.
  AddWriter({"Trailing ", 13, true, std::nullopt, std::nullopt, 0});
  WriterCollector collector;
  EXPECT_THROW(ReadCustomSiteWriters(SigningCredentials(), collector, *connection_), RequirementFailure);
  // The read stops at the throw, so End is never called.
  EXPECT_EQ(collector.calls.find('E'), std::string::npos);
}

}  // namespace
