#include "Shared/Database/Queries/SiteObjects.h"

#include <algorithm>
#include <string>

#include "Shared/Database/Interface/DatabaseConnection.h"
#include "Shared/Database/Interface/OdbcApi.h"
#include "Shared/Database/Interface/OdbcErrors.h"
#include "Shared/Database/Interface/OdbcStatement.h"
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

constexpr std::size_t kVersionBytes = ManyVersion::kComponents * 4;
constexpr std::size_t kUserNameCharacters = 32;
constexpr std::size_t kObjectNameCharacters = 255;
constexpr std::size_t kSiteNameCharacters = 128;

// The bound columns of one object row, NULL indicators included.
struct ObjectRow {
  std::int32_t siteId = 0;
  std::int32_t id = 0;
  unsigned char firstVersion[kVersionBytes] = {};
  unsigned char latestVersion[kVersionBytes] = {};
  std::int32_t parentId = 0;
  SQL_TIMESTAMP_STRUCT creationTime{};
  char16_t userName[kUserNameCharacters + 1] = {};
  std::int16_t contentType = 0;
  char16_t name[kObjectNameCharacters + 1] = {};
  SQLLEN indicators[9] = {};

  void Bind(OdbcStatement& statement) {
    const auto bind = [&](SQLUSMALLINT column, SQLSMALLINT type, void* value, SQLLEN size) {
      statement.Check(SQLBindCol(statement.Handle(), column, type, value, size, &indicators[column - 1]));
    };
    bind(1, SQL_C_SLONG, &siteId, sizeof siteId);
    bind(2, SQL_C_SLONG, &id, sizeof id);
    bind(3, SQL_C_BINARY, firstVersion, sizeof firstVersion);
    bind(4, SQL_C_BINARY, latestVersion, sizeof latestVersion);
    bind(5, SQL_C_SLONG, &parentId, sizeof parentId);
    bind(6, SQL_C_TIMESTAMP, &creationTime, sizeof creationTime);
    bind(7, SQL_C_WCHAR, userName, sizeof userName);
    bind(8, SQL_C_SSHORT, &contentType, sizeof contentType);
    bind(9, SQL_C_WCHAR, name, sizeof name);
  }
  bool IsNull(int column) const { return indicators[column - 1] == SQL_NULL_DATA; }
  template <class T>
  T Value(int column, T value) const {
    return IsNull(column) ? T() : value;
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
  if (indicator == SQL_NULL_DATA || sequence == 0) throw NothingReturnedFromQuery();
  return sequence;
}

ManyVersion DecodeManyVersion(const unsigned char* bytes, std::size_t length) {
  ManyVersion version;
  length = std::min(length, kVersionBytes);
  for (std::size_t word = 0; word < length / 4; ++word) {
    const unsigned char* b = bytes + 4 * word;
    version.component[word] = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
                              std::uint32_t{b[3]};
  }
  return version;
}

ManyVersion ManyVersionFromColumn(const unsigned char* bytes, std::size_t bufferBytes, OdbcLength indicator) {
  if (indicator == SQL_NULL_DATA || indicator <= 0) return ManyVersion();
  // A longer value was cut to the buffer by the driver; the indicator then gives its whole length.
  return DecodeManyVersion(bytes, std::min(static_cast<std::size_t>(indicator), bufferBytes));
}

NullOr<AutoUString<UTF8>> ValidateObjectName(const char16_t* buffer, std::size_t characters, OdbcLength indicator,
                                             std::int32_t id, TextRange siteName) {
  try {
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
  if (!statement.Fetch()) return nullptr;

  NullOr<AutoUString<UTF8>> name = ValidateObjectName(row.name, kObjectNameCharacters, row.indicators[8], row.id, siteName);
  auto object = std::make_unique<DatabaseObject>();
  const AutoUString<UTF8> fields = statement.GetBytes(10);
  if (statement.Fetch()) throw UnexpectedResultsException();
  if (!name) return nullptr;

  object->siteID = row.Value(1, row.siteId);
  object->id = row.Value(2, row.id);
  object->firstVersion = ManyVersionFromColumn(row.firstVersion, kVersionBytes, row.indicators[2]);
  object->latestVersion = ManyVersionFromColumn(row.latestVersion, kVersionBytes, row.indicators[3]);
  object->parentID = row.Value(5, row.parentId);
  object->creationTime = row.IsNull(6) ? 0 : DateTimeToMicroseconds(TimestampToDateTime(row.creationTime));
  object->userName = BoundWideText(row.userName, kUserNameCharacters, row.indicators[6]);
  object->contentType = row.Value(8, row.contentType);
  object->name = std::move(name.Value());
  object->siteName.Assign(siteName);
  object->isTovrel = isTovrel ? 1 : 0;
  if (!fields.empty()) DatabaseObject::ReadXML(object->fields, fields.Range_());
  return object;
}

void ReadExternalObject(DatabaseConnection& connection, TextRange siteName, std::int32_t id, bool isTovrel,
                        DatabaseObject& result) {
  SQLBindCharParameter<kSiteNameCharacters> siteParameter;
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
  result = std::move(*found);
}
