/*
 * Checks each relevance builder against its exact text for an action with id 42 and relevance
 * "exists x"; Str gives the clause text. Within a test, settings are changed step by step, so each
 * expectation depends on the changes made before it. Group builders take two related action ids
 * and the member list, and they throw RequirementFailure when a required id or the member list is
 * missing. A final test covers charset conversion, id joining and the related-id helper.
 */
#include <gtest/gtest.h>

#include <string>

#include "PropagationTestSupport.h"
#include "Shared/Database/Propagation/ActionConstraintRelevance.h"
#include "Shared/Database/Propagation/ActionMessageHelpers.h"
#include "platform/RequirementFailure.h"
#include "text/XercesReader.h"

namespace {

// The issue time for every action; the start-time expectation is this time shifted by the start
// offset.
constexpr std::int64_t kNow = 1707121800000000;

class ActionRelevanceTest : public testing::Test {
 protected:
  // A kind of -1 keeps the kind ActionFromDatabaseObject derived from the fields, and any
  // non-negative value overrides it.
  Action Make(const std::vector<std::pair<std::string, std::string>>& fields, ActionKind kind = -1) {
    auto all = fields;
    all.emplace_back("Relevance", "exists x");
    Action action = ActionFromDatabaseObject(StoredAction(42, all), kNow);
    if (kind >= 0) action.kind = kind;
    return action;
  }
  XercesToken xerces_ = InitializeXerces();
};

TEST_F(ActionRelevanceTest, RetryAndReapplyClauses) {
  Action action = Make({});
  EXPECT_EQ(RetryLimitRelevance(action).Str(),
            "(first active count of action < 1) OR ((active count of action > 0) AND (active count of action <= 0))");
  EXPECT_EQ(RetryWaitRelevance(action).Str(), "true");
  action.settings.retry = true;
  action.settings.retryCount = 3;
  action.settings.reapply = true;
  action.settings.hasReapplyLimit = false;
  // With retry on, the first operand becomes true and the count limit comes from retryCount.
  EXPECT_EQ(RetryLimitRelevance(action).Str(),
            "(true) OR ((active count of action > 0) AND (active count of action <= 3))");
  // Without a reapply limit, the limit operand is simply true.
  EXPECT_EQ(ReapplyLimitOrActiveRelevance(action).Str(), "(active count of action > 0) OR (true)");
  action.settings.hasReapplyLimit = true;
  action.settings.reapplyLimit = 3;
  // A limit of 3 is written as < 4, that is the limit plus one.
  EXPECT_EQ(ReapplyLimitRelevance(action).Str(), "first active count of action < 4");
  action.settings.retryDelay = ActionMessageTimeInterval::kOneHour;
  // With a retry delay, the clause allows a first run, a missing start time, or an elapsed delay.
  EXPECT_EQ(RetryWaitRelevance(action).Str(),
            "(active count of action = 0) OR (not exists active start time of action) OR ((now - active start time of "
            "action) > (hour))");
  action.settings.retryWaitBehavior = RetryWaitBehavior::WaitForReboot;
  EXPECT_EQ(RetryWaitRelevance(action).Str(),
            "(active count of action = 0) OR (not exists active start time of action) OR (boot time of operating "
            "system > active start time of action)");
  // A behaviour value outside the known cases is refused instead of producing text.
  action.settings.retryWaitBehavior = static_cast<RetryWaitBehavior>(7);
  EXPECT_THROW(RetryWaitRelevance(action), RequirementFailure);
}

TEST_F(ActionRelevanceTest, SuccessAndReapplyClauses) {
  Action action = Make({});
  action.successCriteria.option = SuccessCriteria::OriginalRelevance;
  EXPECT_EQ(ReapplyRelevance(action).Str(), "true");
  // Under OriginalRelevance, analysis success is the action's own relevance.
  EXPECT_EQ(AnalysisSuccessRelevance(action).Str(), "exists x");
  action.settings.hasReapplyInterval = 1;
  action.settings.reapplyInterval = ActionMessageTimeInterval::kOneDay;
  // A reapply interval keeps the action relevant while it is active or pending, and otherwise only
  // once the interval has passed since completion.
  EXPECT_EQ(ReapplyRelevance(action).Str(),
            "if ((active of action) OR ((pending of action) AND (active count of action > 0))) then (exists x) else "
            "((not exists complete time of action) OR (now - complete time of action > time interval \"1 day\"))");

  action.settings.hasReapplyInterval = 0;
  action.successCriteria.option = SuccessCriteria::RunToCompletion;
  action.script = ActionScript(LiteralRange("application/x-Tovrel-Windows-Shell"), LiteralRange("wait a\r\nwait b"));
  // The script has two lines, so RunToCompletion requires the active line number to be at most 2.
  EXPECT_EQ(SuccessCriteriaRelevance(action).Str(),
            "not exists active line number of action  or active line number of action  <= 2");
  EXPECT_EQ(ReapplyRelevance(action).Str(),
            "(active count of action = 0 ) OR (active of action) OR (not exists active line number of action  or "
            "active line number of action  <= 2)");
  // The analysis variant names action 42 and falls back to the relevance when the action has never
  // been active.
  EXPECT_EQ(AnalysisSuccessRelevance(action).Str(),
            "if (0 < first active count of action 42) then (not exists active line number of action 42 or active line "
            "number of action 42 <= 2) else (exists x)");
  action.script = ActionScript(LiteralRange("application/x-other"), LiteralRange("anything"));
  // Any other script type gives false for RunToCompletion.
  EXPECT_EQ(SuccessCriteriaRelevance(action).Str(), "false");
  action.successCriteria.option = SuccessCriteria::CustomRelevance;
  action.successCriteria.customRelevance = LiteralRange("custom");
  // Custom relevance is returned as given; the extra argument 9 does not appear in it.
  EXPECT_EQ(SuccessCriteriaRelevance(action, 9).Str(), "custom");
}

TEST_F(ActionRelevanceTest, ScheduleClauses) {
  const struct {
    const char* trace;
    TimeOfDay start, end;
    std::set<std::int32_t> days;
    std::string clause;
  } kCases[] = {
      {"day window", {8, 0, 0}, {17, 0, 0}, {},
       "((now - local time \"1 jan 1970 00:00:00\") mod day >= (8 * hour + 0 * minute)) AND ((now - local time \"1 "
       "jan 1970 00:00:00\") mod day <= (17 * hour + 0 * minute))"},
      {"over midnight", {22, 0, 0}, {6, 0, 0}, {},
       "((now - local time \"1 jan 1970 00:00:00\") mod day >= (22 * hour + 0 * minute)) OR ((now - local time \"1 "
       "jan 1970 00:00:00\") mod day <= (6 * hour + 0 * minute))"},
      {"whole day", {0, 0, 0}, {23, 59, 0}, {}, "true"},
      {"whole day, Monday and Friday", {0, 0, 0}, {23, 59, 59}, {5, 1},
       "\"MonFri\" contains first 3 of (now as string)"},
      {"window and days", {8, 0, 0}, {17, 0, 0}, {1, 3},
       "(((now - local time \"1 jan 1970 00:00:00\") mod day >= (8 * hour + 0 * minute)) AND ((now - local time \"1 "
       "jan 1970 00:00:00\") mod day <= (17 * hour + 0 * minute))) AND (\"MonWed\" contains first 3 of (now as "
       "string))"},
  };
  // Each case sets only the time range and the day set, and an empty set turns the day constraint
  // off. A range that starts after it ends wraps past midnight and joins with OR instead of AND.
  // Both 23:59:00 and 23:59:59 as the end of a range starting at midnight count as the whole day
  // and give true.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.trace);
    Action action = Make({});
    action.settings.hasTimeRange = true;
    action.settings.timeRangeStart = c.start;
    action.settings.timeRangeEnd = c.end;
    action.settings.hasDayOfWeekConstraint = !c.days.empty();
    action.settings.dayOfWeekConstraint = c.days;
    EXPECT_EQ(TimeWindowRelevance(action).Str(), c.clause);
  }
  Action action = Make({});
  action.settings.hasStartTime = true;
  action.settings.startOffset = 3600000000;
  EXPECT_EQ(StartTimeRelevance(action).Str(),
            "apparent registration server time > local time \"Mon, 05 Feb 2024 09:30:00\"");
  // With no end time set, the clause is true.
  EXPECT_EQ(EndTimeRelevance(action).Str(), "true");
  action.settings.activeUserRequirement = ActiveUserRequirement::RequireNoUser;
  EXPECT_EQ(CurrentUserRelevance(action).Str(), "not exists current user");
}

TEST_F(ActionRelevanceTest, SiteLockAndClientClauses) {
  Action action = Make({{"SourceTovrelId", "12"}, {"SourceSiteURL", "http://content.invalid/gather.exe/Updates"}});
  // A source site URL alone gives no site clause.
  EXPECT_EQ(SiteRelevance(action).Str(), "true");
  EXPECT_EQ(LockStateRelevance(action).Str(), "true");
  action.customActionScript = true;
  // Setting customActionScript adds the lock check.
  EXPECT_EQ(LockStateRelevance(action).Str(), "not locked of action lock state");
  action.siteURL = LiteralRange("http://server.invalid/cgi-bin/qxgather.exe/CustomSite_My_Apps");
  // A custom site URL makes the clause require that site, named by the last segment of the URL.
  EXPECT_EQ(SiteRelevance(action).Str(), "exists site \"CustomSite_My_Apps\"");
  action.targeting.SetCustomRelevance({AutoUString<UTF8>("target me")});
  EXPECT_EQ(TargetingAndSiteRelevance(action).Str(), "(exists site \"CustomSite_My_Apps\") AND (target me)");
  action.kind = ActionKinds::kGroupMember;
  // A group member leaves its targeting out and keeps only the site clause.
  EXPECT_EQ(TargetingAndSiteRelevance(action).Str(), "exists site \"CustomSite_My_Apps\"");
  action.kind = ActionKinds::kSubscription;
  // With the subscription kind, the lock clause is true again.
  EXPECT_EQ(LockStateRelevance(action).Str(), "true");
  EXPECT_EQ(ClientVersionRelevance(action).Str(), "true");
}

TEST_F(ActionRelevanceTest, GroupClauses) {
  const Action single = Make({});
  EXPECT_EQ(ApplicabilityRelevance(single, {}, {}, {}).Str(), "exists x");
  // A first related id adds a clause on that action's system constraint.
  EXPECT_EQ(ApplicabilityRelevance(single, ActionID{17}, {}, {}).Str(),
            "(exists x) AND (((not exists system constraint of action 17) or (system constraint of action 17 != 19)) )");
  EXPECT_EQ(GroupMemberActivationRelevance(single, {}, {}, {}).Str(), "true");

  const Action member = Make({}, ActionKinds::kGroupMember);
  EXPECT_EQ(GroupMemberActivationRelevance(member, ActionID{17}, ActionID{18}, {}).Str(),
            "(( not active of action 17 and ( not pending of action 17 or ( exists constraint of action 17 and exists "
            "(5; 1; 7) whose ( constraint of action 17 = it ) ) or ( exists system constraint of action 17 AND not "
            "exists (3; 6; 7; 8; 9; 17; 18; 19; 20; 21 ) whose ( system constraint of action 17 = it ) ) ) )) AND (( "
            "first active count of action 17 > 0 AND ( first active count of action 18 = 0 OR last active time of "
            "action 18 < last active time of action 17 ) ))");
  // Group member activation needs both related ids, and either one missing throws.
  EXPECT_THROW(GroupMemberActivationRelevance(member, ActionID{17}, {}, {}), RequirementFailure);
  EXPECT_THROW(GroupMemberActivationRelevance(member, {}, ActionID{18}, {}), RequirementFailure);

  const ActionGroupMembers members{{30, AutoUString<UTF8>("r30")}, {4, AutoUString<UTF8>("")}};
  // An empty member list yields false.
  EXPECT_EQ(GroupMembersConstrainedRelevance({}).Str(), "false");
  const std::string constrained = GroupMembersConstrainedRelevance(members).Str();
  // Members are checked in ascending id order, so action 4's clause comes first, just after the
  // opening parenthesis. Its empty relevance becomes true.
  EXPECT_EQ(constrained.find("( ( true ) AND ( constrained of action 4 AND constraint of action 4 != 1 AND constraint "
                             "of action 4 != 7 AND constraint of action 4 != 5 AND ( constraint of action 4 != 0 OR ( "
                             "exists system constraint of action 4 AND exists (3; 6; 7; 8; 9 ) whose ( system "
                             "constraint of action 4 = it ) ) ) ) )"),
            1u);
  // A member's non-empty relevance is wrapped in an exists-whose-if expression.
  EXPECT_NE(constrained.find("( ( exists true whose (if true then (r30) else false) ) AND ( constrained of action 30"),
            std::string::npos);

  const Action start = Make({}, ActionKinds::kGroupStart);
  // A start action also needs the second related id.
  EXPECT_THROW(ApplicabilityRelevance(start, ActionID{1}, {}, members), RequirementFailure);
  EXPECT_EQ(ApplicabilityRelevance(start, ActionID{1}, ActionID{2}, members).Str(),
            "((true) OR (exists true whose (if true then (r30) else false))) AND (( not exists first active count of action OR "
            "first active count of action = 0 OR ( exists first active count of action 2 AND first active count of "
            "action <= first active count of action 2 ) ))");
  // A start action's activation is the same constrained-members clause.
  EXPECT_EQ(GroupMemberActivationRelevance(start, ActionID{1}, ActionID{2}, members).Str(), constrained);

  const Action end = Make({}, ActionKinds::kGroupEnd);
  const std::string endApplicability = ApplicabilityRelevance(end, ActionID{1}, ActionID{2}, members).Str();
  // An end action's applicability opens with one system-constraint clause per member in ascending
  // order, then requires that the members are not constrained.
  EXPECT_EQ(endApplicability.rfind("(((not exists system constraint of action 4) or (system constraint of action 4 != "
                                   "19)) ) AND (((not exists system constraint of action 30)",
                                   0),
            0u);
  EXPECT_NE(endApplicability.find("AND (( not ( " + constrained + " ) ) AND ( ( first active count of action 1 > 0"),
            std::string::npos);
  // An end action with no members is refused.
  EXPECT_THROW(GroupMemberActivationRelevance(end, ActionID{1}, ActionID{2}, {}), RequirementFailure);
}

TEST_F(ActionRelevanceTest, ActivationClausesInOrder) {
  Action action = Make({{"WhoseRelevance", "w"}});
  action.settings.hasWhose = true;
  const auto clauses = ActivationRelevances(action, {}, {}, {});
  // With hasWhose set, the whose relevance is the first of the ten activation clauses, and the
  // others follow at fixed positions.
  ASSERT_EQ(clauses.size(), 10u);
  EXPECT_EQ(clauses[0].Str(), "w");
  EXPECT_EQ(clauses[4].Str(), "active count of action <= 0");
  EXPECT_EQ(clauses[6].Str(), "(active count of action > 0) OR (first active count of action < 1)");
  EXPECT_EQ(clauses[7].Str(), "true");
  EXPECT_EQ(clauses[8].Str(), "not locked of action lock state");
}

TEST(ActionMessageHelpersTest, CharsetsIdsAndRelatedActions) {
  // A character the target charset lacks becomes '?', and the UTF-8 é becomes its single
  // windows-1252 byte.
  EXPECT_EQ(ToMessageCharset(IANANamedTextEncoding("US-ASCII"), LiteralRange("5 \xE2\x82\xAC")).Str(), "5 ?");
  EXPECT_EQ(ToMessageCharset(IANANamedTextEncoding("windows-1252"), LiteralRange("\xC3\xA9")).Str(), "\xE9");
  // Ids are joined in numeric order, and no ids give an empty string.
  EXPECT_EQ(JoinActionIDs({30, 4, 12}, LiteralRange(",")).Str(), "4,12,30");
  EXPECT_EQ(JoinActionIDs({}, LiteralRange(",")).Str(), "");

  Action action;
  const ActionGroupMembers members{{12, {}}, {5, {}}, {9, {}}};
  action.kind = ActionKinds::kGroupEnd;
  // An end action relates to all its members and a start action to none. A member relates only to
  // the first related id, and only when that id is given.
  EXPECT_EQ(RelatedActionIDs(action, ActionID{1}, ActionID{2}, members), (std::set<ActionID>{5, 9, 12}));
  action.kind = ActionKinds::kGroupStart;
  EXPECT_TRUE(RelatedActionIDs(action, ActionID{1}, ActionID{2}, members).empty());
  action.kind = ActionKinds::kGroupMember;
  EXPECT_TRUE(RelatedActionIDs(action, {}, ActionID{2}, members).empty());
  EXPECT_EQ(RelatedActionIDs(action, ActionID{1}, {}, members), (std::set<ActionID>{1}));
}

}  // namespace
