/*
 * Declares the lock flags and the full set of action settings with their defaults, so a freshly
 * made ActionSettings already describes a complete action. Times are kept as microsecond offsets.
 * StartTime, EndTime and DeadlineTime turn them into dates against a base, and the Set*Offset
 * methods fill them from two dates. The lock flags sit in an optional SettingsLocks, absent until
 * EnsureLocks makes one, and Flag reaches them by position. The older optional intervals stay
 * beside the newer deadline fields until ConvertLegacyDeadlines folds them in.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "Shared/Store/ActionSettingsVocabulary.h"
#include "foundation/DateTime.h"
#include "text/AutoUString.h"

// Which settings an operator may not change; all false when made.
struct SettingsLocks {
  bool preActionShowUILocked = false;
  bool preActionTitleLocked = false;
  bool preActionDescriptionLocked = false;
  bool preActionAskToSaveWorkLocked = false;
  bool preActionShowScriptLocked = false;
  bool preActionAllowCancelLocked = false;
  bool preActionDeadlineBehaviorLocked = false;
  bool preActionShowConfirmationLocked = false;
  bool activeUserRequirementLocked = false;
  bool activeUserTypeLocked = false;
  bool hasTimeRangeLocked = false;
  bool hasStartTimeLocked = false;
  bool hasEndTimeLocked = false;
  bool hasDayOfWeekConstraintLocked = false;
  bool hasWhoseLocked = false;
  bool preActionCacheDownloadLocked = false;
  bool reapplyLocked = false;
  bool reapplyLimitLocked = false;
  bool retryLocked = false;
  bool retryWaitBehaviorLocked = false;
  bool hasTemporalDistributionLocked = false;
  bool hasRunningMessageLocked = false;
  bool runningMessageTitleLocked = false;
  bool runningMessageTextLocked = false;
  bool continueOnErrorsLocked = false;
  bool postActionBehaviorLocked = false;
  bool postActionAllowCancelLocked = false;
  bool postActionDeadlineLocked = false;
  bool postActionMessageTitleLocked = false;
  bool postActionMessageTextLocked = false;
  bool isOfferLocked = false;
  bool announceOfferLocked = false;
  bool offerDescriptionHTMLLocked = false;
  bool offerCategoryLocked = false;

  // Must equal the number of flags above and the number of entries in Flag's table, which lists
  // them in this order.
  static constexpr std::size_t kCount = 34;
  // The flag at a position of the list above, 0 to 33.
  bool& Flag(std::size_t position);
  // The const overload reaches the same table by casting away const; the result is returned by
  // value, so nothing is written through it.
  bool Flag(std::size_t position) const { return const_cast<SettingsLocks*>(this)->Flag(position); }
};

// How an action behaves apart from its script and targeting. Offsets count in microseconds from the
// action's reference time; interval members are indexes into ActionMessageTimeInterval.
struct ActionSettings {
  bool hasMessage = false;
  AutoUString<UTF8> messageTitle;
  AutoUString<UTF8> messageText;
  bool askToSaveWork = false;
  bool messageShowActionButton = false;
  bool messageShowCancelButton = false;
  ActionDeadlineBehavior deadlineBehavior = ActionDeadlineBehavior::RunAutomatically;
  PreActionDeadlineType deadlineType = PreActionDeadlineType::Interval;
  // An index, not a length: kOneDay picks the "1 day" row, while deadlineOffset below holds a span
  // in microseconds.
  std::int32_t deadlineInterval = ActionMessageTimeInterval::kOneDay;
  // 86,400 s × 1,000,000, one day; read by DeadlineTime.
  std::int64_t deadlineOffset = 86400000000;
  bool showConfirmation = false;
  AutoUString<UTF8> confirmationText;
  // Older interval fields, which ConvertLegacyDeadlines reads into deadlineBehavior and
  // deadlineInterval.
  std::optional<std::int32_t> messagePostponementInterval;
  std::optional<std::int32_t> messageTimeoutInterval;
  ActiveUserRequirement activeUserRequirement = ActiveUserRequirement::NoRequirement;
  ActiveUserType activeUserType = ActiveUserType::AllUsers;
  // Each object gets its own fresh vector of the three default groups.
  std::vector<UIGroupConstraint> uiGroupConstraints = DefaultUIGroupConstraints();
  bool hasTimeRange = false;
  TimeOfDay timeRangeStart{1, 0, 0};
  TimeOfDay timeRangeEnd{2, 59, 0};
  bool hasStartTime = false;
  std::int64_t startOffset = 0;
  std::optional<DateTime> startDateTime;
  bool hasEndTime = true;
  // 172,800 s × 1,000,000, two days after the reference; the end time is on by default, unlike the
  // start time.
  std::int64_t endOffset = 172800000000;
  std::optional<DateTime> endDateTime;
  bool hasDayOfWeekConstraint = false;
  std::set<std::int32_t> dayOfWeekConstraint{0, 6};
  std::uint32_t useUTCTime = 0;
  bool hasWhose = false;
  AutoUString<UTF8> whoseProperty;
  AutoUString<UTF8> whoseRelation{LiteralRange("matches")};
  AutoUString<UTF8> whoseValue;
  std::optional<std::uint32_t> whoseQuestionID;
  bool preActionCacheDownload = false;
  bool reapply = false;
  std::uint32_t hasReapplyInterval = 0;
  bool hasReapplyLimit = true;
  std::uint32_t reapplyLimit = 3;
  std::int32_t reapplyInterval = ActionMessageTimeInterval::kFifteenMinutes;
  bool retry = false;
  std::uint32_t retryCount = 3;
  RetryWaitBehavior retryWaitBehavior = RetryWaitBehavior::RetryWaitBehaviorWaitForInterval;
  std::int32_t retryDelay = ActionMessageTimeInterval::kOneHour;
  bool hasTemporalDistribution = false;
  // Raw microseconds, not an interval index: 300,000,000 is 300 s, five minutes.
  std::int64_t temporalDistribution = 300000000;
  bool hasRunningMessage = false;
  AutoUString<UTF8> runningMessageText;
  bool continueOnErrors = true;
  PostActionBehavior postActionBehavior = PostActionBehavior::Nothing;
  bool restartShutdownAllowCancel = false;
  ActionDeadlineBehavior postActionDeadlineBehavior = ActionDeadlineBehavior::RunAutomatically;
  std::int32_t postActionDeadlineInterval = ActionMessageTimeInterval::kOneDay;
  // Present only when the action sets its own wording; absent means PostActionMessageTitle and
  // PostActionMessageText choose a default.
  std::optional<AutoUString<UTF8>> restartShutdownMessageTitle;
  std::optional<AutoUString<UTF8>> restartShutdownMessageText;
  // Legacy post-action intervals, folded into postActionDeadlineBehavior and
  // postActionDeadlineInterval by ConvertLegacyDeadlines.
  std::optional<std::int32_t> restartShutdownPostponementInterval;
  std::optional<std::int32_t> forceRestartShutdownInterval;
  bool isOffer = false;
  bool announceOffer = false;
  AutoUString<UTF8> offerCategory;
  AutoUString<UTF8> offerDescriptionHTML;
  // Absent until EnsureLocks makes an all-false set; code that tests presence tells absent and all
  // false apart.
  std::optional<SettingsLocks> locks;

  // Win9x group, WinNT group, local group "Administrators".
  static std::vector<UIGroupConstraint> DefaultUIGroupConstraints();

  // The base moved by the offset (whole seconds, truncated toward zero); the zone of the result is
  // the base's and not part of the answer.
  DateTime StartTime(const DateTime& base) const;
  // Same rule as StartTime, using endOffset.
  DateTime EndTime(const DateTime& base) const;
  // Same rule as StartTime, using deadlineOffset.
  DateTime DeadlineTime(const DateTime& base) const;
  // Offset = whole seconds from the reference to the time, times 1,000,000.
  void SetStartOffset(const DateTime& time, const DateTime& reference);
  // Same rule as SetStartOffset, writing endOffset.
  void SetEndOffset(const DateTime& time, const DateTime& reference);
  // Same rule as SetStartOffset, writing deadlineOffset.
  void SetDeadlineOffset(const DateTime& time, const DateTime& reference);

  AutoUString<UTF8> PostActionMessageTitle() const;
  AutoUString<UTF8> PostActionMessageText() const;

  // Makes an all-false lock set only when none is held.
  void EnsureLocks();
  // Rewrites the deadlines from the older postponement and timeout intervals.
  void ConvertLegacyDeadlines();
};
