/*
 * Builds an Action from a stored DatabaseObject: the issuing, targeting and settings data come
 * first, then one pass over the object's fields switches on each field's type number and sets
 * flags, the kind, texts, sets and parameters. Fields met later can overwrite what earlier ones
 * set, for the kind as for single values. The default-custom-relevance field is applied only after
 * the pass, once relevance and script type are known. The expiry is then derived from an explicit
 * expiration time or from the settings' end time and compared with now.
 */
#include "Shared/Database/Propagation/Action.h"

#include <optional>
#include <string>

#include "Shared/Store/ContentKinds.h"
#include "Shared/Store/DatabaseObject.h"
#include "foundation/Format.h"
#include "foundation/IntervalExpression.h"
#include "foundation/Numerals.h"
#include "text/CharacterSets.h"
#include "text/Codecs.h"
#include "text/Regex.h"
#include "text/TextOperations.h"

namespace {

// Field type numbers of the fields an action reads.
enum ActionField : std::int32_t {
  kSuccessCriteriaField = 31,
  kDomainIDField = 35,
  kRelevanceField = 44,
  kIncludeInRelevanceField = 49,
  kIsComputerGroupActionField = 50,
  kIsLockActionField = 51,
  kIsManagementRightsActionField = 52,
  kIsMultipleActionGroupMemberField = 53,
  kIsPostGroupActionField = 54,
  kIsPreGroupActionField = 55,
  kIsStartEndActionField = 56,
  kIsSubscriptionActionField = 57,
  kIsUrgentField = 58,
  kActionDependencyField = 59,
  kActionParameterField = 60,
  kHasSecureParametersField = 61,
  kStartEndMiddleActionsField = 62,
  kEmbeddedActionTypeField = 63,
  kDefaultCustomRelevanceField = 64,
  kEmbeddedActionField = 65,
  kSourceTovrelIdField = 67,
  kSourceTovrelNameField = 68,
  kSourceSiteNameField = 69,
  kSourceSiteURLField = 70,
  kWhoseRelevanceField = 71,
  kLockingExemptField = 72,
  kDateRangeField = 76,
  kExpirationTimeField = 77,
  kCustomActionScriptField = 78,
  kIsMailboxActionField = 80,
  kDelayField = 79,
  kTagField = 81,
};

constexpr TextRange kMimeFieldPrefix = LiteralRange("MIME_");
constexpr std::int64_t kHalfDaySeconds = 43200;

// Only the exact bytes "Yes" count; any other case or spelling reads as no.
bool IsYes(const DatabaseObjectField& field) { return field.contents.Range_() == LiteralRange("Yes"); }

bool IsHeaderFieldName(TextRange name) {
  if (name.empty()) return false;
  for (const char c : name.View()) {
    const auto byte = static_cast<unsigned char>(c);
    // Allows printable ASCII from '!' to '~' except the colon; a space, a control byte or any
    // non-ASCII byte rejects the name.
    if (byte < 33 || byte > 126 || byte == ':') return false;
  }
  return true;
}

// A decimal number at fixed byte positions of a "DateRange" text.
std::uint32_t DateRangeNumber(TextRange text, std::size_t begin, std::size_t end) {
  return ParseUnsigned32(TextRange(text.begin() + begin, text.begin() + end));
}

ActionDateRange ReadDateRange(TextRange text) {
  // A shorter text would have its numbers read beyond its end.
  if (text.size() < 21) throw NotANumeral();
  ActionDateRange range;
  // The bytes at positions 2, 5, 10, 13 and 16 are skipped, whatever they hold: a text beginning
  // "03/15/2024-04/20/2025" gives a start of 3, 15, 2024 and an end of 4, 20, 2025.
  range.startMonth = static_cast<std::int32_t>(DateRangeNumber(text, 0, 2));
  range.startDay = static_cast<std::uint8_t>(DateRangeNumber(text, 3, 5));
  range.startYear = static_cast<std::int32_t>(DateRangeNumber(text, 6, 10));
  range.endMonth = static_cast<std::int32_t>(DateRangeNumber(text, 11, 13));
  range.endDay = static_cast<std::uint8_t>(DateRangeNumber(text, 14, 16));
  range.endYear = static_cast<std::int32_t>(DateRangeNumber(text, 17, 21));
  return range;
}

// A parameter name or value: percent escapes decoded; bytes that are not UTF-8 are read in the
// deployment encoding.
AutoUString<UTF8> DecodeParameterText(TextRange text) {
  AutoUString<UTF8> decoded = UrlDecodeToUString(text);
  // Tries a plain percent decode first; only when the result is not valid UTF-8 is the text
  // decoded again in the deployment encoding.
  if (ValidateUtf8(decoded).IsSuccess()) return decoded;
  return UrlDecodeWithEncoding(text, DeploymentTextEncoding(), kInvalidCharacterStop);
}

void ReadParameter(TextRange contents, std::optional<RegexPattern>& pattern, Action& action) {
  // The pattern is compiled once, on the first parameter field, and is reused for the rest of the
  // object through the caller's optional.
  if (!pattern) pattern.emplace(LiteralRange("\"(.*)\"=\"(.*)\""));
  // Contents that do not match the quoted name="value" form are skipped.
  if (!pattern->RegexMatch(contents)) return;
  AutoUString<UTF8> name = DecodeParameterText(pattern->Group(1));
  AutoUString<UTF8> value = DecodeParameterText(pattern->Group(2));
  action.parameters.emplace(std::move(name), std::move(value));
}

void ReadMiddleActions(TextRange contents, std::set<ActionID>& middleActions) {
  // Cleared first, so a later middle-actions field replaces the set rather than adding to it.
  middleActions.clear();
  for (const TextRange piece : Split(contents, LiteralRange(","), true, true)) {
    middleActions.insert(ParseUnsigned32(piece));
  }
}

// The legacy "DefaultCustomRelevance" field names the success criteria by their relevance.
void ApplyDefaultCustomRelevance(TextRange text, Action& action) {
  if (text.empty()) return;
  // Criteria equal to the action's own relevance choose OriginalRelevance.
  if (action.relevance.Text().Range_() == text) {
    action.successCriteria.option = SuccessCriteria::OriginalRelevance;
    return;
  }
  // The run-to-completion prefix depends on the script's content type: shell scripts test the last
  // active line number, others the last active time.
  const TextRange runToCompletion =
      EqualsIgnoreCaseAscii(action.script.contentType, kShellScriptType)
          ? LiteralRange("not exists last active line number of action ACTIONID or last active line number of "
                         "action ACTIONID <= ")
          : LiteralRange("not exists last active time of action ACTIONID");
  if (StartsWith(text, runToCompletion)) {
    action.successCriteria.option = SuccessCriteria::RunToCompletion;
    return;
  }
  action.successCriteria.option = SuccessCriteria::CustomRelevance;
  action.successCriteria.customRelevance = text;
}

std::optional<DateTime> Expiration(const Action& action) {
  // An explicit expiration time wins over the settings' end time.
  if (action.expirationTime) return action.expirationTime;
  if (!action.settings.hasEndTime) return std::nullopt;
  DateTime end = action.settings.EndTime(action.referenceTime);
  end.zone = TimeZoneOffset();
  // A local end time may lie up to half a day after the same reading in UTC.
  if (action.settings.useUTCTime == 0) end.AddSeconds(kHalfDaySeconds);
  const DateTime latest(Date(9999, 12, 31), TimeOfDay(23, 59, 59), TimeZoneOffset());
  // Later ends are clamped to 9999-12-31 23:59:59, so a large end time plus half a day cannot pass
  // that date.
  if (DateTimeToMicroseconds(latest) < DateTimeToMicroseconds(end)) end = latest;
  return end;
}

}  // namespace

bool ActionTagOrder::operator()(const ActionTag& a, const ActionTag& b) const {
  // Orders by name bytes first, then public tags before private ones, then private tags by user;
  // two public tags with equal names compare equal.
  if (const int byName = CompareBytes(a.name, b.name); byName != 0) return byName < 0;
  if (a.isPrivate != b.isPrivate) return !a.isPrivate;
  return a.isPrivate && a.user < b.user;
}

void ActionHeaderMap::Set(TextRange name, TextRange value) {
  // emplace leaves index_ unchanged for a known name, so the first position stays and entries_
  // keeps the order in which names were first set; a repeated name only replaces the stored value.
  const auto [at, inserted] = index_.emplace(AutoUString<UTF8>(name), entries_.size());
  if (inserted) {
    entries_.emplace_back(AutoUString<UTF8>(name), AutoUString<UTF8>(value));
  } else {
    entries_[at->second].second = value;
  }
}

Action ActionFromDatabaseObject(const DatabaseObject& object, std::int64_t now) {
  Action action;
  action.issuing = IssuingFields(object);
  action.targeting = ReadTargetingData(object);
  action.id = static_cast<ActionID>(object.id);
  action.name = object.name;
  // Content type 7 with a nonzero id or isTovrel gives kSingleStored, anything else starts as
  // kSingle, and the group fields below may change the kind.
  action.kind = object.contentType == 7 && (object.id != 0 || object.isTovrel != 0) ? ActionKinds::kSingleStored
                                                                                      : ActionKinds::kSingle;
  action.parentID = object.parentID;
  // The settings are read relative to the time issued, which also becomes the reference time for
  // the expiry.
  action.referenceTime = action.issuing.timeIssued;
  DatabaseSerializeActionSettings(action.settings, action.referenceTime, object, action.issuing.timeIssued);

  std::optional<RegexPattern> parameterPattern;
  TextRange defaultCustomRelevance;
  for (const DatabaseObjectField& field : object.fields) {
    switch (field.type) {
      case kIsMultipleActionGroupMemberField:
        // A group member does not replace a kind from kGroupStart to kPostGroup already set, but
        // those fields met after this one still override it.
        if (IsYes(field) && (action.kind < ActionKinds::kGroupStart || action.kind > ActionKinds::kPostGroup)) {
          action.kind = ActionKinds::kGroupMember;
        }
        break;
      case kIsStartEndActionField:
        if (IsYes(field)) {
          // A start or end action is told apart only by its name: exactly "Start Action" gives
          // kGroupStart, any other name gives kGroupEnd.
          action.kind = action.name.Range_() == LiteralRange("Start Action") ? ActionKinds::kGroupStart
                                                                             : ActionKinds::kGroupEnd;
        }
        break;
      case kIsPreGroupActionField:
        if (IsYes(field)) action.kind = ActionKinds::kPreGroup;
        break;
      case kIsPostGroupActionField:
        if (IsYes(field)) action.kind = ActionKinds::kPostGroup;
        break;
      case kIsComputerGroupActionField:
        // Computer-group and management-rights actions are always urgent as well.
        if (IsYes(field)) action.kind = ActionKinds::kComputerGroup, action.urgent = true;
        break;
      case kIsManagementRightsActionField:
        if (IsYes(field)) action.kind = ActionKinds::kManagementRights, action.urgent = true;
        break;
      case kIsSubscriptionActionField:
        if (IsYes(field)) action.kind = ActionKinds::kSubscription;
        break;
      case kIsLockActionField:
        if (IsYes(field)) action.urgent = true, action.isLockAction = true;
        break;
      case kIsUrgentField:
        if (IsYes(field)) action.urgent = true;
        break;
      case kIncludeInRelevanceField:
        action.includeInRelevance = IsYes(field);
        break;
      case kLockingExemptField:
        action.lockingExempt = IsYes(field);
        break;
      case kCustomActionScriptField:
        action.customActionScript = IsYes(field);
        break;
      case kIsMailboxActionField:
        action.isMailboxAction = IsYes(field);
        break;
      case kHasSecureParametersField:
        action.hasSecureParameters = IsYes(field);
        break;
      case kRelevanceField:
        // Only record number 1 of the relevance, script type and script fields is read; other
        // numbers are ignored.
        if (field.number == 1) action.relevance = CompressedUTF8String(field.contents);
        break;
      case kWhoseRelevanceField:
        action.whoseRelevance = field.contents;
        break;
      case kEmbeddedActionTypeField:
        if (field.number == 1) action.script.contentType = field.contents;
        break;
      case kEmbeddedActionField:
        // A fresh record drops any analysis cached for the old text.
        if (field.number == 1) action.script = ActionScript(action.script.contentType, field.contents);
        break;
      case kSourceTovrelIdField:
        // "0" and the value with all 32 bits set leave hasSourceContent unset.
        if (field.contents.Range_() != LiteralRange("0")) {
          const std::uint32_t value = ParseUnsigned32(field.contents);
          if (value != 4294967295u) action.hasSourceContent = true, action.sourceContentID = value;
        }
        break;
      case kSourceTovrelNameField:
        action.sourceContentName = field.contents;
        break;
      case kSourceSiteNameField:
        action.sourceSiteName = field.contents;
        break;
      case kSourceSiteURLField:
        action.siteURL = field.contents;
        break;
      case kDomainIDField:
        action.domainID = FourCharCode(field.contents);
        break;
      case kDelayField:
        action.delay = ParseIntervalText(field.contents);
        break;
      case kActionDependencyField:
        action.dependencies.insert(ParseUnsigned32(field.contents));
        break;
      case kStartEndMiddleActionsField:
        ReadMiddleActions(field.contents, action.middleActions);
        break;
      case kDateRangeField:
        action.dateRange = ReadDateRange(field.contents);
        break;
      case kExpirationTimeField:
        action.expirationTime =
            DateTime(static_cast<std::int64_t>(ParseUnsigned32(field.contents)) * 1000000, TimeZoneOffset());
        break;
      case kSuccessCriteriaField:
        action.successCriteria = ParseSuccessCriteria(field.contents);
        break;
      case kActionParameterField:
        ReadParameter(field.contents, parameterPattern, action);
        break;
      case kTagField:
        action.tags.insert(ReadActionPresetTag(field.contents));
        break;
      case kDefaultCustomRelevanceField:
        // Kept for after the loop, because it is compared with the relevance and script type,
        // which later fields may still set.
        defaultCustomRelevance = field.contents;
        break;
      case 0:
        // Type-0 fields named "MIME_" plus a header name become MIME headers; other type-0 fields
        // are ignored.
        if (StartsWith(field.name, kMimeFieldPrefix)) {
          const TextRange headerName(field.name.begin() + kMimeFieldPrefix.size(), field.name.end());
          // An invalid header name raises InvalidActionHeaderName, and no Action is returned.
          if (!IsHeaderFieldName(headerName)) {
            throw InvalidActionHeaderName(Format2(
                "The field '{field}' of action {id} does not name a valid MIME header field.", field.name,
                FormatUnsigned32(action.id, 1).Range()));
          }
          action.mimeHeaders.Set(headerName, field.contents);
        }
        break;
      default:
        break;
    }
  }
  ApplyDefaultCustomRelevance(defaultCustomRelevance, action);
  // Creation time and creator name are copied only when parentID is 1.
  if (action.parentID == 1) {
    action.creationTime = object.creationTime;
    action.creatorName = object.userName;
  }
  const std::optional<DateTime> expiration = Expiration(action);
  // now is compared with the expiry in microseconds; an action without an expiry is never expired.
  action.expired = expiration && DateTimeToMicroseconds(*expiration) < now;
  return action;
}
