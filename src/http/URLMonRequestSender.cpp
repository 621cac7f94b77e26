/*
 * Every call here raises URLMonError with kURLMonNotSupported. Only the factory returns normally,
 * and the sender it makes raises that same error from Start and from Finish.
 */
#include "http/URLMonRequestSender.h"

namespace {

[[noreturn]] void ThrowURLMonNotSupported() { throw URLMonError(CStringRange(kURLMonNotSupported)); }

}  // namespace

void URLMonRequestSender::Start(HTTPMethod, TextRange) { ThrowURLMonNotSupported(); }

void URLMonRequestSender::Finish() { ThrowURLMonNotSupported(); }

// The receiver and the options are ignored.
std::unique_ptr<URLMonRequestSender> MakeURLMonRequestSender(HTTPResponseReceiver&, const HttpRequestOptions&) {
  return std::make_unique<URLMonRequestSender>();
}

void FetchWithURLMon(HttpHandlerBase&, TextRange, TextRange, TextRange, TextRange) { ThrowURLMonNotSupported(); }

void SendUrlMonRequestForJob(HttpHandlerBase& handler) {
  FetchWithURLMon(handler, TextRange(), TextRange(), TextRange(), TextRange());
}
