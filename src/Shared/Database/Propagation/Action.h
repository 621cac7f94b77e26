#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "Shared/Store/ActionScript.h"
#include "Shared/Store/ActionSettings.h"
#include "Shared/Store/ActionSettingsVocabulary.h"
#include "Shared/Store/DatabaseActionSettings.h"
#include "Shared/Store/IssuingFields.h"
#include "Shared/Store/TargetingData.h"
#include "foundation/DateTime.h"
#include "foundation/Exception.h"
#include "text/AutoUString.h"
#include "text/CompressedText.h"

class DatabaseObject;

// A stored "MIME_" field whose name cannot be a MIME header field name.
class InvalidActionHeaderName : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};

using ActionID = std::uint32_t;

// What an action is: 0 and 1 single actions, 2 group member, 3 group start, 4 group end, 5 pre-group,
// 6 post-group, 7 computer group, 8 management rights, 9 subscription.
using ActionKind = std::int32_t;
namespace ActionKinds {
constexpr ActionKind kSingleStored = 0;
constexpr ActionKind kSingle = 1;
constexpr ActionKind kGroupMember = 2;
constexpr ActionKind kGroupStart = 3;
constexpr ActionKind kGroupEnd = 4;
constexpr ActionKind kPreGroup = 5;
constexpr ActionKind kPostGroup = 6;
constexpr ActionKind kComputerGroup = 7;
constexpr ActionKind kManagementRights = 8;
constexpr ActionKind kSubscription = 9;
}  // namespace ActionKinds

struct ActionDateRange {
  std::uint8_t startDay = 0;
  std::int32_t startMonth = 0;
  std::int32_t startYear = 0;
  std::uint8_t endDay = 0;
  std::int32_t endMonth = 0;
  std::int32_t endYear = 0;
};

// Tags by name; per name one public tag and one private tag per user.
struct ActionTagOrder {
  bool operator()(const ActionTag& a, const ActionTag& b) const;
};
using ActionTagSet = std::set<ActionTag, ActionTagOrder>;

// Header fields of an action, kept in the order their names first appeared.
class ActionHeaderMap {
 public:
  // A name already present takes the new value in its old place.
  void Set(TextRange name, TextRange value);
  const std::vector<std::pair<AutoUString<UTF8>, AutoUString<UTF8>>>& Entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<AutoUString<UTF8>, AutoUString<UTF8>>> entries_;
  std::map<AutoUString<UTF8>, std::size_t> index_;
};

// An action as the message writers read it, made from a stored action object.
struct Action {
  bool IsComputerGroupAction() const { return kind == ActionKinds::kComputerGroup; }
  bool IsManagementRightsAction() const { return kind == ActionKinds::kManagementRights; }
  bool IsStartEndAction() const { return kind == ActionKinds::kGroupStart || kind == ActionKinds::kGroupEnd; }
  bool IsMultipleActionGroupMember() const {
    return kind >= ActionKinds::kGroupMember && kind <= ActionKinds::kPostGroup;
  }
  // The content message the action came from, else the action itself.
  ActionID ContextContentID() const { return hasSourceContent ? sourceContentID : id; }
  const ActionSettings& Settings() const { return settings; }

  IssuingFields issuing;
  ActionTargeting targeting;
  ActionID id = 0;
  AutoUString<UTF8> name;
  ActionKind kind = ActionKinds::kSingle;
  std::int32_t parentID = 0;
  std::optional<std::int64_t> creationTime;  // microseconds since 1970, top-level actions only
  std::optional<AutoUString<UTF8>> creatorName;
  CompressedUTF8String relevance;
  AutoUString<UTF8> whoseRelevance;
  std::uint32_t sourceContentID = 0;
  AutoUString<UTF8> sourceContentName;
  AutoUString<UTF8> sourceSiteName;
  AutoUString<UTF8> siteURL;
  ActionSettings settings;
  DateTime referenceTime;
  SuccessCriteria successCriteria;
  ActionScript script;
  std::map<AutoUString<UTF8>, AutoUString<UTF8>> parameters;
  bool hasSecureParameters = false;
  bool expired = false;
  bool urgent = false;
  bool lockingExempt = false;
  bool hasSourceContent = false;
  bool includeInRelevance = true;
  bool isLockAction = false;
  bool customActionScript = false;
  bool isMailboxAction = false;
  std::uint32_t domainID = 0;
  OptionalInterval delay;
  ActionHeaderMap mimeHeaders;
  std::set<ActionID> middleActions;
  std::set<ActionID> dependencies;
  std::optional<ActionDateRange> dateRange;
  std::optional<DateTime> expirationTime;
  ActionTagSet tags;
};

// The action of a stored object at the time `now` (microseconds since 1970-01-01 UTC). The errors of
// the field readers propagate, and a "MIME_" field whose name is no valid header field name raises
// InvalidActionHeaderName; no partial action is returned.
Action ActionFromDatabaseObject(const DatabaseObject& object, std::int64_t now);
