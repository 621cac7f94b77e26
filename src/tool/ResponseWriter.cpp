#include "tool/ResponseWriter.h"

#include "foundation/DateTime.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "platform/BackgroundFiles.h"
#include "platform/FileSystem.h"
#include "text/Archive.h"
#include "text/TextFiles.h"
#include "tool/ConsoleOutput.h"
#include "tool/ToolLog.h"

namespace {

// Gives the earlier response a second name, "{name}.bak", before the new one takes its own; false
// when there is none.
bool KeepEarlierResponse(const FileLocation& responseFile, FileLocation& backup) {
  const std::uint32_t attributes = GetFileAttributesOf(responseFile);
  if (attributes == kInvalidFileAttributes || (attributes & kFileAttributeDirectory) != 0) return false;
  AutoUString<UTF8> name = responseFile.FileName();
  name.Append(LiteralRange(".bak"));
  backup = FileLocation::Join(responseFile.Parent(), name.Range_());
  LinkOrCopyFile(responseFile, backup);
  return true;
}

// The quiet form writes no announcing lines.
void WriteResponse(const FileLocation& workFolder, const FileLocation& responseFile,
                   const NullOr<FileLocation>& tempFolder, bool verbose, bool quiet, ReplacedResponse replaced) {
  const AutoUString<UTF8> fileName = Stem(responseFile.FileName().Range_());
  if (!quiet && verbose) WriteLine(Format1("Creating {filename}...", fileName.Range_()));
  ToolDebugLog({LiteralRange("Creating temporaryOstrelResponse...")});
  WriteLogLine(LiteralRange("Creating temporary OstrelResponse..."));

  FileReplacingWriter temporary = tempFolder ? FileReplacingWriter(*tempFolder) : FileReplacingWriter();
  if (ToolDebugEnabled()) {
    ToolDebugLog({LiteralRange("Free space for temporaryOstrelResponse="),
                  FormatUnsigned64(GetFreeDiskSpace(temporary.TemporaryLocation()), 1).Range()});
  }
  {
    // The disk writes the response while it is compressed, so the flush at the commit waits for
    // little more than the last few megabytes.
    EarlyWriteBack writeBack(temporary.File());
    ArchiveWriter archive(temporary.File());
    // The commit below flushes the file before it takes the response's name: one flush, not two.
    archive.SetDurable(false);
    archive.SetWriteBack(&writeBack);
    for (FileLoop loop(workFolder, LiteralRange("*")); loop.HasItem(); loop.Next()) {
      const FileItem item = loop.Current();
      // Each entry is stamped with the moment it is packed, not the site archive's own time.
      const std::int64_t now = CurrentTimeMicroseconds();
      const TextRange name = item.FindData().name.Range_();
      if (item.FindData().attributes & kFileAttributeDirectory) {
        archive.AddFolder(name, now);
      } else {
        archive.AddFile(item.Location(), name, now);
      }
    }
    archive.End();
  }
  ToolDebugLog({LiteralRange("temporary OstrelResponse created.")});
  WriteLogLine(LiteralRange("temporary file for OstrelResponse created. Will replace OstrelResponse."));
  FileLocation backup;
  const bool kept = replaced == ReplacedResponse::KeptAsBackup && KeepEarlierResponse(responseFile, backup);
  // One rename puts the new response in the earlier one's place: there is no moment without one.
  temporary.Commit(responseFile);
  if (kept) {
    WriteLine(Format1("The earlier response is kept as {file}: import it too if it was not imported yet.",
                      backup.FileName().Range_()));
  }
  if (quiet) return;
  ToolDebugLog({LiteralRange("OstrelResponse replaced.")});
  WriteLine(Format1("{_crlf}Response file {filename} created.{_crlf}", fileName.Range_()));
}

}  // namespace

void CreateResponseFile(const FileLocation& workFolder, const FileLocation& responseFile,
                        const NullOr<FileLocation>& tempFolder, bool verbose, ReplacedResponse replaced) {
  WriteResponse(workFolder, responseFile, tempFolder, verbose, false, replaced);
}

void CreateResponseFileQuietly(const FileLocation& workFolder, const FileLocation& responseFile,
                               const NullOr<FileLocation>& tempFolder) {
  WriteResponse(workFolder, responseFile, tempFolder, false, true, ReplacedResponse::Dropped);
}
