/*
 * Converts search definitions between their "SearchFilter" XML form and the SearchDefinition
 * structure, in both directions. ReadSearchDefinition checks the root element, maps the
 * "SearchType" name to its number and hands the element to ReadSearchDefinitionBody. That function
 * reads the join flag, the optional domain code and each recognised component child through
 * ReadComponent. WriteSearchDefinition writes the same structure back out through an indented
 * XMLWriter, and WriteComponent chooses each component's element from its kind. The name tables
 * below are indexed by the numeric type and comparison values, so their order must stay matched to
 * the constants in the header.
 */
#include "Shared/Store/SearchDefinition.h"

#include <iterator>

#include "Shared/Store/ContentKinds.h"
#include "foundation/Numerals.h"
#include "text/Transcoders.h"
#include "text/XMLReader.h"
#include "text/XMLWriter.h"
#include "text/XercesReader.h"

namespace {

// Indexed by SearchFilterType: entry i is the name of type i. SearchFilterTypeFromName returns the
// index of the matching entry, and SearchFilterTypeName rejects any index past the thirteen
// entries.
constexpr TextRange kSearchFilterTypeNames[] = {
    LiteralRange("Computer Group"),  LiteralRange("Action"),   LiteralRange("Computer"),
    LiteralRange("Tovrel"),          LiteralRange("Task"),     LiteralRange("Analysis"),
    LiteralRange("Baseline"),        LiteralRange("Computer Group Search"),
    LiteralRange("User"),            LiteralRange("Unmanaged Asset"),
    LiteralRange("Site"),            LiteralRange("Wizard"),   LiteralRange("Role"),
};

// Indexed by comparison number.
constexpr TextRange kComparisonNames[] = {
    LiteralRange("Contains"), LiteralRange("DoesNotContain"), LiteralRange("Equals"), LiteralRange("DoesNotEqual"),
    LiteralRange("IsTrue"),   LiteralRange("IsFalse"),        LiteralRange("IsMember"), LiteralRange("IsNotMember"),
};

// IsComponentElement accepts these four names as components; any other child of the root is
// skipped on reading. ReadComponent tests kComponentElement and the next two names, and treats any
// other element it is given as a group reference.
constexpr TextRange kGroupReferenceElement = LiteralRange("SearchComponentGroupReference");
constexpr TextRange kPropertyReferenceElement = LiteralRange("SearchComponentPropertyReference");
constexpr TextRange kRelevanceElement = LiteralRange("SearchComponentRelevance");
constexpr TextRange kComponentElement = LiteralRange("SearchComponent");

// The comparison of that name among first..last, or 0 when the name is none of them.
std::int32_t ComparisonFromName(TextRange name, std::int32_t first, std::int32_t last) {
  // Only the window first..last is scanned. A name that belongs to another kind's window yields 0:
  // "Equals" on a relevance element, whose window is 4..5, reads as 0. WriteComparison then omits
  // that 0 again, because it lies outside 4..5.
  for (std::int32_t c = first; c <= last; ++c) {
    if (kComparisonNames[c] == name) return c;
  }
  return 0;
}

bool ComparisonInRange(std::int32_t comparison, std::int32_t first, std::int32_t last) {
  return comparison >= first && comparison <= last;
}

// Parses as unsigned 32-bit and reinterprets the bits, so the text "4294967286" becomes -10. Empty
// or unparsable text gives 0.
std::int32_t SignedFromText(TextRange text) { return static_cast<std::int32_t>(ParseUnsigned32OrDefault(text, 0)); }

// Takes the kind from "IntegerID" and clears all three ID fields first, so no IDs from an earlier
// Capability child survive. It then fills only the fields the kind uses: all three for
// kAnalysisProperty, analysisID alone for kPropertyByID. A missing attribute reads as 0.
void ReadCapability(const XMLElement& capability, SearchComponent& component) {
  const XMLAttributeMap& attributes = capability.Attributes();
  const auto value = [&](const char* name) {
    const auto it = attributes.find(SharedText(CStringRange(name)));
    return it == attributes.end() ? std::int32_t{0} : SignedFromText(it->second.Range());
  };
  component.kind = value("IntegerID");
  component.siteID = 0;
  component.analysisID = 0;
  component.propertyID = 0;
  if (component.kind == SearchComponentKind::kAnalysisProperty) {
    component.siteID = value("SiteID");
    component.analysisID = value("AnalysisID");
    component.propertyID = value("PropertyID");
  } else if (component.kind == SearchComponentKind::kPropertyByID) {
    component.analysisID = value("AnalysisID");
  }
}

// Attributes are collected first and interpreted only once the element name is known.
// "ComparisonID" applies to SearchComponent elements, while "Comparison" names apply to the three
// reference elements. Both "GroupName" and a "SearchText" child fill searchText; the child is read
// later, so it wins when both are present.
SearchComponent ReadComponent(const XMLElement& element) {
  SearchComponent component;
  TextRange capabilityID;
  TextRange comparisonID;
  TextRange comparisonName;
  for (const auto& [name, value] : element.Attributes()) {
    const TextRange attribute = name.Range();
    if (attribute == LiteralRange("CapabilityID")) {
      capabilityID = value.Range();
    } else if (attribute == LiteralRange("ComparisonID")) {
      comparisonID = value.Range();
    } else if (attribute == LiteralRange("Comparison")) {
      comparisonName = value.Range();
    } else if (attribute == LiteralRange("PropertyName")) {
      component.propertyName.Assign(value.Range());
    } else if (attribute == LiteralRange("GroupName")) {
      component.searchText.Assign(value.Range());
    } else if (attribute == LiteralRange("CapabilityName")) {
      component.capabilityName.Assign(value.Range());
    }
  }
  for (const XMLElement& child : element.Children()) {
    if (child.NameRange() == LiteralRange("SearchText")) {
      child.TextCopy(component.searchText);
    } else if (child.NameRange() == LiteralRange("Relevance")) {
      child.TextCopy(component.relevance);
    }
  }

  const TextRange elementName = element.NameRange();
  if (elementName == kComponentElement) {
    // A non-empty "CapabilityID" takes precedence over any Capability child. An ID in -13..-1
    // becomes the kind directly. Any other value, such as 5021 or 0, is stored as analysisID with
    // kind kPropertyByID.
    if (!capabilityID.empty()) {
      const std::int32_t id = SignedFromText(capabilityID);
      if (id >= SearchComponentKind::kLowestCapability && id <= -1) {
        component.kind = id;
      } else {
        component.kind = SearchComponentKind::kPropertyByID;
        component.analysisID = id;
      }
    } else {
      // Each Capability child is read in turn, so the last one decides the kind and IDs. With no
      // such child, the kind stays 0.
      for (const XMLElement& child : element.Children()) {
        if (child.NameRange() == LiteralRange("Capability")) ReadCapability(child, component);
      }
    }
    component.comparison = SignedFromText(comparisonID);
    // searchNumber is derived only for SearchComponent elements: "42" gives 42, and non-decimal
    // text gives 0.
    component.searchNumber = ParseUnsigned32OrDefault(component.searchText, 0);
  } else if (elementName == kRelevanceElement) {
    component.kind = SearchComponentKind::kRelevance;
    component.comparison = ComparisonFromName(comparisonName, SearchComparison::kIsTrue, SearchComparison::kIsFalse);
  } else if (elementName == kPropertyReferenceElement) {
    component.kind = SearchComponentKind::kPropertyReference;
    component.comparison =
        ComparisonFromName(comparisonName, SearchComparison::kContains, SearchComparison::kDoesNotEqual);
  } else {
    component.kind = SearchComponentKind::kGroupReference;
    component.comparison =
        ComparisonFromName(comparisonName, SearchComparison::kIsMember, SearchComparison::kIsNotMember);
  }
  return component;
}

bool IsComponentElement(TextRange name) {
  return name == kGroupReferenceElement || name == kPropertyReferenceElement || name == kRelevanceElement ||
         name == kComponentElement;
}

void WriteTextElement(XMLWriter& writer, const char* name, TextRange text) {
  writer.StartElement(name);
  writer.Text(text);
  writer.EndElement();
}

// Writes the value's bits as unsigned decimal, the counterpart of SignedFromText: kind -11 is
// written as "4294967285" and reads back as -11.
void WriteUnsignedAttribute(XMLWriter& writer, const char* name, std::int32_t value) {
  writer.EscapedAttribute(name, FormatUnsigned32(static_cast<std::uint32_t>(value), 1).Range());
}

// The attribute is left out when the comparison lies outside the element's window, and this check
// also keeps the table lookup in bounds. Reading back a missing attribute gives 0.
void WriteComparison(XMLWriter& writer, std::int32_t comparison, std::int32_t first, std::int32_t last) {
  if (ComparisonInRange(comparison, first, last)) writer.EscapedAttribute("Comparison", kComparisonNames[comparison]);
}

// Every kind other than the three reference kinds, including built-in capabilities and 0, is
// written as a SearchComponent with a Capability child. Each case opens exactly one outer element,
// which the EndElement after the switch closes.
void WriteComponent(XMLWriter& writer, const SearchComponent& component) {
  switch (component.kind) {
    case SearchComponentKind::kGroupReference:
      writer.StartElement(kGroupReferenceElement);
      writer.EscapedAttribute("GroupName", component.searchText);
      WriteComparison(writer, component.comparison, SearchComparison::kIsMember, SearchComparison::kIsNotMember);
      break;
    case SearchComponentKind::kPropertyReference:
      writer.StartElement(kPropertyReferenceElement);
      writer.EscapedAttribute("PropertyName", component.propertyName);
      WriteComparison(writer, component.comparison, SearchComparison::kContains, SearchComparison::kDoesNotEqual);
      WriteTextElement(writer, "SearchText", component.searchText);
      WriteTextElement(writer, "Relevance", component.relevance);
      break;
    case SearchComponentKind::kRelevance:
      writer.StartElement(kRelevanceElement);
      WriteComparison(writer, component.comparison, SearchComparison::kIsTrue, SearchComparison::kIsFalse);
      WriteTextElement(writer, "Relevance", component.relevance);
      break;
    default: {
      const bool analysisProperty = component.kind == SearchComponentKind::kAnalysisProperty;
      const bool propertyByID = component.kind == SearchComponentKind::kPropertyByID;
      writer.StartElement(kComponentElement);
      WriteUnsignedAttribute(writer, "ComparisonID", component.comparison);
      // PropertyName is written only for the two property kinds. capabilityName is never written,
      // so it does not survive a round trip.
      if (analysisProperty || propertyByID) writer.EscapedAttribute("PropertyName", component.propertyName);
      writer.StartElement("Capability");
      WriteUnsignedAttribute(writer, "IntegerID", component.kind);
      if (analysisProperty) {
        WriteUnsignedAttribute(writer, "SiteID", component.siteID);
        WriteUnsignedAttribute(writer, "AnalysisID", component.analysisID);
        WriteUnsignedAttribute(writer, "PropertyID", component.propertyID);
      } else if (propertyByID) {
        WriteUnsignedAttribute(writer, "AnalysisID", component.analysisID);
      }
      // Closes Capability before the text children, so SearchText and Relevance become siblings of
      // it, not children.
      writer.EndElement();
      WriteTextElement(writer, "SearchText", component.searchText);
      WriteTextElement(writer, "Relevance", component.relevance);
      break;
    }
  }
  writer.EndElement();
}

}  // namespace

SearchFilterType SearchFilterTypeFromName(TextRange name) {
  for (std::size_t i = 0; i < std::size(kSearchFilterTypeNames); ++i) {
    if (kSearchFilterTypeNames[i] == name) return static_cast<SearchFilterType>(i);
  }
  // Names are compared exactly, so "computer group" or a missing attribute's value fails here.
  throw InvalidSearchFilterType();
}

TextRange SearchFilterTypeName(SearchFilterType type) {
  // The type is unsigned, so only the upper bound needs checking.
  if (type >= std::size(kSearchFilterTypeNames)) throw InvalidSearchFilterType();
  return kSearchFilterTypeNames[type];
}

SearchDefinition ReadSearchDefinition(TextRange xml) { return ReadSearchDefinition(*ParseXMLFromReader(xml)); }

SearchDefinition ReadSearchDefinition(const XMLElement& root) {
  // The root is checked before anything is read, so a wrong document raises
  // InvalidSearchDefinitionXML, not a type error.
  if (root.NameRange() != LiteralRange("SearchFilter")) throw InvalidSearchDefinitionXML();
  SearchDefinition definition;
  definition.searchType = SearchFilterTypeFromName(root.Attribute("SearchType"));
  ReadSearchDefinitionBody(root, definition);
  return definition;
}

void ReadSearchDefinitionBody(const XMLElement& element, SearchDefinition& definition) {
  // Only the exact text "true" gives 1; a missing attribute, "True" or "1" all give 0.
  definition.joinByIntersection =
      element.HasAttribute("JoinByIntersection") && element.Attribute("JoinByIntersection") == LiteralRange("true") ? 1
                                                                                                                 : 0;
  if (element.HasAttribute("DomainID")) definition.domainID = FourCharCode(element.Attribute("DomainID"));
  for (const XMLElement& child : element.Children()) {
    // Components are appended in document order, behind any already present in the definition.
    // Unrecognised children are skipped silently.
    if (IsComponentElement(child.NameRange())) definition.components.push_back(ReadComponent(child));
  }
}

AutoUString<UTF8> WriteSearchDefinition(const SearchDefinition& definition) {
  const TextRange typeName = SearchFilterTypeName(definition.searchType);
  AutoUString<UTF8> out;
  UStringReceiver<AutoUString<UTF8>> receiver(out, 256);
  XMLWriter writer(receiver, XMLWriter::Indented);
  // Line breaks as references: an XML reader would otherwise turn CR LF into LF, and a line break in
  // an attribute into a blank.
  writer.EscapeLineBreaks = true;
  writer.Declaration();
  writer.StartElement("SearchFilter");
  writer.EscapedAttribute("SearchType", typeName);
  writer.EscapedAttribute("JoinByIntersection",
                          definition.joinByIntersection == 1 ? LiteralRange("true") : LiteralRange("false"));
  // DomainID is written only when set, so a definition read without one is written back without
  // one.
  if (definition.domainID) writer.EscapedAttribute("DomainID", FourCharCodeText(*definition.domainID).Range());
  for (const SearchComponent& component : definition.components) WriteComponent(writer, component);
  writer.Finish(false);
  return out;
}

// Sums the byte lengths of the four texts. searchText "abc" and relevance "true" with empty names
// give 7.
std::uint32_t GroupEntryTextBytes(const SearchComponent& entry) {
  return static_cast<std::uint32_t>(entry.searchText.Length() + entry.relevance.Length() + entry.capabilityName.Length() +
                                    entry.propertyName.Length());
}
