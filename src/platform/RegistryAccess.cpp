/*
 * Gives Windows-style registry helpers over the string-keyed Registry store. Names arrive as
 * UTF-16 and are checked and turned into UTF-8 before any store call, and REG_SZ data goes back
 * and forth as UTF-16 bytes with a NUL unit at the end. RegistryKey owns one store handle and
 * closes it when replaced, moved over or destroyed. The Try functions hand back the store's result
 * code, while the others raise it through WindowsErrorFromCode. The hive-and-path helpers at the
 * end take UTF-8 paths, open or create the key for a single call and report any failure as false.
 */
#include "platform/RegistryAccess.h"

#include <cstring>

#include "platform/WindowsError.h"
#include "text/Transcoders.h"
#include "text/Utf8Utf16.h"

namespace {

// Registry names and texts cross into UTF-16 strictly: ill-formed text is refused, not altered.
AutoUString<UTF16> RegistryWide(TextRange utf8) { return TranscodeU8ToU16(utf8); }
AutoUString<UTF8> RegistryNarrow(TextRange16 utf16) { return TranscodeU16ToU8(utf16); }

// The store keeps UTF-8 names; a name that is not valid UTF-16 cannot name anything.
bool StoreName(TextRange16 name, AutoUString<UTF8>& out) {
  // The name is checked before it is converted, so an ill-formed name is refused instead of being
  // altered into some other valid name.
  if (Utf16ToUtf8Units(name, nullptr, true).invalid) return false;
  out = RegistryNarrow(name);
  return true;
}

// Cuts a UTF-16 text at its first NUL unit.
TextRange16 UpToNul(const char16_t* p, std::size_t units) {
  // Stops at units when no NUL is found, so a text without a terminator is taken whole.
  std::size_t n = 0;
  while (n < units && p[n] != 0) ++n;
  return TextRange16(p, p + n);
}

}  // namespace

// The self-check keeps a self-move from closing the key it is about to keep.
RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
  if (this != &other) {
    Close();
    key_ = other.key_;
    other.key_ = nullptr;
  }
  return *this;
}

void RegistryKey::Close() {
  if (key_) Registry::CloseKey(key_);
  key_ = nullptr;
}

// The old key is closed before the new one is taken, so a holder reused in a loop never keeps two
// keys open.
void RegistryKey::Reset(HKEY key) {
  Close();
  key_ = key;
}

long TryOpenRegistryKey(HKEY parent, TextRange16 subKey, RegistryKey& holder) {
  AutoUString<UTF8> path;
  // A name that cannot be converted cannot name an existing key, so it is reported as not found.
  // Creating one is refused as an invalid parameter instead.
  if (!StoreName(subKey, path)) return Registry::kNotFound;
  HKEY key = nullptr;
  const long rc = Registry::OpenKey(parent, path.Range_(), &key);
  // The holder is changed only on success, so a failed open leaves any key it already held.
  if (rc == Registry::kSuccess) holder.Reset(key);
  return rc;
}

long TryCreateRegistryKey(HKEY parent, TextRange16 subKey, RegistryKey& holder) {
  AutoUString<UTF8> path;
  if (!StoreName(subKey, path)) return Registry::kInvalidParameter;
  HKEY key = nullptr;
  const long rc = Registry::CreateKey(parent, path.Range_(), &key);
  if (rc == Registry::kSuccess) holder.Reset(key);
  return rc;
}

RegistryKey OpenRegistryKey(HKEY parent, TextRange16 subKey) {
  RegistryKey holder;
  WindowsErrorFromCode(static_cast<std::uint32_t>(TryOpenRegistryKey(parent, subKey, holder)));
  return holder;
}

// Goes straight to the store rather than through TryCreateRegistryKey, because only the store's
// CreateKey fills in created.
RegistryKey CreateRegistryKey(HKEY parent, TextRange16 subKey, bool* created) {
  AutoUString<UTF8> path;
  if (!StoreName(subKey, path)) WindowsErrorFromCode(Registry::kInvalidParameter);
  HKEY key = nullptr;
  WindowsErrorFromCode(static_cast<std::uint32_t>(Registry::CreateKey(parent, path.Range_(), &key, created)));
  return RegistryKey(key);
}

bool RegistryKeyExists(HKEY parent, TextRange16 subKey) {
  RegistryKey holder;
  return TryOpenRegistryKey(parent, subKey, holder) == Registry::kSuccess;
}

// Opens the key and asks for the value with a one-byte buffer. kMoreData for any longer value
// still means present.
bool RegistryValueExists(HKEY parent, TextRange16 subKey, TextRange16 valueName) {
  RegistryKey holder;
  if (TryOpenRegistryKey(parent, subKey, holder) != Registry::kSuccess) return false;
  AutoUString<UTF8> name;
  if (!StoreName(valueName, name)) return false;
  unsigned char probe[1];
  std::uint32_t size = sizeof probe;
  const long rc = Registry::QueryValue(holder.Get(), name.Range_(), nullptr, probe, &size);
  return rc == Registry::kSuccess || rc == Registry::kMoreData;
}

RegistryValueInfo QueryRegistryValue(HKEY key, TextRange16 valueName, void* buffer, std::uint32_t bufferSize) {
  AutoUString<UTF8> name;
  if (!StoreName(valueName, name)) WindowsErrorFromCode(Registry::kNotFound);
  RegistryValueInfo info;
  info.size = bufferSize;
  WindowsErrorFromCode(static_cast<std::uint32_t>(
      Registry::QueryValue(key, name.Range_(), &info.type, buffer, &info.size)));
  return info;
}

void SetRegistryValue(HKEY key, TextRange16 valueName, std::uint32_t type, const void* bytes, std::uint32_t size) {
  AutoUString<UTF8> name;
  if (!StoreName(valueName, name)) WindowsErrorFromCode(Registry::kInvalidParameter);
  WindowsErrorFromCode(static_cast<std::uint32_t>(Registry::SetValue(key, name.Range_(), type, bytes, size)));
}

// The store keeps neither a class nor a write time, so those two fields are reset on each entry
// instead of keeping a previous call's values.
long TryEnumRegistrySubkey(HKEY key, std::uint32_t index, RegistrySubkeyEntry& entry) {
  std::string name;
  const long rc = Registry::EnumSubkey(key, index, &name);
  if (rc != Registry::kSuccess) return rc;
  entry.name = RegistryWide(ViewRange(name));
  entry.className = AutoUString<UTF16>();
  entry.lastWriteTime = 0;
  return rc;
}

bool EnumRegistrySubkey(HKEY key, std::uint32_t index, RegistrySubkeyEntry& entry) {
  const long rc = TryEnumRegistrySubkey(key, index, entry);
  if (rc == Registry::kNoMoreItems) return false;
  WindowsErrorFromCode(static_cast<std::uint32_t>(rc));
  return true;
}

AutoUString<UTF16> ReadRegistryString(HKEY key, TextRange16 valueName) {
  const RegistryValueInfo probe = QueryRegistryValue(key, valueName, nullptr, 0);
  // Rounds an odd byte count up to whole units. For example, 7 bytes give 4 units.
  const std::uint32_t units = (probe.size + 1) / 2;
  AutoUString<UTF16> buffer(units, units);
  // Asked again with the real buffer, because the first call only gave the size. A value that grew
  // in between makes this call raise.
  const RegistryValueInfo info = QueryRegistryValue(key, valueName, buffer.Start(), units * 2);
  if (info.size == 0) throw Windows::RegistryValueIsEmpty();
  if (info.type != Registry::kString) throw Windows::WrongRegistryType();
  // Only the text before the first NUL is kept, so the terminator and anything after it are
  // dropped.
  return AutoUString<UTF16>(UpToNul(buffer.Start(), units));
}

bool TryQueryRegString(HKEY hive, TextRange keyPath, TextRange valueName, void* buffer, std::uint32_t& size) {
  RegistryKey key;
  // The path and value name are converted on each call. Any failure, including a type other than
  // REG_SZ or a buffer too small, gives false with size untouched.
  if (TryOpenRegistryKey(hive, RegistryWide(keyPath).Range_(), key) != Registry::kSuccess) return false;
  const AutoUString<UTF16> name = RegistryWide(valueName);
  AutoUString<UTF8> storeName;
  if (!StoreName(name.Range_(), storeName)) return false;
  std::uint32_t type = 0;
  std::uint32_t got = size;
  const long rc = Registry::QueryValue(key.Get(), storeName.Range_(), &type, buffer, &got);
  if (rc != Registry::kSuccess || type != Registry::kString) return false;
  size = got;
  return true;
}

bool ReadRegString(HKEY hive, TextRange keyPath, TextRange valueName, AutoUString<UTF8>& out) {
  std::uint32_t size = 0;
  // The first call, with no buffer, only learns the byte count. A value that grows before the
  // second call makes that call fail and the whole read return false.
  if (!TryQueryRegString(hive, keyPath, valueName, nullptr, size)) return false;
  // Two extra zero bytes give a NUL unit even when the data lacks one or has an odd length. For
  // "ab" stored as 6 bytes, got is 6, units is 4, and UpToNul keeps 2 units.
  std::vector<unsigned char> bytes(size + 2u, 0);
  std::uint32_t got = size;
  if (!TryQueryRegString(hive, keyPath, valueName, bytes.data(), got)) return false;
  bytes[got] = 0;
  bytes[got + 1] = 0;
  std::vector<char16_t> units((got + 2) / 2);
  std::memcpy(units.data(), bytes.data(), units.size() * 2);
  out = RegistryNarrow(UpToNul(units.data(), units.size()));
  return true;
}

bool ReadRegDword(HKEY hive, TextRange keyPath, TextRange valueName, std::uint32_t& out) {
  RegistryKey key;
  if (TryOpenRegistryKey(hive, RegistryWide(keyPath).Range_(), key) != Registry::kSuccess) return false;
  AutoUString<UTF8> name;
  if (!StoreName(RegistryWide(valueName).Range_(), name)) return false;
  unsigned char bytes[4];
  std::uint32_t size = sizeof bytes;
  std::uint32_t type = 0;
  const long rc = Registry::QueryValue(key.Get(), name.Range_(), &type, bytes, &size);
  // kMoreData still continues, because it means the value exists but is longer than 4 bytes. That
  // is a value set in the wrong form, not a missing one.
  if (rc != Registry::kSuccess && rc != Registry::kMoreData) return false;
  if (rc == Registry::kMoreData || type != Registry::kDword || size != 4) {
    // Set, but not as a number: the default is used, and the operator is told which value it is.
    Registry::WarnValueNotNumber(key.Get(), name.Range_());
    return false;
  }
  // Little-endian: bytes 78 56 34 12 give 0x12345678.
  out = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
  return true;
}

bool EnsureRegKey(HKEY hive, TextRange keyPath) {
  const AutoUString<UTF16> path = RegistryWide(keyPath);
  // Checks first, so an existing key is never passed to a create that would rewrite the hive file.
  if (RegistryKeyExists(hive, path.Range_())) return true;
  RegistryKey key;
  return TryCreateRegistryKey(hive, path.Range_(), key) == Registry::kSuccess;
}

bool WriteRegString(HKEY hive, TextRange keyPath, TextRange valueName, TextRange text) {
  const AutoUString<UTF16> wide = RegistryWide(text);
  // The text as UTF-16 plus a zero NUL unit, as REG_SZ data is stored. The conversion happens
  // before the key is created, so text that cannot be converted creates nothing.
  std::vector<unsigned char> bytes(wide.Length() * 2 + 2, 0);
  if (wide.Length()) std::memcpy(bytes.data(), wide.Start(), wide.Length() * 2);
  RegistryKey key;
  if (TryCreateRegistryKey(hive, RegistryWide(keyPath).Range_(), key) != Registry::kSuccess) return false;
  AutoUString<UTF8> name;
  if (!StoreName(RegistryWide(valueName).Range_(), name)) return false;
  return Registry::SetValue(key.Get(), name.Range_(), Registry::kString, bytes.data(),
                            static_cast<std::uint32_t>(bytes.size())) == Registry::kSuccess;
}
