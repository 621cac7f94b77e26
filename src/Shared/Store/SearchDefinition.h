#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/Exception.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class XMLElement;

class InvalidSearchDefinitionXML : public DebuggableException {};
class InvalidSearchFilterType : public DebuggableException {};

// What a search selects.
using SearchFilterType = std::uint8_t;
namespace SearchFilterTypes {
constexpr SearchFilterType kComputerGroup = 0;
constexpr SearchFilterType kAction = 1;
constexpr SearchFilterType kComputer = 2;
constexpr SearchFilterType kTovrel = 3;
constexpr SearchFilterType kTask = 4;
constexpr SearchFilterType kAnalysis = 5;
constexpr SearchFilterType kBaseline = 6;
constexpr SearchFilterType kComputerGroupSearch = 7;
constexpr SearchFilterType kUser = 8;
constexpr SearchFilterType kUnmanagedAsset = 9;
constexpr SearchFilterType kSite = 10;
constexpr SearchFilterType kWizard = 11;
constexpr SearchFilterType kRole = 12;
}  // namespace SearchFilterTypes

// How a component compares; a "SearchComponent" element may carry any number.
namespace SearchComparison {
constexpr std::int32_t kContains = 0;
constexpr std::int32_t kDoesNotContain = 1;
constexpr std::int32_t kEquals = 2;
constexpr std::int32_t kDoesNotEqual = 3;
constexpr std::int32_t kIsTrue = 4;
constexpr std::int32_t kIsFalse = 5;
constexpr std::int32_t kIsMember = 6;
constexpr std::int32_t kIsNotMember = 7;
}  // namespace SearchComparison

// Component kinds with an element of their own or IDs of their own; -13 to -1 are the built-in
// capabilities.
namespace SearchComponentKind {
constexpr std::int32_t kRelevance = -4;
constexpr std::int32_t kPropertyReference = -8;
constexpr std::int32_t kGroupReference = -9;
constexpr std::int32_t kAnalysisProperty = -10;
constexpr std::int32_t kPropertyByID = -11;
constexpr std::int32_t kLowestCapability = -13;
}  // namespace SearchComponentKind

// One test of a search.
struct SearchComponent {
  std::int32_t kind = 0;
  std::int32_t siteID = 0;
  std::int32_t analysisID = 0;  // the property's ID for kind -11
  std::int32_t propertyID = 0;
  // A second component tuple, used only by relevance generation for kind -7; never in the XML form.
  std::int32_t secondKind = 0;
  std::int32_t secondSiteID = 0;
  std::int32_t secondAnalysisID = 0;
  std::int32_t secondPropertyID = 0;
  std::int32_t comparison = 0;
  std::int32_t secondComparison = 0;
  AutoUString<UTF8> searchText;  // the group name of a group reference
  AutoUString<UTF8> relevance;
  AutoUString<UTF8> capabilityName;  // as read; not written back
  AutoUString<UTF8> propertyName;
  std::uint32_t searchNumber = 0;  // searchText as a decimal number, else 0
};

// The bytes of the four texts of a component (no terminators), as the size of a targeting by
// automatic group counts them.
std::uint32_t GroupEntryTextBytes(const SearchComponent& entry);

// A search: its type, whether every component must match, the components and an optional domain.
struct SearchDefinition {
  SearchFilterType searchType = 0;
  std::uint32_t joinByIntersection = 0;
  std::vector<SearchComponent> components;
  std::optional<std::uint32_t> domainID;  // a four-character code
};

// The type of a name ("Computer Group", "Site", ...) compared exactly; InvalidSearchFilterType
// otherwise. SearchFilterTypeName raises it for a number above 12.
SearchFilterType SearchFilterTypeFromName(TextRange name);
TextRange SearchFilterTypeName(SearchFilterType type);

// Reads a whole "SearchFilter" document. Parse errors propagate; another root raises
// InvalidSearchDefinitionXML, a missing "SearchType" NoSuchAttribute.
SearchDefinition ReadSearchDefinition(TextRange xml);
// The same for a parsed root element.
SearchDefinition ReadSearchDefinition(const XMLElement& root);
// Reads "JoinByIntersection", "DomainID" and the components of a parsed element into the
// definition, leaving its type as it is and the element's name unchecked.
void ReadSearchDefinitionBody(const XMLElement& element, SearchDefinition& definition);
// The "SearchFilter" document of a definition, ending with a line feed.
AutoUString<UTF8> WriteSearchDefinition(const SearchDefinition& definition);
