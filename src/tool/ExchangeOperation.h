#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/NullOr.h"
#include "history/SiteEntry.h"
#include "platform/FileLocation.h"
#include "text/AutoUString.h"

class Interruptor;
class ProgressReceiver;
class ProxyInfo;
struct HTTPSConfig;

using GatherFailureList = std::vector<AutoUString<UTF8>>;

// The command-line exchange (-cligather): gathers every site the request names into a work folder,
// writes the response from it, deletes the request, then raises GatherRequestCompletedWithFailures
// when some sites failed (the response holds the others). When every site failed it raises
// NoSiteGathered instead, before any response is written: the request stays for another try. A bad
// request, a stop request or a file error ends it before the response, leaving the request in place.
void ExchangeRequest(const FileLocation& toolFolder, const FileLocation& requestFile, const FileLocation& responseFile,
                     const NullOr<FileLocation>& tempFolder, bool verbose, bool debug, ProgressReceiver& progress,
                     Interruptor& interruptor, const ProxyInfo& proxy, const HTTPSConfig& https,
                     std::uint32_t timeoutSeconds);

// Gathers every entry flagged "A", "G", "R" or "Q" ("R" and "Q" stored with ForceFullGather, which
// asks for the whole site). A site's failure becomes a text of the list; after every entry progress
// is reported and the interruptor asked, whose stop request ends the loop.
void GatherSiteMap(SiteMap& map, std::int32_t& gatheredCount, GatherFailureList& failures,
                   std::uint32_t timeoutSeconds, bool verbose, bool debug, ProgressReceiver& progress,
                   Interruptor& interruptor, const ProxyInfo& proxy, const HTTPSConfig& https,
                   const NullOr<FileLocation>& siteFilesFolder, const NullOr<FileLocation>& tempFolder,
                   const FileLocation& workFolder);

// The first ten failures of the list, one line each.
AutoUString<UTF8> FirstGatherFailures(const GatherFailureList& failures);
// Raises GatherRequestCompletedWithFailures listing the first ten failures; nothing for none.
void ThrowIfGatherFailures(const GatherFailureList& failures);
// Raises NoSiteGathered listing every failure when all of the `sites` failed; nothing when at least
// one was gathered or there was none.
void ThrowIfNoSiteGathered(const GatherFailureList& failures, std::size_t sites);

// The compatibility mode's exchange: chooses the proxy (the given one, the client's relay, else the
// system's), runs ExchangeRequestWorker under the progress dialog and confirms success in a box.
void ExchangeRequestWithDialog(const FileLocation& requestFile, void* owner, const ProxyInfo& proxy,
                               const HTTPSConfig& https, std::uint32_t timeoutSeconds);

// Gathers every site of the request (Sites, then WebUISites) and writes "OstrelResponse" beside the
// request, which is then deleted; as ExchangeRequest, nothing is written or deleted when every site
// failed.
void ExchangeRequestWorker(const FileLocation& requestFile, ProgressReceiver& progress, Interruptor& interruptor,
                           const ProxyInfo& proxy, const HTTPSConfig& https, std::uint32_t timeoutSeconds);
