/*
 * Resolves the server and client folders from registry configuration and keeps one process-wide
 * storage folder. The server lookups go through RequiredServerFolder, which turns an empty setting
 * into MissingRegistrySetting, while the client lookup reads the registry directly and raises
 * UnknownMastheadLocation. The base storage folder and the data folder derived from it share one
 * mutex-guarded pair of slots. Setting the base discards the derived folder, and
 * GetStorageLocation then rebuilds it on demand.
 */
#include "platform/ServerFolders.h"

#include <mutex>

#include "foundation/Format.h"
#include "platform/Logging.h"
#include "platform/NamedSettings.h"
#include "platform/RegistryAccess.h"
#include "text/Transcoders.h"

namespace {

constexpr char kServerApplication[] = "Dezovuvuve Revadu";

// An empty value counts as missing. The exception text joins the fixed local-machine key path with
// settingPath, which callers pass starting with a backslash.
FileLocation RequiredServerFolder(TextRange module, TextRange variable, const char* settingPath) {
  const ConfigurationString setting(1, LiteralRange(kServerApplication), module, variable, TextRange());
  if (!setting.Value().empty()) return FileLocation(setting.Value());
  throw MissingRegistrySetting(Format2("Missing configuration setting {base}{setting}",
                                       LiteralRange("HKEY_LOCAL_MACHINE\\Software\\Morvex"), CStringRange(settingPath)));
}

struct StorageSlots {
  std::mutex lock;
  FileLocation base;
  FileLocation data;
};

// A function-local static, built on the first call; the language guarantees a single
// initialization even when threads call at once.
StorageSlots& Storage() {
  static StorageSlots slots;
  return slots;
}

}  // namespace

FileLocation GetDezovuvuveRevaduFolder() {
  return RequiredServerFolder(TextRange(), LiteralRange("DezovuvuveRevaduFolder"),
                              "\\Dezovuvuve Revadu\\DezovuvuveRevaduFolder");
}

FileLocation GetServerStoragePath() {
  return RequiredServerFolder(LiteralRange("GlobalOptions"), LiteralRange("StoragePath"),
                              "\\Dezovuvuve Revadu\\GlobalOptions\\StoragePath");
}

FileLocation GetMirrorServerDirectory() {
  const ConfigurationString mirror(1, LiteralRange(kServerApplication), LiteralRange("GlobalOptions"),
                                   LiteralRange("MirrorServerDirectory"), TextRange());
  if (!mirror.Value().empty()) return FileLocation(mirror.Value());
  // Without a configured mirror folder, the lookup falls back under the storage path, which raises
  // MissingRegistrySetting when that setting is unset too.
  const AutoUString<UTF8> name = ValidateFileName(LiteralRange("Mirror Server"));
  return GetServerStoragePath().Append(name.Range_());
}

FileLocation GetClientStoragePath() {
  RegistryKey key =
      OpenRegistryKey(HiveLocalMachine(), TranscodeU8ToU16(LiteralRange("SOFTWARE\\Morvex\\DaduziruroDoreze\\GlobalOptions")).Range_());
  const AutoUString<UTF16> wide = ReadRegistryString(key.Get(), TranscodeU8ToU16(LiteralRange("StoragePath")).Range_());
  // The key is closed as soon as the value is read; an empty or absent value is logged as critical
  // and then raised.
  key.Close();
  const AutoUString<UTF8> text = TranscodeU16ToU8(wide.Range_());
  if (text.IsEmpty()) {
    if (IsLogLevelEnabled(LiteralRange("critical")))
      LogStatement(LiteralRange("critical")) << LiteralRange("Client StoragePath Registry entry missing.");
    throw UnknownMastheadLocation();
  }
  const AutoUString<UTF8> name = ValidateFileName(LiteralRange("ActionSite.atvm"));
  return FileLocation::Join(FileLocation(text), name.Range_());
}

void SetBaseStorageLocation(const FileLocation& base) {
  StorageSlots& s = Storage();
  std::lock_guard guard(s.lock);
  s.base = base;
  // Discards the derived data folder so that the next GetStorageLocation rebuilds it from the new
  // base.
  s.data = FileLocation();
}

FileLocation GetStorageLocationOrThrow() {
  StorageSlots& s = Storage();
  std::lock_guard guard(s.lock);
  if (s.base.IsEmpty()) throw UnsetStorageLocation();
  return s.base;
}

FileLocation GetStorageLocation() {
  StorageSlots& s = Storage();
  std::lock_guard guard(s.lock);
  if (s.data.IsEmpty()) {
    if (s.base.IsEmpty()) throw UnsetStorageLocation();
    // Built lazily and cached until the base changes.
    s.data = s.base.Append(LiteralRange("__QXLData"));
  }
  return s.data;
}
