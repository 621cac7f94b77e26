#pragma once

// The collections in which the server's content import answers: the action site's computer groups
// as content objects by (site ID, object ID), and its stored computer properties by their key.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "Shared/Store/ContentObject.h"
#include "Shared/Store/Property/RetrievedProperty.h"
#include "Shared/Store/TovrelDigestReader.h"
#include "foundation/Exception.h"

// A search named a stored property whose key the property map lacks.
OSTREL_EXCEPTION(NoSuchRetrievedPropertyID, DebuggableException);

struct RetrievedPropertyIDHash {
  std::size_t operator()(const RetrievedPropertyID& key) const noexcept {
    std::size_t h = std::hash<std::int32_t>()(key.siteID);
    h = h * 1000003u ^ std::hash<std::int32_t>()(key.objectID);
    return h * 1000003u ^ std::hash<std::int32_t>()(key.propertyNumber);
  }
};

// The computer groups as the content import assembles them, by (site ID, object ID).
using ComputerGroupMap = ContentObjectMap;
using RetrievedPropertyMap = std::unordered_map<RetrievedPropertyID, RetrievedProperty, RetrievedPropertyIDHash>;
