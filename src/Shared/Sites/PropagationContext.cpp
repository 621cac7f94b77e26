#include "Shared/Sites/PropagationContext.h"

#include "Shared/Database/Queries/AdminFields.h"
#include "Shared/Database/Queries/ServerSigningCredentials.h"
#include "Shared/Database/Queries/SignerCertificates.h"
#include "Shared/Search/GenerateSearchRelevance.h"
#include "signing/Masthead.h"
#include "signing/X509Certificates.h"

PropagationContext::PropagationContext(DatabaseConnection& connection, const PropagationSiteSet& sites,
                                       const Masthead& masthead, EVP_PKEY* privateKey, X509* signingCertificate,
                                       stack_st_X509* certificateChain)
    : issueTime_(DateTime::NowUtc()),
      sites_(&sites),
      connection_(&connection),
      masthead_(std::make_unique<Masthead>(masthead)),
      privateKey_(DuplicatePrivateKey(privateKey)),
      certificate_(DuplicateX509(signingCertificate)),
      chain_(DuplicateX509Stack(certificateChain)) {}

PropagationContext::PropagationContext(DatabaseConnection& connection, const PropagationSiteSet& sites,
                                       const FileLocation& serverSigningKey, bool includeDeleted)
    : issueTime_(DateTime::NowUtc()),
      sites_(&sites),
      connection_(&connection),
      masthead_(includeDeleted ? GetMastheadAdminFieldIncludingDeleted(connection) : GetMastheadAdminField(connection)),
      privateKey_(LoadServerSigningKey(serverSigningKey)),
      certificate_(ReadServerSigningCertificate(connection, includeDeleted)),
      chain_(BuildSupportingCertificates(connection, certificate_.get())) {}

PropagationContext::~PropagationContext() = default;

AutoUString<UTF8> PropagationContext::SubscriptionGroupRelevance(const SearchDefinition&) {
  throw UnableToGenerateRelevance(
      LiteralRange("The computers of a subscription group cannot be selected: the server's computer groups and "
                   "properties are not read in this build."));
}

void AddPendingPropagation(const PropagationContext& context) {
  AddPendingPropagation(context.Connection(), context.Sites());
}
