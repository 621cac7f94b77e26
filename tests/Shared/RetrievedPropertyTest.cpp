/*
 * Tests the fixed table of reserved properties and RetrievedProperty, which reads a property's
 * settings from a DatabaseObject's fields. The table is written out as id, name and relevance
 * lines and compared with a fixture file, and names are looked up exactly. PropertyObject supplies
 * an object with the content type and ids these tests treat as a property. Each test then adds
 * fields to it, or changes it so the RetrievedProperty constructor refuses it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Shared/Store/DatabaseObject.h"
#include "Shared/Store/Property/ReservedProperties.h"
#include "Shared/Store/Property/RetrievedProperty.h"
#include "foundation/IntervalExpression.h"
#include "platform/RequirementFailure.h"

namespace {

TEST(ReservedPropertiesTest, TableMatchesTheGoldenFileByteForByte) {
  // The fixture is opened in binary so its line endings are compared exactly as stored; the
  // written lines end in '\n' alone.
  std::ifstream in(std::string(OSTREL_FIXTURES_DIR) + "/Shared/reserved_properties.txt", std::ios::binary);
  ASSERT_TRUE(in);
  std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ostringstream actual;
  // Lines are written in the table's iteration order, so the fixture must follow that order, and
  // each entry must hold its own key as its id.
  for (const auto& [id, property] : ReservedProperties()) {
    EXPECT_EQ(id, property.id);
    actual << id << '\t' << property.name.Str() << '\t' << property.relevance.Str() << '\n';
  }
  EXPECT_EQ(actual.str(), expected);
  EXPECT_EQ(ReservedProperties().size(), 35u);
  // There are 35 entries but no id 19, so the ids are not a dense run.
  EXPECT_EQ(ReservedProperties().count(19), 0u);
}

// Lookup returns 0 for a name that is not an exact match, so case ("relay") and a trailing space
// both miss. Because "Computer Name" itself has id 0, the lowercase case gives 0 either way.
TEST(ReservedPropertiesTest, LookupByExactName) {
  const struct {
    const char* name;
    std::int32_t id;
  } kCases[] = {
      {"Computer Name", 0}, {"computer name", 0}, {"OS", 1},  {"Client Settings", 14}, {"IDP User Site", 35},
      {"Relay", 7},         {"relay", 0},         {"", 0},    {"OS ", 0},              {"Agent Type", 20},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindReservedPropertyID(CStringRange(c.name)), c.id);
  }
  const auto& excluded = ClientSettingsExcludedFromReport();
  ASSERT_EQ(excluded.size(), 3u);
  EXPECT_EQ(excluded.begin()->Str(), "_QXLRelay_Comm_ClientCertUpdatePassword");
}

DatabaseObject PropertyObject() {
  DatabaseObject object;
  object.contentType = 5;
  object.siteID = 3;
  object.id = 77;
  object.name.Assign(LiteralRange("Free Space"));
  object.siteName.Assign(LiteralRange("ActionSite"));
  return object;
}

// Question is read from its later occurrence. Flags count only the exact value "Yes":
// KeepStatistics "yes" stays false while AnalysisOnly "Yes" is true. The key pairs the object's
// siteID and id with 1, and Delay is parsed as interval text.
TEST(RetrievedPropertyTest, ReadsFieldsLastOccurrenceWinning) {
  DatabaseObject object = PropertyObject();
  object.AddField(LiteralRange("Question"), LiteralRange("first"));
  object.AddField(LiteralRange("Question"), LiteralRange("free space of drive \"c:\""));
  object.AddField(LiteralRange("IsReserved"), LiteralRange("No"));
  object.AddField(LiteralRange("IsDefault"), LiteralRange(""));
  object.AddField(LiteralRange("KeepStatistics"), LiteralRange("yes"));
  object.AddField(LiteralRange("AnalysisOnly"), LiteralRange("Yes"));
  object.AddField(LiteralRange("ClientSettingName"), LiteralRange("_Setting"));
  object.AddField(LiteralRange("Delay"), LiteralRange("2 days"));
  object.AddField(LiteralRange("Delay"), LiteralRange("not read"));
  const RetrievedProperty property(object);
  EXPECT_EQ(property.Key(), (RetrievedPropertyID{3, 77, 1}));
  EXPECT_EQ(property.name.Str(), "Free Space");
  EXPECT_EQ(property.Question().Str(), "free space of drive \"c:\"");
  EXPECT_EQ(property.kind, RetrievedProperty::Default);
  EXPECT_FALSE(property.keepStatistics);
  EXPECT_TRUE(property.analysisOnly);
  EXPECT_TRUE(property.hasClientSettingName);
  EXPECT_EQ(property.clientSettingName.Str(), "_Setting");
  EXPECT_EQ(property.delay, ParseIntervalText(LiteralRange("2 days")));

  // An object without these fields gives kind Neither, an empty question and no delay. A
  // default-built property has the default key.
  const RetrievedProperty bare(PropertyObject());
  EXPECT_EQ(bare.kind, RetrievedProperty::Neither);
  EXPECT_TRUE(bare.Question().empty());
  EXPECT_FALSE(bare.delay.has_value());

  const RetrievedProperty empty;
  EXPECT_EQ(empty.Key(), RetrievedPropertyID{});
  EXPECT_EQ(empty.kind, RetrievedProperty::Neither);
}

TEST(RetrievedPropertyTest, AnObjectThatIsNoPropertyIsRefused) {
  DatabaseObject notProperty = PropertyObject();
  notProperty.contentType = 4;
  DatabaseObject overridden = PropertyObject();
  overridden.AddField(LiteralRange("IsPropertyOverride"), LiteralRange("Yes"));
  // A wrong content type and an IsPropertyOverride field of "Yes" both fail the same
  // object.IsProperty() check in the constructor, with the same message.
  for (const DatabaseObject* object : {&notProperty, &overridden}) {
    try {
      RetrievedProperty property(*object);
      ADD_FAILURE() << "no error";
    } catch (const RequirementFailure& e) {
      EXPECT_STREQ(e.what(), "Requirement failure at RetrievedProperty: 70 (object.IsProperty())");
    }
  }
}

}  // namespace
