/*
 * Tests how ReadTargetingData turns a DatabaseObject's fields into an ActionTargeting of one kind
 * (ID set, name set, auto group, relevance or property), and how that kind's WriteFields and
 * TargetingRelevance render it back. ObjectWith builds objects from ordered name/value pairs;
 * several tests show that stored field order decides which targeting field wins. The later tests
 * cover MakeCustomSiteName and CustomSiteName under a chosen deployment encoding, then
 * IssuingFields and ReadDelayField on stored objects.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Shared/Store/DatabaseObject.h"
#include "Shared/Store/IssuingFields.h"
#include "Shared/Store/SearchDefinition.h"
#include "Shared/Store/TargetingData.h"
#include "platform/DeploymentEncoding.h"
#include "platform/RequirementFailure.h"
#include "text/CharacterSets.h"
#include "text/XercesReader.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Defaults to content type 3 and ID 0, and adds fields in the order given, which the
// order-sensitive tests rely on.
DatabaseObject ObjectWith(const Fields& fields, std::int32_t contentType = 3, std::int32_t id = 0) {
  DatabaseObject object;
  object.contentType = contentType;
  object.id = id;
  for (const auto& [name, contents] : fields) object.AddField(StringRange(name), StringRange(contents));
  return object;
}

// Builds a search definition with the given number of components, each of kind -4 with relevance
// "true", and serializes it to the text stored in GroupSpecificationXML.
std::string GroupSpecification(std::size_t components) {
  SearchDefinition definition;
  for (std::size_t i = 0; i < components; ++i) {
    SearchComponent component;
    component.kind = -4;
    component.relevance = LiteralRange("true");
    definition.components.push_back(component);
  }
  return WriteSearchDefinition(definition).Str();
}

std::string RelevanceOf(const ActionTargeting& targeting) { return TargetingRelevance(targeting).Text().Str(); }

class TargetingDataTest : public testing::Test {
 protected:
  // Keeps Xerces initialized while tests read and write group specification XML.
  XercesToken xerces_ = InitializeXerces();
};

TEST_F(TargetingDataTest, LastTargetingFieldInStoredOrderDecides) {
  // IDs 3, 1, 3 read as the sorted, duplicate-free {1, 3}. The names keep one "beta" and sort
  // "Alpha" first in byte order.
  const std::string ids = "\"|3|1|3|\"";
  const std::string names = "beta\r\nAlpha\r\nbeta";
  {
    // With the ID list stored last, ID-set targeting wins over the name list.
    const ActionTargeting t = ReadTargetingData(ObjectWith({{"TargetByListText", names}, {"SelectedComputerList", ids}}));
    ASSERT_EQ(t.kind, ActionTargeting::kIDSet);
    const auto& data = static_cast<const IDSetTargetingData&>(*t.data);
    EXPECT_EQ(data.selectedIDs, (std::vector<std::uint32_t>{1, 3}));
    EXPECT_TRUE(data.originalIDs.empty());
  }
  {
    // The reversed order makes the name list win. The expected size for the two names "Alpha" and
    // "beta" is 2*80+9+8 = 177 bytes.
    const ActionTargeting t = ReadTargetingData(ObjectWith({{"SelectedComputerList", ids}, {"TargetByListText", names}}));
    ASSERT_EQ(t.kind, ActionTargeting::kNameSet);
    const auto& data = static_cast<const NameSetTargetingData&>(*t.data);
    ASSERT_EQ(data.Names().size(), 2u);
    EXPECT_EQ(data.Names().begin()->Str(), "Alpha");
    EXPECT_EQ(data.SizeInBytes(), 2 * 80 + 9 + 8);
  }
}

TEST_F(TargetingDataTest, OriginalComputerListJoinsTheSelectedList) {
  // The original list is kept beside the selected one, sorted to {2, 9}, and is written back in
  // that sorted order.
  const ActionTargeting t = ReadTargetingData(
      ObjectWith({{"SelectedComputerList", "\"|5|\""}, {"OriginalSelectedComputerList", "\"|9|2|\""}}));
  ASSERT_EQ(t.kind, ActionTargeting::kIDSet);
  const auto& data = static_cast<const IDSetTargetingData&>(*t.data);
  EXPECT_EQ(data.originalIDs, (std::vector<std::uint32_t>{2, 9}));

  DatabaseObject written;
  t.data->WriteFields(written);
  EXPECT_EQ(written.GetField(LiteralRange("SelectedComputerList"), 0).Str(), "\"|5|\"");
  EXPECT_EQ(written.GetField(LiteralRange("OriginalSelectedComputerList"), 0).Str(), "\"|2|9|\"");
  // The original list selects nothing.
  EXPECT_EQ(RelevanceOf(t).find('9'), std::string::npos);
  // The relevance matches on computer id as string against the selected list only.
  EXPECT_NE(RelevanceOf(t).find("computer id as string"), std::string::npos);
}

TEST_F(TargetingDataTest, GroupRelevanceComesFromTheGroupFields) {
  // Whichever order Relevance and GroupRelevance are stored in, a non-empty GroupRelevance gives
  // the relevance. An empty one falls back to Relevance.
  const std::string spec = GroupSpecification(1);
  const struct {
    const char* trace;
    Fields fields;
    std::string relevance;
  } kCases[] = {
      {"Relevance then GroupRelevance", {{"Relevance", "a"}, {"GroupRelevance", "b"}, {"GroupSpecificationXML", spec}}, "b"},
      {"GroupRelevance then Relevance", {{"GroupRelevance", "b"}, {"Relevance", "a"}, {"GroupSpecificationXML", spec}}, "b"},
      {"empty GroupRelevance", {{"GroupRelevance", ""}, {"Relevance", "a"}, {"GroupSpecificationXML", spec}}, "a"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.trace);
    const ActionTargeting t = ReadTargetingData(ObjectWith(c.fields));
    ASSERT_EQ(t.kind, ActionTargeting::kAutoGroup);
    EXPECT_EQ(RelevanceOf(t), c.relevance);
  }
}

TEST_F(TargetingDataTest, JoinFlagNeedsExactlyTrue) {
  // Only the exact text "True" sets joinByIntersection. The size for two components is 24 + 2*364
  // + 2*4 - 4 = 756 bytes whatever the flag.
  for (const auto& [text, flag] : {std::pair<std::string, std::uint32_t>{"True", 1}, {"true", 0}, {"Yes", 0}}) {
    SCOPED_TRACE(text);
    const ActionTargeting t = ReadTargetingData(
        ObjectWith({{"GroupSpecificationXML", GroupSpecification(2)}, {"GroupJoinByIntersection", text}}));
    const auto& data = static_cast<const AutoGroupTargetingData&>(*t.data);
    EXPECT_EQ(data.Definition().joinByIntersection, flag);
    EXPECT_EQ(data.SizeInBytes(), 24 + 2 * 364 + 2 * 4 - 4);
  }
}

TEST_F(TargetingDataTest, GroupWithoutComponentsFallsBackToRelevanceFields) {
  // With zero components the group is not used and CustomRelevance supplies the relevance. Without
  // any relevance field, ReadTargetingData throws ExceptionPL with the message checked below.
  EXPECT_EQ(RelevanceOf(ReadTargetingData(ObjectWith({{"GroupSpecificationXML", GroupSpecification(0)},
                                                      {"CustomRelevance", "x"}}))),
            "x");
  try {
    ReadTargetingData(ObjectWith({{"GroupSpecificationXML", GroupSpecification(0)}}));
    FAIL() << "no targeting read";
  } catch (const ExceptionPL& e) {
    EXPECT_EQ(e.Text().Str(), "Missing targeting information");
  }
}

TEST_F(TargetingDataTest, PropertyTargetingAndTheCustomApiPaths) {
  {
    // SelectedGroups naming the custom API relevance gives plain relevance targeting, while "All
    // Computers" gives property targeting. Either way the relevance comes from TargetRelevance, in
    // whichever order the fields are stored.
    const ActionTargeting t = ReadTargetingData(
        ObjectWith({{"TargetRelevance", "x"}, {"SelectedGroups", "Custom QXLAPI relevance\n\n"}}));
    EXPECT_EQ(t.kind, ActionTargeting::kRelevance);
    EXPECT_EQ(RelevanceOf(t), "x");
  }
  {
    const ActionTargeting t =
        ReadTargetingData(ObjectWith({{"SelectedGroups", "All Computers\n\n"}, {"TargetRelevance", "y"}}));
    ASSERT_EQ(t.kind, ActionTargeting::kProperty);
    EXPECT_EQ(RelevanceOf(t), "y");
  }
  // Without a "TargetRelevance" field the targeting cannot be written back.
  const ActionTargeting bare = ReadTargetingData(ObjectWith({{"SelectedGroups", "All Computers\n\n"}}));
  DatabaseObject written;
  try {
    // WriteFields fails its requirement on the empty relevance before adding any field, so written
    // stays empty.
    bare.data->WriteFields(written);
    FAIL() << "written without relevance";
  } catch (const RequirementFailure& e) {
    EXPECT_NE(e.Text().Str().find("!m_relevance.IsEmpty()"), std::string::npos);
  }
  EXPECT_TRUE(written.fields.empty());
}

TEST_F(TargetingDataTest, RelevanceFieldsShareOneNumbering) {
  // Relevance, TargetRelevance, CustomRelevance and Parent Relevance share one numbering, so at
  // the same number the later field replaces the earlier. Content type 7 with a nonzero ID reads
  // Relevance as the object's own and targets "true" as kind 2. A parent clause of "true" is
  // dropped; any other parent clause comes first, as "(a) AND (b)".
  const struct {
    const char* trace;
    std::int32_t contentType;
    std::int32_t id;
    Fields fields;
    std::int32_t kind;
    std::string relevance;
  } kCases[] = {
      {"same number, later wins", 3, 0, {{"TargetRelevance", "a"}, {"Relevance", "b"}}, 4, "b"},
      {"action-like relevance is the action's own", 7, 12, {{"Relevance", "r"}}, 2, "true"},
      {"content relevance targets", 3, 12, {{"Relevance", "r"}}, 4, "r"},
      {"parent then custom", 3, 0, {{"CustomRelevance", "b"}, {"Parent Relevance", "a"}}, 4, "(a) AND (b)"},
      {"true parent vanishes", 3, 0, {{"Parent Relevance", "true"}, {"CustomRelevance", "b"}}, 4, "b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.trace);
    DatabaseObject object;
    object.contentType = c.contentType;
    object.id = c.id;
    for (const auto& [name, contents] : c.fields) {
      // Each field is given number 0 directly, so every relevance field in a case competes for the
      // same slot.
      object.fields.emplace_back(StringRange(name), 0, StringRange(contents));
    }
    const ActionTargeting t = ReadTargetingData(object);
    EXPECT_EQ(t.kind, c.kind);
    EXPECT_EQ(RelevanceOf(t), c.relevance);
  }
  // Property targeting writes SelectedGroups back exactly as set.
  ActionTargeting all;
  all.SetPropertyTargeting(LiteralRange("true"), LiteralRange("All Computers\n\n"));
  DatabaseObject written;
  all.data->WriteFields(written);
  EXPECT_EQ(written.GetField(LiteralRange("SelectedGroups"), 0).Str(), "All Computers\n\n");
}

TEST_F(TargetingDataTest, RelevanceTargetingWritesNumberedFields) {
  ActionTargeting t;
  // Custom relevances are written as CustomRelevance fields numbered from 1, and the relevance
  // joins them in parentheses with AND.
  t.SetCustomRelevance({AutoUString<UTF8>("c1"), AutoUString<UTF8>("c2")});
  DatabaseObject written;
  t.data->WriteFields(written);
  EXPECT_EQ(written.GetField(LiteralRange("CustomRelevance"), 1).Str(), "c1");
  EXPECT_EQ(written.GetField(LiteralRange("CustomRelevance"), 2).Str(), "c2");
  EXPECT_EQ(RelevanceOf(t), "(c1) AND (c2)");
}

// Switches the process deployment text encoding for one scope and restores the saved encoding on
// destruction, so later tests keep their encoding.
class ScopedDeploymentEncoding {
 public:
  explicit ScopedDeploymentEncoding(const char* name) : saved_(DeploymentTextEncoding()) {
    SetDeploymentTextEncoding(CStringRange(name));
  }
  ~ScopedDeploymentEncoding() { SetDeploymentTextEncoding(saved_.Name()); }

 private:
  IANANamedTextEncoding saved_;
};

TEST(CustomSiteNameTest, SiteNamesInTheDeploymentEncoding) {
  // Under windows-1252, spaces become underscores and other characters become -hh codes, as the
  // apostrophe becomes -27. Forty 'a' characters are cut to 32, while 32 two-byte characters keep
  // 17 of their codes.
  const ScopedDeploymentEncoding encoding("windows-1252");
  std::string accents;
  for (int i = 0; i < 32; ++i) accents += "\xC3\xA9";
  std::string expectedAccents = "CustomSite_";
  for (int i = 0; i < 17; ++i) expectedAccents += "-e9";
  const struct {
    std::string name;
    std::string siteName;
  } kCases[] = {
      {"My Patches", "CustomSite_My_Patches"},
      {"Zo\xC3\xAB's Site", "CustomSite_Zo-eb-27s_Site"},
      {std::string(40, 'a'), "CustomSite_" + std::string(32, 'a')},
      {accents, expectedAccents},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MakeCustomSiteName(StringRange(c.name)).Str(), c.siteName);
  }
}

TEST(CustomSiteNameTest, InvalidNamesGetASiteNameButNoRecord) {
  // MakeCustomSiteName accepts a trailing space, but the CustomSiteName constructor refuses it, a
  // double quote and a newline with RequirementFailure.
  EXPECT_EQ(MakeCustomSiteName(LiteralRange("Apps ")).Str(), "CustomSite_Apps_");
  for (const char* name : {"Apps ", "a\"b", "a\nb"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(CustomSiteName(CStringRange(name)), RequirementFailure);
  }
  // A valid CustomSiteName keeps the name as given and derives the site name from it.
  const CustomSiteName apps(LiteralRange("My Apps"));
  EXPECT_EQ(apps.Name().Str(), "My Apps");
  EXPECT_EQ(apps.SiteName().Str(), "CustomSite_My_Apps");
}

// Content type 0 takes no issuer from the creator, and only an object read from storage has
// fromStoredObject set. 86400000000 microseconds is one day past the epoch, which gives the second
// day as the date.
TEST(IssuingFieldsTest, IssuerTimeAndSite) {
  DatabaseObject content;
  content.contentType = 0;
  content.userName = LiteralRange("alice");
  content.creationTime = 86400000000;
  const IssuingFields none(content);
  EXPECT_FALSE(none.hasIssuer);
  EXPECT_TRUE(none.issuer.IsEmpty());
  EXPECT_TRUE(none.fromStoredObject);
  EXPECT_TRUE(none.IsInMasterSite());
  EXPECT_FALSE(IssuingFields().fromStoredObject);

  DatabaseObject action = content;
  action.contentType = 7;
  const IssuingFields created(action);
  EXPECT_TRUE(created.hasIssuer);
  EXPECT_EQ(created.issuer.Str(), "alice");
  EXPECT_EQ(created.timeIssued.date, Date(1970, 1, 2));

  // An Issuer field overrides the user name. IsOperatorSite needs exactly "Yes", and the later
  // "yes" replaces it, so the flag ends false. A CustomSiteName moves the object out of the master
  // site.
  action.AddField(LiteralRange("Issuer"), LiteralRange("bob"));
  action.AddField(LiteralRange("IsOperatorSite"), LiteralRange("Yes"));
  action.AddField(LiteralRange("CustomSiteName"), LiteralRange("Apps"));
  action.AddField(LiteralRange("IsOperatorSite"), LiteralRange("yes"));
  const IssuingFields fields(action);
  EXPECT_EQ(fields.issuer.Str(), "bob");
  EXPECT_FALSE(fields.isOperatorSite);
  EXPECT_TRUE(fields.hasCustomSite);
  EXPECT_EQ(fields.customSite.SiteName().Str(), "CustomSite_Apps");
  EXPECT_FALSE(fields.IsInMasterSite());

  // An invalid custom site name makes the whole IssuingFields construction throw.
  DatabaseObject bad = content;
  bad.AddField(LiteralRange("CustomSiteName"), LiteralRange("trailing "));
  EXPECT_THROW(IssuingFields{bad}, RequirementFailure);
}

// No Delay field gives no value. With two Delay fields the first stored one wins whatever its
// number, so "00:01:00" gives 60000000.
TEST(IssuingFieldsTest, FirstDelayFieldWins) {
  DatabaseObject object;
  EXPECT_FALSE(ReadDelayField(object).has_value());
  object.fields.emplace_back(LiteralRange("Delay"), 4, LiteralRange("00:01:00"));
  object.fields.emplace_back(LiteralRange("Delay"), 0, LiteralRange("00:02:00"));
  EXPECT_EQ(ReadDelayField(object), 60000000);
}

}  // namespace
