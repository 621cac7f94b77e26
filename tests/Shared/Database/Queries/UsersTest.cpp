/*
 * Covers how user rows are read and how their signatures are checked. SerializeUserAttributes
 * turns a UserInfo into a fixed list of byte entries, UserMap keys users by masthead name without
 * regard to letter case, and ReadActiveUsers and QueryUsers load rows from userinfo joined with
 * user_login. UsersTest inserts rows directly and reads them back unverified. It then builds the
 * server's signed text from digests of the serialized entries plus the isdeleted and
 * qxuipermissions values, stores that text signed in signeddata, and checks that every change to a
 * compared column or to the signature is refused, naming the attribute or the signer.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Shared/Database/Interface/OdbcStatement.h"
#include "Shared/Database/Interface/ValueEncoding.h"
#include "Shared/Database/Queries/SignedRows.h"
#include "Shared/Database/Queries/Users.h"
#include "SigningTestSupport.h"
#include "signing/PKCS7Verify.h"
#include "support/LogCapture.h"
#include "text/DataStreams.h"

namespace {

// These 27 columns are in the order that every AddUser VALUES string follows positionally.
const char* const kUserColumns =
    "userid, mastheadusername, username, usertype, ismaster, customcontent, usercreationtime, showotherusersactions, "
    "stopotherusersactions, unmanagedassetprivilege, approverroleid, ldapid, ldapdn, guid, cancreateactions, "
    "postactionbehavior, actionscriptcommands, canlock, cansendmultiplerefresh, cansubmitqueries, consolelogin, "
    "apilogin, webuilogin, explorerlogin, isdeleted, loginpermission, qxuipermissions";

// Records the callback order as a string (B, then R for each row, then E) and keeps a copy of each
// row, so tests can assert both the sequence and the contents.
class UserCollector : public RowReceiver<UserInfo> {
 public:
  void Begin() override { calls += "B"; }
  void Receive(const UserInfo& user) override {
    calls += "R";
    users.push_back(user);
  }
  void End() override { calls += "E"; }
  std::string calls;
  std::vector<UserInfo> users;
};

class UsersTest : public ServerSigningTest {
 protected:
  // Inserts a user with its last login.
  void AddUser(const std::string& values, std::int32_t id) {
    // Both inserts run in a single Execute call, and every user gets a user_login row with the
    // same fixed time, which is what the read joins on.
    server_.Execute("INSERT INTO userinfo (" + std::string(kUserColumns) + ") VALUES (" + values + ");" +
                    "INSERT INTO user_login VALUES (" + std::to_string(id) + ", '2026-01-02 03:04:05')");
  }
  // The signed text the server writes for a row as it reads back: the digest of every compared
  // attribute. It holds attribute numbers 10 and 13, that is bytes 10 and 13.
  static std::string SignedUserText(const UserInfo& user, std::uint8_t isDeleted, const std::string& qxuiPermissions) {
    const std::vector<std::string> entries = SerializeUserAttributes(user);
    std::vector<std::pair<std::int32_t, std::string>> digests;
    // Entry 20, the last login, gets no digest, matching the case below where a later login still
    // reads. Each other entry is keyed by its index.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i != 20) digests.emplace_back(static_cast<std::int32_t>(i), AttributeDigestText(Bytes(entries[i])).Str());
    }
    std::string deleted;
    StdStringAppender deletedOut(deleted);
    // isdeleted is not among the serialized members, so it is encoded as a byte value and added
    // under number 30.
    WriteByteValue(deletedOut, isDeleted);
    digests.emplace_back(30, AttributeDigestText(Bytes(deleted)).Str());
    std::string permissions;
    StdStringAppender permissionsOut(permissions);
    // The permissions text is encoded as a text value and added under number 32.
    WriteTextValue(permissionsOut, Bytes(qxuiPermissions));
    digests.emplace_back(32, AttributeDigestText(Bytes(permissions)).Str());
    return SignedText(digests);
  }
  void SetSignedData(std::int32_t id, const std::string& column) {
    server_.Execute("UPDATE userinfo SET signeddata = decode('" + HexOf(column) + "', 'hex') WHERE userid = " +
                    std::to_string(id));
  }
  // Reads one user by id with default-constructed credentials, giving the values the signed text
  // is built from; at(0) throws std::out_of_range if no row came back.
  UserInfo ReadUnverified(std::int32_t id) {
    const SigningCredentials none;
    OdbcStatement statement(*connection_);
    UserCollector collector;
    QueryUsers(none, statement, StringRange("U.UserID = " + std::to_string(id)), false, true, collector);
    EXPECT_EQ(collector.users.size(), 1u);
    return collector.users.at(0);
  }
};

// Worked examples of the entry encoding: id -1 becomes four FF bytes, "ab" becomes a 4-byte length
// of 2 followed by its bytes, and an optional entry starts with 00 when present and 01 when
// absent.
TEST(UserSerializationTest, SignedBytesOfTheMembers) {
  UserInfo user;
  user.id = -1;
  user.userID.Assign(LiteralRange("ab"));
  user.permissions.postActionBehavior = 258;
  user.ldapDN = AutoUString<UTF8>(LiteralRange("ab"));
  user.approverRole = 5;
  const std::vector<std::string> entries = SerializeUserAttributes(user);
  ASSERT_EQ(entries.size(), 26u);
  const struct {
    std::size_t entry;
    const char* hex;
  } kCases[] = {
      {0, "ffffffff"},          // the ID, 4 bytes little-endian
      {1, "020000006162"},      // a text: its byte count, then its bytes
      {16, "02"},               // 258 signs as its lowest byte
      {21, "0005000000"},       // a present optional integer
      {22, "01"},               // an absent one
      {23, "00020000006162"},   // a present optional text
      {24, "01"},               // an absent one
      {25, "02"},               // the default login permission
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(HexOf(entries[c.entry]), c.hex);
  }
  EXPECT_EQ(entries[19].size(), 12u);  // microseconds and the zone offset
}

// Alice and ALICE collide on the same key, so one entry remains. The hash must agree across letter
// case for lookups like "aLiCe" to land in the same bucket.
TEST(UserMapTest, MastheadNamesMeetIgnoringLetterCase) {
  UserMap map;
  MakeUserMap receiver(map);
  UserInfo first;
  first.userID.Assign(LiteralRange("Alice"));
  first.id = 1;
  UserInfo second = first;
  second.userID.Assign(LiteralRange("ALICE"));
  second.id = 2;
  receiver.Receive(first);
  receiver.Receive(second);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->second.id, 2);  // the later row replaces the earlier
  EXPECT_EQ(UserKeyHash()(AutoUString<UTF8>(LiteralRange("alice"))), UserKeyHash()(first.userID));
  EXPECT_NE(map.find(AutoUString<UTF8>(LiteralRange("aLiCe"))), map.end());
}

// Two live users and one deleted user are inserted; only the live ones appear in the map.
TEST_F(UsersTest, ActiveUsersAreRead) {
  AddUser("7, 'Alice', 'Alice Admin', 1, 1, 0, '2025-05-05 10:00:00', 1, 0, 3, NULL, 12, 'cn=alice', NULL, 1, 258, 2, "
          "1, 0, 1, 1, 0, 1, 0, 0, 2, '{\"a\":1}'",
          7);
  AddUser("8, 'Bob', 'Bob', 0, 0, 1, '2025-05-06 10:00:00', 0, 1, 0, 4, NULL, NULL, 'guid-8', 0, 0, 0, 0, 1, 0, 0, 1, "
          "0, 1, 0, 1, NULL",
          8);
  AddUser("9, 'Gone', 'Deleted', 0, 0, 0, NULL, 0, 0, 0, NULL, NULL, NULL, NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, "
          "NULL",
          9);
  // Moving Alice's login to a different time shows that lastLoginTime is taken from user_login.
  server_.Execute("UPDATE user_login SET lastlogintime = '2026-12-01 00:00:00' WHERE userloginid = 7");

  // These rows carry no signeddata and are read with default credentials.
  const SigningCredentials credentials;
  LogCapture log({"database"});
  UserMap users;
  ReadActiveUsers(credentials, *connection_, users);
  ASSERT_EQ(users.size(), 2u);  // the deleted user is not read
  // The logged query joins user_login on UserID and filters out deleted users.
  EXPECT_TRUE(log.Contains("UL.UserLoginID = U.UserID  where IsDeleted = 0"));

  // The lowercase key finds the row stored as 'Alice' because lookup ignores letter case.
  const UserInfo& alice = users.at(AutoUString<UTF8>(LiteralRange("alice")));
  EXPECT_EQ(alice.id, 7);
  EXPECT_EQ(alice.username.Str(), "Alice Admin");
  EXPECT_EQ(alice.userType, 1);
  EXPECT_TRUE(alice.permissions.isMaster);
  EXPECT_FALSE(alice.permissions.customContent);  // the column overrides the master's default
  EXPECT_TRUE(alice.permissions.showOtherUsersActions);
  EXPECT_TRUE(alice.permissions.canCreateActions);
  EXPECT_EQ(alice.permissions.postActionBehavior, 258);
  EXPECT_EQ(alice.permissions.unmanagedAssetPrivilege, 3);
  EXPECT_EQ(alice.permissions.reserved, 2);
  // A NULL approverroleid reads as an empty optional, while a NULL guid does the same at the line
  // further down.
  EXPECT_FALSE(alice.approverRole.has_value());
  EXPECT_EQ(alice.ldapID, 12);
  EXPECT_EQ(alice.ldapDN->Str(), "cn=alice");
  EXPECT_FALSE(alice.guid.has_value());
  EXPECT_EQ(alice.lastLoginTime.date, Date(2026, 12, 1));
  EXPECT_EQ(alice.loginPermission, 2);

  const UserInfo& bob = users.at(AutoUString<UTF8>(LiteralRange("Bob")));
  EXPECT_FALSE(bob.permissions.isMaster);
  EXPECT_TRUE(bob.permissions.customContent);
  EXPECT_EQ(bob.approverRole, 4);
  EXPECT_EQ(bob.guid->Str(), "guid-8");
  EXPECT_EQ(bob.loginPermission, 1);
}

// Which signed attribute a change to a row shows up in.
TEST_F(UsersTest, AChangedRowShowsInTheNamedAttribute) {
  AddUser("7, 'Alice', 'Alice', 0, 0, 0, '2025-05-05 10:00:00', 0, 0, 0, NULL, NULL, NULL, NULL, 0, 0, 0, 0, 0, 0, 0, "
          "0, 0, 0, 0, 2, NULL",
          7);
  const UserInfo stored = ReadUnverified(7);
  const std::vector<std::string> signedEntries = SerializeUserAttributes(stored);
  const struct {
    const char* change;
    std::function<void(UserInfo&)> apply;
    int attribute;  // -1: nothing compared changes
  } kCases[] = {
      {"a later login", [](UserInfo& u) { u.lastLoginTime = DateTime(Date(2027, 1, 1), TimeOfDay(), TimeZoneOffset()); },
       -1},
      {"master", [](UserInfo& u) { u.permissions.isMaster = true; }, 4},
      {"name", [](UserInfo& u) { u.username.Assign(LiteralRange("Mallory")); }, 3},
      {"post-action behaviour", [](UserInfo& u) { u.permissions.postActionBehavior = 3; }, 16},
      {"same lowest byte", [](UserInfo& u) { u.permissions.postActionBehavior = 256; }, -1},
      {"empty LDAP name", [](UserInfo& u) { u.ldapDN = AutoUString<UTF8>(); }, 23},
      {"login permission", [](UserInfo& u) { u.loginPermission = 1; }, 25},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.change);
    // Each case starts from a fresh copy of the stored user so that changes do not accumulate.
    UserInfo user = stored;
    c.apply(user);
    const std::vector<std::string> entries = SerializeUserAttributes(user);
    ASSERT_EQ(entries.size(), signedEntries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i == 20) continue;  // the last login is never compared
      // Exactly the named entry must differ; with -1 no index matches, so every compared entry
      // must stay equal.
      EXPECT_EQ(entries[i] != signedEntries[i], static_cast<int>(i) == c.attribute) << "attribute " << i;
    }
  }
}

// A signed row read with the server's credentials: as signed it reads; a column changed behind the
// server's back names its attribute; a signed column changed or re-signed by someone else is refused.
TEST_F(UsersTest, SignedRowsAreCheckedWhenRead) {
  InstallCredentials();
  const SigningCredentials credentials = Credentials();
  const std::string qxui = "{\"a\":1}";
  AddUser("7, 'Alice', 'Alice Admin', 1, 0, 0, '2025-05-05 10:00:00', 0, 0, 3, NULL, 12, 'cn=alice', NULL, 1, 258, 2, "
          "0, 0, 0, 1, 0, 1, 0, 0, 2, '" + qxui + "'",
          7);
  // Built from the row as read back, with isdeleted 0 and the same permissions text, so that the
  // unchanged row verifies.
  const std::string signedText = SignedUserText(ReadUnverified(7), 0, qxui);
  // The signed text holds both CR and LF bytes, and the stored column must keep them unchanged for
  // the signature to verify.
  ASSERT_NE(signedText.find('\n'), std::string::npos);
  ASSERT_NE(signedText.find('\r'), std::string::npos);
  // Signs as the server identity, which is accepted; the same text signed by "operator-admin" is
  // refused further down.
  const std::string column = SignedBinaryBy(signedText, "server-signing");
  std::string tampered = column;
  tampered[tampered.find(signedText) + signedText.size() - 1] ^= 1;  // one digest digit
  // Restores every column a case changes, plus the original signature, before each case. The login
  // time is not reset, but it is never compared.
  const std::string reset = "UPDATE userinfo SET ismaster = 0, cansendmultiplerefresh = 0, apilogin = 0, "
                            "qxuipermissions = '" + qxui + "', signeddata = decode('" + HexOf(column) + "', 'hex') "
                            "WHERE userid = 7";
  const struct {
    const char* change;
    std::string sql;
    std::string failure;  // empty: the row reads
  } kCases[] = {
      {"as signed", "", ""},
      {"a later login", "UPDATE user_login SET lastlogintime = '2027-01-01 00:00:00' WHERE userloginid = 7", ""},
      {"made master", "UPDATE userinfo SET ismaster = 1 WHERE userid = 7",
       "SignedDataVerificationFailure in data type 'USERINFO' object '7' attribute 'isMaster'"},
      {"attribute 10", "UPDATE userinfo SET cansendmultiplerefresh = 1 WHERE userid = 7",
       "SignedDataVerificationFailure in data type 'USERINFO' object '7' attribute 'canSendMultipleRefresh'"},
      {"attribute 13", "UPDATE userinfo SET apilogin = 1 WHERE userid = 7",
       "SignedDataVerificationFailure in data type 'USERINFO' object '7' attribute 'apiLogin'"},
      {"permissions text", "UPDATE userinfo SET qxuipermissions = '{}' WHERE userid = 7",
       "SignedDataVerificationFailure in data type 'USERINFO' object '7' attribute 'qxuiPermissions'"},
      {"signed content changed",
       "UPDATE userinfo SET signeddata = decode('" + HexOf(tampered) + "', 'hex') WHERE userid = 7",
       "class NoAuthorizedSignature (digest failure (class PKCS7SignatureVerifyFailed))"},
      {"re-signed by an operator",
       "UPDATE userinfo SET signeddata = decode('" + HexOf(SignedBinaryBy(signedText, "operator-admin")) +
           "', 'hex') WHERE userid = 7",
       "class NoAuthorizedSignature (class SecurityDataSignatureHasUnexpectedSigner)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.change);
    server_.Execute(reset);
    if (!c.sql.empty()) server_.Execute(c.sql);
    UserMap users;
    std::string failure;
    // Only the two verification exceptions are turned into text; any other exception fails the
    // test.
    try {
      ReadActiveUsers(credentials, *connection_, users);
    } catch (const SignedDataVerificationFailure& e) {
      failure = e.Text().Str();
    } catch (const NoAuthorizedSignature& e) {
      failure = e.Text().Str();
    }
    EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure) << failure;
    // Without this check, an empty expected prefix would also accept an unexpected failure.
    EXPECT_EQ(failure.empty(), c.failure.empty()) << failure;
    if (c.failure.empty()) {
      // A row that verifies is read with its unchanged name.
      ASSERT_EQ(users.size(), 1u);
      EXPECT_EQ(users.begin()->second.username.Str(), "Alice Admin");
    }
  }
}

}  // namespace
