/*
 * Declares a settings store kept in the registry. A RegImpSetting caches one setting's key, value,
 * date and deleted state behind tri-state flags, and WindowsSetting supplies the storage calls
 * that fill and clear that cache. WSIInternal walks the settings of a subsection, or holds one
 * named setting, through a single reused WindowsSetting. WindowsSettingIterator owns such a walker
 * on the heap, cloning it on copy and releasing it on destruction. WindowsSettingStore resolves
 * subsection and setting names below its root and hands out these iterators, and
 * QXLSubsectionSettings offers one subsection of a store as typed getters and setters.
 */
#pragma once

#include <cstdint>
#include <memory>

#include "platform/FileLocation.h"
#include "platform/RegistryAccess.h"
#include "text/AutoUString.h"

// The client agent's settings tree: below "Software\Morvex\DaduziruroDoreze\Settings", one key per
// subsection ("Client") and one key per setting holding the REG_SZ values "value" and "effective
// date". A key with a date but no value marks a deleted setting, so an older write is refused.
// Dates are microseconds since 1970 UTC; kNoDate stands for none.

inline constexpr std::int64_t kNoDate = INT64_MIN;

// One setting; its parts are loaded on first use and cached.
class RegImpSetting {
 public:
  // The state fields below default to kUnknown and date_ to kNoDate, so a freshly built setting
  // has read nothing yet.
  RegImpSetting(HKEY hive, TextRange parentKeyPath, TextRange name);
  virtual ~RegImpSetting() = default;

  // The storage calls are pure virtual, so the non-virtual getters and writers below are written
  // once and a backend only supplies these hooks.
  virtual bool RemoveEffectiveDate() = 0;
  virtual bool RemoveKey() = 0;
  virtual bool LoadValue() = 0;
  virtual bool LoadEffectiveDate() = 0;
  virtual void LoadState() = 0;
  virtual bool RemoveValue() = 0;

  TextRange Value();
  std::int64_t EffectiveDate();
  bool Exists();
  bool IsDeleted();
  // laterDateStored defaults to null, so callers that do not need the extra answer may omit it.
  bool SetValue(TextRange text, std::int64_t date, bool* laterDateStored = nullptr);
  bool WriteValue(TextRange text);
  bool WriteEffectiveDate(std::int64_t date);
  bool MarkDeleted(std::int64_t date, bool* laterDateStored = nullptr);

  TextRange Name() const { return name_.Range_(); }
  TextRange KeyPath() const { return keyPath_.Range_(); }

 protected:
  // Tri-state cache marks: kUnknown means not loaded yet, while kYes and kNo are a loaded answer.
  enum : std::uint8_t { kUnknown = 0, kYes = 1, kNo = 2 };
  HKEY hive_;
  AutoUString<UTF8> keyPath_;
  AutoUString<UTF8> name_;
  // Each state byte records whether the fact it names, or the field after it, has been loaded;
  // value_ and date_ mean nothing while their state is kUnknown.
  std::uint8_t keyState_ = kUnknown;
  std::uint8_t deletedState_ = kUnknown;
  std::uint8_t valueState_ = kUnknown;
  AutoUString<UTF8> value_;
  std::uint8_t dateState_ = kUnknown;
  // Starts at kNoDate, so an unloaded or missing date reads as none.
  std::int64_t date_ = kNoDate;
};

// Takes the base constructor unchanged and only supplies the six storage hooks.
class WindowsSetting : public RegImpSetting {
 public:
  using RegImpSetting::RegImpSetting;
  bool RemoveEffectiveDate() override;
  bool RemoveKey() override;
  bool LoadValue() override;
  bool LoadEffectiveDate() override;
  void LoadState() override;
  bool RemoveValue() override;
};

namespace WindowsPlatform {

// Callers reach a walker only through pointers: they copy it with Clone and end its life with
// Release rather than delete, and the destructor is virtual for that reason.
class WSIInterface {
 public:
  virtual void Next() = 0;
  virtual bool AtEnd() const = 0;
  virtual TextRange Name() = 0;
  virtual TextRange Value() = 0;
  virtual std::int64_t EffectiveDate() = 0;
  virtual bool Exists() = 0;
  virtual bool IsDeleted() = 0;
  virtual bool DeleteEffectiveDate() = 0;
  virtual bool Delete() = 0;
  virtual WSIInterface* Clone() const = 0;
  virtual void Release() = 0;
  virtual HKEY Hive() const = 0;
  virtual TextRange KeyPath() const = 0;
  virtual bool IsSingle() const = 0;
  virtual std::uint32_t Index() const = 0;
  virtual RegImpSetting& Setting() = 0;
  virtual ~WSIInterface() = default;
};

// Keeps one WindowsSetting for the current position and forwards every per-setting call to it, so
// Name, Value and the rest describe the setting the walk stands on, while AtEnd is only a stored
// flag.
class WSIInternal : public WSIInterface {
 public:
  // Over every setting of a subsection (positioned on the first), or over one named setting.
  WSIInternal(HKEY hive, TextRange subsectionKeyPath);
  WSIInternal(HKEY hive, TextRange subsectionKeyPath, TextRange name);

  void Next() override;
  bool AtEnd() const override { return atEnd_; }
  TextRange Name() override { return setting_.Name(); }
  TextRange Value() override { return setting_.Value(); }
  std::int64_t EffectiveDate() override { return setting_.EffectiveDate(); }
  bool Exists() override { return setting_.Exists(); }
  bool IsDeleted() override { return setting_.IsDeleted(); }
  bool DeleteEffectiveDate() override { return setting_.RemoveEffectiveDate(); }
  bool Delete() override;
  // Makes a heap copy through the private copy constructor, including whatever the setting has
  // already cached; the copy walks on independently from the same position.
  WSIInterface* Clone() const override { return new WSIInternal(*this); }
  // Pairs with the new in Clone, so only heap-allocated walkers may be released.
  void Release() override { delete this; }
  HKEY Hive() const override { return hive_; }
  TextRange KeyPath() const override { return keyPath_.Range_(); }
  bool IsSingle() const override { return single_; }
  std::uint32_t Index() const override { return index_; }
  RegImpSetting& Setting() override { return setting_; }

 private:
  // Private, so outside code can duplicate a walker only through Clone.
  WSIInternal(const WSIInternal&) = default;

  HKEY hive_;
  AutoUString<UTF8> keyPath_;
  bool single_;
  bool atEnd_ = false;
  std::uint32_t index_ = 0;
  WindowsSetting setting_;
};

// Owns one iterator; copying clones it.
class WindowsSettingIterator {
 public:
  WindowsSettingIterator() = default;
  explicit WindowsSettingIterator(WSIInterface* it) : it_(it) {}
  // Copying clones, so two wrappers never share one walker and each frees its own.
  WindowsSettingIterator(const WindowsSettingIterator& other) : it_(other.it_ ? other.it_->Clone() : nullptr) {}
  // The moved-from wrapper becomes empty, so its destructor releases nothing.
  WindowsSettingIterator(WindowsSettingIterator&& other) noexcept : it_(other.it_) { other.it_ = nullptr; }
  // Copy-and-swap: the by-value parameter already holds a clone or the moved pointer, and the old
  // walker is released when that parameter is destroyed, so self-assignment is harmless.
  WindowsSettingIterator& operator=(WindowsSettingIterator other) noexcept {
    std::swap(it_, other.it_);
    return *this;
  }
  ~WindowsSettingIterator() {
    if (it_) it_->Release();
  }
  bool IsEmpty() const { return it_ == nullptr; }
  // Returns null on an empty wrapper, so IsEmpty must be checked first.
  WSIInterface* operator->() const { return it_; }

 private:
  WSIInterface* it_ = nullptr;
};

}  // namespace WindowsPlatform

using WindowsPlatform::WindowsSettingIterator;

// Declared but not defined, so only iterator types given a specialization, like the one below, can
// be used.
template <class Iterator>
class SettingStore;

template <>
class SettingStore<WindowsSettingIterator> {
 public:
  virtual ~SettingStore() = default;
  virtual WindowsSettingIterator IterateSubsection(TextRange subsection) = 0;
  virtual WindowsSettingIterator FindSetting(TextRange subsection, TextRange name) = 0;
  virtual bool SetValue(TextRange subsection, TextRange name, TextRange text, std::int64_t date,
                        bool* laterDateStored = nullptr) = 0;
  virtual bool WriteValue(TextRange subsection, TextRange name, TextRange text) = 0;
  virtual bool WriteEffectiveDate(TextRange subsection, TextRange name, std::int64_t date) = 0;
  virtual bool MarkDeleted(TextRange subsection, TextRange name, std::int64_t date, bool* laterDateStored = nullptr) = 0;
  virtual bool Flush() = 0;
  virtual bool FlushSubsection(TextRange subsection) = 0;
  virtual bool FlushSetting(TextRange subsection, TextRange name) = 0;
  virtual bool ClearAllEffectiveDates() = 0;
  virtual bool ClearEffectiveDates(TextRange subsection) = 0;
  virtual bool DeleteSetting(TextRange subsection, TextRange name) = 0;
  virtual bool DeleteSettingsWithPrefix(TextRange subsection, TextRange prefix) = 0;
  virtual bool DeleteAllSettings() = 0;
  virtual bool DeleteSubsectionSettings(TextRange subsection) = 0;
};

namespace WindowsPlatform {

// Stores only a hive and a root key path; every subsection and setting is addressed below that
// root.
class WindowsSettingStore : public SettingStore<WindowsSettingIterator> {
 public:
  // Only records hive and root and does not open anything.
  WindowsSettingStore(HKEY hive, TextRange rootKeyPath) : hive_(hive), root_(rootKeyPath) {}
  WindowsSettingIterator IterateSubsection(TextRange subsection) override;
  WindowsSettingIterator FindSetting(TextRange subsection, TextRange name) override;
  bool SetValue(TextRange subsection, TextRange name, TextRange text, std::int64_t date,
                bool* laterDateStored = nullptr) override;
  bool WriteValue(TextRange subsection, TextRange name, TextRange text) override;
  bool WriteEffectiveDate(TextRange subsection, TextRange name, std::int64_t date) override;
  bool MarkDeleted(TextRange subsection, TextRange name, std::int64_t date, bool* laterDateStored = nullptr) override;
  bool Flush() override;
  bool FlushSubsection(TextRange subsection) override;
  bool FlushSetting(TextRange subsection, TextRange name) override;
  bool ClearAllEffectiveDates() override;
  bool ClearEffectiveDates(TextRange subsection) override;
  bool DeleteSetting(TextRange subsection, TextRange name) override;
  bool DeleteSettingsWithPrefix(TextRange subsection, TextRange prefix) override;
  bool DeleteAllSettings() override;
  bool DeleteSubsectionSettings(TextRange subsection) override;

 private:
  AutoUString<UTF8> SubsectionPath(TextRange subsection) const;
  WindowsSetting SettingOf(TextRange subsection, TextRange name) const;
  template <class Step>
  bool ForEachSubsection(Step step);

  HKEY hive_;
  AutoUString<UTF8> root_;
};

}  // namespace WindowsPlatform

// The typed view of one subsection.
class SubsectionStore {
 public:
  virtual ~SubsectionStore() = default;
  virtual AutoUString<UTF8> GetString(TextRange name, bool& found) = 0;
  virtual bool SetString(TextRange name, TextRange text) = 0;
  virtual bool WriteString(TextRange name, TextRange text) = 0;
  virtual std::uint32_t GetUInt32(TextRange name, bool& found) = 0;
  virtual bool SetUInt32(TextRange name, std::uint32_t value) = 0;
  virtual std::uint64_t GetUInt64(TextRange name, bool& found) = 0;
  virtual bool SetUInt64(TextRange name, std::uint64_t value) = 0;
  virtual std::int64_t GetInteger(TextRange name, bool& found, std::uint32_t flags) = 0;
  virtual bool SetInteger(TextRange name, std::int64_t value) = 0;
  virtual bool GetFlag(TextRange name, bool& found) = 0;
  virtual bool SetFlag(TextRange name, bool flag) = 0;
  virtual FileLocation GetLocation(TextRange name, bool& found) = 0;
  virtual bool SetLocation(TextRange name, const FileLocation& location) = 0;
  virtual bool Flush() = 0;
  virtual bool FlushSetting(TextRange name) = 0;
  virtual bool ClearEffectiveDates() = 0;
};

template <class Store>
class QXLSubsectionSettings;

// Holds a reference to the store, so that store must outlive this view, and it keeps its
// subsection name in an AutoUString.
template <>
class QXLSubsectionSettings<SettingStore<WindowsSettingIterator>> : public SubsectionStore {
 public:
  QXLSubsectionSettings(SettingStore<WindowsSettingIterator>& store, TextRange subsection)
      : store_(store), subsection_(subsection) {}
  AutoUString<UTF8> GetString(TextRange name, bool& found) override;
  bool SetString(TextRange name, TextRange text) override;
  bool WriteString(TextRange name, TextRange text) override;
  std::uint32_t GetUInt32(TextRange name, bool& found) override;
  bool SetUInt32(TextRange name, std::uint32_t value) override;
  std::uint64_t GetUInt64(TextRange name, bool& found) override;
  bool SetUInt64(TextRange name, std::uint64_t value) override;
  std::int64_t GetInteger(TextRange name, bool& found, std::uint32_t flags) override;
  bool SetInteger(TextRange name, std::int64_t value) override;
  bool GetFlag(TextRange name, bool& found) override;
  bool SetFlag(TextRange name, bool flag) override;
  FileLocation GetLocation(TextRange name, bool& found) override;
  bool SetLocation(TextRange name, const FileLocation& location) override;
  bool Flush() override;
  bool FlushSetting(TextRange name) override;
  bool ClearEffectiveDates() override;

 private:
  SettingStore<WindowsSettingIterator>& store_;
  AutoUString<UTF8> subsection_;
};

bool IsProtectedSettingName(TextRange name);

WindowsPlatform::WindowsSettingStore& GetRootSettingStore();
SubsectionStore& GetClientSettings();

bool ReadClientNumber(TextRange name, std::uint32_t& value, std::uint32_t minimum, std::uint32_t maximum,
                      std::uint32_t defaultValue);
bool ReadClientFlag(TextRange name, bool& flag, bool defaultValue);
bool ReadClientLocation(TextRange name, FileLocation& location, const FileLocation& defaultLocation);
