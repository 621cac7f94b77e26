#pragma once

#include "Shared/Database/Propagation/Action.h"
#include "Shared/Database/Propagation/ActionMessageHelpers.h"
#include "foundation/NullOr.h"
#include "text/AutoUString.h"
#include "text/CharacterSets.h"

class MessageReceiver;

// The analysis that reports, per managed computer, whether an action has expired, is still relevant,
// and whether the actions it waits for are constrained or running. Not for computer-group,
// management-rights, start or end actions (requirement failure, nothing written).
void WriteActionAnalysisPart(MessageReceiver& part, const IANANamedTextEncoding& charset, const Action& action,
                             const NullOr<ActionID>& startActionID, const NullOr<ActionID>& endActionID,
                             const ActionGroupMembers& groupMembers);

// The one property of the analysis: its name and the expression that gives its value.
AutoUString<UTF8> AnalysisPropertyLine(const Action& action, const NullOr<ActionID>& startActionID,
                                       const NullOr<ActionID>& endActionID, const ActionGroupMembers& groupMembers);
