#pragma once

// The URL-moniker transport exists only on the platform the tool was first written for; here its
// sender refuses every request with a typed error, and nothing selects it.

#include <memory>

#include "foundation/Exception.h"
#include "http/HTTPInterfaces.h"
#include "text/TextRange.h"

class HttpHandlerBase;
class HttpRequestOptions;
class HTTPResponseReceiver;

// The errors of the URL-moniker sender.
OSTREL_EXCEPTION(URLMonError, ExceptionPL);

inline constexpr const char* kURLMonNotSupported = "URLMon is not supported on this platform";

class URLMonRequestSender : public HTTPRequestReceiver {
 public:
  // Raises URLMonError "URLMon is not supported on this platform".
  void Start(HTTPMethod method, TextRange url) override;
  void Finish() override;
};

std::unique_ptr<URLMonRequestSender> MakeURLMonRequestSender(HTTPResponseReceiver& receiver,
                                                             const HttpRequestOptions& options);
// One GET of the handler's URL over URL monikers: raises URLMonError here.
void FetchWithURLMon(HttpHandlerBase& handler, TextRange userName, TextRange password, TextRange authUserName,
                     TextRange authPassword);
void SendUrlMonRequestForJob(HttpHandlerBase& handler);
