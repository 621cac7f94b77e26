// Fuzz target of the action-script readers: any input either parses, or raises a member of the
// action syntax error family carrying a command ordinal; the prefetch-line scanner never raises.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "content/ActionScriptParser.h"
#include "content/DownloadCommands.h"
#include "content/PrefetchLines.h"
#include "download/DownloadItem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string script(reinterpret_cast<const char*>(data), size);
  for (const bool strongest : {true, false}) {
    MirrorDownloadActionParser parser;
    DownloadSpecList list;
    Version version;
    try {
      parser.ParseDownloads(StringRange(script), list, version, nullptr, strongest);
    } catch (const ActionSyntaxError&) {
    }
    for (std::uint32_t i = 0; i < list.Count(); ++i) list.At(i).CacheBaseName();
  }
  try {
    CountActionCommands(StringRange(script));
  } catch (const ActionSyntaxError&) {
  }
  std::vector<DownloadSpec> records;
  SplitPrefetchLines(StringRange(script), records, false);
  return 0;
}
