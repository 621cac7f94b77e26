/*
 * Reads rows of USERINFO through ODBC into UserInfo records and, when asked, checks each row
 * against its signed data. QueryUsers binds a UserRow's buffers to the columns and runs one of two
 * selects with the caller's condition appended. For each fetched row it builds a UserInfo with
 * MakeUserInfo. When verifying, it also reads the two trailing unbound columns and passes
 * everything to VerifyUserRow, all before the user reaches the receiver. VerifyUserRow serialises
 * the user one attribute per entry and sets a digest for each into a signed-row record, which is
 * then checked as a whole.
 */
#include "Shared/Database/Queries/Users.h"

#include <string>
#include <vector>

#include "Shared/Database/Interface/DatabaseConnection.h"
#include "Shared/Database/Interface/OdbcApi.h"
#include "Shared/Database/Interface/OdbcStatement.h"
#include "Shared/Database/Interface/ValueEncoding.h"
#include "Shared/Database/Queries/SignedRows.h"
#include "Shared/Database/Queries/SigningCredentials.h"
#include "foundation/Numerals.h"
#include "text/DataStreams.h"
#include "text/TextOperations.h"

namespace {

// Column order here fixes the numbers in UserRow::Bind: the join puts UL.LastLoginTime at column
// 27, so QXUIPermissions and SignedData fall at 28 and 29, last and unbound, to be read with
// GetText after the bound ones.
constexpr TextRange kUsersWithLastLogin = LiteralRange(
    "select U.UserID, MastheadUsername, Username, UserType, IsMaster, CustomContent, UserCreationTime, "
    "ShowOtherUsersActions, StopOtherUsersActions, UnmanagedAssetPrivilege, ApproverRoleID, LdapID, LdapDN, GUID, "
    "CanCreateActions, PostActionBehavior, ActionScriptCommands, CanLock, CanSendMultipleRefresh, CanSubmitQueries, "
    "ConsoleLogin, APILogin, WebUILogin, ExplorerLogin, IsDeleted, LoginPermission, UL.LastLoginTime, QXUIPermissions, "
    "SignedData from USERINFO U join USER_LOGIN UL on UL.UserLoginID = U.UserID ");
// Same columns without the login join, so QXUIPermissions and SignedData sit at 27 and 28.
constexpr TextRange kUsersWithoutLastLogin = LiteralRange(
    "select UserID, MastheadUsername, Username, UserType, IsMaster, CustomContent, UserCreationTime, "
    "ShowOtherUsersActions, StopOtherUsersActions, UnmanagedAssetPrivilege, ApproverRoleID, LdapID, LdapDN, GUID, "
    "CanCreateActions, PostActionBehavior, ActionScriptCommands, CanLock, CanSendMultipleRefresh, CanSubmitQueries, "
    "ConsoleLogin, APILogin, WebUILogin, ExplorerLogin, IsDeleted, LoginPermission, QXUIPermissions, SignedData from "
    "USERINFO ");

// The signed attributes of a USERINFO row, by number.
constexpr const char* kUserAttributeNames[] = {
    "id", "userID", "userType", "username", "isMaster", "customContent", "showOtherUsersActions",
    "stopOtherUsersActions", "canCreateActions", "canLock", "canSendMultipleRefresh", "canSubmitQueries",
    "consoleLogin", "apiLogin", "webUILogin", "explorerLogin", "postActionBehavior", "actionScriptCommands",
    "unmanagedAssetPrivilege", "userCreationTime", "DEPRECATEDlastLoginTime", "approverRole", "ldapID", "ldapDN",
    "guid", "loginPermission", "managementRightsXML", "managementRightsSMIME", "ManagementRightsModified",
    "passwordHash", "isDeleted", "PasswordHashAlgorithm", "qxuiPermissions"};
// The index of each name is the attribute number given to SetAttributeDigest, so inserting or
// removing a name shifts every number after it.
static_assert(std::size(kUserAttributeNames) == 33);

// Attribute 20, the last login, changes with every login: it is serialised in turn but never compared.
constexpr std::size_t kLastLoginAttribute = 20;
// Attributes 30 and 32 are not made by SerializeUserAttributes; VerifyUserRow serialises them
// separately from the IsDeleted byte and the unbound QXUIPermissions text.
constexpr std::int32_t kIsDeletedAttribute = 30;
constexpr std::int32_t kQxuiPermissionsAttribute = 32;

// The bound columns of one USERINFO row.
struct UserRow {
  std::int32_t userId = 0;
  char16_t mastheadUsername[33] = {};
  char16_t username[256] = {};
  std::uint8_t userType = 0;
  std::uint8_t isMaster = 0;
  std::uint8_t customContent = 0;
  SQL_TIMESTAMP_STRUCT userCreationTime{};
  std::uint8_t showOtherUsersActions = 0;
  std::uint8_t stopOtherUsersActions = 0;
  std::int32_t unmanagedAssetPrivilege = 0;
  std::int32_t approverRoleId = 0;
  std::int32_t ldapId = 0;
  char16_t ldapDn[513] = {};
  char16_t guid[37] = {};
  std::uint8_t canCreateActions = 0;
  std::int32_t postActionBehavior = 0;
  std::int32_t actionScriptCommands = 0;
  // Columns 18 to 26 in order: indexes 0 to 6 are the seven permission flags, 7 is IsDeleted and 8
  // is LoginPermission.
  std::uint8_t flags[9] = {};  // CanLock ... ExplorerLogin, IsDeleted, LoginPermission
  SQL_TIMESTAMP_STRUCT lastLoginTime{};
  // One length-or-NULL slot per column, indexed by column minus one; slot 26 is written only when
  // column 27 is bound and otherwise stays 0.
  SQLLEN indicators[27] = {};

  // Binding before execution makes each Fetch write straight into these members, so the row must
  // stay in place for the whole fetch loop. Wide-text buffers are passed by byte size and hold one
  // char16_t more than their text capacity, for the terminator.
  void Bind(OdbcStatement& statement, bool joinLastLogin) {
    const auto bind = [&](SQLUSMALLINT column, SQLSMALLINT type, void* value, SQLLEN size) {
      statement.Check(SQLBindCol(statement.Handle(), column, type, value, size, &indicators[column - 1]));
    };
    bind(1, SQL_C_SLONG, &userId, sizeof userId);
    bind(2, SQL_C_WCHAR, mastheadUsername, sizeof mastheadUsername);
    bind(3, SQL_C_WCHAR, username, sizeof username);
    bind(4, SQL_C_UTINYINT, &userType, 1);
    bind(5, SQL_C_UTINYINT, &isMaster, 1);
    bind(6, SQL_C_UTINYINT, &customContent, 1);
    bind(7, SQL_C_TIMESTAMP, &userCreationTime, sizeof userCreationTime);
    bind(8, SQL_C_UTINYINT, &showOtherUsersActions, 1);
    bind(9, SQL_C_UTINYINT, &stopOtherUsersActions, 1);
    bind(10, SQL_C_SLONG, &unmanagedAssetPrivilege, sizeof unmanagedAssetPrivilege);
    bind(11, SQL_C_SLONG, &approverRoleId, sizeof approverRoleId);
    bind(12, SQL_C_SLONG, &ldapId, sizeof ldapId);
    bind(13, SQL_C_WCHAR, ldapDn, sizeof ldapDn);
    bind(14, SQL_C_WCHAR, guid, sizeof guid);
    bind(15, SQL_C_UTINYINT, &canCreateActions, 1);
    bind(16, SQL_C_SLONG, &postActionBehavior, sizeof postActionBehavior);
    bind(17, SQL_C_SLONG, &actionScriptCommands, sizeof actionScriptCommands);
    for (SQLUSMALLINT i = 0; i < 9; ++i) bind(18 + i, SQL_C_UTINYINT, &flags[i], 1);
    // Column 27 exists only in the joined select, so it is bound only then.
    if (joinLastLogin) bind(27, SQL_C_TIMESTAMP, &lastLoginTime, sizeof lastLoginTime);
  }
  // A NULL column leaves its buffer holding the previous row's value, so every accessor below
  // checks the indicator first and maps NULL to 0, a default DateTime or nullopt.
  bool IsNull(int column) const { return indicators[column - 1] == SQL_NULL_DATA; }
  std::uint8_t Byte(int column, std::uint8_t value) const { return IsNull(column) ? 0 : value; }
  std::int32_t Int(int column, std::int32_t value) const { return IsNull(column) ? 0 : value; }
  DateTime Time(int column, const SQL_TIMESTAMP_STRUCT& value) const {
    return IsNull(column) ? DateTime() : TimestampToDateTime(value);
  }
  std::optional<std::int32_t> OptionalInt(int column, std::int32_t value) const {
    return IsNull(column) ? std::nullopt : std::optional<std::int32_t>(value);
  }
  template <std::size_t N>
  std::optional<AutoUString<UTF8>> OptionalText(int column, const char16_t (&buffer)[N]) const {
    if (IsNull(column)) return std::nullopt;
    // N - 1 is the text capacity without the terminator; the indicator carries the byte length the
    // driver reported.
    return BoundWideText(buffer, N - 1, indicators[column - 1]);
  }
};

UserInfo MakeUserInfo(const UserRow& row, bool joinLastLogin) {
  UserInfo user;
  user.id = row.Int(1, row.userId);
  // The two name columns go straight to BoundWideText with their indicators (slots 1 and 2 for
  // columns 2 and 3) and capacities 32 and 255 matching the buffers.
  user.userID = BoundWideText(row.mastheadUsername, 32, row.indicators[1]);
  user.userType = row.Byte(4, row.userType);
  user.username = BoundWideText(row.username, 255, row.indicators[2]);

  UserPermissions& p = user.permissions;
  // Every field the constructor sets for a master is overwritten below from the row, so what it
  // leaves in effect is isMaster and reserved = 2.
  p = UserPermissions(row.Byte(5, row.isMaster) != 0);
  p.customContent = row.Byte(6, row.customContent) != 0;
  p.showOtherUsersActions = row.Byte(8, row.showOtherUsersActions) != 0;
  p.stopOtherUsersActions = row.Byte(9, row.stopOtherUsersActions) != 0;
  p.canCreateActions = row.Byte(15, row.canCreateActions) != 0;
  bool* const flagMembers[] = {&p.canLock,      &p.canSendMultipleRefresh, &p.canSubmitQueries,
                               &p.consoleLogin, &p.apiLogin,               &p.webUILogin,
                               &p.explorerLogin};
  // Only flags 0 to 6 map to permission members; flags[7] is IsDeleted, used only for
  // verification, and flags[8] becomes loginPermission.
  for (int i = 0; i < 7; ++i) *flagMembers[i] = row.Byte(18 + i, row.flags[i]) != 0;
  p.postActionBehavior = row.Int(16, row.postActionBehavior);
  p.actionScriptCommands = row.Int(17, row.actionScriptCommands);
  p.unmanagedAssetPrivilege = row.Int(10, row.unmanagedAssetPrivilege);

  user.userCreationTime = row.Time(7, row.userCreationTime);
  // Without the join the time is fixed at 1970-01-01 00:00:01 with a default offset; entry 20
  // serialises that value but is never compared.
  user.lastLoginTime = joinLastLogin ? row.Time(27, row.lastLoginTime)
                                     : DateTime(Date(1970, 1, 1), TimeOfDay(0, 0, 1), TimeZoneOffset());
  user.approverRole = row.OptionalInt(11, row.approverRoleId);
  user.ldapID = row.OptionalInt(12, row.ldapId);
  user.ldapDN = row.OptionalText(13, row.ldapDn);
  user.guid = row.OptionalText(14, row.guid);
  // A NULL LoginPermission yields 0 here, not the member's default of 2.
  user.loginPermission = row.Byte(26, row.flags[8]);
  return user;
}

// Serialises the members of a user one value per entry, in attribute order 0 to 25.
class SerializedVectorMaker {
 public:
  // Each helper call appends exactly one entry, so the call order is the attribute numbering: id
  // is 0, the twelve flags from isMaster are 4 to 15, the last login is 20 and loginPermission is
  // 25.
  std::vector<std::string> Make(const UserInfo& user) {
    const UserPermissions& p = user.permissions;
    Int(static_cast<std::uint32_t>(user.id));
    Text(user.userID.Range_());
    Byte(user.userType);
    Text(user.username.Range_());
    for (bool flag : {p.isMaster, p.customContent, p.showOtherUsersActions, p.stopOtherUsersActions,
                      p.canCreateActions, p.canLock, p.canSendMultipleRefresh, p.canSubmitQueries, p.consoleLogin,
                      p.apiLogin, p.webUILogin, p.explorerLogin})
      Byte(flag ? 1 : 0);
    // Only the low byte of these int32 values is serialised; for example 258 and 2 both write 2.
    Byte(LowestByte(p.postActionBehavior));
    Byte(LowestByte(p.actionScriptCommands));
    Byte(LowestByte(p.unmanagedAssetPrivilege));
    Time(user.userCreationTime);
    Time(user.lastLoginTime);
    OptionalInt(user.approverRole);
    OptionalInt(user.ldapID);
    OptionalText(user.ldapDN);
    OptionalText(user.guid);
    Byte(LowestByte(user.loginPermission));
    // Moving out leaves entries_ unspecified, so a maker serves one Make call;
    // SerializeUserAttributes builds a new maker per user.
    return std::move(entries_);
  }

 private:
  static std::uint8_t LowestByte(std::int32_t value) { return static_cast<std::uint8_t>(value & 0xFF); }
  // Starts a new empty entry and replaces the appender with one writing into it, so everything for
  // one entry must be written before the next Next call.
  DataReceiver& Next() {
    entries_.emplace_back();
    appender_ = std::make_unique<StdStringAppender>(entries_.back());
    return *appender_;
  }
  void Int(std::uint32_t value) { WriteInt32Value(Next(), value); }
  void Byte(std::uint8_t value) { WriteByteValue(Next(), value); }
  void Text(TextRange text) { WriteTextValue(Next(), text); }
  void Time(const DateTime& value) { WriteDateTimeValue(Next(), value); }
  void OptionalInt(const std::optional<std::int32_t>& value) {
    DataReceiver& out = Next();
    // A leading byte marks presence: 0 followed by the value when set, a lone 1 when empty.
    WriteByteValue(out, value ? 0 : 1);
    if (value) WriteInt32Value(out, static_cast<std::uint32_t>(*value));
  }
  void OptionalText(const std::optional<AutoUString<UTF8>>& value) {
    DataReceiver& out = Next();
    WriteByteValue(out, value ? 0 : 1);
    if (value) WriteTextValue(out, value->Range_());
  }

  std::vector<std::string> entries_;
  std::unique_ptr<StdStringAppender> appender_;
};

}  // namespace

std::vector<std::string> SerializeUserAttributes(const UserInfo& user) { return SerializedVectorMaker().Make(user); }

// The row key is the user id in decimal. Digests are set for entries 0 to 25 except 20, then for
// attributes 30 and 32, and VerifySignedRow checks the filled record against the row's signed
// data.
void VerifyUserRow(const SigningCredentials& credentials, const UserInfo& user, std::uint8_t isDeleted,
                   TextRange qxuiPermissions, TextRange signedData) {
  SignedRowRecord record(credentials, signedData, LiteralRange("USERINFO"),
                         FormatUnsigned32(static_cast<std::uint32_t>(user.id), 1).Range(), kUserAttributeNames);
  const std::vector<std::string> entries = SerializeUserAttributes(user);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i == kLastLoginAttribute) continue;
    SetAttributeDigest(record, TextRange(entries[i].data(), entries[i].size()), static_cast<std::int32_t>(i));
  }
  std::string deleted;
  StdStringAppender deletedOut(deleted);
  // IsDeleted is serialised as one byte, the column value as read with NULL taken as 0.
  WriteByteValue(deletedOut, isDeleted);
  SetAttributeDigest(record, TextRange(deleted.data(), deleted.size()), kIsDeletedAttribute);
  std::string permissions;
  StdStringAppender permissionsOut(permissions);
  WriteTextValue(permissionsOut, qxuiPermissions);
  SetAttributeDigest(record, TextRange(permissions.data(), permissions.size()), kQxuiPermissionsAttribute);
  VerifySignedRow(record);
}

// reserved becomes 2 whether or not the user is a master; a non-master keeps every other member at
// false or 0.
UserPermissions::UserPermissions(bool master) : isMaster(master), reserved(2) {
  if (!master) return;
  customContent = showOtherUsersActions = stopOtherUsersActions = canCreateActions = canLock = true;
  canSendMultipleRefresh = canSubmitQueries = consoleLogin = apiLogin = webUILogin = explorerLogin = true;
  postActionBehavior = actionScriptCommands = unmanagedAssetPrivilege = 2;
}

std::size_t UserKeyHash::operator()(const AutoUString<UTF8>& key) const noexcept {
  std::size_t seed = 0;
  for (char c : key.View()) {
    // Only A to Z are lowered, so "Admin" and "ADMIN" hash the same bytes and meet in one bucket,
    // as the equality functor requires; every other byte passes unchanged.
    const unsigned char byte = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // Each byte is mixed with a constant and shifted copies of the seed, so the hash depends on
    // byte order as well as content.
    seed ^= byte + 0x9e3779b9 + (seed << 6) + (seed >> 2);
  }
  return seed;
}

bool UserKeyEqual::operator()(const AutoUString<UTF8>& a, const AutoUString<UTF8>& b) const noexcept {
  return EqualsIgnoreCaseAscii(a.Range_(), b.Range_());
}

// operator[] keeps the key already stored: if "Bob" is stored first and "BOB" arrives later, the
// entry keeps key "Bob" but holds the later user, whose userID is "BOB".
void MakeUserMap::Receive(const UserInfo& user) { (*map_)[user.userID] = user; }

// ExecDirect runs before Begin, so a failing query raises before the receiver sees anything; an
// exception from Fetch or from verification propagates without End being called.
void QueryUsers(const SigningCredentials& credentials, OdbcStatement& statement, TextRange condition, bool verify,
                bool joinLastLogin, RowReceiver<UserInfo>& receiver) {
  UserRow row;
  row.Bind(statement, joinLastLogin);
  // The condition is appended as raw SQL after " where ", so it must be a complete predicate such
  // as "IsDeleted = 0".
  AutoUString<UTF8> sql(joinLastLogin ? kUsersWithLastLogin : kUsersWithoutLastLogin);
  sql.Append(LiteralRange(" where "));
  sql.Append(condition);
  statement.ExecDirect(sql.Range_());
  receiver.Begin();
  // The first column after the bound ones: 28 with the login join, 27 without.
  const std::uint16_t firstUnbound = joinLastLogin ? 28 : 27;
  while (statement.Fetch()) {
    const UserInfo user = MakeUserInfo(row, joinLastLogin);
    if (verify) {
      // Read only when verifying, in increasing column order: QXUIPermissions as text, then
      // SignedData as text or bytes.
      const AutoUString<UTF8> qxuiPermissions = statement.GetText(firstUnbound);
      const AutoUString<UTF8> signedData = statement.GetTextOrBytes(firstUnbound + 1);
      // row.flags[7] is column 25, IsDeleted, with NULL read as 0.
      VerifyUserRow(credentials, user, row.Byte(25, row.flags[7]), qxuiPermissions.Range_(), signedData.Range_());
    }
    receiver.Receive(user);
  }
  receiver.End();
}

// Always verifies and joins the last login, so one row that fails verification stops the read and
// leaves the map holding only the users received before it.
void ReadActiveUsers(const SigningCredentials& credentials, DatabaseConnection& connection, UserMap& map) {
  OdbcStatement statement(connection);
  MakeUserMap receiver(map);
  QueryUsers(credentials, statement, LiteralRange("IsDeleted = 0"), true, true, receiver);
}
