#pragma once

// The server's sites as its procedure fetch_sites gives them, collected into the site map, and
// the web-console sites of WEBUI_SITES.

#include <compare>
#include <cstdint>
#include <map>
#include <variant>
#include <vector>

#include "Shared/Database/Interface/RowReceiver.h"
#include "Shared/Store/SearchDefinition.h"
#include "Shared/Store/CustomSiteName.h"
#include "text/AutoUString.h"
#include "text/CharacterSets.h"

class DatabaseConnection;

// The characters of a site's address that the reads below take; a longer address is cut, and the
// row says so (URLCut).
inline constexpr std::uint32_t kServerSiteUrlCharacters = 256;

// Columns 10 and 21 of a site row: the search mode and the subscription's search definition.
struct QXLSiteSearch {
  std::uint32_t Mode = 1;
  SearchDefinition Definition;
  AutoUString<UTF8> DefinitionXML;
};

// One row of fetch_sites. The procedure belongs to the server; the values the tool only carries
// have neutral names after their columns.
struct QXLSite {
  // 3 for site ID 0 (a custom site), 1 for a negative ID, 0 otherwise.
  std::uint32_t Type = 0;
  std::int32_t SiteID = 0;
  std::int32_t SecondNumber = 0;
  std::int64_t Number3 = -1;  // only its low 32 bits for Type 0 and 1
  AutoUString<UTF8> Name;
  // A custom site's URL names the custom site's site name.
  AutoUString<UTF8> URL;
  AutoUString<UTF8> SecondName;  // a custom site's own name
  std::int32_t Number7 = 0;
  std::int32_t Version = 0;  // the version of the site that the server holds
  bool Flag9 = true;
  bool Flag11 = false;
  AutoUString<UTF8> Text12;
  std::int64_t Time13 = 0;  // microseconds since 1970
  std::int64_t Time14 = 0;
  AutoUString<UTF8> Text17;
  AutoUString<UTF8> Text18;
  AutoUString<IANANamedTextEncoding> EncodedText19;  // in the deployment text encoding
  AutoUString<IANANamedTextEncoding> EncodedText20;
  std::uint32_t FourCharCode15 = 0;
  QXLSiteSearch Search;
  std::int64_t Number16 = 0;
  // Column 6 held more than kServerSiteUrlCharacters characters: URL is only its beginning.
  bool URLCut = false;
};

namespace SiteKeys {
struct DatabaseSiteID {
  std::int32_t id = 0;
  auto operator<=>(const DatabaseSiteID&) const = default;
};
struct UserID {
  std::int32_t id = 0;
  auto operator<=>(const UserID&) const = default;
};
struct ComputerID {
  std::uint64_t id = 0;
  auto operator<=>(const ComputerID&) const = default;
};
}  // namespace SiteKeys

// Keys order by kind in this order, then by value: sites with an ID come in ascending ID order.
using SiteKey = std::variant<SiteKeys::DatabaseSiteID, SiteKeys::UserID, CustomSiteName, SiteKeys::ComputerID>;
using SiteMap = std::map<SiteKey, QXLSite>;

namespace SitesDataCommon {
// Stores each row under its key: a custom site (Type 3) by its custom site name, which must be
// valid (RequirementFailure), every other by its site ID. A row replaces one of the same key.
class MakeSiteMap : public RowReceiver<QXLSite> {
 public:
  explicit MakeSiteMap(SiteMap& map) : map_(&map) {}
  void Receive(const QXLSite& row) override;

 private:
  SiteMap* map_;
};
}  // namespace SitesDataCommon

// Runs "{call fetch_sites(?)}" with the mode and passes every row to the receiver. A text of
// columns 19 and 20 that the deployment encoding cannot hold raises CharacterSetResult; a search
// definition that cannot be read raises its error; either ends the read.
void FetchSites(DatabaseConnection& connection, RowReceiver<QXLSite>& receiver, std::uint8_t mode);
// Fills the map from fetch_sites; entries of other keys stay.
void GetSiteMap(DatabaseConnection& connection, SiteMap& map, std::uint8_t mode);

struct WebUISiteRow {
  std::int32_t ID = 0;
  AutoUString<UTF8> URL;
  AutoUString<UTF8> Name;
  AutoUString<UTF8> Masthead;
  std::int32_t Version = 0;
  // The URL column held more than kServerSiteUrlCharacters characters: URL is only its beginning.
  bool URLCut = false;
};

// The live rows of WEBUI_SITES in fetch order.
std::vector<WebUISiteRow> GetWebUISites(DatabaseConnection& connection);
