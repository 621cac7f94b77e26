#pragma once

// The collections in which the server's content import answers: the action site's computer groups
// as content objects by (site ID, object ID), and its stored computer properties by their key.

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "Shared/Store/ContentObject.h"
#include "Shared/Store/Property/RetrievedProperty.h"
#include "Shared/Store/TovrelDigestReader.h"
#include "foundation/Exception.h"

// A search named a stored property whose key the property map lacks.
OSTREL_EXCEPTION(NoSuchRetrievedPropertyID, DebuggableException);

// ((site ID << 16) | object ID) << 8 | property number, in 32 bits: property numbers are small and
// object IDs mostly below 2^16, so keys of one site spread over the low bits.
struct RetrievedPropertyIDHash {
  std::size_t operator()(const RetrievedPropertyID& key) const noexcept {
    const std::uint32_t site = static_cast<std::uint32_t>(key.siteID);
    const std::uint32_t object = static_cast<std::uint32_t>(key.objectID);
    const std::uint32_t number = static_cast<std::uint32_t>(key.propertyNumber);
    return static_cast<std::uint32_t>((((site << 16) | object) << 8) | number);
  }
};

// The computer groups as the content import assembles them, by (site ID, object ID).
using ComputerGroupMap = ContentObjectMap;
using RetrievedPropertyMap = std::unordered_map<RetrievedPropertyID, RetrievedProperty, RetrievedPropertyIDHash>;
