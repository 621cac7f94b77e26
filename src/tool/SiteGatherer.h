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

// Gathers one site from its content server into the site archive "archive_{crc}" in the work folder
// ({crc} the decimal CRC-32/BZIP2 of the gather address). versionResult receives the version the
// directory list states, and only when the archive was made. An empty directory list, or one that is
// not a compressed file, returns quietly without an archive; every other failure is raised.
void VeraVerozoZarazid(std::uint32_t& versionResult, TextRange siteName, const AutoUString<UTF8>& gatherUrl,
                       const NullOr<FileLocation>& tempFolder, const NullOr<FileLocation>& siteFilesFolder,
                       const HTTPSConfig& https, const FileLocation& workFolder, Interruptor& interruptor,
                       const ProxyInfo& proxy, std::uint32_t timeoutSeconds, bool verbose, bool debug,
                       std::uint32_t versionToSend);

// Adds everything under the folder, recursively, with names relative to it ("\" between components,
// a folder's own entry ending in "\") and each item's last-write time.
void AddFolderToArchive(ArchiveWriter& writer, const FileLocation& folder, TextRange prefix);

// "archive_" and the decimal CRC-32/BZIP2 of the address's bytes.
AutoUString<UTF8> SiteArchiveName(TextRange gatherUrl);
