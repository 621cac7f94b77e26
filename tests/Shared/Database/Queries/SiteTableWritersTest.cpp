/*
 * Exercises SubscribeSite, UnsubscribeSite and UpdateSite against a live database through
 * SiteDatabaseTest, checking the rows they leave in sitenamemap and sites and the statement text
 * they log on the "database" channel. Each test starts from cleared tables, writes through the
 * functions, then reads state back with Rows, which flattens a query into one string so that a
 * whole table can be compared in a single EXPECT_EQ. Tests seed or alter rows directly through
 * server_.Execute to reach cases the writers would not produce themselves, such as revived,
 * duplicated or pre-existing map rows.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "SiteDatabaseTest.h"
#include "Shared/Database/Interface/OdbcErrors.h"
#include "Shared/Database/Interface/OdbcStatement.h"
#include "Shared/Database/Queries/SiteTableWriters.h"
#include "foundation/Exception.h"
#include "signing/OpenSSLStartup.h"
#include "signing/RegistrarCertificates.h"
#include "support/LogCapture.h"
#include "support/MastheadTestSupport.h"

namespace {

// Tests expect the sites tag to come from the URL's last path segment: this URL gives tag Patches,
// the actionsite URL gives actionsite, the mirror URL gives Patches2, and a URL with no path gives
// NULL.
const std::string kPatchesUrl = "http://content.example.invalid/cgi-bin/gather.exe/Patches";
const std::string kRepositoryUrl = "http://server.example.invalid:52311/cgi-bin/qxgather.exe/repositorysite";

// Pairs raw bytes with an IANA encoding name for the writer to decode: ISO-8859-1 byte E9 is
// expected back as UTF-8 C3 A9, and UTF-8 text containing a stray FF byte throws
// CharacterSetResult.
AutoUString<IANANamedTextEncoding> Named(const char* encoding, const std::string& bytes) {
  return AutoUString<IANANamedTextEncoding>(IANANamedTextEncoding(CStringRange(encoding)), ViewOf(bytes));
}

class SiteTableWritersTest : public SiteDatabaseTest {
 protected:
  // The base class is given SQL that empties sites and every sitenamemap row except siteid 1, so
  // the ids used by these tests are free.
  SiteTableWritersTest() : SiteDatabaseTest("DELETE FROM sitenamemap WHERE siteid <> 1; DELETE FROM sites;") {}

  // The rows of the query, each as its columns joined by "|" (NULL as "~"), rows joined by ";".
  std::string Rows(const std::string& columns, const std::string& rest) {
    OdbcStatement statement(*connection_);
    // concat_ws drops NULL arguments, which would silently shift the columns, so callers wrap
    // nullable columns in coalesce(..., '~').
    const std::string sql = "select concat_ws('|', " + columns + ") " + rest;
    statement.ExecDirect(ViewOf(sql));
    // A query with no rows yields "", which tests use to assert that nothing was written.
    std::string out;
    while (statement.Fetch()) out += (out.empty() ? "" : ";") + statement.GetText(1).Str();
    return out;
  }
  // The masthead is reduced to its length (0 when NULL) and the subscription group to lowercase
  // hex, so bytes 01 02 read as 0102.
  std::string NameMap(const std::string& url) {
    return Rows(
        "siteid, sitename, undecoratedsitename, coalesce(length(masthead), 0), subscriptionmode, coalesce(subscribesmime, '~'), coalesce(unsubscribesmime, '~'), "
            "coalesce(encode(subscriptiongroup, 'hex'), '~'), isdeleted",
        "from sitenamemap where siteurl = '" + url + "' order by sitename");
  }
  // The tests expect the masthead column to hold exactly as many bytes as the SiteMasthead() text.
  static std::string Length() { return std::to_string(SiteMasthead().size()); }
  std::string Sites() {
    return Rows("id, type, name, isdeleted, coalesce(opsiteuserid::text, '~'), isgloballyreadable, "
                "coalesce(description, '~'), url, coalesce(tag, '~'), version, coalesce(signeddata, '~')",
                "from sites order by id");
  }
  // Uses the fixed actions "subscribe <name>" and "unsubscribe <name>" and group bytes 01 02. A
  // time of 0 is the zero time, which matches any stored modification time; mode defaults to 0.
  void Subscribe(std::int32_t id, const std::string& name, const std::string& url, std::int64_t time = 0,
                 std::uint8_t mode = 0) {
    SubscribeSite(*connection_, id, ViewOf(name), ViewOf(url), ViewOf(SiteMasthead()), mode,
                  Named("UTF-8", "subscribe " + name), Named("UTF-8", "unsubscribe " + name), LiteralRange("\x01\x02"),
                  time);
  }
  // The stored modification time of the live row, in whole seconds as microseconds.
  std::int64_t StoredTime(const std::string& url) {
    // Rows returns "" when no row matches the URL, and std::stoll then throws
    // std::invalid_argument.
    return std::stoll(Rows("(extract(epoch from date_trunc('second', modificationtime))::bigint * 1000000)::text",
                           "from sitenamemap where siteurl = '" + url + "'"));
  }
};

// A first subscription inserts sitename 'Patches__0' with undecoratedsitename 'Patches' and a
// sites row with version 0. The ISO-8859-1 action is stored as UTF-8, and the empty unsubscribe
// action is stored as an empty string rather than NULL.
TEST_F(SiteTableWritersTest, SubscribeWritesBothTablesInOneTransaction) {
  LogCapture log({"database"});
  const std::string latin1Action = "subscribe caf\xE9";
  // The group bytes begin with a zero byte, which must survive intact to read back as hex 00ff.
  SubscribeSite(*connection_, 7, LiteralRange("Patches"), ViewOf(kPatchesUrl), ViewOf(SiteMasthead()), 3,
                Named("ISO-8859-1", latin1Action), Named("UTF-8", ""), LiteralRange("\x00\xFF"), 0);
  EXPECT_EQ(NameMap(kPatchesUrl), "7|Patches__0|Patches|" + Length() + "|3|subscribe caf\xC3\xA9||00ff|0");
  // The sites row has type 0, name Patches, is not deleted, has no op-site user, is not globally
  // readable, takes tag Patches from the URL, and has version 0.
  EXPECT_EQ(Sites(), "7|0|Patches|0|~|0|~|" + kPatchesUrl + "|Patches|0|~");
  EXPECT_TRUE(log.Contains("database:{? = call site_subscribe( ?, ?, ?, ?, ?, ?, ?, ?, ?, ? )}"));
  // This lookup ties the sites version to the number suffix of the stored sitename.
  EXPECT_TRUE(log.Contains("database:SELECT dbo.fn_GetVersionFromSitename(Sitename) FROM SITENAMEMAP WHERE SiteID = ?"));
  EXPECT_TRUE(log.Contains("database:merge into SITES as s using (values(?,?,?,?,?,?,?,?,?,?,?)) as v("));
  EXPECT_FALSE(log.Contains("caf"));  // values never reach the log

  // Subscribing again revives the row and takes the version of its stored name.
  server_.Execute("UPDATE sitenamemap SET isdeleted = 1, sitename = 'Patches__4' WHERE siteid = 7");
  // Reviving keeps the stored decorated name Patches__4 instead of writing __0, and the sites
  // version follows it as 4.
  Subscribe(7, "Patches", kPatchesUrl);
  EXPECT_EQ(NameMap(kPatchesUrl), "7|Patches__4|Patches|" + Length() + "|0|subscribe Patches|unsubscribe Patches|0102|0");
  EXPECT_EQ(Sites(), "7|0|Patches|0|~|0|~|" + kPatchesUrl + "|Patches|4|~");
}

// actionSITE gets type 1, is globally readable and takes tag actionsite from its URL; a URL with
// no path leaves tag NULL.
TEST_F(SiteTableWritersTest, ActionSiteAndTaglessSitesInSites) {
  const struct {
    std::int32_t id;
    const char* name;
    std::string url;
    const char* sitesRow;
  } kCases[] = {
      {2, "actionSITE", "http://server.example.invalid:52311/cgi-bin/qxgather.exe/actionsite",
       "2|1|actionSITE|0|~|1|~|http://server.example.invalid:52311/cgi-bin/qxgather.exe/actionsite|actionsite|0|~"},
      {3, "Bare", "http://bare.example.invalid", "3|0|Bare|0|~|0|~|http://bare.example.invalid|~|0|~"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Subscribe(c.id, c.name, c.url);
    EXPECT_EQ(Rows("id, type, name, isdeleted, coalesce(opsiteuserid::text, '~'), isgloballyreadable, "
                   "coalesce(description, '~'), url, coalesce(tag, '~'), version, coalesce(signeddata, '~')",
                   "from sites where id = " + std::to_string(c.id)),
              c.sitesRow);
  }
}

// The writers act only when the passed time equals the stored modification time truncated to the
// second, or when it is zero.
TEST_F(SiteTableWritersTest, ModificationTimeGuardsAnExistingRow) {
  Subscribe(8, "Patches", kPatchesUrl);
  // This truncates to whole seconds the same way the writers compare, so the value can be passed
  // back as a match.
  const std::int64_t stored = StoredTime(kPatchesUrl);
  const std::string before = NameMap(kPatchesUrl) + "/" + Sites();
  // A time that is not the stored one changes nothing, in either table.
  EXPECT_THROW(Subscribe(8, "Patches", kPatchesUrl, stored - 1000000, 3), NothingReturnedFromQuery);
  // Being one second off in either direction makes the guarded statement match no row, which
  // surfaces as NothingReturnedFromQuery.
  EXPECT_THROW(UnsubscribeSite(*connection_, ViewOf(kPatchesUrl), Named("UTF-8", "u"), ViewOf(SiteMasthead()),
                               stored + 1000000),
               NothingReturnedFromQuery);
  // Comparing both tables against the snapshot shows that the failed calls wrote nothing to either
  // one.
  EXPECT_EQ(NameMap(kPatchesUrl) + "/" + Sites(), before);
  // The stored time (to the second) and the zero time both match.
  Subscribe(8, "Patches", kPatchesUrl, stored, 3);
  // Mode 3 was applied because the time matched.
  EXPECT_EQ(Rows("subscriptionmode", "from sitenamemap where siteid = 8"), "3");
  // Zero bypasses the time comparison even though the row has a stored time.
  Subscribe(8, "Patches", kPatchesUrl, 0, 0);
  EXPECT_EQ(Rows("subscriptionmode", "from sitenamemap where siteid = 8"), "0");
}

// Unsubscribing sets isdeleted on the map row, blanks the subscribe action to an empty string and
// stores the decoded unsubscribe action. Only sites rows whose map row for that URL is now deleted
// are marked, so site 10 at another URL stays live.
TEST_F(SiteTableWritersTest, UnsubscribeMarksBothTablesDeleted) {
  Subscribe(9, "Patches", kPatchesUrl);
  Subscribe(10, "Other", "http://content.example.invalid/cgi-bin/gather.exe/Other");
  LogCapture log({"database"});
  UnsubscribeSite(*connection_, ViewOf(kPatchesUrl), Named("ISO-8859-1", "bye \xE9"), ViewOf(SiteMasthead()), 0);
  EXPECT_EQ(Rows("siteid, coalesce(subscribesmime, '~'), unsubscribesmime, isdeleted",
                 "from sitenamemap where siteurl = '" + kPatchesUrl + "'"),
            "9||bye \xC3\xA9|1");
  EXPECT_EQ(Rows("id, isdeleted", "from sites order by id"), "9|1;10|0");
  EXPECT_TRUE(log.Contains("database:{call site_unsubscribe( ?, ?, ?, ?, ? )}"));
  // The sites update finds its rows through sitenamemap rows with IsDeleted = 1, so it relies on
  // the map row being marked first.
  EXPECT_TRUE(log.Contains("database:update SITES set IsDeleted = 1 where ID IN ( SELECT SiteID FROM SITENAMEMAP "
                           "WHERE SiteURL = ? and IsDeleted = 1 )"));
  // An unknown URL changes nothing.
  EXPECT_THROW(UnsubscribeSite(*connection_, LiteralRange("http://nowhere.invalid/x"), Named("UTF-8", ""),
                               ViewOf(SiteMasthead()), 0),
               NothingReturnedFromQuery);
  // The failed call for an unknown URL left the sites rows as they were.
  EXPECT_EQ(Rows("id, isdeleted", "from sites order by id"), "9|1;10|0");
}

// At the repository URL, a name that differs only in letter case keeps the stored map names, while
// sites.name takes the passed spelling and its version comes from the stored suffix, 2.
TEST_F(SiteTableWritersTest, RepositorySiteIsRenamedOnlyForAnotherName) {
  server_.Execute("INSERT INTO sitenamemap (siteurl, sitename, undecoratedsitename, siteid, isdeleted) VALUES ('" +
                  kRepositoryUrl + "', 'Repo__2', 'Repo', 11, 0)");
  Subscribe(11, "REPO", kRepositoryUrl);
  EXPECT_EQ(Rows("sitename, undecoratedsitename", "from sitenamemap where siteid = 11"), "Repo__2|Repo");
  EXPECT_EQ(Rows("name, version", "from sites where id = 11"), "REPO|2");
  LogCapture log({"database"});
  // A genuinely different name renames the live row and resets the suffix to __0.
  Subscribe(11, "Depot", kRepositoryUrl);
  EXPECT_EQ(Rows("sitename, undecoratedsitename", "from sitenamemap where siteid = 11"), "Depot__0|Depot");
  EXPECT_TRUE(log.Contains("database:update SITENAMEMAP set UndecoratedSitename = ?, Sitename = ? where SiteID = ? and "
                           "IsDeleted = 0"));
  // Other sites are never renamed.
  server_.Execute("INSERT INTO sitenamemap (siteurl, sitename, undecoratedsitename, siteid, isdeleted) VALUES ('" +
                  kPatchesUrl + "', 'Old__0', 'Old', 12, 0)");
  // At any other URL, a new name leaves the existing row's names untouched.
  Subscribe(12, "New", kPatchesUrl);
  EXPECT_EQ(Rows("sitename, undecoratedsitename", "from sitenamemap where siteid = 12"), "Old__0|Old");
}

// A live and a deleted map row share the URL and siteid 13, which makes the two tables' writes
// report different row counts; the writer logs this on the debug channel and still commits.
TEST_F(SiteTableWritersTest, CountMismatchIsLoggedAndCommitted) {
  server_.Execute("INSERT INTO sitenamemap (siteurl, sitename, undecoratedsitename, siteid, isdeleted) VALUES "
                  "('" + kPatchesUrl + "', 'Patches__0', 'Patches', 13, 0), ('" + kPatchesUrl +
                  "', 'Patches__1', 'Patches', 13, 1)");
  LogCapture log({"debug"});
  Subscribe(13, "Patches", kPatchesUrl);
  EXPECT_TRUE(log.Contains("debug:Unexpected Mismatch: different number of lines affected in SITENAMEMAP and SITES"));
  EXPECT_EQ(Rows("id", "from sites"), "13");
}

// Each failure leaves no trace: a database error mid-transaction, a masthead that is refused, and
// an action that cannot be decoded.
TEST_F(SiteTableWritersTest, FailuresRollEverythingBack) {
  // A refused SITES row undoes the SITENAMEMAP row written before it.
  server_.Execute("ALTER TABLE sites ADD CONSTRAINT test_no_666 CHECK (id <> 666)");
  EXPECT_THROW(Subscribe(666, "Patches", kPatchesUrl), ODBCException);
  server_.Execute("ALTER TABLE sites DROP CONSTRAINT test_no_666");
  // Both tables are empty, so the earlier map write was rolled back together with the refused
  // sites write.
  EXPECT_EQ(NameMap(kPatchesUrl), "");
  EXPECT_EQ(Sites(), "");

  // A text that is no acceptable masthead is refused before any statement.
  LogCapture log({"database"});
  const std::string unsigned_ = "Content-Type: text/plain\r\n\r\nnot a masthead\r\n";
  EXPECT_ANY_THROW(SubscribeSite(*connection_, 14, LiteralRange("Patches"), ViewOf(kPatchesUrl), ViewOf(unsigned_), 0,
                                 Named("UTF-8", ""), Named("UTF-8", ""), TextRange(), 0));
  EXPECT_ANY_THROW(UpdateSite(*connection_, 14, LiteralRange("Patches"), ViewOf(kPatchesUrl), ViewOf(unsigned_)));
  // The log is empty, so the masthead is checked before any SQL is sent.
  EXPECT_TRUE(log.Lines().empty());
  // An action text its encoding cannot decode.
  EXPECT_THROW(SubscribeSite(*connection_, 15, LiteralRange("Patches"), ViewOf(kPatchesUrl), ViewOf(SiteMasthead()), 0,
                             Named("UTF-8", "bad \xFF"), Named("UTF-8", ""), TextRange(), 0),
               CharacterSetResult);
}

// The map row takes the new URL and masthead, and the sites tag is derived again from the new
// URL's last segment.
TEST_F(SiteTableWritersTest, UpdateSiteRefreshesUrlAndMasthead) {
  Subscribe(16, "Patches", kPatchesUrl);
  const std::string moved = "http://mirror.example.invalid/cgi-bin/gather.exe/Patches2";
  LogCapture log({"database"});
  UpdateSite(*connection_, 16, LiteralRange("Patches"), ViewOf(moved), ViewOf(SiteMasthead()));
  EXPECT_TRUE(log.Contains("database:{call site_update( ?, ?, ?, ?, ? )}"));
  EXPECT_EQ(Rows("siteurl, length(masthead)", "from sitenamemap where siteid = 16"), moved + "|" + Length());
  EXPECT_EQ(Rows("url, tag", "from sites where id = 16"), moved + "|Patches2");
}

TEST_F(SiteTableWritersTest, Db2StatementsAreSentWordForWord) {
  // A DB2 connection makes the writers build DB2 SQL; both calls throw ODBCException, so only the
  // logged text is compared.
  std::unique_ptr<DatabaseConnection> db2 = ConnectAsDb2();
  LogCapture log({"database"});
  // The stand-in server speaks no DB2: the statements fail, and the log shows what was sent.
  EXPECT_THROW(SubscribeSite(*db2, 17, LiteralRange("Patches"), ViewOf(kPatchesUrl), ViewOf(SiteMasthead()), 0,
                             Named("UTF-8", ""), Named("UTF-8", ""), TextRange(), 0),
               ODBCException);
  EXPECT_THROW(UnsubscribeSite(*db2, ViewOf(kPatchesUrl), Named("UTF-8", ""), ViewOf(SiteMasthead()), 0), ODBCException);
  // The DB2 merge strips microseconds from ModificationTime before comparing it with the passed
  // time, or accepts the zero time. On insert, the name becomes 'ActionSite' unchanged or the
  // undecorated name followed by '__0'.
  EXPECT_TRUE(log.Contains(
      "database:merge into sitenamemap as s using table (values (cast(? as integer),cast(? as varchar(256)),cast(? "
      "as VARCHAR(128)),cast(? as clob(2G)),cast(? as smallint),cast(? as clob(2G)),cast(? as clob(2G)),cast(? as "
      "blob(2G)), cast(? as timestamp), cast(? as timestamp))) v(p_SiteID,p_SiteURL,p_UndecoratedSitename,"
      "p_Masthead,p_SubscriptionMode,p_SubscribeSMIME,p_UnsubscribeSMIME,p_SubscriptionGroup,p_ModificationTime,"
      "p_ZeroTime) on s.SiteURL = v.p_SiteURL when matched and ( ( ModificationTime - MICROSECOND(ModificationTime) "
      "MICROSECONDS ) = v.p_ModificationTime or v.p_ModificationTime = v.p_ZeroTime) then update set (IsDeleted, "
      "IsUpgraded, ModificationTime, Masthead,SubscriptionMode,SubscribeSMIME,UnsubscribeSMIME, SubscriptionGroup, "
      "ManyVersion, OriginServerID, OriginSequence)=(0,0,GETUTCDATE(),v.p_Masthead,v.p_SubscriptionMode,"
      "v.p_SubscribeSMIME,v.p_UnsubscribeSMIME,v.p_SubscriptionGroup, fn_IncrementManyVersion( ManyVersion ),null,"
      "null) when not matched then insert(SiteID,SiteURL,Sitename,UndecoratedSitename,Masthead,ModificationTime,"
      "SubscriptionMode,SubscribeSMIME,UnsubscribeSMIME,SubscriptionGroup,IsDeleted,IsUpgraded,EULAAccepted,"
      "HasEULA,ManyVersion) values(v.p_SiteID,v.p_SiteURL,case when v.p_UndecoratedSitename = 'ActionSite' then "
      "'ActionSite' else v.p_UndecoratedSitename || '__0' end,v.p_UndecoratedSitename,v.p_Masthead,getutcdate(),"
      "v.p_SubscriptionMode,v.p_SubscribeSMIME,v.p_UnsubscribeSMIME,v.p_SubscriptionGroup,0,0,0,0,"
      "fn_IncrementManyVersion(x'00000000'))"));
  EXPECT_TRUE(log.Contains(
      "database:update SITENAMEMAP set IsDeleted        = 1,ModificationTime = GETUTCDATE(),SubscribeSMIME   = "
      "'',UnsubscribeSMIME = ?,Masthead         = ?,ManyVersion      = fn_IncrementManyVersion( ManyVersion "
      "),OriginServerID   = null,OriginSequence   = null where SiteURL = ? and ( ( ModificationTime - "
      "MICROSECOND(ModificationTime) MICROSECONDS ) = ? or ? = ? )"));
  // The failed DB2 calls left no map row behind.
  EXPECT_EQ(NameMap(kPatchesUrl), "");
}

}  // namespace
