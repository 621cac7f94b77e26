#pragma once

// The users who may write each custom site (the table CUSTOM_SITE_WRITERS, joined with the users
// that are not deleted), every row's signature checked, collected into the writer map.

#include <cstdint>
#include <map>
#include <optional>

#include "Shared/Database/Interface/RowReceiver.h"
#include "Shared/Store/CustomSiteName.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class DatabaseConnection;
class SigningCredentials;

// What one row grants on one server.
struct CustomSiteWriterGrant {
  bool isOwner = false;
  std::optional<std::int32_t> authorizingMasterOperatorID;
  std::optional<std::int32_t> authorizingOwnerID;
  AutoUString<UTF8> certificate;
  AutoUString<UTF8> supportingCertificates;
};

// One writer of one custom site, with what each server granted (by server ID).
struct CustomSiteWriterInfo {
  AutoUString<UTF8> customSiteName;
  AutoUString<UTF8> siteName;
  AutoUString<UTF8> userName;  // the masthead user name
  std::map<std::uint8_t, CustomSiteWriterGrant> grants;
};

// Custom sites and user names order byte by byte ignoring ASCII letter case.
struct CustomSiteNameLess {
  bool operator()(const CustomSiteName& a, const CustomSiteName& b) const;
};
struct WriterNameLess {
  bool operator()(const AutoUString<UTF8>& a, const AutoUString<UTF8>& b) const;
};
using CustomSiteWriterMap =
    std::map<CustomSiteName, std::map<AutoUString<UTF8>, CustomSiteWriterInfo, WriterNameLess>, CustomSiteNameLess>;

// Stores each writer under its custom site and user name; a later row of the same pair replaces
// the earlier one, grants included.
class MakeWriterMap : public RowReceiver<CustomSiteWriterInfo> {
 public:
  explicit MakeWriterMap(CustomSiteWriterMap& map) : map_(&map) {}
  void Receive(const CustomSiteWriterInfo& info) override;

 private:
  CustomSiteWriterMap* map_;
};

// "site: {s} user: {u} isOwner: {b}": how a signed writer row is named.
AutoUString<UTF8> CustomSiteWriterRowIdentity(TextRange customSiteName, std::uint32_t userID, bool isOwner);

// Checks one writer row's signed data against the values read (with the credentials' use flag);
// a changed attribute raises SignedDataVerificationFailure.
void VerifyCustomSiteWriterRow(const SigningCredentials& credentials, TextRange signedData,
                               const CustomSiteName& customSite, bool isOwner, bool isDeleted, std::int32_t userID,
                               const std::optional<std::int32_t>& authorizingMasterOperatorID,
                               const std::optional<std::int32_t>& authorizingOwnerID);

// Hands every live writer row, verified, to the receiver between one Begin and one End. An
// invalid custom site name, a failed verification or a database failure ends the read without End.
void ReadCustomSiteWriters(const SigningCredentials& credentials, RowReceiver<CustomSiteWriterInfo>& receiver,
                           DatabaseConnection& connection);
// Empties the map and fills it through ReadCustomSiteWriters.
void ReadCustomSiteWriterMap(const SigningCredentials& credentials, CustomSiteWriterMap& map,
                             DatabaseConnection& connection);
