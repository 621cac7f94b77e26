#include "tool/ResponseWriter.h"

#include "foundation/DateTime.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "platform/FileSystem.h"
#include "text/Archive.h"
#include "text/TextFiles.h"
#include "tool/ConsoleOutput.h"
#include "tool/ToolLog.h"

namespace {

void ResponseDebugLog(TextRange text) {
  if (ToolLogEnabled(LiteralRange("debug"))) ToolLog(LiteralRange("debug"), text);
}

// The quiet form writes no announcing lines and leaves an old response until the new one replaces
// it.
void WriteResponse(const FileLocation& workFolder, const FileLocation& responseFile,
                   const NullOr<FileLocation>& tempFolder, bool verbose, bool quiet) {
  const AutoUString<UTF8> fileName = Stem(responseFile.FileName().Range_());
  if (!quiet) {
    if (verbose) WriteLine(Format1("Creating {filename}...", fileName.Range_()));
    // An operator must never carry a stale response away, even when this run fails.
    DeleteFileIfExists(responseFile);
  }
  ResponseDebugLog(LiteralRange("Creating temporaryOstrelResponse..."));
  WriteLogLine(LiteralRange("Creating temporary OstrelResponse..."));

  FileReplacingWriter temporary = tempFolder ? FileReplacingWriter(*tempFolder) : FileReplacingWriter();
  if (ToolLogEnabled(LiteralRange("debug"))) {
    AutoUString<UTF8> line(LiteralRange("Free space for temporaryOstrelResponse="));
    line.Append(FormatUnsigned64(GetFreeDiskSpace(temporary.TemporaryLocation()), 1).Range());
    ToolLog(LiteralRange("debug"), line.Range_());
  }
  {
    ArchiveWriter archive(temporary.File());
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
  ResponseDebugLog(LiteralRange("temporary OstrelResponse created."));
  WriteLogLine(LiteralRange("temporary file for OstrelResponse created. Will replace OstrelResponse."));
  temporary.Commit(responseFile);
  if (quiet) return;
  ResponseDebugLog(LiteralRange("OstrelResponse replaced."));
  WriteLine(Format1("{_crlf}Response file {filename} created.{_crlf}", fileName.Range_()));
}

}  // namespace

void CreateResponseFile(const FileLocation& workFolder, const FileLocation& responseFile,
                        const NullOr<FileLocation>& tempFolder, bool verbose) {
  WriteResponse(workFolder, responseFile, tempFolder, verbose, false);
}

void CreateResponseFileQuietly(const FileLocation& workFolder, const FileLocation& responseFile) {
  WriteResponse(workFolder, responseFile, NullOr<FileLocation>(), false, true);
}
