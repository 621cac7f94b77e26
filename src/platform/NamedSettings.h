#pragma once

#include <cstdint>

#include "foundation/Exception.h"
#include "text/AutoUString.h"

// A text setting could not be written back.
OSTREL_EXCEPTION(ConfigurationStringWriteError, DebuggableException);

// The registry key and value name of a named setting; false for a kind above 3.
// Kinds: 0 per user, 1 per machine, 2 and 3 the client settings ("value" of one key each).
bool BuildSettingPath(std::int32_t kind, TextRange application, TextRange module, TextRange variable,
                      AutoUString<UTF8>& keyPath, AutoUString<UTF8>& valueName);

// A text setting, read once when it is made; a missing or unusable value keeps the default.
class ConfigurationString {
 public:
  ConfigurationString(std::int32_t kind, TextRange application, TextRange module, TextRange variable,
                      TextRange defaultValue);
  virtual ~ConfigurationString() = default;

  TextRange Value() const { return value_.Range_(); }
  // Stores the text, creating the key when needed; raises ConfigurationStringWriteError.
  void Write(TextRange text);

 private:
  std::int32_t kind_;
  AutoUString<UTF8> application_;
  AutoUString<UTF8> module_;
  AutoUString<UTF8> variable_;
  AutoUString<UTF8> value_;
};

// A number setting: REG_DWORD for kinds 0 and 1, decimal text for kinds 2 and 3.
class ConfigurationNumber {
 public:
  ConfigurationNumber(std::int32_t kind, TextRange application, TextRange module, TextRange variable,
                      std::uint32_t defaultValue);
  virtual ~ConfigurationNumber() = default;

  std::uint32_t Value() const { return value_; }

 private:
  std::int32_t kind_;
  AutoUString<UTF8> application_;
  AutoUString<UTF8> module_;
  AutoUString<UTF8> variable_;
  std::uint32_t value_;
};
