/*
 * Tests the readers that fill component groups, booleans and optional settings from the children
 * of a parsed XML element, and the byte count of a search entry's texts. Each test parses an
 * inline XML string with ParseXMLFromReader, hands the root to one reader, and checks how that
 * reader treats matching, missing and failing children and what it leaves in the output it was
 * given.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Shared/Store/ActionSettings.h"
#include "Shared/Store/ActionSettingsXML.h"
#include "Shared/Store/BaselineComponents.h"
#include "Shared/Store/ContentImportMaps.h"
#include "Shared/Store/SearchDefinition.h"
#include "Shared/Store/XmlChildReaders.h"
#include "text/XMLReader.h"
#include "text/XercesReader.h"

namespace {

class ActionDataReadersTest : public ::testing::Test {
 protected:
  // Keeps the token from InitializeXerces alive for the whole test, so every parse in the test
  // runs while it exists.
  XercesToken xerces_ = InitializeXerces();
};

TEST_F(ActionDataReadersTest, ComponentGroupsOfExactlyTheName) {
  const auto root = ParseXMLFromReader(LiteralRange(
      "<BaselineComponentCollection>"
      "<BaselineComponentGroup Name='one'/>"
      "<baselineComponentGroup Name='case'/>"
      "<BaselineComponentGroups Name='longer'/>"
      "<BaselineComponentGroup Name='two'/>"
      "</BaselineComponentCollection>"));
  // The vector starts with one group to show that the reader appends after what is already there
  // instead of replacing it.
  std::vector<BaselineComponentGroup> groups(1);
  groups[0].name.Assign(LiteralRange("before"));
  // Only children whose element name equals the given name exactly are read. The lower-case and
  // the longer names are skipped, so "one" and "two" follow "before".
  ReadChildComponentGroups(*root, LiteralRange("BaselineComponentGroup"), groups);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].name.Str(), "before");
  EXPECT_EQ(groups[1].name.Str(), "one");
  EXPECT_EQ(groups[2].name.Str(), "two");

  // With no matching child nothing is appended and the earlier groups stay.
  ReadChildComponentGroups(*root, LiteralRange("Missing"), groups);
  EXPECT_EQ(groups.size(), 3u);
}

TEST_F(ActionDataReadersTest, AGroupThatFailsKeepsTheGroupsBeforeIt) {
  // A link-only component without its source attributes cannot be read.
  const auto root = ParseXMLFromReader(LiteralRange(
      "<C><G Name='first'/><G Name='bad'><BaselineComponent/></G><G Name='third'/></C>"));
  std::vector<BaselineComponentGroup> groups(1);
  // The second G holds a component with no source attributes, so the read throws after "first" was
  // appended and before "third" is reached.
  EXPECT_THROW(ReadChildComponentGroups(*root, LiteralRange("G"), groups), BaselineComponent::CreationFromSourceLinkOnlyError);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[1].name.Str(), "first");
}

TEST_F(ActionDataReadersTest, BooleanChildren) {
  const struct {
    const char* xml;
    const char* name;
    bool before;
    bool after;
  } cases[] = {
      {"<a><F>1</F><F>0</F></a>", "F", true, false},  // the last child decides
      {"<a><F>0</F><F>1</F></a>", "F", false, true},
      {"<a><F>FALSE</F></a>", "F", false, true},
      {"<a><F>no</F></a>", "F", false, true},
      {"<a><F></F></a>", "F", false, true},
      {"<a><F>false</F></a>", "F", true, false},
      {"<a><f>0</f></a>", "F", true, true},  // letter case counts; no child keeps the default
      {"<a><F>0</F></a>", nullptr, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    const auto root = ParseXMLFromReader(CStringRange(c.xml));
    // out starts at the case's default, so a missing or misnamed child shows up as an unchanged
    // value. Only the exact texts "0" and "false" turn it false; any other text, even an empty
    // one, turns it true.
    bool out = c.before;
    ReadChildBoolean(*root, c.name, out);
    EXPECT_EQ(out, c.after);
  }
}

TEST_F(ActionDataReadersTest, OptionalSettingsHolderIsEmptiedWithoutTheChild) {
  const auto root = ParseXMLFromReader(LiteralRange("<ActionSettings><Other/></ActionSettings>"));
  // The holder starts filled. Finding no "Settings" child empties it instead of leaving the old
  // value.
  std::optional<ActionSettings> holder = ActionSettings();
  ReadOptionalActionSettings(*root, LiteralRange("Settings"), holder);
  EXPECT_FALSE(holder.has_value());
}

TEST_F(ActionDataReadersTest, GroupEntryTextBytesAndTheMissingPropertyError) {
  SearchComponent entry;
  EXPECT_EQ(GroupEntryTextBytes(entry), 0u);
  entry.searchText.Assign(LiteralRange("ab"));
  entry.capabilityName.Assign(LiteralRange("cde"));
  // The count sums the byte lengths of the texts set so far: 2 + 3 = 5, and the two escaped bytes
  // then raise it to 7.
  EXPECT_EQ(GroupEntryTextBytes(entry), 5u);
  entry.propertyName.Assign(LiteralRange("\xC3\xA9"));  // bytes, not characters
  EXPECT_EQ(GroupEntryTextBytes(entry), 7u);

  const NoSuchRetrievedPropertyID error;
  const NoSuchRetrievedPropertyID copy(error);
  // The copy's what() still names the error class.
  EXPECT_NE(std::string(copy.what()).find("NoSuchRetrievedPropertyID"), std::string::npos) << copy.what();
}

}  // namespace
