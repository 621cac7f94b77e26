/*
 * Builds a ContentObject from a database object's fields, and names signature verdicts and header
 * values. One pass over the fields dispatches on the field type: single-valued fields are stored
 * directly, while per-action texts, settings and success criteria are collected into maps keyed by
 * field number. After the pass, each content-ID field becomes a ContentAction. Its description,
 * settings, criteria and script are joined from those maps, and the actions are ordered by
 * description number. Wizard information, analysis template properties and property keys are
 * filled last, since they depend on fields that may appear anywhere.
 */
#include "Shared/Store/ContentObject.h"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>

#include "Shared/Store/ActionSettingsXML.h"
#include "Shared/Store/DatabaseObject.h"
#include "foundation/Numerals.h"
#include "foundation/TimeExpression.h"
#include "signing/MimeEvents.h"
#include "text/NumberText.h"

namespace {

// Field type numbers the builder dispatches on.
enum ContentFieldType : std::int32_t {
  // Values are the type numbers stored with each database field; numbers not listed here, such as
  // 11 or 22, reach the default case and are ignored.
  kOtherField = 0,
  kBodyField = 1,
  kContentIDField = 2,
  kDownloadSizeField = 3,
  kCategoryField = 4,
  kSourceField = 5,
  kSourceIDField = 6,
  kSourceReleaseDateField = 7,
  kSourceSeverityField = 8,
  kDefaultActionField = 9,
  kTovrelTypeField = 10,
  kWizardDataStoreField = 13,
  kWizardNameField = 14,
  kWizardStartURLField = 15,
  kPropertyIDSetField = 16,
  kMessageField = 17,
  kDigestFileNameField = 18,
  kEvaluateMembershipOnClientField = 19,
  kBaselineSettingsField = 20,
  kComponentsXMLField = 21,
  kActionDescriptionField = 23,
  kPrelinkField = 24,
  kLinkField = 25,
  kPostlinkField = 26,
  kActionScriptField = 27,
  kActionTypeField = 28,
  kDescriptionContentIDField = 29,
  kActionSettingsField = 30,
  kSuccessCriteriaField = 31,
  kTovrelFieldField = 32,
  kCveField = 33,
  kSansField = 34,
  kDomainIDField = 35,
  kModificationTimeField = 36,
  kAnalysisMaxPropertyIDField = 83,
  kCorrelatedGroupField = 85,
  kStreamPropertiesField = 86,
};

using NumberedTexts = std::map<std::uint32_t, TextRange>;

template <class T>
struct ContentIDValue {
  // The content ID named inside the parsed document, empty when the document names none.
  AutoUString<UTF8> contentID;
  T value;
};

// "prelink_link_postlink": the first two "_" split it, the rest belongs to the postlink.
ActionDescriptionTexts SplitActionDescription(TextRange text) {
  // With fewer than two underscores all three parts stay default; "a_b_c_d" gives prelink "a",
  // link "b" and postlink "c_d".
  ActionDescriptionTexts texts;
  const std::string_view view = text.View();
  const std::size_t first = view.find('_');
  if (first == std::string_view::npos) return texts;
  const std::size_t second = view.find('_', first + 1);
  if (second == std::string_view::npos) return texts;
  texts.prelink = AutoUString<UTF8>(text.Sub(0, first));
  texts.link = AutoUString<UTF8>(text.Sub(first + 1, second - first - 1));
  texts.postlink = AutoUString<UTF8>(text.Sub(second + 1));
  return texts;
}

// Settings or success criteria of a message, by field number, with the look-up an action makes:
// the last entry in field-number order that names the action's content ID (any case), or that names
// none and has the action's own field number. Built once, so many actions cost no more than many
// entries.
template <class T>
class ContentIDEntries {
 public:
  // A second entry with the same field number replaces the first. Every Add must come before the
  // first Matching, because the name index is built only once.
  void Add(std::uint32_t number, ContentIDValue<T>&& entry) { entries_[number] = std::move(entry); }

  std::optional<T> Matching(TextRange contentID, std::uint32_t fieldNumber) {
    if (!indexed_) {
      // The map iterates by ascending number, so each lower-cased content ID ends up mapped to its
      // highest field number.
      for (const auto& [number, entry] : entries_) lastNamed_[LowerKey(entry.contentID.Range_())] = number;
      indexed_ = true;
    }
    const ContentIDValue<T>* found = nullptr;
    std::uint32_t foundNumber = 0;
    const auto own = entries_.find(fieldNumber);
    // The action's own field number counts only when that entry names no content ID.
    if (own != entries_.end() && own->second.contentID.IsEmpty()) {
      found = &own->second;
      foundNumber = fieldNumber;
    }
    const auto named = lastNamed_.find(LowerKey(contentID));
    // A named entry beats the own one only with a higher number: with entry 3 naming none and
    // entry 5 naming "X", an action at number 3 with ID "x" gets entry 5, and so does one at
    // number 7.
    if (named != lastNamed_.end() && (!found || named->second > foundNumber)) found = &entries_[named->second];
    if (!found) return std::nullopt;
    // Returns a copy, so each action holds its own settings or criteria.
    return found->value;
  }

 private:
  static std::string LowerKey(TextRange text) {
    std::string key(text.View());
    for (char& c : key) c = static_cast<char>(AsciiLower(static_cast<unsigned char>(c)));
    return key;
  }

  std::map<std::uint32_t, ContentIDValue<T>> entries_;
  std::unordered_map<std::string, std::uint32_t> lastNamed_;
  bool indexed_ = false;
};

TextRange Lookup(const NumberedTexts& texts, std::uint32_t number) {
  const auto it = texts.find(number);
  // A number with no entry gives an empty range, so a missing action type or script becomes empty
  // text.
  return it == texts.end() ? TextRange() : it->second;
}

void ReadAnalysisTemplate(ContentObject& result) {
  // Only the first action with an analysis template script is read; the return skips any later
  // ones.
  for (const ContentAction& action : result.actions) {
    if (!IsAnalysisTemplateType(action.script.contentType.Range_())) continue;
    AnalysisTemplateReceiver receiver;
    receiver.SetOutput(result.analysisTemplateProperties);
    ReadMessageFromRange(action.script.script.Range_(), receiver);
    // Each property read adds the key (site ID, object ID, property ID).
    for (const AnalysisProperty& property : result.analysisTemplateProperties)
      result.analysisPropertyKeys.emplace(static_cast<std::uint32_t>(result.siteID),
                                          static_cast<std::uint32_t>(result.id), property.propertyID);
    return;
  }
}

void ReadPropertyIDSet(TextRange text, const PropertyTable& properties, ContentObject& result) {
  // Only pieces followed by a TAB count; text after the last TAB is not read.
  const char* piece = text.begin();
  // "4\t9\t12" reads 4 and 9 but not 12; IDs missing from the property table are skipped.
  for (const char* p = text.begin(); p < text.end(); ++p) {
    if (*p != '\t') continue;
    const std::uint32_t propertyID = ParseUnsigned32(TextRange(piece, p));
    const auto it = properties.find(propertyID);
    if (it != properties.end()) result.analysisPropertyKeys.insert(it->second);
    piece = p + 1;
  }
}

}  // namespace

TextRange ContentSignatureVerdictName(ContentSignatureVerdict verdict) {
  switch (verdict) {
    case ContentSignatureVerdict::kVerified:
      return LiteralRange("verified");
    case ContentSignatureVerdict::kUnverified:
      return LiteralRange("unverified");
    case ContentSignatureVerdict::kUnsigned:
      break;
  }
  // kUnsigned, and any value other than the two named above, fall through to "unsigned".
  return LiteralRange("unsigned");
}

TextRange ContentObject::HeaderValue(TextRange headerName) const {
  const auto it = mimeHeaders.find(AutoUString<UTF8>(headerName));
  // A stored MIME header wins; the CVE and SANS names are consulted only when no header of that
  // name was stored.
  if (it != mimeHeaders.end()) return NonEmptyOrSharedEmpty(it->second.Range_());
  if (EqualsIgnoreCaseAscii(headerName, LiteralRange("x-tovrel-cve"))) return NonEmptyOrSharedEmptyOptional(cveList.Range());
  if (EqualsIgnoreCaseAscii(headerName, LiteralRange("x-tovrel-sans")))
    return NonEmptyOrSharedEmptyOptional(sansList.Range());
  return TextRange();
}

void BuildContentObject(const DatabaseObject& object, const PropertyTable& properties, ContentObject& result) {
  result.issuing = IssuingFields(object);
  result.targeting = ReadTargetingData(object);
  result.delay = ReadDelayField(object);
  result.siteID = object.siteID;
  result.id = object.id;
  result.name = object.name;
  if (!object.siteName.IsEmpty()) {
    // Only an "ActionSite" site, in any ASCII case, records the issuing user.
    result.isActionSite = EqualsIgnoreCaseAscii(object.siteName.Range_(), LiteralRange("ActionSite"));
    if (result.isActionSite) result.issuingUser = object.userName;
  } else {
    result.isActionSite = false;
  }

  NumberedTexts contentIDs, actionTypes, actionScripts, prelinks, links, postlinks;
  std::map<AutoUString<UTF8>, std::uint32_t> descriptionNumbers;
  ContentIDEntries<ActionSettings> settings;
  ContentIDEntries<SuccessCriteria> criteria;
  std::optional<ActionDescriptionTexts> actionDescription;
  std::optional<TextRange> wizardDataStore, wizardName, wizardStartURL;
  TextRange propertyIDSet;
  bool messageSeen = false;

  for (const DatabaseObjectField& field : object.fields) {
    const TextRange contents = field.contents.Range_();
    switch (field.type) {
      case kOtherField:
        // A field named "MIME_" plus a header name becomes a header under the name without the
        // prefix; a later field with the same name replaces the earlier one.
        if (StartsWith(field.name.Range_(), LiteralRange("MIME_")))
          result.mimeHeaders.insert_or_assign(AutoUString<UTF8>(field.name.Range_().Sub(5)), field.contents);
        break;
      case kBodyField:
        result.body = field.contents;
        break;
      case kDefaultActionField:
        result.defaultAction = field.contents;
        break;
      case kDigestFileNameField:
        result.digestFileName = field.contents;
        break;
      case kMessageField:
        // Marks the message as present, so the fallback from the body after the loop is skipped.
        result.message = CompressedUTF8String(contents);
        messageSeen = true;
        break;
      case kDownloadSizeField:
        // An empty size field clears any size set by an earlier field.
        if (contents.empty())
          result.downloadSize.reset();
        else
          result.downloadSize = ParseSizeWithUnits(contents);
        break;
      case kCategoryField:
        result.category = NonEmptyOrSharedEmpty(contents);
        break;
      case kSourceField:
        result.source = NonEmptyOrSharedEmpty(contents);
        break;
      case kSourceIDField:
        result.sourceID = NonEmptyOrSharedEmpty(contents);
        break;
      case kSourceSeverityField:
        result.sourceSeverity = NonEmptyOrSharedEmpty(contents);
        break;
      case kCveField:
        result.cveList = NonEmptyOrSharedEmpty(contents);
        break;
      case kSansField:
        result.sansList = NonEmptyOrSharedEmpty(contents);
        break;
      case kSourceReleaseDateField:
        result.sourceReleaseDate = ParseReleaseDate(contents);
        break;
      case kTovrelTypeField:
        // An unknown type name throws UnknownTovrelType and aborts the whole build.
        result.tovrelType = TovrelTypeFromName(contents);
        break;
      case kWizardDataStoreField:
        wizardDataStore = contents;
        break;
      case kWizardNameField:
        wizardName = contents;
        break;
      case kWizardStartURLField:
        wizardStartURL = contents;
        break;
      case kPropertyIDSetField:
        propertyIDSet = contents;
        break;
      case kEvaluateMembershipOnClientField:
        result.evaluateMembershipOnClient = contents == LiteralRange("True");
        break;
      case kBaselineSettingsField:
        result.baselineSettings = ParseActionSettings(contents);
        break;
      case kComponentsXMLField:
        result.components = ReadBaselineComponentCollection(contents);
        break;
      case kActionDescriptionField:
        actionDescription = SplitActionDescription(contents);
        break;
      // Per-action texts are keyed by their field number; a later field with the same number
      // replaces an earlier one.
      case kContentIDField:
        contentIDs[field.number] = contents;
        break;
      case kPrelinkField:
        prelinks[field.number] = contents;
        break;
      case kLinkField:
        links[field.number] = contents;
        break;
      case kPostlinkField:
        postlinks[field.number] = contents;
        break;
      case kActionScriptField:
        actionScripts[field.number] = contents;
        break;
      case kActionTypeField:
        actionTypes[field.number] = contents;
        break;
      case kDescriptionContentIDField:
        // Maps an action's content ID to the number under which its prelink, link and postlink are
        // stored.
        descriptionNumbers[field.contents] = field.number;
        break;
      case kActionSettingsField: {
        ContentIDValue<ActionSettings> entry;
        // The parsed document's ContentID attribute becomes the entry's content ID, which later
        // matches it to an action.
        entry.value = ParseActionSettingsWithContentID(contents, entry.contentID);
        settings.Add(field.number, std::move(entry));
        break;
      }
      case kSuccessCriteriaField: {
        ContentIDValue<SuccessCriteria> entry;
        entry.value = ParseSuccessCriteriaWithContentID(contents, entry.contentID);
        criteria.Add(field.number, std::move(entry));
        break;
      }
      case kTovrelFieldField:
        AddTovrelParameter(result.parameters, contents);
        break;
      case kDomainIDField:
        // A domain ID that is not exactly four ASCII bytes is stored as 0.
        result.domainID = FourCharCode(contents);
        break;
      case kModificationTimeField:
        result.modificationTime = ParseTimeText(contents);
        break;
      case kAnalysisMaxPropertyIDField:
        if (contents.empty())
          result.analysisMaxPropertyID.reset();
        else
          result.analysisMaxPropertyID = ParseUnsigned32(contents);
        break;
      case kCorrelatedGroupField:
        result.correlatedGroupDefinition = ReadCorrelatedGroupDefinition(contents);
        break;
      case kStreamPropertiesField:
        result.streamProperties = ReadTovrelStreamFilter(contents);
        break;
      default:
        break;
    }
  }

  // This runs after the loop, so the body is known whatever the field order; hasMessage becomes
  // false and the message is derived from the body.
  if (!messageSeen) {
    result.hasMessage = false;
    result.message = CompressedUTF8String(MessageFromBody(result.body.Range_()));
  }

  // Actions with their description numbers; a content ID without one sorts as 0.
  std::vector<std::pair<std::pair<std::uint32_t, std::uint32_t>, ContentAction>> ordered;
  std::optional<BodyLinkAnchors> bodyAnchors;
  for (const auto& [number, contentID] : contentIDs) {
    // try_emplace stores 0 for a content ID with no description number, so that action sorts under
    // number 0.
    const std::uint32_t d = descriptionNumbers.try_emplace(AutoUString<UTF8>(contentID), 0).first->second;
    ContentAction action;
    action.contentID = AutoUString<UTF8>(contentID);
    // A single action description field applies to every action; otherwise all three per-number
    // texts must exist, or else the body is searched.
    if (actionDescription) {
      action.description = *actionDescription;
    } else if (prelinks.count(d) && links.count(d) && postlinks.count(d)) {
      action.description.prelink = AutoUString<UTF8>(prelinks[d]);
      action.description.link = AutoUString<UTF8>(links[d]);
      action.description.postlink = AutoUString<UTF8>(postlinks[d]);
    } else {
      // The body's anchors are built once, on the first action that needs them, and then shared by
      // the rest.
      if (!bodyAnchors) bodyAnchors.emplace(result.body.Range_());
      if (bodyAnchors->MayDescribe(contentID))
        action.description = FindActionDescriptionInBody(result.body.Range_(), contentID);
    }
    // The content-ID field's own number is the one Matching falls back to for settings and
    // criteria that name no content ID.
    action.successCriteria = criteria.Matching(contentID, number);
    action.settings = settings.Matching(contentID, number);
    action.script = ActionScript(Lookup(actionTypes, number), Lookup(actionScripts, number));
    // While a message is present, an action whose script is "tovrel delete" in any ASCII case is
    // dropped.
    if (result.hasMessage && EqualsIgnoreCaseAscii(action.script.script.Range_(), kTovrelDeleteScript)) continue;
    ordered.emplace_back(std::make_pair(d, number), std::move(action));
  }
  // Stable and total: equal description numbers keep their field-number order.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // With content IDs at numbers 1 (description number 4) and 2 (none, so 0), the action from field
  // 2 comes first.
  result.actions.reserve(ordered.size());
  for (auto& entry : ordered) result.actions.push_back(std::move(entry.second));

  // Wizard information is set only when all three wizard fields appeared.
  if (wizardDataStore && wizardName && wizardStartURL)
    result.wizard = WizardInfo{AutoUString<UTF8>(*wizardDataStore), AutoUString<UTF8>(*wizardName),
                               AutoUString<UTF8>(*wizardStartURL)};

  // Analysis template keys are read first; the property-ID set is used only when they yielded no
  // keys, and its IDs are translated through the property table.
  if (result.tovrelType == TovrelTypes::kAnalysis) ReadAnalysisTemplate(result);
  if (result.analysisPropertyKeys.empty()) ReadPropertyIDSet(propertyIDSet, properties, result);
}
