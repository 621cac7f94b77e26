#include "Shared/Sites/PropagationContext.h"

#include "Shared/Database/Queries/AdminFields.h"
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

PropagationContext::~PropagationContext() = default;

void AddPendingPropagation(const PropagationContext& context) {
  AddPendingPropagation(context.Connection(), context.Sites());
}
