#pragma once

// What one propagation pass shares: the connection, the time every action of the pass is issued, a
// copy of the action site's masthead, the server signing credentials and a status updater. Made
// once per pass on the caller's thread; the connection and the site set stay the caller's.

#include <memory>

#include "Shared/Sites/PendingPropagations.h"
#include "foundation/DateTime.h"
#include "signing/OpenSSLHandles.h"
#include "text/AutoUString.h"

class DatabaseConnection;
class FileLocation;
class Masthead;
class PropagationSiteSet;
struct SearchDefinition;

class PropagationContext {
 public:
  // Reads the action site's masthead from the admin fields (rows marked deleted count with
  // `includeDeleted`), the server signing key from its sealed file, the signing certificate from
  // its admin field (the same rule) and the certificate's supporting chain from the server
  // database. Every failure is raised and nothing of the context survives.
  PropagationContext(DatabaseConnection& connection, const PropagationSiteSet& sites,
                     const FileLocation& serverSigningKey, bool includeDeleted);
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

  // The relevance of the computers a subscription group selects (clients of version 6.0 and
  // later). The action site's live masthead, the action site's properties and its computer groups
  // are read on the first call and kept for the rest of the pass. A group or property that cannot
  // be found leaves its clause out; in a group joined by intersection that refuses the target
  // (UnableToGenerateRelevance), as would a blank relevance test. Database failures are raised.
  AutoUString<UTF8> SubscriptionGroupRelevance(const SearchDefinition& group);

 private:
  DateTime issueTime_;
  const PropagationSiteSet* sites_;
  DatabaseConnection* connection_;
  DummyStatusUpdater status_;
  std::unique_ptr<Masthead> masthead_;
  PrivateKeyPtr privateKey_;
  X509Ptr certificate_;
  X509StackPtr chain_;
  // What subscription groups are resolved against, made on first use.
  struct GroupSources;
  std::unique_ptr<GroupSources> groupSources_;
};

// Queues the sites of the context's set.
void AddPendingPropagation(const PropagationContext& context);
