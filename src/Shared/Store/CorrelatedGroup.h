#pragma once

#include <optional>

#include "Shared/Store/SearchDefinition.h"
#include "text/TextRange.h"

class ContentObject;

// The search definition of a "CorrelatedGroupMembershipDefinition" text: a whole "SearchFilter"
// document; its parse and read errors propagate.
SearchDefinition ReadCorrelatedGroupDefinition(TextRange text);
// The correlated group definition a content object carries; absent when it carries none.
std::optional<SearchDefinition> CorrelatedGroupDefinitionOf(const ContentObject& object);
