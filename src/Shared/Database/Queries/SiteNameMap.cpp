/*
 * Reads SITENAMEMAP into an ordered map keyed by site URL, looks a record up by exact URL, and
 * reads the action site's ID. Each column is bound to a fixed buffer once and overwritten by every
 * Fetch, so each row is copied into a fresh record before the next fetch.
 */
#include "Shared/Database/Queries/SiteNameMap.h"

#include "Shared/Database/Interface/DatabaseConnection.h"
#include "Shared/Database/Interface/OdbcApi.h"
#include "Shared/Database/Interface/OdbcStatement.h"

namespace {

constexpr TextRange kSiteNameMapSql = LiteralRange("SELECT SiteURL, Sitename, UndecoratedSitename, SiteID FROM SITENAMEMAP");
constexpr TextRange kActionSiteIdSql = LiteralRange("select SiteID from SITENAMEMAP where Sitename = 'ActionSite'");

// The site writers store URLs of up to 256 characters: all of them fit, with the terminator.
constexpr std::size_t kUrlCharacters = 256;
// Buffer size for both Sitename and UndecoratedSitename.
constexpr std::size_t kNameCharacters = 128;

}  // namespace

void GetSiteNameMap(DatabaseConnection& connection, SiteNameMap& map) {
  // Cleared first so rows of an earlier read never mix with this one.
  map.clear();
  WideColumn<kUrlCharacters> url;
  WideColumn<kNameCharacters> siteName;
  WideColumn<kNameCharacters> undecorated;
  std::int32_t siteId = 0;
  OdbcStatement statement(connection);
  statement.ExecDirect(kSiteNameMapSql);
  url.Bind(statement, 1);
  siteName.Bind(statement, 2);
  undecorated.Bind(statement, 3);
  statement.Check(SQLBindCol(statement.Handle(), 4, SQL_C_SLONG, &siteId, sizeof siteId, nullptr));
  while (statement.Fetch()) {
    SiteNameRecord record;
    record.SiteURL = url.Text();
    record.Sitename = siteName.Text();
    record.UndecoratedSitename = undecorated.Text();
    record.SiteID = siteId;
    // Assignment by key means a duplicate URL keeps only the last row fetched.
    map[record.SiteURL] = std::move(record);
  }
}

const SiteNameRecord* FindSiteName(const SiteNameMap& map, TextRange url) {
  // The lookup converts the range to an owned string key; no match gives null.
  const auto found = map.find(AutoUString<UTF8>(url));
  return found == map.end() ? nullptr : &found->second;
}

std::int32_t GetActionSiteID(DatabaseConnection& connection) {
  std::int32_t siteId = 0;
  OdbcStatement statement(connection);
  statement.Check(SQLBindCol(statement.Handle(), 1, SQL_C_SLONG, &siteId, sizeof siteId, nullptr));
  statement.ExecDirect(kActionSiteIdSql);
  // Without a row siteId keeps its initial 0.
  statement.Fetch();
  return siteId;
}
