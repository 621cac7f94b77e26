#pragma once

// The site-list road on the internet-facing machine, up to the lists and downloads: gathers the
// sites the site list flags for gathering, writes the response, and parses the content of the
// sites just gathered into the history.

#include <cstdint>
#include <vector>

#include "Shared/Store/SiteContent.h"
#include "foundation/NullOr.h"
#include "platform/FileLocation.h"
#include "text/AutoUString.h"

class Interruptor;
class ProgressReceiver;
class ProxyInfo;
struct HTTPSConfig;
struct SiteEntry;
class OTSiteMapHolder;

// Gathers every site of the map flagged "A" or "G" (fully when forced) into the site content
// folder, one subfolder per site, and writes the response from the gathered sites. Sites that
// failed are raised together (GatherRequestCompletedWithFailures, saying whether a response was
// written) after the response was written; gatheredCount then already holds the sites that were
// gathered.
void GatherBySiteList(OTSiteMapHolder& holder, std::int32_t& gatheredCount, const FileLocation& siteContentFolder,
                      const NullOr<FileLocation>& tempFolder, const FileLocation& responseFile,
                      std::uint32_t timeoutSeconds, bool allowEmptySite, bool verbose, bool debug,
                      ProgressReceiver& progress, Interruptor& interruptor, const ProxyInfo& proxy,
                      const HTTPSConfig& https);

// A gathered site of which some content could not be read.
struct SiteContentShortfall {
  AutoUString<UTF8> site;
  UnreadSiteContent unread;
};

// Reads the content of every site gathered in this run from its folder into its records. A message
// or content file that cannot be read is named and left out, and the site is added to `shortfalls`;
// the rest of its content and the other sites are still read.
void ParseGatheredSites(OTSiteMapHolder& holder, const FileLocation& siteContentFolder, ProgressReceiver& progress,
                        Interruptor& interruptor, bool replaceUrl, bool verbose, bool debug, bool& manualFilesFound,
                        std::vector<SiteContentShortfall>& shortfalls);

// One site's content: its records and filter values are rebuilt from the site folder.
UnreadSiteContent ParseSiteContent(SiteEntry& entry, const FileLocation& siteFolder, bool replaceUrl, bool debug,
                                   bool& manualFilesFound);

// The error line that ends a run whose sites could not be read in full: how many messages (and
// content files) of which sites.
AutoUString<UTF8> ShortfallText(const std::vector<SiteContentShortfall>& shortfalls);
