#pragma once

#include <cstdint>
#include <string>

#include "foundation/Exception.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

// Transport failures of the HTTP client. They carry no message (their text is the class name), except
// Http_err_SSL, which carries the TLS library's code and a UTF-8 message.
OSTREL_EXCEPTION(Http_err_AuthenticationFailed, DebuggableException);
OSTREL_EXCEPTION(Http_err_PROTOCOL, DebuggableException);
OSTREL_EXCEPTION(Http_err_BAD_SERVERNAME, DebuggableException);
OSTREL_EXCEPTION(Http_err_SOCKET_START, DebuggableException);
OSTREL_EXCEPTION(Http_err_SOCKET_CREATE, DebuggableException);
OSTREL_EXCEPTION(Http_err_SOCKET_CONNECT, DebuggableException);
OSTREL_EXCEPTION(Http_err_SOCKET_SEND, DebuggableException);
OSTREL_EXCEPTION(Http_err_SOCKET_RECEIVE, DebuggableException);
OSTREL_EXCEPTION(Http_err_SHORT_RESPONSE, DebuggableException);
OSTREL_EXCEPTION(Http_err_PROXY_CONNECT, DebuggableException);
OSTREL_EXCEPTION(Http_err_SOCKET_TIMEOUT, DebuggableException);
OSTREL_EXCEPTION(Http_err_BAD_URL, DebuggableException);
OSTREL_EXCEPTION(Http_err_MEMORY, DebuggableException);
OSTREL_EXCEPTION(Http_err_URL_REDIRECTION, DebuggableException);

class Http_err_SSL : public DebuggableException {
 public:
  Http_err_SSL() = default;
  Http_err_SSL(int code, TextRange message) : code_(code), message_(message) {}
  Http_err_SSL(const Http_err_SSL& other)
      : DebuggableException(other), code_(other.code_), message_(other.message_) {}
  Http_err_SSL& operator=(const Http_err_SSL& other) {
    code_ = other.code_;
    message_ = other.message_;
    whatCache_.clear();
    return *this;
  }

  const char* what() const noexcept override;
  // The message; the type-name text when there is none.
  TextRange Text() const override;
  int Code() const { return code_; }

 private:
  int code_ = 0;
  AutoUString<UTF8> message_;
  mutable std::string whatCache_;
};

// Keeps the socket system's error code; its text stays the class name.
class Http_err_SOCKET_WSOCK : public DebuggableException {
 public:
  explicit Http_err_SOCKET_WSOCK(std::int32_t code = 0) : code_(code) {}
  std::int32_t Code() const { return code_; }

 private:
  std::int32_t code_;
};

// No data arrived for longer than the download allows.
OSTREL_EXCEPTION(DownloadInactivityTimeout, DebuggableException);

// Ends of a download handler's run: killed, cancelled or paused.
OSTREL_EXCEPTION(HttpHandlerKilled, DebuggableException);
OSTREL_EXCEPTION(HttpHandlerCANCEL, DebuggableException);
OSTREL_EXCEPTION(HttpHandlerPAUSE, DebuggableException);

// Failures of a resumable download.
OSTREL_EXCEPTION(HttpRestartableHashMismatch, DebuggableException);
OSTREL_EXCEPTION(HttpRestartableBadContent, DebuggableException);
OSTREL_EXCEPTION(HttpRestartableBadHttpStatus, DebuggableException);
OSTREL_EXCEPTION(HttpRestartableServerBusy, HttpRestartableBadHttpStatus);
OSTREL_EXCEPTION(HttpRestartableSizeMismatch, DebuggableException);
OSTREL_EXCEPTION(HttpRestartableBadRangeSpecifier, DebuggableException);
OSTREL_EXCEPTION(HttpRestartableDiskLimitExceeded, DebuggableException);
OSTREL_EXCEPTION(HttpRestartableDiskFreeExceeded, DebuggableException);

// Makes the failures of the URL, head-parsing, curl and HTTP-interface units capturable on one
// thread and raisable again on another (a download job's failure reaches the main thread so).
void RegisterHttpClientExceptionTypes();

// Only inside a catch handler: names the HTTP or download failure being handled, as a retry text
// (worth another attempt) or a failure text. The other text is left as it was. A cancel or kill of
// the download handler is raised again unchanged.
void ClassifyCurrentHttpFailure(AutoUString<UTF8>& retryText, AutoUString<UTF8>& failureText);
