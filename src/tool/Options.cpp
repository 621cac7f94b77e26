/*
 * Reads the tool's command-line arguments into ToolOptions, then judges which combinations of them
 * may stand together. ReadToolOptions walks the arguments once: each one is looked up in
 * kOptionsTable, and its OptionsId drives OptionsReader::Apply. Apply sets an OptionFlag and, for
 * options that take a value, consumes the following argument and parses or stores it.
 * CheckOptionCombinations runs afterwards over the filled options and tests kOptionsRules in
 * order. The reader prints its own messages, while the checker returns its message to the caller.
 * BuildHTTPSConfig turns the network fields into an HTTPSConfig.
 */
#include "tool/Options.h"

#include <cstddef>
#include <limits>

#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "platform/FileErrors.h"
#include "platform/FileSystem.h"
#include "text/Regex.h"
#include "tool/ConsoleOutput.h"
#include "tool/ImportResponse.h"
#include "tool/StartupServices.h"

// Set to true by -v, -verbose and -debug; nothing here sets it back to false, so once on it stays
// on.
bool verboseFlag = false;

namespace {

// Exact compares an argument byte for byte with the table name; AnyCase ignores ASCII letter case,
// so "-SITE" matches "-site" while "-HELP" matches nothing and is reported as unknown.
enum class OptionsMatch : std::uint8_t { Exact, AnyCase };

// One value per option behaviour rather than per name: "-v" and "-verbose" share Verbose, and
// "-debuglogretention" and "-dlr" share DebugLogRetention.
enum class OptionsId : std::uint8_t {
  UseHttps, NoUseHttps, Proxy, CaCert, NoVerify, RemoteDir, Help, HelpFilter, Run, Log,
  CreateSiteList, Site, CreateFileList, CreateManualList, CreateFilterList, File, Download, Cache,
  WebUICompat, Verbose, Debug, LogRetention, DebugLogRetention, Timeout, SkipCacheCheck, OtherSites,
  FSource, FSourceId, FCategory, FCve, FSeverity, FProduct, IncludeCorrupt, IncludeSuperseded, FDays,
  CheckTovrel, CheckManual, Resync, Status, Temp, NoGather, Fips, TlsCipherList, AllowEmptySite,
  ReplaceUrl, CliGather, AllowUnsafeLegacyRenegotiation,
};

struct OptionsEntry {
  const char* name;
  OptionsMatch match;
  OptionsId id;
};

// In matching order: the first name that matches an argument decides.
constexpr OptionsEntry kOptionsTable[] = {
    {"-usehttps", OptionsMatch::Exact, OptionsId::UseHttps},
    {"-no-usehttps", OptionsMatch::Exact, OptionsId::NoUseHttps},
    {"-proxy", OptionsMatch::Exact, OptionsId::Proxy},
    {"-cacert", OptionsMatch::Exact, OptionsId::CaCert},
    {"-noverify", OptionsMatch::Exact, OptionsId::NoVerify},
    {"-remotedir", OptionsMatch::Exact, OptionsId::RemoteDir},
    {"-help", OptionsMatch::Exact, OptionsId::Help},
    {"-helpfilter", OptionsMatch::Exact, OptionsId::HelpFilter},
    {"-run", OptionsMatch::Exact, OptionsId::Run},
    {"-log", OptionsMatch::Exact, OptionsId::Log},
    {"-createsitelist", OptionsMatch::AnyCase, OptionsId::CreateSiteList},
    {"-site", OptionsMatch::AnyCase, OptionsId::Site},
    {"-createfilelist", OptionsMatch::AnyCase, OptionsId::CreateFileList},
    {"-createmanuallist", OptionsMatch::AnyCase, OptionsId::CreateManualList},
    {"-createfilterlist", OptionsMatch::AnyCase, OptionsId::CreateFilterList},
    {"-file", OptionsMatch::AnyCase, OptionsId::File},
    {"-download", OptionsMatch::AnyCase, OptionsId::Download},
    {"-cache", OptionsMatch::AnyCase, OptionsId::Cache},
    {"-webuicompat", OptionsMatch::AnyCase, OptionsId::WebUICompat},
    {"-v", OptionsMatch::Exact, OptionsId::Verbose},
    {"-verbose", OptionsMatch::Exact, OptionsId::Verbose},
    {"-debug", OptionsMatch::AnyCase, OptionsId::Debug},
    {"-logretention", OptionsMatch::AnyCase, OptionsId::LogRetention},
    {"-debuglogretention", OptionsMatch::AnyCase, OptionsId::DebugLogRetention},
    {"-dlr", OptionsMatch::AnyCase, OptionsId::DebugLogRetention},
    {"-timeout", OptionsMatch::AnyCase, OptionsId::Timeout},
    {"-skipcachecheck", OptionsMatch::AnyCase, OptionsId::SkipCacheCheck},
    {"-othersites", OptionsMatch::Exact, OptionsId::OtherSites},
    {"-fsource", OptionsMatch::AnyCase, OptionsId::FSource},
    {"-fsourceid", OptionsMatch::AnyCase, OptionsId::FSourceId},
    {"-fcategory", OptionsMatch::AnyCase, OptionsId::FCategory},
    {"-fcve", OptionsMatch::AnyCase, OptionsId::FCve},
    {"-fseverity", OptionsMatch::AnyCase, OptionsId::FSeverity},
    {"-fproduct", OptionsMatch::AnyCase, OptionsId::FProduct},
    {"-includecorrupt", OptionsMatch::AnyCase, OptionsId::IncludeCorrupt},
    {"-includesuperseded", OptionsMatch::AnyCase, OptionsId::IncludeSuperseded},
    {"-fdays", OptionsMatch::AnyCase, OptionsId::FDays},
    {"-checktovrel", OptionsMatch::AnyCase, OptionsId::CheckTovrel},
    {"-checkmanual", OptionsMatch::AnyCase, OptionsId::CheckManual},
    {"-resync", OptionsMatch::AnyCase, OptionsId::Resync},
    {"-status", OptionsMatch::AnyCase, OptionsId::Status},
    {"-temp", OptionsMatch::Exact, OptionsId::Temp},
    {"-nogather", OptionsMatch::AnyCase, OptionsId::NoGather},
    {"-fips", OptionsMatch::AnyCase, OptionsId::Fips},
    {"-tlscipherlist", OptionsMatch::AnyCase, OptionsId::TlsCipherList},
    {"-allowemptysite", OptionsMatch::AnyCase, OptionsId::AllowEmptySite},
    {"-replaceurl", OptionsMatch::AnyCase, OptionsId::ReplaceUrl},
    {"-cligather", OptionsMatch::AnyCase, OptionsId::CliGather},
    {"-allowUnsafeLegacyRenegotiation", OptionsMatch::AnyCase, OptionsId::AllowUnsafeLegacyRenegotiation},
};

// Searches the table in order and returns the first entry whose name matches under that entry's
// match mode, or nullptr when none does. The whole argument must equal the name, so a prefix such
// as "-sit" or an attached value such as "-site=x" finds nothing.
const OptionsEntry* OptionsFind(TextRange argument) {
  for (const OptionsEntry& entry : kOptionsTable) {
    const TextRange name = CStringRange(entry.name);
    if (entry.match == OptionsMatch::Exact ? Equals(argument, name) : EqualsIgnoreCaseAscii(argument, name))
      return &entry;
  }
  return nullptr;
}

// Also true for the empty text, since no character fails; only ASCII '0' to '9' pass, so a sign, a
// space or a decimal point gives false.
bool IsAllDigits(TextRange text) {
  for (char c : text.View())
    if (c < '0' || c > '9') return false;
  return true;
}

// A numeric option value: digits only (the empty text reads as 0) that fit a signed 32-bit
// integer. A longer numeral counts as no number, so it gets the option's "not a number" message.
bool OptionsReadNumber(TextRange text, std::int32_t& value) {
  // Values arrive through NextValue, which refuses a text that starts with '-', so negative
  // numbers never reach here; leading zeros are accepted, and "007" gives 7.
  if (!IsAllDigits(text)) return false;
  std::int64_t number = 0;
  for (char c : text.View()) {
    number = number * 10 + (c - '0');
    // The check runs after each digit, so the 64-bit accumulator never exceeds ten times the
    // 32-bit maximum plus nine and cannot overflow; "2147483647" passes, while "2147483648" fails
    // on its last digit.
    if (number > std::numeric_limits<std::int32_t>::max()) return false;
  }
  value = static_cast<std::int32_t>(number);
  return true;
}

// Decimal text of a 32-bit value for messages; eleven characters hold the longest such numeral,
// "-2147483648".
ConstData<11> OptionsDecimal(std::int32_t value) { return FormatSigned32(value, 1); }

// The option reader's walk over the arguments.
class OptionsReader {
 public:
  // Keeps references only, so the argument vector, the tool folder and the options must outlive
  // the reader; the TextRange values it hands out point into the argument strings.
  OptionsReader(const std::vector<AutoUString<UTF8>>& arguments, const FileLocation& toolFolder,
                ToolOptions& options)
      : arguments_(arguments), toolFolder_(toolFolder), options_(options) {}

  // index_ is a member rather than a loop local because value-taking options advance it through
  // NextValue, so the loop skips each consumed value. The first unknown option or failing Apply
  // ends the walk with false, and options holds only what came before it. For example, "-site
  // a.txt -bogus -download" sets Site and stops without reaching -download.
  bool Read() {
    for (index_ = 0; index_ < arguments_.size(); ++index_) {
      const TextRange argument = arguments_[index_].Range_();
      const OptionsEntry* entry = OptionsFind(argument);
      if (entry == nullptr) return Fail(Format1("Unknown option: {opt} ignored.", argument));
      if (!Apply(entry->id)) return false;
    }
    return true;
  }

 private:
  // Prints the message and returns false, so each failure path can be written as a single return
  // of Fail.
  bool Fail(const AutoUString<UTF8>& message) {
    WriteMessage(message);
    return false;
  }

  // The next argument as this option's value: it must exist and must not begin with "-".
  bool NextValue(TextRange& value) {
    // With "-site" as the last argument there is no value. With "-site -download" the next text
    // begins with "-" and is left to be read as an option. An empty argument does not begin with
    // "-", so it is taken as a value.
    if (index_ + 1 >= arguments_.size()) return false;
    const TextRange next = arguments_[index_ + 1].Range_();
    if (!next.empty() && next[0] == '-') return false;
    ++index_;
    value = next;
    return true;
  }

  // target is written only when a value is present; when the value is missing, target keeps its
  // earlier content.
  bool TextValue(AutoUString<UTF8>& target, const char* missingMessage) {
    TextRange value;
    if (!NextValue(value)) return Fail(Format0(missingMessage));
    target.Assign(value);
    return true;
  }

  // add is a ContentFilter member chosen by the caller, which lets the six filter options share
  // one path. The Filter flag is set before the value is checked, so it is on even when the value
  // is missing.
  bool FilterValue(void (ContentFilter::*add)(TextRange), const char* missingMessage) {
    options_.optionSet.Set(OptionFlag::Filter);
    TextRange value;
    if (!NextValue(value)) return Fail(Format0(missingMessage));
    (options_.contentFilter.*add)(value);
    return true;
  }

  bool Apply(OptionsId id);
  bool ApplyDownload();
  bool ApplyLogRetention();
  bool ApplyDebugLogRetention();
  bool ApplyTimeout();
  bool ApplyFDays();
  bool ApplyTemp();
  bool ApplyTlsCipherList();

  const std::vector<AutoUString<UTF8>>& arguments_;
  const FileLocation& toolFolder_;
  ToolOptions& options_;
  // Index of the argument being read; NextValue moves it past a consumed value.
  std::size_t index_ = 0;
};

// Flag-only options just set their OptionFlag. Value options set the flag first and then read the
// value, so a failed read still leaves the flag set. -usehttps, -no-usehttps, -proxy and -cacert
// all set Network, which the -fips and -tlscipherlist rules accept in place of -download.
// -verbose, -debug, -skipcachecheck and -allowUnsafeLegacyRenegotiation set fields or globals but
// no flag, so no combination rule can see them.
bool OptionsReader::Apply(OptionsId id) {
  OptionSet& set = options_.optionSet;
  switch (id) {
    case OptionsId::UseHttps:
    case OptionsId::NoUseHttps: {
      const std::int32_t mode = id == OptionsId::UseHttps ? 1 : 0;
      // mode is 1 for -usehttps and 0 for -no-usehttps; finding the opposite value already stored
      // means the other option came first. Repeating the same option passes: "-usehttps -usehttps"
      // keeps httpsMode at 1.
      if (options_.httpsMode == 1 - mode) return Fail(Format0("-usehttps and -no-usehttps are alternative options"));
      set.Set(OptionFlag::Network);
      options_.httpsMode = mode;
      return true;
    }
    case OptionsId::Proxy:
      set.Set(OptionFlag::Network);
      return TextValue(options_.proxyText,
                       "-proxy must be used with proxy information in [user:password@]host[:port] format.");
    case OptionsId::CaCert: {
      set.Set(OptionFlag::Network);
      TextRange value;
      if (!NextValue(value)) return Fail(Format0("-cacert must be used with certificate file name."));
      options_.caBundleFile = FileLocation(value);
      return true;
    }
    case OptionsId::NoVerify:
      set.Set(OptionFlag::NoVerify);
      options_.noVerify = true;
      return true;
    case OptionsId::RemoteDir:
      set.Set(OptionFlag::RemoteDir);
      return TextValue(options_.remoteDir, "-remotedir must be used with folder name.");
    case OptionsId::Help: set.Set(OptionFlag::Help); return true;
    case OptionsId::HelpFilter: set.Set(OptionFlag::HelpFilter); return true;
    case OptionsId::Run: set.Set(OptionFlag::Run); return true;
    case OptionsId::Log: set.Set(OptionFlag::Log); return true;
    // -createsitelist and -site both write siteListFile, so when both are given, the value read
    // later is the one kept.
    case OptionsId::CreateSiteList:
      set.Set(OptionFlag::CreateSiteList);
      return TextValue(options_.siteListFile, "-createsitelist must be used with file name.");
    case OptionsId::Site:
      set.Set(OptionFlag::Site);
      return TextValue(options_.siteListFile, "-site must be used with the name of site list file.");
    // -createfilelist and -file share fileList in the same way, so the later value wins.
    case OptionsId::CreateFileList:
      set.Set(OptionFlag::CreateFileList);
      return TextValue(options_.fileList, "-createfilelist must be used with file name.");
    case OptionsId::CreateManualList:
      set.Set(OptionFlag::CreateManualList);
      return TextValue(options_.manualList, "-createmanuallist must be used with file name.");
    case OptionsId::CreateFilterList:
      set.Set(OptionFlag::CreateFilterList);
      return TextValue(options_.filterList, "-createfilterlist must be used with file name.");
    case OptionsId::File:
      set.Set(OptionFlag::File);
      return TextValue(options_.fileList, "-file must be used with file list.");
    case OptionsId::Download: return ApplyDownload();
    case OptionsId::Cache:
      set.Set(OptionFlag::Cache);
      return TextValue(options_.cacheFolder, "-cache must be used with folder name.");
    case OptionsId::WebUICompat: set.Set(OptionFlag::WebUICompat); return true;
    case OptionsId::Verbose: verboseFlag = true; return true;
    // -debug implies verbose output and also turns on the message log's debugMirror.
    case OptionsId::Debug:
      options_.debugFlag = true;
      GetMessageLog().debugMirror = true;
      verboseFlag = true;
      return true;
    case OptionsId::LogRetention: return ApplyLogRetention();
    case OptionsId::DebugLogRetention: return ApplyDebugLogRetention();
    case OptionsId::Timeout: return ApplyTimeout();
    case OptionsId::SkipCacheCheck: options_.skipCacheCheck = true; return true;
    case OptionsId::OtherSites:
      set.Set(OptionFlag::OtherSites);
      return TextValue(options_.otherSitesFolder, "-othersites must be used with folder name.");
    case OptionsId::FSource:
      return FilterValue(&ContentFilter::AddSource, "-fsource must be used with source value or source values.");
    case OptionsId::FSourceId:
      return FilterValue(&ContentFilter::AddSourceId,
                         "-fsourceid must be used with sourceid value or sourceid values.");
    case OptionsId::FCategory:
      return FilterValue(&ContentFilter::AddCategory,
                         "-fcategory must be used with category value or category values.");
    case OptionsId::FCve:
      return FilterValue(&ContentFilter::AddCve, "-fcve must be used with CVE value or CVE values.");
    case OptionsId::FSeverity:
      return FilterValue(&ContentFilter::AddSeverity,
                         "-fseverity must be used with Severity value or Seveirty values.");
    case OptionsId::FProduct:
      return FilterValue(&ContentFilter::AddProduct,
                         "-fproduct must be used with Product value or Product values.");
    // Unlike the value filters, these two mark the filter Active directly, because no Add method
    // is called for them.
    case OptionsId::IncludeCorrupt:
      set.Set(OptionFlag::Filter);
      options_.contentFilter.IncludeCorrupt = true;
      options_.contentFilter.Active = true;
      return true;
    case OptionsId::IncludeSuperseded:
      set.Set(OptionFlag::Filter);
      options_.contentFilter.IncludeSuperseded = true;
      options_.contentFilter.Active = true;
      return true;
    case OptionsId::FDays: return ApplyFDays();
    case OptionsId::CheckTovrel: set.Set(OptionFlag::CheckTovrel); return true;
    case OptionsId::CheckManual: set.Set(OptionFlag::CheckManual); return true;
    case OptionsId::Resync: set.Set(OptionFlag::Resync); return true;
    case OptionsId::Status: set.Set(OptionFlag::Status); return true;
    case OptionsId::Temp: return ApplyTemp();
    case OptionsId::NoGather: set.Set(OptionFlag::NoGather); return true;
    case OptionsId::Fips: set.Set(OptionFlag::Fips); return true;
    case OptionsId::TlsCipherList: return ApplyTlsCipherList();
    case OptionsId::AllowEmptySite: set.Set(OptionFlag::AllowEmptySite); return true;
    case OptionsId::ReplaceUrl: set.Set(OptionFlag::ReplaceUrl); return true;
    case OptionsId::CliGather: set.Set(OptionFlag::CliGather); return true;
    case OptionsId::AllowUnsafeLegacyRenegotiation: options_.allowUnsafeLegacyRenegotiation = true; return true;
  }
  // Reached only for a value outside the enumeration, since every enumerator's case returns.
  return true;
}

// The count is optional. With no following value, or one beginning with "-", only the flag is set
// and jobCount keeps its earlier value. A given count is clamped to 1..8 with a notice, so "0"
// becomes 1 and "12" becomes 8. A non-numeral such as "4x" fails.
bool OptionsReader::ApplyDownload() {
  options_.optionSet.Set(OptionFlag::Download);
  TextRange value;
  if (!NextValue(value)) return true;
  std::int32_t count = 0;
  if (!OptionsReadNumber(value, count)) return Fail(Format1("Simultaneous download count {value} is not a number.", value));
  if (count < 1) {
    WriteLine(Format1("Simultaneous download count {value} is too small. 1 assumed.", OptionsDecimal(count)));
    count = 1;
  } else if (count > 8) {
    WriteLine(Format2("Simultaneous download count {value} is too large. {newvalue} assumed.", OptionsDecimal(count),
                      LiteralRange("8")));
    count = 8;
  }
  options_.jobCount = count;
  return true;
}

bool OptionsReader::ApplyLogRetention() {
  TextRange value;
  if (!NextValue(value)) return Fail(Format0("-logRetention must be used with number of days to keep log files."));
  std::int32_t days = 0;
  if (!OptionsReadNumber(value, days)) return Fail(Format1("Number of days to keep logs {value} is not a number.", value));
  // 0 and every value from 3 up are kept as given; only 1 and 2 are replaced by 30, with a notice.
  // So "-logretention 2" stores 30 and "-logretention 45" stores 45.
  if (days == 1 || days == 2) {
    WriteLine(Format2("Number of days to keep logs {value} is too small. Default {def} used.", OptionsDecimal(days),
                      LiteralRange("30")));
    days = 30;
  }
  options_.logRetentionDays = days;
  return true;
}

bool OptionsReader::ApplyDebugLogRetention() {
  TextRange value;
  if (!NextValue(value))
    return Fail(Format0("-debugLogRetention must be used with number of days to keep debug log files."));
  std::int32_t days = 0;
  if (!OptionsReadNumber(value, days))
    return Fail(Format1("Number of days to keep debug logs {value} is not a number.", value));
  // Only 1 is replaced, by 10, and this notice goes through WriteMessage rather than WriteLine; 0,
  // 2 and larger values are stored unchanged.
  if (days == 1) {
    WriteMessage(Format2("Number of days to keep debug logs {value} is too small. Default {def} used.",
                         OptionsDecimal(days), LiteralRange("10")));
    days = 10;
  }
  options_.debugLogRetentionDays = days;
  return true;
}

bool OptionsReader::ApplyTimeout() {
  TextRange value;
  if (!NextValue(value)) return Fail(Format0("-timeout must be used with number of seconds to time out."));
  std::int32_t seconds = 0;
  if (!OptionsReadNumber(value, seconds)) return Fail(Format1("Timeout value {value} is not a number.", value));
  // The value is stored before the range test, and 0 is exempt from that test. "0" is accepted and
  // leaves OptionsTimeout false, "45" is accepted, and "20" or "4000" fail with the range message.
  options_.timeoutSeconds = static_cast<std::uint32_t>(seconds);
  if (seconds != 0 && (seconds < 30 || seconds > 3600))
    return Fail(Format3("Timeout value {timeout} is out of range ({min} to {max}).", value, LiteralRange("30"),
                         LiteralRange("3600")));
  return true;
}

// Marks the option set as filtering before reading, like FilterValue does; any non-negative 32-bit
// count, 0 included, is handed to SetDays.
bool OptionsReader::ApplyFDays() {
  options_.optionSet.Set(OptionFlag::Filter);
  TextRange value;
  if (!NextValue(value)) return Fail(Format0("-fdays must be used with number of days."));
  std::int32_t days = 0;
  if (!OptionsReadNumber(value, days)) return Fail(Format1("Number of days {days} is not a number.", value));
  options_.contentFilter.SetDays(days);
  return true;
}

bool OptionsReader::ApplyTemp() {
  options_.optionSet.Set(OptionFlag::Temp);
  constexpr const char* kMissing = "-temp must be used with a folder name used as temporary folder.";
  TextRange value;
  if (!NextValue(value)) return Fail(Format0(kMissing));
  FileLocation folder;
  try {
    // ResolveTemporaryFolder prints the folder it chose. A relative text holding a folder
    // separator raises IllegalFileName, and both that and a reserved name are reported with the
    // missing-value message.
    folder = ResolveTemporaryFolder(toolFolder_, value);
  } catch (const IllegalFileName&) {
    // A relative text must be one name inside the tool's folder; anything else is no folder name.
    return Fail(Format0(kMissing));
  } catch (const IllegalFileNameReserved&) {
    return Fail(Format0(kMissing));
  }
  // tempFolder is stored before the existence check, so it is set even when the check then fails.
  // The check needs an existing directory; a plain file with that name also fails.
  options_.tempFolder = folder;
  const std::uint32_t attributes = GetFileAttributesOf(folder);
  if (attributes == kInvalidFileAttributes || (attributes & kFileAttributeDirectory) == 0)
    return Fail(Format1("Specified temporary folder {temp} does not exist.", folder.Range()));
  return true;
}

bool OptionsReader::ApplyTlsCipherList() {
  constexpr const char* kInvalid = "-tlscipherlist must be used with valid TLS cipher list.";
  TextRange value;
  if (!NextValue(value)) return Fail(Format0(kInvalid));
  // Accepts one or more tokens of letters, digits and !+_.@- separated by single colons.
  // "HIGH:!aNULL:ECDHE-RSA-AES128-SHA" passes, while "HIGH::MEDIUM", a trailing colon, spaces or
  // an empty value fail. The pattern is built once on first use and copied into a local matcher on
  // each call.
  static const RegexPattern pattern(LiteralRange("^[!+_a-zA-Z0-9.@-]+(:[!+_a-zA-Z0-9.@-]+)*$"));
  RegexPattern matcher(pattern);
  if (!RegexMatch(matcher, value)) {
    // An invalid list also discards any list stored by an earlier -tlscipherlist.
    options_.tlsCipherList.Clear();
    return Fail(Format0(kInvalid));
  }
  options_.optionSet.Set(OptionFlag::TlsCipherList);
  options_.tlsCipherList.Assign(value);
  // Applied at once while reading, before CheckOptionCombinations has judged whether
  // -tlscipherlist is allowed with the other options.
  ReplaceTLSCipherList(value);
  return true;
}

// fails returns true when the combination is not allowed; message is then what
// CheckOptionCombinations returns.
struct OptionsRule {
  bool (*fails)(const ToolOptions&);
  const char* message;
};

// True when at least one of the listed flags is set; an empty list gives false.
bool OptionsAny(const ToolOptions& o, std::initializer_list<OptionFlag> flags) {
  for (OptionFlag flag : flags)
    if (o.Has(flag)) return true;
  return false;
}

// A timeout counts as given only when it is non-zero, so "-timeout 0" never conflicts with other
// options.
bool OptionsTimeout(const ToolOptions& o) { return o.timeoutSeconds != 0; }

using F = OptionFlag;

// In checking order: the first rule that fails decides.
const OptionsRule kOptionsRules[] = {
    {[](const ToolOptions& o) {
       // Rules are tested in table order, so when several fail only the first message is shown.
       // For example, "-createsitelist x -download -file y" reports this rule, not the -file or
       // -download rules further down. Captureless lambdas convert to the plain function pointer
       // in OptionsRule.
       return o.Has(F::CreateSiteList) &&
              OptionsAny(o, {F::CreateFileList, F::Download, F::CheckManual, F::CheckTovrel, F::Resync, F::File});
     },
     "-createsitelist cannot be used with -createfilelist, -file, -download, -checkmanual, -checktovrel or -resync."},
    {[](const ToolOptions& o) {
       return o.Has(F::RemoteDir) &&
              (OptionsAny(o, {F::CreateSiteList, F::CreateFileList, F::File, F::Download, F::Run, F::CheckManual,
                              F::CheckTovrel, F::Resync, F::OtherSites}) ||
               OptionsTimeout(o));
     },
     "-remotedir cannot be used with -run, -createsitelist, -createfilelist, -file, -download, -checkmanual, "
     "-checktovrel, -resync, -othersites or -timeout."},
    {[](const ToolOptions& o) {
       // Excludes the same options as the -remotedir rule except -remotedir itself; the -remotedir
       // rule above already catches that pair.
       return o.Has(F::Run) && (OptionsAny(o, {F::CreateSiteList, F::CreateFileList, F::File, F::Download,
                                               F::CheckManual, F::CheckTovrel, F::Resync, F::OtherSites}) ||
                                OptionsTimeout(o));
     },
     "-run cannot be used with -createsitelist, -createfilelist, -file, -download, -checkmanual, -checktovrel, "
     "-resync, -othersites or -timeout."},
    {[](const ToolOptions& o) {
       return o.Has(F::CheckManual) && (OptionsAny(o, {F::Resync, F::Download, F::CreateFileList}) || OptionsTimeout(o));
     },
     "-checkmanual cannot be specified with -resync, -download, -createfilelist or -timeout."},
    {[](const ToolOptions& o) {
       return o.Has(F::CheckTovrel) &&
              (OptionsAny(o, {F::Resync, F::Download, F::CreateFileList, F::File}) || OptionsTimeout(o));
     },
     "-checktovrel cannot be specified with -resync, -download, -createfilelist, -file or -timeout."},
    {[](const ToolOptions& o) { return o.Has(F::Resync) && o.Has(F::Site); },
     "-resync affects all files of all sites and cannot be specified with -site."},
    {[](const ToolOptions& o) {
       // Comes after the -site rule, so "-resync -site s -download" reports the -site message
       // first.
       return o.Has(F::Resync) &&
              (OptionsAny(o, {F::Download, F::CreateFileList, F::File, F::Fips, F::TlsCipherList}) || OptionsTimeout(o));
     },
     "-resync cannot be specified with -download, -createfilelist, -file, -fips, -tlscipherlist or -timeout."},
    {[](const ToolOptions& o) {
       return o.Has(F::Status) && (OptionsAny(o, {F::CreateFileList, F::File, F::Site, F::CreateSiteList, F::Download,
                                                  F::Resync, F::OtherSites}) ||
                                   OptionsTimeout(o));
     },
     "-status cannot be used with -createfilelist, -file, -createsitelist, -site, -download, -resrync, -othersites or "
     "-timeout."},
    {[](const ToolOptions& o) {
       // Filter is set by every -f option, by -includecorrupt, by -includesuperseded and by
       // -fdays.
       return o.Has(F::Filter) && OptionsAny(o, {F::CreateSiteList, F::File, F::Status, F::Resync, F::OtherSites});
     },
     "Tovrel filtering options are not valid with -createsitelist, -file, -status, -resync or -othersites."},
    {[](const ToolOptions& o) {
       // The list and check options need -site: "-createfilelist out.txt" alone fails here, while
       // adding "-site s.txt" lets this rule pass.
       return OptionsAny(o, {F::CreateFileList, F::CreateFilterList, F::CreateManualList, F::CheckTovrel,
                             F::CheckManual}) &&
              !o.Has(F::Site);
     },
     "-site option required."},
    {[](const ToolOptions& o) { return o.Has(F::Download) && !o.Has(F::Site) && !o.Has(F::File); },
     "-download requires -site or -file option."},
    {[](const ToolOptions& o) { return o.Has(F::File) && !o.Has(F::Download); }, "-file must be used with -download."},
    {[](const ToolOptions& o) {
       // -cache with -run passes the -run rule above, because that rule does not mention -cache,
       // and is caught here.
       return o.Has(F::Cache) && OptionsAny(o, {F::CreateSiteList, F::CreateFileList, F::CreateFilterList, F::Status,
                                                F::Run, F::RemoteDir, F::OtherSites});
     },
     "-cache is not valid with -createsitelist, -createfilelist, -status, -run, -remote or -othersites."},
    {[](const ToolOptions& o) { return o.Has(F::NoVerify) && !o.Has(F::Download); },
     "-noverify can be used only with -download."},
    {[](const ToolOptions& o) { return o.Has(F::NoGather) && !(o.Has(F::Site) && o.Has(F::Download)); },
     "-nogather can be used only with -site and -download."},
    {[](const ToolOptions& o) { return o.Has(F::Fips) && !o.Has(F::Network) && !o.Has(F::Download); },
     "-fips can be used only with -usehttps or -download."},
    {[](const ToolOptions& o) { return o.Has(F::TlsCipherList) && !o.Has(F::Network) && !o.Has(F::Download); },
     "-tlscipherlist can be used only with -usehttps or -download."},
    {[](const ToolOptions& o) { return o.Has(F::WebUICompat) && !o.Has(F::CreateSiteList); },
     "-webuicompat can be used only with -createsitelist."},
    {[](const ToolOptions& o) { return o.Has(F::AllowEmptySite) && !o.Has(F::Site); },
     "-allowemptysite can be used only with -site."},
    {[](const ToolOptions& o) { return o.Has(F::AllowEmptySite) && o.Has(F::NoGather); },
     "-allowemptysite can not be specified with -nogather."},
    {[](const ToolOptions& o) { return o.Has(F::ReplaceUrl) && (!o.Has(F::Site) || o.Has(F::NoGather)); },
     "-replaceurl can be used only when you gather sites with -site."},
    {[](const ToolOptions& o) {
       // -temp is allowed in three cases: with -run; when gathering sites with -site and neither
       // check option; or with -cligather and none of -run, -remotedir, -createsitelist, -site,
       // -download, -resync or -status.
       if (!o.Has(F::Temp)) return false;
       const bool importing = o.Has(F::Run);
       const bool siteGather = o.Has(F::Site) && !o.Has(F::CheckTovrel) && !o.Has(F::CheckManual);
       // For example, "-site s.txt -checkmanual -temp t" meets none of the three cases and fails,
       // while "-site s.txt -download -temp t" passes as a site gather.
       const bool exchange = o.Has(F::CliGather) && !OptionsAny(o, {F::Run, F::RemoteDir, F::CreateSiteList, F::Site,
                                                                    F::Download, F::Resync, F::Status});
       return !(importing || siteGather || exchange);
     },
     "-temp can be used only when loading OstrelResponse with -run, or gathering site in CLI."},
};

}  // namespace

// Only reads the arguments. Combinations are judged separately by CheckOptionCombinations, which
// relies on the flags set here. Returns false after printing the first problem found.
bool ReadToolOptions(const std::vector<AutoUString<UTF8>>& arguments, const FileLocation& toolFolder,
                     ToolOptions& options) {
  return OptionsReader(arguments, toolFolder, options).Read();
}

// Returns the first failing rule's message, or nullptr when every rule passes; it prints nothing
// itself.
const char* CheckOptionCombinations(const ToolOptions& options) {
  for (const OptionsRule& rule : kOptionsRules)
    if (rule.fails(options)) return rule.message;
  return nullptr;
}

HTTPSConfig BuildHTTPSConfig(const ToolOptions& options, const FileLocation& defaultCaBundle) {
  HTTPSConfig config;
  config.httpsMode = options.httpsMode;
  // The file given with -cacert replaces defaultCaBundle; without -cacert the default is used.
  config.caBundle = options.caBundleFile ? options.caBundleFile.Value() : defaultCaBundle;
  config.allowUnsafeLegacyRenegotiation = options.allowUnsafeLegacyRenegotiation;
  return config;
}
