/*
 * Tests DatabaseContentImportDataProvider, which answers content-import lookups from the server
 * database. Each Get slot runs its query on the first call and returns the same object on later
 * calls. Action-site properties are kept for one name set at a time. A failed read throws and is
 * not kept, and single-object reads query the database every time. Queries are counted through the
 * "database" log. The fixture sets the text encoding and the sequence value, then builds the
 * provider over a ConnectAsDb2 connection with no credentials installed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QueryTestSupport.h"
#include "Shared/Database/Interface/OdbcErrors.h"
#include "Shared/Database/Queries/DatabaseContentImportDataProvider.h"
#include "Shared/Database/Queries/SigningCredentials.h"
#include "Shared/Store/ContentObject.h"
#include "Shared/Store/DatabaseObject.h"
#include "platform/RequirementFailure.h"
#include "signing/Masthead.h"
#include "signing/OpenSSLStartup.h"
#include "support/LogCapture.h"
#include "text/CharacterSets.h"
#include "text/XercesReader.h"

namespace {

// values is pasted in as raw SQL, so text values must already be quoted.
std::string SiteRow(const std::string& values) {
  return "INSERT INTO test_fetch_sites (siteid, secondnumber, name, secondname, url, version) VALUES (" + values +
         ");";
}

// How many statements holding `piece` the log shows.
std::size_t Statements(LogCapture& log, const std::string& piece) {
  // Counts matching log lines. The tests compare the count before and after a call to learn how
  // many queries that call sent.
  std::size_t count = 0;
  for (const std::string& line : log.Lines()) count += line.find(piece) != std::string::npos;
  return count;
}

class ProviderTest : public ::testing::Test {
 protected:
  // OpenSSL is initialised once for the whole suite, not once per test.
  static void SetUpTestSuite() { InitializeOpenSSL(0); }
  void SetUp() override {
    previousEncoding_ = DeploymentTextEncoding().NameStr();
    SetDeploymentTextEncoding(LiteralRange("windows-1252"));
    // Later tests set this sequence to 0 to make the property read return nothing.
    server_.Execute("UPDATE test_last_used_sequence SET sequence = 10");
    // The object query is sent in its DB2 form, which the stand-in server understands.
    connection_ = ConnectAsDb2();
    provider_ = std::make_unique<DatabaseContentImportDataProvider>(credentials_, *connection_, masthead_);
  }
  void TearDown() override {
    // The provider holds references to the connection and credentials. It is dropped first, before
    // the encoding it was built under is restored.
    provider_.reset();
    SetDeploymentTextEncoding(StringRange(previousEncoding_));
  }

  ServerDatabase& server_ = ServerDatabase::Instance();
  XercesToken xerces_ = InitializeXerces();
  SigningCredentials credentials_;  // none: signed rows are read as stored
  Masthead masthead_;
  std::unique_ptr<DatabaseConnection> connection_;
  std::unique_ptr<ContentImportDataProvider> provider_;
  std::string previousEncoding_;
};

TEST_F(ProviderTest, EverySlotIsReadOnceAndKept) {
  // Object 41 is a property override and 61 is not a computer group, so each slot should keep only
  // one of its two objects. Only the "Z:" admin field is kept, and user 13 is deleted.
  server_.Execute(
      ActionSiteObject(40, 5, "Disk Space", FieldsBytes({{"Question", "free space"}})) +
      ActionSiteObject(41, 5, "Override", FieldsBytes({{"IsPropertyOverride", "1"}})) +
      ActionSiteObject(60, 0, "Servers", FieldsBytes({{"Tovrel Type", "ComputerGroup"}, {"Relevance", "true"}})) +
      ActionSiteObject(61, 0, "Fixlet", FieldsBytes({{"Tovrel Type", "Tovrel"}, {"Relevance", "true"}})) +
      SiteRow("7, 2, 'Patches', 'Patches', 'http://sync.example.invalid/patches', 41") +
      "INSERT INTO adminfields (fieldname, fieldcontents) VALUES ('Z:timeout', '30'), ('Plain', 'x');"
      "INSERT INTO userinfo (userid, mastheadusername, username) VALUES (12, 'alice', 'Alice'), (13, 'bob', 'Bob');"
      "UPDATE userinfo SET isdeleted = 1 WHERE userid = 13;"
      "INSERT INTO user_login VALUES (12, '2026-01-01 00:00:00'), (13, '2026-01-01 00:00:00');"
      "INSERT INTO custom_site_writers (sitename, userid, isowner, serverid) VALUES ('Apps', 12, 1, 0)");

  LogCapture log({"database"});
  // Each call returns the address of the slot's result. Two calls must give the same address and
  // add exactly one matching statement to the log.
  const struct {
    const char* slot;
    std::function<const void*()> call;
    const char* statement;
    std::size_t size;
  } kCases[] = {
      {"properties", [&] { return (const void*)&provider_->GetActionSiteProperties({}); }, "LOCAL_OBJECT_DEFS D", 1},
      {"computer groups", [&] { return (const void*)&provider_->GetComputerGroups(); }, "LOCAL_OBJECT_DEFS D", 1},
      {"sites", [&] { return (const void*)&provider_->GetSites(); }, "fetch_sites", 1},
      {"server settings", [&] { return (const void*)&provider_->GetAdminFields(); }, "from ADMINFIELDS", 1},
      {"users", [&] { return (const void*)&provider_->GetUsers(); }, "from USERINFO U", 1},
      {"writers", [&] { return (const void*)&provider_->GetCustomSiteWriters(); }, "CUSTOM_SITE_WRITERS CSW", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.slot);
    const std::size_t before = Statements(log, c.statement);
    const void* first = c.call();
    const void* second = c.call();
    EXPECT_EQ(first, second);
    EXPECT_EQ(Statements(log, c.statement), before + 1);
  }

  const RetrievedPropertyMap& properties = provider_->GetActionSiteProperties({});
  ASSERT_EQ(properties.size(), 1u);
  // Object 41 is missing because its IsPropertyOverride field is 1.
  const RetrievedProperty& disk = properties.at(RetrievedPropertyID{1, 40, 1});
  EXPECT_EQ(disk.name.Str(), "Disk Space");
  EXPECT_EQ(disk.Question().Str(), "free space");

  const ComputerGroupMap& groups = provider_->GetComputerGroups();
  ASSERT_EQ(groups.size(), 1u);
  // Object 61 has Tovrel Type "Tovrel", so only 60 counts as a computer group.
  const ContentObject& servers = groups.at(ContentObjectKey{1, 60});
  EXPECT_EQ(servers.name.Str(), "Servers");
  EXPECT_EQ(servers.id, 60);

  EXPECT_EQ(provider_->GetSites().size(), 1u);
  EXPECT_EQ(provider_->GetAdminFields().size(), 1u);
  // "Z:timeout" is stored under "timeout"; "Plain", which has no such prefix, is dropped.
  EXPECT_EQ(provider_->GetAdminFields().at(AutoUString<UTF8>(LiteralRange("timeout"))).Str(), "30");
  const UserMap& users = provider_->GetUsers();
  ASSERT_EQ(users.size(), 1u);  // the deleted user is not among them
  EXPECT_EQ(users.begin()->second.username.Str(), "Alice");
  EXPECT_EQ(provider_->GetCustomSiteWriters().size(), 1u);

  // The object reads go to the database every time.
  DatabaseObject object;
  // This text identifies the single-object query in the log.
  const std::size_t before = Statements(log, "P.ID       = ?");
  provider_->ReadActionSiteObject(40, false, object);
  provider_->ReadActionSiteObject(40, false, object);
  EXPECT_EQ(Statements(log, "P.ID       = ?"), before + 2);
  EXPECT_EQ(object.name.Str(), "Disk Space");
}

TEST_F(ProviderTest, PropertiesAreKeptPerNameSet) {
  server_.Execute(ActionSiteObject(40, 5, "Disk Space", "NULL") + ActionSiteObject(42, 5, "Free Memory", "NULL"));
  // Names match regardless of case, so "disk space" selects "Disk Space" and "FREE MEMORY" selects
  // "Free Memory".
  const ObjectNameSet disk{AutoUString<UTF8>(LiteralRange("disk space"))};
  const ObjectNameSet memory{AutoUString<UTF8>(LiteralRange("FREE MEMORY"))};
  LogCapture log({"database"});
  const auto queries = [&] { return Statements(log, "LOCAL_OBJECT_DEFS D"); };

  const RetrievedPropertyMap* first = &provider_->GetActionSiteProperties(disk);
  EXPECT_EQ(first->size(), 1u);
  EXPECT_EQ(first->count(RetrievedPropertyID{1, 40, 1}), 1u);
  // Asking again for the same set returns the same map without a new query.
  EXPECT_EQ(&provider_->GetActionSiteProperties(disk), first);
  EXPECT_EQ(queries(), 1u);
  EXPECT_EQ(provider_->GetActionSiteProperties(memory).count(RetrievedPropertyID{1, 42, 1}), 1u);
  EXPECT_EQ(queries(), 2u);
  // Asking for the memory set replaced the kept disk set, so disk is queried again and the count
  // reaches 3.
  EXPECT_EQ(provider_->GetActionSiteProperties(disk).size(), 1u);
  EXPECT_EQ(queries(), 3u);
  // The empty set answers with every property.
  EXPECT_EQ(provider_->GetActionSiteProperties({}).size(), 2u);

  // A failed read keeps the map of the last set read in full, and answers for that set only.
  server_.Execute("UPDATE test_last_used_sequence SET sequence = 0");
  // A sequence of 0 makes the query return no row, which raises NothingReturnedFromQuery.
  EXPECT_THROW(provider_->GetActionSiteProperties(disk), NothingReturnedFromQuery);
  EXPECT_EQ(provider_->GetActionSiteProperties({}).size(), 2u);
  EXPECT_THROW(provider_->GetActionSiteProperties(memory), NothingReturnedFromQuery);
}

TEST_F(ProviderTest, TheSiteIndex) {
  server_.Execute(
      SiteRow("7, 70, 'Patches', 'Patches', 'http://sync.example.invalid/patches', 1") +
      SiteRow("8, 80, 'Updates', 'Updates (old)', 'http://sync.example.invalid/shared', 1") +
      SiteRow("9, 90, 'Again', 'Again', 'http://sync.example.invalid/shared', 1") +
      SiteRow("-2, 20, 'Hidden', 'Hidden', 'http://sync.example.invalid/hidden', 1") +
      SiteRow("0, 0, 'My Tools', 'My Tools', 'http://server.invalid/CustomSite_My_Tools', 1"));
  LogCapture log({"database"});
  // Asking for the index first reads the sites itself. The site map asked for afterwards comes
  // from that same single query.
  const SiteIndex& index = provider_->GetSiteIndex();  // before the site map was asked for
  EXPECT_EQ(&provider_->GetSiteIndex(), &index);
  EXPECT_EQ(provider_->GetSites().size(), 5u);
  EXPECT_EQ(Statements(log, "fetch_sites"), 1u);

  // The site with ID 0 is left out of SitesByID but still counts among the 5 sites.
  EXPECT_EQ(index.SitesByID.size(), 4u);  // the custom site has no site ID
  EXPECT_EQ(index.SitesByID.at(-2).first.Str(), "Hidden");
  EXPECT_EQ(index.SitesByID.at(8).second.Str(), "http://sync.example.invalid/shared");
  // The five names are Patches, Updates, Updates (old), Again and Hidden. The second name adds a
  // key only when it differs.
  EXPECT_EQ(index.IDsByName.size(), 5u);  // Patches once, Updates under both names
  EXPECT_EQ(index.IDsByName.at(AutoUString<UTF8>(LiteralRange("Updates (old)"))), 8);
  EXPECT_EQ(index.IDsByName.count(AutoUString<UTF8>(LiteralRange("My Tools"))), 0u);
  EXPECT_EQ(index.IDsBySecondNumber.at(90), 9);
  // Sites 8 and 9 share a URL, and the later ID, 9, holds that key.
  EXPECT_EQ(index.IDsByURL.at(AutoUString<UTF8>(LiteralRange("http://sync.example.invalid/shared"))), 9);
  // The URLs run in ID order (-2, 7, 8, 9), so entries 2 and 3 are the shared URL.
  ASSERT_EQ(index.URLs.size(), 4u);  // in ID order, the shared URL twice
  EXPECT_EQ(index.URLs[0].Str(), "http://sync.example.invalid/hidden");
  EXPECT_EQ(index.URLs[2].Str(), index.URLs[3].Str());
}

TEST_F(ProviderTest, AFailedReadIsNotKeptAsAnAnswer) {
  server_.Execute(SiteRow("7, 70, 'Patches', 'Patches', 'http://sync.example.invalid/patches', 1") +
                  SiteRow("0, 0, 'Bad ', 'Bad ', 'http://server.invalid/CustomSite_Bad', 1"));
  EXPECT_THROW(provider_->GetSites(), RequirementFailure);
  EXPECT_THROW(provider_->GetSites(), RequirementFailure);  // not a partial map handed out as complete
  // The index is built from the site read, so it fails in the same way.
  EXPECT_THROW(provider_->GetSiteIndex(), RequirementFailure);
  server_.Execute("DELETE FROM test_fetch_sites WHERE siteid = 0");
  // Once the bad row is deleted, the next call reads again instead of repeating the old failure.
  EXPECT_EQ(provider_->GetSites().size(), 1u);
}

TEST_F(ProviderTest, SingleObjects) {
  server_.Execute(
      ActionSiteObject(40, 5, "Disk Space", "NULL") +
      "INSERT INTO sitenamemap VALUES ('http://sync.example.invalid/x', 'Patches__0', 'Patches', 12, 0);"
      "INSERT INTO versions VALUES ('Patches__0', 5, 1, '\\x00000001', '\\x00000002');"
      "INSERT INTO external_object_defs (sitename, id, istovrel, version, name) VALUES"
      " ('Patches__0', 5, 1, '\\x00000002', 'Patch 5')");
  DatabaseObject object;
  // The site object takes its site ID, 12, from the sitenamemap row for "Patches__0".
  provider_->ReadSiteObject(LiteralRange("Patches__0"), 5, true, object);
  EXPECT_EQ(object.name.Str(), "Patch 5");
  EXPECT_EQ(object.siteID, 12);
  provider_->ReadActionSiteObject(40, false, object);
  EXPECT_EQ(object.name.Str(), "Disk Space");
  // Action-site objects carry site ID 1.
  EXPECT_EQ(object.siteID, 1);

  EXPECT_THROW(provider_->ReadActionSiteObject(99, false, object), NothingReturnedFromQuery);
  EXPECT_THROW(provider_->ReadSiteObject(LiteralRange("Patches__0"), 6, true, object), NothingReturnedFromQuery);
  EXPECT_EQ(object.name.Str(), "Disk Space");  // unchanged by the failed reads
}

}  // namespace
