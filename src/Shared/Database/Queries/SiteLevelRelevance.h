#pragma once

// The site-level relevance of a subscribed site: the "x-relevant-when" header of the signed current
// file list that the server keeps for the site, checked against the site's masthead.

#include <cstdint>

#include "text/AutoUString.h"

class DatabaseConnection;

// The header's value; empty when the site has no current file list or the list has no such header.
// A masthead, file list or signature that cannot be read or is not accepted is logged at level
// "debug" ("Unable to get display site level relevance for site ...") and raised, so a caller never
// mistakes a broken list for a site that applies everywhere. Database failures are raised.
AutoUString<UTF8> GetSiteLevelRelevance(DatabaseConnection& connection, std::uint32_t siteID);
