/*
 * Writes one analysis message part for an action: a header block followed by a single property
 * line as the body. The headers carry up to three "X-Relevant-When" clauses, the analysis and
 * context IDs, the site, and one "action-tag" header per tag. The clauses and the property line
 * are built from the relevance helpers of ActionConstraintRelevance. AnalysisPropertyLine is also
 * exposed on its own, and WriteActionAnalysisPart calls it last to produce the body.
 */
#include "Shared/Database/Propagation/ActionAnalysisPart.h"

#include <string>
#include <vector>

#include "Shared/Database/Propagation/ActionConstraintRelevance.h"
#include "foundation/Format.h"
#include "platform/RequirementFailure.h"
#include "signing/MimeWriters.h"
#include "text/RelevanceComments.h"
#include "text/RelevanceText.h"
#include "text/TextOperations.h"

namespace {

constexpr char kLegacySource[] = "QXL\\Shared\\Database\\Propagation\\ActionLegacyMIME";
// ORed into the action ID for "X-Tovrel-ID" so the analysis carries an ID with the top bit set.
// For example, action 12 gives 2147483660.
constexpr std::uint32_t kAnalysisIDBit = 2147483648u;

AutoUString<UTF8> Text(const std::string& s) { return AutoUString<UTF8>(StringRange(s)); }
std::string Id(ActionID id) { return ActionIDToText(id).Range().Str(); }

// The analysis stays relevant while its targeting, site and (for property targeting only)
// applicability all hold. Once it has been analysed, or the action has run at least once, it stays
// relevant even after targeting stops matching. Non-property targeting puts a literal "true" in
// the applicability slot.
AutoUString<UTF8> ApplicabilityClause(const Action& action, const NullOr<ActionID>& startActionID,
                                      const NullOr<ActionID>& endActionID, const ActionGroupMembers& groupMembers) {
  const TargetingRelevance targeting(action.targeting);
  const std::vector<AutoUString<UTF8>> targeted{
      AutoUString<UTF8>(targeting.Text()), SiteRelevance(action),
      action.targeting.kind == ActionTargeting::kProperty
          ? ApplicabilityRelevance(action, startActionID, endActionID, groupMembers)
          : AutoUString<UTF8>("true")};
  const std::string id = Id(action.id);
  return RelevanceOrAll({RelevanceAndAll(targeted), AutoUString<UTF8>("exists last time of analysis"),
                         Text("first active count of action " + id + " > 0")});
}

// Asks for a new evaluation when the analysis never ran, the action has no change time, the action
// changed since the last analysis, or the success relevance is currently not true.
AutoUString<UTF8> ChangeClause(const Action& action) {
  const std::string id = Id(action.id);
  return RelevanceOrAll({AutoUString<UTF8>("not exists last time of analysis"),
                         Text("not exists last change time of action " + id),
                         Text("last time of analysis <= last change time of action " + id),
                         Text("0 = number of trues whose (" + AnalysisSuccessRelevance(action).Str() + ")")});
}

// ReplaceAll rewrites every "action" in the clause to name this action. For action 5 with reapply
// off, this gives "active count of action 5 > 0 or first active count of action 5 < 1".
AutoUString<UTF8> ReapplyClause(const Action& action) {
  const AutoUString<UTF8> clause = RelevanceOr(LiteralRange("active count of action > 0"), ReapplyLimitRelevance(action));
  return ReplaceAll(clause, LiteralRange("action"), StringRange("action " + Id(action.id)));
}

}  // namespace

// Builds "q<id>: " followed by a relevance concatenation of the action text and the "notexpired="
// and ":relevant=" flags. The "adc=" and "adwu=" flags are appended only when related actions
// exist. Each piece passes through RelevanceAsString so booleans become text.
AutoUString<UTF8> AnalysisPropertyLine(const Action& action, const NullOr<ActionID>& startActionID,
                                       const NullOr<ActionID>& endActionID, const ActionGroupMembers& groupMembers) {
  const std::string id = Id(action.id);
  std::string line = "q" + id + ": ";
  line += RelevanceAsString(StringRange("action " + id)).Str();
  line += " & \"notexpired=\" & ";
  line += RelevanceAsString(Format1("1 = number of trues whose ({expirationRelevance})", EndTimeRelevance(action))).Str();
  line += " & \":relevant=\" & ";
  line += RelevanceAsString(RelevanceExistsTrueWhose(JoinLinesWithSpace(AnalysisSuccessRelevance(action)))).Str();
  line += " & \":\"";
  // For each related action, "adc" is true when any of them has system constraint 19. "adwu" is
  // true when any is active and its last active line number is 0.
  const std::set<ActionID> related = RelatedActionIDs(action, startActionID, endActionID, groupMembers);
  if (!related.empty()) {
    std::vector<AutoUString<UTF8>> constrained;
    std::vector<AutoUString<UTF8>> waiting;
    for (const ActionID relatedID : related) {
      const std::string rid = Id(relatedID);
      constrained.push_back(RelevanceAnd(StringRange("exists system constraint of action " + rid),
                                         StringRange("system constraint of action " + rid + " = 19")));
      waiting.push_back(RelevanceAndAll({Text("exists last active line number of action " + rid),
                                         Text("last active line number of action " + rid + " = 0"),
                                         Text("active of action " + rid)}));
    }
    line += "& \"adc=\" & " + RelevanceAsString(RelevanceOrAll(constrained)).Str() + " & \":\"";
    line += "& \"adwu=\" & " + RelevanceAsString(RelevanceOrAll(waiting)).Str() + " & \":\"";
  }
  return Text(line);
}

void WriteActionAnalysisPart(MessageReceiver& part, const IANANamedTextEncoding& charset, const Action& action,
                             const NullOr<ActionID>& startActionID, const NullOr<ActionID>& endActionID,
                             const ActionGroupMembers& groupMembers) {
  // Checked before BeginMessage, so a rejected kind leaves the receiver untouched.
  if (action.IsManagementRightsAction() || action.IsComputerGroupAction() || action.IsStartEndAction()) {
    RaiseRequirementFailure(
        kLegacySource, 139,
        "!action.IsManagementRightsAction() && !action.IsComputerGroupAction() && !action.IsStartEndAction()");
  }
  part.BeginMessage(0);
  WriteSimpleHeader(part, "Content-Type", LiteralRange("application/x-morvex-itclient-analysis"));
  WriteSimpleHeader(part, "Subject", StringRange("Status of Action " + Id(action.id)));
  WriteSimpleHeader(part, "X-Action-Component-Type", LiteralRange("Action Analysis"));
  // ID-set targeting gets no applicability header. Only this header is converted to the message
  // charset.
  if (action.targeting.kind != ActionTargeting::kIDSet) {
    const AutoUString<UTF8> applicability =
        StripRelevanceComments(ApplicabilityClause(action, startActionID, endActionID, groupMembers));
    WriteHeaderOfRecord(part, "X-Relevant-When", ToMessageCharset(charset, applicability));
  }
  WriteSimpleHeader(part, "X-Relevant-When", StripRelevanceComments(ChangeClause(action)));
  WriteSimpleHeader(part, "X-Relevant-When", StripRelevanceComments(ReapplyClause(action)));
  WriteSimpleHeader(part, "X-Tovrel-ID", ActionIDToText(action.id | kAnalysisIDBit).Range());
  WriteSimpleHeader(part, "tovrel-context", ActionIDToText(action.ContextContentID()).Range());
  WriteSimpleHeader(part, "site-context", action.siteURL);
  for (const ActionTag& tag : action.tags) WriteSimpleHeader(part, "action-tag", tag.name);
  const AutoUString<UTF8> property = AnalysisPropertyLine(action, startActionID, endActionID, groupMembers);
  part.Body(0).Receive(property.begin(), property.end());
  part.EndMessage(0);
}
