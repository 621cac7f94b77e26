/*
 * Turns the microsecond offsets of ActionSettings into times and back, builds the default UI group
 * list and the post-action messages, and gives indexed access to the lock flags. Offsets are set
 * from a time and a reference and read back against a base, so a round trip keeps only whole
 * seconds. ConvertLegacyDeadlines maps the older optional postponement and timeout intervals onto
 * the newer deadline fields.
 */
#include "Shared/Store/ActionSettings.h"

#include "foundation/Format.h"

namespace {

// Example: an offset of 172,800,000,000 moves the base by 172,800 s, two days, while 999,999 moves
// it by nothing.
DateTime Advanced(const DateTime& base, std::int64_t offset) {
  // Division truncates toward zero: -1.5 s moves back one second, not two.
  return base.PlusSeconds(offset / 1000000);
}

// The copy takes the reference's zone before the difference is counted, so both sides are read in
// one zone and the caller's time is untouched. Example: times 90 s apart give 90,000,000.
std::int64_t OffsetBetween(const DateTime& time, const DateTime& reference) {
  DateTime inReferenceZone = time;
  inReferenceZone.SetZone(reference.zone);
  return inReferenceZone.SecondsBetween(reference) * 1000000;
}

}  // namespace

// The table lists the members in declaration order and is rebuilt on each call. A lock added to
// SettingsLocks needs a matching entry here at the same position and a raised kCount.
bool& SettingsLocks::Flag(std::size_t position) {
  bool* const flags[kCount] = {
      &preActionShowUILocked,        &preActionTitleLocked,          &preActionDescriptionLocked,
      &preActionAskToSaveWorkLocked, &preActionShowScriptLocked,     &preActionAllowCancelLocked,
      &preActionDeadlineBehaviorLocked, &preActionShowConfirmationLocked, &activeUserRequirementLocked,
      &activeUserTypeLocked,         &hasTimeRangeLocked,            &hasStartTimeLocked,
      &hasEndTimeLocked,             &hasDayOfWeekConstraintLocked,  &hasWhoseLocked,
      &preActionCacheDownloadLocked, &reapplyLocked,                 &reapplyLimitLocked,
      &retryLocked,                  &retryWaitBehaviorLocked,       &hasTemporalDistributionLocked,
      &hasRunningMessageLocked,      &runningMessageTitleLocked,     &runningMessageTextLocked,
      &continueOnErrorsLocked,       &postActionBehaviorLocked,      &postActionAllowCancelLocked,
      &postActionDeadlineLocked,     &postActionMessageTitleLocked,  &postActionMessageTextLocked,
      &isOfferLocked,                &announceOfferLocked,           &offerDescriptionHTMLLocked,
      &offerCategoryLocked,
  };
  // A position of kCount or more gives the first flag, preActionShowUILocked, instead of failing.
  return *flags[position < kCount ? position : 0];
}

std::vector<UIGroupConstraint> ActionSettings::DefaultUIGroupConstraints() {
  // Only the local group carries a name; the two system groups leave theirs empty.
  std::vector<UIGroupConstraint> constraints(3);
  constraints[0].kind = UIGroupConstraint::Win9xGroup;
  constraints[1].kind = UIGroupConstraint::WinNTGroup;
  constraints[2].kind = UIGroupConstraint::LocalGroup;
  constraints[2].name.Assign(LiteralRange("Administrators"));
  return constraints;
}

DateTime ActionSettings::StartTime(const DateTime& base) const { return Advanced(base, startOffset); }
DateTime ActionSettings::EndTime(const DateTime& base) const { return Advanced(base, endOffset); }
DateTime ActionSettings::DeadlineTime(const DateTime& base) const { return Advanced(base, deadlineOffset); }

void ActionSettings::SetStartOffset(const DateTime& time, const DateTime& reference) {
  startOffset = OffsetBetween(time, reference);
}
void ActionSettings::SetEndOffset(const DateTime& time, const DateTime& reference) {
  endOffset = OffsetBetween(time, reference);
}
void ActionSettings::SetDeadlineOffset(const DateTime& time, const DateTime& reference) {
  deadlineOffset = OffsetBetween(time, reference);
}

AutoUString<UTF8> ActionSettings::PostActionMessageTitle() const {
  // A stored custom title wins, even an empty one, since only presence is tested. Otherwise only
  // Shutdown gets the shutdown wording, and Restart and Nothing both get the restart wording.
  if (restartShutdownMessageTitle) return *restartShutdownMessageTitle;
  return Format0(ResolveFormatOverride(postActionBehavior == PostActionBehavior::Shutdown ? LiteralRange("Shutdown Now")
                                                                                          : LiteralRange("Restart Now")));
}

AutoUString<UTF8> ActionSettings::PostActionMessageText() const {
  // Same rule as the title: a present text wins, else the wording follows postActionBehavior.
  if (restartShutdownMessageText) return *restartShutdownMessageText;
  return Format0(ResolveFormatOverride(
      postActionBehavior == PostActionBehavior::Shutdown
          ? LiteralRange("Your system administrator is requesting that you shutdown your computer.  Please save any "
                         "unsaved work and then take this action to shutdown your computer.")
          : LiteralRange("Your system administrator is requesting that you restart your computer.  Please save any "
                         "unsaved work and then take this action to restart your computer.")));
}

void ActionSettings::EnsureLocks() {
  // An existing lock set is kept; only an absent one is made, all false.
  if (!locks) locks.emplace();
}

void ActionSettings::ConvertLegacyDeadlines() {
  // Interval is forced even when the settings held an absolute deadline. The optionals are tested
  // for presence, so a stored index 0 still counts as set.
  deadlineType = PreActionDeadlineType::Interval;
  deadlineBehavior = messageTimeoutInterval ? ActionDeadlineBehavior::RunAutomatically : ActionDeadlineBehavior::ForceToRun;
  // Postponement wins over timeout, with 0 when neither is set. Example: no postponement and a
  // timeout of 3 give RunAutomatically with interval 3, and neither set gives ForceToRun with 0.
  deadlineInterval = messagePostponementInterval ? *messagePostponementInterval
                     : messageTimeoutInterval    ? *messageTimeoutInterval
                                                 : 0;
  // The post-action deadline follows the same pattern from the restart and shutdown intervals. The
  // legacy optionals are read, not cleared.
  postActionDeadlineBehavior =
      forceRestartShutdownInterval ? ActionDeadlineBehavior::RunAutomatically : ActionDeadlineBehavior::ForceToRun;
  postActionDeadlineInterval = restartShutdownPostponementInterval ? *restartShutdownPostponementInterval
                               : forceRestartShutdownInterval      ? *forceRestartShutdownInterval
                                                                   : 0;
}
