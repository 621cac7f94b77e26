/*
 * Tests the fixed vocabulary behind action settings: the 21-entry interval table, the name lookups
 * for the settings enumerations, the UI group constraint list and its text form, success criteria
 * XML in both directions, and the default deploy link text. Name lookups are exact and
 * case-sensitive. Interval lookups that find nothing give index 0, while enumeration lookups throw
 * an error type of their own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Store/ActionSettingsVocabulary.h"
#include "platform/RequirementFailure.h"
#include "text/XercesReader.h"

namespace {

class ActionSettingsVocabularyTest : public testing::Test {
 protected:
  // Keeps the Xerces token alive for each test, since several tests parse XML.
  XercesToken xerces_ = InitializeXerces();
};

TEST_F(ActionSettingsVocabularyTest, EveryIntervalByNameLengthAndRelevance) {
  const struct {
    const char* name;
    const char* relevance;
    std::int64_t seconds;
  } kIntervals[] = {
      {"1 minute", "minute", 60},         {"2 minutes", " 2 * minute", 120},  {"3 minutes", " 3 * minute", 180},
      {"4 minutes", " 4 * minute", 240},  {"5 minutes", " 5 * minute", 300},  {"10 minutes", "10 * minute", 600},
      {"15 minutes", "15 * minute", 900}, {"30 minutes", "30 * minute", 1800}, {"1 hour", "hour", 3600},
      {"2 hours", " 2 * hour", 7200},     {"4 hours", " 4 * hour", 14400},    {"6 hours", " 6 * hour", 21600},
      {"8 hours", " 8 * hour", 28800},    {"12 hours", "12 * hour", 43200},   {"1 day", "day", 86400},
      {"2 days", " 2 * day", 172800},     {"3 days", " 3 * day", 259200},     {"5 days", " 5 * day", 432000},
      {"7 days", " 7 * day", 604800},     {"15 days", "15 * day", 1296000},   {"30 days", "30 * day", 2592000},
  };
  // Row i must map to index i in both directions. Name and length lookups return i, and i gives
  // back that row's name, relevance text and length in microseconds.
  for (std::int32_t i = 0; i < 21; ++i) {
    SCOPED_TRACE(kIntervals[i].name);
    EXPECT_EQ(IntervalDisplayName(i).Str(), kIntervals[i].name);
    // Relevance texts for single-digit counts start with a space, so the count fills two
    // characters, as in " 2 * minute".
    EXPECT_EQ(IntervalRelevanceText(i).Str(), kIntervals[i].relevance);
    EXPECT_EQ(IntervalLength(i), kIntervals[i].seconds * 1000000);
    EXPECT_EQ(IntervalIndexFromName(CStringRange(kIntervals[i].name)), i);
    EXPECT_EQ(IntervalIndexFromLength(kIntervals[i].seconds * 1000000), i);
  }
  // "1 Day" differs only in case, yet like empty and unknown names it falls back to index 0. Index
  // 0 is also a real entry, one minute.
  EXPECT_EQ(IntervalIndexFromName(LiteralRange("1 Day")), 0);
  EXPECT_EQ(IntervalIndexFromName(LiteralRange("12 hours")), 13);
  EXPECT_EQ(IntervalIndexFromName(LiteralRange("")), 0);
  EXPECT_EQ(IntervalIndexFromName(LiteralRange("99 days")), 0);
  // A length one microsecond away from any entry also gives 0.
  EXPECT_EQ(IntervalIndexFromLength(3600000001), 0);
  // Out-of-range indexes give the length of index 0 instead of failing.
  EXPECT_EQ(IntervalLength(21), 60000000);
  EXPECT_EQ(IntervalLength(-1), 60000000);
  // The name and relevance lookups raise RequirementFailure for out-of-range indexes instead. The
  // test checks only that the message carries the given text.
  try {
    IntervalDisplayName(21);
    ADD_FAILURE() << "no error";
  } catch (const RequirementFailure& e) {
    EXPECT_NE(std::string(e.what()).find("ActionMessageTimeInterval: 130"), std::string::npos) << e.what();
  }
  try {
    IntervalRelevanceText(-1);
    ADD_FAILURE() << "no error";
  } catch (const RequirementFailure& e) {
    EXPECT_NE(std::string(e.what()).find("ActionMessageTimeInterval: 161"), std::string::npos) << e.what();
  }
  const auto element = ParseXMLFromReader(LiteralRange("<D>PT15M</D>"));
  // PT15M is 900 seconds, row 6.
  EXPECT_EQ(IntervalIndexFromDuration(*element), 6);
}

TEST_F(ActionSettingsVocabularyTest, EveryEnumerationByName) {
  EXPECT_EQ(ActiveUserRequirementFromName(LiteralRange("NoRequirement")), ActiveUserRequirement::NoRequirement);
  EXPECT_EQ(ActiveUserRequirementFromName(LiteralRange("RequireUser")), ActiveUserRequirement::RequireUser);
  EXPECT_EQ(ActiveUserRequirementFromName(LiteralRange("RequireNoUser")), ActiveUserRequirement::RequireNoUser);
  EXPECT_EQ(ActiveUserTypeFromName(LiteralRange("AllUsers")), ActiveUserType::AllUsers);
  EXPECT_EQ(ActiveUserTypeFromName(LiteralRange("LocalUsers")), ActiveUserType::LocalUsers);
  EXPECT_EQ(ActiveUserTypeFromName(LiteralRange("UsersOfGroups")), ActiveUserType::UsersOfGroups);
  EXPECT_EQ(RetryWaitBehaviorFromName(LiteralRange("WaitForInterval")),
            RetryWaitBehavior::RetryWaitBehaviorWaitForInterval);
  EXPECT_EQ(RetryWaitBehaviorFromName(LiteralRange("WaitForReboot")), RetryWaitBehavior::WaitForReboot);
  EXPECT_EQ(ActionDeadlineBehaviorFromName(LiteralRange("ForceToRun")), ActionDeadlineBehavior::ForceToRun);
  EXPECT_EQ(ActionDeadlineBehaviorFromName(LiteralRange("RunAutomatically")), ActionDeadlineBehavior::RunAutomatically);
  EXPECT_EQ(PreActionDeadlineTypeFromName(LiteralRange("Interval")), PreActionDeadlineType::Interval);
  EXPECT_EQ(PreActionDeadlineTypeFromName(LiteralRange("Absolute")), PreActionDeadlineType::Absolute);
  EXPECT_EQ(PostActionBehaviorFromName(LiteralRange("Nothing")), PostActionBehavior::Nothing);
  EXPECT_EQ(PostActionBehaviorFromName(LiteralRange("Restart")), PostActionBehavior::Restart);
  EXPECT_EQ(PostActionBehaviorFromName(LiteralRange("Shutdown")), PostActionBehavior::Shutdown);
  // The relevance lookup accepts these three exact expressions, not the enumeration names.
  EXPECT_EQ(ActiveUserRequirementFromRelevance(LiteralRange("true")), ActiveUserRequirement::NoRequirement);
  EXPECT_EQ(ActiveUserRequirementFromRelevance(LiteralRange("exists current user")), ActiveUserRequirement::RequireUser);
  EXPECT_EQ(ActiveUserRequirementFromRelevance(LiteralRange("not exists current user")),
            ActiveUserRequirement::RequireNoUser);

  // No lookup trims or folds case. A lower-case name, a trailing space or the full enumerator name
  // all throw.
  EXPECT_THROW(ActiveUserRequirementFromName(LiteralRange("requireuser")), UnknownActiveUserRequirement);
  EXPECT_THROW(ActiveUserRequirementFromRelevance(LiteralRange("RequireUser")), UnknownActiveUserRequirement);
  EXPECT_THROW(ActiveUserTypeFromName(LiteralRange("")), UnknownActiveUserType);
  // The enumerator is spelled RetryWaitBehaviorWaitForInterval, but its text name is
  // "WaitForInterval".
  EXPECT_THROW(RetryWaitBehaviorFromName(LiteralRange("RetryWaitBehaviorWaitForInterval")), UnknownRetryWaitBehavior);
  EXPECT_THROW(ActionDeadlineBehaviorFromName(LiteralRange("ForceToRun ")), UnknownActionDeadlineBehavior);
  EXPECT_THROW(PreActionDeadlineTypeFromName(LiteralRange("interval")), UnknownPreActionDeadlineType);
  EXPECT_THROW(PostActionBehaviorFromName(LiteralRange("Reboot")), UnknownPostActionBehavior);
  // what() gives this fixed text.
  EXPECT_STREQ(UnknownPostActionBehavior().what(), "class UnknownPostActionBehavior");

  const auto element = ParseXMLFromReader(LiteralRange("<T>LocalUsers</T>"));
  // This overload reads the name from the element's text.
  EXPECT_EQ(ActiveUserTypeFromName(*element), ActiveUserType::LocalUsers);
  EXPECT_EQ(PostActionBehaviorName(PostActionBehavior::Shutdown).Str(), "Shutdown");
  EXPECT_EQ(RetryWaitBehaviorName(RetryWaitBehavior::RetryWaitBehaviorWaitForInterval).Str(), "WaitForInterval");
}

TEST_F(ActionSettingsVocabularyTest, UserGroupConstraints) {
  // Only children of UIGroupConstraints elements are collected, in order, across every such
  // element. The group under Other is skipped, which leaves four entries.
  const std::vector<UIGroupConstraint> groups = ParseUIGroupConstraints(LiteralRange(
      "<Root><UIGroupConstraints><Win9xGroup/><WinNTGroup/><LocalGroup Name=\"Power Users\"/></UIGroupConstraints>"
      "<Other><LocalGroup Name=\"skipped\"/></Other>"
      "<UIGroupConstraints><DomainGroup Name=\"CORP\\Admins\" Sid=\"S-1-5-21-1\"/></UIGroupConstraints></Root>"));
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[2].kind, UIGroupConstraint::LocalGroup);
  EXPECT_EQ(groups[3].sid.Str(), "S-1-5-21-1");
  // The text form uses S: for system groups, L: for local groups and D: for domain groups, with
  // the sid after a comma. Names are percent-encoded with lower-case hex: a space becomes %20 and
  // a backslash %5c.
  EXPECT_EQ(UIGroupConstraintsText(groups).Str(), "S:Win9x,S:WinNT,L:Power%20Users,D:CORP%5cAdmins,S-1-5-21-1");
  EXPECT_EQ(UIGroupConstraintsText({}).Str(), "");

  // LocalGroup needs Name, and DomainGroup needs both Name and Sid.
  EXPECT_THROW(ParseUIGroupConstraints(LiteralRange("<R><UIGroupConstraints><LocalGroup/></UIGroupConstraints></R>")),
               NoSuchAttribute);
  EXPECT_THROW(ParseUIGroupConstraints(
                   LiteralRange("<R><UIGroupConstraints><DomainGroup Name=\"a\"/></UIGroupConstraints></R>")),
               NoSuchAttribute);
  // An unknown child element fails a requirement instead of being skipped.
  try {
    ParseUIGroupConstraints(LiteralRange("<R><UIGroupConstraints><Group/></UIGroupConstraints></R>"));
    ADD_FAILURE() << "no error";
  } catch (const RequirementFailure& e) {
    EXPECT_NE(std::string(e.what()).find("UIGroupConstraint: 94"), std::string::npos) << e.what();
  }
  std::vector<UIGroupConstraint> bad(1);
  // Kind 4 is outside the kinds the text writer handles, so it fails a requirement.
  bad[0].kind = 4;
  EXPECT_THROW(UIGroupConstraintsText(bad), RequirementFailure);
}

TEST_F(ActionSettingsVocabularyTest, SuccessCriteriaReadAndWritten) {
  const struct {
    const char* xml;
    std::int32_t option;
    const char* relevance;
    bool locked;
  } kCases[] = {
      {"<ActionSuccessCriteria/>", SuccessCriteria::RunToCompletion, "", false},
      {"<ActionSuccessCriteria><SuccessCriteria Option=\"CustomRelevance\">x &lt; 3</SuccessCriteria>"
       "<SuccessCriteriaLocked>1</SuccessCriteriaLocked></ActionSuccessCriteria>",
       SuccessCriteria::CustomRelevance, "x < 3", true},
      {"<ActionSuccessCriteria><SuccessCriteria Option=\"customrelevance\">x</SuccessCriteria></ActionSuccessCriteria>",
       SuccessCriteria::OriginalRelevance, "", false},
      {"<ActionSuccessCriteria><SuccessCriteria Option=\"RunToCompletion\">x</SuccessCriteria>"
       "<SuccessCriteriaLocked></SuccessCriteriaLocked></ActionSuccessCriteria>",
       SuccessCriteria::RunToCompletion, "", true},
      {"<ActionSuccessCriteria><SuccessCriteria>kept</SuccessCriteria>"
       "<SuccessCriteriaLocked>false</SuccessCriteriaLocked></ActionSuccessCriteria>",
       SuccessCriteria::RunToCompletion, "", false},
  };
  // An option is recognised only by its exact name: a lower-case one gives OriginalRelevance and a
  // missing one gives RunToCompletion. The relevance text is kept only for CustomRelevance. An
  // empty SuccessCriteriaLocked reads as true and "false" reads as false.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.xml);
    const SuccessCriteria criteria = ParseSuccessCriteria(CStringRange(c.xml));
    EXPECT_EQ(criteria.option, c.option);
    EXPECT_EQ(criteria.customRelevance.Str(), c.relevance);
    EXPECT_EQ(criteria.locked, c.locked);
  }
  AutoUString<UTF8> contentID;
  // The content ID comes from the root's ContentID attribute.
  ParseSuccessCriteriaWithContentID(LiteralRange("<ActionSuccessCriteria ContentID=\"7\"/>"), contentID);
  EXPECT_EQ(contentID.Str(), "7");
  try {
    // A root other than ActionSuccessCriteria is refused with this fixed message.
    ParseSuccessCriteria(LiteralRange("<SuccessCriteria/>"));
    ADD_FAILURE() << "no error";
  } catch (const ExceptionPL& e) {
    EXPECT_STREQ(e.what(), "Error parsing action success criteria.");
  }

  SuccessCriteria custom;
  custom.option = SuccessCriteria::CustomRelevance;
  custom.customRelevance.Assign(LiteralRange("x < 3"));
  custom.locked = true;
  // Relevance with a '<' is written inside a CDATA section. The locked line is written only when
  // locked is true.
  EXPECT_EQ(WriteSuccessCriteria(custom).Str(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ActionSuccessCriteria>\n"
            "\t<SuccessCriteria Option=\"CustomRelevance\"><![CDATA[x < 3]]></SuccessCriteria>\n"
            "\t<SuccessCriteriaLocked>1</SuccessCriteriaLocked>\n"
            "</ActionSuccessCriteria>");
  // Plain text is written as is, and the locked line is left out.
  custom.customRelevance.Assign(LiteralRange("plain"));
  custom.locked = false;
  EXPECT_EQ(WriteSuccessCriteria(custom).Str(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ActionSuccessCriteria>\n"
            "\t<SuccessCriteria Option=\"CustomRelevance\">plain</SuccessCriteria>\n"
            "</ActionSuccessCriteria>");
  SuccessCriteria original;
  original.option = SuccessCriteria::OriginalRelevance;
  original.customRelevance.Assign(LiteralRange("not written"));
  // OriginalRelevance writes an empty element and drops the stored relevance.
  EXPECT_EQ(WriteSuccessCriteria(original).Str(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ActionSuccessCriteria>\n"
            "\t<SuccessCriteria Option=\"OriginalRelevance\"></SuccessCriteria>\n"
            "</ActionSuccessCriteria>");
  // What is written reads back.
  custom.customRelevance.Assign(LiteralRange("a & b ]]> c"));
  // The text holds an ampersand and the CDATA end marker, yet it reads back unchanged.
  const SuccessCriteria back = ParseSuccessCriteria(WriteSuccessCriteria(custom));
  EXPECT_EQ(back.customRelevance.Str(), "a & b ]]> c");
}

TEST_F(ActionSettingsVocabularyTest, DeployLinkTextFromTheDefaultFormat) {
  // The default format is split into the text before the link, the link itself and the text after
  // it.
  const DeployLinkText text = MakeDeployLinkText();
  EXPECT_EQ(text.prelink.Str(), "Click ");
  EXPECT_EQ(text.link.Str(), "here");
  EXPECT_EQ(text.postlink.Str(), " to deploy this action.");
}

}  // namespace
