/*
 * Serves ContentImportDataProvider from one database connection, signing credentials and masthead.
 * Each collection is read on its first request and then kept until the provider is destroyed. The
 * exception is the property map, which is read again whenever the requested name set changes.
 * FillOnce publishes a collection only once it has been filled completely. The site index is built
 * from GetSites, so asking for it also loads the site map. The two object reads are passed
 * straight to the database on every call.
 */
#include "Shared/Database/Queries/DatabaseContentImportDataProvider.h"

#include <functional>
#include <string_view>

#include "Shared/Database/Queries/SiteObjects.h"
#include "Shared/Store/ContentObject.h"
#include "Shared/Store/DatabaseObject.h"

namespace {

// Hash maps of the provider start with 8 buckets and grow past one element per bucket.
template <class Map>
std::unique_ptr<Map> MakeProviderHashMap() {
  // Eight initial buckets with a load factor of 1.0, so the table rehashes once it holds more
  // elements than buckets.
  auto map = std::make_unique<Map>(8);
  map->max_load_factor(1.0f);
  return map;
}

// Fills a new container and hands it over only when filling succeeded.
template <class T, class Fill>
const T& FillOnce(std::unique_ptr<T>& cache, std::unique_ptr<T> fresh, Fill&& fill) {
  // If fill throws, the fresh container is dropped and the cache stays empty, so the next call
  // reads again from scratch.
  if (!cache) {
    fill(*fresh);
    cache = std::move(fresh);
  }
  return *cache;
}

}  // namespace

// Hashes the URL's bytes as a string_view, so equal URLs hash equally whatever storage holds them.
std::size_t SiteURLHash::operator()(const AutoUString<UTF8>& url) const noexcept {
  return std::hash<std::string_view>()(url.View());
}

SiteIndex::SiteIndex() : IDsByURL(8) { IDsByURL.max_load_factor(1.0f); }

void SiteIndex::Add(const SiteMap& sites) {
  for (const auto& [key, site] : sites) {
    // Sites of any other Type are skipped entirely, URL list included.
    if (site.Type != 0 && site.Type != 1) continue;
    URLs.push_back(site.URL);
    SitesByID[site.SiteID] = {site.Name, site.URL};
    IDsByName[site.Name] = site.SiteID;
    // The second name is stored only when it differs, so a site whose two names match has one name
    // entry.
    if (site.SecondName.View() != site.Name.View()) IDsByName[site.SecondName] = site.SiteID;
    IDsByURL[site.URL] = site.SiteID;
    IDsBySecondNumber[site.SecondNumber] = site.SiteID;
  }
}

DatabaseContentImportDataProvider::DatabaseContentImportDataProvider(const SigningCredentials& credentials,
                                                                     DatabaseConnection& connection,
                                                                     const Masthead& masthead)
    : masthead_(masthead), connection_(connection), credentials_(credentials) {}

DatabaseContentImportDataProvider::~DatabaseContentImportDataProvider() = default;

const RetrievedPropertyMap& DatabaseContentImportDataProvider::GetActionSiteProperties(const ObjectNameSet& names) {
  // The size test is cheap and rejects most different sets before the full set comparison.
  if (propertyMap_ && names.size() == rememberedNames_.size() && names == rememberedNames_) return *propertyMap_;

  ActionSiteObjectMap objects;
  ActionSitePropertiesFilter filter(objects);
  FetchActionSiteObjects(connection_, filter, names);
  // Names unknown to RetrievedProperty key the property map. A later object with the same key
  // replaces an earlier one.
  auto properties = MakeProviderHashMap<RetrievedPropertyMap>();
  for (const auto& [key, object] : objects) {
    RetrievedProperty property(object);
    (*properties)[property.Key()] = std::move(property);
  }
  // The old map and names stay until the new ones are complete, so a failed read never leaves a
  // map that answers for names it was not read for.
  propertyMap_ = std::move(properties);
  // Copies the set so that a later request with an equal set is answered from the cache.
  rememberedNames_ = names;
  return *propertyMap_;
}

const SiteIndex& DatabaseContentImportDataProvider::GetSiteIndex() {
  // The lambda calls GetSites, so the site map is loaded, or taken from its cache, before the
  // index is built.
  return FillOnce(siteIndex_, std::make_unique<SiteIndex>(), [&](SiteIndex& index) { index.Add(GetSites()); });
}

const SiteMap& DatabaseContentImportDataProvider::GetSites() {
  return FillOnce(siteMap_, std::make_unique<SiteMap>(), [&](SiteMap& map) { GetSiteMap(connection_, map, 0); });
}

const CustomSiteWriterMap& DatabaseContentImportDataProvider::GetCustomSiteWriters() {
  return FillOnce(writerMap_, std::make_unique<CustomSiteWriterMap>(),
                  [&](CustomSiteWriterMap& map) { ReadCustomSiteWriterMap(credentials_, map, connection_); });
}

const AdminFieldMap& DatabaseContentImportDataProvider::GetAdminFields() {
  // ReadServerSettings returns a new map, which replaces the empty one that FillOnce supplies.
  return FillOnce(serverSettings_, std::make_unique<AdminFieldMap>(),
                  [&](AdminFieldMap& map) { map = ReadServerSettings(connection_); });
}

const ComputerGroupMap& DatabaseContentImportDataProvider::GetComputerGroups() {
  return FillOnce(computerGroups_, MakeProviderHashMap<ComputerGroupMap>(), [&](ComputerGroupMap& groups) {
    ActionSiteObjectMap objects;
    ActionSiteComputerGroupsFilter filter(objects);
    // An empty name set, which the filter applies to computer groups.
    FetchActionSiteObjects(connection_, filter, ObjectNameSet());
    for (const auto& [key, object] : objects) {
      ContentObject& entry = groups[ContentObjectKey{object.siteID, object.id}];
      // Resetting the entry before building makes a repeated key replace the object instead of
      // merging into it.
      entry = ContentObject();
      // An empty property table is passed, so the groups are built without any property data.
      const PropertyTable scratch;
      BuildContentObject(object, scratch, entry);
    }
  });
}

const UserMap& DatabaseContentImportDataProvider::GetUsers() {
  return FillOnce(userMap_, std::make_unique<UserMap>(),
                  [&](UserMap& map) { ReadActiveUsers(credentials_, connection_, map); });
}

void DatabaseContentImportDataProvider::ReadActionSiteObject(std::int32_t id, bool isTovrel, DatabaseObject& object) {
  // Not cached: each call reads the latest stored version again through
  // GetActionSiteObjectVersion.
  GetActionSiteObjectVersion(connection_, id, isTovrel, object);
}

void DatabaseContentImportDataProvider::ReadSiteObject(TextRange siteName, std::int32_t id, bool isTovrel,
                                                       DatabaseObject& object) {
  // Also uncached, so the object is read again from the named site on every call.
  GetExternalSiteObjectVersion(connection_, siteName, id, isTovrel, object);
}
