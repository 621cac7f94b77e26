/*
 * Implements the text of the TLS failure, the registration of the HTTP client's exception types,
 * and the mapping of the exception being handled to a retry text or a failure text.
 * ClassifyCurrentHttpFailure rethrows the active exception and tests it against a fixed, ordered
 * list of catch clauses. Each clause that handles a type fills exactly one of the two texts. A
 * kill or cancel of the handler passes through unchanged. Registration is what lets these failures
 * be captured on one thread and raised again on another.
 */
#include "http/HttpErrors.h"

#include <exception>

#include "foundation/CaughtException.h"
#include "http/CurlErrors.h"
#include "http/HTTPHead.h"
#include "http/HTTPInterfaces.h"
#include "http/URL.h"
#include "http/URLCompose.h"
#include "text/AnsiText.h"

// Falls back to the type-name text when the object was built without a message, for example by the
// default constructor.
TextRange Http_err_SSL::Text() const {
  if (!message_.IsEmpty()) return message_.Range_();
  return CStringRange(TypeNameText());
}

// Converts the UTF-8 text to ANSI into the mutable cache, so the returned pointer stays valid
// until the next call or a copy-assignment clears the cache. Because what() is noexcept, any
// exception from the conversion is swallowed and the type name is returned instead.
const char* Http_err_SSL::what() const noexcept {
  try {
    whatCache_ = AnsiFromUtf8(Text());
    return whatCache_.c_str();
  } catch (...) {
    return TypeNameText();
  }
}

void RegisterHttpClientExceptionTypes() {
  // Bases first: the newest registration is tried first, so each class is caught as itself.
  RegisterExceptionType<InvalidURLInfoUse>();
  RegisterExceptionType<NoSchemeError>();
  RegisterExceptionType<NoAuthorityError>();
  RegisterExceptionType<NoUserInfoError>();
  RegisterExceptionType<NoHostError>();
  RegisterExceptionType<NoPortError>();
  RegisterExceptionType<NoPathError>();
  RegisterExceptionType<NoQueryError>();
  RegisterExceptionType<NoFragmentError>();
  RegisterExceptionType<InvalidPortNumber>();
  RegisterExceptionType<URLInfoNonAscii>();
  RegisterExceptionType<URLNonAscii>();
  RegisterExceptionType<URLPathNonAscii>();
  RegisterExceptionType<URLEncodedDataNonAscii>();
  RegisterExceptionType<NoHTTPStatusCode>();
  RegisterExceptionType<UnexpectedHTTPResponse>();
  RegisterExceptionType<curl::Error>();
  RegisterExceptionType<curl::easy_init_Failed>();
  RegisterExceptionType<curl::multi_init_Failed>();
  RegisterExceptionType<curl::curl_slist_append_Failed>();
  RegisterExceptionType<curl::multi_info_read_Failed>();
}

// Catch clauses are tried in order, so a derived type must stay above its base.
// HttpRestartableServerBusy sits above HttpRestartableBadHttpStatus for that reason; otherwise it
// would be matched as the base.
void ClassifyCurrentHttpFailure(AutoUString<UTF8>& retryText, AutoUString<UTF8>& failureText) {
  // Nothing being handled is no known failure; a bare rethrow would end the process.
  if (!std::current_exception()) {
    retryText.Assign(LiteralRange("Unexpected communications error"));
    return;
  }
  try {
    // A throw with no operand rethrows the exception object being handled, so the typed clauses
    // below see its dynamic type.
    throw;
  } catch (const HttpHandlerKilled&) {
    // Kill and cancel end the run, so they leave this function as they came. Neither text is
    // touched.
    throw;
  } catch (const HttpHandlerCANCEL&) {
    throw;
  } catch (const DownloadInactivityTimeout&) {
    retryText.Assign(LiteralRange("DownloadInactivityTimeout"));
  } catch (const Http_err_SOCKET_START&) {
    retryText.Assign(LiteralRange("Http_err_SOCKET_START"));
  } catch (const Http_err_SOCKET_CREATE&) {
    retryText.Assign(LiteralRange("Http_err_SOCKET_CREATE"));
  } catch (const Http_err_SOCKET_CONNECT&) {
    retryText.Assign(LiteralRange("Http_err_SOCKET_CONNECT"));
  } catch (const Http_err_SOCKET_SEND&) {
    retryText.Assign(LiteralRange("Http_err_SOCKET_SEND"));
  } catch (const Http_err_SOCKET_RECEIVE&) {
    retryText.Assign(LiteralRange("Http_err_SOCKET_RECEIVE"));
  } catch (const Http_err_SHORT_RESPONSE&) {
    retryText.Assign(LiteralRange("Http_err_SHORT_RESPONSE"));
  } catch (const Http_err_SSL& e) {
    // Of all the handled types, this one alone gives its own message (the TLS library's
    // description) as the retry text instead of a fixed name.
    retryText.Assign(e.Text());
  } catch (const Http_err_SOCKET_WSOCK&) {
    retryText.Assign(LiteralRange("Http_err_SOCKET_WSOCK"));
  } catch (const HttpRestartableBadRangeSpecifier&) {
    // Five restartable failures fill failureText rather than retryText: bad range, bad content,
    // hash mismatch and the two disk limits.
    failureText.Assign(LiteralRange("HttpRestartableBadRangeSpecifier"));
  } catch (const HttpRestartableServerBusy&) {
    retryText.Assign(LiteralRange("HttpRestartableServerBusy"));
  } catch (const HttpRestartableBadHttpStatus&) {
    retryText.Assign(LiteralRange("HttpRestartableBadHttpStatus"));
  } catch (const HttpRestartableBadContent&) {
    failureText.Assign(LiteralRange("HttpRestartableBadContent"));
  } catch (const HttpRestartableSizeMismatch&) {
    retryText.Assign(LiteralRange("HttpRestartableSizeMismatch"));
  } catch (const HttpRestartableHashMismatch&) {
    failureText.Assign(LiteralRange("HttpRestartableHashMismatch"));
  } catch (const HttpRestartableDiskLimitExceeded&) {
    failureText.Assign(LiteralRange("HttpRestartableDiskLimitExceeded"));
  } catch (const HttpRestartableDiskFreeExceeded&) {
    failureText.Assign(LiteralRange("HttpRestartableDiskFreeExceeded"));
  } catch (const Http_err_AuthenticationFailed&) {
    failureText.Assign(LiteralRange("Http_err_AuthenticationFailed"));
  } catch (const Http_err_PROTOCOL&) {
    failureText.Assign(LiteralRange("Http_err_PROTOCOL"));
  } catch (const Http_err_MEMORY&) {
    failureText.Assign(LiteralRange("Http_err_MEMORY"));
  } catch (const Http_err_BAD_SERVERNAME&) {
    retryText.Assign(LiteralRange("Http_err_BAD_SERVERNAME"));
  } catch (const Http_err_BAD_URL&) {
    failureText.Assign(LiteralRange("Http_err_BAD_URL"));
  } catch (const Http_err_PROXY_CONNECT&) {
    failureText.Assign(LiteralRange("Http_err_PROXY_CONNECT"));
  } catch (const HttpHandlerPAUSE&) {
    // A pause becomes a retry text, unlike cancel and kill, which are rethrown above.
    retryText.Assign(LiteralRange("HttpHandlerPAUSE"));
  } catch (const Http_err_SOCKET_TIMEOUT&) {
    retryText.Assign(LiteralRange("Http_err_SOCKET_TIMEOUT"));
  } catch (const Http_err_URL_REDIRECTION&) {
    retryText.Assign(LiteralRange("Http_err_URL_REDIRECTION"));
  } catch (const std::exception& e) {
    // Any other standard exception becomes a failure, with its what() text as the failure text.
    failureText.Assign(CStringRangeOrEmpty(e.what()));
  } catch (...) {
    // A non-standard exception gets the same generic retry text that is used when nothing is being
    // handled.
    retryText.Assign(LiteralRange("Unexpected communications error"));
  }
}
