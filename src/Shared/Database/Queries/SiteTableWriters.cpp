/*
 * Writes site subscriptions into SITENAMEMAP and SITES over ODBC. The connection's kind picks the
 * statements: SQL Server procedures, or DB2 merge and update statements. SubscribeSite and
 * UnsubscribeSite each open one transaction and change SITENAMEMAP first; if that step touched no
 * row they throw NothingReturnedFromQuery, and otherwise they go on to SITES and commit last.
 * Bound values are locals that outlive their statement, and a statement reused for a later query
 * has its cursor closed and its parameters reset before the next binding. Masthead checks and
 * UTF-8 conversion of the action texts happen before any statement runs.
 */
#include "Shared/Database/Queries/SiteTableWriters.h"

#include "Shared/Database/Interface/DatabaseConnection.h"
#include "Shared/Database/Interface/OdbcApi.h"
#include "Shared/Database/Interface/OdbcErrors.h"
#include "Shared/Database/Interface/OdbcStatement.h"
#include "Shared/Database/Interface/OdbcTransaction.h"
#include "foundation/DateTime.h"
#include "http/SiteUrl.h"
#include "platform/Logging.h"
#include "signing/Masthead.h"
#include "signing/MastheadPolicies.h"

namespace {

constexpr TextRange kSiteUpdateSql = LiteralRange("{call site_update( ?, ?, ?, ?, ? )}");
constexpr TextRange kSqlServerSubscribeSql = LiteralRange("{? = call site_subscribe( ?, ?, ?, ?, ?, ?, ?, ?, ?, ? )}");
// Ten parameters, in the order SubscribeSite binds them from 1. A row with the same SiteURL is
// revived only when its ModificationTime, cut to whole seconds, equals the ninth parameter, or
// when the ninth equals the tenth (the zero time). A matched row that fails this test is neither
// updated nor inserted, so the row count is 0. A new row gets Sitename as the name plus "__0",
// except "ActionSite", which keeps its name.
constexpr TextRange kDb2SubscribeSql = LiteralRange(
    "merge into sitenamemap as s using table (values (cast(? as integer),cast(? as varchar(256)),cast(? as "
    "VARCHAR(128)),cast(? as clob(2G)),cast(? as smallint),cast(? as clob(2G)),cast(? as clob(2G)),cast(? as "
    "blob(2G)), cast(? as timestamp), cast(? as timestamp))) "
    "v(p_SiteID,p_SiteURL,p_UndecoratedSitename,p_Masthead,p_SubscriptionMode,p_SubscribeSMIME,p_UnsubscribeSMIME,"
    "p_SubscriptionGroup,p_ModificationTime,p_ZeroTime) on s.SiteURL = v.p_SiteURL when matched and ( ( "
    "ModificationTime - MICROSECOND(ModificationTime) MICROSECONDS ) = v.p_ModificationTime or "
    "v.p_ModificationTime = v.p_ZeroTime) then update set (IsDeleted, IsUpgraded, ModificationTime, "
    "Masthead,SubscriptionMode,SubscribeSMIME,UnsubscribeSMIME, SubscriptionGroup, ManyVersion, OriginServerID, "
    "OriginSequence)=(0,0,GETUTCDATE(),v.p_Masthead,v.p_SubscriptionMode,v.p_SubscribeSMIME,v.p_UnsubscribeSMIME,"
    "v.p_SubscriptionGroup, fn_IncrementManyVersion( ManyVersion ),null,null) when not matched then "
    "insert(SiteID,SiteURL,Sitename,UndecoratedSitename,Masthead,ModificationTime,SubscriptionMode,SubscribeSMIME,"
    "UnsubscribeSMIME,SubscriptionGroup,IsDeleted,IsUpgraded,EULAAccepted,HasEULA,ManyVersion) "
    "values(v.p_SiteID,v.p_SiteURL,case when v.p_UndecoratedSitename = 'ActionSite' then 'ActionSite' else "
    "v.p_UndecoratedSitename || '__0' end,v.p_UndecoratedSitename,v.p_Masthead,getutcdate(),v.p_SubscriptionMode,"
    "v.p_SubscribeSMIME,v.p_UnsubscribeSMIME,v.p_SubscriptionGroup,0,0,0,0,fn_IncrementManyVersion(x'00000000'))");
// SubscribeSite writes whatever fn_GetVersionFromSitename derives from the stored Sitename into
// SITES.Version.
constexpr TextRange kVersionOfStoredNameSql =
    LiteralRange("SELECT dbo.fn_GetVersionFromSitename(Sitename) FROM SITENAMEMAP WHERE SiteID = ?");
constexpr TextRange kStoredUndecoratedNameSql =
    LiteralRange("select UndecoratedSitename from SITENAMEMAP where SiteID = ? and IsDeleted = 0");
constexpr TextRange kRenameSql =
    LiteralRange("update SITENAMEMAP set UndecoratedSitename = ?, Sitename = ? where SiteID = ? and IsDeleted = 0");
// Eleven parameters: ID, Type, Name, IsDeleted, OpsiteUserID, IsGloballyReadable, Description,
// URL, Tag, Version, SignedData. For an existing ID every column but IsGloballyReadable is
// overwritten; that one is set only on insert.
constexpr TextRange kDb2SitesSql = LiteralRange(
    "merge into SITES as s using table (values ( cast(? as bigint), cast(? as smallint), cast(? as varchar(1024)), "
    "cast(? as smallint), cast(? as integer), cast(? as smallint), cast(? as clob(2G)), cast(? as varchar(1024)), "
    "cast(? as varchar(1024)), cast(? as integer), cast(? as clob(2G) ) ) ) v(p_ID, p_Type, p_Name, p_IsDeleted, "
    "p_OpsiteUserID, p_IsGloballyReadable, p_Description, p_URL, p_Tag, p_Version, p_SignedData) on s.ID = v.p_ID "
    "when matched then update set (Type, Name, IsDeleted, OpsiteUserID, Description, URL, Tag, Version, "
    "SignedData)=(p_Type, p_Name, p_IsDeleted, p_OpsiteUserID, p_Description, p_URL, p_Tag, p_Version, "
    "p_SignedData) when not matched then insert (     ID,     Type,     Name,     IsDeleted,     OpsiteUserID,     "
    "IsGloballyReadable,     Description,     URL,     Tag,     Version, SignedData ) values ( v.p_ID, v.p_Type, "
    "v.p_Name, v.p_IsDeleted, v.p_OpsiteUserID, v.p_IsGloballyReadable, v.p_Description, v.p_URL, v.p_Tag, "
    "v.p_Version, v.p_SignedData );");
constexpr TextRange kSqlServerSitesSql = LiteralRange(
    "merge into SITES as s using (values(?,?,?,?,?,?,?,?,?,?,?)) as "
    "v(id,type,name,isdeleted,opsiteuserid,isgloballyreadable,description,url,tag,version,signeddata) on s.ID = "
    "v.id when matched then update set Type=v.type,           Name=v.name,           IsDeleted=v.isdeleted,      "
    "     OpsiteUserID=v.opsiteuserid,           Description=v.description,           URL=v.url,           "
    "Tag=v.tag,           Version=v.version,           SignedData=v.signeddata when not matched then insert "
    "(ID,Type,Name,IsDeleted,OpsiteUserID,IsGloballyReadable,Description,URL,Tag,Version,SignedData) values "
    "(v.id,v.type,v.name,v.isdeleted,v.opsiteuserid,v.isgloballyreadable,v.description,v.url,v.tag,v.version,"
    "v.signeddata);");
constexpr TextRange kMismatchMessage =
    LiteralRange("Unexpected Mismatch: different number of lines affected in SITENAMEMAP and SITES");
constexpr TextRange kSqlServerUnsubscribeSql = LiteralRange("{call site_unsubscribe( ?, ?, ?, ?, ? )}");
// Six parameters: UnsubscribeSMIME, Masthead, SiteURL, the time compared with the stored one, then
// two times compared with each other. UnsubscribeSite passes modified, modified, zero, so a zero
// modification time makes the last test true for any stored time.
constexpr TextRange kDb2UnsubscribeSql = LiteralRange(
    "update SITENAMEMAP set IsDeleted        = 1,ModificationTime = GETUTCDATE(),SubscribeSMIME   = "
    "'',UnsubscribeSMIME = ?,Masthead         = ?,ManyVersion      = fn_IncrementManyVersion( ManyVersion "
    "),OriginServerID   = null,OriginSequence   = null where SiteURL = ? and ( ( ModificationTime - "
    "MICROSECOND(ModificationTime) MICROSECONDS ) = ? or ? = ? )");
// Acts only on SITENAMEMAP rows of this URL that are already flagged deleted, so it has to run
// after the unsubscribe statement in the same transaction.
constexpr TextRange kDeleteSitesSql = LiteralRange(
    "update SITES set IsDeleted = 1 where ID IN ( SELECT SiteID FROM SITENAMEMAP WHERE SiteURL = ? and IsDeleted = "
    "1 )");

// Sites of these kinds may be subscribed: enterprise, action (both kinds) and consumer sites.
constexpr int kSubscribableMastheadTypes = MastheadTypes::kEnterprise | MastheadTypes::kAction |
                                           MastheadTypes::kActionAlternate | MastheadTypes::kConsumer;

// ASCII case-insensitive, so "actionsite" and "ACTIONSITE" both count.
bool IsActionSite(TextRange siteName) { return EqualsIgnoreCaseAscii(siteName, LiteralRange("ActionSite")); }

// "actionsite" for the action site, else the site-name part of the URL (empty when it has none).
AutoUString<UTF8> SiteTag(TextRange siteName, TextRange siteURL) {
  if (IsActionSite(siteName)) return AutoUString<UTF8>(ActionSiteName());
  return AutoUString<UTF8>(SiteUrl(siteURL).SiteName());
}

// Only the throw matters here: the parsed masthead is dropped, and the check passes exactly when
// Read accepts the text for one of the subscribable types.
void CheckSubscribableMasthead(TextRange masthead) {
  Masthead parsed;
  parsed.Read(masthead, kSubscribableMastheadTypes);
}

// Each binding helper hands the driver a pointer to the caller's variable, which the driver reads
// at execution. The variable must stay alive until ExecDirect, and its value at that moment is
// what is sent.
void BindInteger(OdbcStatement& statement, std::uint16_t number, std::int32_t& value) {
  statement.Check(SQLBindParameter(statement.Handle(), number, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &value,
                                   0, nullptr));
}

void BindTinyInteger(OdbcStatement& statement, std::uint16_t number, std::uint8_t& value) {
  statement.Check(SQLBindParameter(statement.Handle(), number, SQL_PARAM_INPUT, SQL_C_UTINYINT, SQL_TINYINT, 0, 0,
                                   &value, 0, nullptr));
}

void BindTimestamp(OdbcStatement& statement, std::uint16_t number, SQL_TIMESTAMP_STRUCT& value) {
  statement.Check(SQLBindParameter(statement.Handle(), number, SQL_PARAM_INPUT, SQL_C_TIMESTAMP, SQL_TIMESTAMP, 19, 3,
                                   &value, sizeof value, nullptr));
}

// `length` serves as both the buffer length and the length indicator, so it must outlive the
// execution as well. An empty range is given a literal as its buffer, so no pointer is taken from
// an empty range.
void BindBytes(OdbcStatement& statement, std::uint16_t number, TextRange bytes, OdbcLength& length) {
  length = static_cast<OdbcLength>(bytes.size());
  // The driver only reads the buffer of an input parameter.
  void* buffer = const_cast<char*>(bytes.empty() ? "" : bytes.begin());
  statement.Check(SQLBindParameter(statement.Handle(), number, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY,
                                   static_cast<SQLULEN>(bytes.size()), 0, buffer, length, &length));
}

// The modification time and the zero time go through this same conversion, so an argument of 0
// yields exactly the zero timestamp that the statements compare against.
SQL_TIMESTAMP_STRUCT TimestampOf(std::int64_t microseconds) {
  SQL_TIMESTAMP_STRUCT timestamp{};
  DateTimeToTimestamp(DateTime(microseconds, TimeZoneOffset()), timestamp);
  return timestamp;
}

}  // namespace

AutoUString<UTF8> NamedTextToUtf8(const AutoUString<IANANamedTextEncoding>& text) {
  ICUConverter converter(text.Encoding().Range(), kInvalidCharacterStop, true);
  if (text.empty() || converter.IsUtf8()) return AutoUString<UTF8>(text.Range_());
  AutoUString<UTF8> out;
  const CharacterSetResult result = converter.ToUtf8(text.Encoded(), out);
  if (!result.IsSuccess()) throw result;
  return out;
}

// One site_update call with five parameters (ID, URL, name, masthead, tag). It opens no
// transaction of its own and does not check the row count.
void UpdateSite(DatabaseConnection& connection, std::int32_t siteID, TextRange siteName, TextRange siteURL,
                TextRange masthead) {
  CheckSubscribableMasthead(masthead);
  std::int32_t id = siteID;
  SQLBindCharParameter<256> url;
  SQLBindCharParameter<128> name;
  LongTextParameter mastheadText;
  SQLBindCharParameter<1024> tag;
  const AutoUString<UTF8> tagText = SiteTag(siteName, siteURL);
  OdbcStatement statement(connection);
  BindInteger(statement, 1, id);
  url.Bind(statement, 2, siteURL, false);
  name.Bind(statement, 3, siteName, false);
  mastheadText.Bind(statement, 4, masthead);
  tag.Bind(statement, 5, tagText.Range_(), true);
  statement.ExecDirect(kSiteUpdateSql);
}

void SubscribeSite(DatabaseConnection& connection, std::int32_t siteID, TextRange undecoratedSiteName,
                   TextRange siteURL, TextRange masthead, std::uint8_t subscriptionMode,
                   const AutoUString<IANANamedTextEncoding>& subscribeAction,
                   const AutoUString<IANANamedTextEncoding>& unsubscribeAction, TextRange subscriptionGroup,
                   std::int64_t modificationTime) {
  CheckSubscribableMasthead(masthead);
  // Converted before the transaction starts, so an action text that cannot become UTF-8 throws
  // before anything is written.
  const AutoUString<UTF8> subscribeText = NamedTextToUtf8(subscribeAction);
  const AutoUString<UTF8> unsubscribeText = NamedTextToUtf8(unsubscribeAction);
  const bool db2 = connection.Kind() == DatabaseKind::DB2;
  const bool actionSite = IsActionSite(undecoratedSiteName);
  const AutoUString<UTF8> tagText = SiteTag(undecoratedSiteName, siteURL);

  // Everything bound lives until the statement is gone.
  std::int32_t returned = 0;
  OdbcLength returnedIndicator = 0;
  std::int32_t id = siteID;
  std::uint8_t mode = subscriptionMode;
  SQLBindCharParameter<256> url;
  SQLBindCharParameter<128> name;
  LongTextParameter mastheadText;
  LongTextParameter subscribeParameter;
  LongTextParameter unsubscribeParameter;
  OdbcLength groupLength = 0;
  SQL_TIMESTAMP_STRUCT modified{};
  SQL_TIMESTAMP_STRUCT zero{};
  std::int32_t version = 0;
  OdbcLength versionIndicator = 0;
  // SITES.ID is bigint, so the ID is widened for that merge.
  std::int64_t sitesID = siteID;
  // Sent as both Type and IsGloballyReadable: 1 for the action site, 0 for any other.
  std::uint8_t siteType = actionSite ? 1 : 0;
  std::uint8_t isDeleted = 0;
  std::int32_t noUser = 0;
  // Binding this indicator sends OpsiteUserID as NULL; the value of noUser itself is not used.
  OdbcLength nullIndicator = SQL_NULL_DATA;
  SQLBindCharParameter<1024> sitesName;
  NullTextParameter description;
  SQLBindCharParameter<1024> sitesURL;
  SQLBindCharParameter<1024> tag;
  NullTextParameter signedData;

  // One transaction covers the SITENAMEMAP write, the version read, the optional rename and the
  // SITES merge. Any throw before the last line skips Commit.
  OdbcTransaction transaction(connection);
  OdbcStatement statement(connection);
  modified = TimestampOf(modificationTime);
  zero = TimestampOf(0);

  // The SQL Server call returns the procedure's value through parameter 1, so its ten inputs start
  // at 2; on DB2 they start at 1. For example, the masthead is parameter 4 on DB2 and 5 on SQL
  // Server.
  const std::uint16_t first = db2 ? 1 : 2;
  if (!db2) {
    statement.Check(SQLBindParameter(statement.Handle(), 1, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                     &returned, sizeof returned, &returnedIndicator));
  }
  BindInteger(statement, first, id);
  url.Bind(statement, first + 1, siteURL, false);
  name.Bind(statement, first + 2, undecoratedSiteName, false);
  mastheadText.Bind(statement, first + 3, masthead);
  BindTinyInteger(statement, first + 4, mode);
  subscribeParameter.Bind(statement, first + 5, subscribeText.Range_());
  unsubscribeParameter.Bind(statement, first + 6, unsubscribeText.Range_());
  BindBytes(statement, first + 7, subscriptionGroup, groupLength);
  BindTimestamp(statement, first + 8, modified);
  BindTimestamp(statement, first + 9, zero);
  // `changed` is DB2's merge row count, or on SQL Server the procedure's return value, with NULL
  // read as 0. On DB2, zero means a row of this URL exists whose time did not match. Zero stops
  // everything after it, including the SITES merge.
  std::int64_t changed = 0;
  if (db2) {
    statement.ExecDirect(kDb2SubscribeSql);
    changed = statement.RowCount();
  } else {
    statement.ExecDirect(kSqlServerSubscribeSql);
    changed = returnedIndicator == SQL_NULL_DATA ? 0 : returned;
  }
  if (changed == 0) throw NothingReturnedFromQuery();

  // The statement is reused. Closing the cursor and resetting the parameters drops the ten or
  // eleven bindings of the first step, which would otherwise linger beside the single parameter
  // the version query needs.
  statement.CloseCursor();
  statement.ResetParameters();
  statement.Check(SQLBindCol(statement.Handle(), 1, SQL_C_SLONG, &version, sizeof version, &versionIndicator));
  BindInteger(statement, 1, id);
  statement.ExecDirect(kVersionOfStoredNameSql);
  // No row, or a NULL result, gives version 0. The column is then unbound, so later executions no
  // longer write into `version`.
  if (!statement.Fetch() || versionIndicator == SQL_NULL_DATA) version = 0;
  statement.CloseCursor();
  statement.UnbindColumns();
  statement.ResetParameters();

  // Repository sites only. When the stored undecorated name differs from the given one beyond
  // ASCII case, both names are rewritten. For example, stored "Patches" with given "patches"
  // leaves the row alone, while given "Updates" sets UndecoratedSitename to "Updates" and Sitename
  // to "Updates__0". A missing or deleted row changes nothing.
  if (SiteUrl(siteURL).IsRepositorySite()) {
    WideColumn<128> stored;
    SQLBindCharParameter<128> newName;
    AutoUString<UTF8> decorated(undecoratedSiteName);
    decorated.Append(LiteralRange("__0"));
    SQLBindCharParameter<128> newDecorated;
    OdbcStatement rename(connection);
    BindInteger(rename, 1, id);
    stored.Bind(rename, 1);
    rename.ExecDirect(kStoredUndecoratedNameSql);
    // The cursor, column and parameters are cleared before rebinding, because parameter 1 becomes
    // the new name and the ID moves to 3.
    if (rename.Fetch() && !EqualsIgnoreCaseAscii(stored.Text().Range_(), undecoratedSiteName)) {
      rename.CloseCursor();
      rename.UnbindColumns();
      rename.ResetParameters();
      newName.Bind(rename, 1, undecoratedSiteName, false);
      newDecorated.Bind(rename, 2, decorated.Range_(), false);
      BindInteger(rename, 3, id);
      rename.ExecDirect(kRenameSql);
    }
  }

  statement.Check(SQLBindParameter(statement.Handle(), 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &sitesID,
                                   0, nullptr));
  BindTinyInteger(statement, 2, siteType);
  sitesName.Bind(statement, 3, undecoratedSiteName, false);
  BindTinyInteger(statement, 4, isDeleted);
  statement.Check(SQLBindParameter(statement.Handle(), 5, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &noUser, 0,
                                   &nullIndicator));
  BindTinyInteger(statement, 6, siteType);
  description.Bind(statement, 7);
  sitesURL.Bind(statement, 8, siteURL, false);
  tag.Bind(statement, 9, tagText.Range_(), true);
  BindInteger(statement, 10, version);
  signedData.Bind(statement, 11);
  statement.ExecDirect(db2 ? kDb2SitesSql : kSqlServerSitesSql);
  // Not an error: the procedure may touch more or fewer rows than the one SITES row.
  if (statement.RowCount() != changed && IsLogLevelEnabled(LiteralRange("debug"))) {
    LogStatement(LiteralRange("debug")) << kMismatchMessage;
  }
  transaction.Commit();
}

void UnsubscribeSite(DatabaseConnection& connection, TextRange siteURL,
                     const AutoUString<IANANamedTextEncoding>& unsubscribeAction, TextRange masthead,
                     std::int64_t modificationTime) {
  const AutoUString<UTF8> unsubscribeText = NamedTextToUtf8(unsubscribeAction);
  SQLBindCharParameter<256> url;
  LongTextParameter unsubscribeParameter;
  LongTextParameter mastheadText;
  SQL_TIMESTAMP_STRUCT modified{};
  SQL_TIMESTAMP_STRUCT zero{};
  SQLBindCharParameter<1024> sitesURL;

  OdbcTransaction transaction(connection);
  OdbcStatement statement(connection);
  modified = TimestampOf(modificationTime);
  zero = TimestampOf(0);
  // The two kinds order their parameters differently. On DB2 the modification time is bound twice:
  // once against the stored time and once against the zero time.
  if (connection.Kind() == DatabaseKind::DB2) {
    unsubscribeParameter.Bind(statement, 1, unsubscribeText.Range_());
    mastheadText.Bind(statement, 2, masthead);
    url.Bind(statement, 3, siteURL, false);
    BindTimestamp(statement, 4, modified);
    BindTimestamp(statement, 5, modified);
    BindTimestamp(statement, 6, zero);
    statement.ExecDirect(kDb2UnsubscribeSql);
  } else {
    url.Bind(statement, 1, siteURL, false);
    unsubscribeParameter.Bind(statement, 2, unsubscribeText.Range_());
    mastheadText.Bind(statement, 3, masthead);
    BindTimestamp(statement, 4, modified);
    BindTimestamp(statement, 5, zero);
    statement.ExecDirect(kSqlServerUnsubscribeSql);
  }
  // A zero row count means the SITENAMEMAP step touched no row, for example a non-zero time that
  // differs from the stored one; it throws before SITES is touched.
  if (statement.RowCount() == 0) throw NothingReturnedFromQuery();

  // The earlier five or six bindings are cleared before the single URL parameter of the SITES
  // update.
  statement.CloseCursor();
  statement.ResetParameters();
  sitesURL.Bind(statement, 1, siteURL, false);
  statement.ExecDirect(kDeleteSitesSql);
  transaction.Commit();
}
