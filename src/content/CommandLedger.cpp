/*
 * Builds the ledger of action commands and keeps one copy for the process. The native command rows
 * go in first under the kind "Native". Then the JSON command files of the storage folder and the
 * two extra folders are read: each plug-in type becomes a kind "Proxy - {type}" added to its
 * listed commands, and each portal command gets every kind known when its file is read. The
 * finished ledger sits behind an atomically loaded and stored shared pointer that GetCommandLedger
 * fills on first use.
 */
#include "content/CommandLedger.h"

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <string>
#include <utility>

#include "content/ActionCommands.h"
#include "foundation/Cancellation.h"
#include "foundation/DescribeCurrentException.h"
#include "platform/FileErrors.h"
#include "platform/FileLocation.h"
#include "platform/FileSystem.h"
#include "platform/Logging.h"
#include "platform/ServerFolders.h"
#include "text/JSONParser.h"

namespace {

// The ledger of the process; read and replaced atomically.
std::shared_ptr<const CommandLedger> processLedger;

void LogLedgerLine(TextRange level, std::initializer_list<TextRange> pieces) {
  // When the level is off, no statement is built and the pieces are never streamed.
  if (!IsLogLevelEnabled(level)) return;
  LogStatement line(level);
  for (const TextRange& piece : pieces) line << piece;
}

// Whether the location is a file to read: missing and folders are passed over; attributes that
// cannot be read a second time raise.
bool IsCommandFile(const FileLocation& location) {
  if (location.IsEmpty() || GetFileAttributesOf(location) == kInvalidFileAttributes) return false;
  const std::uint32_t attributes = GetFileAttributesOf(location);
  if (attributes == kInvalidFileAttributes) throw InvalidFileAttrs();
  // A location with the directory bit set is passed over; any other readable location counts as a
  // file.
  return (attributes & kFileAttributeDirectory) == 0;
}

// Keeps Value::kinds ascending but keeps duplicates: two plug-in files that both declare type "A"
// for command x give x the kinds [1, 1].
void SortKinds(std::vector<std::uint32_t>& kinds) { std::sort(kinds.begin(), kinds.end()); }

// The storage folder, or an empty location when the server has none configured.
FileLocation StorageFolderOrNone() {
  try {
    return GetServerStoragePath();
  } catch (const MissingRegistrySetting&) {
    return FileLocation();
  }
}

// Adds one command file; a file that cannot be read adds nothing and is logged.
void AddCommandFile(CommandLedger& ledger, const FileLocation& folder, const char* fileName,
                    void (*add)(CommandLedger&, const FileLocation&)) {
  if (folder.IsEmpty()) return;
  FileLocation location;
  try {
    location = CommandFileLocation(folder, CStringRange(fileName));
    // An empty location here means the folder or the file is missing; that is logged at "debug",
    // not "critical".
    if (location.IsEmpty() || GetFileAttributesOf(location) == kInvalidFileAttributes) {
      LogLedgerLine(LiteralRange("debug"), {LiteralRange("No action command file "), CStringRange(fileName),
                                            LiteralRange(" in "), folder.Range()});
      return;
    }
    add(ledger, location);
  } catch (const StopRequest&) {
    throw;
  } catch (...) {
    AutoUString<UTF8> error;
    // Rethrowing inside a nested try sorts the current exception by type, so that JSON errors get
    // a specific message.
    try {
      throw;
    } catch (const JSONTypeMismatch& mismatch) {
      error = mismatch.Description();
    } catch (const NoSuchJSONValue& missing) {
      error.Assign(LiteralRange("Invalid JSON: missing required key \""));
      error.Append(missing.MemberName().Range_());
      error.Append(LiteralRange("\""));
    } catch (...) {
      error = DescribeCurrentException();
    }
    LogLedgerLine(LiteralRange("critical"),
                  {LiteralRange("Action command file "), location.IsEmpty() ? CStringRange(fileName) : location.Range(),
                   LiteralRange(" is not used: "), error.Range_()});
  }
}

}  // namespace

std::uint32_t CommandLedger::AddKind(TextRange name) {
  // A linear search in insertion order, so the first kind added gets number 0.
  for (std::size_t i = 0; i < kinds_.size(); ++i)
    if (kinds_[i].Range_() == name) return static_cast<std::uint32_t>(i);
  kinds_.emplace_back(name);
  return static_cast<std::uint32_t>(kinds_.size() - 1);
}

TextRange CommandLedger::KindName(std::uint32_t kind) const {
  return kind < kinds_.size() ? kinds_[kind].Range_() : TextRange();
}

std::vector<AutoUString<UTF8>> ReadJSONStringArray(const JSONValuePtr& value) {
  const JSONArray& array = AsJSONArray(value);
  std::vector<AutoUString<UTF8>> texts;
  texts.reserve(array.elements.size());
  for (const JSONValuePtr& element : array.elements) {
    texts.emplace_back();
    try {
      GetJSONString(element, texts.back());
    } catch (const JSONTypeMismatch& mismatch) {
      // Wrapping the mismatch lets a caller tell a bad element apart from a value that is no
      // array.
      throw JSONArrayElementTypeMismatch(mismatch);
    }
  }
  return texts;
}

FileLocation CommandFileLocation(const FileLocation& folder, TextRange fileName) {
  // Reading the attributes twice: a first failure means "missing" (empty result), while a failure
  // only on the second read raises.
  if (folder.IsEmpty() || GetFileAttributesOf(folder) == kInvalidFileAttributes) return FileLocation();
  const std::uint32_t attributes = GetFileAttributesOf(folder);
  if (attributes == kInvalidFileAttributes) throw InvalidFileAttrs();
  if ((attributes & kFileAttributeDirectory) == 0) return FileLocation();
  // The name is validated before it is joined to the folder.
  const AutoUString<UTF8> name = ValidateFileName(fileName);
  return folder.Append(name.Range_());
}

void AddProxyPluginCommands(CommandLedger& ledger, const FileLocation& location) {
  if (!IsCommandFile(location)) return;
  const JSONValuePtr document = ParseJSONFile(location);
  // A file that does not parse to an object adds nothing and raises nothing.
  if (!document.Get() || !document->IsObject()) return;
  // Everything is read before the ledger changes, so a malformed file adds nothing.
  std::vector<std::pair<AutoUString<UTF8>, std::vector<AutoUString<UTF8>>>> types;
  // Each key is a plug-in type and its value the array of command names: {"A":["x"]} makes the
  // kind "Proxy - A" and gives it to x.
  for (const auto& [type, commands] : AsJSONObject(document).members) {
    AutoUString<UTF8> kindName(LiteralRange("Proxy - "));
    kindName.Append(type.Range_());
    types.emplace_back(std::move(kindName), ReadJSONStringArray(commands));
  }
  for (const auto& [kindName, commands] : types) {
    const std::uint32_t kind = ledger.AddKind(kindName.Range_());
    for (const AutoUString<UTF8>& command : commands) {
      // A command that is already known, native or from an earlier file, gains the kind and keeps
      // its native row.
      if (CommandLedger::Value* known = ledger.Tree().Find(command.Range_())) {
        known->kinds.push_back(kind);
        SortKinds(known->kinds);
      } else {
        ledger.Tree().Insert(command.Range_(), CommandLedger::Value{{kind}, nullptr});
      }
    }
  }
}

void AddPortalCommands(CommandLedger& ledger, const FileLocation& location) {
  if (!IsCommandFile(location)) return;
  // All kinds known so far: with Native and two plug-in kinds this is [0, 1, 2].
  std::vector<std::uint32_t> all(ledger.Kinds().size());
  for (std::uint32_t kind = 0; kind < all.size(); ++kind) all[kind] = kind;
  const JSONValuePtr document = ParseJSONFile(location);
  const JSONValuePtr commands = AsJSONObject(document).Find(LiteralRange("commands"));
  if (!commands.Get()) throw NoSuchJSONValue(LiteralRange("commands"));
  std::vector<AutoUString<UTF8>> names;
  for (const JSONValuePtr& entry : AsJSONArray(commands).elements) {
    names.emplace_back();
    JSONField(entry, LiteralRange("name"), names.back(), true);
  }
  for (const AutoUString<UTF8>& name : names) {
    if (CommandLedger::Value* known = ledger.Tree().Find(name.Range_())) {
      // Only the kinds it lacks are added, so a portal file adds no duplicate kinds.
      for (const std::uint32_t kind : all)
        if (std::find(known->kinds.begin(), known->kinds.end(), kind) == known->kinds.end()) known->kinds.push_back(kind);
      SortKinds(known->kinds);
    } else {
      // A command known only from the files has no native row.
      ledger.Tree().Insert(name.Range_(), CommandLedger::Value{all, nullptr});
    }
  }
}

CommandLedger BuildCommandLedger(const FileLocation& extraFolder1, const FileLocation& extraFolder2) {
  CommandLedger ledger;
  // The first kind added to a new ledger is number 0, which matches kNativeKind.
  const std::uint32_t native = ledger.AddKind(LiteralRange("Native"));
  const NativeActionCommand* rows = NativeActionCommands();
  for (std::size_t i = 0; i < NativeActionCommandCount(); ++i) {
    // A text that occurs twice keeps its first row.
    if (rows[i].inUse) ledger.Tree().Insert(rows[i].text, CommandLedger::Value{{native}, &rows[i]});
  }
  const FileLocation storage = StorageFolderOrNone();
  const FileLocation* folders[] = {&storage, &extraFolder1, &extraFolder2};
  // Every plug-in file of every folder is read before any portal file, so the portal commands
  // receive all plug-in kinds.
  for (const FileLocation* folder : folders)
    AddCommandFile(ledger, *folder, kProxyPluginCommandsFile, &AddProxyPluginCommands);
  for (const FileLocation* folder : folders) AddCommandFile(ledger, *folder, kPortalCommandsFile, &AddPortalCommands);
  return ledger;
}

// The next GetCommandLedger call finds the pointer empty and builds the ledger again.
void ResetCommandLedgerForTests() { std::atomic_store(&processLedger, std::shared_ptr<const CommandLedger>()); }

std::shared_ptr<const CommandLedger> GetCommandLedger() {
  std::shared_ptr<const CommandLedger> ledger = std::atomic_load(&processLedger);
  if (ledger) return ledger;
  // Two threads may both build one; the later store wins and both ledgers are the same.
  ledger = std::make_shared<const CommandLedger>(BuildCommandLedger(FileLocation(), FileLocation()));
  std::atomic_store(&processLedger, ledger);
  return ledger;
}
