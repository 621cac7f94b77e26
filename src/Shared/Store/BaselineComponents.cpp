/*
 * Reads baseline component collections, component groups and Tovrel stream filters from XML. A
 * collection document is parsed and its group children are read one by one. Each
 * "BaselineComponent" child becomes a full component when it has child elements, or otherwise a
 * link-only one that the server fills from its source. Indexes are first set per group and then
 * renumbered across the whole collection. BaselineComponent's copy operations deep-copy the action
 * it owns.
 */
#include "Shared/Store/BaselineComponents.h"

#include <boost/lexical_cast.hpp>

#include <string>

#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "http/URL.h"
#include "text/AnsiText.h"
#include "text/XMLReader.h"
#include "text/XercesReader.h"

namespace {

// A component element with any child element is read as full; one with none is read as a link to
// its source.
bool HasChildElements(const XMLElement& element) { return !element.Children().empty(); }

BaselineComponent ReadFullComponent(const XMLElement& element) {
  BaselineComponent component;
  // The source link is kept only when both attributes are present; a full component with just one
  // of them gets no link and raises no error.
  if (element.HasAttribute("SourceID") && element.HasAttribute("SourceSiteURL")) {
    component.sourceSiteURL = ReadSourceSiteURL(element);
    component.sourceID = ReadSourceID(element);
  }
  for (const XMLElement& child : element.Children()) {
    if (child.NameRange() == LiteralRange("Relevance")) child.TextCopy(component.relevance);
  }
  component.delay = ReadOptionalDurationChild(element, LiteralRange("Delay"));
  // An action exists only with an "ActionName" attribute; without it, any "ActionScript" and
  // "SuccessCriteria" children are not read at all.
  if (element.HasAttribute("ActionName")) {
    auto action = std::make_unique<BaselineComponentAction>();
    action->name.Assign(element.Attribute("ActionName"));
    for (const XMLElement& child : element.Children()) {
      if (child.NameRange() == LiteralRange("ActionScript")) ReadActionScriptElement(child, action->script);
    }
    // The break means later "SuccessCriteria" children are ignored.
    for (const XMLElement& child : element.Children()) {
      if (child.NameRange() != LiteralRange("SuccessCriteria")) continue;
      // The first "SuccessCriteria" child holds the criteria elements, as an
      // "ActionSuccessCriteria" document's root does.
      SuccessCriteria criteria;
      ReadSuccessCriteria(child, LiteralRange("SuccessCriteria"), criteria);
      action->successCriteria = std::move(criteria);
      break;
    }
    component.action = std::move(action);
  }
  component.name.Assign(element.Attribute("Name"));
  return component;
}

BaselineComponent ReadLinkOnlyComponent(const XMLElement& element) {
  // The checks run in this order, so an element with a name and no source link reports the name
  // error.
  if (element.HasAttribute("Name")) {
    throw BaselineComponent::CreationFromSourceLinkOnlyError(
        Format0("A baseline component cannot have its name specified if its other contents are not specified."));
  }
  if (!element.HasAttribute("SourceID") || !element.HasAttribute("SourceSiteURL")) {
    throw BaselineComponent::CreationFromSourceLinkOnlyError(Format0(ResolveFormatOverride(LiteralRange(
        "A baseline component cannot be filled in from source because the provided source link is invalid. (The "
        "gather URL of the site of the source, and/or the id of the source, are missing."))));
  }
  BaselineComponent component;
  // The action name is kept only as text; no action is built for a link-only component.
  if (element.HasAttribute("ActionName")) component.actionName.emplace(element.Attribute("ActionName"));
  component.sourceSiteURL = ReadSourceSiteURL(element);
  component.sourceID = ReadSourceID(element);
  component.fromSourceLinkOnly = true;
  return component;
}

}  // namespace

// The action is cloned rather than shared, so each copy owns its own BaselineComponentAction; a
// null action stays null.
BaselineComponent::BaselineComponent(const BaselineComponent& other)
    : number(other.number),
      action(other.action ? std::make_unique<BaselineComponentAction>(*other.action) : nullptr),
      name(other.name),
      relevance(other.relevance),
      sourceSiteURL(other.sourceSiteURL),
      sourceID(other.sourceID),
      actionName(other.actionName),
      index(other.index),
      includeInRelevance(other.includeInRelevance),
      delay(other.delay),
      fromSourceLinkOnly(other.fromSourceLinkOnly) {}

BaselineComponent& BaselineComponent::operator=(const BaselineComponent& other) {
  if (this != &other) {
    // Copying into a temporary first means a throwing copy leaves *this unchanged; the move then
    // takes over the temporary's members.
    BaselineComponent copy(other);
    *this = std::move(copy);
  }
  return *this;
}

std::int32_t ReadSourceID(const XMLElement& element) {
  // Text that is not a decimal fitting in 32 signed bits, such as "3000000000", throws instead of
  // wrapping.
  return boost::lexical_cast<std::int32_t>(element.Attribute("SourceID").Str());
}

AutoUString<UTF8> ReadSourceSiteURL(const XMLElement& element) {
  // The UTF-8 attribute is converted to the ANSI code page before the URL is made ASCII.
  const std::string ansi = AnsiFromUtf8(element.Attribute("SourceSiteURL"));
  return MakeASCIIURL(StringRange(ansi));
}

void ReadBaselineComponentGroup(const XMLElement& element, BaselineComponentGroup& group) {
  if (element.HasAttribute("Name")) group.name.Assign(element.Attribute("Name"));
  for (const XMLElement& child : element.Children()) {
    if (child.NameRange() != LiteralRange("BaselineComponent")) continue;
    BaselineComponent component = HasChildElements(child) ? ReadFullComponent(child) : ReadLinkOnlyComponent(child);
    // Only the exact text "true" counts; "True" gives false.
    component.includeInRelevance = child.Attribute("IncludeInRelevance") == LiteralRange("true");
    // The index is the position among this group's components: the third "BaselineComponent" child
    // gets 2, whatever other children lie between.
    component.index = static_cast<std::uint32_t>(group.components.size());
    group.components.push_back(std::move(component));
  }
}

void ReadChildComponentGroups(const XMLElement& element, TextRange name, std::vector<BaselineComponentGroup>& groups) {
  std::size_t count = 0;
  // Counting first lets one reserve cover all groups, so the pushes below don't reallocate.
  for (const XMLElement& child : element.Children()) count += child.NameRange() == name ? 1 : 0;
  groups.reserve(groups.size() + count);
  for (const XMLElement& child : element.Children()) {
    if (child.NameRange() != name) continue;
    // The group is built in a local, so one that throws part-way is never appended.
    BaselineComponentGroup group;
    ReadBaselineComponentGroup(child, group);
    groups.push_back(std::move(group));
  }
}

std::vector<BaselineComponentGroup> ReadBaselineComponentCollection(TextRange xml) {
  const std::unique_ptr<XMLElement> root = ParseXMLFromReader(xml);
  if (root->NameRange() != LiteralRange("BaselineComponentCollection")) throw InvalidBaselineComponentCollectionXML();
  std::vector<BaselineComponentGroup> groups;
  ReadChildComponentGroups(*root, LiteralRange("BaselineComponentGroup"), groups);
  // Renumbers across groups, replacing the per-group numbers: groups of 2 and 3 components get
  // indexes 0, 1 and then 2, 3, 4.
  std::uint32_t index = 0;
  for (BaselineComponentGroup& group : groups) {
    for (BaselineComponent& component : group.components) component.index = index++;
  }
  return groups;
}

TovrelStreamFilter ReadTovrelStreamFilter(TextRange xml) {
  // The root's name is not checked; only its direct children are read.
  const std::unique_ptr<XMLElement> root = ParseXMLFromReader(xml);
  TovrelStreamFilter filter;
  for (const XMLElement& child : root->Children()) {
    if (child.NameRange() == LiteralRange("tovrelStreamFilter")) child.TextCopy(filter.filter);
  }
  // isPLA is settled in its own pass before plaDuration is read, so their order in the document
  // doesn't matter; with several isPLA children the last one counts.
  for (const XMLElement& child : root->Children()) {
    if (child.NameRange() == LiteralRange("isPLA")) filter.isPLA = child.TextAsBool();
  }
  // Unless isPLA is true, plaDuration stays 0 even when present.
  if (!filter.isPLA) return filter;
  for (const XMLElement& child : root->Children()) {
    if (child.NameRange() != LiteralRange("plaDuration")) continue;
    const std::uint64_t value = ParseUnsigned64(child.Text());
    // Values above 4294967295, such as 4294967296, throw rather than being cut down by the cast;
    // with several plaDuration children the last one is kept.
    if (value > 0xFFFFFFFFu) throw NumeralTooLarge();
    filter.plaDuration = static_cast<std::uint32_t>(value);
  }
  return filter;
}
