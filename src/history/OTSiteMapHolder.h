#pragma once

// The tool's site map: every site it knows, what the site list file asked of each and what the
// history database remembers of each, held by one process-wide object. The operations that keep
// history load it from the SITES table, apply the site list file, add web-console and other sites,
// gather and parse the sites, mark their files for download and save everything back in one
// exclusive transaction.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Exception.h"
#include "history/ContentFilter.h"
#include "history/SiteEntry.h"
#include "platform/SQLiteDatabase.h"
#include "text/AutoUString.h"
#include "text/CompactText.h"
#include "text/TextRange.h"

class DataWriter;
class DownloadCache;
class FileLocation;
namespace WindowsPlatform {
class FileWritingPath;
}
using WindowsPlatform::FileWritingPath;
class Interruptor;
class ProxyInfo;
struct HTTPSConfig;

// An unusable flag in the site list file, or an unusable line of the web-console site list.
class BadFlag : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};

// The site list file names a site that the site map does not hold. The reader reports such a line
// and goes on, so nothing raises this any more; it stays for callers that catch it.
class BadSite : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};

// The flag texts of the site list file.
inline constexpr char kSiteFlagGatherDownload[] = "A";
inline constexpr char kSiteFlagGatherOnly[] = "G";
inline constexpr char kSiteFlagForceGatherDownload[] = "R";
inline constexpr char kSiteFlagForceGatherOnly[] = "Q";
inline constexpr char kSiteFlagDownloadOnly[] = "D";
inline constexpr char kSiteFlagIgnore[] = "N";

inline constexpr char kSupportSiteName[] = "QXL Support";
inline constexpr char kWebUICommonSiteName[] = "WebUI Common";
inline constexpr char kWebUIPatchSiteName[] = "WebUI Patch";
inline constexpr char kWebUISoftwareDistributionSiteName[] = "WebUI Software Distribution";

class OTSiteMapHolder {
 public:
  // The process's holder, made on first use.
  static OTSiteMapHolder& Instance();

  // Empty, then the built-in support site (flag "A", SiteId 1). Tests make holders of their own.
  OTSiteMapHolder();
  OTSiteMapHolder(const OTSiteMapHolder&) = delete;
  OTSiteMapHolder& operator=(const OTSiteMapHolder&) = delete;

  // Adds a site under the URL; false (and nothing changed but the web-console mark, when asked)
  // when the URL is already there. Touches neither AddedCount nor Changed.
  bool AddSite(TextRange url, TextRange name, TextRange flag, bool webUISite);
  // No sites, or only the built-in support site.
  bool HasNoSites() const;
  bool HasSitesToGather() const;
  void SetContentFilter(const ::ContentFilter& filter);
  const ::ContentFilter* ActiveContentFilter() const { return ContentFilter ? &*ContentFilter : nullptr; }

  // Opens the history database at the path and creates the tables this map and its content use.
  void OpenDatabase(TextRange databasePath, bool debug);
  // sitesOnly: the SITES rows (sets Loaded when there is one). Otherwise the content of the sites
  // flagged for download (of every site with allSites) and the URL map.
  void LoadFromDB(bool sitesOnly, bool verbose, bool debug, bool allSites);
  // Writes the sites (deleting those marked Deleted), the rebuilt content and the URL map in one
  // exclusive transaction.
  void SaveToDB(bool withContent, bool debug);
  bool NeedsSave() const;
  // Forgets every site in the database and in memory; only the support site is left.
  void DeleteAllSites();

  // Selects the files of the download sites' records that pass the content filter and are not in
  // the cache; returns how many.
  std::uint32_t MarkFilesFordownload(const DownloadCache& cache, bool verbose, bool debug);
  std::uint32_t MarkUsedUrl(bool debug);

  // The site list file.
  void ReadSiteList(const FileLocation& file);

  // The web-console sites: downloads their list and brings the web-console sites of Sites up to
  // date. fresh: the map held no site but the support site before.
  void CheckWebUISites(bool fresh, bool addFixedSites, Interruptor& interruptor, const ProxyInfo& proxy,
                       const HTTPSConfig& https, bool verbose, bool debug);
  void RetrieveWebUISiteList(Interruptor& interruptor, const ProxyInfo& proxy, const HTTPSConfig& https);
  void MarkOtherSitesDeleted();

  // Brings the web-console and other sites up to date and writes the site list file.
  void CreateSiteList(bool verbose, bool debug, bool webUICompat, TextRange otherSitesFolder,
                      const FileLocation& siteListFile, Interruptor& interruptor, const ProxyInfo& proxy,
                      const HTTPSConfig& https);
  // The filter values of every listed, gathered site, in URL order.
  void WriteFilterList(const FileLocation& file) const;

  std::int32_t AddedCount = 0;
  // The lines of the site lists read that named a site the map does not hold (each was reported).
  std::uint32_t UnknownSiteLines = 0;
  std::uint32_t LastSiteId = 0;
  bool Loaded = false;
  SQLiteDatabase Database;
  std::optional<::ContentFilter> ContentFilter;
  // The sites of one part of the web-console list, by URL (equivalent forms of one URL fall on one
  // site, which keeps the form met first and the name met last), with the name each is listed
  // under: all that adding them to Sites takes. The texts lie in shared blocks, and each site takes
  // 24 bytes besides them.
  class WebUISiteNames {
   public:
    // One site: its URL and name, which lie in the blocks; 24 bytes.
    class Site {
     public:
      Site(TextRange url, TextRange name);
      TextRange Url() const { return TextRange(url_, urlSize_); }
      TextRange Name() const { return TextRange(name_, nameSize_); }

     private:
      const char* url_;
      const char* name_;
      std::uint32_t urlSize_;
      std::uint32_t nameSize_;
    };
    WebUISiteNames() = default;
    WebUISiteNames(const WebUISiteNames&) = delete;
    WebUISiteNames& operator=(const WebUISiteNames&) = delete;
    WebUISiteNames(WebUISiteNames&&) noexcept = default;
    WebUISiteNames& operator=(WebUISiteNames&&) noexcept = default;

    void Put(TextRange url, TextRange name);
    // The sites in URL order.
    const std::vector<Site>& Ordered() const;
    std::vector<Site>::const_iterator begin() const { return Ordered().begin(); }
    std::vector<Site>::const_iterator end() const { return Ordered().end(); }
    std::size_t size() const { return Ordered().size(); }
    bool empty() const { return sites_.empty(); }
    // Forgets every site and gives back the memory.
    void clear();

   private:
    TextRange Keep(TextRange text);

    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t blockUsed_ = 0;
    std::size_t blockSize_ = 0;
    // In the order of the lines until Ordered() sorts them and keeps one site per URL.
    mutable std::vector<Site> sites_;
    mutable bool ordered_ = true;
  };
  WebUISiteNames WebUISites;
  // The product sections of the web-console list, by section name; each is let go once its sites
  // are in Sites.
  std::map<std::string, WebUISiteNames> WebUISections;
  AutoUString<UTF8> CurrentSection;
  bool InCommonSection = false;
  bool SectionSeen = false;
  bool Debug = false;
  bool Verbose = false;
  bool Changed = false;
  SiteMap Sites;

 private:
  void AddSupportSite();
  void PutLoadedSite(TextRange url, TextRange name, std::uint32_t siteId, std::int32_t version,
                     const NullOr<std::int64_t>& gatherDate, bool webUISite, bool otherSite);
};

// The SITES table and its index.
void CreateSitesTable(SQLiteDatabase& db);

// One line of the site list file: a comment, three fields applied to the map, or a line of invalid
// format that is reported and skipped.
void ParseSiteListLine(OTSiteMapHolder& holder, TextRange line);
// Applies the flag of one line to the site under the URL. A site the map does not hold, or holds
// only until the next save deletes it, is reported once, counted in UnknownSiteLines and the line
// skipped; BadFlag for an unknown flag or "D" for a site never gathered.
void ApplySiteFlags(OTSiteMapHolder& holder, TextRange url, TextRange name, TextRange flag);
// The flags of a site list file by URL (URL to flag); compact, as a list may name every site of a
// large history.
using SiteListFlags = std::map<CompactText, CompactText, URLLessOp>;
// Writes the site list from Sites into a file open for writing, from its start: regular sites,
// other sites, then the web-console sites, each group sorted by name (sites marked Deleted left
// out), with the default flags, except that a site listed in `kept` (URL to flag, from the list
// being replaced) keeps its flag there. The caller flushes and closes the file.
void WriteSiteList(const OTSiteMapHolder& holder, FileWritingPath& path, const SiteListFlags& kept);
// Writes the site list file anew: into a new file beside it, which takes its name only when
// complete; a list there before stays as "{name}.bak".
void ReplaceSiteListFile(const OTSiteMapHolder& holder, const FileLocation& siteListFile,
                         const SiteListFlags& kept = {});
// The flags of a site list file by URL, for carrying them over into a new list; lines that are not
// three fields with a known flag are passed over, and so are lines flagged "N" (a later one
// removing what an earlier line of the same URL carried), since a new list gives "N" anyway, except
// to the support and "WebUI Common" sites.
SiteListFlags ReadSiteListFlags(const FileLocation& file);

// One line of the web-console site list.
void ParseWebUISiteList(OTSiteMapHolder& holder, TextRange line);
// Downloads the web-console site list into the file.
void FetchWebUISiteList(const FileLocation& target, Interruptor& interruptor, const ProxyInfo& proxy,
                        const HTTPSConfig& https, bool debug);
void AddFixedWebUISites(OTSiteMapHolder& holder);
// Adds a site for every "*.etvm" masthead in the folder and marks the other sites whose masthead is
// gone as deleted.
void ScanOtherSites(OTSiteMapHolder& holder, const FileLocation& folder, bool verbose);

// The addresses of the fixed web-console sites, beside the "WebUI Common" site's gather address.
AutoUString<UTF8> WebUIPatchSiteURL();
AutoUString<UTF8> WebUISoftwareDistributionSiteURL();

// The name of a site's folder in a site content folder: its SiteId, or for a site without one the
// CRC of its URL ("u" and the decimal CRC-32/BZIP2), so that no display name ever makes a path.
AutoUString<UTF8> SiteFolderName(const SiteEntry& entry, TextRange url);
