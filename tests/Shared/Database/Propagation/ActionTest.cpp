/*
 * Tests how ActionFromDatabaseObject turns a stored database object into an Action. The cases
 * cover a full fixture read from XML, the defaults of a bare object, and the kind taken from Yes
 * flags and the name. They also cover numeric fields that must parse, MIME_ header names, legacy
 * success criteria, and the end time, expiry and creator data. Every object comes from
 * StoredAction and is read at kNow, with Xerces kept initialised by the fixture.
 */
#include <gtest/gtest.h>

#include <string>

#include "PropagationTestSupport.h"
#include "Shared/Database/Propagation/Action.h"
#include "Shared/Store/DatabaseObject.h"
#include "foundation/Numerals.h"
#include "../../SharedFixtures.h"
#include "text/XercesReader.h"

namespace {

constexpr std::int64_t kNow = 1707121800000000;  // Mon, 05 Feb 2024 08:30:00 UTC

class ActionTest : public testing::Test {
 protected:
  XercesToken xerces_ = InitializeXerces();
};

TEST_F(ActionTest, StoredFixtureBecomesAnActionRecord) {
  // The fixture's non-ASCII text is read under windows-1252 for this test only.
  const ScopedDeploymentEncoding encoding("windows-1252");
  DatabaseObject object = StoredAction(42, {});
  // Fields from the shared XML file are added to the object built by StoredAction, so the ID
  // checked below is the 42 given there.
  DatabaseObject::ReadXML(object.fields, StringRange(SharedFixture("stored_action.xml")));
  const Action action = ActionFromDatabaseObject(object, kNow);

  EXPECT_EQ(action.id, 42u);
  EXPECT_EQ(action.kind, ActionKinds::kSingleStored);
  EXPECT_EQ(action.targeting.kind, ActionTargeting::kIDSet);
  EXPECT_EQ(action.relevance.Text().Str(), "exists file \"c:\\app.exe\"");
  EXPECT_EQ(action.script.contentType.Str(), "application/x-Tovrel-Windows-Shell");
  EXPECT_EQ(action.script.script.Str(), "run \"{pathname of system folder}\\cmd.exe\"");
  EXPECT_EQ(action.whoseRelevance.Str(), "name of operating system = \"Win10\"");
  EXPECT_TRUE(action.hasSourceContent);
  EXPECT_EQ(action.sourceContentID, 12u);
  // With source content present, the context content ID is the source ID, 12.
  EXPECT_EQ(action.ContextContentID(), 12u);
  EXPECT_EQ(action.sourceContentName.Str(), "Patch for App");
  EXPECT_EQ(action.sourceSiteName.Str(), "Updates");
  EXPECT_EQ(action.siteURL.Str(), "http://content.invalid/cgi-bin/gather.exe/Updates");

  ASSERT_EQ(action.parameters.size(), 2u);
  // Parameters are keyed by their UTF-8 names; at() throws on a missing name, so a wrong key fails
  // the test.
  EXPECT_EQ(action.parameters.at(AutoUString<UTF8>("a b")).Str(), "c");
  EXPECT_EQ(action.parameters.at(AutoUString<UTF8>("caf\xC3\xA9")).Str(), "\xC3\xA9t\xC3\xA9");

  EXPECT_EQ(action.middleActions, (std::set<ActionID>{3, 5, 7}));
  EXPECT_EQ(action.dependencies, (std::set<ActionID>{2, 40}));
  EXPECT_TRUE(action.isLockAction);
  EXPECT_TRUE(action.urgent);
  EXPECT_FALSE(action.includeInRelevance);
  EXPECT_TRUE(action.lockingExempt);
  EXPECT_TRUE(action.customActionScript);
  EXPECT_FALSE(action.isMailboxAction);  // only exactly "Yes" counts
  EXPECT_TRUE(action.hasSecureParameters);
  EXPECT_EQ(action.domainID, 0x42455343u);
  // delay is in microseconds: 300000000 is 300 seconds.
  EXPECT_EQ(action.delay, 300000000);
  ASSERT_TRUE(action.dateRange);
  EXPECT_EQ(action.dateRange->startMonth, 2);
  EXPECT_EQ(action.dateRange->startDay, 5);
  EXPECT_EQ(action.dateRange->startYear, 2024);
  EXPECT_EQ(action.dateRange->endMonth, 12);
  EXPECT_EQ(action.dateRange->endDay, 31);
  EXPECT_EQ(action.dateRange->endYear, 2025);
  ASSERT_TRUE(action.expirationTime);
  // An expiration time of zero microseconds still counts as expired at kNow.
  EXPECT_EQ(DateTimeToMicroseconds(*action.expirationTime), 0);
  EXPECT_TRUE(action.expired);

  // Header names keep their first place; the typed "MIME_" names are not headers.
  ASSERT_EQ(action.mimeHeaders.size(), 2u);
  EXPECT_EQ(action.mimeHeaders.Entries()[0].first.Str(), "x-custom-header");
  EXPECT_EQ(action.mimeHeaders.Entries()[0].second.Str(), "second");
  EXPECT_EQ(action.mimeHeaders.Entries()[1].first.Str(), "x-other");

  // One public tag per name, private tags apart; names in byte order.
  ASSERT_EQ(action.tags.size(), 3u);
  auto tag = action.tags.begin();
  EXPECT_EQ(tag->name.Str(), "Apps");
  ++tag;
  EXPECT_EQ(tag->name.Str(), "Servers");
  EXPECT_FALSE(tag->isPrivate);
  EXPECT_EQ(tag->id, 0u);  // the first of two equal tags stays
  ++tag;
  EXPECT_TRUE(tag->isPrivate);
  EXPECT_EQ(tag->user, 3u);

  EXPECT_EQ(action.successCriteria.option, SuccessCriteria::RunToCompletion);
  // No creation time is taken here; ExpirationFromTheEndTime shows it filled once the object has a
  // parentID of 1.
  EXPECT_FALSE(action.creationTime);
}

TEST_F(ActionTest, ABareActionHasTheDefaults) {
  // Only Relevance is stored, so every other value checked below is the reader's default.
  const Action action = ActionFromDatabaseObject(StoredAction(7, {{"Relevance", "true"}}), kNow);
  EXPECT_EQ(action.kind, ActionKinds::kSingleStored);
  EXPECT_EQ(action.successCriteria.option, SuccessCriteria::RunToCompletion);
  EXPECT_TRUE(action.includeInRelevance);
  EXPECT_FALSE(action.urgent || action.lockingExempt || action.hasSourceContent || action.isLockAction);
  EXPECT_TRUE(action.parameters.empty() && action.tags.empty() && action.mimeHeaders.empty());
  EXPECT_FALSE(action.delay);
  // The reference date is taken from kNow.
  EXPECT_EQ(action.referenceTime.date, Date(2024, 2, 5));
  EXPECT_FALSE(action.settings.hasEndTime);
  EXPECT_FALSE(action.expired);

  // Content type 3 instead of StoredAction's 7 gives the plain single kind.
  DatabaseObject content = StoredAction(0, {{"CustomRelevance", "true"}});
  content.contentType = 3;
  EXPECT_EQ(ActionFromDatabaseObject(content, kNow).kind, ActionKinds::kSingle);
}

// The kind comes from the Yes flags and, for start/end actions, from the name. The urgent check at
// the end ties urgency to kinds 7 and 8.
TEST_F(ActionTest, KindFromTheFlagFields) {
  const struct {
    const char* trace;
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    ActionKind kind;
  } kCases[] = {
      {"start action", "Start Action", {{"IsStartEndAction", "Yes"}}, ActionKinds::kGroupStart},
      {"other case is an end action", "start action", {{"IsStartEndAction", "Yes"}}, ActionKinds::kGroupEnd},
      {"member after pre-group", "m", {{"IsPreGroupAction", "Yes"}, {"IsMultipleActionGroupMember", "Yes"}}, 5},
      {"pre-group after member", "m", {{"IsMultipleActionGroupMember", "Yes"}, {"IsPreGroupAction", "Yes"}}, 5},
      {"post-group", "m", {{"IsPostGroupAction", "Yes"}}, ActionKinds::kPostGroup},
      {"computer group", "m", {{"IsComputerGroupAction", "Yes"}}, ActionKinds::kComputerGroup},
      {"management rights", "m", {{"IsManagementRightsAction", "Yes"}}, ActionKinds::kManagementRights},
      {"subscription", "m", {{"IsSubscriptionAction", "Yes"}}, ActionKinds::kSubscription},
      {"flag must be Yes", "m", {{"IsSubscriptionAction", "YES"}}, ActionKinds::kSingleStored},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.trace);
    // The two member/pre-group cases store the same flags in opposite orders, and both must give
    // kind 5.
    auto fields = c.fields;
    fields.emplace_back("Relevance", "true");
    // The name is StoredAction's third argument. With IsStartEndAction, only "Start Action" in
    // exactly that case gives a group start, and any other name gives a group end.
    const Action action = ActionFromDatabaseObject(StoredAction(5, fields, c.name), kNow);
    EXPECT_EQ(action.kind, c.kind);
    // urgent is expected exactly for kinds 7 and 8.
    EXPECT_EQ(action.urgent, c.kind == 7 || c.kind == 8);
  }
}

// Each bad value makes the read throw: non-digits, an empty list item, a trailing comma, a
// negative ID, 4294967296 (one past the 32-bit unsigned maximum), and a DateRange holding a single
// date.
TEST_F(ActionTest, NumbersThatDoNotParseEndTheRead) {
  const struct {
    const char* field;
    const char* contents;
  } kCases[] = {
      {"SourceTovrelId", "abc"},         {"StartEndMiddleActions", "3,,5"}, {"StartEndMiddleActions", "3,"},
      {"ActionDependency", "-1"},        {"ExpirationTime", "4294967296"},  {"DateRange", "02/05/2024"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.contents);
    const DatabaseObject object = StoredAction(5, {{"Relevance", "true"}, {c.field, c.contents}});
    EXPECT_ANY_THROW(ActionFromDatabaseObject(object, kNow));
  }
  // Non-digits throw NotANumeral specifically.
  EXPECT_THROW(ActionFromDatabaseObject(StoredAction(5, {{"Relevance", "true"}, {"SourceTovrelId", "x"}}), kNow),
               NotANumeral);
  // 4294967295 parses, but like 0 it means there is no source content.
  const Action unknownSource =
      ActionFromDatabaseObject(StoredAction(5, {{"Relevance", "true"}, {"SourceTovrelId", "4294967295"}}), kNow);
  EXPECT_FALSE(unknownSource.hasSourceContent);
  const Action zeroSource =
      ActionFromDatabaseObject(StoredAction(5, {{"Relevance", "true"}, {"SourceTovrelId", "0"}}), kNow);
  EXPECT_FALSE(zeroSource.hasSourceContent);
}

TEST_F(ActionTest, HeaderNamesThatCannotBeHeadersAreRefused) {
  // Refused names are MIME_ with nothing after it, one with a space, one with a colon and one with
  // non-ASCII bytes.
  for (const char* name : {"MIME_", "MIME_bad name", "MIME_a:b", "MIME_x\xC3\xA9"}) {
    SCOPED_TRACE(name);
    const DatabaseObject object = StoredAction(5, {{"Relevance", "true"}, {name, "v"}});
    EXPECT_THROW(ActionFromDatabaseObject(object, kNow), InvalidActionHeaderName);
  }
}

// A DefaultCustomRelevance equal to the relevance, with the shell script type, gives
// OriginalRelevance. With another script type, a text that only starts like the shell template
// stays RunToCompletion. The full template text becomes CustomRelevance and is kept verbatim. An
// empty value leaves the default.
TEST_F(ActionTest, LegacySuccessCriteria) {
  const std::string notShell = "not exists last active time of action ACTIONID";
  const struct {
    const char* trace;
    const char* type;
    std::string legacy;
    std::int32_t option;
  } kCases[] = {
      {"same as relevance", "application/x-Tovrel-Windows-Shell", "exists x", SuccessCriteria::OriginalRelevance},
      {"other script type", "application/x-other", notShell + " and more", SuccessCriteria::RunToCompletion},
      {"shell template for other type", "application/x-other",
       "not exists last active line number of action ACTIONID or last active line number of action ACTIONID <= 3",
       SuccessCriteria::CustomRelevance},
      {"empty changes nothing", "application/x-other", "", SuccessCriteria::RunToCompletion},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.trace);
    const Action action = ActionFromDatabaseObject(
        StoredAction(5, {{"Relevance", "exists x"}, {"____EmbeddedActionType", c.type}, {"DefaultCustomRelevance", c.legacy}}),
        kNow);
    EXPECT_EQ(action.successCriteria.option, c.option);
    if (c.option == SuccessCriteria::CustomRelevance) {
      EXPECT_EQ(action.successCriteria.customRelevance.Str(), c.legacy);
    }
  }
}

TEST_F(ActionTest, ExpirationFromTheEndTime) {
  // Issued at kNow, ending two days later; "now" six hours after that end.
  const std::string end = std::to_string(kNow / 1000000 + 48 * 3600);
  // afterEnd is 54 hours after kNow in microseconds, six hours past the end; EndTime above is
  // stored in seconds, hence kNow / 1000000 plus 48 * 3600.
  const std::int64_t afterEnd = kNow + (48 + 6) * 3600LL * 1000000;
  const Action local = ActionFromDatabaseObject(StoredAction(5, {{"Relevance", "true"}, {"EndTime", end}}), afterEnd);
  EXPECT_TRUE(local.settings.hasEndTime);
  // Without UTCTimeZone the same end time is not expired at afterEnd; with it the action has
  // expired.
  EXPECT_FALSE(local.expired);
  const Action utc = ActionFromDatabaseObject(
      StoredAction(5, {{"Relevance", "true"}, {"EndTime", end}, {"UTCTimeZone", "Yes"}}), afterEnd);
  EXPECT_EQ(utc.settings.useUTCTime, 1u);
  EXPECT_TRUE(utc.expired);

  DatabaseObject topLevel = StoredAction(5, {{"Relevance", "true"}});
  // Only here is a parentID set, and with it the creation time and creator name come from the
  // object's creationTime and userName.
  topLevel.parentID = 1;
  const Action action = ActionFromDatabaseObject(topLevel, kNow);
  ASSERT_TRUE(action.creationTime && action.creatorName);
  EXPECT_EQ(*action.creationTime, topLevel.creationTime);
  EXPECT_EQ(action.creatorName->Str(), "alice");
}

}  // namespace
