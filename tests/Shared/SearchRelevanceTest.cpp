/*
 * Tests GenerateSearchRelevance, which turns a SearchDefinition into a relevance expression. It
 * uses the known computer groups, the retrieved properties, the Masthead's operator numbers and
 * the site the search is made for. The fixture builds three properties and five groups, and the
 * helpers make property objects, groups and components of each kind. Each component gives a clause
 * inside the ExistsTrueWhose wrapper. Clauses are joined with OR, or with AND under
 * joinByIntersection, and a client version test comes first. Unresolved components are reported
 * through flags, or refused with an exception when strict or intersecting.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Search/GenerateSearchRelevance.h"
#include "Shared/Store/DatabaseObject.h"
#include "Shared/Store/PropagationSite.h"
#include "Shared/Store/SearchDefinition.h"
#include "Shared/Store/TargetingData.h"
#include "platform/RequirementFailure.h"
#include "signing/Masthead.h"

namespace {

// The wrapper each component's clause is expected in. A negated comparison puts "not (…)" around
// the whole wrapper, not inside it.
std::string ExistsTrueWhose(const std::string& s) { return "exists true whose (if true then (" + s + ") else false)"; }
// Placed first and joined by AND when modern is true; with modern false the test expects the
// opposite version test joined by OR.
const std::string kModern = "version of client >= \"6.0.0.0\"";

// Builds a content type 5 object with a Question field, the form RetrievedProperty accepts.
// reserved adds IsReserved "Yes".
RetrievedProperty Property(std::int32_t siteID, std::int32_t id, const char* name, const char* question,
                           bool reserved) {
  DatabaseObject object;
  object.contentType = 5;
  object.siteID = siteID;
  object.id = id;
  object.name.Assign(CStringRange(name));
  object.siteName.Assign(LiteralRange("ActionSite"));
  object.AddField(LiteralRange("Question"), CStringRange(question));
  if (reserved) object.AddField(LiteralRange("IsReserved"), LiteralRange("Yes"));
  return RetrievedProperty(object);
}

// Every group is in site 1. Automatic groups use kAutoGroup targeting and the rest relevance
// targeting. The cases show this choosing between a "member of group" clause and a client setting
// clause.
ContentObject Group(std::int32_t id, const char* name, bool automatic) {
  ContentObject group;
  group.tovrelType = TovrelTypes::kComputerGroup;
  group.siteID = 1;
  group.id = id;
  group.name.Assign(CStringRange(name));
  group.targeting.kind = automatic ? ActionTargeting::kAutoGroup : ActionTargeting::kRelevance;
  return group;
}

SearchComponent Component(std::int32_t kind, std::int32_t comparison, const char* text = "") {
  SearchComponent c;
  c.kind = kind;
  c.comparison = comparison;
  c.searchText.Assign(CStringRange(text));
  return c;
}

SearchComponent RelevanceTest(const char* relevance, std::int32_t comparison) {
  SearchComponent c = Component(SearchComponentKind::kRelevance, comparison);
  c.relevance.Assign(CStringRange(relevance));
  return c;
}

// The site, analysis id and property id 1 line up with the fixture's property keys,
// RetrievedPropertyID{site, id, 1}, so a pair not in the map leaves the property unresolved.
SearchComponent PropertyTest(std::int32_t site, std::int32_t id, std::int32_t comparison, const char* text) {
  SearchComponent c = Component(-1, comparison, text);
  c.siteID = site;
  c.analysisID = id;
  c.propertyID = 1;
  return c;
}

class SearchRelevanceTest : public ::testing::Test {
 protected:
  // Operator bob has number 5, so his site reads "opsite5". Group 21 gets a correlated definition,
  // group 22 is issued from bob's operator site, group 23 from custom site Apps, and group 24 from
  // the master site.
  SearchRelevanceTest() {
    masthead_.AddOperator(5, LiteralRange("Bob"), LiteralRange("operator"), LiteralRange("bob"), true, false);
    for (const RetrievedProperty& p :
         {Property(1, 10, "Computer Name", "computer name", true), Property(1, 11, "Subscribed Sites", "ignored", true),
          Property(2, 12, "Free Space", "free space of drive \"c:\"", false)}) {
      properties_.emplace(p.Key(), p);
    }
    ContentObject lab = Group(20, "Lab", false);
    groups_.emplace(ContentObjectKey{1, 20}, lab);
    ContentObject correlated = Group(21, "Servers", false);
    correlated.correlatedGroupDefinition = SearchDefinition();
    groups_.emplace(ContentObjectKey{1, 21}, correlated);
    ContentObject opGroup = Group(22, "Bob Machines", true);
    opGroup.issuing.isOperatorSite = true;
    opGroup.issuing.issuer.Assign(LiteralRange("bob"));
    groups_.emplace(ContentObjectKey{1, 22}, opGroup);
    ContentObject customGroup = Group(23, "Apps Machines", true);
    customGroup.issuing.hasCustomSite = true;
    customGroup.issuing.customSite = CustomSiteName(LiteralRange("Apps"));
    groups_.emplace(ContentObjectKey{1, 23}, customGroup);
    groups_.emplace(ContentObjectKey{1, 24}, Group(24, "Everyone", true));
  }

  // Defaults are the master action site, non-strict, and a modern client, which the first two
  // tests rely on.
  SearchRelevance Generate(const SearchDefinition& definition, const PropagationSite& site = PropagationSite(),
                           bool strict = false, bool modern = true) {
    return GenerateSearchRelevance(groups_, properties_, masthead_, site, definition, modern, UTF8TextEncoding(),
                                   strict);
  }

  Masthead masthead_;
  RetrievedPropertyMap properties_;
  ComputerGroupMap groups_;
};

TEST_F(SearchRelevanceTest, EveryComponentKindGivesItsClause) {
  // Kind -7 is generated from its second kind and second comparison, here a relevance test with
  // IsFalse, so it yields a negated relevance clause.
  SearchComponent rewritten = Component(-7, 0);
  rewritten.secondKind = -4;
  rewritten.secondComparison = SearchComparison::kIsFalse;
  rewritten.relevance.Assign(LiteralRange("exists file \"x\""));
  const struct {
    const char* what;
    SearchComponent component;
    std::string clause;
  } kCases[] = {
      {"relevance test", RelevanceTest("name of operating system = \"Linux\"", SearchComparison::kIsTrue),
       ExistsTrueWhose("name of operating system = \"Linux\"")},
      {"negated relevance test", RelevanceTest("true", SearchComparison::kIsFalse),
       "not (" + ExistsTrueWhose("true") + ")"},
      {"second tuple of a rewritten component", rewritten, "not (" + ExistsTrueWhose("exists file \"x\"") + ")"},
      {"property contains", PropertyTest(1, 10, 0, "Web"),
       ExistsTrueWhose("exists (computer name) whose (it as string as lowercase contains \"Web\" as lowercase)")},
      {"property does not contain", PropertyTest(1, 10, 1, "a\"b"),
       ExistsTrueWhose(
           "not exists (computer name) whose (it as string as lowercase contains \"a%22b\" as lowercase)")},
      {"property equals", PropertyTest(2, 12, 2, "ABC"),
       ExistsTrueWhose("exists (free space of drive \"c:\") whose (it as string as lowercase = \"ABC\" as lowercase)")},
      {"property does not equal", PropertyTest(2, 12, 3, "1"),
       ExistsTrueWhose(
           "not exists (free space of drive \"c:\") whose (it as string as lowercase = \"1\" as lowercase)")},
      {"subscribed sites gets its own question", PropertyTest(1, 11, 2, "patches"),
       ExistsTrueWhose("exists (names of sites whose (name of it does not start with \"opsite\")) whose (it as "
                       "string as lowercase = \"patches\" as lowercase)")},
      {"group by name, other case", Component(-5, SearchComparison::kIsMember, "LAB"),
       ExistsTrueWhose("exists setting \"__Group_0_Lab\" whose (value of it is \"True\") of client")},
      {"group with a correlated definition", Component(-5, SearchComparison::kIsNotMember, "servers"),
       "not (" + ExistsTrueWhose("exists setting \"__Group_1_Servers\" whose (value of it is \"True\") of client") +
           ")"},
      {"automatic group of an operator site", Component(-5, SearchComparison::kIsMember, "Bob Machines"),
       ExistsTrueWhose("member of group 22 of site \"opsite5\"")},
      {"automatic group of a custom site", Component(-5, SearchComparison::kIsMember, "Apps Machines"),
       ExistsTrueWhose("member of group 23 of site \"CustomSite_Apps\"")},
      {"automatic group of the master site", Component(-5, SearchComparison::kIsMember, "everyone"),
       ExistsTrueWhose("member of group 24 of site \"actionsite\"")},
  };
  // Property comparisons 0 to 3 give contains, not contains, equals and not equals, with a quote
  // mark in the search text written as %22. Property 11 gets a sites question instead of its
  // Question field. Groups are found by name without case. Non-automatic groups test a client
  // setting named with 0, or with 1 when they have a correlated definition. Automatic groups test
  // membership by id on their issuing site's name.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    SearchDefinition definition;
    definition.components.push_back(c.component);
    const SearchDefinition before = definition;
    const SearchRelevance r = Generate(definition);
    EXPECT_FALSE(r.empty);
    EXPECT_FALSE(r.unresolvedGroup);
    EXPECT_FALSE(r.unresolvedProperty);
    // A single clause is not wrapped again by the join.
    EXPECT_EQ(r.relevance.Str(), "(" + kModern + ") AND (" + c.clause + ")");
    // The caller's definition is left as it was.
    EXPECT_EQ(definition.components[0].kind, before.components[0].kind);
    EXPECT_EQ(definition.components[0].relevance.Str(), before.components[0].relevance.Str());
  }
}

// Two clauses are each bracketed and joined by OR, or by AND once joinByIntersection is 1. With
// modern false the version test is inverted and joined by OR, so the result is true below that
// version regardless of the search.
TEST_F(SearchRelevanceTest, JoinsClientClauseAndUnresolvedComponents) {
  SearchDefinition two;
  two.components = {PropertyTest(1, 10, 0, "a"), PropertyTest(1, 10, 0, "b")};
  const std::string a =
      ExistsTrueWhose("exists (computer name) whose (it as string as lowercase contains \"a\" as lowercase)");
  const std::string b =
      ExistsTrueWhose("exists (computer name) whose (it as string as lowercase contains \"b\" as lowercase)");
  EXPECT_EQ(Generate(two).relevance.Str(), "(" + kModern + ") AND ((" + a + ") OR (" + b + "))");
  two.joinByIntersection = 1;
  EXPECT_EQ(Generate(two).relevance.Str(), "(" + kModern + ") AND ((" + a + ") AND (" + b + "))");
  EXPECT_EQ(Generate(two, PropagationSite(), false, false).relevance.Str(),
            "(version of client < \"6.0.0.0\") OR ((" + a + ") AND (" + b + "))");

  const struct {
    const char* what;
    std::vector<SearchComponent> components;
    bool empty, group, property;
  } kFalseCases[] = {
      {"no components", {}, true, false, false},
      {"only an ignored component", {Component(-6, 0)}, true, false, false},
      {"only references", {Component(-9, 0), Component(-8, 0)}, false, true, true},
      {"unknown group and property", {Component(-5, 6, "Nowhere"), PropertyTest(9, 9, 0, "x")}, false, true, true},
  };
  // Where no clause results, the relevance is "false". empty is set when nothing could be
  // generated from, and the unresolved flags when a group or property could not be used. Kind -6
  // is ignored, and kinds -9 and -8 set the group and property flags. A group name or property key
  // that is not found sets them as well.
  for (const auto& c : kFalseCases) {
    SCOPED_TRACE(c.what);
    SearchDefinition definition;
    definition.components = c.components;
    const SearchRelevance r = Generate(definition);
    EXPECT_EQ(r.relevance.Str(), "false");
    EXPECT_EQ(r.empty, c.empty);
    EXPECT_EQ(r.unresolvedGroup, c.group);
    EXPECT_EQ(r.unresolvedProperty, c.property);
  }
}

// Automatic groups are found only when the search is made for the site that issued them. That site
// is matched without case against the operator name or the custom site name.
TEST_F(SearchRelevanceTest, GroupsOfOtherSitesAreNotUsable) {
  SearchDefinition definition;
  definition.components = {Component(-5, 6, "Bob Machines"), Component(-5, 6, "Apps Machines")};
  // From another operator's site neither automatic group is found.
  const SearchRelevance other = Generate(definition, PropagationSite(LiteralRange("eve")));
  EXPECT_TRUE(other.unresolvedGroup);
  EXPECT_EQ(other.relevance.Str(), "false");
  // Each one's own site finds it.
  EXPECT_FALSE(Generate({0, 0, {definition.components[0]}, {}}, PropagationSite(LiteralRange("BOB"))).unresolvedGroup);
  EXPECT_FALSE(
      Generate({0, 0, {definition.components[1]}, {}}, PropagationSite(CustomSiteName(LiteralRange("apps"))))
          .unresolvedGroup);
}

// These cases throw instead of dropping a clause, since under intersection a dropped clause would
// widen the targets. The cases are a blank or empty relevance, an unknown group or property under
// strict, and any unresolved component under intersection, including a bare property reference.
TEST_F(SearchRelevanceTest, RefusalsInsteadOfWiderTargets) {
  SearchComponent blankRewritten = Component(-7, 0);
  blankRewritten.secondKind = -4;
  const struct {
    const char* what;
    std::vector<SearchComponent> components;
    std::uint32_t intersection;
    bool strict;
    const char* message;  // null: NoSuchRetrievedPropertyID
  } kCases[] = {
      {"blank relevance test", {RelevanceTest("  ", 4)}, 0, false, "Cannot add blank relevance clause."},
      {"empty rewritten relevance", {blankRewritten}, 0, false, "Cannot add blank relevance clause."},
      {"strict unknown group", {Component(-5, 6, "Nowhere")}, 0, true, "No such group name: Nowhere"},
      {"strict unknown property", {PropertyTest(9, 9, 0, "x")}, 0, true, nullptr},
      {"intersection with an unknown group", {PropertyTest(1, 10, 0, "a"), Component(-5, 6, "Nowhere")}, 1, false,
       "Cannot generate the relevance of a search that must match every component: a group or property it names "
       "cannot be found."},
      {"intersection with a property reference", {PropertyTest(1, 10, 0, "a"), Component(-8, 0)}, 1, false,
       "Cannot generate the relevance of a search that must match every component: a group or property it names "
       "cannot be found."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    SearchDefinition definition;
    definition.components = c.components;
    definition.joinByIntersection = c.intersection;
    // An unknown property under strict throws NoSuchRetrievedPropertyID, not
    // UnableToGenerateRelevance, so it is checked apart from the message cases.
    if (c.message == nullptr) {
      EXPECT_THROW(Generate(definition, PropagationSite(), c.strict), NoSuchRetrievedPropertyID);
      continue;
    }
    try {
      Generate(definition, PropagationSite(), c.strict);
      ADD_FAILURE() << "accepted";
    } catch (const UnableToGenerateRelevance& e) {
      EXPECT_EQ(e.Text().Str(), c.message);
    }
  }
  // Comparison 4 is outside the property comparisons 0 to 3 used above, and the question generator
  // refuses it with RequirementFailure.
  EXPECT_THROW(GenerateQuestionRelevance(LiteralRange("q"), 4, LiteralRange("x"), UTF8TextEncoding()),
               RequirementFailure);
}

}  // namespace
