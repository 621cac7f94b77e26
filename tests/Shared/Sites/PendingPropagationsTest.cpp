/*
 * Tests AddPendingPropagation, ReadReplicationServers and DummyStatusUpdater against the shared
 * server database. SetUp empties pending_propagations and replication_servers before connecting,
 * so each test sees only the rows it writes. Queued reads the queue back in position order as
 * type|name pairs.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Shared/Database/Interface/OdbcErrors.h"
#include "Shared/Database/Interface/OdbcStatement.h"
#include "Shared/Database/Queries/QueryTestSupport.h"
#include "Shared/Sites/PendingPropagations.h"
#include "Shared/Store/PropagationSite.h"
#include "support/LogCapture.h"

namespace {

class PendingPropagationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Execute("DELETE FROM pending_propagations; DELETE FROM replication_servers;");
    connection_ = server_.Connect();
  }

  // Each row becomes "type|name;" in position order. coalesce turns a NULL name into "~", so an
  // empty name reads "0|;" while a NULL would read "0|~;".
  std::string Queued() {
    OdbcStatement statement(*connection_);
    statement.ExecDirect(LiteralRange(
        "select concat_ws('|', sitetype, coalesce(name, '~')) from pending_propagations order by position"));
    std::string out;
    while (statement.Fetch()) out += statement.GetText(1).Str() + ";";
    return out;
  }

  // A reference to the process-wide instance; all tests share its tables, hence the deletes in
  // SetUp.
  ServerDatabase& server_ = ServerDatabase::Instance();
  std::unique_ptr<DatabaseConnection> connection_;
};

TEST_F(PendingPropagationsTest, OneRowPerSiteInSiteOrder) {
  // The same default site added twice yields one row, so the set drops duplicates.
  PropagationSiteSet once;
  once.Add(PropagationSite());
  once.Add(PropagationSite());
  AddPendingPropagation(*connection_, once);
  EXPECT_EQ(Queued(), "0|;");  // an empty name, not NULL

  server_.Execute("DELETE FROM pending_propagations");
  // Rows follow the set's order rather than the order of Add calls: type 0 for the default site, 1
  // for named sites, 2 for the custom site, 3 for mailbox 0 with its number as name, 4 for the
  // custom site built with true.
  PropagationSiteSet sites;
  sites.Add(PropagationSite::MailboxSite(0));
  sites.Add(PropagationSite(CustomSiteName(LiteralRange("Apps")), true));
  sites.Add(PropagationSite(CustomSiteName(LiteralRange("Apps"))));
  sites.Add(PropagationSite(LiteralRange("bob")));
  sites.Add(PropagationSite());
  // A name with a quote, a semicolon and dashes is stored intact. The logged statement shows bound
  // ? parameters rather than inlined values.
  sites.Add(PropagationSite(LiteralRange("O'Brien; --")));
  LogCapture log({"database"});
  AddPendingPropagation(*connection_, sites);
  EXPECT_EQ(Queued(), "0|;1|bob;1|O'Brien; --;2|Apps;3|0;4|Apps;");
  EXPECT_TRUE(log.Contains("database:insert into PENDING_PROPAGATIONS ( SiteType, Name ) values ( ?, ? )"));
}

TEST_F(PendingPropagationsTest, ReplicationServersByIDLaterRowWinning) {
  // A host of 400 characters makes the URL longer than 400 bytes, to show the column is read in
  // full.
  const std::string longUrl = "http://" + std::string(400, 'r') + ".invalid/";
  // ID 3 appears twice and the later row wins. ID 4, whose last column is 1, is left out of the
  // result. ID 5's NULL dns reads as empty text.
  server_.Execute("INSERT INTO replication_servers VALUES "
                  "(3, 'first.invalid', 'http://first.invalid/', 10, 0),"
                  "(2, 'two.invalid', '" + longUrl + "', 60, 0),"
                  "(3, 'second.invalid', 'http://second.invalid/', 20, 0),"
                  "(4, 'gone.invalid', 'http://gone.invalid/', 5, 1),"
                  "(5, NULL, NULL, 0, 0)");
  const auto servers = ReadReplicationServers(*connection_);
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers.at(3).dns.Str(), "second.invalid");
  // The stored interval is scaled by 1,000,000: 20 becomes 20000000.
  EXPECT_EQ(servers.at(3).interval, 20000000);
  EXPECT_EQ(servers.at(2).url.Str(), longUrl);  // read whole, never cut
  EXPECT_EQ(servers.at(2).interval, 60000000);
  EXPECT_EQ(servers.at(5).dns.Str(), "");
  // A NULL interval makes the whole read throw ODBCException rather than yield a default.
  server_.Execute("INSERT INTO replication_servers VALUES (6, 'x', 'y', NULL, 0)");
  EXPECT_THROW(ReadReplicationServers(*connection_), ODBCException);
}

// Only a message starting with exactly "ERROR:" sets the error, and only the first such message is
// kept. The text after the colon keeps its spaces, so "ERROR: disk full " keeps " disk full ".
// Lower case and a bare "ERROR" do not count.
TEST(DummyStatusUpdaterTest, KeepsTheFirstErrorLine) {
  DummyStatusUpdater updater;
  updater.ReportMessage(LiteralRange("progress 10%"));
  updater.ReportMessage(LiteralRange("error: lower case"));
  updater.ReportMessage(LiteralRange("ERROR"));
  EXPECT_FALSE(updater.HasError());
  updater.ReportMessage(LiteralRange("ERROR: disk full "));
  updater.ReportMessage(LiteralRange("ERROR: later"));
  updater.SetStatusText(LiteralRange("signing"));
  EXPECT_TRUE(updater.HasError());
  EXPECT_EQ(updater.ErrorText().Str(), " disk full ");
  EXPECT_EQ(updater.StatusText().Str(), "signing");
  updater.RequestStop();
  EXPECT_TRUE(updater.StopFlag());
  // Reset clears the error, the stop flag, the error text and the status text. Afterwards a bare
  // "ERROR:" still sets the error, with empty text.
  updater.Reset();
  EXPECT_FALSE(updater.HasError() || updater.StopFlag());
  EXPECT_EQ(updater.ErrorText().Str() + updater.StatusText().Str(), "");
  updater.ReportMessage(LiteralRange("ERROR:"));
  EXPECT_TRUE(updater.HasError());
  EXPECT_EQ(updater.ErrorText().Str(), "");
}

}  // namespace
