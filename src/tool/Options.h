#pragma once

#include <bitset>
#include <cstdint>
#include <vector>

#include "foundation/NullOr.h"
#include "history/ContentFilter.h"
#include "http/HTTPSConfig.h"
#include "platform/FileLocation.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

// One flag per option; several options share the network flag and the filter flag.
enum class OptionFlag : std::uint8_t {
  Network,  // -usehttps, -no-usehttps, -proxy, -cacert
  Filter,   // every content filter option
  NoVerify,
  RemoteDir,
  Help,
  HelpFilter,
  Run,
  Log,
  CreateSiteList,
  Site,
  CreateFileList,
  CreateManualList,
  CreateFilterList,
  File,
  Download,
  Cache,
  WebUICompat,
  OtherSites,
  CheckTovrel,
  CheckManual,
  Resync,
  Status,
  Temp,
  NoGather,
  Fips,
  TlsCipherList,
  AllowEmptySite,
  ReplaceUrl,
  CliGather,
  Count,
};

class OptionSet {
 public:
  bool Has(OptionFlag flag) const { return bits_.test(static_cast<std::size_t>(flag)); }
  void Set(OptionFlag flag) { bits_.set(static_cast<std::size_t>(flag)); }
  bool IsEmpty() const { return bits_.none(); }

 private:
  std::bitset<static_cast<std::size_t>(OptionFlag::Count)> bits_;
};

struct ToolOptions {
  OptionSet optionSet;
  AutoUString<UTF8> siteListFile;
  AutoUString<UTF8> fileList;
  AutoUString<UTF8> manualList;
  AutoUString<UTF8> filterList;
  AutoUString<UTF8> remoteDir;
  AutoUString<UTF8> cacheFolder;
  AutoUString<UTF8> otherSitesFolder;
  AutoUString<UTF8> proxyText;
  NullOr<FileLocation> caBundleFile;
  NullOr<FileLocation> tempFolder;
  AutoUString<UTF8> tlsCipherList;
  std::int32_t httpsMode = 2;
  bool allowUnsafeLegacyRenegotiation = false;
  std::int32_t jobCount = 2;
  std::uint32_t timeoutSeconds = 0;
  std::int32_t logRetentionDays = 30;
  std::int32_t debugLogRetentionDays = 10;
  bool skipCacheCheck = false;
  bool noVerify = false;
  bool debugFlag = false;
  ContentFilter contentFilter;

  bool Has(OptionFlag flag) const { return optionSet.Has(flag); }
};

// The process-wide verbose flag (-v, -verbose, -debug), read by the operations of every subsystem.
extern bool verboseFlag;

// Reads the arguments after the program name (UTF-8), printing each option's messages as it goes.
// Returns the ok flag: false after the first option error, which ends the reading. The tool
// folder resolves a relative -temp.
bool ReadToolOptions(const std::vector<AutoUString<UTF8>>& arguments, const FileLocation& toolFolder,
                     ToolOptions& options);

// The message of the first combination rule that fails, or null when every rule passes.
const char* CheckOptionCombinations(const ToolOptions& options);

HTTPSConfig BuildHTTPSConfig(const ToolOptions& options, const FileLocation& defaultCaBundle);
