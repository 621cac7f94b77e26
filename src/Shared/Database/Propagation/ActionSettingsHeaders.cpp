/*
 * Turns an action's settings into the header fields clients read. The constraint headers cover
 * minimum version, report criteria, schedule, retry, reapply, offer and locking; the interface
 * headers cover start and end time, messages, deadlines, restart or shutdown, distribution and
 * tags. ActionMIME calls the constraint and interface writers for non-group actions in the current
 * form, the interface writer alone in the older form, and WriteActionEndTime for group actions.
 * Free interface texts go through the deployment encoding and then a URL encoder that keeps only
 * letters, digits, blank and '-'. Dates and times are computed from the action's reference time.
 */
#include "Shared/Database/Propagation/ActionSettingsHeaders.h"

#include <string>

#include "Shared/Database/Propagation/ActionMessageHelpers.h"
#include "Shared/Store/ActionSettingsVocabulary.h"
#include "foundation/Numerals.h"
#include "http/SiteUrl.h"
#include "signing/MimeWriters.h"
#include "text/Codecs.h"

namespace {

// Interface texts keep letters, digits, blanks and "-"; everything else is percent-encoded.
constexpr AsciiCharSet kUITextSafeSet =
    AsciiCharSet().AddRange('a', 'z').AddRange('A', 'Z').AddRange('0', '9').Add(' ').Add('-');

TextRange Flag(bool value) { return value ? LiteralRange("1") : LiteralRange("0"); }

// The encoder filters the value after deployment encoding, so every byte outside the safe set,
// non-ASCII included, is percent-encoded.
void WriteUIText(MessageReceiver& part, const char* name, TextRange utf8) {
  URLEncoder encoder(kUITextSafeSet);
  WriteDeploymentEncodedHeader(part, name, utf8, encoder);
}

void WriteNumber(MessageReceiver& part, const char* name, std::uint64_t value) {
  WriteSimpleHeader(part, name, FormatUnsigned64(value, 1).Range());
}

// Divides the interval length by 1000000 and truncates; a length of 90500000 gives 90.
std::uint64_t IntervalSeconds(std::int32_t index) {
  return static_cast<std::uint64_t>(IntervalLength(index) / 1000000);
}

void WriteMinimumClientVersion(MessageReceiver& part, const Action& action, const Version& scriptVersion,
                               bool currentFormat) {
  // Starts from the script's requirement and only ever raises it: at least 7.0 for the current
  // form, at least 8.0 when UTC times are used. For example, script 6.2 with UTC becomes 8.0. If
  // the version is still all zeros, no header is written.
  Version version = scriptVersion;
  const Version seven{{7, 0, 0, 0}, 4};
  const Version eight{{8, 0, 0, 0}, 4};
  if (currentFormat && version < seven) version = seven;
  if (action.Settings().useUTCTime == 1 && version < eight) version = eight;
  if (version != Version{{0, 0, 0, 0}, 4}) {
    WriteSimpleHeader(part, "X-Morvex-Minimum-Required-Client-Version", version.Format());
  }
}

// Every enumerator has a name; the empty range is reached only for a value outside the
// enumeration.
TextRange ActiveUserRequirementValue(ActiveUserRequirement requirement) {
  switch (requirement) {
    case ActiveUserRequirement::RequireUser:
      return LiteralRange("RequireUser");
    case ActiveUserRequirement::RequireNoUser:
      return LiteralRange("RequireNoUser");
    case ActiveUserRequirement::NoRequirement:
      return LiteralRange("None");
  }
  return TextRange();
}

void WriteLockingExemption(MessageReceiver& part, const Action& action, bool currentFormat) {
  // The older form writes only a positive exemption; without the header, the action is not exempt.
  if (!currentFormat) {
    if (action.lockingExempt) WriteSimpleHeader(part, "locking-exempt", LiteralRange("1"));
    return;
  }
  // In the current form, lock actions and subscriptions are always exempt, as are actions marked
  // exempt.
  if (action.lockingExempt || action.isLockAction || action.kind == ActionKinds::kSubscription) {
    WriteSimpleHeader(part, "locking-exempt", LiteralRange("1"));
    return;
  }
  // Everything else gets an explicit 0, except sourced content from a site that is neither the
  // action site nor the operator site, which gets no header at all.
  if (action.hasSourceContent && !action.customActionScript && action.kind != ActionKinds::kSingle) {
    const SiteUrl site(action.siteURL);
    // Content of an external or custom site carries its own locking decision.
    if (!site.IsActionSite() && !site.IsOperatorSite()) return;
  }
  WriteSimpleHeader(part, "locking-exempt", LiteralRange("0"));
}

// Days are visited in ascending order and joined by commas without blanks.
std::string DayNames(const std::set<std::int32_t>& days) {
  std::string names;
  for (const std::int32_t day : days) {
    if (!names.empty()) names += ',';
    names += DayOfWeekName(day).Str();
  }
  return names;
}

}  // namespace

// The date, one blank, then the time of day.
AutoUString<UTF8> ActionDateTimeText(const DateTime& value) {
  // Through its NUL: GCC 12 at -O3 does not see that the date's length stays within its capacity
  // and warns (-Warray-bounds) about the copy reading past it, a false positive.
  AutoUString<UTF8> text(CStringRange(FormatDate(value).CStr()));
  text.Append(' ');
  text.Append(FormatTimeOfDay(value.time).Range());
  return text;
}

void WriteActionConstraintHeaders(MessageReceiver& part, const IANANamedTextEncoding& charset, const Action& action,
                                  const Version& scriptVersion, bool currentFormat, TextRange distributorSite,
                                  TextRange offerHTML) {
  const ActionSettings& settings = action.Settings();
  WriteMinimumClientVersion(part, action, scriptVersion, currentFormat);
  // Actions targeted at computer IDs or names report on computers that were targeted; all others
  // report on computers that were relevant.
  const bool targetsComputers =
      action.targeting.kind == ActionTargeting::kIDSet || action.targeting.kind == ActionTargeting::kNameSet;
  WriteSimpleHeader(part, "X-Report-Criteria",
                    targetsComputers ? LiteralRange("IsOrWasTargeted") : LiteralRange("IsOrWasRelevant"));
  if (settings.hasWhose) {
    WriteSimpleHeader(part, "action-activation-constraint", ToMessageCharset(charset, action.whoseRelevance));
  }
  if (settings.hasTimeRange) {
    WriteHeaderValues(part, "action-time-range",
                      {FormatTimeOfDay(settings.timeRangeStart).Range(), LiteralRange(", "),
                       FormatTimeOfDay(settings.timeRangeEnd).Range()});
  }
  // An empty day set writes nothing even when the constraint is switched on.
  if (settings.hasDayOfWeekConstraint && !settings.dayOfWeekConstraint.empty()) {
    WriteSimpleHeader(part, "action-day-of-week-constraint", StringRange(DayNames(settings.dayOfWeekConstraint)));
  }
  WriteSimpleHeader(part, "action-active-user-requirement", ActiveUserRequirementValue(settings.activeUserRequirement));
  if (currentFormat && settings.preActionCacheDownload) {
    WriteSimpleHeader(part, "action-download-during-precachestage", LiteralRange("1"));
  }
  WriteNumber(part, "action-retry-limit", settings.retryCount);
  // Any behaviour other than reboot or interval still writes the header, with an empty value.
  switch (settings.retryWaitBehavior) {
    case RetryWaitBehavior::WaitForReboot:
      WriteSimpleHeader(part, "action-retry-delay", LiteralRange("after reboot"));
      break;
    case RetryWaitBehavior::RetryWaitBehaviorWaitForInterval:
      WriteSimpleHeader(part, "action-retry-delay", IntervalDisplayName(settings.retryDelay));
      break;
    default:
      WriteSimpleHeader(part, "action-retry-delay", TextRange());
      break;
  }
  // The try limit counts the first run. No reapply gives 1, and a reapply limit of 3 gives 4.
  // Reapply without a limit writes no header. The value is widened to 64 bits, so adding 1 cannot
  // wrap.
  if (!settings.reapply) {
    WriteSimpleHeader(part, "action-try-limit", LiteralRange("1"));
  } else if (settings.hasReapplyLimit) {
    WriteNumber(part, "action-try-limit", std::uint64_t{settings.reapplyLimit} + 1);
  }
  if (settings.hasReapplyInterval == 1) {
    WriteSimpleHeader(part, "action-try-delay", IntervalDisplayName(settings.reapplyInterval));
  }
  if (settings.isOffer) {
    WriteSimpleHeader(part, "x-offer", LiteralRange("1"));
    WriteSimpleHeader(part, "offer-announce", Flag(settings.announceOffer));
    WriteUIText(part, "offer-ui-html", offerHTML);
    WriteUIText(part, "offer-ui-category", settings.offerCategory);
  }
  if (action.isLockAction) WriteSimpleHeader(part, "trivial-action", LiteralRange("1"));
  WriteLockingExemption(part, action, currentFormat);
  if (action.isMailboxAction) WriteSimpleHeader(part, "action-distributor", distributorSite);
}

// With no end time set, nothing is written.
void WriteActionEndTime(MessageReceiver& part, const Action& action) {
  const ActionSettings& settings = action.Settings();
  if (!settings.hasEndTime) return;
  WriteSimpleHeader(part, "action-end-time", ActionDateTimeText(settings.EndTime(action.referenceTime)));
}

void WriteActionUIHeaders(MessageReceiver& part, const IANANamedTextEncoding& /*charset*/, const Action& action,
                          bool currentFormat, TextRange issuerName) {
  const ActionSettings& settings = action.Settings();
  if (settings.hasStartTime) {
    WriteSimpleHeader(part, "action-start-time",
                      ActionDateTimeText(settings.StartTime(action.referenceTime)));
  }
  WriteActionEndTime(part, action);
  if (settings.useUTCTime == 1) WriteSimpleHeader(part, "action-use-utc", LiteralRange("1"));
  // Falls back to the action name when no message title is set.
  WriteUIText(part, "action-ui-name", settings.messageTitle.IsEmpty() ? action.name.Range_() : settings.messageTitle.Range_());
  if (!issuerName.empty()) WriteUIText(part, "action-issuer-name", issuerName);
  if (settings.hasMessage) {
    // Three comma-terminated flags: user required, action button shown, cancel button shown.
    WriteHeaderValues(part, "action-ui-1",
                      {LiteralRange(settings.activeUserRequirement == ActiveUserRequirement::RequireUser ? "1," : "0,"),
                       LiteralRange(settings.messageShowActionButton ? "1," : "0,"),
                       LiteralRange(settings.messageShowCancelButton ? "1," : "0,")});
    WriteUIText(part, "action-ui-short-description", settings.messageText);
    if (settings.showConfirmation) WriteUIText(part, "action-ui-confirmation-message", settings.confirmationText);
    // Only the older form repeats the title and text under their own headers, with the
    // confirmation text taking the text's place when it is shown.
    if (!currentFormat) {
      WriteUIText(part, "action-ui-message-title", settings.messageTitle);
      WriteUIText(part, "action-ui-message-text",
                  settings.showConfirmation ? settings.confirmationText : settings.messageText);
    }
    WriteSimpleHeader(part, "action-ui-request-save", Flag(settings.askToSaveWork));
    // An absolute deadline is sent as a date and time. Any other deadline type is sent as a number
    // of postponement seconds.
    if (settings.deadlineType == PreActionDeadlineType::Absolute) {
      WriteSimpleHeader(part, "action-ui-deadline-to-run",
                        ActionDateTimeText(settings.DeadlineTime(action.referenceTime)));
    } else {
      WriteNumber(part, "action-ui-allow-postpone-seconds", IntervalSeconds(settings.deadlineInterval));
    }
    // Automatic running always uses a fixed 300 seconds, regardless of the deadline interval.
    if (settings.deadlineBehavior == ActionDeadlineBehavior::RunAutomatically) {
      WriteSimpleHeader(part, "action-ui-autorun-seconds", LiteralRange("300"));
    }
  }
  // 1 unless only local users count.
  WriteSimpleHeader(part, "action-ui-remote-consoles",
                    Flag(settings.activeUserType != ActiveUserType::LocalUsers));
  if (settings.hasRunningMessage) {
    WriteUIText(part, "action-ui-progress-title", settings.messageTitle);
    WriteUIText(part, "action-ui-progress-text", settings.runningMessageText);
  }
  // The verb carries a trailing blank and is followed by 60 only when the action runs
  // automatically, giving "restart 60" or "shutdown ".
  if (settings.postActionBehavior == PostActionBehavior::Restart ||
      settings.postActionBehavior == PostActionBehavior::Shutdown) {
    const TextRange verb = settings.postActionBehavior == PostActionBehavior::Restart ? LiteralRange("restart ")
                                                                                      : LiteralRange("shutdown ");
    // The first interval of the list, one minute.
    const TextRange delay = settings.postActionDeadlineBehavior == ActionDeadlineBehavior::RunAutomatically
                                ? LiteralRange("60")
                                : TextRange();
    WriteHeaderValues(part, "post-action-shutdown", {verb, delay});
    WriteSimpleHeader(part, "post-action-ui-shutdown-allow-cancel", Flag(settings.restartShutdownAllowCancel));
    WriteNumber(part, "post-action-ui-shutdown-postpone-seconds", IntervalSeconds(settings.postActionDeadlineInterval));
    WriteUIText(part, "post-action-ui-message-title", settings.PostActionMessageTitle());
    WriteUIText(part, "post-action-ui-message-text", settings.PostActionMessageText());
  }
  // The user-group constraint is sent only when a user may be present and users are chosen by
  // group.
  if (settings.activeUserRequirement != ActiveUserRequirement::RequireNoUser &&
      settings.activeUserType == ActiveUserType::UsersOfGroups) {
    WriteSimpleHeader(part, "action-ui-end-user-group", UIGroupConstraintsText(settings.uiGroupConstraints));
  }
  if (settings.hasTemporalDistribution) {
    // Truncating division by 60000000; a distribution of 180000000 gives 3.
    WriteNumber(part, "action-distribution-period",
                static_cast<std::uint64_t>(settings.temporalDistribution / 60000000));
  }
  // One action-tag header per tag, in the tags' stored order.
  for (const ActionTag& tag : action.tags) WriteUIText(part, "action-tag", tag.name);
}
