#pragma once

// What a propagation pass shares besides its context: the queue of sites whose content the server
// must propagate again (PENDING_PROPAGATIONS), the deployment's replication servers, and the status
// updater that keeps a pass's first error line.

#include <cstdint>
#include <map>

#include "foundation/StatusUpdater.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class DatabaseConnection;
class PropagationSiteSet;

// Writes one PENDING_PROPAGATIONS row per site of the set, in site order: the site's kind and its
// name (empty for the master action site, the operator or custom site name, the mailbox computer ID
// in decimal). Runs in whatever transaction the caller has open.
void AddPendingPropagation(DatabaseConnection& connection, const PropagationSiteSet& sites);

struct ReplicationServer {
  AutoUString<UTF8> dns;
  AutoUString<UTF8> url;
  std::int64_t interval = 0;  // microseconds
};

// The live rows of REPLICATION_SERVERS by server ID; of two rows with one ID the later one wins.
std::map<std::uint8_t, ReplicationServer> ReadReplicationServers(DatabaseConnection& connection);

// A status display that shows nothing and keeps the first line that reports an error ("ERROR:"
// and the message, the message kept as it stands).
class DummyStatusUpdater : public StatusUpdater {
 public:
  void ReportMessage(TextRange message) override;
  void SetStatusText(TextRange text) override { status_.Assign(text); }

  void RequestStop() { stop_ = true; }
  bool StopFlag() const { return stop_; }
  bool HasError() const { return error_; }
  TextRange ErrorText() const { return errorText_.Range_(); }
  TextRange StatusText() const { return status_.Range_(); }
  void Reset();

 private:
  bool stop_ = false;
  bool error_ = false;
  AutoUString<UTF8> errorText_;
  AutoUString<UTF8> status_;
};
