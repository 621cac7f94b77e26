#include "tool/ResponseWriter.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Cancellation.h"
#include "foundation/DateTime.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "platform/BackgroundFiles.h"
#include "platform/FileAccess.h"
#include "platform/FileErrors.h"
#include "platform/FileSystem.h"
#include "platform/RunFolders.h"
#include "signing/Digests.h"
#include "text/Archive.h"
#include "text/TextFiles.h"
#include "tool/ConsoleOutput.h"
#include "tool/ToolExceptions.h"
#include "tool/ToolLog.h"

namespace {

// The responses that earlier runs replaced, kept beside the response under names never written
// over: "{name}.bak" is number 0, "{name}.{N}.bak" number N (decimal, from 1, no leading zero). A new
// one takes the number one past the highest present, so ascending numbers are oldest first even
// after the operator removed some.
// Only a regular file under such a name is a kept response; any other entry there (a symbolic link,
// a folder, a pipe) keeps nothing, and is neither compared, named nor opened, but its number is
// passed over all the same, since its name is taken.
struct KeptResponse {
  std::uint64_t number = 0;
  AutoUString<UTF8> name;
  bool regular = false;
};

constexpr std::string_view kKeptResponseSuffix = ".bak";
// A name taken by another run between the look at the folder and the link is passed over for the
// next; this many in a row end the run.
constexpr int kKeptResponseAttempts = 100;
// The kind of the run folder in which a kept response is copied where the file system makes no
// links: a copy that a killed run left there is removed by a later run once that run is proven gone.
constexpr std::string_view kKeptResponseCopyKind = "backup";

// The number of a kept response's name; false for any other name. Every number the tool writes
// (up to the largest 64-bit one) is read back.
bool KeptResponseNumber(std::string_view name, std::string_view response, std::uint64_t& number) {
  if (!name.starts_with(response) || !name.ends_with(kKeptResponseSuffix) ||
      name.size() < response.size() + kKeptResponseSuffix.size())
    return false;
  const std::string_view middle =
      name.substr(response.size(), name.size() - response.size() - kKeptResponseSuffix.size());
  number = 0;
  if (middle.empty()) return true;
  if (middle.size() < 2 || middle[0] != '.' || middle[1] == '0') return false;
  return ParseUnsigned64Code(ViewRange(middle.substr(1)), number) == kNumeralOk;
}

// The names under which responses are kept beside the response, oldest first.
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
    entry.regular = NonRegularEntryKind(item.Location()) == nullptr;
    kept.push_back(std::move(entry));
  }
  std::sort(kept.begin(), kept.end(),
            [](const KeptResponse& a, const KeptResponse& b) { return a.number < b.number; });
  return kept;
}

// No kept response can take a number past the largest 64-bit one, which `last` has.
[[noreturn]] void RaiseNoKeptResponseNumberLeft(const FileLocation& responseFile, TextRange last) {
  throw ResponseNotKept(Format2("{name} has the highest number a kept response can take, so no later one can be kept "
                                "beside {response}: import the kept responses, then move them away.",
                                last, responseFile.FileName().Range_()));
}

// The number the next kept response takes: one past the highest present.
std::uint64_t NextKeptResponseNumber(const FileLocation& responseFile, const std::vector<KeptResponse>& kept) {
  if (kept.empty()) return 0;
  if (kept.back().number == UINT64_MAX) RaiseNoKeptResponseNumberLeft(responseFile, kept.back().name.Range_());
  return kept.back().number + 1;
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

// How the earlier response was kept.
enum class Keeping {
  None,          // there was none
  KeptAlready,   // an earlier run kept it under the newest kept name
  Linked,        // this run gave it a second name
  Copied,        // this run gave a copy of it a name
};

// Gives the earlier response a name of its own among the kept ones before the new one takes its
// place. A backup that cannot be made raises, and the earlier response then stays where it is.
Keeping KeepEarlierResponse(const FileLocation& responseFile, FileLocation& backup) {
  if (GetFileAttributesOf(responseFile) == kInvalidFileAttributes) return Keeping::None;
  // Copies that runs killed outright left in the folder, once those runs are proven gone.
  RemoveLeftoverRunFolders(responseFile.Parent(), ViewRange(kKeptResponseCopyKind));
  const std::vector<KeptResponse> kept = ListKeptResponses(responseFile);
  const auto newest = std::find_if(kept.rbegin(), kept.rend(), [](const KeptResponse& k) { return k.regular; });
  if (newest != kept.rend()) {
    // A run whose new response was not moved in left the response kept already (as a second name
    // of it, or as a copy where there are no links): kept twice, it would be imported twice.
    backup = FileLocation::Join(responseFile.Parent(), newest->name.Range_());
    if (IsSameFile(responseFile, backup) || FilesHoldSameBytes(responseFile, backup)) return Keeping::KeptAlready;
  }
  // Without links, the copy is made in a folder of this run and takes its name from there: a run
  // killed before then leaves no copy among the kept responses or under a name of its own.
  std::optional<RunFolder> copyRun;
  FileLocation copy;
  std::uint64_t number = NextKeptResponseNumber(responseFile, kept);
  for (int attempt = 1;; ++attempt) {
    backup = KeptResponseLocation(responseFile, number);
    try {
      if (copy.IsEmpty()) {
        if (LinkFileNoReplace(responseFile, backup)) return Keeping::Linked;
        copyRun.emplace(responseFile.Parent(), ViewRange(kKeptResponseCopyKind));
        copy = FileLocation::Join(copyRun->Location(), responseFile.FileName().Range_());
        CopyFileLocation(responseFile, copy);
      }
      MoveFileNoReplace(copy, backup);
      return Keeping::Copied;
    } catch (const FileFoundError&) {
      if (attempt == kKeptResponseAttempts) throw;
    }
    // Another run took the name: passed over, with every kept response now there.
    if (number == UINT64_MAX) RaiseNoKeptResponseNumberLeft(responseFile, backup.FileName().Range_());
    number = std::max(number + 1, NextKeptResponseNumber(responseFile, ListKeptResponses(responseFile)));
  }
}

// Names the file that now holds the replaced response, every kept one, and how they are imported.
void AnnounceKeptResponses(const FileLocation& responseFile, const FileLocation& backup) {
  std::vector<KeptResponse> kept = ListKeptResponses(responseFile);
  std::erase_if(kept, [](const KeptResponse& entry) { return !entry.regular; });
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

// The note of the response an exchange wrote last, beside it: "{size} {sha256}" and a line end.
constexpr std::string_view kExchangeNoteSuffix = ".exchanged";
constexpr std::uint64_t kExchangeNoteMaxBytes = 200;

FileLocation ExchangeNoteLocation(const FileLocation& responseFile) {
  AutoUString<UTF8> name = responseFile.FileName();
  name.Append(ViewRange(kExchangeNoteSuffix));
  return FileLocation::Join(responseFile.Parent(), name.Range_());
}

// The note's digest is SHA-256 over the response's bytes in the order in which the writer's
// early write-back hands them over as they are written (see EarlyWriteBack): the response is not
// read a second time for it.
std::string ExchangeNoteText(std::uint64_t size, OpenSSLHashReceiver& digest) {
  std::string note(FormatUnsigned64(size, 1).Range().View());
  note += ' ';
  note += digest.GetHash().ToHex();
  note += '\n';
  return note;
}


// Whether the response is the one the note names: the same size, then the same SHA-256. A note
// that is missing, unreadable or of another form proves nothing.
bool IsTheExchangesOwnResponse(const FileLocation& responseFile) {
  try {
    // Both are read only as the regular files they are: a link there, to whatever, proves nothing.
    const std::string note = ReadRegularFileToStdString(ExchangeNoteLocation(responseFile), kExchangeNoteMaxBytes);
    const FileReadingPath response(responseFile, FileReadingPath::OnlyRegular{});
    const std::uint64_t size = response.Size();
    const std::string sizeText(FormatUnsigned64(size, 1).Range().View());
    // Only a response of the noted size is read for its digest.
    if (!note.starts_with(sizeText + ' ')) return false;
    OpenSSLHashReceiver digest(GetSHA256Digest());
    FollowWholeFile(response, digest);
    return note == ExchangeNoteText(size, digest);
  } catch (const FileIOError&) {
    return false;
  }
}

// Notes the response just written as the exchange's own. A note that cannot be written costs only
// a kept copy of this response when the next exchange replaces it.
void NoteExchangedResponse(const FileLocation& responseFile, const std::string& note) {
  const FileLocation noteFile = ExchangeNoteLocation(responseFile);
  try {
    // Replaced as an entry, never written through whatever the name holds (a folder stays).
    ReplaceFileBytes(StringRange(note), noteFile);
  } catch (const FileIOError& error) {
    WriteLogLine(Format2("The note {file} could not be written: {error}", noteFile.Range(),
                         CStringRange(error.what())));
  }
}

// The new response did not take the earlier one's place. Where the earlier one still is the
// response, the kept name this run gave it is taken back when it is still a second name of that very
// file, so the one response is not waiting under two names; a copy, or a name that cannot be taken
// back, is named. Where another user or program put something else under the response's name on
// the way, the kept name is all that holds the earlier response, and is named.
void ForgetKeptName(const FileLocation& responseFile, const FileLocation& backup, Keeping keeping) {
  if (keeping != Keeping::Linked && keeping != Keeping::Copied) return;
  const bool stays = keeping == Keeping::Linked ? IsSameFile(responseFile, backup)
                                                : FilesHoldSameBytes(responseFile, backup);
  if (!stays) {
    WriteLine(Format1("The earlier response is kept as {file}.", backup.FileName().Range_()));
    return;
  }
  if (keeping == Keeping::Linked) {
    try {
      DeleteFileAt(backup);
      return;
    } catch (const FileIOError&) {
    }
  }
  WriteLine(Format2("The earlier response was not replaced: it stays as {response}, and is also kept as {file}.",
                    responseFile.FileName().Range_(), backup.FileName().Range_()));
}

// The quiet form writes no announcing lines.
void WriteResponse(const FileLocation& workFolder, const FileLocation& responseFile,
                   const NullOr<FileLocation>& tempFolder, bool verbose, bool quiet, ReplacedResponse replaced,
                   Interruptor& interruptor) {
  const AutoUString<UTF8> fileName = Stem(responseFile.FileName().Range_());
  if (!quiet && verbose) WriteLine(Format1("Creating {filename}...", fileName.Range_()));
  ToolDebugLog({LiteralRange("Creating temporaryOstrelResponse...")});
  WriteLogLine(LiteralRange("Creating temporary OstrelResponse..."));

  FileReplacingWriter temporary = tempFolder ? FileReplacingWriter(*tempFolder) : FileReplacingWriter();
  if (ToolDebugEnabled()) {
    ToolDebugLog({LiteralRange("Free space for temporaryOstrelResponse="),
                  FormatUnsigned64(GetFreeDiskSpace(temporary.TemporaryLocation()), 1).Range()});
  }
  // An exchange notes the digest of its response, taken while the bytes are written.
  std::optional<OpenSSLHashReceiver> digest;
  if (replaced == ReplacedResponse::KeptUnlessExchanged) digest.emplace(GetSHA256Digest());
  std::string exchangeNote;
  {
    // The disk writes the response while it is compressed, so the flush at the commit waits for
    // little more than the last few megabytes.
    EarlyWriteBack writeBack(temporary.File(), digest ? &*digest : nullptr);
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
    if (digest) {
      const std::uint64_t size = temporary.File().Size();
      writeBack.FinishFollowing(size);
      exchangeNote = ExchangeNoteText(size, *digest);
    }
  }
  ToolDebugLog({LiteralRange("temporary OstrelResponse created.")});
  WriteLogLine(LiteralRange("temporary file for OstrelResponse created. Will replace OstrelResponse."));
  if (replaced == ReplacedResponse::KeptUnlessExchanged) {
    if (IsTheExchangesOwnResponse(responseFile)) replaced = ReplacedResponse::Dropped;
  }
  // Past this point the earlier response is kept and replaced: a stop asked for before is honoured
  // here, with nothing of the two steps done.
  interruptor.Check();
  CheckResponseLocation(responseFile);
  FileLocation backup;
  Keeping keeping = Keeping::None;
  if (replaced != ReplacedResponse::Dropped) {
    try {
      keeping = KeepEarlierResponse(responseFile, backup);
    } catch (...) {
      WriteLine(Format1("The earlier response could not be kept, so it was not replaced: {response} stays as it was.",
                        responseFile.FileName().Range_()));
      throw;
    }
  }
  // One rename puts the new response in the earlier one's place: there is no moment without one.
  try {
    temporary.Commit(responseFile);
  } catch (...) {
    ForgetKeptName(responseFile, backup, keeping);
    throw;
  }
  if (!exchangeNote.empty()) NoteExchangedResponse(responseFile, exchangeNote);
  if (keeping != Keeping::None) AnnounceKeptResponses(responseFile, backup);
  if (quiet) return;
  ToolDebugLog({LiteralRange("OstrelResponse replaced.")});
  WriteLine(Format1("{_crlf}Response file {filename} created.{_crlf}", fileName.Range_()));
}

}  // namespace

void CheckResponseLocation(const FileLocation& responseFile) {
  const char* const what = NonRegularEntryKind(responseFile);
  if (what == nullptr) return;
  throw ResponseNameTaken(Format2("{response} is {what}, not a regular file: no response is written in its place. "
                                  "Move it away, then run again.",
                                  responseFile.Range(), CStringRange(what)));
}

void CreateResponseFile(const FileLocation& workFolder, const FileLocation& responseFile,
                        const NullOr<FileLocation>& tempFolder, bool verbose, ReplacedResponse replaced,
                        Interruptor& interruptor) {
  WriteResponse(workFolder, responseFile, tempFolder, verbose, false, replaced, interruptor);
}

void CreateResponseFileQuietly(const FileLocation& workFolder, const FileLocation& responseFile,
                               const NullOr<FileLocation>& tempFolder, ReplacedResponse replaced,
                               Interruptor& interruptor) {
  WriteResponse(workFolder, responseFile, tempFolder, false, true, replaced, interruptor);
}
