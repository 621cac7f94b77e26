/*
 * Checks how DatabaseSerializeActionSettings turns a DatabaseObject's named text fields into
 * ActionSettings plus a reference time, and how ReadActionPresetTag reads a tag from XML. Every
 * settings test goes through the fixture's Read. Read loads the name and value pairs into a fresh
 * object in the order given and reads them against a fixed issue time. As a result, every offset
 * is measured from 08:00 on that day unless a ReferenceTime field moves the base.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Shared/Store/DatabaseActionSettings.h"
#include "Shared/Store/DatabaseObject.h"
#include "foundation/Numerals.h"
#include "text/XercesReader.h"

namespace {

class DatabaseActionSettingsTest : public testing::Test {
 protected:
  // Keeps the Xerces library initialised for each test. Declaring it first means it is constructed
  // before the other members and destroyed after them.
  XercesToken xerces_ = InitializeXerces();
  const DateTime issued_{Date(2024, 6, 1), TimeOfDay(8, 0, 0), TimeZoneOffset()};

  // The reference time is written out only when a pointer is passed. A name given twice is added
  // as two numbered fields, not replaced.
  ActionSettings Read(const std::vector<std::pair<std::string, std::string>>& fields, DateTime* reference = nullptr) {
    DatabaseObject object;
    for (const auto& [name, value] : fields) object.AddField(StringRange(name), StringRange(value));
    ActionSettings settings;
    DateTime referenceTime;
    DatabaseSerializeActionSettings(settings, referenceTime, object, issued_);
    if (reference) *reference = referenceTime;
    return settings;
  }
};

// With an empty object, the reapply limit flag is still set. The pre-action deadline comes back
// ForceToRun, the same conversion ReferenceTimeAndVersions shows for objects with no
// CreationQXLVersion field.
TEST_F(DatabaseActionSettingsTest, NoFieldsGiveTheDefaultsWithFlagsClearedAndDeadlinesConverted) {
  DateTime reference;
  const ActionSettings s = Read({}, &reference);
  EXPECT_EQ(reference.date, Date(2024, 6, 1));
  EXPECT_FALSE(s.hasEndTime);
  EXPECT_FALSE(s.continueOnErrors);
  EXPECT_FALSE(s.retry);
  EXPECT_TRUE(s.hasReapplyLimit);
  EXPECT_EQ(s.deadlineBehavior, ActionDeadlineBehavior::ForceToRun);
  EXPECT_EQ(s.deadlineInterval, 0);
  ASSERT_TRUE(s.locks.has_value());
  for (std::size_t i = 0; i < SettingsLocks::kCount; ++i) EXPECT_FALSE(s.locks->Flag(i));
}

TEST_F(DatabaseActionSettingsTest, EveryFieldName) {
  const ActionSettings s = Read({
      {"ActiveUserRelevance", "not exists current user"},
      {"ActiveUserType", "LocalUsers"},
      {"AnnounceOffer", "Yes"},
      {"CancelButton", "Yes"},
      {"ContinueOnErrors", "Yes"},
      {"CreationQXLVersion", "9.5.0"},
      {"DaysOfWeek", "Sun,Sat"},
      {"EndTime", "1717236000"},  // 2024-06-01 10:00:00 UTC
      {"IsOffer", "Yes"},
      {"MessagePostponementDelay", "600"},
      {"MessageText", "text"},
      {"MessageTimeoutDelay", "90"},
      {"MessageTitle", "title"},
      {"OfferCategory", "cat"},
      {"OfferDescriptionHTML", "<p/>"},
      {"PostActionDeadlineBehavior", "ForceToRun"},
      {"PostActionDeadlineInterval", "2 days"},
      {"PreActionAskToSaveWork", "Yes"},
      {"PreActionCacheDownload", "Yes"},
      {"PreActionConfirmation", "Sure?"},
      {"PreActionDeadlineBehavior", "RunAutomatically"},
      {"PreActionDeadlineInterval", "4 hours"},
      {"RestartAfterAction", "Yes"},
      {"RestartShutdownAllowCancel", "Yes"},
      {"RestartShutdownMessageText", "rt"},
      {"RestartShutdownMessageTitle", "rtt"},
      {"RestartShutdownPostponeDelay", "3600"},
      {"RetryCount", "5"},
      {"RetryDelay", "1 hour"},
      {"RunningMessageText", "running"},
      {"ShowActionButton", "Yes"},
      {"ShowMessage", "Yes"},
      {"ShowRunningMessage", "Yes"},
      {"StartTime", "1717228800"},  // 08:00:00, the reference time
      {"TemporalDistributionPeriod", "15"},
      {"TimeRange", "07:30-18:05"},
      {"TryCount", "4"},
      {"ReapplyInterval", "900"},
      {"UIGroups", "<R><UIGroups><WinNTGroup/></UIGroups><UIGroupConstraints><LocalGroup Name=\"G\"/></UIGroupConstraints></R>"},
      {"UTCTimeZone", "Yes"},
      {"WhoseHeadingName", "OS"},
      {"WhoseRelation", "is"},
      {"WhoseValue", "Win"},
      {"retryLocked", "No"},  // any value locks
      {"offerCategoryLocked", ""},
      {"NotASetting", "x"},
  });
  EXPECT_EQ(s.activeUserRequirement, ActiveUserRequirement::RequireNoUser);
  EXPECT_EQ(s.activeUserType, ActiveUserType::LocalUsers);
  EXPECT_TRUE(s.announceOffer);
  EXPECT_TRUE(s.messageShowCancelButton);
  EXPECT_TRUE(s.continueOnErrors);
  EXPECT_TRUE(s.hasDayOfWeekConstraint);
  EXPECT_EQ(s.dayOfWeekConstraint, (std::set<std::int32_t>{0, 6}));
  EXPECT_TRUE(s.hasEndTime);
  // Offsets are microseconds from the reference time. For example, 1717236000 minus 1717228800 is
  // 7200 seconds, stored as 7,200,000,000.
  EXPECT_EQ(s.endOffset, 7200000000);
  EXPECT_TRUE(s.isOffer);
  // Interval fields come back as codes, not seconds. Both 3600 and the text "1 hour" give 8, and a
  // value that matches no code, such as 90, gives 0.
  EXPECT_EQ(s.messagePostponementInterval, 5);
  EXPECT_EQ(s.messageTimeoutInterval, 0);  // 90 s is no interval
  EXPECT_EQ(s.messageText.Str(), "text");
  EXPECT_EQ(s.messageTitle.Str(), "title");
  EXPECT_EQ(s.offerCategory.Str(), "cat");
  EXPECT_EQ(s.offerDescriptionHTML.Str(), "<p/>");
  // Version 9.5 settings keep their deadlines as read.
  EXPECT_EQ(s.postActionDeadlineBehavior, ActionDeadlineBehavior::ForceToRun);
  EXPECT_EQ(s.postActionDeadlineInterval, 15);
  EXPECT_EQ(s.deadlineBehavior, ActionDeadlineBehavior::RunAutomatically);
  EXPECT_EQ(s.deadlineType, PreActionDeadlineType::Interval);
  EXPECT_EQ(s.deadlineInterval, 10);
  EXPECT_TRUE(s.askToSaveWork);
  EXPECT_TRUE(s.preActionCacheDownload);
  EXPECT_TRUE(s.showConfirmation);
  EXPECT_EQ(s.confirmationText.Str(), "Sure?");
  EXPECT_EQ(s.postActionBehavior, PostActionBehavior::Restart);
  EXPECT_TRUE(s.restartShutdownAllowCancel);
  EXPECT_EQ(s.PostActionMessageText().Str(), "rt");
  EXPECT_EQ(s.PostActionMessageTitle().Str(), "rtt");
  EXPECT_EQ(s.restartShutdownPostponementInterval, 8);
  EXPECT_EQ(s.retryCount, 5u);
  // Retry is on here because a RetryDelay is present; RetryCount by itself only records the count.
  EXPECT_TRUE(s.retry);
  EXPECT_EQ(s.retryWaitBehavior, RetryWaitBehavior::RetryWaitBehaviorWaitForInterval);
  EXPECT_EQ(s.retryDelay, 8);
  EXPECT_EQ(s.runningMessageText.Str(), "running");
  EXPECT_TRUE(s.messageShowActionButton);
  EXPECT_TRUE(s.hasMessage);
  EXPECT_TRUE(s.hasRunningMessage);
  EXPECT_TRUE(s.hasStartTime);
  EXPECT_EQ(s.startOffset, 0);
  EXPECT_TRUE(s.hasTemporalDistribution);
  // The distribution period is read in minutes: 15 becomes 900 seconds, stored as 900,000,000
  // microseconds.
  EXPECT_EQ(s.temporalDistribution, 900000000);
  EXPECT_TRUE(s.hasTimeRange);
  EXPECT_EQ(s.timeRangeStart, TimeOfDay(7, 30, 0));
  EXPECT_EQ(s.timeRangeEnd, TimeOfDay(18, 5, 0));
  EXPECT_TRUE(s.reapply);
  EXPECT_TRUE(s.hasReapplyLimit);
  // TryCount counts the first run, so 4 tries give a reapply limit of 3.
  EXPECT_EQ(s.reapplyLimit, 3u);
  EXPECT_EQ(s.hasReapplyInterval, 1u);
  EXPECT_EQ(s.reapplyInterval, 6);
  EXPECT_EQ(UIGroupConstraintsText(s.uiGroupConstraints).Str(), "L:G");
  EXPECT_EQ(s.useUTCTime, 1u);
  EXPECT_TRUE(s.hasWhose);
  EXPECT_EQ(s.whoseProperty.Str(), "OS");
  EXPECT_EQ(s.whoseRelation.Str(), "is");
  EXPECT_EQ(s.whoseValue.Str(), "Win");
  ASSERT_TRUE(s.locks.has_value());
  // A lock field sets its lock whatever its value, even an empty one. Locks with no field, such as
  // reapplyLocked, stay clear.
  EXPECT_TRUE(s.locks->retryLocked);
  EXPECT_TRUE(s.locks->offerCategoryLocked);
  EXPECT_FALSE(s.locks->reapplyLocked);
}

TEST_F(DatabaseActionSettingsTest, ReapplyRetryAndFlagRules) {
  EXPECT_FALSE(Read({{"TryCount", "1"}, {"ReapplyInterval", "900"}}).reapply);
  const ActionSettings unlimited = Read({{"TryCount", "0"}});
  EXPECT_TRUE(unlimited.reapply);
  EXPECT_FALSE(unlimited.hasReapplyLimit);
  EXPECT_EQ(unlimited.hasReapplyInterval, 0u);
  EXPECT_EQ(Read({{"TryCount", "4"}}).reapplyLimit, 3u);

  // An empty RetryCount falls back to 3. Retry itself needs a delay field or a RetryDelayRelevance
  // other than "true"; the latter makes the retry wait for a reboot.
  const ActionSettings retryCount = Read({{"RetryCount", "5"}});
  EXPECT_EQ(retryCount.retryCount, 5u);
  EXPECT_FALSE(retryCount.retry);
  EXPECT_EQ(Read({{"RetryCount", ""}}).retryCount, 3u);
  EXPECT_FALSE(Read({{"RetryDelayRelevance", "true"}}).retry);
  const ActionSettings reboot = Read({{"RetryDelayRelevance", "not true"}});
  EXPECT_TRUE(reboot.retry);
  EXPECT_EQ(reboot.retryWaitBehavior, RetryWaitBehavior::WaitForReboot);

  // ShowMessage is compared exactly against "Yes", so other casings and "true" leave the message
  // off.
  EXPECT_FALSE(Read({{"ShowMessage", "yes"}}).hasMessage);
  EXPECT_FALSE(Read({{"ShowMessage", "true"}}).hasMessage);
  // A ForceShutdownDelay field selects Shutdown whatever its value. Under version 8.1.0 the
  // post-action deadline then comes back RunAutomatically.
  EXPECT_EQ(Read({{"ShutdownAfterAction", "Yes"}, {"RestartAfterAction", "No"}}).postActionBehavior,
            PostActionBehavior::Shutdown);
  const ActionSettings force = Read({{"ForceShutdownDelay", "ignored"}, {"CreationQXLVersion", "8.1.0"}});
  EXPECT_EQ(force.postActionBehavior, PostActionBehavior::Shutdown);
  EXPECT_EQ(force.postActionDeadlineBehavior, ActionDeadlineBehavior::RunAutomatically);
  // A day name that is not recognised, such as lowercase "sun", still marks a constraint, but one
  // with no days.
  const ActionSettings noDays = Read({{"DaysOfWeek", "sun"}});
  EXPECT_TRUE(noDays.hasDayOfWeekConstraint);
  EXPECT_TRUE(noDays.dayOfWeekConstraint.empty());
}

// ReferenceTime replaces the issue time as the base in either field order. So StartTime 3600 is
// 3,600,000,000 microseconds from the epoch.
TEST_F(DatabaseActionSettingsTest, ReferenceTimeAndVersions) {
  for (const bool referenceFirst : {true, false}) {
    SCOPED_TRACE(referenceFirst);
    DateTime reference;
    const ActionSettings s = referenceFirst ? Read({{"ReferenceTime", "0"}, {"StartTime", "3600"}}, &reference)
                                            : Read({{"StartTime", "3600"}, {"ReferenceTime", "0"}}, &reference);
    EXPECT_EQ(s.startOffset, 3600000000);
    EXPECT_EQ(reference.date, Date(1970, 1, 1));
  }
  // An absolute deadline is also an offset. 1717232400 minus the 08:00 reference of 1717228800 is
  // 3600 seconds, or 3,600,000,000 microseconds.
  const ActionSettings deadline = Read({{"PreActionDeadlineOffsetSeconds", "1717232400"}, {"CreationQXLVersion", "7"}});
  EXPECT_EQ(deadline.deadlineType, PreActionDeadlineType::Absolute);
  EXPECT_EQ(deadline.deadlineOffset, 3600000000);

  // Among these, RunAutomatically is kept for 8.1.0 and 7.0.0.0. Version 6.0.12, a missing version
  // and unparsable text all convert it to ForceToRun.
  const struct {
    const char* version;  // null: no field
    bool converted;
  } kVersions[] = {{"8.1.0", false}, {"7.0.0.0", false}, {"6.0.12", true}, {nullptr, true}, {"garbage", true}};
  for (const auto& c : kVersions) {
    SCOPED_TRACE(c.version ? c.version : "none");
    std::vector<std::pair<std::string, std::string>> fields = {{"PreActionDeadlineBehavior", "RunAutomatically"}};
    if (c.version) fields.emplace_back("CreationQXLVersion", c.version);
    EXPECT_EQ(Read(fields).deadlineBehavior,
              c.converted ? ActionDeadlineBehavior::ForceToRun : ActionDeadlineBehavior::RunAutomatically);
  }
}

// Malformed values raise typed exceptions instead of being skipped. TimeRange must match its fixed
// layout, counts must be digits, and 4294967296 is one past the 32-bit range. Enumerated texts
// must be known values, and a start time cannot be negative.
TEST_F(DatabaseActionSettingsTest, BadValuesRaise) {
  EXPECT_THROW(Read({{"TimeRange", "07:30-18:0"}}), NotANumeral);  // shorter than its layout
  EXPECT_THROW(Read({{"TimeRange", "07:3x-18:05"}}), NotANumeral);
  EXPECT_THROW(Read({{"RetryCount", "five"}}), NotANumeral);
  EXPECT_THROW(Read({{"TemporalDistributionPeriod", "4294967296"}}), NumeralTooLarge);
  EXPECT_THROW(Read({{"ActiveUserType", "Everyone"}}), UnknownActiveUserType);
  EXPECT_THROW(Read({{"ActiveUserRelevance", "false"}}), UnknownActiveUserRequirement);
  EXPECT_THROW(Read({{"PreActionDeadlineBehavior", "Later"}}), UnknownActionDeadlineBehavior);
  EXPECT_THROW(Read({{"StartTime", "-1"}}), NotANumeral);
}

// The inner Tag element carries the name. PropagationNeeded defaults to true and Id to 0 when
// absent, while a root other than Tag raises the exact message checked below.
TEST_F(DatabaseActionSettingsTest, Tags) {
  const ActionTag tag = ReadActionPresetTag(
      LiteralRange("<Tag><Tag>Patch Tuesday</Tag><User>12</User><IsPrivate>1</IsPrivate><Id>7</Id></Tag>"));
  EXPECT_EQ(tag.name.Str(), "Patch Tuesday");
  EXPECT_EQ(tag.user, 12u);
  EXPECT_TRUE(tag.isPrivate);
  EXPECT_TRUE(tag.propagationNeeded);
  EXPECT_EQ(tag.id, 7u);
  const ActionTag bare = ReadActionPresetTag(LiteralRange("<Tag><PropagationNeeded>false</PropagationNeeded></Tag>"));
  EXPECT_FALSE(bare.propagationNeeded);
  EXPECT_EQ(bare.id, 0u);
  try {
    ReadActionPresetTag(LiteralRange("<Tags/>"));
    ADD_FAILURE() << "no error";
  } catch (const ExceptionPL& e) {
    EXPECT_STREQ(e.what(), "Error parsing action success criteria.");
  }
  EXPECT_THROW(ReadActionPresetTag(LiteralRange("<Tag><User>4294967296</User></Tag>")), NumeralTooLarge);
}

}  // namespace
