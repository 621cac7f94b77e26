#pragma once

#include <cstdint>

#include "foundation/NullOr.h"
#include "http/HTTPRequester.h"
#include "http/HttpRequestOptions.h"
#include "platform/FileLocation.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class ArchiveWriter;
class Interruptor;
class ProxyInfo;
struct HTTPSConfig;

// The site gatherer's requester: one long-lived libcurl sender and its own copy of the options serve
// every request of one site, so the connection is kept between them.
class OstrelHTTPRequester : public HTTPRequester {
 public:
  explicit OstrelHTTPRequester(const HttpRequestOptions& options);
  OstrelHTTPRequester(const OstrelHTTPRequester&) = delete;
  OstrelHTTPRequester& operator=(const OstrelHTTPRequester&) = delete;
  ~OstrelHTTPRequester() override;

  void Request(HTTPRequest request) override;

 private:
  HttpRequestOptions options_;
  std::unique_ptr<HTTPRequestSender> sender_;
};

// What one site's content server may make a gather write; 0 switches a bound off. The defaults let
// a real site of many gigabytes through. A directory list or compressed file beyond its bound, or
// an archive or difference that expands to more than `expansionRatio` times its compressed size
// once past `expansionRatioFloor`, is refused as damaged; every file written keeps
// `freeSpaceReserve` bytes free on its volume (a disk-full error otherwise).
struct GatherLimits {
  std::uint64_t directoryListBytes = std::uint64_t{512} << 20;
  std::uint64_t siteArchiveBytes = std::uint64_t{32} << 30;
  std::uint32_t expansionRatio = 100;
  std::uint64_t expansionRatioFloor = std::uint64_t{64} << 20;
  std::uint64_t freeSpaceReserve = std::uint64_t{256} << 20;
};

// The limits of this machine: the defaults, changed by the per-machine settings (DWORD values under
// "Software\Morvex\OstrelTool\Limits": DirectoryListMaxMB, SiteArchiveMaxMB and FreeSpaceReserveMB
// in MiB, ExpansionRatioMax as a plain number), unless limits were installed.
GatherLimits CurrentGatherLimits();
// Installs limits for the gathers of this process (borrowed; nullptr goes back to the settings).
void SetGatherLimits(const GatherLimits* limits);

// The names of the entries that the gatherer writes itself at the top of a site's folder; the same
// names from a content server are left out (any case: the archive is unpacked on Windows too).
bool IsReservedSiteEntryName(TextRange name);

// Gathers one site from its content server into the site archive "archive_{crc}" in the work folder
// ({crc} the decimal CRC-32/BZIP2 of the gather address). versionResult receives the version the
// directory list states, and only when the archive was made. An empty directory list, or one that is
// not a compressed file, returns quietly without an archive; every other failure is raised. With a
// site-files folder the site's files stay in its subfolder siteFolderName (when that is empty, the
// site's name, which must then be a valid file name).
void VeraVerozoZarazid(std::uint32_t& versionResult, TextRange siteName, const AutoUString<UTF8>& gatherUrl,
                       const NullOr<FileLocation>& tempFolder, const NullOr<FileLocation>& siteFilesFolder,
                       const HTTPSConfig& https, const FileLocation& workFolder, Interruptor& interruptor,
                       const ProxyInfo& proxy, std::uint32_t timeoutSeconds, bool verbose, bool debug,
                       std::uint32_t versionToSend, TextRange siteFolderName = TextRange());

// Adds everything under the folder, recursively, with names relative to it ("\" between components,
// a folder's own entry ending in "\") and each item's last-write time.
void AddFolderToArchive(ArchiveWriter& writer, const FileLocation& folder, TextRange prefix);

// The request options of every gather request: the gather user agent, the HTTPS mode, the CA bundle
// when one is given (otherwise the system's store verifies the peer), and, for a time-out given in
// seconds (0: the defaults), that stall time-out with the connect time-out capped at 300 seconds.
HttpRequestOptions GatherOptions(const HTTPSConfig& https, Interruptor& interruptor, const ProxyInfo& proxy,
                                 std::uint32_t timeoutSeconds, bool verbose, bool debug);

// "archive_" and the decimal CRC-32/BZIP2 of the address's bytes.
AutoUString<UTF8> SiteArchiveName(TextRange gatherUrl);
