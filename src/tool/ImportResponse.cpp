#include "tool/ImportResponse.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Shared/Database/Interface/DatabaseConnection.h"
#include "Shared/Database/Queries/OpenServerDatabase.h"
#include "foundation/Cancellation.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "platform/FileAccess.h"
#include "platform/FileErrors.h"
#include "platform/FileSystem.h"
#include "platform/FolderHold.h"
#include "platform/FreeSpaceReserve.h"
#include "platform/RunFolders.h"
#include "platform/ServerFolders.h"
#include "platform/TerminalDialog.h"
#include "text/Archive.h"
#include "text/CompressedFile.h"
#include "text/DataStreams.h"
#include "text/ShownText.h"
#include "text/ZlibFilters.h"
#include "text/TextFiles.h"
#include "tool/CompatibilityMode.h"
#include "tool/ConsoleOutput.h"
#include "tool/ProgressDialog.h"
#include "tool/SiteGatherer.h"
#include "tool/ToolExceptions.h"
#include "tool/ToolLog.h"

namespace {

constexpr std::size_t kImportManifestLimit = 64 * 1024;
constexpr std::size_t kImportMaxDigits = 20;
// Deflate packs at most 1032 bytes into one (a long run of one byte value): no entry of a response
// can hold more than that many times the response's own size.
constexpr std::uint64_t kImportDeflateMaxRatio = 1032;
// The kind of the import's run folders: its work folder, and the folder in the inbox that its copies
// from another volume are written in before each is renamed into place. The server takes only
// "archive_" names from its inbox.
constexpr TextRange kImportRunKind = LiteralRange("import");

void ImportDebug(TextRange text, TextRange value = TextRange()) { ToolDebugLog({text, value}); }

// Why the name is no site archive's, as the end of a sentence; null for a site archive's name. The
// number is the site's: written with a leading zero it would name a site a second time.
const char* SiteArchiveNameFault(TextRange name) {
  const char* const notDigits = "its name is not \"archive_\" followed by digits";
  const TextRange prefix = LiteralRange("archive_");
  if (name.size() <= prefix.size() || name.size() > prefix.size() + kImportMaxDigits) return notDigits;
  if (name.Sub(0, prefix.size()) != prefix) return notDigits;
  const TextRange number = name.Sub(prefix.size());
  for (const char c : number)
    if (c < '0' || c > '9') return notDigits;
  if (number.size() > 1 && number.begin()[0] == '0') return "its number starts with a zero";
  return nullptr;
}

struct ImportRefusal {
  AutoUString<UTF8> name;
  AutoUString<UTF8> reason;
  // A site archive whose own checks failed, rather than something that is no site archive at all.
  bool damaged = false;
};

// Ends the extraction at an entry that declares more bytes than the response could hold.
struct ImportEntryTooLarge {};

struct ImportArchive {
  FileLocation location;
  AutoUString<UTF8> name;
  std::uint64_t size = 0;
  // Already in the inbox with exactly these bytes (moved there by an import that was stopped, or by
  // one of the same response).
  bool inInbox = false;
};

// The response file is no archive of site archives: say which file, and what was expected of it.
[[noreturn]] void RaiseNotAResponse(const FileLocation& responseFile, TextRange reason) {
  throw BadOstrelResponseFile(
      Format2("The file {file} is not an ostrel response: an archive of site archives, as the exchange writes it, "
              "was expected, but {reason}. Nothing was imported; the response file is kept.",
              StringRange(SystemPathOf(responseFile)), reason));
}

// One line per refused entry; a single one is the whole message.
[[noreturn]] void RaiseRefusals(const std::vector<ImportRefusal>& refused) {
  const auto line = [](const ImportRefusal& r) {
    return r.damaged ? Format2("The site archive {name} in the response is damaged: {reason}.", r.name.Range_(),
                               r.reason.Range_())
                     : Format2("The response entry {name} is not a site archive: {reason}.", r.name.Range_(),
                               r.reason.Range_());
  };
  if (refused.size() == 1) {
    AutoUString<UTF8> text = line(refused.front());
    text.Append(LiteralRange(" Nothing was imported; the response file is kept."));
    throw BadOstrelResponseFile(text.Range_());
  }
  for (const ImportRefusal& r : refused) WriteMessage(line(r));
  throw BadOstrelResponseFile(
      Format0("The ostrel response holds entries that are damaged or are not site archives. Nothing was imported; "
              "the response file is kept."));
}

enum class FolderTrouble { Other, Full, NotWritable };

FolderTrouble TroubleOf(const FileIOError& error) {
  switch (error.Code()) {
    case 39:   // the disk is full
    case 112:  // not enough space on the disk
      return FolderTrouble::Full;
    case 5:   // access denied
    case 19:  // write-protected
      return FolderTrouble::NotWritable;
    default:
      return FolderTrouble::Other;
  }
}

// Free bytes of the folder's volume; 0 when they cannot be told.
std::uint64_t FreeBytesOf(const FileLocation& folder) {
  try {
    return GetFreeDiskSpace(folder);
  } catch (const FileIOError&) {
    return 0;
  }
}

// A folder the import writes into (its work folder while the response is unpacked, or the inbox
// before and during the moves) is full: what it needs (of that, `reserve` bytes the free space kept
// beside what is written), what it has, and what is kept.
AutoUString<UTF8> FullFolderText(TextRange folderKind, const FileLocation& folder, std::uint64_t needed,
                                 std::uint64_t reserve, std::uint64_t free, TextRange kept) {
  AutoUString<UTF8> text = Format2("The {kind} {folder} is full: ", folderKind, StringRange(SystemPathOf(folder)));
  text.Append(Format1("{needed} bytes are needed there", FormatUnsigned64(needed, 1).Range()).Range_());
  if (reserve != 0) {
    text.Append(Format1(" (the site archives and the {reserve} bytes that FreeSpaceReserveMB keeps free)",
                        FormatUnsigned64(reserve, 1).Range())
                    .Range_());
  }
  text.Append(Format1(", {free} are free. ", FormatUnsigned64(free, 1).Range()).Range_());
  text.Append(kept);
  return text;
}

// Such a folder is full or cannot be written to: say which, what it needs and what is kept. Other
// file errors return to the caller, which raises them unchanged.
void RaiseFolderTrouble(const FileIOError& error, TextRange folderKind, const FileLocation& folder,
                        std::uint64_t needed, std::uint64_t reserve, std::uint64_t free, TextRange kept) {
  switch (TroubleOf(error)) {
    case FolderTrouble::Full:
      throw ImportRefused(FullFolderText(folderKind, folder, needed, reserve, free, kept).Range_());
    case FolderTrouble::NotWritable: {
      const AutoUString<UTF8> path(StringRange(SystemPathOf(folder)));
      AutoUString<UTF8> text =
          Format2("The {kind} {folder} cannot be written to: it is read-only, or this user may not write there. ",
                  folderKind, path.Range_());
      text.Append(kept);
      throw ImportRefused(text.Range_());
    }
    case FolderTrouble::Other:
      break;
  }
}

// Archives of these names are in the inbox with other bytes: the server has not taken the earlier
// ones yet. Nothing more may move until it has.
[[noreturn]] void RaiseInboxConflicts(const FileLocation& inbox, const std::vector<AutoUString<UTF8>>& names) {
  AutoUString<UTF8> list;
  for (const AutoUString<UTF8>& name : names) {
    if (!list.IsEmpty()) list.Append(LiteralRange(", "));
    list.Append(name.Range_());
  }
  const std::string path = SystemPathOf(inbox);
  const TextRange folder = StringRange(path);
  throw ImportRefused(
      names.size() == 1
          ? Format2("An archive named {name} with other bytes is in the inbox {folder} already: the server has not "
                    "taken it yet. Run -run again once it has; nothing was moved now and the response file is kept.",
                    list.Range_(), folder)
          : Format2("Archives named {names} with other bytes are in the inbox {folder} already: the server has not "
                    "taken them yet. Run -run again once it has; nothing was moved now and the response file is "
                    "kept.",
                    list.Range_(), folder));
}

}  // namespace

bool IsSiteArchiveManifest(TextRange text) {
  const std::string_view view = text.View();
  const std::size_t first = view.find('\n');
  if (first == std::string_view::npos || view.substr(0, first) != "0") return false;
  const std::size_t second = view.find('\n', first + 1);
  if (second == std::string_view::npos) return false;
  std::uint32_t version = 0;
  if (TryParseUnsigned32(text.Sub(first + 1, second - first - 1), version) != kNumeralOk) return false;
  const std::size_t third = view.find('\n', second + 1);
  if (third == std::string_view::npos || third + 1 != view.size() || third == second + 1) return false;
  for (const char c : view.substr(second + 1, third - second - 1))
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

FileLocation ResolveTemporaryFolder(const FileLocation& toolFolder, TextRange text) {
  if (IsAbsolutePath(text)) {
    WriteLine(Format1("Use: {folder} as temporary folder.", text));
    return FileLocation(text);
  }
  const AutoUString<UTF8> name = ValidateFileName(text);
  FileLocation folder = FileLocation::Join(toolFolder, name.Range_());
  WriteLine(Format1("Temporary Folder: {folder}.", folder.Range()));
  return folder;
}

void ImportResponse(const FileLocation& responseFile, const NullOr<FileLocation>& tempFolder,
                    ProgressReceiver& progress, Interruptor& interruptor) {
  ProgressSection section(progress);
  // A server whose database cannot be used takes no content: stop before anything is unpacked.
  std::unique_ptr<DatabaseConnection> connection;
  {
    const ConnectionParameters parameters = OpenServerDatabase();
    connection = CheckDatabaseUsable(parameters);
  }
  interruptor.Check();

  // Without its inbox the server takes nothing: say so before anything is unpacked.
  const AutoUString<UTF8> inboxName = ValidateFileName(LiteralRange("inbox"));
  const FileLocation inbox = GetMirrorServerDirectory().Append(inboxName.Range_());
  const std::uint32_t inboxAttributes = GetFileAttributesOf(inbox);
  if (inboxAttributes == kInvalidFileAttributes || (inboxAttributes & kFileAttributeDirectory) == 0) {
    throw InboxNotFound(Format1("The inbox folder of the server, {folder}, does not exist: it must exist before a "
                                "response can be imported. Nothing was imported; the response file is kept.",
                                StringRange(SystemPathOf(inbox))));
  }
  // A live import holds the inbox until it has ended: a second import into it refuses at once,
  // before it reads its response, rather than wait (behind a stopped process, for ever) or race the
  // first one for the same names. The lock needs no file of its own and goes with the process,
  // however it ends.
  const FolderHold hold(inbox);
  if (hold.GetState() == FolderHold::State::HeldElsewhere) {
    throw ImportRefused(Format1("Another import into the inbox {folder} is running: run -run again when it has "
                                "ended. Nothing was imported; the response file is kept.",
                                StringRange(SystemPathOf(inbox))));
  }
  if (hold.GetState() != FolderHold::State::Held) {
    WriteLine(Format1("The inbox {folder} cannot be locked on its file system: an import into it at the same time "
                      "would not be noticed.",
                      StringRange(SystemPathOf(inbox))));
  }

  // The response is the regular file of its name: a link there is not taken for the file it points
  // at, and a pipe does not hold the import up.
  if (const char* what = NonRegularEntryKind(responseFile))
    RaiseNotAResponse(responseFile, StringRange(std::string("it is ") + what));
  const std::uint64_t responseBytes = FileReadingPath(responseFile, FileReadingPath::OnlyRegular{}).Size();
  const FileLocation workBase = tempFolder ? tempFolder.Value() : GetTemporaryFolder();
  const TextRange keptUnpacking = LiteralRange("Nothing was imported; the response file is kept.");
  std::optional<RunFolder> made;
  try {
    made.emplace(workBase, kImportRunKind);
  } catch (const FileIOError& error) {
    RaiseFolderTrouble(error, LiteralRange("folder for the import's work folder"), workBase, 0, 0,
                       FreeBytesOf(workBase), keptUnpacking);
    throw;
  }
  const RunFolder& work = *made;
  const std::uint64_t workFree = FreeBytesOf(work.Location());
  if (ToolDebugEnabled())
    ImportDebug(LiteralRange("Available space to extract Response="), FormatUnsigned64(workFree, 1).Range());

  // Only site archives are written out; anything else is named and skipped unread.
  std::vector<ImportRefusal> refused;
  std::vector<AutoUString<UTF8>> seen;
  // An entry that declares more bytes than the response could hold is damaged or made up: it is
  // named with the size it declares, never taken for a full disk.
  const std::uint64_t mostBytes =
      responseBytes > UINT64_MAX / kImportDeflateMaxRatio ? UINT64_MAX : responseBytes * kImportDeflateMaxRatio;
  const ArchiveEntryFilter admit = [&](TextRange name, std::uint64_t size, bool folder) {
    if (size > mostBytes) {
      refused.push_back({ShownText(name), Format1("it declares {size} bytes, more than the response could hold",
                                                  FormatUnsigned64(size, 1).Range())});
      // Where the entry's bytes end is unknown, so nothing after it can be read.
      throw ImportEntryTooLarge();
    }
    const char* reason = nullptr;
    if (folder) {
      reason = "it is a folder";
    } else if (const char* const fault = SiteArchiveNameFault(name)) {
      reason = fault;
    } else {
      for (const AutoUString<UTF8>& before : seen)
        if (before.Range_() == name) reason = "the response holds it twice";
    }
    if (reason != nullptr) {
      refused.push_back({ShownText(name), AutoUString<UTF8>(CStringRange(reason))});
      return false;
    }
    seen.emplace_back(name);
    return true;
  };
  // A response comes from outside as gathered content does: it may expand only as far as a gathered
  // archive may, and must leave the same free space on the work folder's volume. Real site
  // archives are compressed already, so a real response barely expands at all.
  const GatherLimits limits = CurrentGatherLimits();
  SetFreeSpaceReserve(limits.freeSpaceReserve);
  const ExpansionLimits expansion{0, limits.expansionRatio, limits.expansionRatioFloor};
  // The response is the only copy: every site archive is read whole and checked while it is
  // written out, and a damaged one refuses the whole response before anything moves.
  ArchiveEntryChecks checks;
  checks.firstName = AutoUString<UTF8>(LiteralRange("Manifest"));
  checks.firstMaxSize = kImportManifestLimit;
  checks.limits = expansion;
  try {
    ExtractArchive(responseFile, work.Location(), expansion, true, admit, checks);
  } catch (const CompressedFileExpansionRefused&) {
    RaiseNotAResponse(responseFile, LiteralRange("its compressed data expands far beyond any real content"));
  } catch (const CompressedFileChecksumMismatch&) {
    RaiseNotAResponse(responseFile, LiteralRange("its content does not match the CRC-32 in its header"));
  } catch (const ArchiveTrailingBytes& trailing) {
    RaiseNotAResponse(responseFile, StringRange(trailing.Fault()));
  } catch (const FormatError&) {
    RaiseNotAResponse(responseFile, LiteralRange("its bytes are not in the archive format"));
  } catch (const ImportEntryTooLarge&) {
    // The entries after it were never read, and those before it not to their end: the refused
    // entries say it all.
    RaiseRefusals(refused);
  } catch (const NoMoreData&) {
    RaiseNotAResponse(responseFile, LiteralRange("it ends in the middle of an entry"));
  } catch (const ZlibException&) {
    RaiseNotAResponse(responseFile, LiteralRange("its compressed data is damaged"));
  } catch (const FileIOError& error) {
    // The site archives take about the response's size, and the reserve stays free beside them.
    RaiseFolderTrouble(error, LiteralRange("work folder"), work.Location(), responseBytes + FreeSpaceReserve(),
                       FreeSpaceReserve(), workFree, keptUnpacking);
    throw;
  }

  // The first check of each name is that of the entry written out (a second one was refused).
  std::unordered_map<std::string, const ArchiveCheck*> checked;
  for (const ArchiveEntryChecks::Entry& entry : checks.entries)
    checked.emplace(std::string(entry.name.Range_().View()), &entry.check);

  std::vector<ImportArchive> archives;
  for (FileLoop loop(work.Location(), LiteralRange("*.*")); loop.HasItem(); loop.Next()) {
    const FileItem item = loop.Current();
    const FileFindData& data = item.FindData();
    const auto found = checked.find(std::string(data.name.Range_().View()));
    AutoUString<UTF8> reason;
    bool damaged = false;
    if ((data.attributes & (kFileAttributeDirectory | kFileAttributeReparsePoint)) != 0 || found == checked.end()) {
      reason = AutoUString<UTF8>(LiteralRange("it is not a regular file"));
    } else if (!found->second->fault.empty()) {
      reason = AutoUString<UTF8>(StringRange(found->second->fault));
      damaged = found->second->compressed;
    } else if (!found->second->firstFound || !IsSiteArchiveManifest(StringRange(found->second->first))) {
      reason = AutoUString<UTF8>(LiteralRange("it does not start with a site archive's Manifest"));
    }
    if (!reason.IsEmpty()) {
      refused.push_back({ShownText(data.name.Range_()), std::move(reason), damaged});
      continue;
    }
    archives.push_back({item.Location(), data.name, data.size});
  }

  if (!refused.empty()) RaiseRefusals(refused);
  // An exchange where every site was current writes a response without archives. It is done with
  // once read: kept, the compatibility mode would import it again at every start and never make a
  // new request.
  if (archives.empty()) {
    WriteLine(Format0("The ostrel response holds no site archives: there was nothing new to import."));
    DeleteFileIfExists(responseFile);
    section.Done();
    return;
  }

  ImportDebug(LiteralRange("Moving site archives to Inbox"));
  if (ToolDebugEnabled())
    ImportDebug(LiteralRange("Available space for InBox="), FormatUnsigned64(FreeBytesOf(inbox), 1).Range());
  // An import stopped during its moves is finished here: an archive it moved (exactly this
  // archive's bytes under its name) counts as moved. Any other entry of an archive's name is one the
  // server has not taken yet: nothing moves until it has.
  std::uint64_t toMove = 0;
  std::uint64_t alreadyMoved = 0;
  std::vector<AutoUString<UTF8>> conflicts;
  for (ImportArchive& archive : archives) {
    const FileLocation target = FileLocation::Join(inbox, archive.name.Range_());
    FileItem there;
    if (!there.Refresh(target)) {
      toMove += archive.size;
      continue;
    }
    archive.inInbox = (there.FindData().attributes & (kFileAttributeDirectory | kFileAttributeReparsePoint)) == 0 &&
                      FilesHoldSameBytes(archive.location, target);
    if (archive.inInbox)
      ++alreadyMoved;
    else
      conflicts.push_back(ShownText(archive.name.Range_()));
  }
  if (!conflicts.empty()) RaiseInboxConflicts(inbox, conflicts);
  if (alreadyMoved != 0) {
    WriteLine(Format1("Site archives in the inbox already, with the same bytes: {count}.",
                      FormatUnsigned64(alreadyMoved, 1).Range()));
  }
  const TextRange inboxKind = LiteralRange("inbox");
  // What is kept once `moved` archives are in the inbox (those moved by an earlier run included).
  const auto keptMoving = [&](std::uint64_t moved) {
    return Format2("{moved} of the response's {count} site archives are in the inbox; the response file is kept: "
                   "run -run again once the inbox can take the rest.",
                   FormatUnsigned64(moved, 1).Range(), FormatUnsigned64(archives.size(), 1).Range());
  };
  // A move to another volume copies: the inbox must hold every archive still to move, or none is
  // moved. Each copy is written in a run folder of this import's in the inbox, marked with this run
  // (another run removes it only once this one has ended for certain), and renamed from there into
  // place on the inbox's own volume. The run folders that killed imports left there go now, as
  // their work folders do.
  std::optional<RunFolder> copies;
  if (toMove != 0 && !OnSameVolume(work.Location(), inbox)) {
    const std::uint64_t free = GetFreeDiskSpace(inbox);
    if (free < toMove) {
      AutoUString<UTF8> kept = Format0("Nothing was moved now. ");
      kept.Append(keptMoving(alreadyMoved).Range_());
      throw NotEnoughSpace(FullFolderText(inboxKind, inbox, toMove, 0, free, kept.Range_()).Range_());
    }
    try {
      copies.emplace(inbox, kImportRunKind);
    } catch (const FileIOError& error) {
      RaiseFolderTrouble(error, inboxKind, inbox, toMove, 0, FreeBytesOf(inbox), keptMoving(alreadyMoved).Range_());
      throw;
    }
  } else {
    RemoveLeftoverRunFolders(inbox, kImportRunKind);
  }

  std::uint64_t inInbox = alreadyMoved;
  std::uint64_t stillToMove = toMove;
  for (const ImportArchive& archive : archives) {
    interruptor.Check();
    const AutoUString<UTF8> stem = Stem(archive.name.Range_());
    if (archive.inInbox) {
      ToolDebugLog({LiteralRange("Archive "), stem.Range_(), LiteralRange(" is in the Inbox already.")});
      continue;
    }
    ToolDebugLog({LiteralRange("Moving archive "), stem.Range_(), LiteralRange(" to Inbox.")});
    try {
      const FileLocation target = FileLocation::Join(inbox, archive.name.Range_());
      if (copies) {
        const FileLocation copy = FileLocation::Join(copies->Location(), archive.name.Range_());
        MoveFileNoReplace(archive.location, copy);
        MoveFileNoReplace(copy, target);
      } else {
        MoveFileNoReplace(archive.location, target);
      }
      ++inInbox;
      stillToMove -= archive.size;
    } catch (const FileIOError& error) {
      WriteMessage(Format1("Failed to move archive {name} to Inbox of the server.", stem.Range_()));
      RaiseFolderTrouble(error, inboxKind, inbox, stillToMove, 0, FreeBytesOf(inbox), keptMoving(inInbox).Range_());
      throw;
    }
  }
  // The archives' bytes reached the disk before they were moved; their names in the inbox do now,
  // before the response goes.
  FlushFolder(inbox);
  ImportDebug(LiteralRange("Site archives moved."));
  DeleteFileIfExists(responseFile);
  section.Done();
}

void ImportResponseGui(const FileLocation& responseFile, void* owner) {
  CProgressStatusDialog dialog(CStringRange(kCompatibilityTitle), owner);
  dialog.SetStatusText(LiteralRange("Importing ostrel response..."));
  dialog.ShowWithMarquee();
  RunUnderDialog(dialog, [&](ProgressReceiver& progress, Interruptor& interruptor) {
    ImportResponse(responseFile, NullOr<FileLocation>(), progress, interruptor);
  });
  const AutoUString<UTF8> done = Format0("The ostrel response file was successfully imported.");
  WriteLine(done);
  ShowResultBox(done.Range_(), kMessageBoxOk);
}
