/*
 * Tests reading a baseline component collection from XML into groups of components, plus two
 * smaller readers for stream filter properties and duration children.
 * ReadBaselineComponentCollection takes the whole text, numbers components across all groups and
 * throws on the first bad component, so a bad component leaves no result at all. Components come
 * in two kinds: full ones, with a name, relevance and action, and link-only ones, which carry just
 * a source ID and site URL.
 */
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include <fstream>
#include <iterator>
#include <string>

#include "Shared/SharedFixtures.h"
#include "Shared/Store/BaselineComponents.h"
#include "foundation/Numerals.h"
#include "http/URL.h"
#include "text/XMLReader.h"
#include "text/XercesReader.h"

namespace {

class BaselineComponentsTest : public testing::Test {
 protected:
  // Keeps the Xerces token alive for each test.
  XercesToken xerces_ = InitializeXerces();
};

std::vector<BaselineComponentGroup> Read(const std::string& xml) {
  return ReadBaselineComponentCollection(StringRange(xml));
}

// Puts one component body inside a collection with a single unnamed group.
std::string Component(const std::string& body) {
  return "<BaselineComponentCollection><BaselineComponentGroup>" + body +
         "</BaselineComponentGroup></BaselineComponentCollection>";
}

TEST_F(BaselineComponentsTest, ReadsFullAndLinkOnlyComponentsNumberedAcrossGroups) {
  const std::vector<BaselineComponentGroup> groups = Read(SharedFixture("baseline_components.xml"));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].name.Str(), "First");
  EXPECT_EQ(groups[1].name.Str(), "");
  ASSERT_EQ(groups[0].components.size(), 2u);
  ASSERT_EQ(groups[1].components.size(), 3u);
  // Indexes continue from one group to the next, 0 through 4 over both groups.
  std::uint32_t expected = 0;
  for (const auto& group : groups) {
    for (const auto& component : group.components) EXPECT_EQ(component.index, expected++);
  }

  const BaselineComponent& full = groups[0].components[0];
  EXPECT_FALSE(full.fromSourceLinkOnly);
  EXPECT_EQ(full.name.Str(), "Full");
  EXPECT_EQ(full.relevance.Str(), "exists file \"x\"");
  EXPECT_TRUE(full.includeInRelevance);
  EXPECT_EQ(full.sourceID, 42);
  ASSERT_TRUE(full.sourceSiteURL.has_value());
  EXPECT_EQ(full.sourceSiteURL->Str(), "http://content.invalid/site");
  EXPECT_EQ(full.delay, 300000000);
  EXPECT_FALSE(full.actionName.has_value());
  EXPECT_FALSE(full.number.has_value());
  ASSERT_TRUE(full.action != nullptr);
  EXPECT_EQ(full.action->name.Str(), "Action1");
  EXPECT_EQ(full.action->script.script.Str(), "download http://h/a");  // the last script counts
  EXPECT_TRUE(full.action->script.IsShell());
  ASSERT_TRUE(full.action->successCriteria.has_value());  // the first criteria element counts
  EXPECT_EQ(full.action->successCriteria->option, SuccessCriteria::CustomRelevance);
  EXPECT_EQ(full.action->successCriteria->customRelevance.Str(), "done");
  EXPECT_TRUE(full.action->successCriteria->locked);

  const BaselineComponent& link = groups[0].components[1];
  EXPECT_TRUE(link.fromSourceLinkOnly);
  EXPECT_FALSE(link.includeInRelevance);  // "True" is not "true"
  // A negative source ID is accepted.
  EXPECT_EQ(link.sourceID, -7);
  EXPECT_TRUE(link.name.IsEmpty());
  EXPECT_FALSE(link.actionName.has_value());
  EXPECT_EQ(link.action, nullptr);
  EXPECT_FALSE(link.delay.has_value());

  const BaselineComponent& noURL = groups[1].components[0];
  EXPECT_FALSE(noURL.sourceID.has_value());
  EXPECT_FALSE(noURL.sourceSiteURL.has_value());
  EXPECT_EQ(groups[1].components[1].actionName->Str(), "Linked");
  EXPECT_EQ(groups[1].components[2].action, nullptr);

  // Copies are deep.
  const std::vector<BaselineComponentGroup> copy = groups;
  // The action pointers differ, so the copy holds its own action.
  EXPECT_NE(copy[0].components[0].action.get(), groups[0].components[0].action.get());
  EXPECT_EQ(copy[0].components[0].action->name.Str(), "Action1");
}

TEST_F(BaselineComponentsTest, ErrorsEndTheWholeRead) {
  // The root must be BaselineComponentCollection.
  EXPECT_THROW(Read("<BaselineComponents/>"), InvalidBaselineComponentCollectionXML);
  // A component with content needs both Name and IncludeInRelevance.
  EXPECT_THROW(Read(Component("<BaselineComponent Name=\"a\"><Relevance/></BaselineComponent>")), NoSuchAttribute);
  EXPECT_THROW(Read(Component("<BaselineComponent IncludeInRelevance=\"true\"><Relevance/></BaselineComponent>")),
               NoSuchAttribute);
  // A Delay that is not a duration fails the read.
  EXPECT_THROW(Read(Component("<BaselineComponent Name=\"n\" IncludeInRelevance=\"true\"><Delay>soon</Delay>"
                              "</BaselineComponent>")),
               DebuggableException);
  // The source ID numeral allows no leading space, and 4294967296 is refused as out of range.
  EXPECT_THROW(Read(Component("<BaselineComponent IncludeInRelevance=\"true\" SourceID=\" 7\" "
                              "SourceSiteURL=\"http://h/\"/>")),
               boost::bad_lexical_cast);
  EXPECT_THROW(Read(Component("<BaselineComponent IncludeInRelevance=\"true\" SourceID=\"4294967296\" "
                              "SourceSiteURL=\"http://h/\"/>")),
               boost::bad_lexical_cast);
  // Bytes above the ASCII range in the site URL fail the read.
  EXPECT_THROW(Read(Component("<BaselineComponent IncludeInRelevance=\"true\" SourceID=\"1\" "
                              "SourceSiteURL=\"http://h/\xC3\xA9\"/>")),
               DebuggableException);

  const struct {
    const char* element;
    const char* message;
  } kLinkErrors[] = {
      {"<BaselineComponent Name=\"n\" IncludeInRelevance=\"true\" SourceID=\"1\" SourceSiteURL=\"http://h/\"/>",
       "A baseline component cannot have its name specified if its other contents are not specified."},
      {"<BaselineComponent IncludeInRelevance=\"true\" SourceID=\"1\"/>",
       "A baseline component cannot be filled in from source because the provided source link is invalid. (The "
       "gather URL of the site of the source, and/or the id of the source, are missing."},
      {"<BaselineComponent IncludeInRelevance=\"true\" SourceSiteURL=\"http://h/\"/>",
       "A baseline component cannot be filled in from source because the provided source link is invalid. (The "
       "gather URL of the site of the source, and/or the id of the source, are missing."},
  };
  // A link-only component must have no name and must carry both SourceID and SourceSiteURL. Each
  // case throws with its message.
  for (const auto& c : kLinkErrors) {
    SCOPED_TRACE(c.element);
    try {
      Read(Component(c.element));
      ADD_FAILURE() << "no error";
    } catch (const BaselineComponent::CreationFromSourceLinkOnlyError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST_F(BaselineComponentsTest, StreamFilters) {
  const struct {
    const char* xml;
    const char* filter;
    bool isPLA;
    std::uint32_t duration;
  } kCases[] = {
      {"<Props><tovrelStreamFilter>a</tovrelStreamFilter><tovrelStreamFilter>b</tovrelStreamFilter>"
       "<isPLA>1</isPLA><plaDuration>30</plaDuration><plaDuration>4294967295</plaDuration></Props>",
       "b", true, 4294967295u},
      {"<Any><isPLA>false</isPLA><plaDuration>not a number</plaDuration></Any>", "", false, 0},
      {"<Any><isPLA>False</isPLA><plaDuration>5</plaDuration></Any>", "", true, 5},
      {"<Any/>", "", false, 0},
  };
  // The last tovrelStreamFilter and the last plaDuration win. isPLA is true for "1", "False" and
  // an empty text. With isPLA false, the unreadable duration raises nothing and stays 0.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.xml);
    const TovrelStreamFilter f = ReadTovrelStreamFilter(CStringRange(c.xml));
    EXPECT_EQ(f.filter.Str(), c.filter);
    EXPECT_EQ(f.isPLA, c.isPLA);
    EXPECT_EQ(f.plaDuration, c.duration);
  }
  // With isPLA true, the duration must be an unsigned numeral that fits 32 bits.
  EXPECT_THROW(ReadTovrelStreamFilter(LiteralRange("<A><isPLA/><plaDuration>4294967296</plaDuration></A>")),
               NumeralTooLarge);
  EXPECT_THROW(ReadTovrelStreamFilter(LiteralRange("<A><isPLA/><plaDuration>-1</plaDuration></A>")), NotANumeral);
}

TEST_F(BaselineComponentsTest, DurationChildren) {
  const auto element = ParseXMLFromReader(LiteralRange("<E><D>PT1M</D><D>-PT0.5S</D><X>P1D</X></E>"));
  TimeInterval interval = 7;
  // The last D decides: -PT0.5S is minus half a second, -500000 microseconds.
  ReadDurationChild(*element, LiteralRange("D"), interval);
  EXPECT_EQ(interval, -500000);
  // A missing child leaves the value as it was.
  ReadDurationChild(*element, LiteralRange("Missing"), interval);
  EXPECT_EQ(interval, -500000);
  // The optional form returns one day in microseconds, or nothing when the child is missing.
  EXPECT_EQ(ReadOptionalDurationChild(*element, LiteralRange("X")), 86400000000);
  EXPECT_FALSE(ReadOptionalDurationChild(*element, LiteralRange("Missing")).has_value());
}

}  // namespace
