#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Exception.h"
#include "platform/RegistryStore.h"
#include "text/AutoUString.h"

namespace Windows {
OSTREL_EXCEPTION(RegistryValueIsEmpty, DebuggableException);
OSTREL_EXCEPTION(WrongRegistryType, DebuggableException);
}  // namespace Windows

using HKEY = Registry::Key;
inline HKEY HiveLocalMachine() { return Registry::LocalMachine(); }
inline HKEY HiveCurrentUser() { return Registry::CurrentUser(); }

// Owns one open registry key, or none. Moved, never copied.
class RegistryKey {
 public:
  RegistryKey() = default;
  explicit RegistryKey(HKEY key) : key_(key) {}
  RegistryKey(RegistryKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  RegistryKey& operator=(RegistryKey&& other) noexcept;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() { Close(); }

  void Close();
  void Reset(HKEY key);
  HKEY Get() const { return key_; }
  bool IsOpen() const { return key_ != nullptr; }

 private:
  HKEY key_ = nullptr;
};

// --- key primitives (names are UTF-16, as the settings layer hands them over) -------------------

struct RegistrySubkeyEntry {
  AutoUString<UTF16> name;
  AutoUString<UTF16> className;  // keys here carry no class: always empty
  std::uint64_t lastWriteTime = 0;
};

// Raise Windows::Error with the call's result code.
RegistryKey OpenRegistryKey(HKEY parent, TextRange16 subKey);
RegistryKey CreateRegistryKey(HKEY parent, TextRange16 subKey, bool* created = nullptr);
// Give the result code; on success the holder's previous key is closed and the new one stored.
long TryOpenRegistryKey(HKEY parent, TextRange16 subKey, RegistryKey& holder);
long TryCreateRegistryKey(HKEY parent, TextRange16 subKey, RegistryKey& holder);
bool RegistryKeyExists(HKEY parent, TextRange16 subKey);
// A value too big for a probe still counts as present.
bool RegistryValueExists(HKEY parent, TextRange16 subKey, TextRange16 valueName);

struct RegistryValueInfo {
  std::uint32_t type = 0;
  std::uint32_t size = 0;
};
// With a null buffer only the type and size; raises Windows::Error (also for a buffer too small).
RegistryValueInfo QueryRegistryValue(HKEY key, TextRange16 valueName, void* buffer, std::uint32_t bufferSize);
void SetRegistryValue(HKEY key, TextRange16 valueName, std::uint32_t type, const void* bytes, std::uint32_t size);
// False past the last sub-key; other failures raise.
bool EnumRegistrySubkey(HKEY key, std::uint32_t index, RegistrySubkeyEntry& entry);
long TryEnumRegistrySubkey(HKEY key, std::uint32_t index, RegistrySubkeyEntry& entry);

// --- value access --------------------------------------------------------------------------------

// The REG_SZ text up to its first NUL, as UTF-16. Raises Windows::Error (a missing value with code 2),
// Windows::RegistryValueIsEmpty for 0 bytes, Windows::WrongRegistryType for another type.
AutoUString<UTF16> ReadRegistryString(HKEY key, TextRange16 valueName);

// These never raise for registry trouble: false leaves the output untouched.
bool TryQueryRegString(HKEY hive, TextRange keyPath, TextRange valueName, void* buffer, std::uint32_t& size);
bool ReadRegString(HKEY hive, TextRange keyPath, TextRange valueName, AutoUString<UTF8>& out);
bool ReadRegDword(HKEY hive, TextRange keyPath, TextRange valueName, std::uint32_t& out);
bool EnsureRegKey(HKEY hive, TextRange keyPath);
bool WriteRegString(HKEY hive, TextRange keyPath, TextRange valueName, TextRange text);
