/*
 * Loads the writers of custom sites from CUSTOM_SITE_WRITERS, keeping only rows that are not
 * deleted and whose user in USERINFO is live. Each fetched row fills the bound WriterRow columns 1
 * to 7, and the certificate, supporting-certificate and signed-data columns are read afterwards.
 * The code then rebuilds the row's signed identity and attributes, and verifies the signature
 * before the row goes to the receiver. MakeWriterMap gathers the rows into a two-level map keyed
 * by custom site and user name, both compared ignoring ASCII case.
 */
#include "Shared/Database/Queries/CustomSiteWriters.h"

#include "Shared/Database/Interface/DatabaseConnection.h"
#include "Shared/Database/Interface/OdbcApi.h"
#include "Shared/Database/Interface/OdbcStatement.h"
#include "Shared/Database/Queries/SignedRows.h"
#include "Shared/Database/Queries/SigningCredentials.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "text/TextOperations.h"
#include "text/Transcoders.h"

namespace {

// The column order fixes the numbers used in WriterRow::Bind and in the GetText calls. Columns 8
// to 10 come last and stay unbound, in line with the ODBC rule that SQLGetData reads columns after
// the last bound one.
constexpr TextRange kCustomSiteWritersSql = LiteralRange(
    "select  CSW.Sitename,  \n"
    "        U.MastheadUsername,  \n"
    "        CSW.UserID, \n"
    "        CSW.IsOwner,  \n"
    "        CSW.AuthorizingMasterOperatorID,  \n"
    "        CSW.AuthorizingOwnerID, \n"
    "        CSW.ServerID, \n"
    "        CSW.Certificate, \n"
    "        CSW.SupportingCerts, \n"
    "        CSW.SignedData \n"
    "from    CUSTOM_SITE_WRITERS CSW  \n"
    "        INNER JOIN USERINFO U \n"
    "        on ( CSW.UserID = U.UserID and U.IsDeleted = 0 ) \n"
    "where   CSW.IsDeleted = 0 \n");

// The position of each name is the attribute index passed to the Set calls in
// VerifyCustomSiteWriterRow, from sitename at 0 to authorizingOwnerID at 5.
constexpr const char* kWriterAttributeNames[] = {"sitename",  "userid", "isdeleted", "isowner",
                                                 "authorizingMasterOperatorID", "authorizingOwnerID"};

// The bound columns of one writer row; 3, 4 and 7 carry no NULL indicator, so a NULL there fails
// the fetch.
struct WriterRow {
  // 128 characters plus one for the terminator. BoundWideText reads at most 128.
  char16_t siteName[129] = {};
  // 32 characters plus the terminator, matching the limit of 32 passed to BoundWideText.
  char16_t userName[33] = {};
  std::int32_t userId = 0;
  std::int16_t isOwner = 0;
  std::int32_t authorizingMasterOperatorId = 0;
  std::int32_t authorizingOwnerId = 0;
  std::uint8_t serverId = 0;
  SQLLEN siteNameIndicator = 0;
  SQLLEN userNameIndicator = 0;
  SQLLEN masterIndicator = 0;
  SQLLEN ownerIndicator = 0;

  // Must be called after ExecDirect on the same statement, and the row must outlive every Fetch,
  // since the driver writes straight into these members.
  void Bind(OdbcStatement& statement) {
    const auto bind = [&](SQLUSMALLINT column, SQLSMALLINT type, void* value, SQLLEN size, SQLLEN* indicator) {
      statement.Check(SQLBindCol(statement.Handle(), column, type, value, size, indicator));
    };
    bind(1, SQL_C_WCHAR, siteName, sizeof siteName, &siteNameIndicator);
    bind(2, SQL_C_WCHAR, userName, sizeof userName, &userNameIndicator);
    bind(3, SQL_C_SLONG, &userId, sizeof userId, nullptr);
    bind(4, SQL_C_SSHORT, &isOwner, sizeof isOwner, nullptr);
    bind(5, SQL_C_SLONG, &authorizingMasterOperatorId, sizeof authorizingMasterOperatorId, &masterIndicator);
    bind(6, SQL_C_SLONG, &authorizingOwnerId, sizeof authorizingOwnerId, &ownerIndicator);
    bind(7, SQL_C_UTINYINT, &serverId, sizeof serverId, nullptr);
  }
};

// Maps a SQL NULL column to an empty optional. For example, a NULL AuthorizingOwnerID yields no
// value instead of the stale 0 left in the buffer.
std::optional<std::int32_t> OptionalColumn(std::int32_t value, SQLLEN indicator) {
  return indicator == SQL_NULL_DATA ? std::nullopt : std::optional<std::int32_t>(value);
}

}  // namespace

// Case-insensitive ordering makes "Alpha" and "ALPHA" the same key, so rows that differ only in
// letter case share one entry.
bool CustomSiteNameLess::operator()(const CustomSiteName& a, const CustomSiteName& b) const {
  return CompareIgnoreCaseAscii(a.Name(), b.Name()) < 0;
}

bool WriterNameLess::operator()(const AutoUString<UTF8>& a, const AutoUString<UTF8>& b) const {
  return CompareIgnoreCaseAscii(a.Range_(), b.Range_()) < 0;
}

// Indexing the outer map creates the site's user map when the site's first writer arrives. The key
// comes from customSiteName alone.
void MakeWriterMap::Receive(const CustomSiteWriterInfo& info) {
  auto& users = (*map_)[CustomSiteName(info.customSiteName.Range_())];
  users[info.userName] = info;
}

// For example, site "Tools", user 7 and an owner row give "site: Tools user: 7 isOwner: 1".
AutoUString<UTF8> CustomSiteWriterRowIdentity(TextRange customSiteName, std::uint32_t userID, bool isOwner) {
  return Format3("site: {s} user: {u} isOwner: {b}", customSiteName, FormatUnsigned32(userID, 1).Range(),
                 isOwner ? LiteralRange("1") : LiteralRange("0"));
}

void VerifyCustomSiteWriterRow(const SigningCredentials& credentials, TextRange signedData,
                               const CustomSiteName& customSite, bool isOwner, bool isDeleted, std::int32_t userID,
                               const std::optional<std::int32_t>& authorizingMasterOperatorID,
                               const std::optional<std::int32_t>& authorizingOwnerID) {
  const AutoUString<UTF8> identity =
      CustomSiteWriterRowIdentity(customSite.Name(), static_cast<std::uint32_t>(userID), isOwner);
  // Ties the check to the table name, the row identity and the six attribute names.
  // SetTextPairAttribute then fills index 0 with the custom site name and the site name.
  SignedRowRecord record(credentials, signedData, LiteralRange("CUSTOM_SITE_WRITERS"), identity.Range_(),
                         kWriterAttributeNames);
  SetTextPairAttribute(record, customSite.Name(), customSite.SiteName(), 0);
  SetInt32Attribute(record, userID, 1);
  // ReadCustomSiteWriters always passes false here, because its query returns only rows that are
  // not deleted.
  SetBoolAttribute(record, isDeleted ? 1 : 0, 2);
  SetBoolAttribute(record, isOwner ? 1 : 0, 3);
  // An absent optional is passed as it is, so a NULL column is checked as absent and not as a
  // number.
  SetOptionalIntAttribute(record, authorizingMasterOperatorID, 4);
  SetOptionalIntAttribute(record, authorizingOwnerID, 5);
  VerifySignedRow(record);
}

void ReadCustomSiteWriters(const SigningCredentials& credentials, RowReceiver<CustomSiteWriterInfo>& receiver,
                           DatabaseConnection& connection) {
  // Declared before the statement, so the bound buffers are destroyed only after the statement.
  WriterRow row;
  OdbcStatement statement(connection);
  statement.ExecDirect(kCustomSiteWritersSql);
  row.Bind(statement);
  // Begin comes before the first fetch. If anything throws inside the loop, End is skipped.
  receiver.Begin();
  while (statement.Fetch()) {
    // Built from the wide buffer and its length indicator. The CustomSiteName constructor decides
    // whether the name is accepted.
    const CustomSiteName customSite(BoundWideText(row.siteName, 128, row.siteNameIndicator).Range_());
    const AutoUString<UTF8> userName = BoundWideText(row.userName, 32, row.userNameIndicator);
    const bool isOwner = row.isOwner != 0;
    CustomSiteWriterGrant grant;
    grant.isOwner = isOwner;
    grant.certificate = statement.GetText(8);
    grant.supportingCertificates = statement.GetText(9);
    // The signed data may be stored as text or as bytes.
    const AutoUString<UTF8> signedData = statement.GetTextOrBytes(10);
    grant.authorizingMasterOperatorID = OptionalColumn(row.authorizingMasterOperatorId, row.masterIndicator);
    grant.authorizingOwnerID = OptionalColumn(row.authorizingOwnerId, row.ownerIndicator);

    // Verification runs before Receive, so a row whose signature fails never reaches the receiver.
    VerifyCustomSiteWriterRow(credentials, signedData.Range_(), customSite, isOwner, false, row.userId,
                              grant.authorizingMasterOperatorID, grant.authorizingOwnerID);

    CustomSiteWriterInfo info;
    info.customSiteName.Assign(customSite.Name());
    info.siteName.Assign(customSite.SiteName());
    info.userName = userName;
    // Each info carries a single grant, under the server ID from column 7.
    info.grants.emplace(row.serverId, std::move(grant));
    receiver.Receive(info);
  }
  receiver.End();
}

void ReadCustomSiteWriterMap(const SigningCredentials& credentials, CustomSiteWriterMap& map,
                             DatabaseConnection& connection) {
  // Cleared first, so writers read earlier do not survive into the new map.
  map.clear();
  MakeWriterMap receiver(map);
  ReadCustomSiteWriters(credentials, receiver, connection);
}
