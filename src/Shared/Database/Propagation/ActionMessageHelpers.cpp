/*
 * Shared conversion and formatting for the action message writers. Text goes from UTF-8 into the
 * message encoding or the deployment encoding through one substituting converter, so replacement
 * and failure behave the same for headers and parameters. Action IDs are formatted in decimal and
 * joined. The IDs a group action waits for are chosen by its kind.
 */
#include "Shared/Database/Propagation/ActionMessageHelpers.h"

#include "foundation/Numerals.h"
#include "signing/MimeWriters.h"

namespace {

AutoUString<IANANamedTextEncoding> ConvertSubstituting(const IANANamedTextEncoding& charset, TextRange utf8) {
  // A new converter is made per call, with kInvalidCharacterSubstitute, so characters the target
  // set lacks are replaced. Any other failure is thrown as the CharacterSetResult itself.
  ICUConverter converter(charset.Name(), kInvalidCharacterSubstitute, true);
  AutoUString<IANANamedTextEncoding> converted;
  const CharacterSetResult result = converter.FromUtf8Named(utf8, converted);
  if (!result.IsSuccess()) throw result;
  // The result is tagged with the target encoding, so later writers know which charset its bytes
  // are in.
  converted.SetEncoding(charset);
  return converted;
}

}  // namespace

AutoUString<IANANamedTextEncoding> ToMessageCharset(const IANANamedTextEncoding& charset, TextRange utf8) {
  return ConvertSubstituting(charset, utf8);
}

void ToDeploymentEncoding(TextRange utf8, AutoUString<IANANamedTextEncoding>& out) {
  out = ConvertSubstituting(DeploymentTextEncoding(), utf8);
}

void WriteDeploymentEncodedHeader(MessageReceiver& part, const char* name, TextRange utf8) {
  AutoUString<IANANamedTextEncoding> value;
  ToDeploymentEncoding(utf8, value);
  WriteSimpleHeader(part, name, value.Range_());
}

void WriteDeploymentEncodedHeader(MessageReceiver& part, const char* name, TextRange utf8, DataFilter& filter) {
  AutoUString<IANANamedTextEncoding> value;
  ToDeploymentEncoding(utf8, value);
  WriteSimpleFilteredHeader(part, name, value.Range_(), filter);
}

// Decimal, at least one digit; ten characters hold the largest 32-bit value, 4294967295.
ConstData<10> ActionIDToText(ActionID id) { return FormatUnsigned32(id, 1); }

AutoUString<UTF8> JoinActionIDs(const std::set<ActionID>& ids, TextRange separator) {
  AutoUString<UTF8> joined;
  for (const ActionID id : ids) {
    if (!joined.IsEmpty()) joined.Append(separator);
    joined.Append(ActionIDToText(id).Range());
  }
  return joined;
}

std::set<ActionID> RelatedActionIDs(const Action& action, const NullOr<ActionID>& startActionID,
                                    const NullOr<ActionID>& /*endActionID*/, const ActionGroupMembers& groupMembers) {
  std::set<ActionID> related;
  // A start action waits for nothing. The end-action ID plays no part in any case.
  if (action.kind == ActionKinds::kGroupStart) return related;
  if (action.kind == ActionKinds::kGroupEnd) {
    for (const auto& member : groupMembers) related.insert(member.first);
    return related;
  }
  // Members and pre-group or post-group actions wait only for the start action, and for nothing
  // when it is null.
  if (!startActionID.IsNull()) related.insert(*startActionID);
  return related;
}
