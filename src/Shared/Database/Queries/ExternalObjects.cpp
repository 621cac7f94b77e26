/*
 * Stores a new version of an outside content object in the server database and records its content
 * type. WriteExternalObject runs one transaction: the stored procedure hands out the next version
 * into a binary output buffer, and the same statement then inserts the object row with that
 * version. RegisterContentType then adds a CONTENT_TYPES row for Tovrel objects, all before the
 * commit. WriteVerifiedExternalObject allows the write only when the built object's signature
 * verdict is verified. HasContentType and InsertContentType are the check and the merge that
 * RegisterContentType chains.
 */
#include "Shared/Database/Queries/ExternalObjects.h"

#include <string>

#include "Shared/Database/Interface/DatabaseConnection.h"
#include "Shared/Database/Interface/OdbcApi.h"
#include "Shared/Database/Interface/OdbcErrors.h"
#include "Shared/Database/Interface/OdbcStatement.h"
#include "Shared/Database/Interface/OdbcTransaction.h"
#include "Shared/Database/Queries/SiteObjects.h"
#include "Shared/Store/ContentKinds.h"
#include "Shared/Store/ContentObject.h"
#include "Shared/Store/DatabaseObject.h"

namespace {

constexpr TextRange kAllocateVersionSql = LiteralRange("{call update_objectManyVersion( ?, ?, ?, ? )}");
constexpr TextRange kInsertObjectSql = LiteralRange(
    "INSERT INTO EXTERNAL_OBJECT_DEFS ( Sitename, ID, IsTovrel, Version, ParentID, CreationTime, Username, ContentType, "
    "Name, Fields )                           VALUES ( ?,        ?,  ?,        ?,       ?,        ?,            ?,    "
    "    ?,           ?,    ?      ) ");
constexpr TextRange kHasContentTypeSql =
    LiteralRange("select 1 from CONTENT_TYPES where ContentID = ? and OldSiteID = ?");
constexpr TextRange kInsertContentTypeSql = LiteralRange(
    "merge into CONTENT_TYPES as T\n"
    "using (values ( cast(? as integer), cast(? as bigint), cast(? as tinyint), cast(? as integer) ) ) as S\n"
    "(\n  ContentID,\n  SiteID,\n  Type,\n  OldSiteID\n)\n"
    "on\n  T.ContentID = S.ContentID and\n  T.SiteID = S.SiteID\n"
    "when not matched then insert\n(\n  ContentID,\n  SiteID,\n  Type,\n  OldSiteID\n)\n"
    "values\n(\n  S.ContentID,\n  S.SiteID,\n  S.Type,\n  S.OldSiteID\n);");
// DB2 has no tinyint.
constexpr TextRange kInsertContentTypeDb2Sql = LiteralRange(
    "merge into CONTENT_TYPES as T\n"
    "using (values ( cast(? as integer), cast(? as bigint), cast(? as smallint), cast(? as integer) ) ) as S\n"
    "(\n  ContentID,\n  SiteID,\n  Type,\n  OldSiteID\n)\n"
    "on\n  T.ContentID = S.ContentID and\n  T.SiteID = S.SiteID\n"
    "when not matched then insert\n(\n  ContentID,\n  SiteID,\n  Type,\n  OldSiteID\n)\n"
    "values\n(\n  S.ContentID,\n  S.SiteID,\n  S.Type,\n  S.OldSiteID\n);");

// Four bytes per ManyVersion component. The same size is bound both as the procedure's output
// buffer and as the insert's input.
constexpr std::size_t kVersionBytes = ManyVersion::kComponents * 4;

// ODBC reads a bound input at execute time, so the pointed-to value must stay alive and unchanged
// until ExecDirect runs.
void BindInputInteger(OdbcStatement& statement, SQLUSMALLINT number, SQLINTEGER* value) {
  statement.Check(
      SQLBindParameter(statement.Handle(), number, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, value, 0, nullptr));
}

void BindInputSmallint(OdbcStatement& statement, SQLUSMALLINT number, SQLSMALLINT* value) {
  statement.Check(SQLBindParameter(statement.Handle(), number, SQL_PARAM_INPUT, SQL_C_SSHORT, SQL_SMALLINT, 0, 0, value,
                                   0, nullptr));
}

}  // namespace

ManyVersion WriteExternalObject(DatabaseConnection& connection, const DatabaseObject& object) {
  // Everything bound lives until the statement is released at the end.
  SQLBindCharParameter<128> siteName;
  SQLINTEGER id = object.id;
  SQLSMALLINT isTovrel = object.isTovrel ? 1 : 0;
  unsigned char version[kVersionBytes] = {};
  // After the procedure runs, the driver sets this to the returned byte count, or to SQL_NULL_DATA
  // for NULL. Both the reinserted length and the return value depend on it.
  SQLLEN versionLength = 0;
  SQLINTEGER parentID = object.parentID;
  SQL_TIMESTAMP_STRUCT creationTime{};
  SQLBindCharParameter<32> userName;
  SQLSMALLINT contentType = static_cast<SQLSMALLINT>(object.contentType);
  SQLBindCharParameter<255> name;
  // The fields are serialized as XML once. fieldsLength both sizes parameter 10 and serves as its
  // length indicator.
  const AutoUString<UTF8> fields = DatabaseObject::WriteXML(object.fields);
  SQLLEN fieldsLength = static_cast<SQLLEN>(fields.Range_().size());
  DateTimeToTimestamp(DateTime(object.creationTime, TimeZoneOffset()), creationTime);

  // The transaction covers version allocation, row insert and content-type registration. An
  // exception before Commit skips the commit for all three.
  OdbcTransaction transaction(connection);
  {
    // The inner scope releases this statement before RegisterContentType opens its own statements
    // on the same connection.
    OdbcStatement statement(connection);
    // Parameter 1 is the procedure's output: up to kVersionBytes bytes land in version, and their
    // count lands in versionLength.
    statement.Check(SQLBindParameter(statement.Handle(), 1, SQL_PARAM_OUTPUT, SQL_C_BINARY, SQL_VARBINARY, kVersionBytes,
                                     0, version, kVersionBytes, &versionLength));
    siteName.Bind(statement, 2, object.siteName.Range_(), false);
    BindInputInteger(statement, 3, &id);
    BindInputSmallint(statement, 4, &isTovrel);
    statement.ExecDirect(kAllocateVersionSql);
    // The INSERT numbers its parameters from 1 again, so the procedure's bindings, including the
    // output one, are cleared before the same handle is reused.
    statement.CloseCursor();
    statement.ResetParameters();

    // The version goes back in as it came out.
    SQLLEN versionInLength = versionLength == SQL_NULL_DATA ? SQL_NULL_DATA
                                                             : std::min<SQLLEN>(versionLength, kVersionBytes);
    // The sent length is capped at kVersionBytes, so a larger reported length never makes the
    // driver read past the buffer. NULL is passed through as NULL.
    siteName.Bind(statement, 1, object.siteName.Range_(), false);
    BindInputInteger(statement, 2, &id);
    BindInputSmallint(statement, 3, &isTovrel);
    statement.Check(SQLBindParameter(statement.Handle(), 4, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_VARBINARY, kVersionBytes,
                                     0, version, kVersionBytes, &versionInLength));
    BindInputInteger(statement, 5, &parentID);
    statement.Check(SQLBindParameter(statement.Handle(), 6, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP,
                                     19, 3, &creationTime, 0, nullptr));
    userName.Bind(statement, 7, object.userName.Range_(), false);
    BindInputSmallint(statement, 8, &contentType);
    name.Bind(statement, 9, object.name.Range_(), false);
    // The XML bytes are bound as long binary straight from fields, which outlives the statement.
    // The pointer is only read, as this is an input parameter.
    statement.Check(SQLBindParameter(statement.Handle(), 10, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY,
                                     static_cast<SQLULEN>(fieldsLength), 0,
                                     const_cast<char*>(fields.Range_().begin()), fieldsLength, &fieldsLength));
    statement.ExecDirect(kInsertObjectSql);
  }
  // Runs inside the same transaction, so a failed content-type write also keeps the object row
  // from being committed.
  RegisterContentType(connection, object);
  transaction.Commit();
  // A NULL (negative indicator) or empty version gives a default ManyVersion instead of being
  // decoded.
  return versionLength > 0 ? DecodeManyVersion(version, static_cast<std::size_t>(versionLength)) : ManyVersion();
}

void WriteVerifiedExternalObject(DatabaseConnection& connection, const DatabaseObject& object,
                                 const ContentObject& built) {
  // Any verdict other than kVerified refuses the write before the connection is touched. The
  // message names the object id, the site and the verdict.
  if (built.signatureVerdict != ContentSignatureVerdict::kVerified) {
    AutoUString<UTF8> text(LiteralRange("Content object "));
    text.Append(StringRange(std::to_string(object.id)));
    text.Append(LiteralRange(" of site '"));
    text.Append(object.siteName.Range_());
    text.Append(LiteralRange("' was not written to the server database: its signature is "));
    text.Append(ContentSignatureVerdictName(built.signatureVerdict));
    text.Append(LiteralRange(", not verified against the site's masthead."));
    throw UnverifiedContentRefused(text.Range_());
  }
  WriteExternalObject(connection, object);
}

void RegisterContentType(DatabaseConnection& connection, const DatabaseObject& object) {
  if (object.isTovrel == 0) return;
  // Checking before inserting keeps a later version of the same object from adding a second row.
  // The merge also skips a row whose ContentID and SiteID already exist.
  if (HasContentType(connection, object.id, object.siteID)) return;
  InsertContentType(connection, object.id, object.siteID, TovrelTypeOfObject(object));
}

bool HasContentType(DatabaseConnection& connection, std::int32_t id, std::int32_t siteID) {
  SQLINTEGER idParameter = id;
  SQLINTEGER siteParameter = siteID;
  OdbcStatement statement(connection);
  BindInputInteger(statement, 1, &idParameter);
  BindInputInteger(statement, 2, &siteParameter);
  statement.ExecDirect(kHasContentTypeSql);
  return statement.Fetch();
}

void InsertContentType(DatabaseConnection& connection, std::int32_t id, std::int32_t siteID, std::uint8_t type) {
  SQLINTEGER idParameter = id;
  // The 32-bit site ID with a zero high half.
  SQLBIGINT wideSite = static_cast<SQLBIGINT>(static_cast<std::uint32_t>(siteID));
  SQLCHAR typeParameter = type;
  // The site ID is bound twice: zero-extended as the bigint SiteID, and as the integer OldSiteID.
  SQLINTEGER siteParameter = siteID;
  OdbcStatement statement(connection);
  BindInputInteger(statement, 1, &idParameter);
  statement.Check(SQLBindParameter(statement.Handle(), 2, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &wideSite,
                                   0, nullptr));
  statement.Check(SQLBindParameter(statement.Handle(), 3, SQL_PARAM_INPUT, SQL_C_UTINYINT, SQL_TINYINT, 0, 0,
                                   &typeParameter, 0, nullptr));
  BindInputInteger(statement, 4, &siteParameter);
  statement.ExecDirect(connection.Kind() == DatabaseKind::DB2 ? kInsertContentTypeDb2Sql : kInsertContentTypeSql);
}

std::uint8_t TovrelTypeOfObject(const DatabaseObject& object) {
  // An absent field, or a name that matches no type, gives 0 rather than an error.
  const std::optional<TovrelType> type = TryTovrelTypeFromName(object.GetField(LiteralRange("Tovrel Type"), 0));
  return type ? static_cast<std::uint8_t>(*type) : 0;
}
