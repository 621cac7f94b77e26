#include "tool/CreateRequest.h"

#include <memory>

#include "Shared/Database/Interface/DatabaseConnection.h"
#include "Shared/Database/Queries/OpenServerDatabase.h"
#include "Shared/Database/Queries/SiteQueries.h"
#include "foundation/Cancellation.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "history/RequestDocument.h"
#include "http/SiteUrl.h"
#include "platform/FileAccess.h"
#include "platform/FileErrors.h"
#include "platform/FileLocation.h"
#include "platform/FileSystem.h"
#include "platform/FolderPrompt.h"
#include "platform/LogWriters.h"
#include "platform/OsFacts.h"
#include "platform/ServerFolders.h"
#include "platform/TerminalDialog.h"
#include "signing/BuiltInCertificates.h"
#include "tool/CompatibilityMode.h"
#include "tool/ConsoleOutput.h"
#include "tool/ProgressDialog.h"
#include "tool/ToolLog.h"

namespace {

// A companion already on the medium is never replaced: the operator may have changed it there (a
// proxy's certificate added to the bundle). Only a missing one is copied.
void CopyCompanion(const FileLocation& source, const FileLocation& folder, TextRange name) {
  const FileLocation target = FileLocation::Join(folder, name);
  if (GetFileAttributesOf(target) != kInvalidFileAttributes) return;
  CopyFileLocation(source, target);
}

bool CompanionPresent(const FileLocation& location) {
  const std::uint32_t attributes = GetFileAttributesOf(location);
  return attributes != kInvalidFileAttributes && (attributes & kFileAttributeDirectory) == 0;
}

void CompanionMissing(const FileLocation& source) {
  ToolDebugLog({LiteralRange("Not copied beside the request, the tool's folder lacks "), source.Range()});
}

// The FIPS provider module as OpenSSL loads it on this system, in place of the Windows module.
constexpr char kFipsModuleName[] = "fips.so";
constexpr char kFipsConfigName[] = "fipsmodule.cnf";

// Whether a site row can travel in the request. One that cannot is left out with a warning that
// names it and says why, so the exchange never meets an address it would refuse (or worse, fetch
// differently from the one named) and the server's other sites still reach it.
bool RequestCarriesSite(const char* kind, TextRange name, std::int32_t id, TextRange url, bool urlCut,
                        std::int32_t version) {
  AutoUString<UTF8> reason;
  if (urlCut) {
    reason = Format1("its address is longer than the {n} characters the tool reads",
                     FormatUnsigned32(kServerSiteUrlCharacters, 1).Range());
  } else if (const AutoUString<UTF8> problem = SiteAddressProblem(url); !problem.IsEmpty()) {
    reason = Format1("its address {problem}", problem.Range_());
  } else if (version < 0) {
    reason = Format1("its version {version} is negative", FormatSigned32(version, 1).Range());
  } else {
    return true;
  }
  const AutoUString<UTF8> shownName = EscapeLogControls(name);
  WriteLine(Format4("Warning: The {kind} {name} (ID {id}) is left out of the request: {reason}.", CStringRange(kind),
                    shownName.Range_(), FormatSigned32(id, 1).Range(), reason.Range_()));
  return false;
}

RequestDate RequestDateOf(const DateTime& time) {
  RequestDate date;
  date.year = static_cast<std::int32_t>(time.date.year);
  date.month = static_cast<std::int32_t>(time.date.month);
  date.day = time.date.day;
  return date;
}

}  // namespace

AutoUString<UTF8> ServerOsDescription() {
  const OsVersionRecord& version = GetOsVersionInfo();
  const bool known = version.validParts != 0;
  AutoUString<UTF8> text(LiteralRange("WINVER "));
  text.Append(FormatUnsigned32(known ? version.major : 0, 1).Range());
  text.Append(LiteralRange("."));
  text.Append(FormatUnsigned32(known ? version.minor : 0, 1).Range());
  text.Append(LiteralRange("."));
  text.Append(FormatUnsigned32(known ? version.build : 0, 1).Range());
  text.Append(LiteralRange(" "));
  text.Append(GetOSVersionInfoEx().machine.Range_());
  return text;
}

void ReadServerRequest(DatabaseConnection& connection, OstrelRequest& request) {
  SiteMap sites;
  GetSiteMap(connection, sites, 0);
  for (const auto& [key, site] : sites) {
    if (site.SiteID <= 0 || SiteUrl(site.URL.Range_()).IsRepositorySite()) continue;
    if (!RequestCarriesSite("site", site.Name.Range_(), site.SiteID, site.URL.Range_(), site.URLCut, site.Version))
      continue;
    // A later site of the same address (or an equivalent form of it) replaces the version and
    // keeps the key stored first.
    request.Sites[site.URL] = static_cast<std::uint32_t>(site.Version);
  }
  for (const WebUISiteRow& site : GetWebUISites(connection)) {
    if (!RequestCarriesSite("web-console site", site.Name.Range_(), site.ID, site.URL.Range_(), site.URLCut,
                            site.Version))
      continue;
    request.WebUISites[site.URL] = static_cast<std::uint32_t>(site.Version);
  }

  request.ServerOs = ServerOsDescription();
  request.ServerDatabase = connection.GetServerDescription();
  request.InstallationDate = RequestDateOf(GetInstallationTime(connection));
  request.ServerDbVersion = GetDatabaseVersion(connection).Text;
}

void CreateRequestFile(const FileLocation& target, ProgressReceiver& progress, Interruptor& interruptor) {
  ProgressSection section(progress);
  std::unique_ptr<DatabaseConnection> connection;
  {
    const ConnectionParameters parameters = OpenServerDatabase();
    connection = CheckDatabaseUsable(parameters);
  }
  interruptor.Check();

  const AutoUString<UTF8> fileName = ValidateFileName(LiteralRange("OstrelRequest.xml"));
  const FileLocation requestFile = FileLocation::Join(target, fileName.Range_());
  OstrelRequest request;
  ReadServerRequest(*connection, request);
  interruptor.Check();
  // Made (when missing) only now that the server's sites have been read: a run that cannot open the
  // database or read them leaves nothing behind on the medium.
  CreateDirectoryTree(target);

  WriteRequestFile(requestFile, request);
  interruptor.Check();

  CopyToolFiles(target);
  connection.reset();
  section.Done();
}

void CopyToolFiles(const FileLocation& target) {
  const FileLocation toolFolder = ProgramFolder();
  const FileLocation bundle =
      FileLocation::Join(FileLocation::Join(toolFolder, LiteralRange("Reference")), LiteralRange("ca-bundle.crt"));
  if (CompanionPresent(bundle))
    CopyCompanion(bundle, target, LiteralRange("ca-bundle.crt"));
  else
    CompanionMissing(bundle);

  // The copy of the tool accepts signed content only against the trust anchors beside it.
  const FileLocation trust = FileLocation::Join(toolFolder, CStringRange(kTrustFileName));
  if (CompanionPresent(trust))
    CopyCompanion(trust, target, CStringRange(kTrustFileName));
  else
    CompanionMissing(trust);

  const FileLocation program = ProgramFile();
  const AutoUString<UTF8> programName = program.FileName();
  CopyCompanion(program, target, programName.Range_());

  const FileLocation fipsSource =
      FileLocation::Join(FileLocation::Join(toolFolder, LiteralRange("FIPSModules")), LiteralRange("x86"));
  const FileLocation fipsFiles[] = {FileLocation::Join(fipsSource, CStringRange(kFipsModuleName)),
                                    FileLocation::Join(fipsSource, CStringRange(kFipsConfigName))};
  bool anyFips = false;
  for (const FileLocation& file : fipsFiles) anyFips = anyFips || CompanionPresent(file);
  if (!anyFips) {
    CompanionMissing(fipsSource);
    return;
  }
  const FileLocation fipsModules = FileLocation::Join(target, LiteralRange("FIPSModules"));
  CreateDirectoryAt(fipsModules);
  const FileLocation fipsTarget = FileLocation::Join(fipsModules, LiteralRange("x86"));
  CreateDirectoryAt(fipsTarget);
  for (const FileLocation& file : fipsFiles) {
    if (!CompanionPresent(file)) {
      CompanionMissing(file);
      continue;
    }
    const AutoUString<UTF8> name = file.FileName();
    CopyCompanion(file, fipsTarget, name.Range_());
  }
}

void CreateRequestGui(void* owner) {
  const FileLocation toolFolder = ProgramFolder();
  FileLocation target = toolFolder;
  // Started from the server's own folder, the request and the copy of the tool belong on a medium
  // that travels: ask where.
  if (SameLocationText(toolFolder, GetDezovuvuveRevaduFolder())) {
    ShowResultBox(
        Format0("This tool lets this server gather new content while it is not connected to the internet.\n\n"
                "The next dialog chooses a place for a request file and a copy of the tool. A portable USB "
                "device is a good place.\n\n"
                "Take these files to a computer with internet access and run the tool there: it exchanges the "
                "request file for a response file.\n\n"
                "Bring the response file and the tool back to this computer and run the tool again: it imports "
                "the response.\n\n"
                "Later request files can be made by running the tool from the portable device.")
            .Range_(),
        kMessageBoxOk);
    const ShellItemListPtr drives = GetFolderLocation(owner, kCSIDL_DRIVES, nullptr);
    target = BrowseForFolder(owner, LiteralRange(u"Please choose a folder to save an ostrel request file and the ostrel tool."),
                             0x50, drives.get());
  }

  CProgressStatusDialog dialog(CStringRange(kCompatibilityTitle), owner);
  dialog.SetStatusText(LiteralRange("Creating ostrel request..."));
  dialog.ShowWithMarquee();
  RunUnderDialog(dialog, [&](ProgressReceiver& progress, Interruptor& interruptor) {
    CreateRequestFile(target, progress, interruptor);
  });
  const AutoUString<UTF8> done = Format0("An ostrel request file was successfully created.");
  WriteLine(done);
  ShowResultBox(done.Range_(), kMessageBoxOk);
}
