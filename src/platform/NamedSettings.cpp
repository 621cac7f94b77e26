/*
 * Maps a setting, named by kind, application, module and variable, to a registry key and value
 * name, and reads or writes it there. BuildSettingPath chooses the key and value name, and
 * SettingHive the hive: kind 0 the current user, any other kind the local machine.
 * ConfigurationString and ConfigurationNumber read once at construction and keep their default
 * when the value is absent or fails to read. Only ConfigurationString::Write changes the registry,
 * and it raises ConfigurationStringWriteError when it cannot.
 */
#include "platform/NamedSettings.h"

#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "platform/RegistryAccess.h"

namespace {

constexpr char kClientSettingsKey[] = "Software\\Morvex\\DaduziruroDoreze\\Settings\\Client\\_";

HKEY SettingHive(std::int32_t kind) { return kind == 0 ? HiveCurrentUser() : HiveLocalMachine(); }

}  // namespace

bool BuildSettingPath(std::int32_t kind, TextRange application, TextRange module, TextRange variable,
                      AutoUString<UTF8>& keyPath, AutoUString<UTF8>& valueName) {
  // Kinds outside 0 to 3 have no place, so callers keep their default or fail to write.
  if (kind < 0 || kind > 3) return false;
  // For kinds 0 and 1 the key is per application, with a subkey when a module is given, and the
  // variable names the value; application A, module M and variable V give a key ending in A\M with
  // value name V.
  if (kind <= 1) {
    keyPath.Assign(LiteralRange("Software\\Morvex\\"));
    keyPath.Append(application);
    if (!module.empty()) {
      keyPath.Append('\\');
      keyPath.Append(module);
    }
    valueName.Assign(variable);
    return true;
  }
  // For kinds 2 and 3 each setting gets a key of its own, and the value is always named "value";
  // A, M and V give a last key part of _A_M_V for kind 2 and __A_M_V for kind 3.
  keyPath.Assign(LiteralRange(kClientSettingsKey));
  if (kind == 3) keyPath.Append('_');
  keyPath.Append(Format3("{app}_{mod}_{var}", application, module, variable));
  valueName.Assign(LiteralRange("value"));
  return true;
}

ConfigurationString::ConfigurationString(std::int32_t kind, TextRange application, TextRange module,
                                         TextRange variable, TextRange defaultValue)
    : kind_(kind), application_(application), module_(module), variable_(variable), value_(defaultValue) {
  AutoUString<UTF8> keyPath, valueName, read;
  if (!BuildSettingPath(kind_, application_, module_, variable_, keyPath, valueName)) return;
  try {
    // An absent or unreadable value leaves the default set in the initialiser list.
    if (ReadRegString(SettingHive(kind_), keyPath, valueName, read)) value_ = std::move(read);
  } catch (const DebuggableException&) {
    // Reading is silent: a text that does not convert leaves the default.
  }
}

void ConfigurationString::Write(TextRange text) {
  AutoUString<UTF8> keyPath, valueName;
  if (!BuildSettingPath(kind_, application_, module_, variable_, keyPath, valueName))
    throw ConfigurationStringWriteError();
  bool written = false;
  try {
    written = WriteRegString(SettingHive(kind_), keyPath, valueName, text);
  } catch (const DebuggableException&) {
    written = false;
  }
  // value_ changes only after a successful write, so a failed Write leaves Value() as it was.
  if (!written) throw ConfigurationStringWriteError();
  value_.Assign(text);
}

ConfigurationNumber::ConfigurationNumber(std::int32_t kind, TextRange application, TextRange module,
                                         TextRange variable, std::uint32_t defaultValue)
    : kind_(kind), application_(application), module_(module), variable_(variable), value_(defaultValue) {
  // Kinds 0 and 1 store numbers as DWORD values.
  if (kind_ == 0 || kind_ == 1) {
    AutoUString<UTF8> keyPath, valueName;
    BuildSettingPath(kind_, application_, module_, variable_, keyPath, valueName);
    std::uint32_t read = 0;
    try {
      if (ReadRegDword(SettingHive(kind_), keyPath, valueName, read)) value_ = read;
    } catch (const DebuggableException&) {
    }
    return;
  }
  // Kinds 2 and 3 keep numbers as text. The text is read with an empty default, so a missing value
  // keeps this default, and the parsed number is taken only when TryParseUnsigned32 returns zero.
  if (kind_ == 2 || kind_ == 3) {
    const ConfigurationString text(kind_, application_, module_, variable_, TextRange());
    std::uint32_t parsed = 0;
    if (!text.Value().empty() && TryParseUnsigned32(text.Value(), parsed) == 0) value_ = parsed;
  }
}
