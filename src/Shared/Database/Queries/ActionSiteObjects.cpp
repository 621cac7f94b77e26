/*
 * Reads the current action-site objects from LOCAL_OBJECT_DEFS, joined with VERSIONS on the latest
 * version, and pushes them into row receivers. ReadActionSiteObjects splits the requested names
 * into batches and runs one statement per batch, bounded by a sequence range and matched on
 * lower-cased names. It decodes each fetched row into a DatabaseObject and records a failing row
 * in `errors` instead of stopping. QueryActionSiteObject reads one object by ID and IsTovrel flag,
 * optionally limited to a stored site name. The two filter receivers keep computer groups or
 * top-level properties in a map keyed by (ID, IsTovrel).
 */
#include "Shared/Database/Queries/ActionSiteObjects.h"

#include <algorithm>

#include "Shared/Database/Interface/DatabaseConnection.h"
#include "Shared/Database/Interface/OdbcApi.h"
#include "Shared/Database/Interface/OdbcErrors.h"
#include "Shared/Database/Interface/OdbcStatement.h"
#include "Shared/Database/Queries/SiteNameMap.h"
#include "Shared/Database/Queries/SiteObjects.h"
#include "Shared/Database/Queries/StoredObjectColumns.h"
#include "Shared/Store/DatabaseObject.h"
#include "foundation/DateTime.h"
#include "foundation/DescribeCurrentException.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "text/Transcoders.h"

namespace {

// The loop-join hint exists on SQL Server only; DB2 gets plain inner joins.
constexpr TextRange kActionSiteObjectsSqlServer = LiteralRange(
    "select P.ID, V.FirstVersion, V.LatestVersion, P.ParentID,\t\tP.CreationTime, P.Username, P.ContentType, P.Name, "
    "P.Fields\t\tfrom LOCAL_OBJECT_DEFS D\t\tinner loop join VERSIONS V\t\ton V.Sitename = 'ActionSite'\t\tand D.ID  "
    "     = V.ID\t\tand D.Version  = V.LatestVersion\t\tand D.Sequence BETWEEN ? and ?\t\tinner loop join "
    "LOCAL_OBJECT_DEFS P\t\ton P.ID      = D.ID\t\tand P.Version = D.Version\t\tand P.ContentType IN ( 0, 2, 5, 6 "
    ")\t\tand ( D.ParentID != 1 or P.ContentType = 6 )");
// Both texts end inside the condition of the last join. The name filter "AND lower( D.Name ) IN
// (...)" is appended there and becomes part of that join. Rows must have content type 0, 2, 5 or
// 6, and a row under parent 1 is kept only when its type is 6.
constexpr TextRange kActionSiteObjectsDb2 = LiteralRange(
    "select P.ID, V.FirstVersion, V.LatestVersion, P.ParentID,\t\tP.CreationTime, P.Username, P.ContentType, P.Name, "
    "P.Fields\t\tfrom LOCAL_OBJECT_DEFS D\t\tinner join VERSIONS V\t\ton V.Sitename = 'ActionSite'\t\tand D.ID       = "
    "V.ID\t\tand D.Version  = V.LatestVersion\t\tand D.Sequence BETWEEN ? and ?\t\tinner join LOCAL_OBJECT_DEFS "
    "P\t\ton P.ID      = D.ID\t\tand P.Version = D.Version\t\tand P.ContentType IN ( 0, 2, 5, 6 )\t\tand ( D.ParentID "
    "!= 1 or P.ContentType = 6 )");

// Parameter 1 is the IsTovrel flag and parameter 2 is the ID. The site-name condition is appended
// as parameter 3 only when a site name is given.
constexpr TextRange kActionSiteObjectSql = LiteralRange(
    "select S.SiteID, P.ID, V.FirstVersion, V.LatestVersion, P.ParentID, P.CreationTime, \n"
    "       P.Username, P.ContentType, P.Name, P.Fields \n"
    "from VERSIONS V, LOCAL_OBJECT_DEFS P, SITENAMEMAP S \n"
    "where V.Sitename = 'ActionSite' \n"
    "  and S.Sitename = 'ActionSite' \n"
    "  and P.ID       = V.ID \n"
    "  and P.IsTovrel = ? \n"
    "  and P.Version  = V.LatestVersion \n"
    "  and P.ID       = ? \n");
constexpr TextRange kSiteNameCondition = LiteralRange("  and P.Sitename = ? \n");

// The width of the buffer for the site-name parameter.
constexpr std::size_t kActionSiteSiteNameCharacters = 128;
// The row buffer for names and the name parameters must have the same width, so a name that fits
// one fits the other.
static_assert(StoredObjectColumns::kNameCharacters == kObjectNameColumnCharacters);

// The names of one statement: [first, last) of the set, checked against the column before.
struct ActionSiteNameBatch {
  ObjectNameSet::const_iterator first;
  ObjectNameSet::const_iterator last;
};

// An empty set, or one above kMaximumObjectNames, gives a single empty batch, which runs the query
// with no name filter. Otherwise every name is checked before any statement runs, and the set is
// cut into runs of kObjectNameBatchSize. For example, 4,500 names give batches of 2,000, 2,000 and
// 500.
std::vector<ActionSiteNameBatch> SplitActionSiteNames(const ObjectNameSet& names) {
  std::vector<ActionSiteNameBatch> batches;
  if (names.empty() || names.size() > kMaximumObjectNames) {
    batches.push_back({names.end(), names.end()});
    return batches;
  }
  for (const AutoUString<UTF8>& name : names) {
    // Length is counted in UTF-16 units, not UTF-8 bytes. A name of 200 "é" (400 bytes) is 200
    // units long and passes.
    const std::size_t length = TranscodeU8ToU16(name.Range_()).Length();
    if (length > kObjectNameColumnCharacters) throw TextParameterTooLong(length, kObjectNameColumnCharacters);
  }
  auto it = names.begin();
  while (it != names.end()) {
    ActionSiteNameBatch batch{it, it};
    for (std::size_t n = 0; n < kObjectNameBatchSize && batch.last != names.end(); ++n) ++batch.last;
    it = batch.last;
    batches.push_back(batch);
  }
  return batches;
}

AutoUString<UTF8> DescribeActionSiteRow(std::int32_t id, TextRange name) {
  return Format2("tovrel #{id} '{name}'", FormatSigned32(id, 1).Range(), name);
}

}  // namespace

void ReadActionSiteObjects(DatabaseConnection& connection, std::uint64_t firstSequence, std::uint64_t lastSequence,
                           RowReceiver<DatabaseObject>& receiver, ObjectQueryErrors& errors,
                           const ObjectNameSet& names) {
  const std::int32_t actionSiteId = GetActionSiteID(connection);
  const std::vector<ActionSiteNameBatch> batches = SplitActionSiteNames(names);
  // Names equal but for letter case may fall into two batches and find one object twice; with a
  // single statement the server's own result stands as it is.
  std::set<ActionSiteObjectKey> seen;
  // Each batch gets its own statement, so only more than one batch can return the same object
  // twice.
  const bool deduplicate = batches.size() > 1;
  const TextRange baseSql =
      connection.Kind() == DatabaseKind::SQLServer ? kActionSiteObjectsSqlServer : kActionSiteObjectsDb2;

  bool begun = false;
  for (const ActionSiteNameBatch& batch : batches) {
    // BETWEEN is inclusive, so adding 1 excludes firstSequence itself. For example, 10 and 20 read
    // sequences 11 through 20. When firstSequence is 0 the lower bound stays 0.
    SQLUBIGINT lower = firstSequence == 0 ? 0 : firstSequence + 1;
    SQLUBIGINT upper = lastSequence;
    // The name parameter buffers and the bound sequence values are declared before `statement`, so
    // they are destroyed after it and stay valid through ExecDirect and every Fetch.
    std::vector<std::shared_ptr<SQLBindCharParameter<kObjectNameColumnCharacters>>> nameParameters;
    StoredObjectColumns row;
    OdbcStatement statement(connection);
    statement.Check(SQLBindParameter(statement.Handle(), 1, SQL_PARAM_INPUT, SQL_C_UBIGINT, SQL_BIGINT, 0, 0, &lower,
                                     0, nullptr));
    statement.Check(SQLBindParameter(statement.Handle(), 2, SQL_PARAM_INPUT, SQL_C_UBIGINT, SQL_BIGINT, 0, 0, &upper,
                                     0, nullptr));
    // The columns bind in select-list order. Column 9, Fields, is read separately with GetBytes
    // below.
    row.Bind(statement, 1);

    AutoUString<UTF8> sql(baseSql);
    if (batch.first != batch.last) {
      AutoUString<UTF8> list;
      // Name markers are numbered from 3, after the two sequence markers. With three names the
      // list is "lower( ? ), lower( ? ), lower( ? )", bound to 3, 4 and 5.
      std::uint16_t number = 3;
      for (auto it = batch.first; it != batch.last; ++it) {
        if (number != 3) list.Append(LiteralRange(", "));
        list.Append(LiteralRange("lower( ? )"));
        auto parameter = std::make_shared<SQLBindCharParameter<kObjectNameColumnCharacters>>();
        parameter->Bind(statement, number++, it->Range_(), false);
        nameParameters.push_back(std::move(parameter));
      }
      sql.Append(LiteralRange(" AND lower( D.Name ) IN ( "));
      sql.Append(list.Range_());
      sql.Append(LiteralRange(" ); "));
    }
    statement.ExecDirect(sql.Range_());
    // Begin is called once, after the first statement executes. If that statement fails, the
    // exception leaves without Begin. End is reached only when no statement or fetch fails.
    if (!begun) {
      receiver.Begin();
      begun = true;
    }

    while (statement.Fetch()) {
      const std::int32_t id = row.Id();
      const std::int16_t contentType = row.ContentType();
      // A row counts as IsTovrel only when its content type is 0 and its ID is non-zero.
      const bool isTovrel = contentType == 0 && id != 0;
      if (deduplicate && !seen.insert({id, isTovrel}).second) continue;
      AutoUString<UTF8> decodedName;
      try {
        // A name that does not decode is reported under a fixed "Invalid Name" label, because
        // there is no name to show.
        NullOr<AutoUString<UTF8>> name =
            DecodeObjectName(row.name, kObjectNameColumnCharacters, row.NameIndicator(), id, TextRange());
        if (!name) {
          errors.emplace_back(Format1("tovrel #{id} 'Invalid Name'", FormatSigned32(id, 1).Range()),
                              AutoUString<UTF8>(LiteralRange("The object name is invalid")));
          continue;
        }
        decodedName = std::move(name.Value());

        DatabaseObject object;
        row.Fill(object);
        object.name = decodedName;
        object.isTovrel = isTovrel ? 1 : 0;
        object.siteID = actionSiteId;
        object.siteName.Assign(LiteralRange("ActionSite"));
        // Fields is the ninth selected column. An empty value leaves the object's field list as
        // Fill set it.
        const AutoUString<UTF8> fields = statement.GetBytes(9);
        if (!fields.empty()) DatabaseObject::ReadXML(object.fields, fields.Range_());
        receiver.Receive(object);
      } catch (...) {
        errors.emplace_back(DescribeActionSiteRow(id, decodedName.Range_()), DescribeCurrentException());
      }
    }
  }
  receiver.End();
}

void FetchActionSiteObjects(DatabaseConnection& connection, RowReceiver<DatabaseObject>& receiver,
                            const ObjectNameSet& names) {
  // The read starts at 0 so every sequence up to the last used one is included. The collected
  // errors are discarded when this function returns.
  const std::int64_t lastSequence = GetLastUsedSequence(connection);
  ObjectQueryErrors errors;
  ReadActionSiteObjects(connection, 0, static_cast<std::uint64_t>(lastSequence), receiver, errors, names);
}

std::unique_ptr<DatabaseObject> QueryActionSiteObject(DatabaseConnection& connection, std::int32_t id, bool isTovrel,
                                                      std::optional<TextRange> siteName) {
  // Declared before `statement` so the buffer outlives it. The buffer is bound only when a site
  // name is given.
  SQLBindCharParameter<kActionSiteSiteNameCharacters> siteParameter;
  SQLSMALLINT flagParameter = isTovrel ? 1 : 0;
  SQLINTEGER idParameter = id;
  OdbcStatement statement(connection);
  statement.Check(SQLBindParameter(statement.Handle(), 1, SQL_PARAM_INPUT, SQL_C_SSHORT, SQL_SMALLINT, 0, 0,
                                   &flagParameter, 0, nullptr));
  statement.Check(SQLBindParameter(statement.Handle(), 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                   &idParameter, 0, nullptr));
  AutoUString<UTF8> sql(kActionSiteObjectSql);
  if (siteName) {
    siteParameter.Bind(statement, 3, *siteName, false);
    sql.Append(kSiteNameCondition);
  }
  return ReadSingleSiteObject(connection, LiteralRange("ActionSite"), isTovrel, statement, sql.Range_());
}

void GetActionSiteObjectVersion(DatabaseConnection& connection, std::int32_t id, bool isTovrel,
                                DatabaseObject& object) {
  std::unique_ptr<DatabaseObject> found = QueryActionSiteObject(connection, id, isTovrel, std::nullopt);
  // `object` is replaced only after a row has been found, so the throw leaves it as it was.
  if (!found) throw NothingReturnedFromQuery();
  object = std::move(*found);
}

void ActionSiteComputerGroupsFilter::Receive(const DatabaseObject& object) {
  // Parent-1 objects and objects not flagged IsTovrel are dropped before their fields are read.
  if (object.parentID == 1 || !object.isTovrel) return;
  if (object.GetField(LiteralRange("Tovrel Type"), 0) != LiteralRange("ComputerGroup")) return;
  (*map_)[{object.id, object.isTovrel != 0}] = object;
}

void ActionSitePropertiesFilter::Receive(const DatabaseObject& object) {
  // Only objects directly under parent 0 that IsProperty accepts are kept. A later object with the
  // same key overwrites the earlier one.
  if (object.parentID != 0 || !object.IsProperty()) return;
  (*map_)[{object.id, object.isTovrel != 0}] = object;
}
