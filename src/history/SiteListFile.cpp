// The site list file: written from the site map for the operator to edit, read back to set the
// flag of every listed site. UTF-8 with CR LF line ends, both ways.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "history/DefaultSiteAddresses.h"
#include "history/FileLines.h"
#include "history/HistoryConsole.h"
#include "history/HistoryLog.h"
#include "history/OTSiteMapHolder.h"
#include "platform/FileAccess.h"
#include "platform/FileLocation.h"
#include "text/CharacterSets.h"
#include "text/TextOperations.h"

namespace {

constexpr const char* kSiteListComments[] = {
    "# A: Gather site contents and download files.",
    "# G: Gather site contents but do not download files.",
    "# D: Do not gather site contents but download files.",
    "# R: Force to gather site contents and download files.",
    "# Q: Force to gather site contents but do not download files.",
    "# N: Ignore site.",
};
constexpr char kSiteListWebUIHeading[] = "### WebUI sites";
constexpr char kSiteListSeparator[] = "::";

bool SiteListIsKnownFlag(TextRange flag) {
  for (const char* known : {kSiteFlagGatherDownload, kSiteFlagGatherOnly, kSiteFlagForceGatherDownload,
                            kSiteFlagForceGatherOnly, kSiteFlagDownloadOnly, kSiteFlagIgnore})
    if (flag == CStringRange(known)) return true;
  return false;
}

// The list is read as UTF-8, as it is written.
void SiteListForEachLine(const FileLocation& file, const std::function<void(TextRange)>& handler) {
  ForEachFileLine(file, UTF8Encoding::Make(), handler);
}

// One group of the list: lines by the name shown, which the writer keeps distinct.
using SiteListGroup = std::map<std::string, AutoUString<UTF8>>;

// Sites of one group that share a name are told apart by " (2)", " (3)", ... in URL order, so the
// operator sees every site; the reader identifies sites by URL, never by name.
void SiteListAddToGroup(SiteListGroup& group, const std::set<std::string>& groupNames, const std::string& name,
                        TextRange url) {
  std::string shown = name;
  for (std::uint32_t n = 2; group.count(shown) != 0; ++n) {
    const ConstData<10> number = FormatUnsigned32(n, 1);
    shown = name + " (" + std::string(number.Range().begin(), number.Range().end()) + ")";
    if (groupNames.count(shown) != 0) shown = name;  // another site's own name: try the next number
  }
  group.emplace(std::move(shown), AutoUString<UTF8>(url));
}

void SiteListWriteLine(FileWriter& writer, TextRange text) {
  writer.Write(text);
  writer.Write(LiteralRange("\r\n"));
}

}  // namespace

void ApplySiteFlags(OTSiteMapHolder& holder, TextRange url, TextRange name, TextRange flag) {
  const auto found = holder.Sites.find(url);
  // A site the history does not hold (one removed since the list was written) cannot be gathered;
  // its line is reported and the rest of the list still applies.
  if (found == holder.Sites.end() || found->second.Deleted) {
    GetHistoryConsole().Message(Format2("Invalid site[{name} : {url}] specified.", name, url).Range_());
    return;
  }
  SiteEntry& entry = found->second;
  HistoryLog("debug", {LiteralRange("Site: "), name, LiteralRange(" Flag="), flag});
  if (flag == CStringRange(kSiteFlagForceGatherDownload)) {
    entry.ForceFullGather = true;
    entry.Flag.Assign(CStringRange(kSiteFlagGatherDownload));
  } else if (flag == CStringRange(kSiteFlagDownloadOnly)) {
    if (entry.Version == 0) {
      HistoryLog("critical", {LiteralRange("Flag D (Download only) is specified for site ["), name,
                              LiteralRange("], but the site has not been gathered yet.")});
      throw BadFlag(Format1("The site [{name}] has flag D for download only, but not gathered yet.", name));
    }
    entry.Flag.Assign(CStringRange(kSiteFlagDownloadOnly));
  } else if (flag == CStringRange(kSiteFlagForceGatherOnly)) {
    entry.ForceFullGather = true;
    entry.Flag.Assign(CStringRange(kSiteFlagGatherOnly));
  } else if (flag == CStringRange(kSiteFlagGatherDownload) || flag == CStringRange(kSiteFlagGatherOnly) ||
             flag == CStringRange(kSiteFlagIgnore)) {
    entry.Flag.Assign(flag);
  } else {
    HistoryLog("critical", {LiteralRange("Unknown flag: "), flag, LiteralRange(" specified in the site list.")});
    throw BadFlag(Format2("Unknown flag: {flag} specified for the site [{name}].", flag, name));
  }
  entry.Seen = true;
}

void ParseSiteListLine(OTSiteMapHolder& holder, TextRange line) {
  if (!line.empty() && line[0] == '#') return;
  const std::vector<TextRange> parts = Split(line, CStringRange(kSiteListSeparator), true, true);
  if (parts.size() != 3) {
    GetHistoryConsole().Message(Format1("Site List file contains line of invalid format: {line}.", line).Range_());
    return;
  }
  ApplySiteFlags(holder, parts[2], parts[1], parts[0]);
}

void OTSiteMapHolder::ReadSiteList(const FileLocation& file) {
  SiteListForEachLine(file, [this](TextRange line) { ParseSiteListLine(*this, line); });
}

std::map<AutoUString<UTF8>, AutoUString<UTF8>, URLLessOp> ReadSiteListFlags(const FileLocation& file) {
  std::map<AutoUString<UTF8>, AutoUString<UTF8>, URLLessOp> flags;
  SiteListForEachLine(file, [&flags](TextRange line) {
    if (!line.empty() && line[0] == '#') return;
    const std::vector<TextRange> parts = Split(line, CStringRange(kSiteListSeparator), true, true);
    if (parts.size() != 3 || !SiteListIsKnownFlag(parts[0])) return;
    flags.insert_or_assign(AutoUString<UTF8>(parts[2]), AutoUString<UTF8>(parts[0]));
  });
  return flags;
}

void WriteSiteList(const OTSiteMapHolder& holder, const FileLocation& file,
                   const std::map<AutoUString<UTF8>, AutoUString<UTF8>, URLLessOp>& kept) {
  // Every name of a group first, so that a number added to tell two sites apart never takes the
  // name of a third.
  std::set<std::string> names[3];
  const auto groupOf = [](const SiteEntry& entry) { return entry.WebUISite ? 2 : entry.OtherSite ? 1 : 0; };
  // A site marked deleted leaves the history at the next save: a line for it could never be used.
  for (const auto& [url, entry] : holder.Sites)
    if (!entry.Deleted) names[groupOf(entry)].insert(entry.Name.Str());

  SiteListGroup groups[3];
  const TextRange separator = CStringRange(kSiteListSeparator);
  for (const auto& [url, entry] : holder.Sites) {
    if (entry.Deleted) continue;
    // Such a line would read back as more than three fields; the site cannot be listed.
    if (ContainsText(entry.Name.Range_(), separator) || ContainsText(url.Range_(), separator)) {
      GetHistoryConsole().Message(
          Format2("Site [{name}] at {url} is left out of the site list: its name or URL contains \"::\".",
                  entry.Name.Range_(), url.Range_())
              .Range_());
      continue;
    }
    const int group = groupOf(entry);
    SiteListAddToGroup(groups[group], names[group], entry.Name.Str(), url.Range_());
  }

  const DefaultSiteAddressSet& defaults = DefaultSiteAddresses();
  const auto flagOf = [&](int group, TextRange url) -> TextRange {
    const auto carried = kept.find(url);
    if (carried != kept.end()) return carried->second.Range_();
    if (group != 1 && (URLsEquivalent(url, defaults.supportSiteGather.Range_()) ||
                       URLsEquivalent(url, defaults.webUICommonSiteGather.Range_())))
      return CStringRange(kSiteFlagGatherOnly);
    return CStringRange(kSiteFlagIgnore);
  };

  FileWritingPath path(file, FileWritingPath::Way::OpenTruncate);
  FileWriter writer(path, 0);
  for (const char* comment : kSiteListComments) SiteListWriteLine(writer, CStringRange(comment));
  const auto writeGroup = [&](int group) {
    for (const auto& [name, url] : groups[group]) {
      writer.Write(flagOf(group, url.Range_()));
      writer.Write(separator);
      writer.Write(StringRange(name));
      writer.Write(separator);
      SiteListWriteLine(writer, url.Range_());
    }
  };
  writeGroup(0);
  writeGroup(1);
  SiteListWriteLine(writer, CStringRange(kSiteListWebUIHeading));
  writeGroup(2);
  path.Flush();
  path.Close();
}
