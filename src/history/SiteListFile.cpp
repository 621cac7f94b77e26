// The site list file: written from the site map for the operator to edit, read back to set the
// flag of every listed site. UTF-8 with CR LF line ends, both ways.

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "history/DefaultSiteAddresses.h"
#include "history/FileLines.h"
#include "history/HistoryConsole.h"
#include "history/HistoryLog.h"
#include "history/OTSiteMapHolder.h"
#include "platform/FileAccess.h"
#include "platform/FileSystem.h"
#include "text/TextFiles.h"
#include "platform/FileLocation.h"
#include "text/CharacterSets.h"
#include "text/ShownText.h"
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

// The support site and the "WebUI Common" site are listed "G" unless the operator chose otherwise
// (or they are other sites); every other site "N".
bool SiteListIsGatheredByDefault(TextRange url) {
  const DefaultSiteAddressSet& defaults = DefaultSiteAddresses();
  return URLsEquivalent(url, defaults.supportSiteGather.Range_()) ||
         URLsEquivalent(url, defaults.webUICommonSiteGather.Range_());
}

// The list is read as UTF-8, as it is written.
void SiteListForEachLine(const FileLocation& file, const std::function<void(TextRange)>& handler) {
  ForEachFileLine(file, UTF8Encoding::Make(), handler);
}

// One site of the list being written: the name shown, which lies in the site entry or in the
// writer's own store (a name with its control characters escaped, or numbered to tell it apart), and
// the URL, which lies in the site map. Each site takes these few bytes besides the map, so a history
// of 200,000 sites writes its list without a second copy of its names and URLs.
struct SiteListItem {
  const char* nameStart;
  const SiteMap::value_type* site;
  std::uint32_t nameSize;
  std::uint8_t group;
  bool listed;

  std::string_view Name() const { return std::string_view(nameStart, nameSize); }
  void SetName(std::string_view name) {
    nameStart = name.data();
    nameSize = static_cast<std::uint32_t>(name.size());
  }
};

// Sites of one group that share a name are told apart by " (2)", " (3)", ... in URL order, so the
// operator sees every site; the reader identifies sites by URL, never by name. The first listed
// site of a name keeps it; the others take the lowest numbers whose names no site of the group
// has as its own. (A numbered name ends in " (n)" after its own name, so two different names
// never share a numbered one.) `byName` holds the group's items in order of name, then of URL.
void SiteListNumberSharedNames(std::vector<SiteListItem>& items, const std::vector<std::uint32_t>& byName,
                               std::deque<std::string>& madeNames) {
  const auto isOwnName = [&](std::string_view name) {
    const auto found = std::lower_bound(byName.begin(), byName.end(), name,
                                        [&](std::uint32_t i, std::string_view n) { return items[i].Name() < n; });
    return found != byName.end() && items[*found].Name() == name;
  };
  // The numbered names are given once every run is walked, as the search needs the order of names.
  std::vector<std::pair<std::uint32_t, std::string_view>> numberedNames;
  for (std::size_t first = 0; first < byName.size();) {
    const std::string_view name = items[byName[first]].Name();
    std::size_t end = first;
    while (end < byName.size() && items[byName[end]].Name() == name) ++end;
    bool taken = false;
    std::uint32_t n = 1;
    for (std::size_t k = first; k < end; ++k) {
      if (!items[byName[k]].listed) continue;
      if (!taken) {
        taken = true;
        continue;
      }
      std::string numbered;
      do {
        const ConstData<10> number = FormatUnsigned32(++n, 1);
        numbered.assign(name);
        numbered.append(" (").append(number.Range().begin(), number.Range().end()).append(")");
      } while (isOwnName(numbered));
      numberedNames.emplace_back(byName[k], madeNames.emplace_back(std::move(numbered)));
    }
    first = end;
  }
  for (const auto& [i, name] : numberedNames) items[i].SetName(name);
}

void SiteListReportLeftOut(const SiteEntry& entry, TextRange url, const char* reason) {
  GetHistoryConsole().Message(Format3("Site [{name}] at {url} is left out of the site list: {reason}.",
                                      ShownText(entry.Name.Range_()).Range_(), ShownText(url).Range_(),
                                      CStringRange(reason))
                                  .Range_());
}

void SiteListWriteLine(FileWriter& writer, TextRange text) {
  writer.Write(text);
  writer.Write(LiteralRange("\r\n"));
}

}  // namespace

void ApplySiteFlags(OTSiteMapHolder& holder, TextRange url, TextRange name, TextRange flag) {
  const auto found = holder.Sites.find(url);
  // A site the history does not hold (one removed since the list was written) cannot be gathered;
  // its line is reported and counted, and the rest of the list still applies.
  if (found == holder.Sites.end() || found->second.Deleted) {
    GetHistoryConsole().Message(
        Format2("Invalid site[{name} : {url}] specified.", ShownText(name).Range_(), ShownText(url).Range_())
            .Range_());
    ++holder.UnknownSiteLines;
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
      throw BadFlag(
          Format1("The site [{name}] has flag D for download only, but not gathered yet.", ShownText(name).Range_()));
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
    throw BadFlag(Format2("Unknown flag: {flag} specified for the site [{name}].", ShownText(flag).Range_(),
                          ShownText(name).Range_()));
  }
  entry.Seen = true;
}

void ParseSiteListLine(OTSiteMapHolder& holder, TextRange line) {
  if (!line.empty() && line[0] == '#') return;
  const std::vector<TextRange> parts = Split(line, CStringRange(kSiteListSeparator), true, true);
  if (parts.size() != 3) {
    GetHistoryConsole().Message(
        Format1("Site List file contains line of invalid format: {line}.", ShownText(line).Range_()).Range_());
    return;
  }
  ApplySiteFlags(holder, parts[2], parts[1], parts[0]);
}

void OTSiteMapHolder::ReadSiteList(const FileLocation& file) {
  SiteListForEachLine(file, [this](TextRange line) { ParseSiteListLine(*this, line); });
}

SiteListFlags ReadSiteListFlags(const FileLocation& file) {
  SiteListFlags flags;
  SiteListForEachLine(file, [&flags](TextRange line) {
    if (!line.empty() && line[0] == '#') return;
    const std::vector<TextRange> parts = Split(line, CStringRange(kSiteListSeparator), true, true);
    if (parts.size() != 3 || !SiteListIsKnownFlag(parts[0])) return;
    // "N" is what a new list gives every site but two: such a line carries nothing over, and
    // passing it by keeps the map as small as the operator's choices.
    if (parts[0] == CStringRange(kSiteFlagIgnore) && !SiteListIsGatheredByDefault(parts[2])) {
      flags.erase(CompactText(parts[2]));
      return;
    }
    flags.insert_or_assign(CompactText(parts[2]), CompactText(parts[0]));
  });
  return flags;
}

void WriteSiteList(const OTSiteMapHolder& holder, FileWritingPath& path, const SiteListFlags& kept) {
  std::deque<std::string> madeNames;
  std::vector<SiteListItem> items;
  items.reserve(holder.Sites.size());
  const TextRange separator = CStringRange(kSiteListSeparator);
  for (const SiteMap::value_type& site : holder.Sites) {
    const auto& [url, entry] = site;
    // A site marked deleted leaves the history at the next save: a line for it could never be used.
    if (entry.Deleted) continue;
    SiteListItem item{nullptr, &site, 0, static_cast<std::uint8_t>(entry.WebUISite ? 2 : entry.OtherSite ? 1 : 0), true};
    // The name is only shown, and goes in with its control characters escaped.
    const AutoUString<UTF8> shown = ShownText(entry.Name.Range_());
    item.SetName(shown.View() == entry.Name.View() ? entry.Name.View() : madeNames.emplace_back(shown.View()));
    // Such a line would read back as more than three fields; the site cannot be listed.
    if (ContainsText(entry.Name.Range_(), separator) || ContainsText(url.Range_(), separator)) {
      SiteListReportLeftOut(entry, url.Range_(), "its name or URL contains \"::\"");
      item.listed = false;
    } else if (const char* const why = WhyNotShownAsItIs(url.Range_())) {
      // A URL is how the list names its site when read back, so it is written as it is or not at all.
      SiteListReportLeftOut(entry, url.Range_(), ("its URL " + std::string(why)).c_str());
      item.listed = false;
    }
    items.push_back(item);
  }

  // Every name of a group counts, listed or not, so that a number added to tell two sites apart
  // never takes the name of a third.
  std::vector<std::uint32_t> groups[3];
  for (std::uint32_t i = 0; i < items.size(); ++i) groups[items[i].group].push_back(i);
  for (std::vector<std::uint32_t>& group : groups) {
    std::stable_sort(group.begin(), group.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return items[a].Name() < items[b].Name(); });
    SiteListNumberSharedNames(items, group, madeNames);
    // The lines of a group, by the name shown, which is now distinct.
    std::erase_if(group, [&](std::uint32_t i) { return !items[i].listed; });
    std::sort(group.begin(), group.end(),
              [&](std::uint32_t a, std::uint32_t b) { return items[a].Name() < items[b].Name(); });
  }

  const auto flagOf = [&](int group, TextRange url) -> TextRange {
    const auto carried = kept.find(url);
    if (carried != kept.end()) return carried->second.Range_();
    if (group != 1 && SiteListIsGatheredByDefault(url)) return CStringRange(kSiteFlagGatherOnly);
    return CStringRange(kSiteFlagIgnore);
  };

  FileWriter writer(path, 0);
  for (const char* comment : kSiteListComments) SiteListWriteLine(writer, CStringRange(comment));
  const auto writeGroup = [&](int group) {
    for (const std::uint32_t i : groups[group]) {
      const TextRange url = items[i].site->first.Range_();
      writer.Write(flagOf(group, url));
      writer.Write(separator);
      writer.Write(ViewRange(items[i].Name()));
      writer.Write(separator);
      SiteListWriteLine(writer, url);
    }
  };
  writeGroup(0);
  writeGroup(1);
  SiteListWriteLine(writer, CStringRange(kSiteListWebUIHeading));
  writeGroup(2);
}

void ReplaceSiteListFile(const OTSiteMapHolder& holder, const FileLocation& siteListFile, const SiteListFlags& kept) {
  const bool exists = GetFileAttributesOf(siteListFile) != kInvalidFileAttributes;
  // The new list is written into the file made for it, which stays open: its name, in a folder
  // others may write, is never opened again.
  FileReplacingWriter replacing(siteListFile, LiteralRange("sitelist"));
  WriteSiteList(holder, replacing.File(), kept);
  if (exists) {
    AutoUString<UTF8> backupName(siteListFile.Range());
    backupName.Append(LiteralRange(".bak"));
    const FileLocation backup(backupName.Range_());
    DeleteFileIfExists(backup);
    MoveFileLocation(siteListFile, backup);
  }
  replacing.Commit(siteListFile);
}
