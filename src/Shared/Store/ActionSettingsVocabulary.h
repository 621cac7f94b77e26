#pragma once

#include <cstdint>
#include <vector>

#include "Shared/Store/DeployLinkText.h"
#include "foundation/Exception.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class XMLElement;

// The 21 message time intervals that settings refer to by index: "1 minute" (0) to "30 days" (20).
namespace ActionMessageTimeInterval {
constexpr std::int32_t kCount = 21;
constexpr std::int32_t kOneMinute = 0;
constexpr std::int32_t kTenMinutes = 5;
constexpr std::int32_t kFifteenMinutes = 6;
constexpr std::int32_t kOneHour = 8;
constexpr std::int32_t kOneDay = 14;
}  // namespace ActionMessageTimeInterval

// Display name and relevance text; an index outside 0 to 20 is a requirement failure.
TextRange IntervalDisplayName(std::int32_t index);
TextRange IntervalRelevanceText(std::int32_t index);
// Microseconds; any index outside 1 to 20 gives one minute.
std::int64_t IntervalLength(std::int32_t index);
// The first index of exactly that length, else 0.
std::int32_t IntervalIndexFromLength(std::int64_t microseconds);
// The index of that display name, compared byte for byte, else 0.
std::int32_t IntervalIndexFromName(TextRange name);
// The element's text read as an XML Schema duration, then IntervalIndexFromLength.
std::int32_t IntervalIndexFromDuration(const XMLElement& element);

enum class ActiveUserRequirement : std::int32_t { NoRequirement = 0, RequireUser = 1, RequireNoUser = 2 };
enum class ActiveUserType : std::int32_t { AllUsers = 0, LocalUsers = 1, UsersOfGroups = 2 };
enum class RetryWaitBehavior : std::int32_t { RetryWaitBehaviorWaitForInterval = 0, WaitForReboot = 1 };
enum class ActionDeadlineBehavior : std::int32_t { ForceToRun = 0, RunAutomatically = 1 };
enum class PreActionDeadlineType : std::int32_t { Interval = 0, Absolute = 1 };
enum class PostActionBehavior : std::int32_t { Nothing = 0, Restart = 1, Shutdown = 2 };

class UnknownActiveUserRequirement : public DebuggableException {};
class UnknownActiveUserType : public DebuggableException {};
class UnknownRetryWaitBehavior : public DebuggableException {};
class UnknownActionDeadlineBehavior : public DebuggableException {};
class UnknownPreActionDeadlineType : public DebuggableException {};
class UnknownPostActionBehavior : public DebuggableException {};

// Stored names, exact and case-sensitive; a name outside the list raises the enumeration's error.
ActiveUserRequirement ActiveUserRequirementFromName(TextRange name);
ActiveUserType ActiveUserTypeFromName(TextRange name);
RetryWaitBehavior RetryWaitBehaviorFromName(TextRange name);
ActionDeadlineBehavior ActionDeadlineBehaviorFromName(TextRange name);
PreActionDeadlineType PreActionDeadlineTypeFromName(TextRange name);
PostActionBehavior PostActionBehaviorFromName(TextRange name);
ActiveUserRequirement ActiveUserRequirementFromName(const XMLElement& element);
ActiveUserType ActiveUserTypeFromName(const XMLElement& element);
ActionDeadlineBehavior ActionDeadlineBehaviorFromName(const XMLElement& element);
PreActionDeadlineType PreActionDeadlineTypeFromName(const XMLElement& element);
// "true", "exists current user" or "not exists current user".
ActiveUserRequirement ActiveUserRequirementFromRelevance(TextRange relevance);

// The stored names of the enumerators, for writers.
TextRange ActiveUserRequirementName(ActiveUserRequirement value);
TextRange ActiveUserTypeName(ActiveUserType value);
TextRange RetryWaitBehaviorName(RetryWaitBehavior value);
TextRange ActionDeadlineBehaviorName(ActionDeadlineBehavior value);
TextRange PreActionDeadlineTypeName(PreActionDeadlineType value);
TextRange PostActionBehaviorName(PostActionBehavior value);

// One user group that an action's interface is limited to.
struct UIGroupConstraint {
  enum Kind : std::int32_t { Win9xGroup = 0, WinNTGroup = 1, LocalGroup = 2, DomainGroup = 3 };
  std::int32_t kind = Win9xGroup;
  AutoUString<UTF8> name;  // local and domain groups
  AutoUString<UTF8> sid;   // domain groups
};

// Appends the constraints of every child of `element` named `name`.
void ReadUIGroupConstraints(const XMLElement& element, TextRange name, std::vector<UIGroupConstraint>& constraints);
// A "UIGroupConstraints" document.
std::vector<UIGroupConstraint> ParseUIGroupConstraints(TextRange xml);
// "S:Win9x", "S:WinNT", "L:name", "D:name,sid" joined by ","; names and SIDs percent-encoded.
AutoUString<UTF8> UIGroupConstraintsText(const std::vector<UIGroupConstraint>& constraints);

// When an action counts as successful.
struct SuccessCriteria {
  enum Option : std::int32_t { OriginalRelevance = 0, RunToCompletion = 1, CustomRelevance = 2 };
  std::int32_t option = RunToCompletion;
  AutoUString<UTF8> customRelevance;
  bool locked = false;
};

void ReadSuccessCriteria(const XMLElement& element, TextRange name, SuccessCriteria& criteria);
// An "ActionSuccessCriteria" document; another root raises ExceptionPL "Error parsing action
// success criteria.".
SuccessCriteria ParseSuccessCriteria(TextRange xml);
SuccessCriteria ParseSuccessCriteriaWithContentID(TextRange xml, AutoUString<UTF8>& contentID);
AutoUString<UTF8> WriteSuccessCriteria(const SuccessCriteria& criteria);

// The default "Click <link>here</link> to deploy this action." split around its link.
DeployLinkText MakeDeployLinkText();
