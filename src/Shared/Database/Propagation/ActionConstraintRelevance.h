#pragma once

#include <optional>
#include <vector>

#include "Shared/Database/Propagation/Action.h"
#include "Shared/Database/Propagation/ActionMessageHelpers.h"
#include "foundation/NullOr.h"
#include "text/AutoUString.h"

// The clauses in the managed computers' relevance language that tell an older client when an action
// may run, may run again, is finished, or belongs to a running group. "true" always holds.

// Schedule and user.
AutoUString<UTF8> WhoseActivationRelevance(const Action& action);
AutoUString<UTF8> TimeWindowRelevance(const Action& action);
AutoUString<UTF8> StartTimeRelevance(const Action& action);
AutoUString<UTF8> EndTimeRelevance(const Action& action);
AutoUString<UTF8> CurrentUserRelevance(const Action& action);

// Retry and reapply.
AutoUString<UTF8> RetryCountRelevance(const Action& action);
AutoUString<UTF8> RetryWaitRelevance(const Action& action);
AutoUString<UTF8> ReapplyLimitRelevance(const Action& action);
AutoUString<UTF8> ReapplyLimitOrActiveRelevance(const Action& action);
AutoUString<UTF8> RetryLimitRelevance(const Action& action);
// When the action has succeeded; `aid` names the action in the run-to-completion clause.
AutoUString<UTF8> SuccessCriteriaRelevance(const Action& action, std::optional<ActionID> aid = std::nullopt);
AutoUString<UTF8> ReapplyRelevance(const Action& action);
AutoUString<UTF8> AnalysisSuccessRelevance(const Action& action);

// Targeting, site, lock and client version.
AutoUString<UTF8> SiteRelevance(const Action& action);
AutoUString<UTF8> TargetingAndSiteRelevance(const Action& action);
AutoUString<UTF8> LockStateRelevance(const Action& action);
AutoUString<UTF8> ClientVersionRelevance(const Action& action);

// Applicability and groups. A start or end action needs both group action IDs, and so does the
// activation of a member, pre-group or post-group action (requirement failures otherwise).
AutoUString<UTF8> ApplicabilityRelevance(const Action& action, const NullOr<ActionID>& startActionID,
                                         const NullOr<ActionID>& endActionID, const ActionGroupMembers& groupMembers);
AutoUString<UTF8> GroupStartedRelevance(ActionID startActionID, ActionID endActionID);
AutoUString<UTF8> GroupMembersConstrainedRelevance(const ActionGroupMembers& groupMembers);
AutoUString<UTF8> GroupMemberActivationRelevance(const Action& action, const NullOr<ActionID>& startActionID,
                                                 const NullOr<ActionID>& endActionID,
                                                 const ActionGroupMembers& groupMembers);

// The "activate-when" clauses of the inner action message, in their order.
std::vector<AutoUString<UTF8>> ActivationRelevances(const Action& action, const NullOr<ActionID>& startActionID,
                                                    const NullOr<ActionID>& endActionID,
                                                    const ActionGroupMembers& groupMembers);
