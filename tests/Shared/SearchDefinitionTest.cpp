/*
 * Tests reading and writing search definitions as SearchFilter XML. It covers the exact filter
 * type names, reading every component element into SearchComponent kinds, a read-write-read round
 * trip, the exact text the writer emits, strict reading of the root attributes, the errors for bad
 * documents, and the body reader that ignores the root name. The fixture holds the token from
 * InitializeXerces for each test's lifetime. Read wraps a string in a range, and the two Expect
 * helpers compare definitions field by field.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Store/SearchDefinition.h"
#include "Shared/Store/ContentKinds.h"
#include "text/XMLReader.h"
#include "text/XercesReader.h"

namespace {

class SearchDefinitionTest : public testing::Test {
 protected:
  XercesToken xerces_ = InitializeXerces();
};

SearchDefinition Read(const std::string& xml) { return ReadSearchDefinition(StringRange(xml)); }

// Compares every field that survives writing. capabilityName is left out because the writer does
// not write it back, as the round trip test shows.
void ExpectSameComponent(const SearchComponent& a, const SearchComponent& b) {
  EXPECT_EQ(a.kind, b.kind);
  EXPECT_EQ(a.siteID, b.siteID);
  EXPECT_EQ(a.analysisID, b.analysisID);
  EXPECT_EQ(a.propertyID, b.propertyID);
  EXPECT_EQ(a.comparison, b.comparison);
  EXPECT_EQ(a.searchText.Str(), b.searchText.Str());
  EXPECT_EQ(a.relevance.Str(), b.relevance.Str());
  EXPECT_EQ(a.propertyName.Str(), b.propertyName.Str());
  EXPECT_EQ(a.searchNumber, b.searchNumber);
}

void ExpectSameDefinition(const SearchDefinition& a, const SearchDefinition& b) {
  EXPECT_EQ(a.searchType, b.searchType);
  EXPECT_EQ(a.joinByIntersection, b.joinByIntersection);
  EXPECT_EQ(a.domainID, b.domainID);
  ASSERT_EQ(a.components.size(), b.components.size());
  for (std::size_t i = 0; i < a.components.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSameComponent(a.components[i], b.components[i]);
  }
}

// The 13 names map to types 0 to 12 by their position in kNames, in both directions. Name lookup
// is exact, and type 13 has no name.
TEST_F(SearchDefinitionTest, FilterTypeNamesAreExact) {
  const char* kNames[] = {"Computer Group", "Action", "Computer", "Tovrel", "Task", "Analysis", "Baseline",
                          "Computer Group Search", "User", "Unmanaged Asset", "Site", "Wizard", "Role"};
  for (std::uint8_t t = 0; t < 13; ++t) {
    SCOPED_TRACE(kNames[t]);
    EXPECT_EQ(SearchFilterTypeFromName(CStringRange(kNames[t])), t);
    EXPECT_EQ(SearchFilterTypeName(t).Str(), kNames[t]);
  }
  EXPECT_THROW(SearchFilterTypeFromName(LiteralRange("site")), InvalidSearchFilterType);
  EXPECT_THROW(SearchFilterTypeFromName(LiteralRange("Site ")), InvalidSearchFilterType);
  EXPECT_THROW(SearchFilterTypeName(13), InvalidSearchFilterType);
}

// One component of every element and kind; reading what is written gives the same definition.
const char kEveryKind[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SearchFilter SearchType=\"Computer Group\" JoinByIntersection=\"true\" DomainID=\"BESC\">\n"
    "\t<SearchComponentGroupReference GroupName=\"Old\" Comparison=\"IsNotMember\">\n"
    "\t\t<SearchText>Servers &amp; \"DCs\"</SearchText>\n"
    "\t</SearchComponentGroupReference>\n"
    "\t<SearchComponentGroupReference GroupName=\"Laptops\" Comparison=\"Contains\"></SearchComponentGroupReference>\n"
    "\t<SearchComponentPropertyReference PropertyName=\"OS\" Comparison=\"DoesNotEqual\">\n"
    "\t\t<SearchText>Win10</SearchText>\n"
    "\t\t<Relevance>name of operating system</Relevance>\n"
    "\t</SearchComponentPropertyReference>\n"
    "\t<SearchComponentRelevance Comparison=\"IsFalse\" CapabilityName=\"dropped\">\n"
    "\t\t<Relevance>exists file \"c:\\x\"&#xd;&#xa;and true</Relevance>\n"
    "\t</SearchComponentRelevance>\n"
    "\t<Unrelated><SearchComponent/></Unrelated>\n"
    "\t<SearchComponent ComparisonID=\"2\" CapabilityID=\"4294967291\">\n"
    "\t\t<SearchText>42</SearchText>\n"
    "\t</SearchComponent>\n"
    "\t<SearchComponent ComparisonID=\"3\" CapabilityID=\"123\" PropertyName=\"By ID\"></SearchComponent>\n"
    "\t<SearchComponent ComparisonID=\"1\" PropertyName=\"Analysed\">\n"
    "\t\t<Capability IntegerID=\"4294967286\" SiteID=\"7\" AnalysisID=\"8\" PropertyID=\"9\"/>\n"
    "\t\t<SearchText>x</SearchText>\n"
    "\t</SearchComponent>\n"
    "\t<SearchComponent ComparisonID=\"0\">\n"
    "\t\t<Capability IntegerID=\"4294967286\" SiteID=\"1\" AnalysisID=\"1\" PropertyID=\"1\"/>\n"
    "\t\t<Capability IntegerID=\"4294967285\" SiteID=\"5\" AnalysisID=\"6\" PropertyID=\"7\"/>\n"
    "\t</SearchComponent>\n"
    "\t<SearchComponent CapabilityID=\"\">\n"
    "\t\t<Capability IntegerID=\"-10\" SiteID=\"5\"/>\n"
    "\t</SearchComponent>\n"
    "</SearchFilter>\n";

// The element name fixes the kind: group reference -9, property reference -8, relevance -4. A
// SearchComponent takes its kind from CapabilityID or from its Capability child. Comparison names
// map per element (IsNotMember 7, DoesNotEqual 3, IsFalse 5), while SearchComponent takes
// ComparisonID as written. The Unrelated element and the SearchComponent inside it are skipped,
// which leaves 9 components.
TEST_F(SearchDefinitionTest, ReadsEveryComponentKind) {
  const SearchDefinition d = Read(kEveryKind);
  EXPECT_EQ(d.searchType, SearchFilterTypes::kComputerGroup);
  EXPECT_EQ(d.joinByIntersection, 1u);
  ASSERT_TRUE(d.domainID.has_value());
  EXPECT_EQ(*d.domainID, FourCharCode(LiteralRange("BESC")));
  ASSERT_EQ(d.components.size(), 9u);

  const SearchComponent& group = d.components[0];
  EXPECT_EQ(group.kind, -9);
  EXPECT_EQ(group.comparison, 7);
  EXPECT_EQ(group.searchText.Str(), "Servers & \"DCs\"");  // the child wins over the attribute
  EXPECT_EQ(d.components[1].comparison, 0);                 // a comparison of another kind is left 0

  const SearchComponent& property = d.components[2];
  EXPECT_EQ(property.kind, -8);
  EXPECT_EQ(property.comparison, 3);
  EXPECT_EQ(property.propertyName.Str(), "OS");
  EXPECT_EQ(property.relevance.Str(), "name of operating system");
  EXPECT_EQ(property.searchNumber, 0u);  // only "SearchComponent" elements read it

  const SearchComponent& relevance = d.components[3];
  EXPECT_EQ(relevance.kind, -4);
  EXPECT_EQ(relevance.comparison, 5);
  EXPECT_EQ(relevance.capabilityName.Str(), "dropped");
  // The character references in the attribute text become a real "\r\n" in the relevance.
  EXPECT_EQ(relevance.relevance.Str(), "exists file \"c:\\x\"\r\nand true");

  const SearchComponent& capability = d.components[4];
  EXPECT_EQ(capability.kind, -5);
  EXPECT_EQ(capability.comparison, 2);
  // searchNumber is the SearchText read as a number, 42 here.
  EXPECT_EQ(capability.searchNumber, 42u);

  const SearchComponent& byID = d.components[5];
  // CapabilityID 123 gives kind -11 with 123 as analysisID, and ComparisonID 3 is kept as the
  // comparison.
  EXPECT_EQ(byID.kind, -11);
  EXPECT_EQ(byID.analysisID, 123);
  EXPECT_EQ(byID.comparison, 3);

  const SearchComponent& analysed = d.components[6];
  EXPECT_EQ(analysed.kind, -10);
  EXPECT_EQ(analysed.siteID, 7);
  EXPECT_EQ(analysed.analysisID, 8);
  EXPECT_EQ(analysed.propertyID, 9);

  const SearchComponent& lastCapability = d.components[7];  // the last "Capability" counts
  EXPECT_EQ(lastCapability.kind, -11);
  // For kind -11, only the AnalysisID of the last Capability is kept; SiteID and PropertyID read
  // as 0.
  EXPECT_EQ(lastCapability.siteID, 0);
  EXPECT_EQ(lastCapability.analysisID, 6);
  EXPECT_EQ(lastCapability.propertyID, 0);

  EXPECT_EQ(d.components[8].kind, 0);  // "-10" is no decimal numeral
  EXPECT_EQ(d.components[8].siteID, 0);
}

// The first write drops capabilityName, so the second read differs from the first only there, a
// field ExpectSameDefinition skips. A second write must then match the first text byte for byte.
TEST_F(SearchDefinitionTest, ReadWriteReadKeepsTheDefinition) {
  const SearchDefinition first = Read(kEveryKind);
  const AutoUString<UTF8> written = WriteSearchDefinition(first);
  const SearchDefinition second = Read(written.Str());
  ExpectSameDefinition(first, second);
  EXPECT_TRUE(second.components[3].capabilityName.IsEmpty());  // not written back
  // Writing is stable from then on.
  EXPECT_EQ(WriteSearchDefinition(second).Str(), written.Str());
}

TEST_F(SearchDefinitionTest, WritesTheDocumentForm) {
  SearchDefinition d;
  d.searchType = SearchFilterTypes::kSite;
  d.domainID = FourCharCode(LiteralRange("WIN7"));
  SearchComponent group;
  group.kind = -9;
  group.comparison = 6;
  group.searchText.Assign(LiteralRange("A<B"));
  d.components.push_back(group);
  SearchComponent relevance;
  relevance.kind = -4;
  relevance.comparison = 2;  // no name for a relevance test
  relevance.relevance.Assign(LiteralRange("true"));
  d.components.push_back(relevance);
  SearchComponent analysed;
  analysed.kind = -10;
  analysed.siteID = 1;
  analysed.analysisID = 2;
  analysed.propertyID = 3;
  analysed.comparison = 1;
  analysed.propertyName.Assign(LiteralRange("P"));
  d.components.push_back(analysed);
  SearchComponent capability;
  capability.kind = -5;
  capability.siteID = 9;  // IDs of other kinds are not written
  d.components.push_back(capability);

  // The expected text shows several rules. Group comparison 6 is written as IsMember, and "<" is
  // escaped in attributes. JoinByIntersection 0 is written as "false". Every SearchComponent is
  // written with empty SearchText and Relevance children. Only kind -10 carries SiteID, AnalysisID
  // and PropertyID on its Capability.
  EXPECT_EQ(WriteSearchDefinition(d).Str(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<SearchFilter SearchType=\"Site\" JoinByIntersection=\"false\" DomainID=\"WIN7\">\n"
            "\t<SearchComponentGroupReference GroupName=\"A&lt;B\" Comparison=\"IsMember\"></SearchComponentGroupReference>\n"
            "\t<SearchComponentRelevance>\n"
            "\t\t<Relevance>true</Relevance>\n"
            "\t</SearchComponentRelevance>\n"
            "\t<SearchComponent ComparisonID=\"1\" PropertyName=\"P\">\n"
            "\t\t<Capability IntegerID=\"4294967286\" SiteID=\"1\" AnalysisID=\"2\" PropertyID=\"3\"></Capability>\n"
            "\t\t<SearchText></SearchText>\n"
            "\t\t<Relevance></Relevance>\n"
            "\t</SearchComponent>\n"
            "\t<SearchComponent ComparisonID=\"0\">\n"
            "\t\t<Capability IntegerID=\"4294967291\"></Capability>\n"
            "\t\t<SearchText></SearchText>\n"
            "\t\t<Relevance></Relevance>\n"
            "\t</SearchComponent>\n"
            "</SearchFilter>\n");

  // Type 13 has no name, so writing throws InvalidSearchFilterType rather than returning text.
  d.searchType = 13;
  EXPECT_THROW(WriteSearchDefinition(d), InvalidSearchFilterType);
}

// JoinByIntersection counts only as the exact "true", so "True" reads as 0. A DomainID that is not
// four characters still sets the optional, but with the value 0, while "ABCD" gives the value
// listed.
TEST_F(SearchDefinitionTest, RootAttributesAreReadStrictly) {
  const struct {
    const char* xml;
    std::uint32_t join;
    bool hasDomain;
    std::uint32_t domain;
  } kCases[] = {
      {"<SearchFilter SearchType=\"Action\" JoinByIntersection=\"True\"/>", 0, false, 0},
      {"<SearchFilter SearchType=\"Action\" JoinByIntersection=\"true\" DomainID=\"toolong\"/>", 1, true, 0},
      {"<SearchFilter SearchType=\"Action\" DomainID=\"ABCD\"/>", 0, true, 0x41424344u},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.xml);
    const SearchDefinition d = Read(c.xml);
    EXPECT_EQ(d.searchType, SearchFilterTypes::kAction);
    EXPECT_EQ(d.joinByIntersection, c.join);
    EXPECT_EQ(d.domainID.has_value(), c.hasDomain);
    if (c.hasDomain) {
      EXPECT_EQ(*d.domainID, c.domain);
    }
  }
}

// Each fault has its own exception type: a wrong root name, a missing SearchType, an unknown type
// name, and a document the XML reader cannot finish. Empty input is checked only as
// DebuggableException, and the what() of InvalidSearchDefinitionXML is its class name.
TEST_F(SearchDefinitionTest, InvalidDocumentsRaiseTheirErrors) {
  EXPECT_THROW(Read("<Filter SearchType=\"Action\"/>"), InvalidSearchDefinitionXML);
  EXPECT_THROW(Read("<SearchFilter/>"), NoSuchAttribute);
  EXPECT_THROW(Read("<SearchFilter SearchType=\"Actions\"/>"), InvalidSearchFilterType);
  EXPECT_THROW(Read("<SearchFilter SearchType=\"Action\">"), ExceptionPL);  // the XML reader's error
  EXPECT_THROW(Read(""), DebuggableException);
  EXPECT_STREQ(InvalidSearchDefinitionXML().what(), "class InvalidSearchDefinitionXML");
}

TEST_F(SearchDefinitionTest, BodyReaderKeepsTheTypeAndIgnoresTheRootName) {
  const auto root = ParseXMLFromReader(LiteralRange(
      "<GroupSpecification SearchType=\"Action\" JoinByIntersection=\"true\">"
      "<SearchComponentRelevance Comparison=\"IsTrue\"><Relevance>r</Relevance></SearchComponentRelevance>"
      "</GroupSpecification>"));
  SearchDefinition d;
  d.searchType = SearchFilterTypes::kRole;
  // The body reader takes the join flag and components from any root element but leaves searchType
  // as the caller set it. The IsTrue comparison of a relevance component reads as 4.
  ReadSearchDefinitionBody(*root, d);
  EXPECT_EQ(d.searchType, SearchFilterTypes::kRole);
  EXPECT_EQ(d.joinByIntersection, 1u);
  ASSERT_EQ(d.components.size(), 1u);
  EXPECT_EQ(d.components[0].comparison, 4);
}

}  // namespace
