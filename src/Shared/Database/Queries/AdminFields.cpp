/*
 * Reads and writes the ADMINFIELDS table one field per statement, naming fields either by text or
 * by number through two fixed name tables. Every by-number call maps the number with
 * AdminFieldName and then defers to its by-name form. Single-field reads go through
 * ReadAdminFieldRow, which binds the name, fetches one row and, when asked, hands signed fields to
 * the signing checks. ReadExisting turns a missing row into NoSuchAdminFieldException. The bulk
 * read keeps one SignedAdminFieldCheck for the whole pass, ReadServerSettings narrows its result
 * to the "Z:" names, and writes pick their SQL by the connection's database kind.
 */
#include "Shared/Database/Queries/AdminFields.h"

#include <array>
#include <string_view>

#include "Shared/Database/Interface/DatabaseConnection.h"
#include "Shared/Database/Interface/OdbcStatement.h"
#include "Shared/Database/Queries/SignedAdminFields.h"
#include "foundation/Format.h"
#include "signing/Masthead.h"

namespace {

// Only rows not marked deleted. The name is the single parameter, bound as parameter 1 by
// ReadAdminFieldRow.
constexpr TextRange kLiveRowSql =
    LiteralRange("select FieldContents from ADMINFIELDS where FieldName = ? and IsDeleted = 0");
// The same lookup without the IsDeleted filter, so a field marked deleted is still found.
constexpr TextRange kAnyRowSql = LiteralRange("select FieldContents from ADMINFIELDS where FieldName = ?");
// Reads column 1 into a bound wide buffer and column 2 as text; ReadAllAdminFields depends on this
// column order.
constexpr TextRange kAllLiveRowsSql =
    LiteralRange("select FieldName, FieldContents from ADMINFIELDS where IsDeleted = 0");
// The SQL Server form passes name and contents, in that order, to the stored procedure.
constexpr TextRange kWriteSqlServer = LiteralRange("{call update_adminfields( ?, ? ) }");
// On a matching name the merge rewrites the row, clears OriginServerID and OriginSequence, sets
// IsDeleted to 0 and advances ManyVersion through dbo.fn_IncrementManyVersion. Without a match it
// inserts a live row whose ManyVersion comes from the same function. The varchar(32) cast matches
// kFieldNameCharacters.
constexpr TextRange kWriteDb2 = LiteralRange(
    "merge into adminfields as a using table (values (cast(? as varchar(32)),cast(? as clob(2G)))) "
    "v(p_FieldName,p_FieldContents) on a.FieldName=v.p_FieldName when matched then update set (FieldName, "
    "FieldContents, ManyVersion,OriginServerID,OriginSequence,IsDeleted)=(v.p_FieldName,v.p_FieldContents,"
    "dbo.fn_IncrementManyVersion( ManyVersion ),NULL,NULL,0) when not matched then insert(FieldName,FieldContents,"
    "ManyVersion,IsDeleted) values(v.p_FieldName,v.p_FieldContents,dbo.fn_IncrementManyVersion( x'00000000' ),0) ");

// Width of the FieldName column, used for both the bound name parameter and the bound result
// column.
constexpr std::size_t kFieldNameCharacters = 32;
// AdminFieldName puts this prefix in front of a server-setting name, and ReadServerSettings strips
// it off again.
constexpr TextRange kServerSettingPrefix = LiteralRange("Z:");
// Both masthead kinds of an action site.
constexpr int kActionSiteMastheadTypes = 6;
// Index 0 of kAdminFieldNames, that is "Masthead".
constexpr std::int32_t kMastheadFieldNumber = 0;

// Admin fields proper: 0 to 71, then 125, which lies inside the server-setting numbers.
constexpr std::array<std::string_view, 72> kAdminFieldNames = {
    "Masthead", "SiteCertificate", "PendingSiteCertificates", "PendingEncryptionCertificate",
    "EncryptionCertificate", "MaxMastheadSerialNumber", "MinimumRefreshSeconds", "DefaultTovrelVisibility",
    "ReimportExternalTovrels", "TVFCharacterSet", "ReportCharacterSet", "DBVersionSinceLastUpgrade",
    "PreviousUpgradeNotCompleted", "DeleteInactiveComputers", "InactiveComputerDeletionDays",
    "PurgeInactiveComputers", "InactiveComputerPurgeDays", "ComputerRemoverBatchSize", "ComputerRemoverDelComputers",
    "ComputerRemoverDelCompDays", "ComputerRemoverRemDelUploads", "ComputerRemoverRemUploadFiles",
    "ComputerRemoverAgentType", "DeleteDuplicatedComputers", "DeleteDuplicatedProperty", "ComputerRemoverIsScheduled",
    "ComputerRemoverRunInterval", "ComputerRemoverTimeoutMinutes", "AuditTrailCleanOldContent",
    "AuditTrailCleanOldActions", "AuditTrailCleanRelaydatFile", "AuditTrailCleanDeletedCerts",
    "AuditTrailCleanDeletedContent", "AuditTrailCleanDeletedActions", "AuditTrailCleanOrphanedSubacts",
    "AuditTrailCleanHiddenActions", "AuditTrailCleanDeletionDays", "AuditTrailCleanDeletedMailbox",
    "AuditTrailCleanDeleteAuditLogs", "AuditTrailCleanDeleteOldUploads", "AuditTrailSynchConsoles",
    "AuditTrailOldDataDate", "AuditTrailCleanerTimeoutMinutes", "AuditTrailBatchSize", "AuditTrailIsScheduled",
    "AuditTrailRunInterval", "AuditTrailDbDeadlockPriority", "PropertyIDMapperDoCreateTable",
    "PropertyIDMapperDoRemoveTable", "PropertyIDMapperDoLookup", "PropertyIDMapperLookupProperty",
    "PropertyIDMapperIsScheduled", "PropertyIDMapperRunInterval", "PopulateNextActions", "PopulateNextCustomAnalyses",
    "PopulateNextCustomBaselines", "PopulateNextCustomTovrels", "PopulateNextProperties",
    "PopulateNextAnalysisActivations", "PopulateNextGroups", "PopulateNextSites", "PopulateNextComputerSites",
    "DeplMetricsCollectorLastRun", "DeplMetricsLastUpload", "HideFromFieldFromMasthead", "DisableLocalOperators",
    "CustomRootCertificate", "CustomRootCertLegacy", "PendingEncryptionKey", "EncryptionKey", "TokenHMACKey",
    "UserRolesForceRefresh"};
// Checked before the server-setting range, so 125 never reaches the empty entry at index 53 of
// kServerSettingNames.
constexpr std::int32_t kPopulateNextDynamicGroupsNumber = 125;
constexpr std::string_view kPopulateNextDynamicGroups = "PopulateNextDynamicGroups";

// Server settings 72 to 129; the entry of 125 is empty, that number being an admin field.
constexpr std::int32_t kFirstServerSettingNumber = 72;
// There are 58 entries, so the last number is 72 + 57 = 129, which gives
// "repositorySiteBranchMaxLength".
constexpr std::array<std::string_view, 58> kServerSettingNames = {
    "passwordComplexityDescription", "passwordComplexityRegex", "defaultHiddenTovrelSiteIDs",
    "masterDatabaseServerID", "allowOfferCreation", "use701ActionSiteFileNames", "loginTimeoutSeconds",
    "precreatedMastheadUserCount", "useFourEyesAuthentication", "passwordsRemembered", "maximumPasswordAgeDays",
    "minimumPasswordAgeDays", "minimumPasswordLength", "enforcePasswordComplexity", "accountLockoutThreshold",
    "accountLockoutDurationSeconds", "minimumConsoleRequirements", "disableNmoManualGroups", "disableNMOComments",
    "disableNmoSiteManagementDialog", "disableGlobalRelayVisibility", "disableNmoRelaySelModeChanges",
    "disableDebugDialog", "disableComputerNameTargeting", "disableNmoCustomSiteSubscribe", "targetBySpecificListLimit",
    "targetBySpecificListWarning", "targetByListSizeLimit", "includeSFIDsInBaselineActions", "minValidCacheSequence",
    "showSingleActionPrePostTabs", "propertyNamespaceDelimiter", "disableRunningMessageTextLimit",
    "requireConfirmAction", "gtsConfirmAction", "enableWakeOnLAN", "enableWakeDeepSleep", "disableNmoDynamicTargeting",
    "loginWarningBanner", "timeoutLockMinutes", "timeoutLogoutMinutes", "bypassMastheadCheckForES", "queryHoursToLive",
    "queryResultsHoursToLive", "queryPurgeBatchSize", "automaticBackupLocation", "clientIdentityMatch",
    "allowScriptAccess", "disableAnalysisSummaryView", "defaultOperatorRolePermissions", "qxuiPermissionSizeLimit",
    "enableRESTAPIOperatorID", "allowUnsafeLegacyRenegotiation", "", "blockIncomingMCPRequests",
    "repositorySiteNameMaxLength", "repositorySiteURLMaxLength", "repositorySiteBranchMaxLength"};

// Throws NoSuchAdminFieldException with the requested name when no row matches. Otherwise it moves
// the row's contents out, verified when `verify` is set.
AutoUString<UTF8> ReadExisting(DatabaseConnection& connection, TextRange name, TextRange sql, bool verify) {
  NullOr<AutoUString<UTF8>> contents = ReadAdminFieldRow(connection, name, sql, verify);
  if (!contents) throw NoSuchAdminFieldException(name);
  return std::move(contents.Value());
}

// Builds a new Masthead from the stored text, read as the action-site masthead kinds. This helper
// adds no check of its own that the text parsed.
std::unique_ptr<Masthead> MastheadOf(TextRange text) {
  auto masthead = std::make_unique<Masthead>();
  masthead->Read(text, kActionSiteMastheadTypes);
  return masthead;
}

}  // namespace

// Puts the requested field name into the message text.
NoSuchAdminFieldException::NoSuchAdminFieldException(TextRange name)
    : ExceptionPL(Format1("The requested AdminField ({name}) does not exist in the database.", name)) {}

// Tests three cases in order. For example, 5 gives "MaxMastheadSerialNumber", 125 gives
// "PopulateNextDynamicGroups" and 72 gives "Z:passwordComplexityDescription". Any number below 0,
// or from 130 up, falls through to an empty result.
AutoUString<UTF8> AdminFieldName(std::int32_t number) {
  if (number >= 0 && static_cast<std::size_t>(number) < kAdminFieldNames.size())
    return AutoUString<UTF8>(ViewRange(kAdminFieldNames[static_cast<std::size_t>(number)]));
  if (number == kPopulateNextDynamicGroupsNumber) return AutoUString<UTF8>(ViewRange(kPopulateNextDynamicGroups));
  // Subtracting in 64 bits keeps a number near the int32 minimum from overflowing, and any
  // negative result fails the range test below.
  const std::int64_t index = static_cast<std::int64_t>(number) - kFirstServerSettingNumber;
  if (index >= 0 && static_cast<std::size_t>(index) < kServerSettingNames.size()) {
    AutoUString<UTF8> name(kServerSettingPrefix);
    name.Append(ViewRange(kServerSettingNames[static_cast<std::size_t>(index)]));
    return name;
  }
  return AutoUString<UTF8>();
}

// Reads at most one row, so a second row of the same name is ignored. When `verify` is set and the
// name is a signed field, the stored text is replaced by what VerifySignedAdminField returns.
NullOr<AutoUString<UTF8>> ReadAdminFieldRow(DatabaseConnection& connection, TextRange name, TextRange sql,
                                            bool verify) {
  // Declared before the statement, so the bound buffer is destroyed after the statement and
  // outlives every use of the binding.
  SQLBindCharParameter<kFieldNameCharacters> nameParameter;
  OdbcStatement statement(connection);
  // Binds the name before ExecDirect, because the SQL text carries a single "?" for it.
  nameParameter.Bind(statement, 1, name, false);
  statement.ExecDirect(sql);
  // No row gives null rather than an exception, which lets FindAdminField report a missing field
  // quietly.
  if (!statement.Fetch()) return NullOr<AutoUString<UTF8>>();
  AutoUString<UTF8> contents = statement.GetText(1);
  if (verify && IsSignedAdminField(name)) contents = VerifySignedAdminField(connection, name, contents.Range_());
  return NullOr<AutoUString<UTF8>>(std::move(contents));
}

// Uses the live-rows query, so a field marked deleted counts as missing and raises
// NoSuchAdminFieldException.
AutoUString<UTF8> ReadAdminField(DatabaseConnection& connection, TextRange name, bool verify) {
  return ReadExisting(connection, name, kLiveRowSql, verify);
}

// Takes the name from AdminFieldName. A number outside the known ranges produces the empty name.
AutoUString<UTF8> ReadAdminFieldByNumber(DatabaseConnection& connection, std::int32_t number, bool verify) {
  return ReadAdminField(connection, AdminFieldName(number).Range_(), verify);
}

// Always passes true for verify, so a signed field is checked even when its row is marked deleted.
AutoUString<UTF8> ReadAdminFieldIncludingDeleted(DatabaseConnection& connection, TextRange name) {
  return ReadExisting(connection, name, kAnyRowSql, true);
}

AutoUString<UTF8> ReadAdminFieldIncludingDeletedByNumber(DatabaseConnection& connection, std::int32_t number) {
  return ReadAdminFieldIncludingDeleted(connection, AdminFieldName(number).Range_());
}

// Same query as ReadAdminField, but a missing row gives null instead of an exception.
NullOr<AutoUString<UTF8>> FindAdminField(DatabaseConnection& connection, TextRange name, bool verify) {
  return ReadAdminFieldRow(connection, name, kLiveRowSql, verify);
}

NullOr<AutoUString<UTF8>> FindAdminFieldByNumber(DatabaseConnection& connection, std::int32_t number, bool verify) {
  return FindAdminField(connection, AdminFieldName(number).Range_(), verify);
}

// Each row is checked through the single SignedAdminFieldCheck built at the start, instead of one
// check per field read.
AdminFieldMap ReadAllAdminFields(DatabaseConnection& connection) {
  // Constructed once on the caller's connection before the statement, and used for every signed
  // row in the loop.
  SignedAdminFieldCheck signedFields(connection);
  AdminFieldMap fields;
  // One unit beyond the column's 32 characters for the terminator.
  WideColumn<kFieldNameCharacters> name;
  OdbcStatement statement(connection);
  // Only the name column is bound, while contents come through GetText after each fetch.
  name.Bind(statement, 1);
  statement.ExecDirect(kAllLiveRowsSql);
  while (statement.Fetch()) {
    AutoUString<UTF8> contents = statement.GetText(2);
    AutoUString<UTF8> fieldName = name.Text();
    // Only names that IsSignedAdminField accepts go through the check. Every other row is stored
    // as read.
    if (IsSignedAdminField(fieldName.Range_())) {
      NullOr<AutoUString<UTF8>> checked = signedFields.Contents(fieldName.Range_(), contents.Range_());
      // A signed field that fails its check is left out: its stored text cannot be trusted.
      if (checked.IsNull()) {
        // Also removes an earlier row of the same name that passed its check, so a failing later
        // row leaves that name out of the map entirely.
        fields.erase(fieldName);
        continue;
      }
      contents = std::move(checked.Value());
    }
    // Assignment through operator[] lets a later row of the same name overwrite an earlier one.
    fields[std::move(fieldName)] = std::move(contents);
  }
  return fields;
}

// Builds on ReadAllAdminFields, so server settings get the same signature checks and the same
// rules for duplicate names.
AdminFieldMap ReadServerSettings(DatabaseConnection& connection) {
  AdminFieldMap settings;
  for (auto& [name, contents] : ReadAllAdminFields(connection)) {
    // Fields without the "Z:" prefix, which includes all the admin fields proper, are skipped.
    if (!StartsWith(name.Range_(), kServerSettingPrefix)) continue;
    // Strips the prefix, so "Z:loginTimeoutSeconds" is stored as "loginTimeoutSeconds". Contents
    // are moved out of the temporary map.
    settings[AutoUString<UTF8>(name.Range_().Sub(kServerSettingPrefix.size()))] = std::move(contents);
  }
  return settings;
}

// Stores the text unchanged unless `sign` is set and the name is a signed field. In that case the
// signed form from SignAdminField is written in its place.
void WriteAdminField(DatabaseConnection& connection, TextRange name, TextRange contents, bool sign) {
  SQLBindCharParameter<kFieldNameCharacters> nameParameter;
  LongTextParameter contentsParameter;
  // Holds the text that is actually bound. It is declared before the statement so it stays alive
  // through ExecDirect.
  AutoUString<UTF8> value(contents);
  if (sign && IsSignedAdminField(name)) value = SignAdminField(connection, name, contents);
  OdbcStatement statement(connection);
  nameParameter.Bind(statement, 1, name, false);
  contentsParameter.Bind(statement, 2, value.Range_());
  // Any kind other than DB2 takes the stored-procedure call.
  statement.ExecDirect(connection.Kind() == DatabaseKind::DB2 ? kWriteDb2 : kWriteSqlServer);
}

void WriteAdminFieldByNumber(DatabaseConnection& connection, std::int32_t number, TextRange contents, bool sign) {
  WriteAdminField(connection, AdminFieldName(number).Range_(), contents, sign);
}

// Reads field 0 with verification on and parses the resulting text. A missing live row raises
// NoSuchAdminFieldException before any parsing.
std::unique_ptr<Masthead> GetMastheadAdminField(DatabaseConnection& connection) {
  const AutoUString<UTF8> text = ReadAdminFieldByNumber(connection, kMastheadFieldNumber, true);
  return MastheadOf(text.Range_());
}

// Reads through the any-row query, which always verifies signed fields, then parses the text the
// same way as the live read.
std::unique_ptr<Masthead> GetMastheadAdminFieldIncludingDeleted(DatabaseConnection& connection) {
  const AutoUString<UTF8> text = ReadAdminFieldIncludingDeletedByNumber(connection, kMastheadFieldNumber);
  return MastheadOf(text.Range_());
}
