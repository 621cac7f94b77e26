/*
 * Builds ContentObjects from DatabaseObjects whose fields are added in order, passing them through
 * BuildContentObject with an optional PropertyTable. Each test checks what a kind of field
 * becomes: MIME headers and typed values, actions with their descriptions, success criteria,
 * analysis template properties and keys, or a correlated group's search definition. Several fields
 * hold XML, so the fixture keeps Xerces initialised for every test.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Shared/Store/CorrelatedGroup.h"
#include "Shared/Store/ContentObject.h"
#include "Shared/Store/DatabaseObject.h"
#include "foundation/Numerals.h"
#include "text/XercesReader.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// An object whose fields are added in order (repeated names get the next number).
DatabaseObject MakeObject(const Fields& fields, const char* siteName = "Site", std::int32_t siteID = 0,
                          std::int32_t id = 7) {
  DatabaseObject object;
  object.siteID = siteID;
  object.id = id;
  object.siteName.Assign(CStringRange(siteName));
  // Every object gets the user "admin"; only an action site exposes it as issuingUser.
  object.userName.Assign(LiteralRange("admin"));
  for (const auto& [name, value] : fields) object.AddField(StringRange(name), StringRange(value));
  return object;
}

ContentObject Build(const DatabaseObject& object, const PropertyTable& properties = PropertyTable()) {
  ContentObject result;
  BuildContentObject(object, properties, result);
  return result;
}

// A null begin pointer marks an absent header, reported as "<null>". This lets a check tell it
// apart from a header that is present with an empty value.
std::string Header(const ContentObject& object, const char* name) {
  const TextRange value = object.HeaderValue(CStringRange(name));
  return value.begin() ? value.Str() : std::string("<null>");
}

class ContentObjectTest : public ::testing::Test {
 protected:
  XercesToken xerces_ = InitializeXerces();
};

// "actionSITE" counts as the action site, so the site name is compared ignoring case; "MySite" and
// the empty name do not count.
TEST_F(ContentObjectTest, SiteIdentityHeadersAndFilterValues) {
  const ContentObject action = Build(MakeObject({}, "actionSITE"));
  EXPECT_TRUE(action.isActionSite);
  ASSERT_TRUE(action.issuingUser);
  EXPECT_EQ(action.issuingUser->Str(), "admin");
  const ContentObject other = Build(MakeObject({}, "MySite"));
  EXPECT_FALSE(other.isActionSite);
  EXPECT_FALSE(other.issuingUser);
  EXPECT_FALSE(Build(MakeObject({}, "")).isActionSite);

  // Only fields starting with exactly "MIME_" become headers, so "mime_foo" is dropped; the rest
  // of the field name is the header name.
  const ContentObject c = Build(MakeObject({{"MIME_x-tovrel-product", "Office"},
                                            {"MIME_character-set", "utf-8"},
                                            {"mime_foo", "ignored"},
                                            {"MIME_x-tovrel-cve", "CVE-1"},
                                            {"MIME_X-TOVREL-SANS", ""},
                                            {"MIME_x-empty", ""},
                                            {"Source", ""},
                                            {"EvaluateMembershipOnClient", "true"},
                                            {"Download Size", "1.5 MB"},
                                            {"Source Release Date", "3/5/2021"}}));
  // Header lookup ignores case, so the upper-case name finds the field written in lower case.
  EXPECT_EQ(Header(c, "X-TOVREL-PRODUCT"), "Office");
  EXPECT_EQ(Header(c, "character-set"), "utf-8");
  EXPECT_EQ(Header(c, "foo"), "<null>");
  EXPECT_EQ(Header(c, "x-tovrel-cve"), "CVE-1");
  // The cve header is answered by HeaderValue although it is not kept in mimeHeaders.
  EXPECT_EQ(c.mimeHeaders.count(AutoUString<UTF8>("x-tovrel-cve")), 0u);
  // Headers with empty values stay present as empty texts rather than null.
  EXPECT_EQ(Header(c, "x-tovrel-sans"), "");
  EXPECT_EQ(Header(c, "x-empty"), "");
  // An empty Source field still makes source non-null; only a missing field, as for the category,
  // leaves it null.
  EXPECT_FALSE(c.source.IsNull());
  EXPECT_TRUE(c.category.IsNull());
  // Only "True" with its capital sets the flag; "true" leaves it false, as the check further down
  // shows.
  EXPECT_FALSE(c.evaluateMembershipOnClient);
  ASSERT_TRUE(c.downloadSize);
  // "1.5 MB" gives 1048576, that is 1024 × 1024; an empty size gives no value at all.
  EXPECT_EQ(*c.downloadSize, 1048576u);
  ASSERT_TRUE(c.sourceReleaseDate);
  // The date is read month first: "3/5/2021" is the fifth of March.
  EXPECT_EQ(*c.sourceReleaseDate, Date(2021, 3, 5));
  EXPECT_FALSE(Build(MakeObject({{"Download Size", ""}})).downloadSize);
  EXPECT_TRUE(Build(MakeObject({{"EvaluateMembershipOnClient", "True"}})).evaluateMembershipOnClient);
  // An unknown Tovrel Type makes the whole build throw.
  EXPECT_THROW(Build(MakeObject({{"Tovrel Type", "Widget"}})), UnknownTovrelType);
}

// The description is taken from the text after the include tag that follows the first "cid:a"
// link. That gives "pre " up to the second link, then that link's text, then " post" up to the
// next include tag.
TEST_F(ContentObjectTest, ActionsTheirDescriptionsAndDeletion) {
  const std::string body =
      "<A href=\"cid:a\"><!--#include file=\"x\"-->pre <A href=\"cid:a\">link</A> post<!--#include file=\"y\"-->";
  const Fields action = {{"Body", body}, {"content-id", "a"}, {"ActionType", "application/x-Tovrel-Windows-Shell"},
                         {"ActionScript", "Tovrel Delete"}};
  const ContentObject fromBody = Build(MakeObject(action));
  EXPECT_FALSE(fromBody.hasMessage);
  ASSERT_EQ(fromBody.actions.size(), 1u);
  EXPECT_EQ(fromBody.actions[0].contentID.Str(), "a");
  EXPECT_EQ(fromBody.actions[0].description.prelink.Str(), "pre ");
  EXPECT_EQ(fromBody.actions[0].description.link.Str(), "link");
  EXPECT_EQ(fromBody.actions[0].description.postlink.Str(), " post");

  // The same fields plus a Message field give no actions at all.
  Fields withMessage = action;
  withMessage.emplace_back("Message", "m");
  EXPECT_TRUE(Build(MakeObject(withMessage)).actions.empty());

  // Description numbers order the actions; an action without one comes first, equal numbers keep
  // their field order.
  const ContentObject ordered = Build(MakeObject({{"content-id", "a"},
                                                  {"content-id", "b"},
                                                  {"content-id", "plain"},
                                                  {"content-id", "plain2"},
                                                  {"ActionDescriptionContentID", "b"},
                                                  {"ActionDescriptionContentID", "a"},
                                                  {"ActionDescriptionPrelink", "p1"},
                                                  {"ActionDescriptionLink", "l1"},
                                                  {"ActionDescriptionPostlink", "q1"}}));
  // Repeated field names are numbered in order, so description 1 names "b" and carries p1, l1 and
  // q1, and description 2 names "a". "plain" and "plain2" have no description and lead in field
  // order, giving plain, plain2, b, a.
  ASSERT_EQ(ordered.actions.size(), 4u);
  EXPECT_EQ(ordered.actions[0].contentID.Str(), "plain");
  EXPECT_EQ(ordered.actions[1].contentID.Str(), "plain2");
  EXPECT_EQ(ordered.actions[2].contentID.Str(), "b");
  EXPECT_EQ(ordered.actions[2].description.link.Str(), "l1");
  EXPECT_EQ(ordered.actions[3].contentID.Str(), "a");

  // "a_b_c_d" splits at its first two underscores: prelink "a", link "b", and the rest, "c_d", as
  // postlink.
  const ContentObject split = Build(MakeObject({{"content-id", "x"}, {"ActionDescription", "a_b_c_d"}}));
  ASSERT_EQ(split.actions.size(), 1u);
  EXPECT_EQ(split.actions[0].description.prelink.Str(), "a");
  EXPECT_EQ(split.actions[0].description.link.Str(), "b");
  EXPECT_EQ(split.actions[0].description.postlink.Str(), "c_d");
}

// The criteria fields are numbered 1 to 3. Entry 2 names "A" and entry 3 names "FIRST", each
// matching its action's content ID ignoring case. Entry 1 names no ID and falls to action 1 by its
// own number.
TEST_F(ContentObjectTest, SuccessCriteriaMatchByContentIDOrOwnNumber) {
  const ContentObject c = Build(MakeObject(
      {{"content-id", "first"},
       {"content-id", "a"},
       {"SuccessCriteria", "<ActionSuccessCriteria><SuccessCriteria Option=\"OriginalRelevance\"/></ActionSuccessCriteria>"},
       {"SuccessCriteria", "<ActionSuccessCriteria ContentID=\"A\"><SuccessCriteria Option=\"CustomRelevance\">x"
                           "</SuccessCriteria></ActionSuccessCriteria>"},
       {"SuccessCriteria", "<ActionSuccessCriteria ContentID=\"FIRST\"/>"}}));
  ASSERT_EQ(c.actions.size(), 2u);
  // Entry 3 has no SuccessCriteria child, so its result is RunToCompletion rather than entry 1's
  // OriginalRelevance.
  ASSERT_TRUE(c.actions[0].successCriteria);
  // Both the unnamed entry 1 and the named entry 3 apply to "first": the higher number wins.
  EXPECT_EQ(c.actions[0].successCriteria->option, SuccessCriteria::RunToCompletion);
  ASSERT_TRUE(c.actions[1].successCriteria);
  EXPECT_EQ(c.actions[1].successCriteria->option, SuccessCriteria::CustomRelevance);
  EXPECT_FALSE(c.actions[1].settings);
}

// Template parts with X-Property-ID become properties. Subject gives the name, the body lines "a"
// and "b" join into "a b", "TRUE" sets keepStatistics, and 01:00:00 becomes 3600000000, which is
// 3600 seconds counted in millionths. The part without an ID is skipped.
TEST_F(ContentObjectTest, AnalysisTemplatePropertiesAndPropertySet) {
  const std::string firstTemplate =
      "Content-Type: multipart/related; boundary=\"T\"\n\n"
      "--T\nX-Property-ID: 1\nSubject: One\nX-Keep-Statistics: TRUE\nX-Relevance-Evaluation-Period: 01:00:00\n"
      "Content-Type: application/x-morvex-itclient-property\n\na\nb\n"
      "--T\nX-Property-ID: 2\nSubject: Two\nContent-Type: application/x-morvex-itclient-property\n\nc\n"
      "--T\nSubject: no id\n\nignored\n--T--\n";
  const std::string secondTemplate =
      "Content-Type: multipart/related; boundary=\"T\"\n\n--T\nX-Property-ID: 9\n\nz\n--T--\n";
  const Fields fields = {{"Tovrel Type", "Analysis"},
                         {"content-id", "t1"},
                         {"ActionType", "application/x-morvex-analysis-template"},
                         {"ActionScript", firstTemplate},
                         {"content-id", "t2"},
                         {"ActionType", "APPLICATION/X-MORVEX-ANALYSIS-TEMPLATE"},
                         {"ActionScript", secondTemplate},
                         {"PropertyIDSet", "3\t4"}};
  const ContentObject analysis = Build(MakeObject(fields, "Site", 0, 7));
  ASSERT_EQ(analysis.analysisTemplateProperties.size(), 2u);
  const AnalysisProperty& one = analysis.analysisTemplateProperties[0];
  EXPECT_EQ(one.propertyID, 1u);
  EXPECT_EQ(one.name.Str(), "One");
  EXPECT_EQ(one.relevance.Str(), "a b");
  EXPECT_TRUE(one.keepStatistics);
  ASSERT_TRUE(one.evaluationPeriod);
  EXPECT_EQ(*one.evaluationPeriod, 3600000000);
  // Property 2 names no evaluation period, so it has none.
  EXPECT_FALSE(analysis.analysisTemplateProperties[1].evaluationPeriod);
  // Each key is site ID, object ID and property ID, here site 0 and object 7 from MakeObject. Only
  // properties 1 and 2 of the first template appear, not property 9 of the second. No key comes
  // from the PropertyIDSet.
  EXPECT_EQ(analysis.analysisPropertyKeys,
            (std::set<AnalysisPropertyKey>{AnalysisPropertyKey{0, 7, 1}, AnalysisPropertyKey{0, 7, 2}}));

  // Not an analysis: the template is not read, and the property set fills the keys from the table.
  Fields task = fields;
  // Changing the first field, "Tovrel Type", to "Task" makes the object no analysis.
  task[0].second = "Task";
  // The table maps the property IDs listed in the tab-separated PropertyIDSet to their keys.
  const PropertyTable table = {{3, AnalysisPropertyKey{1, 2, 3}}, {4, AnalysisPropertyKey{1, 2, 4}}};
  const ContentObject notAnalysis = Build(MakeObject(task), table);
  EXPECT_TRUE(notAnalysis.analysisTemplateProperties.empty());
  EXPECT_EQ(notAnalysis.analysisPropertyKeys, (std::set<AnalysisPropertyKey>{AnalysisPropertyKey{1, 2, 3}}));

  Fields badID = fields;
  // Field 3 is the first template's ActionScript; a property ID with trailing letters makes the
  // build throw NotANumeral.
  badID[3].second = "Content-Type: multipart/related; boundary=\"T\"\n\n--T\nX-Property-ID: 1x\n\nz\n--T--\n";
  EXPECT_THROW(Build(MakeObject(badID)), NotANumeral);
}

// A search definition is written out as text, stored in the field and read back. The two are
// compared by writing the read definition out again.
TEST_F(ContentObjectTest, CorrelatedGroupDefinitionIsReadFromItsText) {
  SearchDefinition definition;
  definition.searchType = SearchFilterTypes::kComputer;
  const std::string text = WriteSearchDefinition(definition).Str();
  const ContentObject c = Build(MakeObject({{"CorrelatedGroupMembershipDefinition", text}}));
  const std::optional<SearchDefinition> read = CorrelatedGroupDefinitionOf(c);
  ASSERT_TRUE(read);
  EXPECT_EQ(WriteSearchDefinition(*read).Str(), text);
  // Without the field there is no definition, and a root element other than the expected one
  // throws.
  EXPECT_FALSE(CorrelatedGroupDefinitionOf(Build(MakeObject({}))));
  EXPECT_THROW(ReadCorrelatedGroupDefinition(LiteralRange("<Other/>")), InvalidSearchDefinitionXML);
}

}  // namespace
