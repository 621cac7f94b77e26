/*
 * Checks the MIME header lines that WriteActionConstraintHeaders and WriteActionUIHeaders write
 * for an action read from a stored object. Each fixture helper builds the action with
 * ActionFromDatabaseObject, writes one message into a FlatLines buffer between BeginMessage and
 * EndMessage, and splits the text on CRLF. The tests then compare whole lines or look up one field
 * by name. The current flag chooses between the current and the older header form. Both writers
 * get windows-1252 as charset, which is why UTF-8 input shows up as single raw or %-escaped bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../signing/MimeTestSupport.h"
#include "PropagationTestSupport.h"
#include "Shared/Database/Propagation/ActionSettingsHeaders.h"
#include "signing/MimeWriters.h"
#include "text/XercesReader.h"

namespace {

// Microseconds. StoredAction gives the object this same count as its creation time, so the UI
// test's one-hour start and two-day end offsets come out one hour and 48 hours after this moment's
// clock time.
constexpr std::int64_t kNow = 1707121800000000;
// Charset handed to both writers; non-ASCII UTF-8 text in the settings is expected back as single
// bytes of this set.
const IANANamedTextEncoding kCharset("windows-1252");

// The header lines a writer wrote, without their line ends.
std::vector<std::string> HeaderLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  // Splits on CRLF only. A last piece with no CRLF is still kept, but a trailing CRLF adds no
  // empty line: "A: 1\r\nB: 2\r\n" gives {"A: 1", "B: 2"}, and empty text gives no lines. A blank
  // line between two CRLFs stays as an empty string.
  while (at < text.size()) {
    const std::size_t end = text.find("\r\n", at);
    // When no CRLF is left, npos as the length takes the rest of the text.
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 2;
  }
  return lines;
}

// Keeps Xerces initialised for the length of each test through the token member.
class ActionSettingsHeadersTest : public testing::Test {
 protected:
  // Builds action 42 from the caller's fields with Relevance=true appended last, so the caller's
  // fields keep their order; the action is read at kNow.
  Action Make(const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    auto all = fields;
    all.emplace_back("Relevance", "true");
    return ActionFromDatabaseObject(StoredAction(42, all), kNow);
  }
  // Writes only the constraint headers of one message and returns its lines; the two literal
  // ranges are the same in every test, so only action, version and form vary.
  std::vector<std::string> Constraint(const Action& action, const Version& version, bool current) {
    FlatLines out;
    MessageWriter writer(out);
    writer.BeginMessage(0);
    WriteActionConstraintHeaders(writer, kCharset, action, version, current, LiteralRange("mailboxsite7"),
                                 LiteralRange("<p>"));
    writer.EndMessage(0);
    return HeaderLines(out.text);
  }
  // Same as Constraint but for the UI headers; the issuer is empty unless a test passes one.
  std::vector<std::string> UI(const Action& action, bool current, const char* issuer = "") {
    FlatLines out;
    MessageWriter writer(out);
    writer.BeginMessage(0);
    WriteActionUIHeaders(writer, kCharset, action, current, CStringRange(issuer));
    writer.EndMessage(0);
    return HeaderLines(out.text);
  }
  XercesToken xerces_ = InitializeXerces();
};

// Matches a whole line, name, colon, space and value together.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string FieldOf(const std::vector<std::string>& lines, const std::string& name) {
  for (const std::string& line : lines) {
    if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
  }
  return "<none>";
}

// With every setting at its default, a zero script version and the current form, exactly these
// seven lines come out in this order; vector equality also fails on any extra line.
TEST_F(ActionSettingsHeadersTest, TheConstraintFieldsOfADefaultActionInOrder) {
  EXPECT_EQ(Constraint(Make(), Version{{0, 0, 0, 0}, 4}, true),
            (std::vector<std::string>{"X-Morvex-Minimum-Required-Client-Version: 7.0.0.0",
                                      "X-Report-Criteria: IsOrWasRelevant", "action-active-user-requirement: None",
                                      "action-retry-limit: 3", "action-retry-delay: 1 hour", "action-try-limit: 1",
                                      "locking-exempt: 0"}));
}

TEST_F(ActionSettingsHeadersTest, MinimumClientVersion) {
  const struct {
    const char* trace;
    Version script;
    bool utc;
    bool current;
    const char* expected;
  } kCases[] = {
      {"script 9.5 with UTC", Version{{9, 5, 0, 0}, 4}, true, true, "9.5.0.0"},
      {"no script version", Version{{0, 0, 0, 0}, 4}, false, true, "7.0.0.0"},
      {"no script version, UTC", Version{{0, 0, 0, 0}, 4}, true, true, "8.0.0.0"},
      {"older form", Version{{0, 0, 0, 0}, 4}, false, false, "<none>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.trace);
    Action action = Make();
    // useUTCTime is numeric, so the bool case becomes 1 or 0.
    action.settings.useUTCTime = c.utc ? 1 : 0;
    EXPECT_EQ(FieldOf(Constraint(action, c.script, c.current), "X-Morvex-Minimum-Required-Client-Version"), c.expected);
  }
}

// The try limit is 1 while reapply is off, even with a limit of 3 set; with reapply on it becomes
// 3 + 1 = 4.
TEST_F(ActionSettingsHeadersTest, TryLimitRetryAndWindows) {
  Action action = Make();
  action.settings.reapply = false;
  action.settings.hasReapplyLimit = true;
  action.settings.reapplyLimit = 3;
  EXPECT_EQ(FieldOf(Constraint(action, {}, true), "action-try-limit"), "1");
  action.settings.reapply = true;
  EXPECT_EQ(FieldOf(Constraint(action, {}, true), "action-try-limit"), "4");
  // Without a reapply limit no try-limit line is written, and the reapply interval shows up as
  // action-try-delay instead.
  action.settings.hasReapplyLimit = false;
  action.settings.hasReapplyInterval = 1;
  action.settings.reapplyInterval = ActionMessageTimeInterval::kOneDay;
  // retry is false here, yet the expected retry-limit is still the count 9.
  action.settings.retry = false;
  action.settings.retryCount = 9;
  action.settings.retryWaitBehavior = RetryWaitBehavior::WaitForReboot;
  action.settings.hasTimeRange = true;
  // The window runs past midnight, from 22:00 to 06:00, and is written start first, as set.
  action.settings.timeRangeStart = TimeOfDay(22, 0, 0);
  action.settings.timeRangeEnd = TimeOfDay(6, 0, 0);
  action.settings.hasDayOfWeekConstraint = true;
  // Days given as 5, 1, 3 come out sorted as Mon,Wed,Fri.
  action.settings.dayOfWeekConstraint = {5, 1, 3};
  action.settings.hasWhose = true;
  // These UTF-8 bytes are expected as one windows-1252 byte in the header; the rest of the text,
  // comment included, passes through unchanged.
  action.whoseRelevance = LiteralRange("x = \"\xE2\x82\xAC\" /* kept */");
  action.settings.activeUserRequirement = ActiveUserRequirement::RequireUser;
  action.settings.preActionCacheDownload = true;
  const auto lines = Constraint(action, {}, true);
  EXPECT_EQ(FieldOf(lines, "action-try-limit"), "<none>");
  EXPECT_EQ(FieldOf(lines, "action-try-delay"), "1 day");
  EXPECT_EQ(FieldOf(lines, "action-retry-limit"), "9");
  EXPECT_EQ(FieldOf(lines, "action-retry-delay"), "after reboot");
  EXPECT_EQ(FieldOf(lines, "action-time-range"), "22:00:00, 06:00:00");
  EXPECT_EQ(FieldOf(lines, "action-day-of-week-constraint"), "Mon,Wed,Fri");
  EXPECT_EQ(FieldOf(lines, "action-activation-constraint"), "x = \"\x80\" /* kept */");
  EXPECT_EQ(FieldOf(lines, "action-active-user-requirement"), "RequireUser");
  EXPECT_EQ(FieldOf(lines, "action-download-during-precachestage"), "1");
}

// locking-exempt depends on kind, source site, custom script and form. trivial-action: 1 is
// written exactly when the action was read as a lock action.
TEST_F(ActionSettingsHeadersTest, LockingExemption) {
  const std::string external = "http://content.invalid/cgi-bin/gather.exe/Updates";
  const std::string operatorSite = "http://server.invalid/cgi-bin/qxgather.exe/opsite3";
  const struct {
    const char* trace;
    std::vector<std::pair<std::string, std::string>> fields;
    ActionKind kind;
    bool current;
    const char* expected;
  } kCases[] = {
      {"subscription", {}, ActionKinds::kSubscription, true, "1"},
      {"kind 1 from external content", {{"SourceTovrelId", "5"}, {"SourceSiteURL", external}}, 1, true, "0"},
      {"kind 0 from external content", {{"SourceTovrelId", "5"}, {"SourceSiteURL", external}}, 0, true, "<none>"},
      {"kind 0 from an operator site", {{"SourceTovrelId", "5"}, {"SourceSiteURL", operatorSite}}, 0, true, "0"},
      {"custom script", {{"SourceTovrelId", "5"}, {"SourceSiteURL", external}, {"CustomActionScript", "Yes"}}, 0, true,
       "0"},
      {"lock action", {{"IsLockAction", "Yes"}}, 0, true, "1"},
      {"older form, lock action", {{"IsLockAction", "Yes"}}, 0, false, "<none>"},
      {"older form, exempt", {{"LockingExempt", "Yes"}}, 0, false, "1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.trace);
    // The same external source gives 0 for kind 1 but no field for kind 0; a kind 0 action from
    // the operator-site address, or one with a custom script, gets 0. The older form writes
    // nothing for IsLockAction but writes 1 for LockingExempt.
    Action action = Make(c.fields);
    // kind is overwritten after reading, so the action is first read from its fields alone.
    action.kind = c.kind;
    const auto lines = Constraint(action, {}, c.current);
    EXPECT_EQ(FieldOf(lines, "locking-exempt"), c.expected);
    EXPECT_EQ(Has(lines, "trivial-action: 1"), action.isLockAction);
  }
}

TEST_F(ActionSettingsHeadersTest, InterfaceFields) {
  // windows-1252 is the deployment encoding only for this test; the guard restores the previous
  // one when it leaves scope.
  const ScopedDeploymentEncoding encoding("windows-1252");
  // The tag value is nested XML. Only the inner text reaches action-tag, with its UTF-8 bytes
  // turned into one %-escaped windows-1252 byte (%eb).
  Action action = Make({{"Tag", "<Tag><Tag>Zo\xC3\xAB Apps</Tag></Tag>"}});
  {
    const auto lines = UI(action, true);
    EXPECT_EQ(lines, (std::vector<std::string>{"action-ui-name: Deploy App", "action-ui-remote-consoles: 1",
                                               "action-tag: Zo%eb Apps"}));
  }
  ActionSettings& s = action.settings;
  s.hasStartTime = true;
  // Offsets are microseconds: 3600000000 is one hour, and 2 * 86400000000 is two days after the
  // action's time.
  s.startOffset = 3600000000;
  s.hasEndTime = true;
  s.endOffset = 2 * 86400000000LL;
  s.useUTCTime = 1;
  s.messageTitle = LiteralRange("Update: caf\xC3\xA9 - now");
  s.hasMessage = true;
  s.messageText = LiteralRange("text");
  s.messageShowCancelButton = true;
  s.activeUserRequirement = ActiveUserRequirement::RequireUser;
  s.showConfirmation = true;
  s.confirmationText = LiteralRange("sure?");
  s.deadlineType = PreActionDeadlineType::Interval;
  s.deadlineInterval = ActionMessageTimeInterval::kOneHour;
  s.deadlineBehavior = ActionDeadlineBehavior::RunAutomatically;
  s.activeUserType = ActiveUserType::LocalUsers;
  s.hasRunningMessage = true;
  s.runningMessageText = LiteralRange("running");
  s.postActionBehavior = PostActionBehavior::Restart;
  s.postActionDeadlineBehavior = ActionDeadlineBehavior::ForceToRun;
  s.postActionDeadlineInterval = ActionMessageTimeInterval::kTenMinutes;
  s.hasTemporalDistribution = true;
  // 7200000000 microseconds is 7200 seconds, which is written as the distribution period 120.
  s.temporalDistribution = 7200000000;
  // ':' becomes %3a and the accented letter its windows-1252 byte %e9; the same escaping turns
  // "sure?" into sure%3f below.
  const std::string title = "Update%3a caf%e9 - now";
  // Older form with issuer "Jo". message-text carries the confirmation text, while
  // short-description carries the message text. The one-hour deadline interval gives 3600 postpone
  // seconds and the ten-minute post-action interval gives 600. ForceToRun leaves nothing after
  // "restart ".
  EXPECT_EQ(UI(action, false, "Jo"),
            (std::vector<std::string>{
                "action-start-time: Mon, 05 Feb 2024 09:30:00", "action-end-time: Wed, 07 Feb 2024 08:30:00",
                "action-use-utc: 1", "action-ui-name: " + title, "action-issuer-name: Jo", "action-ui-1: 1,0,1,",
                "action-ui-short-description: text", "action-ui-confirmation-message: sure%3f",
                "action-ui-message-title: " + title, "action-ui-message-text: sure%3f", "action-ui-request-save: 0",
                "action-ui-allow-postpone-seconds: 3600", "action-ui-autorun-seconds: 300",
                "action-ui-remote-consoles: 0", "action-ui-progress-title: " + title,
                "action-ui-progress-text: running", "post-action-shutdown: restart ",
                "post-action-ui-shutdown-allow-cancel: 0", "post-action-ui-shutdown-postpone-seconds: 600",
                "post-action-ui-message-title: Restart Now",
                "post-action-ui-message-text: Your system administrator is requesting that you restart your "
                "computer%2e  Please save any unsaved work and then take this action to restart your computer%2e",
                "action-distribution-period: 120", "action-tag: Zo%eb Apps"}));
  s.deadlineType = PreActionDeadlineType::Absolute;
  // An absolute deadline offset of one day gives a deadline-to-run 24 hours after kNow's clock
  // time.
  s.deadlineOffset = 86400000000;
  // With RunAutomatically, 60 follows "restart". The current form writes no message title, and
  // UsersOfGroups adds the end-user-group line.
  s.postActionDeadlineBehavior = ActionDeadlineBehavior::RunAutomatically;
  s.activeUserType = ActiveUserType::UsersOfGroups;
  const auto lines = UI(action, true);
  EXPECT_EQ(FieldOf(lines, "action-ui-deadline-to-run"), "Tue, 06 Feb 2024 08:30:00");
  EXPECT_EQ(FieldOf(lines, "post-action-shutdown"), "restart 60");
  EXPECT_EQ(FieldOf(lines, "action-ui-message-title"), "<none>");
  EXPECT_EQ(FieldOf(lines, "action-ui-end-user-group"), "S:Win9x,S:WinNT,L:Administrators");
}

}  // namespace
