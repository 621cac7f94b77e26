#pragma once

#include <map>
#include <set>

#include "Shared/Database/Propagation/Action.h"
#include "foundation/NullOr.h"
#include "text/AutoUString.h"
#include "text/CharacterSets.h"
#include "text/ConstData.h"
#include "text/TextRange.h"

class DataFilter;
class MessageReceiver;

// The members of an action group with the relevance of each, by action ID.
using ActionGroupMembers = std::map<ActionID, AutoUString<UTF8>>;

// The text in the message's character set; a character the set lacks becomes "?". A conversion that
// fails otherwise raises CharacterSetResult.
AutoUString<IANANamedTextEncoding> ToMessageCharset(const IANANamedTextEncoding& charset, TextRange utf8);
// The same into the deployment text encoding.
void ToDeploymentEncoding(TextRange utf8, AutoUString<IANANamedTextEncoding>& out);
// One header field whose value is the text in the deployment encoding, optionally filtered.
void WriteDeploymentEncodedHeader(MessageReceiver& part, const char* name, TextRange utf8);
void WriteDeploymentEncodedHeader(MessageReceiver& part, const char* name, TextRange utf8, DataFilter& filter);

ConstData<10> ActionIDToText(ActionID id);
// Ascending, joined by the separator, none after the last.
AutoUString<UTF8> JoinActionIDs(const std::set<ActionID>& ids, TextRange separator);

// The actions a group action waits for: none for a start action, the members for an end action,
// the start action (when given) for any other.
std::set<ActionID> RelatedActionIDs(const Action& action, const NullOr<ActionID>& startActionID,
                                    const NullOr<ActionID>& endActionID, const ActionGroupMembers& groupMembers);
