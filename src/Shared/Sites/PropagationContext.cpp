/*
 * Builds the shared state of one propagation pass in one of two ways: from signing material the
 * caller passes in, which is duplicated, or from what the server database and the sealed key file
 * hold. It also turns subscription groups into relevance. Group relevance needs a masthead read
 * fresh from the admin field, plus credentials and a content-import provider made from it. These
 * live in GroupSources, which is made on the first SubscriptionGroupRelevance call and reused for
 * every later one. The free AddPendingPropagation hands the context's connection and site set to
 * the overload that takes them.
 */
#include "Shared/Sites/PropagationContext.h"

#include "Shared/Database/Queries/AdminFields.h"
#include "Shared/Database/Queries/DatabaseContentImportDataProvider.h"
#include "Shared/Database/Queries/ServerSigningCredentials.h"
#include "Shared/Database/Queries/SignerCertificates.h"
#include "Shared/Database/Queries/SigningCredentials.h"
#include "Shared/Search/GenerateSearchRelevance.h"
#include "Shared/Store/PropagationSite.h"
#include "signing/Masthead.h"
#include "signing/X509Certificates.h"
#include "text/CharacterSets.h"

// The action site's live masthead, the credentials made from the context's signing material and
// that masthead, and the provider over both; the provider answers every group of the pass from one
// read of the properties and one of the computer groups.
struct PropagationContext::GroupSources {
  // Members are built in declaration order, and the initialiser list relies on it: the masthead is
  // moved in first, the credentials then read *masthead, and the provider takes both. Declaring
  // masthead after credentials would hand them a null pointer. The context's key, certificate and
  // chain are read through its accessors, so the context must be fully constructed first.
  GroupSources(DatabaseConnection& connection, std::unique_ptr<Masthead> actionSite, const PropagationContext& context)
      : masthead(std::move(actionSite)),
        credentials(context.CertificateChain(), context.SigningCertificate(), context.PrivateKey(), *masthead),
        provider(credentials, connection, *masthead) {}

  std::unique_ptr<Masthead> masthead;
  SigningCredentials credentials;
  DatabaseContentImportDataProvider provider;
};

// Each handle is duplicated, so the context holds its own reference to the key, certificate and
// chain, and the masthead is copied. issueTime_ is taken here, so every action of the pass shares
// one time.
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

// Initialisers run in the header's member order, so certificate_ is set before chain_ is built
// from certificate_.get(). Declaring those two members the other way round would build the chain
// from a null certificate. The masthead and the certificate follow the same includeDeleted choice,
// while the key comes from the file alone.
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

AutoUString<UTF8> PropagationContext::SubscriptionGroupRelevance(const SearchDefinition& group) {
  // Built lazily. If building throws, groupSources_ stays empty and the next call tries again. The
  // masthead read here is the admin field without deleted rows, not masthead_, whatever
  // includeDeleted the context was made with.
  if (!groupSources_) {
    groupSources_ = std::make_unique<GroupSources>(*connection_, GetMastheadAdminField(*connection_), *this);
  }
  ContentImportDataProvider& provider = groupSources_->provider;
  // An empty name set is passed. The properties and groups come back as references into the
  // provider, which lives as long as groupSources_.
  const RetrievedPropertyMap& properties = provider.GetActionSiteProperties(ObjectNameSet());
  const ComputerGroupMap& groups = provider.GetComputerGroups();
  return GenerateSearchRelevance(groups, properties, *groupSources_->masthead, PropagationSite(), group, true,
                                 DeploymentTextEncoding(), false)
      .relevance;
}

void AddPendingPropagation(const PropagationContext& context) {
  AddPendingPropagation(context.Connection(), context.Sites());
}
