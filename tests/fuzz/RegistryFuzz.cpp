// Fuzz target of the registry file reader: any text is read into a hive, and the text it is rewritten
// as reads back to the same hive (rewriting it again changes nothing).

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/RegistryStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string once = Registry::ReformatHiveText(StringRange(text), LiteralRange("HKEY_LOCAL_MACHINE"));
  const std::string twice = Registry::ReformatHiveText(StringRange(once), LiteralRange("HKEY_LOCAL_MACHINE"));
  if (once != twice) __builtin_trap();
  return 0;
}
