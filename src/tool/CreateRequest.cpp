#include "tool/CreateRequest.h"

#include <array>
#include <cstring>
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
#include "platform/OsFacts.h"
#include "platform/ServerFolders.h"
#include "platform/TerminalDialog.h"
#include "tool/CompatibilityMode.h"
#include "tool/ConsoleOutput.h"
#include "tool/ProgressDialog.h"
#include "tool/ToolLog.h"

namespace {

constexpr std::size_t kCompanionCompareBlock = 64 * 1024;

// Whether two files hold the same bytes, read block by block; false when the target cannot be read.
bool CompanionSameBytes(const FileLocation& source, const FileLocation& target) {
  if (GetFileAttributesOf(target) == kInvalidFileAttributes || IsDirectory(target)) return false;
  FileReadingPath sourceFile(source);
  FileReadingPath targetFile;
  try {
    targetFile.Open(target);
  } catch (const FileIOError&) {
    return false;
  }
  FileReader a(sourceFile);
  FileReader b(targetFile);
  if (a.Size() != b.Size()) return false;
  auto first = std::make_unique<std::array<char, kCompanionCompareBlock>>();
  auto second = std::make_unique<std::array<char, kCompanionCompareBlock>>();
  std::uint64_t left = a.Size();
  while (left > 0) {
    const std::size_t n = left < kCompanionCompareBlock ? static_cast<std::size_t>(left) : kCompanionCompareBlock;
    a.ReadExactly(first->data(), first->data() + n);
    b.ReadExactly(second->data(), second->data() + n);
    if (std::memcmp(first->data(), second->data(), n) != 0) return false;
    left -= n;
  }
  return true;
}

// Copies the file into the folder under the name unless a file with the same bytes is there; a
// different one is replaced through a temporary file, so a failed copy leaves the old one whole.
void CopyCompanion(const FileLocation& source, const FileLocation& folder, TextRange name) {
  const FileLocation target = FileLocation::Join(folder, name);
  if (CompanionSameBytes(source, target)) return;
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
    // A later site of the same address (or an equivalent form of it) replaces the version and
    // keeps the key stored first.
    request.Sites[site.URL] = static_cast<std::uint32_t>(site.Version);
  }
  for (const WebUISiteRow& site : GetWebUISites(connection))
    request.WebUISites[site.URL] = static_cast<std::uint32_t>(site.Version);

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
