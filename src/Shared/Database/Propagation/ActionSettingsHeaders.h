#pragma once

#include "Shared/Database/Propagation/Action.h"
#include "foundation/DateTime.h"
#include "foundation/Version.h"
#include "text/CharacterSets.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class MessageReceiver;

// Client version, report criteria, activation, schedule window, retry, offer, locking and distributor
// fields of an action, from its settings. `scriptVersion` is the least client version the script
// needs (0.0.0.0 for none).
void WriteActionConstraintHeaders(MessageReceiver& part, const IANANamedTextEncoding& charset, const Action& action,
                                  const Version& scriptVersion, bool currentFormat, TextRange distributorSite,
                                  TextRange offerHTML);
// Start and end times, interface texts, deadlines, restart or shutdown, end-user group, distribution
// period and tags.
void WriteActionUIHeaders(MessageReceiver& part, const IANANamedTextEncoding& charset, const Action& action,
                          bool currentFormat, TextRange issuerName);
// "action-end-time" when the settings have an end time.
void WriteActionEndTime(MessageReceiver& part, const Action& action);

// A date and time of day without zone, such as "Mon, 05 Feb 2024 08:30:00".
AutoUString<UTF8> ActionDateTimeText(const DateTime& value);
