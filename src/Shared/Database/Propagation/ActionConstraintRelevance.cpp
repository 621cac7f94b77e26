/*
 * Turns an Action's settings into relevance text clauses that decide when a managed computer may
 * run the action and when it counts as applicable or successful. Each public function returns one
 * clause, using "true" where a setting adds no condition. ActivationRelevances gathers ten of them
 * in a fixed order. Group handling takes the start and end action IDs and the member map. Group
 * start and end actions, and members, raise a requirement failure when either ID is null, before
 * any ID is dereferenced.
 */
#include "Shared/Database/Propagation/ActionConstraintRelevance.h"

#include <string>

#include "Shared/Database/Propagation/ActionSettingsHeaders.h"
#include "Shared/Store/ActionSettingsVocabulary.h"
#include "Shared/Store/ContentKinds.h"
#include "content/ActionScriptParser.h"
#include "foundation/IntervalExpression.h"
#include "http/SiteUrl.h"
#include "platform/RequirementFailure.h"
#include "text/RelevanceText.h"

namespace {

constexpr char kLegacySource[] = "QXL\\Shared\\Database\\Propagation\\ActionLegacyMIME";

// Constraint codes of "constraint of action" and "system constraint of action".
constexpr char kWhose[] = "1";
constexpr char kRetryCount[] = "5";
constexpr char kTryCount[] = "7";
constexpr char kGroupConstraint[] = "19";
constexpr char kBlockingSystemConstraints[] = "3; 6; 7; 8; 9; 17; 18; 19; 20; 21";
constexpr char kConstrainedSystemConstraints[] = "3; 6; 7; 8; 9";

AutoUString<UTF8> Text(const std::string& s) { return AutoUString<UTF8>(StringRange(s)); }
std::string Id(ActionID id) { return ActionIDToText(id).Range().Str(); }


// Compares seconds since local midnight to the given time. 08:30 gives "... mod day >= (8 * hour +
// 30 * minute)".
std::string TimeOfDayComparison(const char* comparison, const TimeOfDay& time) {
  return std::string("(now - local time \"1 jan 1970 00:00:00\") mod day ") + comparison + " (" +
         std::to_string(time.hour) + " * hour + " + std::to_string(time.minute) + " * minute)";
}

AutoUString<UTF8> RegistrationTimeComparison(const char* comparison, const DateTime& time) {
  return Text(std::string("apparent registration server time ") + comparison + " local time " +
              RelevanceQuote(ActionDateTimeText(time)).Str());
}

// True when the action has no system constraint or one other than the group constraint code.
std::string NotGroupConstrained(ActionID id) {
  const std::string aid = Id(id);
  return "((not exists system constraint of action " + aid + ") or (system constraint of action " + aid +
         " != " + kGroupConstraint + ")) ";
}

void RequireGroupIDs(const NullOr<ActionID>& startActionID, const NullOr<ActionID>& endActionID, std::int32_t startLine,
                     std::int32_t endLine) {
  if (startActionID.IsNull()) RaiseRequirementFailure(kLegacySource, startLine, "!startActionID.IsNull()");
  if (endActionID.IsNull()) RaiseRequirementFailure(kLegacySource, endLine, "!endActionID.IsNull()");
}

// An empty member relevance becomes "true" so the disjunction over members stays well formed.
AutoUString<UTF8> MemberRelevance(TextRange relevance) {
  AutoUString<UTF8> clause = RelevanceExistsTrueWhose(relevance);
  if (clause.IsEmpty()) clause = LiteralRange("true");
  return clause;
}

// Holds when the related action is not active and is either not pending, has one of the
// whose/retry/try constraint codes, or has a system constraint outside the blocking list.
std::string WaitsFor(ActionID id) {
  const std::string aid = Id(id);
  return "( not active of action " + aid + " and ( not pending of action " + aid +
         " or ( exists constraint of action " + aid + " and exists (" + kRetryCount + "; " + kWhose + "; " +
         kTryCount + ") whose ( constraint of action " + aid + " = it ) ) or ( exists system constraint of action " +
         aid + " AND not exists (" + kBlockingSystemConstraints + " ) whose ( system constraint of action " + aid +
         " = it ) ) ) )";
}

}  // namespace

// Both the whose flag and a non-empty whose relevance are needed; otherwise the clause is "true".
AutoUString<UTF8> WhoseActivationRelevance(const Action& action) {
  if (action.Settings().hasWhose && !action.whoseRelevance.IsEmpty()) return action.whoseRelevance;
  return AutoUString<UTF8>("true");
}

// 00:00 to 23:59 is treated as no time window. A range of 22:00 to 02:00 has its end before its
// start, so the two comparisons are ORed instead of ANDed.
AutoUString<UTF8> TimeWindowRelevance(const Action& action) {
  const ActionSettings& s = action.Settings();
  AutoUString<UTF8> clause("true");
  const bool wholeDay = s.timeRangeStart.hour == 0 && s.timeRangeStart.minute == 0 && s.timeRangeEnd.hour == 23 &&
                        s.timeRangeEnd.minute == 59;
  if (s.hasTimeRange && !wholeDay) {
    const std::string after = TimeOfDayComparison(">=", s.timeRangeStart);
    const std::string before = TimeOfDayComparison("<=", s.timeRangeEnd);
    // An end before the start runs the window over midnight.
    clause = s.timeRangeEnd < s.timeRangeStart ? RelevanceOr(StringRange(after), StringRange(before))
                                               : RelevanceAnd(StringRange(after), StringRange(before));
  }
  // The day names are concatenated into one quoted string. The clause requires that string to
  // contain the first three characters of the current time as text.
  if (s.hasDayOfWeekConstraint && !s.dayOfWeekConstraint.empty()) {
    std::string days = "\"";
    for (const std::int32_t day : s.dayOfWeekConstraint) days += DayOfWeekName(day).Str();
    days += "\" contains first 3 of (now as string)";
    clause = RelevanceAnd(clause, StringRange(days));
  }
  return clause;
}

AutoUString<UTF8> StartTimeRelevance(const Action& action) {
  if (!action.Settings().hasStartTime) return AutoUString<UTF8>("true");
  return RegistrationTimeComparison(">", action.Settings().StartTime(action.referenceTime));
}

AutoUString<UTF8> EndTimeRelevance(const Action& action) {
  if (!action.Settings().hasEndTime) return AutoUString<UTF8>("true");
  return RegistrationTimeComparison("<", action.Settings().EndTime(action.referenceTime));
}

AutoUString<UTF8> CurrentUserRelevance(const Action& action) {
  switch (action.Settings().activeUserRequirement) {
    case ActiveUserRequirement::RequireUser:
      return AutoUString<UTF8>("exists current user");
    case ActiveUserRequirement::RequireNoUser:
      return AutoUString<UTF8>("not exists current user");
    default:
      return AutoUString<UTF8>("true");
  }
}

// With retry off, the limit is 0. With retry on and retryCount 3, this gives "active count of
// action <= 3".
AutoUString<UTF8> RetryCountRelevance(const Action& action) {
  const ActionSettings& s = action.Settings();
  return Text("active count of action <= " + std::to_string(s.retry ? s.retryCount : 0));
}

// Passes when the action never ran or has no active start time. Otherwise the wait must be over: a
// boot since the start for reboot waits, or retryDelay elapsed for interval waits. Any other
// behavior raises a requirement failure.
AutoUString<UTF8> RetryWaitRelevance(const Action& action) {
  const ActionSettings& s = action.Settings();
  if (!s.retry) return AutoUString<UTF8>("true");
  if (s.retryWaitBehavior == RetryWaitBehavior::WaitForReboot) {
    return AutoUString<UTF8>(
        "(active count of action = 0) OR (not exists active start time of action) OR (boot time of operating system "
        "> active start time of action)");
  }
  if (s.retryWaitBehavior != RetryWaitBehavior::RetryWaitBehaviorWaitForInterval) {
    RaiseRequirementFailure(kLegacySource, 585,
                            "action.Settings().retryWaitBehavior == RetryWaitBehaviorWaitForInterval");
  }
  return Text("(active count of action = 0) OR (not exists active start time of action) OR ((now - active start time "
              "of action) > (" +
              IntervalRelevanceText(s.retryDelay).Str() + "))");
}

// Reapply off allows only a first run. An unlimited reapply gives "true". reapplyLimit 3 gives
// "first active count of action < 4", with the addition done after widening to 64 bits.
AutoUString<UTF8> ReapplyLimitRelevance(const Action& action) {
  const ActionSettings& s = action.Settings();
  if (!s.reapply) return AutoUString<UTF8>("first active count of action < 1");
  if (!s.hasReapplyLimit) return AutoUString<UTF8>("true");
  return Text("first active count of action < " + std::to_string(std::uint64_t{s.reapplyLimit} + 1));
}

AutoUString<UTF8> ReapplyLimitOrActiveRelevance(const Action& action) {
  return RelevanceOr(LiteralRange("active count of action > 0"), ReapplyLimitRelevance(action));
}

AutoUString<UTF8> RetryLimitRelevance(const Action& action) {
  return RelevanceOr(ReapplyLimitRelevance(action),
                     RelevanceAnd(LiteralRange("active count of action > 0"), RetryCountRelevance(action)));
}

// Without aid, the run-to-completion clause names no action ID after "of action". Non-shell
// scripts can never complete this way, so the clause is "false". Otherwise success means the
// active line number is past the script's command count, or no line number exists.
AutoUString<UTF8> SuccessCriteriaRelevance(const Action& action, std::optional<ActionID> aid) {
  switch (action.successCriteria.option) {
    case SuccessCriteria::OriginalRelevance:
      return action.relevance.Text();
    case SuccessCriteria::RunToCompletion: {
      if (!action.script.IsShell()) return AutoUString<UTF8>("false");
      const std::string id = aid ? Id(*aid) : std::string();
      return Text("not exists active line number of action " + id + " or active line number of action " + id +
                  " <= " + std::to_string(CountActionCommands(action.script.script)));
    }
    default:
      return action.successCriteria.customRelevance;
  }
}

// With a reapply interval, an action that is active, or pending after having run, is judged by its
// success criteria. Otherwise it becomes relevant again when it has no complete time or the
// interval has passed since completion. Without an interval, original-relevance criteria give
// "true".
AutoUString<UTF8> ReapplyRelevance(const Action& action) {
  const ActionSettings& s = action.Settings();
  if (s.hasReapplyInterval == 1) {
    const AutoUString<UTF8> interval = RelevanceQuote(FormatIntervalText(IntervalLength(s.reapplyInterval)).Range());
    const std::string elseClause =
        "(not exists complete time of action) OR (now - complete time of action > time interval " + interval.Str() + ")";
    const AutoUString<UTF8> ifClause = RelevanceOr(
        LiteralRange("active of action"),
        RelevanceAnd(LiteralRange("pending of action"), LiteralRange("active count of action > 0")));
    return RelevanceIfThenElse(ifClause, SuccessCriteriaRelevance(action), StringRange(elseClause));
  }
  if (action.successCriteria.option == SuccessCriteria::OriginalRelevance) return AutoUString<UTF8>("true");
  return Text("(active count of action = 0 ) OR (active of action) OR (" + SuccessCriteriaRelevance(action).Str() + ")");
}

// Before the first run, the original relevance decides. From then on, the success criteria decide,
// evaluated for this action's ID.
AutoUString<UTF8> AnalysisSuccessRelevance(const Action& action) {
  if (action.successCriteria.option == SuccessCriteria::OriginalRelevance) return action.relevance.Text();
  const std::string ifClause = "0 < first active count of action " + Id(action.id);
  return RelevanceIfThenElse(StringRange(ifClause), SuccessCriteriaRelevance(action, action.id),
                             action.relevance.Text());
}

// Only custom sites add a condition. An empty URL or any other site gives "true".
AutoUString<UTF8> SiteRelevance(const Action& action) {
  if (action.siteURL.IsEmpty()) return AutoUString<UTF8>("true");
  const SiteUrl site(action.siteURL);
  if (!site.IsCustomSite()) return AutoUString<UTF8>("true");
  return Text("exists site " + RelevanceQuote(site.SiteName()).Str());
}

// Group members and ID-set targeting add no targeting clause, only the site clause.
AutoUString<UTF8> TargetingAndSiteRelevance(const Action& action) {
  AutoUString<UTF8> clause = SiteRelevance(action);
  if (!action.IsMultipleActionGroupMember() && action.targeting.kind != ActionTargeting::kIDSet) {
    const TargetingRelevance targeting(action.targeting);
    clause = RelevanceAnd(clause, targeting.Text());
  }
  return clause;
}

// Locking is ignored for exempt, lock and subscription actions, and for external-site content that
// has no custom action script.
AutoUString<UTF8> LockStateRelevance(const Action& action) {
  const bool externalContent =
      action.hasSourceContent && SiteUrl(action.siteURL).IsExternalSite() && !action.customActionScript;
  if (action.lockingExempt || action.isLockAction || action.kind == ActionKinds::kSubscription || externalContent) {
    return AutoUString<UTF8>("true");
  }
  return AutoUString<UTF8>("not locked of action lock state");
}

// A zero minimum client version from the script analysis adds no condition.
AutoUString<UTF8> ClientVersionRelevance(const Action& action) {
  if (!action.script.IsShell()) return AutoUString<UTF8>("true");
  const Version& version = action.script.Analyze().minimumClientVersion;
  if (version == Version{{0, 0, 0, 0}, 4}) return AutoUString<UTF8>("true");
  return Text("version of client >= " + RelevanceQuote(version.Format()).Str());
}

// A group start needs some member to be relevant, and must not have run more often than the end
// action. A group end needs no member group-constrained, none constrained, and the group started.
// Any other action uses its own relevance, plus a check on the start action when one is given.
AutoUString<UTF8> ApplicabilityRelevance(const Action& action, const NullOr<ActionID>& startActionID,
                                         const NullOr<ActionID>& endActionID, const ActionGroupMembers& groupMembers) {
  std::vector<AutoUString<UTF8>> clauses;
  if (action.kind == ActionKinds::kGroupStart) {
    RequireGroupIDs(startActionID, endActionID, 324, 325);
    std::vector<AutoUString<UTF8>> members;
    // A member without relevance is always relevant; an empty clause would break the disjunction.
    for (const auto& [id, relevance] : groupMembers) members.push_back(MemberRelevance(relevance));
    clauses.push_back(RelevanceOrAll(members));
    const std::string end = Id(*endActionID);
    clauses.push_back(Text("( not exists first active count of action OR first active count of action = 0 OR ( exists "
                           "first active count of action " +
                           end + " AND first active count of action <= first active count of action " + end + " ) )"));
  } else if (action.kind == ActionKinds::kGroupEnd) {
    RequireGroupIDs(startActionID, endActionID, 343, 344);
    for (const auto& member : groupMembers) clauses.push_back(Text(NotGroupConstrained(member.first)));
    clauses.push_back(Text("( not ( " + GroupMembersConstrainedRelevance(groupMembers).Str() + " ) ) AND ( " +
                           GroupStartedRelevance(*startActionID, *endActionID).Str() + " )"));
  } else {
    clauses.push_back(action.relevance.Text());
    if (!startActionID.IsNull()) clauses.push_back(Text(NotGroupConstrained(*startActionID)));
  }
  return RelevanceAndAll(clauses);
}

// Started means the start action has run, and the end action has not run or last ran before the
// start.
AutoUString<UTF8> GroupStartedRelevance(ActionID startActionID, ActionID endActionID) {
  const std::string start = Id(startActionID);
  const std::string end = Id(endActionID);
  return Text("( first active count of action " + start + " > 0 AND ( first active count of action " + end +
              " = 0 OR last active time of action " + end + " < last active time of action " + start + " ) )");
}

// A member counts as constrained when it is relevant and constrained by a code other than whose,
// try or retry. It also needs a nonzero constraint or a system constraint in the constrained list.
AutoUString<UTF8> GroupMembersConstrainedRelevance(const ActionGroupMembers& groupMembers) {
  std::vector<AutoUString<UTF8>> clauses;
  for (const auto& [id, relevance] : groupMembers) {
    const AutoUString<UTF8> memberRelevance = MemberRelevance(relevance);
    const std::string aid = Id(id);
    clauses.push_back(Text("( ( " + memberRelevance.Str() + " ) AND ( constrained of action " + aid +
                           " AND constraint of action " + aid + " != " + kWhose + " AND constraint of action " + aid +
                           " != " + kTryCount + " AND constraint of action " + aid + " != " + kRetryCount +
                           " AND ( constraint of action " + aid + " != 0 OR ( exists system constraint of action " +
                           aid + " AND exists (" + kConstrainedSystemConstraints +
                           " ) whose ( system constraint of action " + aid + " = it ) ) ) ) )"));
  }
  return RelevanceOrAll(clauses);
}

// Non-members always pass. Every member waits on its related actions. A start additionally needs a
// constrained member, and other members need a started group.
AutoUString<UTF8> GroupMemberActivationRelevance(const Action& action, const NullOr<ActionID>& startActionID,
                                                 const NullOr<ActionID>& endActionID,
                                                 const ActionGroupMembers& groupMembers) {
  if (!action.IsMultipleActionGroupMember()) return AutoUString<UTF8>("true");
  std::vector<AutoUString<UTF8>> constraints;
  for (const ActionID id : RelatedActionIDs(action, startActionID, endActionID, groupMembers)) {
    constraints.push_back(Text(WaitsFor(id)));
  }
  if (action.kind == ActionKinds::kGroupStart) {
    constraints.push_back(GroupMembersConstrainedRelevance(groupMembers));
  } else if (action.kind != ActionKinds::kGroupEnd) {
    // A member cannot wait for a group it cannot name.
    RequireGroupIDs(startActionID, endActionID, 646, 647);
    constraints.push_back(GroupStartedRelevance(*startActionID, *endActionID));
  }
  // Reached when, for example, an end action has no related IDs, since it adds no group clause of
  // its own.
  if (constraints.empty()) RaiseRequirementFailure(kLegacySource, 652, "!constraints.empty()");
  return RelevanceAndAll(constraints);
}

// The order of the ten clauses is fixed, and reserve matches that count.
std::vector<AutoUString<UTF8>> ActivationRelevances(const Action& action, const NullOr<ActionID>& startActionID,
                                                    const NullOr<ActionID>& endActionID,
                                                    const ActionGroupMembers& groupMembers) {
  std::vector<AutoUString<UTF8>> clauses;
  clauses.reserve(10);
  clauses.push_back(WhoseActivationRelevance(action));
  clauses.push_back(TimeWindowRelevance(action));
  clauses.push_back(StartTimeRelevance(action));
  clauses.push_back(CurrentUserRelevance(action));
  clauses.push_back(RetryCountRelevance(action));
  clauses.push_back(RetryWaitRelevance(action));
  clauses.push_back(ReapplyLimitOrActiveRelevance(action));
  clauses.push_back(GroupMemberActivationRelevance(action, startActionID, endActionID, groupMembers));
  clauses.push_back(LockStateRelevance(action));
  clauses.push_back(ClientVersionRelevance(action));
  return clauses;
}
