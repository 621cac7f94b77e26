/*
 * Tests the site queries against the process's test database: site names and the action site ID,
 * the last used sequence, version columns, object name validation, an external object's latest
 * version, the site map with its raw rows, and web console sites. Each test sets the deployment
 * text encoding to windows-1252 and restores the earlier one afterwards; this decides how encoded
 * text columns are read. The fixture also keeps Xerces initialised for the search definition XML
 * read from site rows.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "QueryTestSupport.h"
#include "Shared/Database/Interface/OdbcErrors.h"
#include "Shared/Database/Queries/SiteNameMap.h"
#include "Shared/Database/Queries/SiteObjects.h"
#include "Shared/Database/Queries/SiteQueries.h"
#include "Shared/Store/SearchDefinition.h"
#include "Shared/Store/DatabaseObject.h"
#include "foundation/DateTime.h"
#include "platform/RequirementFailure.h"
#include "support/LogCapture.h"
#include "text/CharacterSets.h"
#include "text/XercesReader.h"

namespace {

class SiteQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved so that TearDown can put it back and later tests see the encoding they had.
    previousEncoding_ = DeploymentTextEncoding().NameStr();
    SetDeploymentTextEncoding(LiteralRange("windows-1252"));
    connection_ = server_.Connect();
  }
  void TearDown() override { SetDeploymentTextEncoding(StringRange(previousEncoding_)); }

  ServerDatabase& server_ = ServerDatabase::Instance();
  // Holds Xerces initialised while a test runs, since site rows below carry search definition XML.
  XercesToken xerces_ = InitializeXerces();
  std::unique_ptr<DatabaseConnection> connection_;
  std::string previousEncoding_;
};

TEST_F(SiteQueriesTest, TheSiteNameMap) {
  SiteNameMap map;
  // A stale entry that GetSiteNameMap must remove, so the map is replaced instead of added to.
  map[AutoUString<UTF8>(LiteralRange("stale"))] = SiteNameRecord{};
  server_.Execute(
      "INSERT INTO sitenamemap VALUES"
      " ('http://sync.example.invalid/cgi-bin/gather.exe/patches', 'Patches__0', 'Patches', 12, 0),"
      " ('http://sync.example.invalid/cgi-bin/gather.exe/Patches', 'Patches__1', 'Patches', 13, 0),"
      " ('http://sync.example.invalid/cgi-bin/gather.exe/retired', 'Retired__0', 'Retired', 14, 1),"
      " ('http://sync.example.invalid/cgi-bin/gather.exe/twice', 'Twice__0', 'Twice', 15, 0),"
      " ('http://sync.example.invalid/cgi-bin/gather.exe/twice', 'Twice__1', 'Twice', 16, 0)");
  // Keys are URLs compared with letter case, deleted sites stay in, and of the two rows with one
  // URL only the one with ID 16 is kept.
  GetSiteNameMap(*connection_, map);
  EXPECT_EQ(map.size(), 5u);  // the action site, two letter cases, a deleted site, one of the twins
  EXPECT_EQ(FindSiteName(map, LiteralRange("stale")), nullptr);
  const SiteNameRecord* patches = FindSiteName(map, LiteralRange("http://sync.example.invalid/cgi-bin/gather.exe/patches"));
  ASSERT_NE(patches, nullptr);
  EXPECT_EQ(patches->Sitename.Str(), "Patches__0");
  EXPECT_EQ(patches->UndecoratedSitename.Str(), "Patches");
  EXPECT_EQ(patches->SiteID, 12);
  EXPECT_EQ(FindSiteName(map, LiteralRange("http://sync.example.invalid/cgi-bin/gather.exe/Patches"))->SiteID, 13);
  EXPECT_EQ(FindSiteName(map, LiteralRange("http://sync.example.invalid/cgi-bin/gather.exe/retired"))->SiteID, 14);
  EXPECT_EQ(FindSiteName(map, LiteralRange("http://sync.example.invalid/cgi-bin/gather.exe/twice"))->SiteID, 16);
  // A prefix of a stored URL does not match.
  EXPECT_EQ(FindSiteName(map, LiteralRange("http://sync.example.invalid/cgi-bin/gather.exe/patch")), nullptr);
  // The test database already holds the action site's row with ID 1, which is the fifth entry
  // counted above.
  EXPECT_EQ(GetActionSiteID(*connection_), 1);

  // A URL as long as the site writers store is read whole.
  const std::string longUrl = "http://sync.example.invalid/" + std::string(256 - 28, 'u');
  ASSERT_EQ(longUrl.size(), 256u);
  server_.Execute("INSERT INTO sitenamemap VALUES ('" + longUrl + "', 'Long__0', 'Long', 17, 0)");
  GetSiteNameMap(*connection_, map);
  ASSERT_NE(FindSiteName(map, StringRange(longUrl)), nullptr);
  EXPECT_EQ(FindSiteName(map, StringRange(longUrl))->SiteID, 17);

  // A deleted action site still gives its ID; only an empty table gives 0.
  server_.Execute("UPDATE sitenamemap SET isdeleted = 1 WHERE sitename = 'ActionSite'");
  EXPECT_EQ(GetActionSiteID(*connection_), 1);
  server_.Execute("DELETE FROM sitenamemap");
  GetSiteNameMap(*connection_, map);
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(GetActionSiteID(*connection_), 0);
}

TEST_F(SiteQueriesTest, TheLastUsedSequence) {
  EXPECT_EQ(LastUsedSequence(*connection_), 1);
  // 2^40 needs more than 32 bits, so the sequence must be read as a wider value.
  server_.Execute("UPDATE test_last_used_sequence SET sequence = 1099511627776");
  EXPECT_EQ(LastUsedSequence(*connection_), 1099511627776);
  // A sequence of 0 counts as no result and throws.
  server_.Execute("UPDATE test_last_used_sequence SET sequence = 0");
  EXPECT_THROW(LastUsedSequence(*connection_), NothingReturnedFromQuery);
}

TEST(ManyVersionFromColumnTest, BigEndianWords) {
  // Two big-endian four-byte words, 1 and 2, then three extra bytes.
  const unsigned char bytes[] = {0, 0, 0, 1, 0, 0, 0, 2, 0xFF, 0xFF, 0xFF};
  // The third argument is the column's length: 8 covers the two words, and all other components
  // stay 0.
  ManyVersion v = ManyVersionFromColumn(bytes, sizeof bytes, 8);
  EXPECT_EQ(v.component[0], 1u);
  EXPECT_EQ(v.component[1], 2u);
  for (std::size_t i = 2; i < ManyVersion::kComponents; ++i) ASSERT_EQ(v.component[i], 0u) << i;
  v = ManyVersionFromColumn(bytes, sizeof bytes, 11);  // a rest of three bytes is ignored
  EXPECT_EQ(v.component[2], 0u);
  v = ManyVersionFromColumn(bytes, sizeof bytes, -1);  // NULL
  EXPECT_EQ(v.component[0], 0u);
  // A value longer than the buffer never reads beyond it.
  v = ManyVersionFromColumn(bytes, 4, 4000);
  EXPECT_EQ(v.component[0], 1u);
  EXPECT_EQ(v.component[1], 0u);
  ManyVersion copy;
  // After Assign, the copy compares equal to a fresh read of the same column.
  copy.Assign(ManyVersionFromColumn(bytes, sizeof bytes, 8));
  EXPECT_TRUE(ManyVersionEquals(copy, ManyVersionFromColumn(bytes, sizeof bytes, 8)));
}

TEST(ValidateObjectNameTest, AnInvalidNameIsLoggedAndGivesNoName) {
  LogCapture log({"debug"});
  // The lengths 14 and 6 below are twice the UTF-16 units before the terminator; 7 and 8 are the
  // object IDs the log lines name.
  const char16_t good[] = u"Patch \u00e9";
  // A valid name comes back converted to UTF-8, with é as C3 A9.
  EXPECT_EQ(ValidateObjectName(good, 16, 14, 7, TextRange()).Value().Str(), "Patch \xC3\xA9");
  // 0xDC00 is a low surrogate with no high surrogate before it, so the text is not valid UTF-16.
  const char16_t lone[] = {u'a', 0xDC00, u'b', 0};
  EXPECT_TRUE(ValidateObjectName(lone, 16, 6, 7, TextRange()).IsNull());
  // When a site name is given, the log line names the site as well.
  EXPECT_TRUE(ValidateObjectName(lone, 16, 6, 8, LiteralRange("Patches__0")).IsNull());
  EXPECT_TRUE(log.Contains("debug:Invalid name for object with ID=7"));
  EXPECT_TRUE(log.Contains("debug:Invalid name for object with ID=8 belonging to site 'Patches__0' "));
}

TEST_F(SiteQueriesTest, TheLatestVersionOfAnExternalObject) {
  DatabaseObject fields;
  fields.SetField(LiteralRange("Name"), LiteralRange("Patch 1"));
  fields.AddField(LiteralRange("Relevance"), LiteralRange("true"));
  const std::string xml = DatabaseObject::WriteXML(fields.fields).Str();
  // The quote in the site name is doubled in SQL and reads back single. The versions row gives a
  // first version of words 1 and 2 and a latest of 3 and 4. Of the two definitions, only the one
  // at the latest version is read, together with its XML fields.
  server_.Execute(
      "INSERT INTO sitenamemap VALUES ('http://sync.example.invalid/x/patches', 'O''Patches__0', 'O''Patches', 12, 0);"
      "INSERT INTO versions VALUES ('O''Patches__0', 5, 1, '\\x0000000100000002', '\\x0000000300000004');"
      "INSERT INTO external_object_defs VALUES"
      " ('O''Patches__0', 5, 1, '\\x0000000100000002', 0, '2020-01-01 00:00:00', 'old', 0, 'Patch 1 old', NULL),"
      " ('O''Patches__0', 5, 1, '\\x0000000300000004', 2, '2021-06-01 12:00:00', 'operator', 0, 'Patch 1',"
      "  convert_to('" + xml + "', 'UTF8'))");
  DatabaseObject object;
  ReadExternalObject(*connection_, LiteralRange("O'Patches__0"), 5, true, object);
  EXPECT_EQ(object.siteID, 12);
  EXPECT_EQ(object.id, 5);
  EXPECT_EQ(object.isTovrel, 1);
  EXPECT_EQ(object.siteName.Str(), "O'Patches__0");
  EXPECT_EQ(object.name.Str(), "Patch 1");
  EXPECT_EQ(object.userName.Str(), "operator");
  EXPECT_EQ(object.parentID, 2);
  EXPECT_EQ(object.contentType, 0);
  EXPECT_EQ(object.creationTime, DateTimeToMicroseconds(DateTime(Date(2021, 6, 1), TimeOfDay(12, 0, 0), TimeZoneOffset())));
  EXPECT_EQ(object.firstVersion.component[1], 2u);
  EXPECT_EQ(object.latestVersion.component[0], 3u);
  EXPECT_EQ(object.latestVersion.component[1], 4u);
  // Both fields come from the XML column: Name and Relevance.
  ASSERT_EQ(object.fields.size(), 2u);
  EXPECT_EQ(object.GetField(LiteralRange("Relevance"), 1).Str(), "true");

  // Asking with false instead of true, or for ID 6, finds no row and throws.
  EXPECT_THROW(ReadExternalObject(*connection_, LiteralRange("O'Patches__0"), 5, false, object),
               NothingReturnedFromQuery);
  EXPECT_THROW(ReadExternalObject(*connection_, LiteralRange("O'Patches__0"), 6, true, object),
               NothingReturnedFromQuery);
  // A second definition at the latest version leaves two candidates, which throws instead of
  // picking one.
  server_.Execute(
      "INSERT INTO external_object_defs (sitename, id, istovrel, version, name)"
      " VALUES ('O''Patches__0', 5, 1, '\\x0000000300000004', 'copy')");
  EXPECT_THROW(ReadExternalObject(*connection_, LiteralRange("O'Patches__0"), 5, true, object),
               UnexpectedResultsException);
}

// One fetch_sites row; the columns not named stay NULL.
std::string SiteRow(const std::string& columns, const std::string& values) {
  return "INSERT INTO test_fetch_sites (" + columns + ") VALUES (" + values + ");";
}

TEST_F(SiteQueriesTest, FetchSitesRowsOfEveryType) {
  const std::string kColumns =
      "siteid, secondnumber, number3, name, secondname, url, number7, version, flag9, searchmode, flag11, text12, "
      "time13, time14, fourcharcode, number16, text17, text18, text19, text20, searchdefinition";
  // Rows 1 and 5 share site ID 7. Row 2, with ID 0, comes back keyed by its name as a custom site.
  // Row 3 has a negative ID and NULL in most columns.
  server_.Execute(
      SiteRow(kColumns,
              "7, 2, 4294967297, 'Patches', 'Patches display', 'http://sync.example.invalid/cgi-bin/gather.exe/patches', 3,"
              " 41, 0, 2, 1, 'twelve', '2021-06-01 12:00:00', NULL, 'ABCD', 99, 'seventeen', 'eighteen',"
              " 'Zo\u00eb', '', NULL") +
      SiteRow(kColumns,
              "0, 0, 4294967297, 'My Tools', 'ignored', 'http://server:52311/cgi-bin/qxgather.exe/CustomSite_Old', 0, 5, 1,"
              " 1, 0, NULL, NULL, NULL, 'ABC', 0, NULL, NULL, NULL, NULL,"
              " convert_to('<SearchFilter SearchType=\"Site\" JoinByIntersection=\"true\" DomainID=\"WIN7\"/>', 'UTF8')") +
      SiteRow("siteid, name, url, version, fourcharcode", "-5, 'Hidden', 'http://x.invalid/hidden', 3, 'AB\u00e9C'") +
      SiteRow("siteid, name, url, version", "3, 'Early', 'http://x.invalid/early', 1") +
      SiteRow("siteid, name, url, version", "7, 'Patches again', 'http://sync.example.invalid/later', 42"));

  SiteMap map;
  // An entry already in the map stays: GetSiteMap adds to the map, unlike GetSiteNameMap.
  map[SiteKeys::ComputerID{9}] = QXLSite{};
  GetSiteMap(*connection_, map, 0);
  ASSERT_EQ(map.size(), 5u);

  // Sites with an ID first, in ascending order, then custom sites, then other keys.
  auto it = map.begin();
  EXPECT_EQ(std::get<SiteKeys::DatabaseSiteID>(it->first).id, -5);
  const QXLSite& hidden = it->second;
  // The hidden site's Type is 1, its code 'ABéC' reads as 0, and its NULL Number3 reads as
  // 0xFFFFFFFF.
  EXPECT_EQ(hidden.Type, 1u);
  EXPECT_EQ(hidden.FourCharCode15, 0u);
  EXPECT_TRUE(hidden.Flag9);  // NULL columns keep their defaults
  EXPECT_EQ(hidden.Search.Mode, 1u);
  EXPECT_EQ(hidden.Number3, std::int64_t{0xFFFFFFFF});
  EXPECT_EQ((++it)->second.Name.Str(), "Early");

  const QXLSite& patches = (++it)->second;
  EXPECT_EQ(std::get<SiteKeys::DatabaseSiteID>(it->first).id, 7);
  EXPECT_EQ(patches.Name.Str(), "Patches again");  // the later row of the same ID
  EXPECT_EQ(patches.Version, 42);

  const QXLSite& custom = (++it)->second;
  EXPECT_EQ(std::get<CustomSiteName>(it->first).Name().Str(), "My Tools");
  EXPECT_EQ(custom.Type, 3u);
  // A custom site gets a URL built from its name, with the blank turned into an underscore, in
  // place of the stored URL; its name also becomes SecondName.
  EXPECT_EQ(custom.URL.Str(), "http://server:52311/cgi-bin/qxgather.exe/CustomSite_My_Tools");
  EXPECT_EQ(custom.SecondName.Str(), "My Tools");
  EXPECT_EQ(custom.Number3, 4294967297);
  // 'ABC', three characters, reads as 0.
  EXPECT_EQ(custom.FourCharCode15, 0u);
  EXPECT_EQ(custom.Search.Mode, 1u);
  EXPECT_EQ(custom.Search.Definition.searchType, SearchFilterTypeFromName(LiteralRange("Site")));
  EXPECT_EQ(custom.Search.Definition.joinByIntersection, 1u);
  // DomainID 'WIN7' is read as a four-character code, the way fourcharcode 'ABCD' reads as
  // 0x41424344 further down.
  EXPECT_EQ(custom.Search.Definition.domainID.value_or(0), 0x57494E37u);
  // The entry that was in the map before the call comes last.
  EXPECT_EQ(std::get<SiteKeys::ComputerID>((++it)->first).id, 9u);

  // Every column of the first row, read before the later row replaced it.
  struct Keep : RowReceiver<QXLSite> {
    std::vector<QXLSite> rows;
    int begins = 0, ends = 0;
    void Begin() override { ++begins; }
    void Receive(const QXLSite& row) override { rows.push_back(row); }
    void End() override { ++ends; }
  } keep;
  // FetchSites calls Begin once, Receive for each of the five rows in table order, and End once.
  FetchSites(*connection_, keep, 0);
  EXPECT_EQ(keep.begins, 1);
  EXPECT_EQ(keep.ends, 1);
  ASSERT_EQ(keep.rows.size(), 5u);
  const QXLSite& first = keep.rows[0];
  EXPECT_EQ(first.Type, 0u);
  EXPECT_EQ(first.SiteID, 7);
  EXPECT_EQ(first.SecondNumber, 2);
  EXPECT_EQ(first.Number3, 1);  // the low 32 bits of 2^32 + 1
  EXPECT_EQ(first.SecondName.Str(), "Patches display");
  EXPECT_EQ(first.URL.Str(), "http://sync.example.invalid/cgi-bin/gather.exe/patches");
  EXPECT_EQ(first.Number7, 3);
  EXPECT_EQ(first.Version, 41);
  EXPECT_FALSE(first.Flag9);
  EXPECT_EQ(first.Search.Mode, 2u);
  EXPECT_TRUE(first.Flag11);
  EXPECT_EQ(first.Text12.Str(), "twelve");
  EXPECT_EQ(first.Time13, DateTimeToMicroseconds(DateTime(Date(2021, 6, 1), TimeOfDay(12, 0, 0), TimeZoneOffset())));
  // A NULL time reads as 0.
  EXPECT_EQ(first.Time14, 0);
  EXPECT_EQ(first.FourCharCode15, 0x41424344u);
  EXPECT_EQ(first.Number16, 99);
  EXPECT_EQ(first.Text17.Str(), "seventeen");
  EXPECT_EQ(first.Text18.Str(), "eighteen");
  EXPECT_EQ(first.EncodedText19.Str(), "Zo\xEB");  // windows-1252
  EXPECT_EQ(first.EncodedText19.Encoding().NameStr(), "windows-1252");
  // An empty text and a NULL definition both give empty values, with no search components.
  EXPECT_TRUE(first.EncodedText20.empty());
  EXPECT_TRUE(first.Search.DefinitionXML.empty());
  EXPECT_TRUE(first.Search.Definition.components.empty());
}

TEST_F(SiteQueriesTest, ARowThatCannotBeReadEndsTheReadAndKeepsTheRowsBefore) {
  // Each case puts a good row before a bad one and another row after it; the read stops with the
  // bad row's exception, and the map keeps only the row before. A custom site name may not end in
  // a blank, U+0416 has no windows-1252 byte, and a <Filter/> document is not a search definition.
  const struct {
    const char* name;
    std::string badRow;
    std::function<void(const std::function<void()>&)> expect;
  } kCases[] = {
      {"custom site name ending with a blank", SiteRow("siteid, name, url", "0, 'Tools ', 'http://s.invalid/x'"),
       [](const auto& f) { EXPECT_THROW(f(), RequirementFailure); }},
      {"text the deployment encoding cannot hold", SiteRow("siteid, text19", "4, '\u0416'"),
       [](const auto& f) { EXPECT_THROW(f(), CharacterSetResult); }},
      {"search definition of another document", SiteRow("siteid, searchdefinition", "4, convert_to('<Filter/>', 'UTF8')"),
       [](const auto& f) { EXPECT_THROW(f(), InvalidSearchDefinitionXML); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server_.Execute("DELETE FROM test_fetch_sites;" + SiteRow("siteid, name", "1, 'Good'") + c.badRow +
                    SiteRow("siteid, name", "9, 'Never read'"));
    SiteMap map;
    // The expectation runs the read itself, so each case can name the exception it requires.
    c.expect([&] { GetSiteMap(*connection_, map, 0); });
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->second.Name.Str(), "Good");
  }
}

TEST_F(SiteQueriesTest, WebConsoleSites) {
  // With no rows the result is empty instead of failing.
  EXPECT_TRUE(GetWebUISites(*connection_).empty());
  const std::string masthead(5000, 'm');
  // The site marked deleted in the last column is left out, and the 5000-character masthead must
  // come back whole.
  server_.Execute(
      "INSERT INTO webui_sites VALUES"
      " (2, 'http://console.example.invalid/webui/sites/b', 'B', '" + masthead + "', 12, 0),"
      " (1, 'http://console.example.invalid/webui/sites/a', 'A \u00e9', '', 11, 0),"
      " (3, 'http://console.example.invalid/webui/sites/gone', 'Gone', '', 13, 1)");
  const std::vector<WebUISiteRow> sites = GetWebUISites(*connection_);
  ASSERT_EQ(sites.size(), 2u);
  // ID 2 comes before ID 1, so the result is not in ascending ID order.
  EXPECT_EQ(sites[0].ID, 2);
  EXPECT_EQ(sites[0].URL.Str(), "http://console.example.invalid/webui/sites/b");
  EXPECT_EQ(sites[0].Masthead.Str(), masthead);
  EXPECT_EQ(sites[0].Version, 12);
  // The name is read as UTF-8, although the deployment encoding is windows-1252.
  EXPECT_EQ(sites[1].Name.Str(), "A \xC3\xA9");
  EXPECT_TRUE(sites[1].Masthead.empty());
}

}  // namespace
