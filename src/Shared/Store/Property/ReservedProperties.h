#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "text/AutoUString.h"
#include "text/TextRange.h"

// A built-in computer property of the server: it exists without a stored object.
struct ReservedProperty {
  std::int32_t id = 0;
  AutoUString<UTF8> name;
  AutoUString<UTF8> relevance;
};

// The process-wide table by ID, built on first use and never changed afterwards.
const std::map<std::int32_t, ReservedProperty>& ReservedProperties();
// The ID of the reserved property of exactly that name, else 0.
std::int32_t FindReservedPropertyID(TextRange name);
// The client-setting names that the "Client Settings" relevance leaves out.
const std::set<AutoUString<UTF8>>& ClientSettingsExcludedFromReport();
