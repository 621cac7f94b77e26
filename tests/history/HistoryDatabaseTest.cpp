/*
 * Tests OTGlobal::InitializeConfig against the CONFIG table's DBVer value. It covers a new
 * version-4 config, refusals through BadDBVer, and the upgrade from version 3 that adds OtherSite
 * to SITES. It also checks that a failed upgrade keeps both the version and the table as they
 * were, and it pins the DDL of the content tables. Initialize turns an accepted open into "" and a
 * refusal into its text, so cases compare plain strings.
 */
#include "history/HistoryDatabase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HistoryTestSupport.h"
#include "history/ContentStore.h"

namespace {

using Strings = std::vector<std::string>;

class HistoryDatabaseTest : public HistoryTest {
 protected:
  // Opens the file as the program entry does; the text of a refusal, or "" when accepted.
  std::string Initialize(OTGlobal& global) {
    // Only BadDBVer is caught, so a database error still escapes. The failing-upgrade test
    // therefore calls InitializeConfig directly.
    try {
      global.InitializeConfig(ViewRange(path_), true);
      return "";
    } catch (const BadDBVer& error) {
      return error.Text().Str();
    }
  }
};

// The CONFIG table is created with this exact SQL text, tabs included, and holds a single row.
TEST_F(HistoryDatabaseTest, AFileWithoutConfigBecomesVersionFour) {
  db_.Reset();
  OTGlobal global;
  EXPECT_EQ(Initialize(global), "");
  EXPECT_EQ(Rows("select key, value from CONFIG"), Strings{"DBVer|4"});
  EXPECT_EQ(Rows("select sql from sqlite_master where name = 'CONFIG'"),
            Strings{"CREATE TABLE CONFIG ( \tkey\t\tTEXT, \tvalue\tTEXT )"});
  // Opening it again finds version 4 and changes nothing.
  OTGlobal again;
  EXPECT_EQ(Initialize(again), "");
  EXPECT_EQ(Rows("select key, value from CONFIG"), Strings{"DBVer|4"});
  EXPECT_TRUE(console_.lines.empty());
}

// The version is compared as exact text, so "4 " with a trailing blank is refused like "5". A
// table without a DBVer row gives its own refusal and a console message.
TEST_F(HistoryDatabaseTest, OtherVersionsAreRefused) {
  const struct {
    const char* rows;
    std::string refusal;
    Strings console;
  } kCases[] = {
      {"insert into CONFIG values ('DBVer', '4 ')",
       "Ostrel tool expects history database of version '4' but the database version is '4 '. Ostrel Tool will now "
       "exit.\r\nPlease delete .db files and try again from creating site list.",
       {}},
      {"insert into CONFIG values ('DBVer', '5')",
       "Ostrel tool expects history database of version '4' but the database version is '5'. Ostrel Tool will now "
       "exit.\r\nPlease delete .db files and try again from creating site list.",
       {}},
      {"insert into CONFIG values ('Other', '4')",
       "The DB has no version information.",
       {"message:No DB Version information, cannot continue.\r\nPlease delete .db files and try again."}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rows);
    // Recreating the table gives each case exactly one row.
    Exec("drop table if exists CONFIG");
    Exec("create table CONFIG ( key TEXT, value TEXT )");
    Exec(c.rows);
    console_.lines.clear();
    OTGlobal global;
    EXPECT_EQ(Initialize(global), c.refusal);
    EXPECT_EQ(console_.lines, c.console);
  }
}

// Every existing site gets OtherSite 0, including the one whose WebUISite was 1.
TEST_F(HistoryDatabaseTest, VersionThreeGainsOtherSiteAndCanBeUpgradedAgainAfterAnInterruption) {
  Exec("create table CONFIG ( key TEXT, value TEXT )");
  Exec("insert into CONFIG values ('DBVer', '3')");
  Exec("create table SITES ( URL TEXT NOT NULL PRIMARY KEY, SITEID INTEGER NOT NULL, SiteName TEXT, Version INTEGER, "
       "GatherDate TEXT, WebUISite INTEGER )");
  Exec("insert into SITES values ('http://a/', 1, 'A', 3, NULL, 0), ('http://b/', 2, 'B', 0, NULL, 1)");
  {
    OTGlobal global;
    EXPECT_EQ(Initialize(global), "");
  }
  EXPECT_EQ(console_.lines, (Strings{"line:Begin DB Upgrade.", "line:DB Upgrade completed."}));
  EXPECT_EQ(Rows("select value from CONFIG where key = 'DBVer'"), Strings{"4"});
  EXPECT_EQ(Rows("select URL, OtherSite from SITES order by URL"), (Strings{"http://a/|0", "http://b/|0"}));

  // An upgrade that stopped after its column change: the version still reads 3.
  Exec("update CONFIG set value = '3'");
  // The OtherSite column already exists here, yet the rerun completes and writes version 4.
  OTGlobal global;
  EXPECT_EQ(Initialize(global), "");
  EXPECT_EQ(Rows("select value from CONFIG where key = 'DBVer'"), Strings{"4"});
}

// The trigger lets the column change run but refuses the version update. The table info then lists
// only the two original columns, so the added column was undone as well.
TEST_F(HistoryDatabaseTest, AFailingUpgradeLeavesVersionAndTableAsTheyWere) {
  Exec("create table CONFIG ( key TEXT, value TEXT )");
  Exec("insert into CONFIG values ('DBVer', '3')");
  Exec("create table SITES ( URL TEXT NOT NULL PRIMARY KEY, SITEID INTEGER NOT NULL )");
  // The column change succeeds; the version write after it fails.
  Exec("create trigger no_version before update on CONFIG begin select raise(abort, 'refused'); end");
  OTGlobal global;
  EXPECT_THROW(global.InitializeConfig(ViewRange(path_), false), SQLite::Error);
  EXPECT_EQ(Rows("select value from CONFIG where key = 'DBVer'"), Strings{"3"});
  EXPECT_EQ(Rows("select name from pragma_table_info('SITES')"), (Strings{"URL", "SITEID"}));
}

TEST_F(HistoryDatabaseTest, ContentTablesAreCreatedAsWritten) {
  CreateTovrelsTable(db_);
  CreateUrlsTable(db_);
  EXPECT_EQ(
      Rows("select sql from sqlite_master where name in ('TOVRELS', 'ix_tovrels') order by name"),
      (Strings{"CREATE TABLE TOVRELS (     SiteId\t\t\tINTEGER NOT NULL,     TovrelId\t\tINTEGER NOT NULL, \t "
               "Title\t\t\tTEXT NOT NULL,     Category\t\tTEXT,     Source\t\t\tTEXT,     SourceId\t\tTEXT,     "
               "Severity\t\tTEXT,     CveId\t\t\tTEXT,     Product\t\tTEXT,     ProductFamily\tTEXT,     "
               "ModifiedTime\tTEXT, \t Corrupt\t\tINTEGER NOT NULL, \t Superseded\t\tINTEGER NOT NULL,     "
               "PRIMARY KEY ( SiteId, TovrelId ) )",
               "CREATE UNIQUE INDEX ix_tovrels on TOVRELS ( SiteId, TovrelId )"}));
  const struct {
    const char* table;
    Strings columns;
  } kTables[] = {
      {"URLS",
       {"URL|TEXT|1|0", "Size|TEXT|1|1", "Hash|TEXT|1|2", "HashAlg|TEXT|1|0", "downloadTime|TEXT|0|0",
        "downloaded|INTEGER|1|0", "manualDownload|INTEGER|1|0"}},
      {"TOVRELURLS",
       {"SiteId|INTEGER|1|1", "TovrelId|INTEGER|1|2", "Hash|TEXT|1|3", "Size|TEXT|1|4", "ManualDownload|INTEGER|1|0"}},
  };
  for (const auto& t : kTables) {
    SCOPED_TRACE(t.table);
    EXPECT_EQ(Rows(std::string("select name, type, \"notnull\", pk from pragma_table_info('") + t.table + "')"),
              t.columns);
  }
  // Creating again changes nothing.
  EXPECT_NO_THROW(CreateTovrelsTable(db_));
  EXPECT_NO_THROW(CreateUrlsTable(db_));
}

}  // namespace
