/*
 * Reads stored content objects through ODBC. LastUsedSequence calls a stored procedure with one
 * bound output parameter. Version columns are decoded from big-endian bytes, and object names from
 * wide text, where an undecodable name becomes null after a debug line. ReadExternalObjectRow
 * binds the site ID and the StoredObjectColumns to the caller's already parameterised statement,
 * runs its text, requires exactly one row and fills a DatabaseObject. ReadExternalObject binds
 * site name, ID and IsTovrel flag for the query of an object's latest version and throws when no
 * usable row comes back.
 */
#include "Shared/Database/Queries/SiteObjects.h"

#include <algorithm>
#include <string>

#include "Shared/Database/Interface/DatabaseConnection.h"
#include "Shared/Database/Interface/OdbcApi.h"
#include "Shared/Database/Interface/OdbcErrors.h"
#include "Shared/Database/Interface/OdbcStatement.h"
#include "Shared/Database/Queries/StoredObjectColumns.h"
#include "Shared/Store/DatabaseObject.h"
#include "platform/Logging.h"
#include "text/CharacterSets.h"

namespace {

constexpr TextRange kLastUsedSequenceSql = LiteralRange("{call get_LastUsedSequence( ? )}");
constexpr TextRange kExternalObjectSql = LiteralRange(
    "select S.SiteID, P.ID, V.FirstVersion, V.LatestVersion, P.ParentID, P.CreationTime, \n"
    "       P.Username, P.ContentType, P.Name, P.Fields \n"
    "from VERSIONS V, EXTERNAL_OBJECT_DEFS P, SITENAMEMAP S \n"
    "where P.Sitename = V.Sitename \n"
    "  and P.Sitename = S.Sitename \n"
    "  and P.ID       = V.ID \n"
    "  and P.IsTovrel = V.IsTovrel \n"
    "  and P.Version  = V.LatestVersion \n"
    "  and P.Sitename = ? \n"
    "  and P.ID       = ? \n"
    "  and P.IsTovrel = ? \n");

// Bytes a full ManyVersion takes at four bytes per component.
constexpr std::size_t kVersionBytes = ManyVersion::kComponents * 4;
constexpr std::size_t kSiteNameCharacters = 128;

// The site ID, then the stored-object columns.
struct ObjectRow {
  std::int32_t siteId = 0;
  // Lets a NULL site ID be read as 0 rather than as whatever the buffer held.
  SQLLEN siteIdIndicator = 0;
  StoredObjectColumns columns;

  // The site ID takes column 1, so the stored-object columns start at 2, matching the select
  // lists' order.
  void Bind(OdbcStatement& statement) {
    statement.Check(SQLBindCol(statement.Handle(), 1, SQL_C_SLONG, &siteId, sizeof siteId, &siteIdIndicator));
    columns.Bind(statement, 2);
  }
};

}  // namespace

std::int64_t LastUsedSequence(DatabaseConnection& connection) {
  SQLBIGINT sequence = 0;
  SQLLEN indicator = 0;
  OdbcStatement statement(connection);
  statement.Check(SQLBindParameter(statement.Handle(), 1, SQL_PARAM_OUTPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                                   &sequence, sizeof sequence, &indicator));
  statement.ExecDirect(kLastUsedSequenceSql);
  // A NULL output or 0 is treated as no sequence at all.
  if (indicator == SQL_NULL_DATA || sequence == 0) throw NothingReturnedFromQuery();
  return sequence;
}

ManyVersion DecodeManyVersion(const unsigned char* bytes, std::size_t length) {
  ManyVersion version;
  // Input longer than the version is cut to it, and a remainder of one to three bytes is skipped
  // by the division.
  length = std::min(length, kVersionBytes);
  for (std::size_t word = 0; word < length / 4; ++word) {
    const unsigned char* b = bytes + 4 * word;
    // For example, bytes 00 00 01 02 give the component 0x00000102, which is 258.
    version.component[word] = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
                              std::uint32_t{b[3]};
  }
  return version;
}

ManyVersion ManyVersionFromColumn(const unsigned char* bytes, std::size_t bufferBytes, OdbcLength indicator) {
  // SQL_NULL_DATA is negative, so the second test also covers it, along with any other
  // non-positive length.
  if (indicator == SQL_NULL_DATA || indicator <= 0) return ManyVersion();
  // A longer value was cut to the buffer by the driver; the indicator then gives its whole length.
  return DecodeManyVersion(bytes, std::min(static_cast<std::size_t>(indicator), bufferBytes));
}

NullOr<AutoUString<UTF8>> ValidateObjectName(const char16_t* buffer, std::size_t characters, OdbcLength indicator,
                                             std::int32_t id, TextRange siteName) {
  try {
    // BoundWideText raises WindowsCharacterSetResult for text that is not valid UTF-16.
    return NullOr<AutoUString<UTF8>>(BoundWideText(buffer, characters, indicator));
  } catch (const WindowsCharacterSetResult&) {
    if (IsLogLevelEnabled(LiteralRange("debug"))) {
      LogStatement line(LiteralRange("debug"));
      line << LiteralRange("Invalid name for object with ID=") << id;
      if (!siteName.empty()) line << LiteralRange(" belonging to site '") << siteName << LiteralRange("' ");
    }
    return NullOr<AutoUString<UTF8>>();
  }
}

std::unique_ptr<DatabaseObject> ReadExternalObjectRow(DatabaseConnection&, TextRange siteName, bool isTovrel,
                                                      OdbcStatement& statement, TextRange sql) {
  ObjectRow row;
  row.Bind(statement);
  statement.ExecDirect(sql);
  // No row gives null without reading further.
  if (!statement.Fetch()) return nullptr;

  // The name and the Fields bytes are taken before the next Fetch, which would overwrite the bound
  // buffers and move past this row.
  NullOr<AutoUString<UTF8>> name = ValidateObjectName(row.columns.name, StoredObjectColumns::kNameCharacters,
                                                      row.columns.NameIndicator(), row.columns.Id(), siteName);
  auto object = std::make_unique<DatabaseObject>();
  const AutoUString<UTF8> fields = statement.GetBytes(10);
  // The second Fetch comes before the name check, so a second row raises even when the name is
  // bad.
  if (statement.Fetch()) throw UnexpectedResultsException();
  if (!name) return nullptr;

  object->siteID = row.siteIdIndicator == SQL_NULL_DATA ? 0 : row.siteId;
  row.columns.Fill(*object);
  object->name = std::move(name.Value());
  object->siteName.Assign(siteName);
  object->isTovrel = isTovrel ? 1 : 0;
  // An empty Fields value leaves the object's fields as default-constructed.
  if (!fields.empty()) DatabaseObject::ReadXML(object->fields, fields.Range_());
  return object;
}

void ReadExternalObject(DatabaseConnection& connection, TextRange siteName, std::int32_t id, bool isTovrel,
                        DatabaseObject& result) {
  SQLBindCharParameter<kSiteNameCharacters> siteParameter;
  // The parameters are locals that outlive ExecDirect inside ReadExternalObjectRow; their order
  // matches the placeholders: site name, ID and IsTovrel.
  SQLINTEGER idParameter = id;
  SQLCHAR flagParameter = isTovrel ? 1 : 0;
  OdbcStatement statement(connection);
  siteParameter.Bind(statement, 1, siteName, false);
  statement.Check(SQLBindParameter(statement.Handle(), 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                   &idParameter, 0, nullptr));
  statement.Check(SQLBindParameter(statement.Handle(), 3, SQL_PARAM_INPUT, SQL_C_UTINYINT, SQL_TINYINT, 0, 0,
                                   &flagParameter, 0, nullptr));
  std::unique_ptr<DatabaseObject> found = ReadExternalObjectRow(connection, siteName, isTovrel, statement, kExternalObjectSql);
  if (!found) throw NothingReturnedFromQuery();
  // result is assigned only after a row was read, so a failure leaves it as it was.
  result = std::move(*found);
}
