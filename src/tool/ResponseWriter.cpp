#include "tool/ResponseWriter.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/DateTime.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "platform/BackgroundFiles.h"
#include "platform/FileErrors.h"
#include "platform/FileSystem.h"
#include "text/Archive.h"
#include "text/TextFiles.h"
#include "tool/ConsoleOutput.h"
#include "tool/ToolLog.h"

namespace {

// The responses that earlier runs replaced, kept beside the response under names never written
// over: "{name}.bak" is number 0, "{name}.{N}.bak" number N (decimal, from 1, no leading zero). A new
// one takes the number one past the highest present, so ascending numbers are oldest first even
// after the operator removed some.
struct KeptResponse {
  std::uint64_t number = 0;
  AutoUString<UTF8> name;
};

constexpr std::string_view kKeptResponseSuffix = ".bak";
constexpr std::size_t kKeptResponseMaxDigits = 9;
// A name taken by another run between the look at the folder and the link is passed over for the
// next; this many in a row end the run.
constexpr int kKeptResponseAttempts = 100;

// The number of a kept response's name; false for any other name.
bool KeptResponseNumber(std::string_view name, std::string_view response, std::uint64_t& number) {
  if (!name.starts_with(response) || !name.ends_with(kKeptResponseSuffix) ||
      name.size() < response.size() + kKeptResponseSuffix.size())
    return false;
  const std::string_view middle =
      name.substr(response.size(), name.size() - response.size() - kKeptResponseSuffix.size());
  number = 0;
  if (middle.empty()) return true;
  if (middle.size() < 2 || middle.size() > 1 + kKeptResponseMaxDigits || middle[0] != '.' || middle[1] == '0')
    return false;
  for (const char c : middle.substr(1)) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// The kept responses beside the response, oldest first.
std::vector<KeptResponse> ListKeptResponses(const FileLocation& responseFile) {
  const AutoUString<UTF8> response = responseFile.FileName();
  AutoUString<UTF8> pattern = response;
  pattern.Append(LiteralRange("*.bak"));
  std::vector<KeptResponse> kept;
  for (FileLoop loop(responseFile.Parent(), pattern.Range_()); loop.HasItem(); loop.Next()) {
    const FileItem item = loop.Current();
    const TextRange name = item.FindData().name.Range_();
    KeptResponse entry;
    if (!KeptResponseNumber(name.View(), response.Range_().View(), entry.number)) continue;
    entry.name.Assign(name);
    kept.push_back(std::move(entry));
  }
  std::sort(kept.begin(), kept.end(),
            [](const KeptResponse& a, const KeptResponse& b) { return a.number < b.number; });
  return kept;
}

std::uint64_t NextKeptResponseNumber(const std::vector<KeptResponse>& kept) {
  return kept.empty() ? 0 : kept.back().number + 1;
}

FileLocation KeptResponseLocation(const FileLocation& responseFile, std::uint64_t number) {
  AutoUString<UTF8> name = responseFile.FileName();
  if (number != 0) {
    name.Append(LiteralRange("."));
    name.Append(FormatUnsigned64(number, 1).Range());
  }
  name.Append(ViewRange(kKeptResponseSuffix));
  return FileLocation::Join(responseFile.Parent(), name.Range_());
}

// Gives the earlier response a name of its own among the kept ones before the new one takes its
// place; false when there is none. A backup that cannot be made raises, and the earlier response
// then stays where it is.
bool KeepEarlierResponse(const FileLocation& responseFile, FileLocation& backup) {
  const std::uint32_t attributes = GetFileAttributesOf(responseFile);
  if (attributes == kInvalidFileAttributes || (attributes & kFileAttributeDirectory) != 0) return false;
  const std::vector<KeptResponse> kept = ListKeptResponses(responseFile);
  if (!kept.empty()) {
    // A run whose new response could not be moved in left the response kept already: kept twice,
    // it would be imported twice.
    backup = FileLocation::Join(responseFile.Parent(), kept.back().name.Range_());
    if (IsSameFile(responseFile, backup)) return true;
  }
  std::uint64_t number = NextKeptResponseNumber(kept);
  for (int attempt = 1;; ++attempt) {
    backup = KeptResponseLocation(responseFile, number);
    try {
      LinkOrCopyFileNoReplace(responseFile, backup);
      return true;
    } catch (const FileFoundError&) {
      if (attempt == kKeptResponseAttempts) throw;
    }
    number = std::max(number + 1, NextKeptResponseNumber(ListKeptResponses(responseFile)));
  }
}

// Names the file that now holds the replaced response, every kept one, and how they are imported.
void AnnounceKeptResponses(const FileLocation& responseFile, const FileLocation& backup) {
  const std::vector<KeptResponse> kept = ListKeptResponses(responseFile);
  AutoUString<UTF8> names;
  for (const KeptResponse& entry : kept) {
    if (!names.IsEmpty()) names.Append(LiteralRange(", "));
    names.Append(entry.name.Range_());
  }
  const AutoUString<UTF8> response = responseFile.FileName();
  WriteLine(Format3(kept.size() == 1 ? "The earlier response is kept as {file}; {cnt} earlier response waits to be "
                                       "imported: {names}."
                                     : "The earlier response is kept as {file}; {cnt} earlier responses wait to be "
                                       "imported: {names}.",
                    backup.FileName().Range_(), FormatUnsigned64(kept.size(), 1).Range(), names.Range_()));
  WriteLine(Format2("Import each one not imported yet before {response}, oldest first: move it beside the server's "
                    "tool as {name} and run -run there.",
                    response.Range_(), response.Range_()));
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
  bool kept = false;
  if (replaced == ReplacedResponse::KeptAsBackup) {
    try {
      kept = KeepEarlierResponse(responseFile, backup);
    } catch (...) {
      WriteLine(Format1("The earlier response could not be kept, so it was not replaced: {response} stays as it was.",
                        responseFile.FileName().Range_()));
      throw;
    }
  }
  // One rename puts the new response in the earlier one's place: there is no moment without one.
  temporary.Commit(responseFile);
  if (kept) AnnounceKeptResponses(responseFile, backup);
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
