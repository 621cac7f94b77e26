#pragma once

// The content import data provider over the server database. Each collection is read on first use
// and kept for the provider's life; the property map is kept per name set. The two object reads go
// to the database on every call. Not for use by more than one thread.

#include <memory>
#include <optional>

#include "Shared/Database/Queries/ContentImportDataProvider.h"

class DatabaseConnection;
class Masthead;
class SigningCredentials;

class DatabaseContentImportDataProvider : public ContentImportDataProvider {
 public:
  // Holds the three by reference: they must outlive the provider. Reads nothing yet.
  DatabaseContentImportDataProvider(const SigningCredentials& credentials, DatabaseConnection& connection,
                                    const Masthead& masthead);
  ~DatabaseContentImportDataProvider() override;

  const RetrievedPropertyMap& GetActionSiteProperties(const ObjectNameSet& names) override;
  const SiteIndex& GetSiteIndex() override;
  const SiteMap& GetSites() override;
  const CustomSiteWriterMap& GetCustomSiteWriters() override;
  const AdminFieldMap& GetAdminFields() override;
  const ComputerGroupMap& GetComputerGroups() override;
  const UserMap& GetUsers() override;
  void ReadActionSiteObject(std::int32_t id, bool isTovrel, DatabaseObject& object) override;
  void ReadSiteObject(TextRange siteName, std::int32_t id, bool isTovrel, DatabaseObject& object) override;

 private:
  const Masthead& masthead_;
  DatabaseConnection& connection_;
  const SigningCredentials& credentials_;
  // A cache is set only once it was filled without an error: a failed read is tried again (and
  // fails again) on the next call, rather than handing out a partial collection as if complete.
  std::unique_ptr<SiteIndex> siteIndex_;
  std::unique_ptr<RetrievedPropertyMap> propertyMap_;
  std::unique_ptr<SiteMap> siteMap_;
  std::unique_ptr<CustomSiteWriterMap> writerMap_;
  std::unique_ptr<AdminFieldMap> serverSettings_;
  std::unique_ptr<ComputerGroupMap> computerGroups_;
  std::unique_ptr<UserMap> userMap_;
  ObjectNameSet rememberedNames_;
};
