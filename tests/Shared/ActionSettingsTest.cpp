/*
 * Tests the action settings record: its defaults, the offset and time helpers, the legacy deadline
 * conversion, and the parsers for the current "Settings" form and the older "ActionPreset" form.
 * ParseActionSettings turns XML text into one record. The tests feed it inline XML built by Wrap
 * or fixture files, then check fields, errors and the fallback to a second reader when the XML
 * library refuses the text. Offsets and durations are in microseconds. Deadline, reapply and retry
 * intervals are indexes into the interval table of the vocabulary tests.
 */
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include <fstream>
#include <iterator>
#include <string>

#include "Shared/SharedFixtures.h"
#include "Shared/Store/ActionSettings.h"
#include "Shared/Store/ActionSettingsXML.h"
#include "foundation/Numerals.h"
#include "foundation/TimeExpression.h"
#include "text/XMLReader.h"
#include "text/XercesReader.h"

namespace {

class ActionSettingsTest : public testing::Test {
 protected:
  // Keeps the Xerces token alive for each test, so every parse runs while it exists.
  XercesToken xerces_ = InitializeXerces();
};

ActionSettings Parse(const std::string& xml) { return ParseActionSettings(StringRange(xml)); }

// Puts the given children inside the ActionSettings and Settings elements that the current-form
// parser expects.
std::string Wrap(const std::string& settings) {
  return "<ActionSettings><Settings>" + settings + "</Settings></ActionSettings>";
}

TEST_F(ActionSettingsTest, DefaultRecord) {
  const ActionSettings s;
  EXPECT_FALSE(s.hasMessage);
  EXPECT_EQ(s.deadlineBehavior, ActionDeadlineBehavior::RunAutomatically);
  // Index 14 is one day in the interval table, and the offset is one day in microseconds.
  EXPECT_EQ(s.deadlineInterval, 14);
  EXPECT_EQ(s.deadlineOffset, 86400000000);
  EXPECT_TRUE(s.hasEndTime);
  // Two days in microseconds, the span checked by EndTime below.
  EXPECT_EQ(s.endOffset, 172800000000);
  EXPECT_TRUE(s.continueOnErrors);
  EXPECT_TRUE(s.hasReapplyLimit);
  EXPECT_EQ(s.reapplyLimit, 3u);
  // Indexes 6 and 8 are 15 minutes and 1 hour.
  EXPECT_EQ(s.reapplyInterval, 6);
  EXPECT_EQ(s.retryDelay, 8);
  EXPECT_EQ(s.whoseRelation.Str(), "matches");
  EXPECT_EQ(s.timeRangeStart, TimeOfDay(1, 0, 0));
  EXPECT_EQ(s.timeRangeEnd, TimeOfDay(2, 59, 0));
  EXPECT_EQ(s.dayOfWeekConstraint, (std::set<std::int32_t>{0, 6}));
  // 300 seconds in microseconds, five minutes.
  EXPECT_EQ(s.temporalDistribution, 300000000);
  // By default the UI group list holds two system groups and one local group.
  EXPECT_EQ(UIGroupConstraintsText(s.uiGroupConstraints).Str(), "S:Win9x,S:WinNT,L:Administrators");
  EXPECT_FALSE(s.locks.has_value());
  EXPECT_FALSE(s.messageTimeoutInterval.has_value());

  // The end lies two days after the reference time.
  const DateTime reference(Date(2024, 2, 28), TimeOfDay(12, 0, 0), TimeZoneOffset::FromSeconds(3600));
  // EndTime adds endOffset to the reference. Two days later crosses the end of the month, while
  // the time of day stays the same.
  const DateTime end = s.EndTime(reference);
  EXPECT_EQ(end.date, Date(2024, 3, 1));
  EXPECT_EQ(end.time, TimeOfDay(12, 0, 0));
}

TEST_F(ActionSettingsTest, OffsetsMoveByWholeSecondsTowardZero) {
  ActionSettings s;
  const DateTime base(Date(2024, 1, 1), TimeOfDay(0, 0, 0), TimeZoneOffset());
  // -1500000 is -1.5 seconds. The start moves back only one whole second, which still crosses
  // midnight into the previous day.
  s.startOffset = -1500000;
  EXPECT_EQ(s.StartTime(base).time, TimeOfDay(23, 59, 59));
  EXPECT_EQ(s.StartTime(base).date, Date(2023, 12, 31));
  // 1.999999 seconds also truncates, to one second.
  s.deadlineOffset = 1999999;
  EXPECT_EQ(s.DeadlineTime(base).time, TimeOfDay(0, 0, 1));

  // An hour later in a zone two hours east is an hour earlier.
  const DateTime later(Date(2024, 1, 1), TimeOfDay(1, 0, 0), TimeZoneOffset::FromSeconds(7200));
  // later is 23:00 UTC on the previous day, an hour before base. The stored offset is therefore
  // minus one hour in microseconds.
  s.SetEndOffset(later, base);
  EXPECT_EQ(s.endOffset, -3600000000);
  // The setters store target minus reference: 90 seconds becomes 90000000, and equal times give 0.
  s.SetStartOffset(base.PlusSeconds(90), base);
  EXPECT_EQ(s.startOffset, 90000000);
  s.SetDeadlineOffset(base, base);
  EXPECT_EQ(s.deadlineOffset, 0);
}

TEST_F(ActionSettingsTest, PostActionTextsAndLegacyDeadlines) {
  ActionSettings s;
  // With no own title or text set, both texts follow postActionBehavior. The default behavior
  // gives the restart texts.
  EXPECT_EQ(s.PostActionMessageTitle().Str(), "Restart Now");
  EXPECT_EQ(s.PostActionMessageText().Str(),
            "Your system administrator is requesting that you restart your computer.  Please save any unsaved work "
            "and then take this action to restart your computer.");
  s.postActionBehavior = PostActionBehavior::Shutdown;
  EXPECT_EQ(s.PostActionMessageTitle().Str(), "Shutdown Now");
  EXPECT_NE(s.PostActionMessageText().Str().find("shutdown your computer.  Please"), std::string::npos);
  // Own texts, once set, win over the behavior's texts, even when they are empty.
  s.restartShutdownMessageTitle.emplace(LiteralRange("Own"));
  s.restartShutdownMessageText.emplace(LiteralRange(""));
  EXPECT_EQ(s.PostActionMessageTitle().Str(), "Own");
  EXPECT_EQ(s.PostActionMessageText().Str(), "");

  ActionSettings legacy;
  legacy.deadlineType = PreActionDeadlineType::Absolute;
  // An absolute deadline with no timeout converts to an interval deadline that is forced to run at
  // index 0, both before and after the action.
  legacy.ConvertLegacyDeadlines();
  EXPECT_EQ(legacy.deadlineType, PreActionDeadlineType::Interval);
  EXPECT_EQ(legacy.deadlineBehavior, ActionDeadlineBehavior::ForceToRun);
  EXPECT_EQ(legacy.deadlineInterval, 0);
  EXPECT_EQ(legacy.postActionDeadlineBehavior, ActionDeadlineBehavior::ForceToRun);
  EXPECT_EQ(legacy.postActionDeadlineInterval, 0);

  ActionSettings timeout;
  timeout.messageTimeoutInterval = 5;
  timeout.restartShutdownPostponementInterval = 3;
  timeout.forceRestartShutdownInterval = 9;
  // A timeout becomes a deadline that runs automatically. The post-action interval takes the
  // postponement interval 3, not the force interval 9.
  timeout.ConvertLegacyDeadlines();
  EXPECT_EQ(timeout.deadlineBehavior, ActionDeadlineBehavior::RunAutomatically);
  EXPECT_EQ(timeout.deadlineInterval, 5);
  EXPECT_EQ(timeout.postActionDeadlineBehavior, ActionDeadlineBehavior::RunAutomatically);
  EXPECT_EQ(timeout.postActionDeadlineInterval, 3);

  ActionSettings locks;
  // EnsureLocks creates the locks with every flag cleared.
  locks.EnsureLocks();
  ASSERT_TRUE(locks.locks.has_value());
  for (std::size_t i = 0; i < SettingsLocks::kCount; ++i) EXPECT_FALSE(locks.locks->Flag(i));
}

TEST_F(ActionSettingsTest, ReadsTheCurrentFormWithLocks) {
  AutoUString<UTF8> contentID;
  // Besides the record, this parser returns the content ID, here "42".
  const ActionSettings s = ParseActionSettingsWithContentID(StringRange(SharedFixture("action_settings_current.xml")), contentID);
  EXPECT_EQ(contentID.Str(), "42");
  EXPECT_EQ(s.messageTitle.Str(), "Running");  // the running message's title comes last
  EXPECT_TRUE(s.hasMessage);                    // an empty "PreActionShowUI" is true
  EXPECT_EQ(s.activeUserRequirement, ActiveUserRequirement::RequireUser);
  EXPECT_EQ(s.activeUserType, ActiveUserType::UsersOfGroups);
  EXPECT_EQ(UIGroupConstraintsText(s.uiGroupConstraints).Str(), "L:Power%20Users,D:CORP%5cAdmins,S-1-5-21-1");
  EXPECT_TRUE(s.hasTimeRange);
  EXPECT_TRUE(s.hasStartTime);
  EXPECT_EQ(s.startOffset, 3600000000);
  EXPECT_FALSE(s.hasEndTime);
  // The three-day end offset is still read even though hasEndTime is false.
  EXPECT_EQ(s.endOffset, 3 * 86400000000);
  EXPECT_TRUE(s.hasDayOfWeekConstraint);
  EXPECT_TRUE(s.hasWhose);
  EXPECT_EQ(s.useUTCTime, 1u);
  EXPECT_TRUE(s.preActionCacheDownload);
  EXPECT_TRUE(s.reapply);
  EXPECT_EQ(s.hasReapplyInterval, 1u);
  // Index 9 is two hours.
  EXPECT_EQ(s.reapplyInterval, 9);
  EXPECT_FALSE(s.hasReapplyLimit);
  // The limit is read even though hasReapplyLimit stays false.
  EXPECT_EQ(s.reapplyLimit, 7u);
  EXPECT_TRUE(s.retry);
  EXPECT_EQ(s.retryCount, 5u);
  EXPECT_TRUE(s.hasTemporalDistribution);
  // Thirty minutes in microseconds.
  EXPECT_EQ(s.temporalDistribution, 1800000000);
  EXPECT_TRUE(s.hasRunningMessage);
  EXPECT_FALSE(s.continueOnErrors);
  EXPECT_TRUE(s.isOffer);
  EXPECT_TRUE(s.announceOffer);
  EXPECT_EQ(s.offerDescriptionHTML.Str(), "<b>Offer</b>");
  EXPECT_EQ(s.offerCategory.Str(), "Updates");
  EXPECT_EQ(s.messageText.Str(), "Save your work");
  EXPECT_TRUE(s.askToSaveWork);
  EXPECT_TRUE(s.messageShowActionButton);
  EXPECT_TRUE(s.messageShowCancelButton);
  // A "PreAction" element is the current form: its deadline stays as read.
  EXPECT_EQ(s.deadlineBehavior, ActionDeadlineBehavior::ForceToRun);
  EXPECT_EQ(s.deadlineType, PreActionDeadlineType::Absolute);
  EXPECT_EQ(s.deadlineInterval, 0);  // no interval lasts 90 minutes
  // Four hours in microseconds.
  EXPECT_EQ(s.deadlineOffset, 4 * 3600000000);
  EXPECT_TRUE(s.showConfirmation);
  EXPECT_EQ(s.confirmationText.Str(), "Sure?");
  EXPECT_EQ(s.runningMessageText.Str(), "Please wait");
  EXPECT_EQ(s.timeRangeStart, TimeOfDay(22, 30, 0));
  EXPECT_EQ(s.timeRangeEnd, TimeOfDay(23, 45, 10));
  EXPECT_EQ(s.dayOfWeekConstraint, (std::set<std::int32_t>{0, 1}));
  EXPECT_EQ(s.whoseProperty.Str(), "OS");
  EXPECT_EQ(s.whoseRelation.Str(), "contains");
  EXPECT_EQ(s.whoseValue.Str(), "Win");
  EXPECT_EQ(s.retryWaitBehavior, RetryWaitBehavior::WaitForReboot);
  // Index 10 is four hours.
  EXPECT_EQ(s.retryDelay, 10);
  EXPECT_EQ(s.postActionBehavior, PostActionBehavior::Shutdown);
  EXPECT_TRUE(s.restartShutdownAllowCancel);
  EXPECT_EQ(s.postActionDeadlineBehavior, ActionDeadlineBehavior::ForceToRun);
  EXPECT_EQ(s.postActionDeadlineInterval, 15);
  EXPECT_EQ(s.PostActionMessageTitle().Str(), "Going down");
  EXPECT_EQ(s.PostActionMessageText().Str(), "Bye");
  EXPECT_FALSE(s.restartShutdownPostponementInterval.has_value());

  ASSERT_TRUE(s.locks.has_value());
  // The fixture locks exactly these flag positions. Every other position must read false.
  const std::set<std::size_t> kLocked = {0, 2, 6, 16, 23, 25, 33};
  for (std::size_t i = 0; i < SettingsLocks::kCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.locks->Flag(i), kLocked.count(i) == 1);
  }

  // ParseActionSettings gives the same record.
  const ActionSettings same = ParseActionSettings(StringRange(SharedFixture("action_settings_current.xml")));
  EXPECT_EQ(same.messageTitle.Str(), "Running");
  EXPECT_EQ(same.deadlineOffset, s.deadlineOffset);
}

TEST_F(ActionSettingsTest, CurrentFormRules) {
  // An empty Settings element keeps every default except the UI group list, which holds three
  // entries by default and is emptied here.
  const ActionSettings empty = Parse(Wrap(""));
  EXPECT_TRUE(empty.hasEndTime);
  EXPECT_EQ(empty.reapplyLimit, 3u);
  EXPECT_FALSE(empty.locks.has_value());
  EXPECT_TRUE(empty.uiGroupConstraints.empty());  // every "Settings" element empties the list first

  // The later PreActionShowUI child overrides HasMessage. Only exact "0" and "false" read as
  // false, so "False" counts as true.
  EXPECT_FALSE(Parse(Wrap("<HasMessage>true</HasMessage><PreActionShowUI>false</PreActionShowUI>")).hasMessage);
  EXPECT_TRUE(Parse(Wrap("<HasMessage>False</HasMessage>")).hasMessage);
  EXPECT_FALSE(Parse(Wrap("<HasMessage>0</HasMessage>")).hasMessage);
  EXPECT_EQ(Parse(Wrap("<Message><Title>M</Title></Message><RunningMessage><Title>R</Title></RunningMessage>"))
                .messageTitle.Str(),
            "R");

  // A "Message" element is the older form: its deadline is rewritten from the intervals.
  const ActionSettings message = Parse(Wrap(
      "<Message><DeadlineBehavior>ForceToRun</DeadlineBehavior><DeadlineType>Absolute</DeadlineType>"
      "<DeadlineInterval>PT1H</DeadlineInterval></Message>"));
  // ConvertLegacyDeadlines runs after the read. The absolute deadline becomes an interval at index
  // 0, and the one-hour interval is dropped.
  EXPECT_EQ(message.deadlineBehavior, ActionDeadlineBehavior::ForceToRun);
  EXPECT_EQ(message.deadlineInterval, 0);
  EXPECT_EQ(message.deadlineType, PreActionDeadlineType::Interval);
  // The ten-minute timeout is index 5 and becomes a deadline that runs automatically.
  const ActionSettings timeout = Parse(Wrap("<Message><TimeoutInterval>PT10M</TimeoutInterval></Message>"));
  EXPECT_EQ(timeout.deadlineBehavior, ActionDeadlineBehavior::RunAutomatically);
  EXPECT_EQ(timeout.deadlineInterval, 5);
  const ActionSettings hasTimeout =
      Parse(Wrap("<PostActionBehavior><HasTimeout/><TimeoutInterval>P7D</TimeoutInterval></PostActionBehavior>"));
  EXPECT_EQ(hasTimeout.postActionDeadlineBehavior, ActionDeadlineBehavior::RunAutomatically);
  // P7D is index 18. It becomes the post-action deadline once HasTimeout is present.
  EXPECT_EQ(hasTimeout.postActionDeadlineInterval, 18);

  // Later "Settings" elements override what they name.
  const ActionSettings two = Parse(
      "<ActionSettings><Settings><RetryCount>4</RetryCount><HasRetry>1</HasRetry></Settings>"
      "<Settings><RetryCount>6</RetryCount></Settings></ActionSettings>");
  // The second Settings element names only RetryCount, so 6 replaces 4 while HasRetry from the
  // first element stays.
  EXPECT_EQ(two.retryCount, 6u);
  EXPECT_TRUE(two.retry);

  // Absolute times: local and UTC.
  const ActionSettings utc = Parse(Wrap("<StartDateTime>2024-05-01T10:00:00Z</StartDateTime>"
                                        "<EndDateTime>2024-05-02T10:00:00Z</EndDateTime>"));
  ASSERT_TRUE(utc.startDateTime.has_value());
  EXPECT_EQ(utc.startDateTime->time, TimeOfDay(10, 0, 0));
  EXPECT_EQ(utc.startDateTime->zone.seconds, 0);
  ASSERT_TRUE(utc.endDateTime.has_value());
  EXPECT_EQ(utc.endDateTime->date, Date(2024, 5, 2));
  const ActionSettings local = Parse(Wrap("<StartDateTimeLocal>2024-05-01T10:00:00Z</StartDateTimeLocal>"));
  ASSERT_TRUE(local.startDateTime.has_value());
  // The Local variant takes the zone from GetLocalZoneOffset, even though the text ends in Z.
  EXPECT_EQ(local.startDateTime->zone.seconds, GetLocalZoneOffset().seconds);
}

TEST_F(ActionSettingsTest, EndBeforeStartAndOtherErrors) {
  const std::string kEndBeforeStart = "The action cannot be scheduled to end before it starts";
  const std::string kFailed = "Failed to parse action settings.";
  const struct {
    std::string xml;
    std::string error;  // empty: no error
  } kCases[] = {
      {Wrap("<StartDateTimeOffset>P1D</StartDateTimeOffset><EndDateTimeOffset>PT12H</EndDateTimeOffset>"),
       kEndBeforeStart},
      {Wrap("<StartDateTimeOffset>P1D</StartDateTimeOffset><EndDateTimeLocalOffset>PT12H</EndDateTimeLocalOffset>"), ""},
      {Wrap("<StartDateTimeLocalOffset>P1D</StartDateTimeLocalOffset><EndDateTimeLocalOffset>P1D</EndDateTimeLocalOffset>"),
       ""},
      {Wrap("<StartDateTimeLocalOffset>P2D</StartDateTimeLocalOffset><EndDateTimeLocalOffset>P1D</EndDateTimeLocalOffset>"),
       kEndBeforeStart},
      {Wrap("<StartDateTime>2024-05-02T00:00:00Z</StartDateTime><EndDateTime>2024-05-01T00:00:00Z</EndDateTime>"),
       kEndBeforeStart},
      {Wrap("<StartDateTimeLocal>2024-05-02T00:00:00</StartDateTimeLocal>"
            "<EndDateTimeLocal>2024-05-01T00:00:00</EndDateTimeLocal>"),
       kEndBeforeStart},
      // Both readers refuse these; the own reader's error is the one raised.
      {"<ActionSettings></ActionSettings>", kFailed},
      {"<Settings><HasMessage>1</HasMessage></Settings>", kFailed},
  };
  // A case with an empty error expects no exception. Start and end are compared only when both are
  // of the same kind, so a non-local start with a local end passes, and so do equal offsets.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.xml);
    try {
      Parse(c.xml);
      EXPECT_EQ(c.error, "");
    } catch (const ExceptionPL& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // Unknown enumeration names fail with the error type of their own enumeration.
  EXPECT_THROW(Parse(Wrap("<ActiveUserType>Everyone</ActiveUserType>")), UnknownActiveUserType);
  EXPECT_THROW(Parse(Wrap("<RetryWait Behavior=\"Later\">PT1H</RetryWait>")), UnknownRetryWaitBehavior);
  EXPECT_THROW(Parse(Wrap("<PostActionBehavior Behavior=\"Halt\"></PostActionBehavior>")), UnknownPostActionBehavior);
  // ReapplyLimit takes no sign, so "-1" is not a numeral.
  EXPECT_THROW(Parse(Wrap("<ReapplyLimit>-1</ReapplyLimit>")), NotANumeral);
  // One past the largest 32-bit unsigned value.
  EXPECT_THROW(Parse(Wrap("<RetryCount>4294967296</RetryCount>")), NumeralTooLarge);
  // Text that is no time at all fails with the general error; a time out of range fails with
  // InvalidTime.
  EXPECT_THROW(Parse(Wrap("<TimeRange><StartTime>noon-ish</StartTime></TimeRange>")), DebuggableException);
  EXPECT_THROW(Parse(Wrap("<TimeRange><StartTime>25:00:00</StartTime></TimeRange>")), InvalidTime);
  // An ActionPreset root with no p child fails with std::out_of_range.
  EXPECT_THROW(Parse("<ActionPreset></ActionPreset>"), std::out_of_range);
  // The content-ID parser rejects even the older-form record that Parse accepts further below.
  AutoUString<UTF8> contentID;
  EXPECT_THROW(ParseActionSettingsWithContentID(LiteralRange("<ActionPreset><p/></ActionPreset>"), contentID),
               ExceptionPL);
}

TEST_F(ActionSettingsTest, FallsBackToTheOwnReader) {
  // Not well-formed for the XML library (an undeclared entity, a control byte), but the system's own
  // reader takes it.
  const ActionSettings s =
      Parse("<ActionSettings><Settings><ActionUITitle>A &nbsp; B\x01</ActionUITitle><RetryWait Behavior=\"WaitForReboot\">"
            "PT2H</RetryWait></Settings></ActionSettings>");
  // PT2H is index 9, two hours. The fallback reader therefore still reads the child that follows
  // the text the library refused.
  EXPECT_EQ(s.retryDelay, 9);
  // The title is only checked for the text before the entity and the control byte.
  EXPECT_NE(s.messageTitle.Str().find('A'), std::string::npos);
  // When both fail, the second reader's error is raised.
  EXPECT_THROW(Parse("not xml at all"), FormatError);
}

TEST_F(ActionSettingsTest, ReadsTheOlderForm) {
  const ActionSettings s = Parse(SharedFixture("action_preset_older.xml"));
  EXPECT_EQ(s.activeUserRequirement, ActiveUserRequirement::RequireNoUser);
  EXPECT_EQ(s.timeRangeStart, TimeOfDay(1, 1, 1));
  EXPECT_EQ(s.timeRangeEnd, TimeOfDay(23, 59, 0));
  // One hour in microseconds.
  EXPECT_EQ(s.endOffset, 3600000000);
  EXPECT_TRUE(s.hasStartTime);
  EXPECT_FALSE(s.hasEndTime);  // only "1" is true here
  EXPECT_TRUE(s.hasMessage);
  EXPECT_FALSE(s.hasRunningMessage);
  EXPECT_EQ(s.messageTitle.Str(), "Running title");
  EXPECT_EQ(s.messageText.Str(), "Text & more");
  EXPECT_EQ(s.messagePostponementInterval, 6);
  EXPECT_EQ(s.messageTimeoutInterval, 0);  // "1 Day" is no interval name
  EXPECT_EQ(s.postActionBehavior, PostActionBehavior::Shutdown);
  EXPECT_TRUE(s.reapply);
  EXPECT_EQ(s.hasReapplyInterval, 0u);
  EXPECT_EQ(s.reapplyLimit, 4u);
  EXPECT_EQ(s.retryCount, 9u);
  EXPECT_EQ(s.retryDelay, 9);
  EXPECT_EQ(s.retryWaitBehavior, RetryWaitBehavior::WaitForReboot);
  // Minus one second.
  EXPECT_EQ(s.startOffset, -1000000);
  // Two minutes.
  EXPECT_EQ(s.temporalDistribution, 120000000);
  EXPECT_EQ(s.forceRestartShutdownInterval, 20);
  EXPECT_EQ(s.whoseQuestionID, 17u);
  EXPECT_EQ(s.whoseRelation.Str(), "matches");
  EXPECT_EQ(s.whoseValue.Str(), "v");
  // The legacy deadlines are always converted.
  EXPECT_EQ(s.deadlineBehavior, ActionDeadlineBehavior::RunAutomatically);
  EXPECT_EQ(s.deadlineInterval, 6);
  EXPECT_EQ(s.postActionDeadlineBehavior, ActionDeadlineBehavior::RunAutomatically);
  // The post-action interval matches the force interval 20 read from the preset.
  EXPECT_EQ(s.postActionDeadlineInterval, 20);

  const ActionSettings empty = Parse("<ActionPreset><p/></ActionPreset>");
  // A preset with an empty p has no timeout, so conversion leaves a forced deadline at index 0, as
  // in the legacy case above.
  EXPECT_EQ(empty.deadlineBehavior, ActionDeadlineBehavior::ForceToRun);
  EXPECT_EQ(empty.deadlineInterval, 0);
  // The numeral reader rejects the trailing space.
  EXPECT_THROW(Parse("<ActionPreset><p><retryCount>4 </retryCount></p></ActionPreset>"), boost::bad_lexical_cast);
}

TEST_F(ActionSettingsTest, OptionalSettingsAreReadOnlyWhenPresent) {
  const auto root = ParseXMLFromReader(LiteralRange(
      "<Content><BaselineSettings><HasRetry>1</HasRetry></BaselineSettings>"
      "<BaselineSettingsLocks><RetryCount>1</RetryCount></BaselineSettingsLocks></Content>"));
  std::optional<ActionSettings> settings;
  // The record comes from the BaselineSettings child, and the BaselineSettingsLocks sibling fills
  // its locks.
  ReadOptionalActionSettings(*root, LiteralRange("BaselineSettings"), settings);
  ASSERT_TRUE(settings.has_value());
  EXPECT_TRUE(settings->retry);
  ASSERT_TRUE(settings->locks.has_value());
  EXPECT_TRUE(settings->locks->retryLocked);
  // With no Settings child, the filled holder is emptied.
  ReadOptionalActionSettings(*root, LiteralRange("Settings"), settings);
  EXPECT_FALSE(settings.has_value());
}

}  // namespace
