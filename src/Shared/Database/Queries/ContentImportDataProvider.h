#pragma once

// What building action content needs of the server's data: the action site's properties and
// computer groups, the sites, the custom-site writers, the server settings, the users and single
// stored objects. Content code asks this interface, never the database. Collections are owned by
// the provider and stay valid until it is destroyed, except the property map, which a call of
// GetActionSiteProperties with another name set replaces. A provider serves one task on one thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Shared/Database/Queries/ActionSiteObjects.h"
#include "Shared/Database/Queries/AdminFields.h"
#include "Shared/Database/Queries/CustomSiteWriters.h"
#include "Shared/Database/Queries/SiteQueries.h"
#include "Shared/Database/Queries/Users.h"
#include "Shared/Store/ContentImportMaps.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class DatabaseObject;

struct SiteURLHash {
  std::size_t operator()(const AutoUString<UTF8>& url) const noexcept;
};

// Lookups over the sites of the site map that have a site ID (Type 0 or 1).
struct SiteIndex {
  std::map<std::int32_t, std::pair<AutoUString<UTF8>, AutoUString<UTF8>>> SitesByID;  // (Name, URL)
  std::map<AutoUString<UTF8>, std::int32_t> IDsByName;  // the Name and a differing SecondName, byte order
  std::map<std::int32_t, std::int32_t> IDsBySecondNumber;
  std::unordered_map<AutoUString<UTF8>, std::int32_t, SiteURLHash> IDsByURL;
  std::vector<AutoUString<UTF8>> URLs;  // in the order the sites were visited, duplicates kept

  SiteIndex();
  // Adds every site of Type 0 or 1 in the map's order; a later site overwrites an earlier one
  // under an equal key.
  void Add(const SiteMap& sites);
};

class ContentImportDataProvider {
 public:
  virtual ~ContentImportDataProvider() = default;

  // An empty set asks for every property.
  virtual const RetrievedPropertyMap& GetActionSiteProperties(const ObjectNameSet& names) = 0;
  virtual const SiteIndex& GetSiteIndex() = 0;
  virtual const SiteMap& GetSites() = 0;
  virtual const CustomSiteWriterMap& GetCustomSiteWriters() = 0;
  // The server settings: the admin fields named "Z:" and more, by the rest of the name.
  virtual const AdminFieldMap& GetAdminFields() = 0;
  virtual const ComputerGroupMap& GetComputerGroups() = 0;
  virtual const UserMap& GetUsers() = 0;
  // The latest stored version of the object; NothingReturnedFromQuery when there is none.
  virtual void ReadActionSiteObject(std::int32_t id, bool isTovrel, DatabaseObject& object) = 0;
  virtual void ReadSiteObject(TextRange siteName, std::int32_t id, bool isTovrel, DatabaseObject& object) = 0;
};
