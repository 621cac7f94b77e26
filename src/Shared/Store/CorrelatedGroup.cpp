/*
 * Reads a content object's correlated group definition text as a search definition, giving nothing
 * when the text is empty.
 */
#include "Shared/Store/CorrelatedGroup.h"

#include "Shared/Store/ContentObject.h"

SearchDefinition ReadCorrelatedGroupDefinition(TextRange text) { return ReadSearchDefinition(text); }

std::optional<SearchDefinition> CorrelatedGroupDefinitionOf(const ContentObject& object) {
  if (object.correlatedGroupDefinitionXML.IsEmpty()) return std::nullopt;
  return ReadCorrelatedGroupDefinition(object.correlatedGroupDefinitionXML.Range_());
}
