#pragma once

// What one propagation pass shares: the connection, the time every action of the pass is issued, a
// copy of the action site's masthead, the server signing credentials and a status updater. Made
// once per pass on the caller's thread; the connection and the site set stay the caller's.

#include <memory>

#include "Shared/Sites/PendingPropagations.h"
#include "foundation/DateTime.h"
#include "signing/OpenSSLHandles.h"

class DatabaseConnection;
class FileLocation;
class Masthead;
class PropagationSiteSet;

class PropagationContext {
 public:
  // From the action site's masthead and the server signing credentials the caller holds (copies
  // are kept).
  PropagationContext(DatabaseConnection& connection, const PropagationSiteSet& sites, const Masthead& masthead,
                     EVP_PKEY* privateKey, X509* signingCertificate, stack_st_X509* certificateChain);
  PropagationContext(const PropagationContext&) = delete;
  PropagationContext& operator=(const PropagationContext&) = delete;
  ~PropagationContext();

  const DateTime& IssueTime() const { return issueTime_; }
  DatabaseConnection& Connection() const { return *connection_; }
  const PropagationSiteSet& Sites() const { return *sites_; }
  DummyStatusUpdater& StatusUpdater() { return status_; }
  const Masthead& DeploymentMasthead() const { return *masthead_; }
  EVP_PKEY* PrivateKey() const { return privateKey_.get(); }
  X509* SigningCertificate() const { return certificate_.get(); }
  stack_st_X509* CertificateChain() const { return chain_.get(); }

 private:
  DateTime issueTime_;
  const PropagationSiteSet* sites_;
  DatabaseConnection* connection_;
  DummyStatusUpdater status_;
  std::unique_ptr<Masthead> masthead_;
  PrivateKeyPtr privateKey_;
  X509Ptr certificate_;
  X509StackPtr chain_;
};

// Queues the sites of the context's set.
void AddPendingPropagation(const PropagationContext& context);
