/*
 * Builds the action message as MIME. WriteActionMIME writes the outer multipart/digest headers,
 * then one action part through WriteActionMessagePart and, for the older form only, the analysis
 * part. Each action part is a multipart/related holding an optional plain-text user message part
 * (older form only) followed by the script part. The script part's body is itself a nested message
 * carrying context, activation clauses, parameters and the script. Text fields are converted with
 * ToMessageCharset, and relevance headers lose their comments before they are written. The
 * currentFormat flag, chosen once in WriteActionMIME, decides throughout whether settings travel
 * as client headers or as relevance clauses, and writers must be begun and ended in nesting order.
 */
#include "Shared/Database/Propagation/ActionMIME.h"

#include <string>

#include "Shared/Database/Propagation/ActionAnalysisPart.h"
#include "Shared/Database/Propagation/ActionConstraintRelevance.h"
#include "Shared/Database/Propagation/ActionSettingsHeaders.h"
#include "Shared/Store/ContentKinds.h"
#include "foundation/IntervalExpression.h"
#include "platform/RequirementFailure.h"
#include "signing/MimeWriters.h"
#include "text/Codecs.h"
#include "text/LineMaker.h"
#include "text/RelevanceComments.h"

namespace {

// Source tag passed to RaiseRequirementFailure, so that a failed precondition in this module can
// be located.
constexpr char kMimeSource[] = "QXL\\Shared\\Database\\Propagation\\ActionMIME";
// Named both in the related container's type parameter and as the script part's Content-Type, so
// the two values always agree.
constexpr TextRange kActionScriptPartType = LiteralRange("application/x-morvex-itclient-action");

// Printable ASCII stays in parameters, except the three characters that delimit them.
constexpr AsciiCharSet kParameterSafeSet = AsciiCharSet().AddRange(0x20, 0x7E).Remove('%').Remove('"').Remove('=');


// These three kinds get no analysis part and are always written in the older form, because
// currentFormat requires this to be false.
bool HasNoAnalysisPart(const Action& action) {
  return action.kind == ActionKinds::kComputerGroup || action.kind == ActionKinds::kManagementRights ||
         action.kind == ActionKinds::kSubscription;
}

void WriteInCharset(MessageReceiver& part, const char* name, const IANANamedTextEncoding& charset, TextRange utf8) {
  WriteSimpleHeader(part, name, ToMessageCharset(charset, utf8));
}

// A relevance without its comments, in the message's character set.
void WriteRelevance(MessageReceiver& part, const IANANamedTextEncoding& charset, TextRange relevance) {
  WriteInCharset(part, "X-Relevant-When", charset, StripRelevanceComments(relevance));
}

// Converts to the message charset first; WriteClassifiedRelevance then skips the relevance if it
// is empty or "true" and strips its comments.
void WriteClassified(MessageReceiver& part, const IANANamedTextEncoding& charset, TextRange className,
                     TextRange relevance) {
  WriteClassifiedRelevance(part, className, ToMessageCharset(charset, relevance));
}

// Maps the kind to the X-Action-Component-Type value. Member, pre-group and post-group actions
// share one label, and every non-group kind is plain Action.
TextRange ComponentType(ActionKind kind) {
  switch (kind) {
    case ActionKinds::kGroupStart:
      return LiteralRange("Group StartAction");
    case ActionKinds::kGroupEnd:
      return LiteralRange("Group EndAction");
    case ActionKinds::kGroupMember:
    case ActionKinds::kPreGroup:
    case ActionKinds::kPostGroup:
      return LiteralRange("Group SubAction");
    default:
      return LiteralRange("Action");
  }
}

// In the current form only the option name is sent for original relevance, while the older form
// writes the action's relevance as X-Failed-When. Custom criteria send both the option name and
// their relevance in either form, and run-to-completion sends no relevance.
void WriteSuccessCriteria(MessageReceiver& part, const IANANamedTextEncoding& charset, const Action& action,
                          bool currentFormat) {
  switch (action.successCriteria.option) {
    case SuccessCriteria::OriginalRelevance:
      if (currentFormat) {
        WriteSimpleHeader(part, "X-Success-Criteria", LiteralRange("OriginalRelevance"));
      } else {
        WriteInCharset(part, "X-Failed-When", charset, action.relevance.Text());
      }
      break;
    case SuccessCriteria::RunToCompletion:
      WriteSimpleHeader(part, "X-Success-Criteria", LiteralRange("RunToCompletion"));
      break;
    default:
      WriteSimpleHeader(part, "X-Success-Criteria", LiteralRange("CustomRelevance"));
      WriteInCharset(part, "X-Failed-When", charset, action.successCriteria.customRelevance);
      break;
  }
}

void WriteRelevanceHeaders(MessageReceiver& part, const IANANamedTextEncoding& charset, const Action& action,
                           bool currentFormat, const NullOr<ActionID>& startActionID,
                           const NullOr<ActionID>& endActionID, const ActionGroupMembers& groupMembers) {
  // Older form: the settings reach the client as relevance clauses, in this order: retry limit,
  // reapply, targeting (skipped for subscriptions), applicability, expiration, and success
  // criteria for group members only.
  if (!currentFormat) {
    WriteRelevance(part, charset, RetryLimitRelevance(action));
    WriteRelevance(part, charset, ReapplyRelevance(action));
    if (action.kind != ActionKinds::kSubscription) {
      WriteSimpleHeader(part, "X-Classify-Subsequent-Relevance", LiteralRange("Targeting"));
      WriteRelevance(part, charset, TargetingAndSiteRelevance(action));
    }
    WriteClassified(part, charset, LiteralRange("Applicability"),
                    ApplicabilityRelevance(action, startActionID, endActionID, groupMembers));
    WriteClassified(part, charset, LiteralRange("Expiration"), EndTimeRelevance(action));
    if (action.IsMultipleActionGroupMember()) WriteSuccessCriteria(part, charset, action, currentFormat);
    return;
  }
  // Group members and ID-set targeting use the combined targeting-and-site clause under an
  // explicit Targeting class. Other targeting goes through WriteClassified, so it is dropped when
  // it reduces to empty or "true".
  if (action.IsMultipleActionGroupMember() || action.targeting.kind == ActionTargeting::kIDSet) {
    WriteSimpleHeader(part, "X-Classify-Subsequent-Relevance", LiteralRange("Targeting"));
    WriteRelevance(part, charset, TargetingAndSiteRelevance(action));
  } else {
    const TargetingRelevance targeting(action.targeting);
    WriteClassified(part, charset, LiteralRange("Targeting"), targeting.Text());
  }
  // The current form sends the bare action relevance as applicability and always writes success
  // criteria; retry, reapply and schedule travel in the settings headers instead.
  WriteClassified(part, charset, LiteralRange("Applicability"), action.relevance.Text());
  WriteSuccessCriteria(part, charset, action, currentFormat);
}

// Parameter names and values: in the message's character set, percent-encoded outside the safe set.
std::string EncodeParameter(const IANANamedTextEncoding& charset, TextRange utf8) {
  // Converts first, then escapes. For a parameter named a=b, the a and b stay as they are but the
  // '=' is percent-encoded, which keeps the quoted name=value syntax unambiguous.
  return UrlEncodeToUString(ToMessageCharset(charset, utf8), kParameterSafeSet).Str();
}

void WriteParameter(MessageReceiver& part, const std::string& name, const std::string& value, bool secure) {
  // Produces "name"="value", or "name"=secure "value" for an encrypted value. Name and value must
  // already be encoded, so that no raw quote can end the quoted text early.
  const std::string text = "\"" + name + (secure ? "\"=secure \"" : "\"=\"") + value + "\"";
  WriteSimpleHeader(part, "action-parameter", StringRange(text));
}

void WriteSecureParameters(MessageReceiver& part, const IANANamedTextEncoding& charset,
                           const std::optional<CipherParameters>& keyAndIV, const ActionParameters& secureParameters) {
  // An empty map needs no key. Otherwise the dereference of keyAndIV in the loop depends on this
  // check raising first.
  if (!(secureParameters.empty() || keyAndIV)) {
    RaiseRequirementFailure(kMimeSource, 568, "secureParameters.empty() || keyAndIV");
  }
  for (const auto& [name, value] : secureParameters) {
    // Each value is converted to the message charset, encrypted with the key and IV, then
    // Base64-encoded. The name is only percent-encoded.
    const ByteVector encrypted = EncryptBytes(*keyAndIV, ToMessageCharset(charset, value));
    WriteParameter(part, EncodeParameter(charset, name), Base64EncodeRange(ByteVectorRange(encrypted)), true);
  }
}

// Relevance comments inside the substitutions of a shell script go; the rest stays as written.
void WriteScriptBody(LineReceiver& body, const IANANamedTextEncoding& charset, const Action& action) {
  const AutoUString<IANANamedTextEncoding> script = ToMessageCharset(charset, action.script.script);
  // Non-shell scripts are passed through line by line, unchanged.
  if (!action.script.IsShell()) {
    LineMaker lines(body);
    SendDataRange(lines, script);
    return;
  }
  // Shell scripts run through a chain: lines feed the substitution maker, whose output goes to the
  // processor, which works with the comment stripper and writes to the body.
  ActionRelevanceCommentStripper chain;
  ActionRelevanceProcessor processor;
  // The stages are wired from the sink back to the source, so every stage exists before LineMaker
  // sends the first line.
  processor.Init(chain, body);
  ActionSubstitutionMaker substitutions;
  substitutions.SetTarget(processor);
  LineMaker lines(substitutions);
  SendDataRange(lines, script);
}

void WriteBodyText(LineReceiver& body, TextRange bytes) {
  LineMaker lines(body);
  SendDataRange(lines, bytes);
}

void WriteInnerActionMessage(MessageReceiver& scriptPart, LineReceiver& scriptBody,
                             const IANANamedTextEncoding& charset, const Action& action, bool currentFormat,
                             TextRange issuerName, const std::optional<CipherParameters>& keyAndIV,
                             const ActionParameters& secureParameters, const NullOr<ActionID>& startActionID,
                             const NullOr<ActionID>& endActionID, const ActionGroupMembers& groupMembers) {
  // The script part's body holds a complete nested message: its headers tell the client how to run
  // the script, and its body is the script.
  MessageWriter inner(scriptBody);
  inner.BeginMessage(0);
  WriteInCharset(inner, "Content-Type", charset, action.script.contentType);
  if (action.script.Analyze().requiresDownloads) {
    WriteSimpleHeader(inner, "action-requires-downloads", LiteralRange("1"));
  }
  // Older clients read the interface fields among the inner message's headers; the script part's
  // writer puts them there, since its body has begun.
  if (!currentFormat) WriteActionUIHeaders(scriptPart, charset, action, false, issuerName);
  WriteDeploymentEncodedHeader(inner, "site-context", action.siteURL);
  // Carries the action's context content ID, not its own ID, in decimal.
  WriteSimpleHeader(inner, "tovrel-context", ActionIDToText(action.ContextContentID()).Range());
  // Only the older form writes activation clauses; in the current form the client reads the same
  // constraints from the action part's settings headers.
  if (!currentFormat) {
    for (const AutoUString<UTF8>& clause : ActivationRelevances(action, startActionID, endActionID, groupMembers)) {
      WriteInCharset(inner, "activate-when", charset, clause);
    }
  }
  // The issue date is always the first parameter and is percent-encoded like any other value.
  WriteParameter(inner, "action issue date",
                 EncodeParameter(charset, FormatDateTime(action.issuing.timeIssued).Range()), false);
  for (const auto& [name, value] : action.parameters) {
    WriteParameter(inner, EncodeParameter(charset, name), EncodeParameter(charset, value), false);
  }
  // Secure parameters follow the plain ones and, like them, are headers, so they are written
  // before Body is requested for the script.
  WriteSecureParameters(inner, charset, keyAndIV, secureParameters);
  WriteScriptBody(inner.Body(0), charset, action);
  inner.EndMessage(0);
}

}  // namespace

void WriteClassifiedRelevance(MessageReceiver& part, TextRange className, TextRange relevance) {
  // Both headers are written together or not at all, so a class never appears without its
  // relevance.
  if (relevance.empty() || EqualsIgnoreCaseAscii(relevance, LiteralRange("true"))) return;
  WriteSimpleHeader(part, "X-Classify-Subsequent-Relevance", className);
  WriteSimpleHeader(part, "X-Relevant-When", StringRange(StripRelevanceCommentsToString(relevance)));
}

void WriteActionMessagePart(MessageReceiver& part, const IANANamedTextEncoding& charset, const Action& action,
                            bool currentFormat, TextRange issuerName, TextRange distributorSite, TextRange offerHTML,
                            const std::optional<CipherParameters>& keyAndIV, const ActionParameters& secureParameters,
                            const NullOr<ActionID>& startActionID, const NullOr<ActionID>& endActionID,
                            const ActionGroupMembers& groupMembers) {
  const bool groupAction = action.IsMultipleActionGroupMember();
  part.BeginMessage(0);
  WriteInCharset(part, "Subject", charset, action.name);
  WriteSimpleHeader(part, "X-Action-Component-Type", ComponentType(action.kind));
  // Start and end actions, and every kind ordered at or after kComputerGroup, suppress reporting.
  // This relies on the numeric order of ActionKinds.
  if (action.IsStartEndAction() || action.kind >= ActionKinds::kComputerGroup) {
    WriteSimpleHeader(part, "X-Action-Suppress-Reporting", LiteralRange("1"));
  }
  WriteRelevanceHeaders(part, charset, action, currentFormat, startActionID, endActionID, groupMembers);
  // Only group actions get an error policy; continueOnErrors selects ContinueOnError, otherwise
  // AbortOnError.
  if (groupAction) {
    WriteSimpleHeader(part, "x-group-error-policy",
                      action.Settings().continueOnErrors ? LiteralRange("ContinueOnError") : LiteralRange("AbortOnError"));
  }
  WriteSimpleHeader(part, "X-Tovrel-ID", ActionIDToText(action.id).Range());
  if (action.kind == ActionKinds::kGroupStart) {
    // Member IDs are copied into a set and joined in ascending order with commas; members 12 and 5
    // give "5,12".
    std::set<ActionID> members;
    for (const auto& member : groupMembers) members.insert(member.first);
    WriteSimpleHeader(part, "x-action-group-id-list", JoinActionIDs(members, LiteralRange(",")));
  }
  if (groupAction && !action.includeInRelevance) {
    WriteSimpleHeader(part, "X-Include-In-Group-Applicability", LiteralRange("false"));
  }
  if (action.urgent) WriteSimpleHeader(part, "X-Tovrel-Urgent", LiteralRange("true"));
  // In the current form, non-group actions get the full constraint and interface headers. Group
  // actions get only the end time and the UTC flag.
  if (currentFormat) {
    if (!groupAction) {
      // Only shell scripts contribute a minimum client version. Others start from the zero
      // version, which WriteActionConstraintHeaders may still raise to 7.0 or 8.0.
      const Version scriptVersion = action.script.IsShell() ? action.script.Analyze().minimumClientVersion : Version();
      WriteActionConstraintHeaders(part, charset, action, scriptVersion, true, distributorSite, offerHTML);
      WriteActionUIHeaders(part, charset, action, true, issuerName);
    } else {
      WriteActionEndTime(part, action);
      if (action.Settings().useUTCTime == 1) WriteSimpleHeader(part, "action-use-utc", LiteralRange("1"));
    }
    WriteDeploymentEncodedHeader(part, "site-context", action.siteURL);
  }
  // The action's own MIME headers follow every generated header and are converted to the message
  // charset.
  for (const auto& [name, value] : action.mimeHeaders.Entries()) {
    WriteHeaderNamed(part, name, ToMessageCharset(charset, value));
  }

  // The boundary exists once the writer is constructed. It must appear in the Content-Type header,
  // which has to be written before part.Body is used.
  MultipartWriter related;
  WriteHeaderValues(part, "Content-Type",
                    {LiteralRange("multipart/related; boundary=\""), related.Boundary(), LiteralRange("\"; type=\""),
                     kActionScriptPartType, LiteralRange("\"")});
  related.SetOutput(part.Body(0)).Begin(0);
  const ActionSettings& settings = action.Settings();
  // Older form only: the user message travels as a text/plain part ahead of the script, and the
  // confirmation text replaces the message text when confirmation is shown.
  if (!currentFormat && settings.hasMessage) {
    MessageWriter message(related.Part(0));
    message.BeginMessage(0);
    WriteSimpleHeader(message, "Content-Type", LiteralRange("text/plain; charset=us-ascii"));
    WriteInCharset(message, "Subject", charset, settings.messageTitle);
    WriteBodyText(message.Body(0),
                  ToMessageCharset(charset, settings.showConfirmation ? settings.confirmationText : settings.messageText));
    message.EndMessage(0);
    related.EndPart(0);
  }
  // The script part is always the last part of the related container.
  MessageWriter scriptPart(related.Part(0));
  scriptPart.BeginMessage(0);
  WriteSimpleHeader(scriptPart, "Content-Type", kActionScriptPartType);
  LineReceiver& scriptBody = scriptPart.Body(0);
  WriteInnerActionMessage(scriptPart, scriptBody, charset, action, currentFormat, issuerName, keyAndIV,
                          secureParameters, startActionID, endActionID, groupMembers);
  // Writers close innermost first: the script message, its related part, the container, then the
  // action part.
  scriptPart.EndMessage(0);
  related.EndPart(0);
  related.End(0);
  part.EndMessage(0);
}

void WriteActionMIME(MessageReceiver& out, const IANANamedTextEncoding& charset, const Action& action,
                     bool preferCurrentFormat, TextRange issuerName, TextRange distributorSite, TextRange offerHTML,
                     const std::optional<CipherParameters>& keyAndIV, const ActionParameters& secureParameters) {
  // This entry point passes empty group data, so group and start/end actions must be written
  // through WriteActionMessagePart instead.
  if (action.IsMultipleActionGroupMember() || action.IsStartEndAction()) {
    RaiseRequirementFailure(kMimeSource, 694, "!action.IsMultipleActionGroupMember() && !action.IsStartEndAction()");
  }
  // For example, a subscription offer stays in the older form despite isOffer, because the
  // subscription kind has no analysis part.
  const bool currentFormat =
      (preferCurrentFormat || action.Settings().isOffer || action.isMailboxAction) && !HasNoAnalysisPart(action);
  out.BeginMessage(0);
  WriteSimpleHeader(out, "MIME-Version", LiteralRange("1.0"));
  WriteSimpleHeader(out, "Character-Set", charset.Name());
  WriteInCharset(out, "Subject", charset, action.name);
  // Targeting by computer IDs is also placed on the outer message, except for mailbox actions.
  if (action.targeting.kind == ActionTargeting::kIDSet && !action.isMailboxAction) {
    const TargetingRelevance targeting(action.targeting);
    WriteRelevance(out, charset, targeting.Text());
  }
  // Offers are limited to clients of 7.0 and later even when the action kind forces the older
  // form.
  if (currentFormat || action.Settings().isOffer) {
    WriteSimpleHeader(out, "X-Relevant-When", LiteralRange("version of client >= \"7.0\""));
  }
  // The same delay text sets the evaluation period of both the message and its children.
  if (action.delay) {
    const auto period = FormatIntervalText(*action.delay);
    WriteSimpleHeader(out, "X-Relevance-Evaluation-Period", period.Range());
    WriteSimpleHeader(out, "X-Relevance-Child-Evaluation-Period", period.Range());
  }
  MultipartWriter digest;
  WriteHeaderValues(out, "Content-Type",
                    {LiteralRange("multipart/digest; boundary=\""), digest.Boundary(), LiteralRange("\"")});
  digest.SetOutput(out.Body(0)).Begin(0);
  {
    MessageWriter part(digest.Part(0));
    WriteActionMessagePart(part, charset, action, currentFormat, issuerName, distributorSite, offerHTML, keyAndIV,
                           secureParameters, NullOr<ActionID>(), NullOr<ActionID>(), ActionGroupMembers());
    digest.EndPart(0);
  }
  // The analysis part goes only with the older form, and only for kinds that have one.
  if (!HasNoAnalysisPart(action) && !currentFormat) {
    MessageWriter part(digest.Part(0));
    WriteActionAnalysisPart(part, charset, action, NullOr<ActionID>(), NullOr<ActionID>(), ActionGroupMembers());
    digest.EndPart(0);
  }
  digest.End(0);
  out.EndMessage(0);
}
