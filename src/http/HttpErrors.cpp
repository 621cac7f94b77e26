#include "http/HttpErrors.h"

#include "foundation/CaughtException.h"
#include "http/CurlErrors.h"
#include "http/HTTPHead.h"
#include "http/HTTPInterfaces.h"
#include "http/URL.h"
#include "http/URLCompose.h"
#include "text/AnsiText.h"

TextRange Http_err_SSL::Text() const {
  if (!message_.IsEmpty()) return message_.Range_();
  return CStringRange(TypeNameText());
}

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
