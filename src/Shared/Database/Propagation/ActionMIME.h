#pragma once

#include <map>
#include <optional>

#include "Shared/Database/Propagation/Action.h"
#include "Shared/Database/Propagation/ActionMessageHelpers.h"
#include "foundation/NullOr.h"
#include "signing/CipherStream.h"
#include "text/AutoUString.h"
#include "text/CharacterSets.h"
#include "text/TextRange.h"

class MessageReceiver;

using ActionParameters = std::map<AutoUString<UTF8>, AutoUString<UTF8>>;

// Writes an action as the message the action site carries: a multipart/digest of the action part
// and, in the older form, the analysis part. The current form (settings as headers, clients of 7.0
// and later) is taken when asked for, for offers and for mailbox actions, unless the action is a
// computer-group, management-rights or subscription action. Group actions are refused (requirement
// failure); so are secure parameters without a key.
void WriteActionMIME(MessageReceiver& out, const IANANamedTextEncoding& charset, const Action& action,
                     bool preferCurrentFormat, TextRange issuerName, TextRange distributorSite, TextRange offerHTML,
                     const std::optional<CipherParameters>& keyAndIV, const ActionParameters& secureParameters);

// The action part alone, a complete message, for any kind of action.
void WriteActionMessagePart(MessageReceiver& part, const IANANamedTextEncoding& charset, const Action& action,
                            bool currentFormat, TextRange issuerName, TextRange distributorSite, TextRange offerHTML,
                            const std::optional<CipherParameters>& keyAndIV, const ActionParameters& secureParameters,
                            const NullOr<ActionID>& startActionID, const NullOr<ActionID>& endActionID,
                            const ActionGroupMembers& groupMembers);

// "X-Classify-Subsequent-Relevance" with the class, then "X-Relevant-When" with the relevance
// without its comments; nothing for an empty relevance or one that is "true" in any letter case.
void WriteClassifiedRelevance(MessageReceiver& part, TextRange className, TextRange relevance);
