/*
 * Does the database work behind a propagation pass. It queues sites into PENDING_PROPAGATIONS
 * through one prepared insert and reads the live replication servers into a map keyed by server
 * ID. It also provides a silent status updater that records the first reported error.
 */
#include "Shared/Sites/PendingPropagations.h"

#include "Shared/Database/Interface/DatabaseConnection.h"
#include "Shared/Database/Interface/OdbcApi.h"
#include "Shared/Database/Interface/OdbcStatement.h"
#include "Shared/Store/PropagationSite.h"
#include "text/NumberText.h"

namespace {

constexpr TextRange kInsertPendingSql = LiteralRange("insert into PENDING_PROPAGATIONS ( SiteType, Name ) values ( ?, ? )");
constexpr char kReplicationServersSql[] =
    "select ServerID, DNS, URL, IntervalSeconds from REPLICATION_SERVERS where IsDeleted = 0 ";

// The name a site is queued under.
AutoUString<UTF8> PendingName(const PropagationSite& site) {
  switch (site.SiteType()) {
    case PropagationSite::Operator:
      return AutoUString<UTF8>(site.GetOperatorName());
    case PropagationSite::Custom:
    case PropagationSite::CustomWithMetadata:
      return AutoUString<UTF8>(site.GetCustomSiteName());
    case PropagationSite::Mailbox:
      // A mailbox site is queued under its computer number in decimal, so 42 becomes "42".
      return DecimalText(std::uint64_t{site.GetMailboxComputer()});
    default:
      // Any other site kind is queued with an empty name.
      return AutoUString<UTF8>();
  }
}

}  // namespace

void AddPendingPropagation(DatabaseConnection& connection, const PropagationSiteSet& sites) {
  std::uint8_t siteType = 0;
  SQLBindCharParameter<128> name;
  OdbcStatement statement(connection);
  // siteType is bound by address once, before Prepare, so assigning it in the loop is what each
  // Execute sends, and it must outlive the last Execute.
  statement.Check(SQLBindParameter(statement.Handle(), 1, SQL_PARAM_INPUT, SQL_C_UTINYINT, SQL_TINYINT, 0, 0,
                                   &siteType, 0, nullptr));
  statement.Prepare(kInsertPendingSql);
  for (const PropagationSite& site : sites) {
    siteType = static_cast<std::uint8_t>(site.SiteType());
    const AutoUString<UTF8> text = PendingName(site);
    // The name parameter is rebound with each site's text before Execute, since the text differs
    // per site.
    name.Bind(statement, 2, text.Range_(), false);
    statement.Execute();
  }
}

std::map<std::uint8_t, ReplicationServer> ReadReplicationServers(DatabaseConnection& connection) {
  std::map<std::uint8_t, ReplicationServer> servers;
  std::uint8_t serverID = 0;
  OdbcStatement statement(connection);
  statement.ExecDirectText(kReplicationServersSql);
  // No NULL indicator on the ID: a NULL fails the fetch. The texts are read whole, however long.
  statement.Check(SQLBindCol(statement.Handle(), 1, SQL_C_UTINYINT, &serverID, sizeof serverID, nullptr));
  while (statement.Fetch()) {
    ReplicationServer server;
    server.dns = statement.GetText(2);
    server.url = statement.GetText(3);
    SQLUINTEGER seconds = 0;
    // Column 4 is read with no indicator as well, so a NULL interval makes SQLGetData fail rather
    // than yield 0.
    statement.Check(SQLGetData(statement.Handle(), 4, SQL_C_ULONG, &seconds, sizeof seconds, nullptr));
    // Seconds become microseconds: 30 becomes 30,000,000.
    server.interval = static_cast<std::int64_t>(seconds) * 1000000;
    servers[serverID] = std::move(server);
  }
  return servers;
}

void DummyStatusUpdater::ReportMessage(TextRange message) {
  // Once an error is kept, later messages are ignored, so the first error line wins.
  if (error_) return;
  constexpr TextRange kErrorPrefix = LiteralRange("ERROR:");
  if (message.size() < kErrorPrefix.size() || !StartsWith(message, kErrorPrefix)) return;
  // Only the text after the prefix is kept, untrimmed: "ERROR: disk full" keeps " disk full" with
  // its leading space.
  errorText_.Assign(TextRange(message.begin() + kErrorPrefix.size(), message.end()));
  error_ = true;
}

// Clears both flags and both texts so the updater can serve another pass.
void DummyStatusUpdater::Reset() {
  stop_ = false;
  error_ = false;
  errorText_.Assign(TextRange());
  status_.Assign(TextRange());
}
