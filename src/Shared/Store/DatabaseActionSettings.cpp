/*
 * Fills ActionSettings from the named fields of a stored object, and reads a preset tag from XML.
 * Each field name is found by binary search in a byte-sorted table and applied by ApplyField.
 * Values that depend on the reference time or on other fields are held in Kept and resolved by
 * ApplyKept once every field is seen, so field order does not matter for them. Lock flags come
 * from a second pass over the field names. Settings created before version 7, or with no version,
 * get their deadlines converted.
 */
#include "Shared/Store/DatabaseActionSettings.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>

#include "Shared/Store/DatabaseObject.h"
#include "foundation/Numerals.h"
#include "foundation/Version.h"
#include "history/RequestDocument.h"
#include "text/XMLReader.h"
#include "text/XercesReader.h"

namespace {

// Enumerators follow the same byte order as kFieldRows; the switch in ApplyField handles each of
// them.
enum class Field : std::uint8_t {
  ActiveUserRelevance, ActiveUserType, AnnounceOffer, CancelButton, ContinueOnErrors, CreationQXLVersion, DaysOfWeek,
  EndTime, ForceRestartDelay, ForceShutdownDelay, IsOffer, MessagePostponementDelay, MessageText, MessageTimeoutDelay,
  MessageTitle, OfferCategory, OfferDescriptionHTML, PostActionDeadlineBehavior, PostActionDeadlineInterval,
  PreActionAskToSaveWork, PreActionCacheDownload, PreActionConfirmation, PreActionDeadlineBehavior,
  PreActionDeadlineInterval, PreActionDeadlineOffsetSeconds, ReapplyInterval, ReferenceTime, RestartAfterAction,
  RestartShutdownAllowCancel, RestartShutdownMessageText, RestartShutdownMessageTitle, RestartShutdownPostponeDelay,
  RetryCount, RetryDelay, RetryDelayRelevance, RunningMessageText, ShowActionButton, ShowMessage, ShowRunningMessage,
  ShutdownAfterAction, StartTime, TemporalDistributionPeriod, TimeRange, TryCount, UIGroups, UTCTimeZone,
  WhoseHeadingName, WhoseRelation, WhoseValue
};

struct FieldRow {
  TextRange name;
  Field field;
};

// The argument is both the stored field name and the enumerator, so the two cannot drift apart.
// Byte order, not word order, decides placement: uppercase sorts before lowercase, so "UIGroups"
// precedes "UTCTimeZone" and "TimeRange" precedes "TryCount". A row placed out of order would make
// FindFieldRow miss it or its neighbours.
#define OSTREL_FIELD_ROW(name) {LiteralRange(#name), Field::name}
// Sorted by bytes for the binary search.
constexpr FieldRow kFieldRows[] = {
    OSTREL_FIELD_ROW(ActiveUserRelevance), OSTREL_FIELD_ROW(ActiveUserType),
    OSTREL_FIELD_ROW(AnnounceOffer), OSTREL_FIELD_ROW(CancelButton),
    OSTREL_FIELD_ROW(ContinueOnErrors), OSTREL_FIELD_ROW(CreationQXLVersion),
    OSTREL_FIELD_ROW(DaysOfWeek), OSTREL_FIELD_ROW(EndTime),
    OSTREL_FIELD_ROW(ForceRestartDelay), OSTREL_FIELD_ROW(ForceShutdownDelay),
    OSTREL_FIELD_ROW(IsOffer), OSTREL_FIELD_ROW(MessagePostponementDelay),
    OSTREL_FIELD_ROW(MessageText), OSTREL_FIELD_ROW(MessageTimeoutDelay),
    OSTREL_FIELD_ROW(MessageTitle), OSTREL_FIELD_ROW(OfferCategory),
    OSTREL_FIELD_ROW(OfferDescriptionHTML), OSTREL_FIELD_ROW(PostActionDeadlineBehavior),
    OSTREL_FIELD_ROW(PostActionDeadlineInterval), OSTREL_FIELD_ROW(PreActionAskToSaveWork),
    OSTREL_FIELD_ROW(PreActionCacheDownload), OSTREL_FIELD_ROW(PreActionConfirmation),
    OSTREL_FIELD_ROW(PreActionDeadlineBehavior), OSTREL_FIELD_ROW(PreActionDeadlineInterval),
    OSTREL_FIELD_ROW(PreActionDeadlineOffsetSeconds), OSTREL_FIELD_ROW(ReapplyInterval),
    OSTREL_FIELD_ROW(ReferenceTime), OSTREL_FIELD_ROW(RestartAfterAction),
    OSTREL_FIELD_ROW(RestartShutdownAllowCancel), OSTREL_FIELD_ROW(RestartShutdownMessageText),
    OSTREL_FIELD_ROW(RestartShutdownMessageTitle), OSTREL_FIELD_ROW(RestartShutdownPostponeDelay),
    OSTREL_FIELD_ROW(RetryCount), OSTREL_FIELD_ROW(RetryDelay),
    OSTREL_FIELD_ROW(RetryDelayRelevance), OSTREL_FIELD_ROW(RunningMessageText),
    OSTREL_FIELD_ROW(ShowActionButton), OSTREL_FIELD_ROW(ShowMessage),
    OSTREL_FIELD_ROW(ShowRunningMessage), OSTREL_FIELD_ROW(ShutdownAfterAction),
    OSTREL_FIELD_ROW(StartTime), OSTREL_FIELD_ROW(TemporalDistributionPeriod),
    OSTREL_FIELD_ROW(TimeRange), OSTREL_FIELD_ROW(TryCount),
    OSTREL_FIELD_ROW(UIGroups), OSTREL_FIELD_ROW(UTCTimeZone),
    OSTREL_FIELD_ROW(WhoseHeadingName), OSTREL_FIELD_ROW(WhoseRelation),
    OSTREL_FIELD_ROW(WhoseValue),
};
#undef OSTREL_FIELD_ROW
// Guards the row count against the 49 enumerators; it does not check ordering.
static_assert(std::size(kFieldRows) == 49);

// The lock flags by name, sorted by bytes, with their positions.
struct LockName {
  TextRange name;
  std::size_t position;
};

// kNames follows flag positions, not bytes, so a sorted copy is built once on first use, each
// entry keeping its flag position for SettingsLocks::Flag.
const std::vector<LockName>& SortedLockNames() {
  static const std::vector<LockName> names = [] {
    const TextRange kNames[SettingsLocks::kCount] = {
        LiteralRange("preActionShowUILocked"), LiteralRange("preActionTitleLocked"),
        LiteralRange("preActionDescriptionLocked"), LiteralRange("preActionAskToSaveWorkLocked"),
        LiteralRange("preActionShowScriptLocked"), LiteralRange("preActionAllowCancelLocked"),
        LiteralRange("preActionDeadlineBehaviorLocked"), LiteralRange("preActionShowConfirmationLocked"),
        LiteralRange("activeUserRequirementLocked"), LiteralRange("activeUserTypeLocked"),
        LiteralRange("hasTimeRangeLocked"), LiteralRange("hasStartTimeLocked"),
        LiteralRange("hasEndTimeLocked"), LiteralRange("hasDayOfWeekConstraintLocked"),
        LiteralRange("hasWhoseLocked"), LiteralRange("preActionCacheDownloadLocked"),
        LiteralRange("reapplyLocked"), LiteralRange("reapplyLimitLocked"),
        LiteralRange("retryLocked"), LiteralRange("retryWaitBehaviorLocked"),
        LiteralRange("hasTemporalDistributionLocked"), LiteralRange("hasRunningMessageLocked"),
        LiteralRange("runningMessageTitleLocked"), LiteralRange("runningMessageTextLocked"),
        LiteralRange("continueOnErrorsLocked"), LiteralRange("postActionBehaviorLocked"),
        LiteralRange("postActionAllowCancelLocked"), LiteralRange("postActionDeadlineLocked"),
        LiteralRange("postActionMessageTitleLocked"), LiteralRange("postActionMessageTextLocked"),
        LiteralRange("isOfferLocked"), LiteralRange("announceOfferLocked"),
        LiteralRange("offerDescriptionHTMLLocked"), LiteralRange("offerCategoryLocked"),
    };
    std::vector<LockName> sorted;
    for (std::size_t i = 0; i < SettingsLocks::kCount; ++i) sorted.push_back({kNames[i], i});
    std::sort(sorted.begin(), sorted.end(), [](const LockName& a, const LockName& b) { return LessBytes(a.name, b.name); });
    return sorted;
  }();
  return names;
}

// lower_bound finds the first row not below the name; only an exact match counts, so unknown names
// give null and are skipped.
const FieldRow* FindFieldRow(TextRange name) {
  const auto* it = std::lower_bound(std::begin(kFieldRows), std::end(kFieldRows), name,
                                    [](const FieldRow& row, TextRange key) { return LessBytes(row.name, key); });
  return it != std::end(kFieldRows) && it->name == name ? it : nullptr;
}

const LockName* FindLockName(TextRange name) {
  // Same exact-match search as FindFieldRow over the sorted lock names; the position found indexes
  // SettingsLocks.
  const auto& names = SortedLockNames();
  const auto it = std::lower_bound(names.begin(), names.end(), name,
                                   [](const LockName& row, TextRange key) { return LessBytes(row.name, key); });
  return it != names.end() && it->name == name ? &*it : nullptr;
}

// Case-sensitive: "yes" and "YES" count as no.
bool Yes(TextRange value) { return value == LiteralRange("Yes"); }

std::int32_t IntervalFromSeconds(TextRange value) {
  // Seconds to microseconds, widened first so "4294967295" cannot overflow 32 bits; "90" becomes
  // 90,000,000 before mapping to an interval index.
  return IntervalIndexFromLength(static_cast<std::int64_t>(ParseUnsigned32(value)) * 1000000);
}

DateTime AbsoluteTime(TextRange value) {
  // The stored value is in seconds; it is scaled to microseconds and paired with a
  // default-constructed TimeZoneOffset.
  return DateTime(static_cast<std::int64_t>(ParseUnsigned64(value)) * 1000000, TimeZoneOffset());
}

// "hh:mm-hh:mm": pieces at fixed places; a text too short for them has no digits there.
void ReadTimeRange(TextRange value, ActionSettings& s) {
  // "08:30-17:45" is 11 bytes and yields start 8:30 and end 17:45; shorter text raises NotANumeral
  // instead of reading past its end.
  if (value.size() < 11) throw NotANumeral();
  const auto piece = [&](std::size_t at) {
    return static_cast<std::uint8_t>(ParseUnsigned32(TextRange(value.begin() + at, value.begin() + at + 2)));
  };
  s.timeRangeStart = TimeOfDay(piece(0), piece(3), 0);
  s.timeRangeEnd = TimeOfDay(piece(6), piece(9), 0);
}

// Values held until every field is read: offsets need the final reference time, which a later
// field may set, and the try count, reapply interval and retry fields are judged together.
struct Kept {
  std::optional<AutoUString<UTF8>> creationVersion;
  std::optional<DateTime> endTime;
  std::optional<DateTime> startTime;
  std::optional<DateTime> deadline;
  std::optional<AutoUString<UTF8>> reapplyInterval;
  std::optional<AutoUString<UTF8>> retryDelay;
  std::optional<AutoUString<UTF8>> retryDelayRelevance;
  std::optional<AutoUString<UTF8>> tryCount;
};

// Applies one field to the settings, to Kept or to referenceTime. Parse errors from the numeric
// and name readers propagate and stop the whole read.
void ApplyField(Field field, TextRange v, ActionSettings& s, DateTime& referenceTime, Kept& kept) {
  switch (field) {
    case Field::ActiveUserRelevance: s.activeUserRequirement = ActiveUserRequirementFromRelevance(v); break;
    case Field::ActiveUserType: s.activeUserType = ActiveUserTypeFromName(v); break;
    case Field::AnnounceOffer: s.announceOffer = Yes(v); break;
    case Field::CancelButton: s.messageShowCancelButton = Yes(v); break;
    case Field::ContinueOnErrors: s.continueOnErrors = Yes(v); break;
    case Field::CreationQXLVersion: kept.creationVersion.emplace(v); break;
    // Any day whose name occurs in the text is set, by substring search; an earlier DaysOfWeek
    // field's days are discarded.
    case Field::DaysOfWeek: {
      s.hasDayOfWeekConstraint = true;
      s.dayOfWeekConstraint.clear();
      for (std::int32_t d = 0; d < 7; ++d) {
        if (ContainsText(v, DayOfWeekName(d))) s.dayOfWeekConstraint.insert(d);
      }
      break;
    }
    case Field::EndTime:
      s.hasEndTime = true;
      kept.endTime = AbsoluteTime(v);
      break;
    // The delay's value is not read; its presence alone forces a restart that runs automatically.
    case Field::ForceRestartDelay:
      s.postActionBehavior = PostActionBehavior::Restart;
      s.postActionDeadlineBehavior = ActionDeadlineBehavior::RunAutomatically;
      break;
    case Field::ForceShutdownDelay:
      s.postActionBehavior = PostActionBehavior::Shutdown;
      s.postActionDeadlineBehavior = ActionDeadlineBehavior::RunAutomatically;
      break;
    case Field::IsOffer: s.isOffer = Yes(v); break;
    case Field::MessagePostponementDelay: s.messagePostponementInterval = IntervalFromSeconds(v); break;
    case Field::MessageText: s.messageText.Assign(v); break;
    case Field::MessageTimeoutDelay: s.messageTimeoutInterval = IntervalFromSeconds(v); break;
    case Field::MessageTitle: s.messageTitle.Assign(v); break;
    case Field::OfferCategory: s.offerCategory.Assign(v); break;
    case Field::OfferDescriptionHTML: s.offerDescriptionHTML.Assign(v); break;
    case Field::PostActionDeadlineBehavior: s.postActionDeadlineBehavior = ActionDeadlineBehaviorFromName(v); break;
    // Intervals stored by name go through IntervalIndexFromName, those in seconds through
    // IntervalFromSeconds.
    case Field::PostActionDeadlineInterval: s.postActionDeadlineInterval = IntervalIndexFromName(v); break;
    case Field::PreActionAskToSaveWork: s.askToSaveWork = Yes(v); break;
    case Field::PreActionCacheDownload: s.preActionCacheDownload = Yes(v); break;
    // A confirmation field both enables the prompt and supplies its text.
    case Field::PreActionConfirmation:
      s.showConfirmation = true;
      s.confirmationText.Assign(v);
      break;
    case Field::PreActionDeadlineBehavior: s.deadlineBehavior = ActionDeadlineBehaviorFromName(v); break;
    // PreActionDeadlineInterval and PreActionDeadlineOffsetSeconds both set deadlineType, so
    // whichever comes later in the fields wins.
    case Field::PreActionDeadlineInterval:
      s.deadlineType = PreActionDeadlineType::Interval;
      s.deadlineInterval = IntervalIndexFromName(v);
      break;
    case Field::PreActionDeadlineOffsetSeconds:
      s.deadlineType = PreActionDeadlineType::Absolute;
      kept.deadline = AbsoluteTime(v);
      break;
    case Field::ReapplyInterval: kept.reapplyInterval.emplace(v); break;
    case Field::ReferenceTime: referenceTime = AbsoluteTime(v); break;
    // A "No" leaves postActionBehavior as it was, so a force-delay field or the other after-action
    // field can still set it.
    case Field::RestartAfterAction:
      if (Yes(v)) s.postActionBehavior = PostActionBehavior::Restart;
      break;
    case Field::RestartShutdownAllowCancel: s.restartShutdownAllowCancel = Yes(v); break;
    case Field::RestartShutdownMessageText: s.restartShutdownMessageText.emplace(v); break;
    case Field::RestartShutdownMessageTitle: s.restartShutdownMessageTitle.emplace(v); break;
    case Field::RestartShutdownPostponeDelay: s.restartShutdownPostponementInterval = IntervalFromSeconds(v); break;
    case Field::RetryCount:
      // An empty count leaves the earlier value.
      if (!v.empty()) s.retryCount = ParseUnsigned32(v);
      break;
    case Field::RetryDelay: kept.retryDelay.emplace(v); break;
    case Field::RetryDelayRelevance: kept.retryDelayRelevance.emplace(v); break;
    case Field::RunningMessageText: s.runningMessageText.Assign(v); break;
    case Field::ShowActionButton: s.messageShowActionButton = Yes(v); break;
    case Field::ShowMessage: s.hasMessage = Yes(v); break;
    case Field::ShowRunningMessage: s.hasRunningMessage = Yes(v); break;
    case Field::ShutdownAfterAction:
      if (Yes(v)) s.postActionBehavior = PostActionBehavior::Shutdown;
      break;
    case Field::StartTime:
      s.hasStartTime = true;
      kept.startTime = AbsoluteTime(v);
      break;
    case Field::TemporalDistributionPeriod:
      s.hasTemporalDistribution = true;
      // Minutes to microseconds: "15" gives 900,000,000.
      s.temporalDistribution = static_cast<std::int64_t>(ParseUnsigned32(v)) * 60000000;
      break;
    case Field::TimeRange:
      s.hasTimeRange = true;
      ReadTimeRange(v, s);
      break;
    case Field::TryCount: kept.tryCount.emplace(v); break;
    case Field::UIGroups: s.uiGroupConstraints = ParseUIGroupConstraints(v); break;
    case Field::UTCTimeZone: s.useUTCTime = Yes(v) ? 1 : 0; break;
    case Field::WhoseHeadingName:
      s.hasWhose = true;
      s.whoseProperty.Assign(v);
      break;
    case Field::WhoseRelation: s.whoseRelation.Assign(v); break;
    case Field::WhoseValue: s.whoseValue.Assign(v); break;
  }
}

void ApplyKept(const Kept& kept, ActionSettings& s, const DateTime& referenceTime) {
  // Offsets are taken against the reference time, which is final only now.
  if (kept.deadline) s.SetDeadlineOffset(*kept.deadline, referenceTime);
  if (kept.startTime) s.SetStartOffset(*kept.startTime, referenceTime);
  if (kept.endTime) s.SetEndOffset(*kept.endTime, referenceTime);
  if (kept.tryCount) {
    const std::uint32_t tries = ParseUnsigned32(*kept.tryCount);
    // TryCount "1" means run once with no reapply; "0" reapplies without limit; "4" reapplies with
    // limit 3. A reapply interval counts only when TryCount is present and not 1.
    if (tries == 1) {
      s.reapply = false;
    } else {
      s.reapply = true;
      if (tries != 0) {
        s.reapplyLimit = tries - 1;
        s.hasReapplyLimit = true;
      } else {
        s.hasReapplyLimit = false;
      }
      if (kept.reapplyInterval) {
        s.hasReapplyInterval = 1;
        s.reapplyInterval = IntervalFromSeconds(*kept.reapplyInterval);
      } else {
        s.hasReapplyInterval = 0;
      }
    }
  }
  // A retry delay wins over its relevance; a relevance other than exactly "true" means waiting for
  // a reboot; otherwise retry is off.
  if (kept.retryDelay) {
    s.retry = true;
    s.retryWaitBehavior = RetryWaitBehavior::RetryWaitBehaviorWaitForInterval;
    s.retryDelay = IntervalIndexFromName(*kept.retryDelay);
  } else if (kept.retryDelayRelevance && kept.retryDelayRelevance->Range_() != LiteralRange("true")) {
    s.retry = true;
    s.retryWaitBehavior = RetryWaitBehavior::WaitForReboot;
  } else {
    s.retry = false;
  }
}

}  // namespace

void DatabaseSerializeActionSettings(ActionSettings& settings, DateTime& referenceTime, const DatabaseObject& object,
                                     const DateTime& defaultReferenceTime) {
  // Starts from the caller's default; a ReferenceTime field overrides it.
  referenceTime = defaultReferenceTime;
  // Every flag starts false, so a field absent from the object reads as "No"; settings outside
  // this list keep the values they came with.
  for (bool* flag : {&settings.hasMessage, &settings.showConfirmation, &settings.askToSaveWork,
                     &settings.messageShowActionButton, &settings.messageShowCancelButton, &settings.hasRunningMessage,
                     &settings.hasStartTime, &settings.hasEndTime, &settings.hasTimeRange,
                     &settings.hasDayOfWeekConstraint, &settings.hasWhose, &settings.preActionCacheDownload,
                     &settings.reapply, &settings.retry, &settings.hasTemporalDistribution,
                     &settings.restartShutdownAllowCancel, &settings.isOffer, &settings.announceOffer,
                     &settings.continueOnErrors}) {
    *flag = false;
  }
  Kept kept;
  // With no fields ApplyKept is skipped and the flags reset above stand.
  if (!object.fields.empty()) {
    // Fields are applied in stored order, so where two fields overwrite the same setting the later
    // one decides.
    for (const DatabaseObjectField& field : object.fields) {
      if (const FieldRow* row = FindFieldRow(field.name)) {
        ApplyField(row->field, field.contents, settings, referenceTime, kept);
      }
    }
    ApplyKept(kept, settings, referenceTime);
  }

  // Locks are allocated if needed and fully cleared before the second pass.
  settings.EnsureLocks();
  *settings.locks = SettingsLocks();
  for (const DatabaseObjectField& field : object.fields) {
    // A lock flag is set by the field's name alone; its contents are not read.
    if (const LockName* lock = FindLockName(field.name)) settings.locks->Flag(lock->position) = true;
  }

  bool parsed = false;
  const Version created = kept.creationVersion ? Version::Parse(*kept.creationVersion, parsed) : Version();
  Version seven;
  seven.parts[0] = 7;
  if (!kept.creationVersion || created < seven) settings.ConvertLegacyDeadlines();
}

ActionTag ReadActionPresetTag(TextRange xml) {
  const std::unique_ptr<XMLElement> root = ParseXMLFromReader(xml);
  // The message is the success-criteria reader's; stored tags have always been refused with it, so it
  // stays as it is.
  if (root->NameRange() != LiteralRange("Tag")) throw ExceptionPL(LiteralRange("Error parsing action success criteria."));
  ActionTag tag;
  // The tag's name comes from a Tag child inside the Tag root.
  XmlReadChildText(*root, LiteralRange("Tag"), tag.name);
  XmlReadChildNumber(*root, LiteralRange("User"), tag.user);
  XmlReadChildBool(*root, LiteralRange("IsPrivate"), tag.isPrivate);
  XmlReadChildBool(*root, LiteralRange("PropagationNeeded"), tag.propagationNeeded);
  XmlReadChildNumber(*root, LiteralRange("Id"), tag.id);
  return tag;
}
