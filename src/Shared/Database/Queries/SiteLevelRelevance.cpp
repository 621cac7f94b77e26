/*
 * Finds a site's current file list, the stored blob named "__currentFileList" with content type 2,
 * together with the site's masthead, and returns the file list's relevance. The first fetched row
 * is used. Its masthead text is read as an enterprise masthead, its file list bytes are written to
 * a temporary file and parsed with a signature policy bound to that masthead, so the list must
 * carry an accepted signature before its relevance is returned. Failures while parsing are logged
 * at debug level and raised again.
 */
#include "Shared/Database/Queries/SiteLevelRelevance.h"

#include <string>

#include "Shared/Database/Interface/DatabaseConnection.h"
#include "Shared/Database/Interface/OdbcApi.h"
#include "Shared/Database/Interface/OdbcStatement.h"
#include "content/FileListReader.h"
#include "foundation/DescribeCurrentException.h"
#include "platform/FileSystem.h"
#include "platform/Logging.h"
#include "signing/FileListSignaturePolicy.h"
#include "signing/Masthead.h"
#include "signing/MastheadPolicies.h"
#include "text/TextFiles.h"

namespace {

constexpr TextRange kSiteLevelRelevanceSql = LiteralRange(
    "select S.Masthead, B.FieldContents \n"
    "from BLOBFIELDS B, EXTERNAL_OBJECT_DEFS O, SITENAMEMAP S \n"
    "where O.Sitename = B.Sitename \n"
    "and O.Sitename = S.Sitename \n"
    "and O.ID = B.ID \n"
    "and O.IsTovrel = B.IsTovrel \n"
    "and O.ContentType = 2 \n"
    "and O.Name = '__currentFileList' \n"
    "and S.SiteID = ?");

AutoUString<UTF8> RelevanceOfCurrentFileList(OdbcStatement& statement) {
  Masthead masthead;
  // Column 1 is the masthead; its signatures are what the file list is checked against below.
  masthead.Read(statement.GetText(1).Range_(), MastheadTypes::kEnterprise);
  // A private file of an unpredictable name, removed when the last holder goes.
  const SharedTemporaryFile file;
  // Written as a new file that takes the name, so a name swapped in the temporary folder since it
  // was made is replaced rather than written through.
  ReplaceFileBytes(statement.GetBytes(2).Range_(), file.Location());
  // The policy starts from fixed defaults; only the masthead signatures are set on it.
  FileListSignaturePolicy policy(false, 0, false, false, TextRange());
  policy.SetMasthead(masthead.Signatures());
  STDFileList list;
  // Parsing checks the signature through the policy, and fills the list only from a file that
  // passes.
  ParseSignedFileListFile(file.Location(), 0, list, policy);
  return AutoUString<UTF8>(list.RelevantWhen());
}

}  // namespace

AutoUString<UTF8> GetSiteLevelRelevance(DatabaseConnection& connection, std::uint32_t siteID) {
  // A local copy is bound so its address stays valid through ExecDirect.
  std::uint32_t id = siteID;
  OdbcStatement statement(connection);
  statement.Check(SQLBindParameter(statement.Handle(), 1, SQL_PARAM_INPUT, SQL_C_ULONG, SQL_INTEGER, 0, 0, &id, 0,
                                   nullptr));
  statement.ExecDirect(kSiteLevelRelevanceSql);
  // No row means no current file list for the site, read as an empty relevance.
  if (!statement.Fetch()) return AutoUString<UTF8>();
  try {
    return RelevanceOfCurrentFileList(statement);
  } catch (...) {
    if (IsLogLevelEnabled(LiteralRange("debug"))) {
      LogStatement(LiteralRange("debug")) << "Unable to get display site level relevance for site "
                                          << std::to_string(siteID) << ": " << DescribeCurrentException();
    }
    // The exception is rethrown unchanged after logging, so callers see the original failure.
    throw;
  }
}
