// Fuzz target of the URL parser, comparison and composition: any input gives parts inside the text
// or the typed errors of the URL units.

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/URL.h"
#include "http/URLCompose.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = all.find('\n');
  const std::string text = all.substr(0, cut);
  const std::string other = cut == std::string::npos ? std::string() : all.substr(cut + 1);
  const URLInfo info(StringRange(text));
  try {
    info.Port();
  } catch (const InvalidURLInfoUse&) {
  }
  try {
    URL(StringRange(text)).Compose();
    UrlEncodeUrl(StringRange(text));
  } catch (const InvalidPortNumber&) {
  }
  try {
    ResolveURL(StringRange(text), StringRange(other));
  } catch (const URLEncodedDataNonAscii&) {
  }
  const bool less = URLLess(StringRange(text), StringRange(other));
  const bool greater = URLLess(StringRange(other), StringRange(text));
  const bool equivalent = URLsEquivalent(StringRange(text), StringRange(other));
  if ((less && greater) || (equivalent != (!less && !greater))) __builtin_trap();
  if (equivalent && URLHash(StringRange(text)) != URLHash(StringRange(other))) __builtin_trap();
  return 0;
}
