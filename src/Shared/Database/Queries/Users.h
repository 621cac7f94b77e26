#pragma once

// The console users of the table USERINFO: their permissions, read with each row's signature
// checked attribute by attribute, collected into the user map keyed by masthead user name.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Shared/Database/Interface/RowReceiver.h"
#include "foundation/DateTime.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class DatabaseConnection;
class OdbcStatement;
class SigningCredentials;

struct UserPermissions {
  UserPermissions() = default;
  // Set from the master flag: a master has every other flag and the values 2.
  explicit UserPermissions(bool master);

  bool isMaster = false;
  bool customContent = false;
  bool showOtherUsersActions = false;
  bool stopOtherUsersActions = false;
  bool canCreateActions = false;
  bool canLock = false;
  bool canSendMultipleRefresh = false;
  bool canSubmitQueries = false;
  bool consoleLogin = false;
  bool apiLogin = false;
  bool webUILogin = false;
  bool explorerLogin = false;
  std::int32_t postActionBehavior = 0;
  std::int32_t actionScriptCommands = 0;
  std::int32_t unmanagedAssetPrivilege = 0;
  // Neither read from the database nor signed; 2 in every record the reader makes.
  std::int32_t reserved = 0;
};

struct UserInfo {
  std::int32_t id = 0;
  AutoUString<UTF8> userID;  // the masthead user name: the map's key
  std::uint8_t userType = 0;
  AutoUString<UTF8> username;
  UserPermissions permissions;
  DateTime userCreationTime;
  DateTime lastLoginTime;
  std::optional<std::int32_t> approverRole;
  std::optional<std::int32_t> ldapID;
  std::optional<AutoUString<UTF8>> ldapDN;
  std::optional<AutoUString<UTF8>> guid;
  std::int32_t loginPermission = 2;
};

// Masthead user names compare ignoring ASCII letter case; the hash folds case too, so names that
// differ only in case always meet in one entry.
struct UserKeyHash {
  std::size_t operator()(const AutoUString<UTF8>& key) const noexcept;
};
struct UserKeyEqual {
  bool operator()(const AutoUString<UTF8>& a, const AutoUString<UTF8>& b) const noexcept;
};
using UserMap = std::unordered_map<AutoUString<UTF8>, UserInfo, UserKeyHash, UserKeyEqual>;

// Stores each user under its masthead name; a later row of the same name replaces the earlier.
class MakeUserMap : public RowReceiver<UserInfo> {
 public:
  explicit MakeUserMap(UserMap& map) : map_(&map) {}
  void Receive(const UserInfo& user) override;

 private:
  UserMap* map_;
};

// The serialisations of the user's members for the signed attributes 0 to 25, one entry each, in
// attribute order (entry 20, the last login, is made but never compared).
std::vector<std::string> SerializeUserAttributes(const UserInfo& user);

// Checks one row's signed data against the values read (with the credentials' use flag): the
// first attribute whose digest differs raises SignedDataVerificationFailure naming it.
void VerifyUserRow(const SigningCredentials& credentials, const UserInfo& user, std::uint8_t isDeleted,
                   TextRange qxuiPermissions, TextRange signedData);

// Runs the user query with the condition on the statement and hands every row to the receiver
// between one Begin and one End. With `verify` each row's signed data is checked against the
// credentials: a changed attribute raises SignedDataVerificationFailure and ends the read.
void QueryUsers(const SigningCredentials& credentials, OdbcStatement& statement, TextRange condition, bool verify,
                bool joinLastLogin, RowReceiver<UserInfo>& receiver);

// Adds every user that is not deleted to the map, verified. The map is not emptied first.
void ReadActiveUsers(const SigningCredentials& credentials, DatabaseConnection& connection, UserMap& map);
