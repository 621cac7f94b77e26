#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Shared/Store/ActionScript.h"
#include "Shared/Store/ActionSettingsVocabulary.h"
#include "Shared/Store/XmlChildReaders.h"
#include "foundation/Exception.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class XMLElement;

class InvalidBaselineComponentCollectionXML : public DebuggableException {};

// The action of a full baseline component.
struct BaselineComponentAction {
  AutoUString<UTF8> name;
  ActionScript script;
  std::optional<SuccessCriteria> successCriteria;
};

// One component of a baseline: a complete action, or only a link to the source content message
// that the server fills it from.
struct BaselineComponent {
  class CreationFromSourceLinkOnlyError : public ExceptionPL {
   public:
    using ExceptionPL::ExceptionPL;
  };

  BaselineComponent() = default;
  BaselineComponent(const BaselineComponent& other);
  BaselineComponent& operator=(const BaselineComponent& other);
  BaselineComponent(BaselineComponent&&) noexcept = default;
  BaselineComponent& operator=(BaselineComponent&&) noexcept = default;

  std::optional<std::int32_t> number;
  std::unique_ptr<BaselineComponentAction> action;
  AutoUString<UTF8> name;
  AutoUString<UTF8> relevance;
  std::optional<AutoUString<UTF8>> sourceSiteURL;
  std::optional<std::int32_t> sourceID;
  std::optional<AutoUString<UTF8>> actionName;
  std::uint32_t index = 0;
  bool includeInRelevance = false;
  OptionalInterval delay;
  bool fromSourceLinkOnly = false;
};

struct BaselineComponentGroup {
  AutoUString<UTF8> name;
  std::vector<BaselineComponent> components;
};

// The filter properties of a Tovrel stream object.
struct TovrelStreamFilter {
  AutoUString<UTF8> filter;
  bool isPLA = false;
  std::uint32_t plaDuration = 0;
};

// A "BaselineComponentCollection" document; components are numbered across the whole collection.
std::vector<BaselineComponentGroup> ReadBaselineComponentCollection(TextRange xml);
// One "BaselineComponentGroup" element; its components are numbered from 0.
void ReadBaselineComponentGroup(const XMLElement& element, BaselineComponentGroup& group);
// Appends a group for every child of exactly that name (ASCII case significant), in document
// order, room for all reserved first. A group that fails to read is dropped and its error passes
// on; the groups appended before it stay.
void ReadChildComponentGroups(const XMLElement& element, TextRange name, std::vector<BaselineComponentGroup>& groups);
// The name the server's content readers know it by.
inline void ReadBaselineComponentGroups(const XMLElement& element, TextRange name,
                                        std::vector<BaselineComponentGroup>& groups) {
  ReadChildComponentGroups(element, name, groups);
}
TovrelStreamFilter ReadTovrelStreamFilter(TextRange xml);

// "SourceID" as a signed 32-bit decimal (boost::bad_lexical_cast otherwise).
std::int32_t ReadSourceID(const XMLElement& element);
// "SourceSiteURL" in the ANSI code page, which must be ASCII (URLNonAscii otherwise).
AutoUString<UTF8> ReadSourceSiteURL(const XMLElement& element);
