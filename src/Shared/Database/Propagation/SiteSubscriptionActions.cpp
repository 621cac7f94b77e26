/*
 * Builds the signed messages that tell computers to subscribe to a site or to leave it. Each
 * public function joins a presence test with the target relevance from
 * MakeSubscriptionTargetRelevance and adds a short action script. SubscriptionObject packs the
 * relevance, script and fixed retry settings into an action-site DatabaseObject. WriteAndSign then
 * turns that object into an Action, writes its MIME text with CRLF line ends in the deployment
 * encoding, and signs it with the context's certificate and private key. The action ID comes from
 * the masthead serial number, so one site always gets the same subscribe ID and the same
 * unsubscribe ID.
 */
#include "Shared/Database/Propagation/SiteSubscriptionActions.h"

#include <string>
#include <vector>

#include "Shared/Database/Interface/DatabaseConnection.h"
#include "Shared/Database/Propagation/Action.h"
#include "Shared/Database/Propagation/ActionMIME.h"
#include "Shared/Database/Queries/ServerSigningCredentials.h"
#include "Shared/Search/GenerateSearchRelevance.h"
#include "Shared/Sites/PropagationContext.h"
#include "Shared/Store/ActionSettingsVocabulary.h"
#include "Shared/Store/DatabaseObject.h"
#include "Shared/Store/PropagationSite.h"
#include "foundation/DateTime.h"
#include "foundation/Format.h"
#include "http/SiteUrl.h"
#include "platform/FileErrors.h"
#include "platform/FileLocation.h"
#include "signing/Digests.h"
#include "signing/Masthead.h"
#include "signing/MimeHeaders.h"
#include "signing/MimeWriters.h"
#include "signing/SignedMessageWriter.h"
#include "text/RelevanceText.h"
#include "text/Transcoders.h"

namespace {

// Subscribe and unsubscribe IDs use separate bases. The added part is at most 0xFFFFFF, so the two
// ranges never overlap, and the largest sum, 0x7FFFFFFF, still fits a positive int32.
constexpr std::int32_t kSubscribeIDBase = 0x7F000000;
constexpr std::int32_t kUnsubscribeIDBase = 0x7E000000;
constexpr std::int32_t kActionContentType = 7;
constexpr TextRange kActionSiteObjectName = LiteralRange("ActionSite");

std::int32_t SubscriptionActionID(std::int32_t base, const Masthead& masthead) {
  // Only the low 24 bits of the serial are used. For example, serial 0x12345678 gives 0x345678, so
  // the subscribe ID is 0x7F345678 and the unsubscribe ID is 0x7E345678. Serials that differ only
  // above bit 23 give the same ID.
  return base + static_cast<std::int32_t>(masthead.SerialNumber() & 0xFFFFFF);
}

// The file the computers keep the site's masthead in. The name goes into the action script, so it
// must be a plain file name and hold no brace, which the script would take for a substitution.
AutoUString<UTF8> MastheadFileName(TextRange siteName) {
  // Rejects names that are not valid file names. The loop below then adds the brace rule on top of
  // that check.
  ValidateFileName(siteName);
  for (const char c : siteName.View()) {
    if (c == '{' || c == '}') throw IllegalFileName();
  }
  AutoUString<UTF8> name(siteName);
  name.Append(LiteralRange(".etvm"));
  return name;
}

// The action message of the object, signed for the action site with the server's key.
AutoUString<IANANamedTextEncoding> WriteAndSign(PropagationContext& context, const DatabaseObject& object) {
  // The action is built as of the current time, not the context's issue time, which only goes into
  // the object's fields.
  const Action action = ActionFromDatabaseObject(object, CurrentTimeMicroseconds());
  const IANANamedTextEncoding charset = DeploymentTextEncoding();
  std::string text;
  {
    // The receiver, flattener and writer exist only inside this block, so they are destroyed
    // before `text` is read below.
    StringReceiver bytes(text);
    // Every line the writer emits ends in CRLF in the finished text.
    LineFlattener lines(LiteralRange("\r\n"), bytes);
    MessageWriter writer(lines);
    WriteActionMIME(writer, charset, action, false, TextRange(), ActionSiteName(), TextRange(), std::nullopt, {});
  }
  const AutoUString<IANANamedTextEncoding> message(charset, StringRange(text));
  // MakeSigners fills `certificates`. It stays in scope until the signed message has been
  // returned.
  X509StackPtr certificates;
  const std::vector<Signer> signers = MakeSigners(context.Connection(), context.SigningCertificate(), certificates);
  return MakeSignedEncodedMessage(message, signers, context.PrivateKey(), nullptr, ActionSiteName(), false, nullptr);
}

// The object is a top-level action of the action site (site ID 0, parent 0). It is marked as a
// subscription action, runs the given script as a Windows shell action, and is retried up to 999
// times with one hour between tries.
DatabaseObject SubscriptionObject(PropagationContext& context, std::int32_t id, TextRange name, TextRange relevance,
                                  TextRange script, TextRange sourceSiteURL) {
  DatabaseObject object;
  object.siteID = 0;
  object.isTovrel = 0;
  object.contentType = kActionContentType;
  object.parentID = 0;
  object.id = id;
  object.creationTime = DateTimeToMicroseconds(context.IssueTime());
  object.siteName.Assign(kActionSiteObjectName);
  object.SetField(LiteralRange("Name"), name);
  object.SetField(LiteralRange("TimeIssued"), FormatDateTime(context.IssueTime()).Range());
  object.SetField(LiteralRange("IsSubscriptionAction"), LiteralRange("Yes"));
  object.AddField(LiteralRange("Relevance"), relevance);
  object.AddField(LiteralRange("EmbeddedAction"), script);
  object.AddField(LiteralRange("____EmbeddedActionType"), LiteralRange("application/x-Tovrel-Windows-Shell"));
  object.AddField(LiteralRange("SuccessCriteria"), WriteSuccessCriteria(SuccessCriteria()).Range_());
  object.SetField(LiteralRange("SourceSiteName"), kActionSiteObjectName);
  object.SetField(LiteralRange("SourceSiteURL"), sourceSiteURL);
  object.SetField(LiteralRange("RetryCount"), LiteralRange("999"));
  object.SetField(LiteralRange("RetryDelay"), IntervalDisplayName(ActionMessageTimeInterval::kOneHour));
  object.SetField(LiteralRange("TryCount"), LiteralRange("0"));
  object.SetField(LiteralRange("ActiveUserRelevance"), LiteralRange("true"));
  return object;
}

}  // namespace

// Mode 0 matches every computer, and mode 3 uses the group's relevance. Any other mode gives
// "false", so the result never matches a computer. For example, mode 0 with the masthead relevance
// R and no extra clause gives "true" AND R.
AutoUString<UTF8> MakeSubscriptionTargetRelevance(PropagationContext& context, const Masthead& siteMasthead,
                                                  const SubscriptionTarget& target, TextRange extraRelevance) {
  AutoUString<UTF8> relevance;
  if (target.SubscriptionMode == SubscriptionTarget::kAllComputers) {
    relevance.Assign(LiteralRange("true"));
  } else if (target.SubscriptionMode == SubscriptionTarget::kSubscriptionGroup) {
    relevance = context.SubscriptionGroupRelevance(target.SubscriptionGroup);
  } else {
    relevance.Assign(LiteralRange("false"));
  }
  const TextRange siteRelevance = siteMasthead.Record().relevance.Range_();
  // Empty clauses are skipped, so no empty operand is ever joined by AND.
  if (!siteRelevance.empty()) relevance = RelevanceAnd(relevance.Range_(), siteRelevance);
  if (!extraRelevance.empty()) relevance = RelevanceAnd(relevance.Range_(), extraRelevance);
  return relevance;
}

AutoUString<IANANamedTextEncoding> MakeSubscribeAction(PropagationContext& context, const Masthead& siteMasthead,
                                                       const OpenSSLHashValue& mastheadSHA1,
                                                       const SubscriptionTarget& target, TextRange extraRelevance) {
  const SiteMastheadRecord& site = siteMasthead.Record();
  const AutoUString<UTF8> tvm = MastheadFileName(site.siteName.Range_());
  const AutoUString<UTF8> quotedTvm = RelevanceQuote(tvm.Range_());
  const AutoUString<UTF8> quotedUrl = RelevanceQuote(site.gatherURL.Range_());
  const AutoUString<UTF8> actionSiteUrl = context.DeploymentMasthead().Record().gatherURL;

  // Relevant where the site is missing, or where the masthead file in the action site's client
  // folder differs in size from the site's local "Masthead" file.
  std::string presence = "( ( not exists site " + quotedUrl.Str() +
                         " ) OR (exists true whose ( if true then ( size of file " + quotedTvm.Str() +
                         " of client folder of current site != size of file \"Masthead\" of folder \"__Local\" of "
                         "client folder of site " + quotedUrl.Str() + " ) else false ) ) )";
  const AutoUString<UTF8> targetRelevance =
      MakeSubscriptionTargetRelevance(context, siteMasthead, target, extraRelevance);
  const AutoUString<UTF8> relevance = RelevanceAnd(StringRange(presence), targetRelevance.Range_());
  // The script goes on only while the masthead file in the action site's client folder has exactly
  // this SHA-1 hex digest, and then subscribes from that file. The braces here mark a
  // substitution, which is why MastheadFileName refuses names that contain braces.
  const std::string script = "continue if {sha1 of file " + quotedTvm.Str() + " of client folder of site " +
                             RelevanceQuote(actionSiteUrl.Range_()).Str() + " = \"" + mastheadSHA1.ToHex() +
                             "\"}\nsubscribe " + quotedTvm.Str() + "\n";
  AutoUString<UTF8> name(LiteralRange("Subscribe to Site "));
  name.Append(site.gatherURL.Range_());
  const DatabaseObject object =
      SubscriptionObject(context, SubscriptionActionID(kSubscribeIDBase, siteMasthead), name.Range_(), relevance.Range_(),
                         StringRange(script), actionSiteUrl.Range_());
  return WriteAndSign(context, object);
}

AutoUString<IANANamedTextEncoding> MakeUnsubscribeAction(PropagationContext& context, const Masthead& siteMasthead,
                                                         const SubscriptionTarget& target, TextRange extraRelevance) {
  const SiteMastheadRecord& site = siteMasthead.Record();
  // Relevant where the site is present but the computer no longer matches the target. An unknown
  // target mode makes the target "false", so every computer that holds the site leaves it.
  const std::string presence = "exists site " + RelevanceQuote(site.gatherURL.Range_()).Str();
  const AutoUString<UTF8> targetRelevance =
      MakeSubscriptionTargetRelevance(context, siteMasthead, target, extraRelevance);
  const AutoUString<UTF8> relevance =
      RelevanceAnd(StringRange(presence), RelevanceNot(targetRelevance.Range_()).Range_());
  AutoUString<UTF8> name(LiteralRange("Unsubscribe from Site "));
  name.Append(site.gatherURL.Range_());
  const DatabaseObject object =
      SubscriptionObject(context, SubscriptionActionID(kUnsubscribeIDBase, siteMasthead), name.Range_(), relevance.Range_(),
                         LiteralRange("unsubscribe\n"), site.gatherURL.Range_());
  return WriteAndSign(context, object);
}
