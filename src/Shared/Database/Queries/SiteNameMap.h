#pragma once

// The table SITENAMEMAP: every site the server has subscribed (deleted ones included), keyed by
// its gather URL, and the site ID of the action site.

#include <cstdint>
#include <map>

#include "text/AutoUString.h"
#include "text/TextRange.h"

class DatabaseConnection;

struct SiteNameRecord {
  AutoUString<UTF8> SiteURL;
  AutoUString<UTF8> Sitename;
  AutoUString<UTF8> UndecoratedSitename;
  std::int32_t SiteID = 0;
};

// By URL, byte for byte (letter case counts).
using SiteNameMap = std::map<AutoUString<UTF8>, SiteNameRecord>;

// Replaces the map's contents with every row; a later row of a URL replaces an earlier one. On an
// exception the map keeps the rows read so far.
void GetSiteNameMap(DatabaseConnection& connection, SiteNameMap& map);
// The record stored under exactly this URL, or null.
const SiteNameRecord* FindSiteName(const SiteNameMap& map, TextRange url);
// The site ID of the action site, 0 when there is none.
std::int32_t GetActionSiteID(DatabaseConnection& connection);
