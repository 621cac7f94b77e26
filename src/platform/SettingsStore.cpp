/*
 * Stores named settings as registry keys, each holding a text "value" and an "effective date", and
 * builds a typed per-subsection view on top. A setting object caches what it has read in tri-state
 * fields (unknown, yes, no) and loads them lazily; a date that is present without a value marks a
 * deleted setting. Dated writes and deletions refuse a date older than the stored one, so the
 * newest change wins, while the Write calls store without that check. The iterator walks a
 * subsection's subkeys by index, and the store's bulk operations run through it. The typed view
 * parses and formats numbers, flags and locations as text.
 */
#include "platform/SettingsStore.h"

#include <set>
#include <string>

#include "foundation/DateTime.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "foundation/TimeExpression.h"
#include "platform/Logging.h"
#include "platform/PasswordProtection.h"
#include "platform/TimeZone.h"
#include "platform/WindowsError.h"
#include "text/Transcoders.h"

namespace {

constexpr char kValueName[] = "value";
constexpr char kDateName[] = "effective date";

// The store names its keys and values in UTF-8 and reads through the registry store directly.
bool OpenSettingKey(HKEY hive, TextRange path, RegistryKey& key) {
  // Only a success result counts. The UTF-8 path is converted to UTF-16 for the registry call.
  return TryOpenRegistryKey(hive, TranscodeU8ToU16(path).Range_(), key) == Registry::kSuccess;
}

bool ReadSettingText(HKEY hive, TextRange path, TextRange valueName, AutoUString<UTF8>& out) {
  // A read that raises DebuggableException is reported as an absent value.
  try {
    return ReadRegString(hive, path, valueName, out);
  } catch (const DebuggableException&) {
    return false;
  }
}

bool DeleteSettingValue(HKEY hive, TextRange path, TextRange valueName) {
  RegistryKey key;
  if (!OpenSettingKey(hive, path, key)) return false;
  const long rc = Registry::DeleteValue(key.Get(), valueName);
  // A value that is already gone counts as removed, so deleting it twice succeeds.
  return rc == Registry::kSuccess || rc == Registry::kNotFound;
}

bool FlushSettingKey(HKEY hive, TextRange path) {
  RegistryKey key;
  if (!OpenSettingKey(hive, path, key)) return false;
  return Registry::FlushKey(key.Get()) == Registry::kSuccess;
}

AutoUString<UTF8> JoinSettingPath(TextRange parent, TextRange name) {
  return Format2("{p}\\{n}", parent, name);
}

bool WriteDateValue(HKEY hive, TextRange path, std::int64_t date) {
  // The date is stored as text formatted with the local zone offset and is read back by
  // LoadEffectiveDate through ParseTimeText.
  const auto text = FormatDateTimeFromParts(date, GetLocalZoneOffset());
  return WriteRegString(hive, path, LiteralRange(kDateName), text.Range());
}

}  // namespace

// --- one setting -----------------------------------------------------------------------------------

RegImpSetting::RegImpSetting(HKEY hive, TextRange parentKeyPath, TextRange name)
    : hive_(hive), keyPath_(JoinSettingPath(parentKeyPath, name)), name_(name) {}

TextRange RegImpSetting::Value() {
  // The registry is read only once; later calls use the cached state until a write on this object
  // changes it.
  if (valueState_ == kUnknown) valueState_ = LoadValue() ? kYes : kNo;
  if (valueState_ == kNo) value_.Clear();
  return value_.Range_();
}

std::int64_t RegImpSetting::EffectiveDate() {
  if (dateState_ == kUnknown) dateState_ = LoadEffectiveDate() ? kYes : kNo;
  // kNoDate is returned for a date that is missing or that LoadEffectiveDate could not parse.
  return dateState_ == kYes ? date_ : kNoDate;
}

bool RegImpSetting::Exists() {
  if (keyState_ == kUnknown) LoadState();
  // A setting exists only when its key opened and it has either a value or a date.
  return keyState_ == kYes && (valueState_ == kYes || dateState_ == kYes);
}

bool RegImpSetting::IsDeleted() {
  if (deletedState_ == kUnknown) LoadState();
  // A deleted setting keeps its date but no value, so a later dated write is still compared
  // against the date of the deletion.
  return valueState_ == kNo && dateState_ == kYes;
}

bool RegImpSetting::SetValue(TextRange text, std::int64_t date, bool* laterDateStored) {
  AutoUString<UTF8> stored(text);
  // A protected name stores the transformed text instead of the given one, and the cache keeps
  // that transformed form too.
  if (IsProtectedSettingName(name_.Range_())) stored = textobfuscator::Obfuscate(text);
  const std::int64_t current = EffectiveDate();
  // Only a strictly later stored date refuses the write. With a stored date of 100, a date of 90
  // returns false and sets laterDateStored, while a date of 100 overwrites.
  if (current != kNoDate && current > date) {
    if (laterDateStored) *laterDateStored = true;
    return false;
  }
  if (laterDateStored) *laterDateStored = false;
  if (!WriteRegString(hive_, keyPath_, LiteralRange(kValueName), stored)) return false;
  // The result reflects only the date write. The value and the cache are already updated when the
  // date write fails.
  const bool dated = WriteDateValue(hive_, keyPath_, date);
  value_ = std::move(stored);
  valueState_ = kYes;
  date_ = date;
  dateState_ = kYes;
  deletedState_ = kNo;
  keyState_ = kYes;
  return dated;
}

// Writes the text as given: no date check, no transform for protected names, and no change to this
// object's cache.
bool RegImpSetting::WriteValue(TextRange text) {
  return WriteRegString(hive_, keyPath_, LiteralRange(kValueName), text);
}

bool RegImpSetting::WriteEffectiveDate(std::int64_t date) { return WriteDateValue(hive_, keyPath_, date); }

bool RegImpSetting::MarkDeleted(std::int64_t date, bool* laterDateStored) {
  const std::int64_t current = EffectiveDate();
  // Unlike SetValue, a refused deletion returns true, with laterDateStored set.
  if (current != kNoDate && current > date) {
    if (laterDateStored) *laterDateStored = true;
    return true;
  }
  if (laterDateStored) *laterDateStored = false;
  // RemoveValue creates the key when it is missing, so deleting a setting that never existed
  // leaves a key holding only the date.
  if (!RemoveValue()) return false;
  value_.Clear();
  valueState_ = kNo;
  if (WriteDateValue(hive_, keyPath_, date)) {
    date_ = date;
    dateState_ = kYes;
    keyState_ = kYes;
    deletedState_ = kYes;
    return true;
  }
  // When the date cannot be written, the key, date and deleted states go back to unknown, so the
  // next query reads the registry again.
  date_ = kNoDate;
  keyState_ = deletedState_ = dateState_ = kUnknown;
  return false;
}

bool WindowsSetting::RemoveEffectiveDate() { return DeleteSettingValue(hive_, keyPath_, LiteralRange(kDateName)); }

bool WindowsSetting::RemoveKey() {
  // The parent key is the path before the last backslash. For Settings\Client\X it is
  // Settings\Client, and the subkey named name_ is deleted under it; a missing subkey counts as
  // deleted.
  const std::string path = keyPath_.Str();
  const std::size_t slash = path.rfind('\\');
  const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
  RegistryKey key;
  if (!OpenSettingKey(hive_, ViewRange(parent), key)) return false;
  const long rc = Registry::DeleteKey(key.Get(), name_.Range_());
  if (rc != Registry::kSuccess && rc != Registry::kNotFound) return false;
  keyState_ = kNo;
  return true;
}

bool WindowsSetting::LoadValue() {
  AutoUString<UTF8> text;
  if (!ReadSettingText(hive_, keyPath_, LiteralRange(kValueName), text)) return false;
  value_ = std::move(text);
  return true;
}

bool WindowsSetting::LoadEffectiveDate() {
  try {
    AutoUString<UTF8> text;
    // An empty date text counts as absent, the same as a missing one.
    if (!ReadSettingText(hive_, keyPath_, LiteralRange(kDateName), text) || text.IsEmpty()) return false;
    date_ = DateTimeToMicroseconds(ParseTimeText(text));
    return true;
  } catch (...) {
    return false;  // a date the parser refuses counts as absent
  }
}

void WindowsSetting::LoadState() {
  RegistryKey key;
  // When the key cannot be opened, every unknown state becomes no. States that are already known,
  // such as ones set by a write, are kept.
  if (!OpenSettingKey(hive_, keyPath_, key)) {
    keyState_ = kNo;
    if (valueState_ == kUnknown) valueState_ = kNo;
    if (dateState_ == kUnknown) dateState_ = kNo;
  } else {
    keyState_ = kYes;
    if (valueState_ == kUnknown) valueState_ = LoadValue() ? kYes : kNo;
    if (dateState_ == kUnknown) dateState_ = LoadEffectiveDate() ? kYes : kNo;
  }
  // The deleted mark is derived from the value and date states, by the same rule IsDeleted
  // applies.
  deletedState_ = (valueState_ == kNo && dateState_ == kYes) ? kYes : kNo;
}

bool WindowsSetting::RemoveValue() {
  if (!EnsureRegKey(hive_, keyPath_)) return false;
  return DeleteSettingValue(hive_, keyPath_, LiteralRange(kValueName));
}

// --- iteration ---------------------------------------------------------------------------------------

namespace WindowsPlatform {

WSIInternal::WSIInternal(HKEY hive, TextRange subsectionKeyPath)
    : hive_(hive), keyPath_(subsectionKeyPath), single_(false), setting_(hive, subsectionKeyPath, TextRange()) {
  // Loads the first subkey at once, so the iterator already stands on the first setting, or at its
  // end for an empty or missing subsection.
  Next();
}

WSIInternal::WSIInternal(HKEY hive, TextRange subsectionKeyPath, TextRange name)
    : hive_(hive), keyPath_(subsectionKeyPath), single_(true), setting_(hive, subsectionKeyPath, name) {
  // A single-setting iterator holds only that setting and is at its end when the setting does not
  // exist; Next then only ends it.
  atEnd_ = !setting_.Exists();
}

void WSIInternal::Next() {
  if (single_ || atEnd_) {
    atEnd_ = true;
    return;
  }
  try {
    RegistryKey key;
    // The key is reopened on every step and enumerated by index. Any failure, including an
    // exception, ends the iteration.
    if (!OpenSettingKey(hive_, keyPath_, key)) {
      atEnd_ = true;
      return;
    }
    RegistrySubkeyEntry entry;
    if (TryEnumRegistrySubkey(key.Get(), index_, entry) != Registry::kSuccess) {
      atEnd_ = true;
      return;
    }
    setting_ = WindowsSetting(hive_, keyPath_, TranscodeU16ToU8(entry.name.Range_()));
    // Once a setting is loaded, index_ points one past it.
    ++index_;
  } catch (...) {
    atEnd_ = true;
  }
}

bool WSIInternal::Delete() {
  if (!setting_.RemoveKey()) return false;
  // Removing a subkey shifts the following ones down by one. With a, b and c and a current, index_
  // is 1; deleting a sets it to 0, so the next Next loads b.
  if (index_ > 0) --index_;  // the next key moved into this place
  return true;
}

// --- the store -----------------------------------------------------------------------------------

AutoUString<UTF8> WindowsSettingStore::SubsectionPath(TextRange subsection) const {
  return Format2("{p}\\{s}", root_, subsection);
}

WindowsSetting WindowsSettingStore::SettingOf(TextRange subsection, TextRange name) const {
  return WindowsSetting(hive_, SubsectionPath(subsection), name);
}

WindowsSettingIterator WindowsSettingStore::IterateSubsection(TextRange subsection) {
  return WindowsSettingIterator(new WSIInternal(hive_, SubsectionPath(subsection)));
}

WindowsSettingIterator WindowsSettingStore::FindSetting(TextRange subsection, TextRange name) {
  // An empty subsection or name gives an empty iterator, which FindSettingText checks before use.
  if (subsection.empty() || name.empty()) return WindowsSettingIterator();
  return WindowsSettingIterator(new WSIInternal(hive_, SubsectionPath(subsection), name));
}

bool WindowsSettingStore::SetValue(TextRange subsection, TextRange name, TextRange text, std::int64_t date,
                                   bool* laterDateStored) {
  return SettingOf(subsection, name).SetValue(text, date, laterDateStored);
}

bool WindowsSettingStore::WriteValue(TextRange subsection, TextRange name, TextRange text) {
  return SettingOf(subsection, name).WriteValue(text);
}

bool WindowsSettingStore::WriteEffectiveDate(TextRange subsection, TextRange name, std::int64_t date) {
  return SettingOf(subsection, name).WriteEffectiveDate(date);
}

bool WindowsSettingStore::MarkDeleted(TextRange subsection, TextRange name, std::int64_t date, bool* laterDateStored) {
  return SettingOf(subsection, name).MarkDeleted(date, laterDateStored);
}

bool WindowsSettingStore::Flush() { return FlushSettingKey(hive_, root_); }

bool WindowsSettingStore::FlushSubsection(TextRange subsection) {
  return FlushSettingKey(hive_, SubsectionPath(subsection));
}

bool WindowsSettingStore::FlushSetting(TextRange subsection, TextRange name) {
  // Flushes the setting's own key, which is the subsection path joined with the name.
  return FlushSettingKey(hive_, JoinSettingPath(SubsectionPath(subsection), name));
}

bool WindowsSettingStore::ClearEffectiveDates(TextRange subsection) {
  bool ok = true;
  // Writing ok = step && ok runs the step for every setting even after a failure; the result is
  // false when any step failed.
  for (WindowsSettingIterator it = IterateSubsection(subsection); !it->AtEnd(); it->Next())
    ok = it->DeleteEffectiveDate() && ok;
  return ok;
}

bool WindowsSettingStore::DeleteSetting(TextRange subsection, TextRange name) {
  return SettingOf(subsection, name).RemoveKey();
}

bool WindowsSettingStore::DeleteSettingsWithPrefix(TextRange subsection, TextRange prefix) {
  bool ok = true;
  for (WindowsSettingIterator it = IterateSubsection(subsection); !it->AtEnd(); it->Next()) {
    // An empty prefix matches every name, which DeleteSubsectionSettings relies on. Delete steps
    // the index back, so Next does not skip the setting that moved up.
    if (StartsWith(it->Name(), prefix)) ok = it->Delete() && ok;
  }
  return ok;
}

bool WindowsSettingStore::DeleteSubsectionSettings(TextRange subsection) {
  return DeleteSettingsWithPrefix(subsection, TextRange());
}

template <class Step>
bool WindowsSettingStore::ForEachSubsection(Step step) {
  try {
    // A root key that cannot be opened, or any other exception, makes the whole operation return
    // false.
    RegistryKey root = OpenRegistryKey(hive_, TranscodeU8ToU16(root_.Range_()).Range_());
    bool ok = true;
    RegistrySubkeyEntry entry;
    for (std::uint32_t i = 0; EnumRegistrySubkey(root.Get(), i, entry); ++i)
      ok = step(TranscodeU16ToU8(entry.name.Range_())) && ok;
    return ok;
  } catch (...) {
    return false;
  }
}

bool WindowsSettingStore::ClearAllEffectiveDates() {
  return ForEachSubsection([this](const AutoUString<UTF8>& s) { return ClearEffectiveDates(s); });
}

bool WindowsSettingStore::DeleteAllSettings() {
  return ForEachSubsection([this](const AutoUString<UTF8>& s) { return DeleteSubsectionSettings(s); });
}

}  // namespace WindowsPlatform

// --- the typed view ----------------------------------------------------------------------------------

namespace {

// The stored text when the setting exists and is not deleted.
bool FindSettingText(SettingStore<WindowsSettingIterator>& store, TextRange subsection, TextRange name,
                     AutoUString<UTF8>& text) {
  if (name.empty()) return false;
  const WindowsSettingIterator found = store.FindSetting(subsection, name);
  if (found.IsEmpty()) return false;
  const WindowsSettingIterator it(found);
  // A deleted setting reads as not found, even though its key and date remain.
  if (it->AtEnd() || it->IsDeleted()) return false;
  text.Assign(it->Value());
  return true;
}

}  // namespace

using ClientSubsection = QXLSubsectionSettings<SettingStore<WindowsSettingIterator>>;

AutoUString<UTF8> ClientSubsection::GetString(TextRange name, bool& found) {
  AutoUString<UTF8> text;
  found = FindSettingText(store_, subsection_, name, text);
  return text;
}

bool ClientSubsection::SetString(TextRange name, TextRange text) {
  // The current time becomes the effective date, so the write is refused only when a later date is
  // already stored.
  return store_.SetValue(subsection_, name, text, CurrentTimeMicroseconds());
}

bool ClientSubsection::WriteString(TextRange name, TextRange text) { return store_.WriteValue(subsection_, name, text); }

std::uint32_t ClientSubsection::GetUInt32(TextRange name, bool& found) {
  const AutoUString<UTF8> text = GetString(name, found);
  std::uint32_t value = 0;
  // Text the parser refuses reads as not found with value 0, the same as a missing setting.
  if (found && TryParseUnsigned32(text, value) != 0) {
    found = false;
    value = 0;
  }
  return found ? value : 0;
}

bool ClientSubsection::SetUInt32(TextRange name, std::uint32_t value) {
  return SetString(name, FormatUnsigned32(value, 1).Range());
}

std::uint64_t ClientSubsection::GetUInt64(TextRange name, bool& found) {
  const AutoUString<UTF8> text = GetString(name, found);
  std::uint64_t value = 0;
  if (found && ParseUnsigned64Code(text, value) != 0) found = false;
  return value;
}

bool ClientSubsection::SetUInt64(TextRange name, std::uint64_t value) {
  return SetString(name, FormatUnsigned64(value, 1).Range());
}

std::int64_t ClientSubsection::GetInteger(TextRange name, bool& found, std::uint32_t flags) {
  const AutoUString<UTF8> text = GetString(name, found);
  if (!found) return 0;
  std::int64_t value = 0;
  // Signed parsing comes first. Flag bit 2 also accepts unsigned text above the signed range and
  // reinterprets it, so 18446744073709551615 reads as -1.
  if (TryParseSigned64(text, value) == 0) return value;
  found = false;
  if (flags & 2) {
    std::uint64_t u = 0;
    if (ParseUnsigned64Code(text, u) == 0) {
      found = true;
      return static_cast<std::int64_t>(u);
    }
  }
  return 0;
}

bool ClientSubsection::SetInteger(TextRange name, std::int64_t value) {
  // Negative values are stored in their unsigned form, so -1 is written as 18446744073709551615.
  return SetUInt64(name, static_cast<std::uint64_t>(value));
}

bool ClientSubsection::GetFlag(TextRange name, bool& found) {
  const std::uint32_t n = GetUInt32(name, found);
  // Only 0 and 1 are valid; any larger number reads as not found and false.
  if (found && n > 1) found = false;
  return found && n == 1;
}

bool ClientSubsection::SetFlag(TextRange name, bool flag) { return SetUInt32(name, flag ? 1 : 0); }

FileLocation ClientSubsection::GetLocation(TextRange name, bool& found) {
  const AutoUString<UTF8> text = GetString(name, found);
  return found ? FileLocation(text) : FileLocation();
}

bool ClientSubsection::SetLocation(TextRange name, const FileLocation& location) {
  // Stored through SetString, so the current time becomes its effective date.
  return SetString(name, location.Text());
}

bool ClientSubsection::Flush() { return store_.FlushSubsection(subsection_); }
bool ClientSubsection::FlushSetting(TextRange name) { return store_.FlushSetting(subsection_, name); }
bool ClientSubsection::ClearEffectiveDates() { return store_.ClearEffectiveDates(subsection_); }

bool IsProtectedSettingName(TextRange name) {
  static const std::set<std::string> kNames = {
      "_QXLServer_Database_Password", "_Dezovuvuve Revadu_ClientRegister_ProxyPass",
      "_QXLRelay_Comm_KeyExchangePassword", "_QXLRelay_Comm_ClientCertUpdatePassword", "_QXLClient_Comm_ProxyPass",
      "_QXLRelay_Diagnostics_Password", "_QXLClient_SecureRegistration", "EmailServerPassword",
      "EmailServerClientID", "EmailServerTenantID", "EmailServerClientSecret", "EmailServerAccessToken",
      "EmailServerRefreshToken", "EmailServerTokenAuthorizationURI"};
  // Matching is exact and case-sensitive on the whole name.
  return kNames.count(name.Str()) != 0;
}

WindowsPlatform::WindowsSettingStore& GetRootSettingStore() {
  // Built on the first call and kept for the process. Every subsection view shares this one store,
  // rooted at the fixed Settings key under the local machine hive.
  static WindowsPlatform::WindowsSettingStore store(
      HiveLocalMachine(), Format1("{base}\\Settings", LiteralRange("Software\\Morvex\\DaduziruroDoreze")));
  return store;
}

SubsectionStore& GetClientSettings() {
  // The Client subsection view over the root store, built once on the first call.
  static ClientSubsection client(GetRootSettingStore(), LiteralRange("Client"));
  return client;
}

bool ReadClientNumber(TextRange name, std::uint32_t& value, std::uint32_t minimum, std::uint32_t maximum,
                      std::uint32_t defaultValue) {
  bool found = false;
  const AutoUString<UTF8> text = GetClientSettings().GetString(name, found);
  // Returns false only when the setting is missing; every other path returns true with a value in
  // range.
  if (!found) {
    value = defaultValue;
    return false;
  }
  std::uint64_t number = 0;
  bool digits = false, bad = false, tooBig = false;
  // Leading spaces are skipped and a NUL ends the text. Any other non-digit, including a space
  // after digits, marks the text bad.
  for (const char c : text.View()) {
    if (c == 0) break;
    if (c == ' ' && !digits) continue;
    if (c < '0' || c > '9') {
      bad = true;
      break;
    }
    digits = true;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    // Once the number passes UINT32_MAX it is clamped to the maximum, so later digits cannot bring
    // it back into range.
    if (number > UINT32_MAX) tooBig = true;
  }
  // An empty text, or one of only spaces, gives the default without writing anything back.
  if (!digits && !bad) {
    value = defaultValue;
    return true;
  }
  std::uint64_t result = number;
  bool replaced = false;
  // Take minimum 5, maximum 50 and default 10: "x7" becomes 10, "80" becomes 50 and "3" becomes 5,
  // and each of these is written back, while " 20" stays 20 and is not.
  if (bad) {
    result = defaultValue;
    replaced = true;
  } else if (tooBig || number > maximum) {
    result = maximum;
    replaced = true;
  }
  if (result < minimum) {
    result = minimum;
    replaced = true;
  }
  value = static_cast<std::uint32_t>(result);
  if (!replaced) return true;
  // The corrected number is written back as a convenience; the value read stays valid when the
  // registry cannot be written.
  if (!GetClientSettings().WriteString(name, FormatUnsigned32(value, 1).Range()) &&
      IsLogLevelEnabled(LiteralRange("debug"))) {
    LogStatement(LiteralRange("debug")) << LiteralRange("Could not store the corrected client setting ") << name;
  }
  return true;
}

bool ReadClientFlag(TextRange name, bool& flag, bool defaultValue) {
  std::uint32_t n = 0;
  // With the range 0 to 1 the number is always clamped to 0 or 1, so only a missing setting
  // returns false and the default; "7" reads as true after being corrected to 1.
  if (ReadClientNumber(name, n, 0, 1, defaultValue ? 1 : 0) && n <= 1) {
    flag = n == 1;
    return true;
  }
  flag = defaultValue;
  return false;
}

bool ReadClientLocation(TextRange name, FileLocation& location, const FileLocation& defaultLocation) {
  bool found = false;
  const FileLocation read = GetClientSettings().GetLocation(name, found);
  // A missing setting gives the default location and false; an empty stored text counts as found.
  location = found ? read : defaultLocation;
  return found;
}
