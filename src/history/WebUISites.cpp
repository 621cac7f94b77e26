// The two further kinds of site of a site list: web-console sites, named by a list that the tool
// downloads, and other sites, whose mastheads the operator copies into a folder.

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "history/DefaultSiteAddresses.h"
#include "history/FileLines.h"
#include "history/HistoryConsole.h"
#include "history/HistoryLog.h"
#include "history/OTSiteMapHolder.h"
#include "http/HTTPHeaderMap.h"
#include "http/HTTPInterfaces.h"
#include "http/HTTPRequester.h"
#include "http/HTTPSConfig.h"
#include "http/HttpRequestOptions.h"
#include "http/MaskCredentials.h"
#include "platform/FileAccess.h"
#include "platform/FileSystem.h"
#include "signing/MastheadCache.h"
#include "signing/MastheadPolicies.h"
#include "text/CharacterSets.h"
#include "text/ShownText.h"
#include "text/TextOperations.h"

namespace {

// The requester of the web-console site list: a fresh libcurl sender per request.
class OTSiteMapHTTPRequester : public HTTPRequester {};

// A fixed web-console site lies beside the "WebUI Common" site: the last segment of that address's
// path is replaced by the given one.
AutoUString<UTF8> WebUISiblingURL(TextRange leaf) {
  const TextRange common = DefaultSiteAddresses().webUICommonSiteGather.Range_();
  const char* end = common.end();
  // Cuts the common site's address at its first '?' or '#', keeps everything up to and including
  // the last '/' before that cut, then appends the leaf. For example "a/b/common?x=1/2" with leaf
  // "webui-patch" gives "a/b/webui-patch", because the '/' inside the query is ignored. An address
  // with no '/' before the cut keeps nothing, so the result is the leaf alone.
  for (const char* p = common.begin(); p != common.end(); ++p) {
    if (*p == '?' || *p == '#') {
      end = p;
      break;
    }
  }
  const char* slash = end;
  while (slash != common.begin() && *(slash - 1) != '/') --slash;
  AutoUString<UTF8> url(TextRange(common.begin(), slash));
  url.Append(leaf);
  return url;
}

// Custom sites are published under enterprise or consumer registrars.
constexpr int kOtherSiteMastheadTypes = MastheadTypes::kEnterprise | MastheadTypes::kConsumer;

}  // namespace

// Both fixed addresses follow the configured common-site address, so they move whenever that
// setting changes.
AutoUString<UTF8> WebUIPatchSiteURL() { return WebUISiblingURL(LiteralRange("webui-patch")); }
AutoUString<UTF8> WebUISoftwareDistributionSiteURL() { return WebUISiblingURL(LiteralRange("webui-swdist")); }

// Downloads the web-console site list into target. An UnexpectedHTTPResponse is rethrown with the
// masked list address added, and any other failure passes through unchanged.
void FetchWebUISiteList(const FileLocation& target, Interruptor& interruptor, const ProxyInfo& proxy,
                        const HTTPSConfig& https, bool debug) {
  HttpRequestOptions options;
  options.userAgent.Assign(LiteralRange("OstrelCLI 11.0.7.61"));
  options.interruptor = &interruptor;
  options.SetProxy(proxy);
  options.httpsMode = https.httpsMode;
  // The peer is always verified: against the CA bundle when one is given, otherwise against the
  // system's store. The bundle also holds for an https address that a plain one redirects to.
  if (!https.caBundle.IsEmpty()) options.caFile = https.caBundle;
  // The legacy-renegotiation setting is copied only for httpsMode 1 or 2; in every other mode the
  // option keeps its default.
  if (https.httpsMode == 1 || https.httpsMode == 2)
    options.allowUnsafeLegacyRenegotiation = https.allowUnsafeLegacyRenegotiation;
  OTSiteMapHTTPRequester requester;
  HTTPHeaderMap headers;
  // These headers ask caches and proxies on the way not to hand back a stored copy of the list.
  headers.Insert(LiteralRange("Pragma"), LiteralRange("no-cache"));
  headers.Insert(LiteralRange("Cache-Control"), LiteralRange("no-cache"));
  if (debug) HistoryLog("debug", {LiteralRange("Requesting WebUI site list...")});
  const TextRange url = DefaultSiteAddresses().webUISiteList.Range_();
  try {
    requester.Get(url, target, headers, options);
  } catch (const UnexpectedHTTPResponse& response) {
    // A status alone leaves the operator guessing which address answered and where it was set.
    const AutoUString<UTF8> context = Format1(" from the web-console site list at {url} (the setting WebUISiteListURL).",
                                              MaskCredentials(url).Range_());
    // The new exception keeps the response's details and appends the context.
    throw UnexpectedHTTPResponse(response, context.Range_());
  }
}

void OTSiteMapHolder::RetrieveWebUISiteList(Interruptor& interruptor, const ProxyInfo& proxy,
                                            const HTTPSConfig& https) {
  const SharedTemporaryFile list;
  HistoryLog("debug", {LiteralRange("Retrieving WebUI Sites list...")});
  FetchWebUISiteList(list.Location(), interruptor, proxy, https, Debug);
  HistoryLog("debug", {LiteralRange("WebUI Sites list retrieved. Parsing...")});
  // The parse state is reset before the first line is read. ParseWebUISiteList relies on
  // SectionSeen, InCommonSection and CurrentSection, and values left from an earlier retrieval
  // would file leading lines without a header under a stale section.
  WebUISites.clear();
  WebUISections.clear();
  CurrentSection.Clear();
  InCommonSection = false;
  SectionSeen = false;
  ForEachFileLine(list.Location(), SystemTextEncoding(), [this](TextRange line) { ParseWebUISiteList(*this, line); });
  HistoryLog("debug", {LiteralRange("WebUI Sites list parsed.")});
}

// Copies text into an arena of blocks and returns a range over the copy. When the current block
// lacks room, a new block of max(64 KiB, text size) is started and the rest of the old block stays
// unused. Blocks are neither moved nor freed before clear, so every range handed out stays valid
// until then. Example: 100 bytes with 36 bytes free start a new 65536-byte block; a 100000-byte
// text gets a block of exactly that size, which it fills.
TextRange OTSiteMapHolder::WebUISiteNames::Keep(TextRange text) {
  constexpr std::size_t kBlock = 64 * 1024;
  if (text.empty()) return LiteralRange("");
  // After clear, both counters are 0, so the first non-empty text always opens a block; empty text
  // never takes one.
  if (text.size() > blockSize_ - blockUsed_) {
    blockSize_ = std::max(kBlock, text.size());
    blocks_.push_back(std::unique_ptr<char[]>(new char[blockSize_]));
    blockUsed_ = 0;
  }
  char* const kept = blocks_.back().get() + blockUsed_;
  std::memcpy(kept, text.begin(), text.size());
  blockUsed_ += text.size();
  return TextRange(kept, text.size());
}

// Holds only pointers into the arena and 32-bit sizes; Put checks that the sizes fit before they
// are narrowed.
OTSiteMapHolder::WebUISiteNames::Site::Site(TextRange url, TextRange name)
    : url_(url.begin()),
      name_(name.begin()),
      urlSize_(static_cast<std::uint32_t>(url.size())),
      nameSize_(static_cast<std::uint32_t>(name.size())) {}

void OTSiteMapHolder::WebUISiteNames::Put(TextRange url, TextRange name) {
  if (url.size() > UINT32_MAX || name.size() > UINT32_MAX) throw std::length_error("web-console list line too long");
  const TextRange keptUrl = Keep(url);
  sites_.emplace_back(keptUrl, Keep(name));
  ordered_ = false;
}

// Sorts lazily and then merges each run of equal addresses into one site, which keeps the name
// from the last line listed for that address. Example: lines "X=a", "Y=b" and "Z=a" give a→Z and
// b→Y. Although the method is const, it reorders sites_ in place; the result stays cached until
// the next Put.
const std::vector<OTSiteMapHolder::WebUISiteNames::Site>& OTSiteMapHolder::WebUISiteNames::Ordered() const {
  if (ordered_) return sites_;
  // Stable, so the sites of one URL stay in the order of their lines.
  std::stable_sort(sites_.begin(), sites_.end(),
                   [](const Site& a, const Site& b) { return URLLess(a.Url(), b.Url()); });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < sites_.size();) {
    std::size_t last = i;
    while (last + 1 < sites_.size() && !URLLess(sites_[i].Url(), sites_[last + 1].Url())) ++last;
    // kept never passes i, so writing here never overwrites an entry that has not been read yet.
    sites_[kept++] = Site(sites_[i].Url(), sites_[last].Name());
    i = last + 1;
  }
  sites_.erase(sites_.begin() + static_cast<std::ptrdiff_t>(kept), sites_.end());
  ordered_ = true;
  return sites_;
}

// Swapping with empty vectors releases their memory, which clear() would keep. Afterwards, every
// range returned by Keep points into freed blocks.
void OTSiteMapHolder::WebUISiteNames::clear() {
  std::vector<Site>().swap(sites_);
  std::vector<std::unique_ptr<char[]>>().swap(blocks_);
  blockUsed_ = 0;
  blockSize_ = 0;
  ordered_ = true;
}

// Reads one line of the INI-like list. Empty lines and ';' comments are skipped, "[name]" opens a
// section, and a "Name=URL" line enters a site under the current section. Each malformed line is
// logged as critical and then raised as BadFlag.
void ParseWebUISiteList(OTSiteMapHolder& holder, TextRange line) {
  if (holder.Debug) HistoryLog("debug", {LiteralRange("WebUI List: "), line});
  if (line.empty() || line[0] == ';') return;
  if (line[0] == '[') {
    // A header needs both brackets: "[" alone is refused, while "[]" opens a section with an empty
    // name.
    if (line.size() < 2 || line[line.size() - 1] != ']') {
      HistoryLog("critical", {LiteralRange("WebUI site list file contains incomplete section header: "), line});
      throw BadFlag(
          Format1("WebUI site list file contains incomplete section header: {line}", ShownText(line).Range_()));
    }
    holder.SectionSeen = true;
    const TextRange name(line.begin() + 1, line.end() - 1);
    holder.CurrentSection.Assign(name);
    HistoryLog("debug", {LiteralRange("Section: "), name});
    // "common" matches in any ASCII case, and its lines go to WebUISites rather than to a named
    // section.
    if (!name.empty() && EqualsIgnoreCaseAscii(name, LiteralRange("common"))) {
      holder.InCommonSection = true;
    } else {
      holder.InCommonSection = false;
      // Opening a named section empties what it already held, so a repeated header discards the
      // sites listed under its earlier occurrence. A repeated common header discards nothing.
      holder.WebUISections[name.Str()].clear();
    }
    return;
  }
  if (!holder.SectionSeen) {
    HistoryLog("critical", {LiteralRange("WebUI site list file contains line<<"), line, LiteralRange(">> without section.")});
    throw BadFlag(
        Format1("WebUI site list file contains line without section header: {line}", ShownText(line).Range_()));
  }
  // The line must split into exactly two parts on '='; the first part is the site name and the
  // second its address.
  const std::vector<TextRange> parts = Split(line, LiteralRange("="), true, true);
  if (parts.size() != 2) {
    HistoryLog("critical", {LiteralRange("WebUI site list file contains line of incorrect format: "), line});
    throw BadFlag(Format1("WebUI site list file contains line of incorrect format: {line}", ShownText(line).Range_()));
  }
  if (holder.Debug)
    HistoryLog("debug", {LiteralRange("  Name: "), parts[0], LiteralRange("  URL: "), parts[1],
                         LiteralRange(" Section: "), holder.CurrentSection.Range_()});
  OTSiteMapHolder::WebUISiteNames& map =
      holder.InCommonSection ? holder.WebUISites : holder.WebUISections[holder.CurrentSection.Str()];
  map.Put(parts[1], parts[0]);
}

// Adds the patch and software-distribution sites and marks both Seen, whether or not AddSite
// reported them as new. Each lookup relies on AddSite leaving an entry under the address.
void AddFixedWebUISites(OTSiteMapHolder& holder) {
  const AutoUString<UTF8> patch = WebUIPatchSiteURL();
  const AutoUString<UTF8> swdist = WebUISoftwareDistributionSiteURL();
  holder.AddSite(patch.Range_(), CStringRange(kWebUIPatchSiteName), CStringRange(kSiteFlagIgnore), true);
  holder.Sites.find(patch.Range_())->second.Seen = true;
  holder.AddSite(swdist.Range_(), CStringRange(kWebUISoftwareDistributionSiteName), CStringRange(kSiteFlagIgnore),
                 true);
  holder.Sites.find(swdist.Range_())->second.Seen = true;
}

// Brings the web-console sites in Sites into line with a freshly downloaded list. Every site's
// Seen is cleared; the common site, the list's sites and, optionally, the fixed sites are added
// and marked Seen. Each web-console site left unseen is then marked Deleted. Debug is set before
// the retrieval because the parse reads it.
void OTSiteMapHolder::CheckWebUISites(bool fresh, bool addFixedSites, Interruptor& interruptor,
                                      const ProxyInfo& proxy, const HTTPSConfig& https, bool verbose, bool debug) {
  HistoryConsole& console = GetHistoryConsole();
  Verbose = verbose;
  Debug = debug;
  if (verbose) console.Line(LiteralRange("Checking WebUI Sites from sites list..."));
  RetrieveWebUISiteList(interruptor, proxy, https);
  AddedCount = 0;
  for (auto& [url, entry] : Sites) entry.Seen = false;

  const TextRange common = DefaultSiteAddresses().webUICommonSiteGather.Range_();
  if (AddSite(common, CStringRange(kWebUICommonSiteName), CStringRange(kSiteFlagIgnore), true)) {
    ++AddedCount;
    // A fresh history has nothing else to save; without this the new site would never be stored.
    Changed = true;
  }
  // Seen is set even when the common site was already present, so the removal pass below keeps it.
  Sites.find(common)->second.Seen = true;

  const auto addFrom = [&](const WebUISiteNames& map) {
    for (const WebUISiteNames::Site& site : map) {
      const TextRange url = site.Url();
      const TextRange name = site.Name();
      HistoryLog("debug", {LiteralRange("Adding: "), name});
      if (AddSite(url, name, CStringRange(kSiteFlagIgnore), true)) {
        ++AddedCount;
        Changed = true;
        // A fresh history announces no single additions; at most the count is shown, and only when
        // verbose.
        if (!fresh) console.Line(Format1("WebUI Site [{name}] added.", ShownText(name).Range_()).Range_());
      }
      Sites.find(url)->second.Seen = true;
    }
  };
  // Each part of the list is let go once its sites are in Sites, so the two copies of a long list
  // are never held whole at once.
  addFrom(WebUISites);
  WebUISites.clear();
  while (!WebUISections.empty()) {
    addFrom(WebUISections.begin()->second);
    WebUISections.erase(WebUISections.begin());
  }
  // The fixed sites must be marked Seen before the removal pass below runs.
  if (addFixedSites) AddFixedWebUISites(*this);

  if (AddedCount > 0) {
    // Eleven characters hold any signed 32-bit value; "-2147483648" is the longest.
    const ConstData<11> count = FormatSigned32(AddedCount, 1);
    if (!fresh)
      console.Line(Format1("{sites} WebUI sites added.", count.Range()).Range_());
    else if (verbose)
      console.Line(Format1("{sites} WebUI sites.", count.Range()).Range_());
  }
  for (auto& [url, entry] : Sites) {
    if (!entry.WebUISite || entry.Seen) continue;
    entry.Deleted = true;
    // The removal must reach the database.
    Changed = true;
    console.Line(Format1("WebUI Site [{name}] removed.", ShownText(entry.Name.Range_()).Range_()).Range_());
  }
  if (verbose) console.Line(LiteralRange("WebUI Sites checked."));
}

// Matches the other sites in Sites to the masthead files in folder. Each "*.etvm" file that is not
// a directory supplies a gather address and a site name from its enterprise or consumer masthead.
// New addresses are added and flagged OtherSite, and other sites whose file is gone are marked
// Deleted. An address already in Sites keeps its kind.
void ScanOtherSites(OTSiteMapHolder& holder, const FileLocation& folder, bool verbose) {
  HistoryConsole& console = GetHistoryConsole();
  if (verbose) console.Line(Format1("Scanning folder {folder} for other sites.", folder.Range()).Range_());
  for (auto& [url, entry] : holder.Sites)
    if (entry.OtherSite) entry.Seen = false;
  std::uint32_t count = 0;
  for (FileLoop loop(folder, LiteralRange("*.etvm")); loop.HasItem(); loop.Next()) {
    const FileItem item = loop.Current();
    if (item.FindData().attributes & kFileAttributeDirectory) continue;
    Masthead masthead;
    MastheadCache::Instance().Get(item.Location(), kOtherSiteMastheadTypes, masthead);
    const SiteMastheadRecord& record = masthead.Record();
    const TextRange url = record.gatherURL.Range_();
    const TextRange name = record.siteName.Range_();
    HistoryLog("debug", {LiteralRange("OtherSite URL="), url, LiteralRange(", name="), name});
    if (holder.AddSite(url, name, CStringRange(kSiteFlagIgnore), false)) {
      holder.Changed = true;
      console.Line(Format1("Other site [{name}] added.", ShownText(name).Range_()).Range_());
      holder.Sites.find(url)->second.OtherSite = true;
    }
    holder.Sites.find(url)->second.Seen = true;
    // count counts files, not sites, so two files with the same address count twice.
    ++count;
  }
  for (auto& [url, entry] : holder.Sites) {
    if (!entry.OtherSite || entry.Seen) continue;
    entry.Deleted = true;
    holder.Changed = true;
    console.Line(Format1("Other site [{name}] removed.", ShownText(entry.Name.Range_()).Range_()).Range_());
  }
  if (verbose) {
    if (count == 1)
      console.Line(LiteralRange("1 other site."));
    else
      console.Line(Format1("{cnt} other sites.", FormatUnsigned32(count, 1).Range()).Range_());
  }
}

// Changed is set only when at least one other site exists to mark.
void OTSiteMapHolder::MarkOtherSitesDeleted() {
  HistoryLog("debug", {LiteralRange("Marking other sites deleted.")});
  for (auto& [url, entry] : Sites) {
    if (!entry.OtherSite) continue;
    entry.Deleted = true;
    Changed = true;
  }
}

void OTSiteMapHolder::CreateSiteList(bool verbose, bool debug, bool webUICompat, TextRange otherSitesFolder,
                                     const FileLocation& siteListFile, Interruptor& interruptor,
                                     const ProxyInfo& proxy, const HTTPSConfig& https) {
  // The flags the operator set in the list being replaced stay with their sites.
  const bool exists = GetFileAttributesOf(siteListFile) != kInvalidFileAttributes;
  // The flags are read before anything changes, because ReplaceSiteListFile overwrites this same
  // file at the end.
  const SiteListFlags kept = exists ? ReadSiteListFlags(siteListFile) : SiteListFlags();
  // fresh must be taken before CheckWebUISites runs, since that call leaves at least the common
  // site in Sites.
  const bool fresh = HasNoSites();
  CheckWebUISites(fresh, webUICompat, interruptor, proxy, https, verbose, debug);
  // With no folder given, the other sites already in the history are neither rescanned nor
  // removed.
  if (!otherSitesFolder.empty()) {
    HistoryLog("debug", {LiteralRange("OtherSites folder '"), otherSitesFolder, LiteralRange("' specified.")});
    ScanOtherSites(*this, FileLocation(otherSitesFolder), verbose);
  }
  // A history without rows must receive the sites the new list names, or -site cannot use it.
  if (!Loaded) Changed = true;

  ReplaceSiteListFile(*this, siteListFile, kept);
  GetHistoryConsole().Line(Format1("Site List written to {filename}.", siteListFile.Range()).Range_());
}

void OTSiteMapHolder::WriteFilterList(const FileLocation& file) const {
  DeleteFileIfExists(file);
  FileWritingPath path(file, FileWritingPath::Way::OpenTruncate);
  FileWriter writer(path, 0);
  for (const auto& [url, entry] : Sites) {
    // Only sites whose flag is not the ignore flag and whose Version is above 0 get a block.
    if (entry.Flag.Range_() == CStringRange(kSiteFlagIgnore) || entry.Version <= 0) continue;
    entry.FilterValues.Get().WriteSiteBlock(writer, entry.Name.Range_());
  }
  path.Flush();
  path.Close();
}
