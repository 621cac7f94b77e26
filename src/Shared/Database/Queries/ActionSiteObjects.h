#pragma once

// The current objects of the action site (LOCAL_OBJECT_DEFS with the bookkeeping of VERSIONS):
// all of them or those of given names, pushed into a row receiver; the receivers that keep only
// computer groups or only properties; and the latest stored version of one object by its ID.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "Shared/Database/Interface/RowReceiver.h"
#include "Shared/Store/DatabaseObject.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class DatabaseConnection;

// Object names asked for, in byte order.
using ObjectNameSet = std::set<AutoUString<UTF8>>;

// A row the object query left out: what it was ("tovrel #12 'Name'") and why.
using ObjectQueryError = std::pair<AutoUString<UTF8>, AutoUString<UTF8>>;
using ObjectQueryErrors = std::vector<ObjectQueryError>;

// (ID, IsTovrel), ordered by ID, then by the flag.
using ActionSiteObjectKey = std::pair<std::int32_t, bool>;
using ActionSiteObjectMap = std::map<ActionSiteObjectKey, DatabaseObject>;

// The name list goes to the server in statements of at most this many names each.
constexpr std::size_t kObjectNameBatchSize = 2000;
// A larger name set is not filtered at all: every object is read.
constexpr std::size_t kMaximumObjectNames = 65532;
// The width of the name column.
constexpr std::size_t kObjectNameColumnCharacters = 255;

// Reads the current action-site objects whose version's sequence lies in (firstSequence,
// lastSequence] (from 0 when firstSequence is 0) and, when `names` holds 1 to 65,532 names, whose
// name equals one of them ignoring letter case. Every object goes to the receiver between one
// Begin and one End. A row that cannot be made into an object (an undecodable name or user name,
// a field list that is not XML, a failure of the receiver) is appended to `errors` and skipped.
// A name longer than its column raises TextParameterTooLong before anything runs; statement and
// fetch failures raise the database exceptions and end the read without End.
void ReadActionSiteObjects(DatabaseConnection& connection, std::uint64_t firstSequence, std::uint64_t lastSequence,
                           RowReceiver<DatabaseObject>& receiver, ObjectQueryErrors& errors,
                           const ObjectNameSet& names);

// Every current object (of the names, when given) up to the database's last used sequence; the
// rows left out are dropped silently. Reads nothing when the database reports no sequence.
void FetchActionSiteObjects(DatabaseConnection& connection, RowReceiver<DatabaseObject>& receiver,
                            const ObjectNameSet& names);

// The latest version of the action-site object, restricted to the stored site name when one is
// given; null when there is none or its name does not decode. UnexpectedResultsException for two.
std::unique_ptr<DatabaseObject> QueryActionSiteObject(DatabaseConnection& connection, std::int32_t id, bool isTovrel,
                                                      std::optional<TextRange> siteName);

// The latest version of the object into `object`; NothingReturnedFromQuery (and `object`
// unchanged) when there is none.
void GetActionSiteObjectVersion(DatabaseConnection& connection, std::int32_t id, bool isTovrel,
                                DatabaseObject& object);

// Keeps the computer groups: objects not parented by 1, flagged IsTovrel, whose "Tovrel Type"
// field 0 is exactly "ComputerGroup". A later object of the same key replaces an earlier one.
class ActionSiteComputerGroupsFilter : public RowReceiver<DatabaseObject> {
 public:
  explicit ActionSiteComputerGroupsFilter(ActionSiteObjectMap& map) : map_(&map) {}
  void Receive(const DatabaseObject& object) override;

 private:
  ActionSiteObjectMap* map_;
};

// Keeps the top-level properties: objects of parent 0 for which DatabaseObject::IsProperty holds.
class ActionSitePropertiesFilter : public RowReceiver<DatabaseObject> {
 public:
  explicit ActionSitePropertiesFilter(ActionSiteObjectMap& map) : map_(&map) {}
  void Receive(const DatabaseObject& object) override;

 private:
  ActionSiteObjectMap* map_;
};
