#pragma once

// Answers to 401 and 407 challenges of the own HTTP client: Bearer, Basic, Digest (MD5, MD5-sess,
// qop auth and auth-int) and NTLM or Negotiate through GSS-API.

#include <cstdint>
#include <string>

#include "text/TextRange.h"

struct DownloadConnectionSettings;

// Picks one scheme of the challenge text and computes the header value for the repeated request;
// false when no scheme of the text can be answered. code is 401 (server credentials) or 407 (proxy
// credentials); firstAnswer is true until this kind of challenge was answered once in the current
// request loop. plainHttp: the request goes unencrypted, so Basic is sent only to a proxy (407).
bool ChooseAuthScheme(DownloadConnectionSettings& settings, TextRange method, TextRange challenge, TextRange path,
                      bool firstAnswer, int code, bool plainHttp, std::string& value);

// "Basic " and the Base64 of user ":" password.
std::string BasicAuthorization(TextRange user, TextRange password);

// The Digest value; each answer takes the next value of the process-wide nonce count.
std::string DigestAuthorization(TextRange method, TextRange uri, TextRange realm, TextRange nonce, TextRange qop,
                                TextRange algorithm, TextRange opaque, TextRange user, TextRange password);
// The same with the nonce count and client nonce given (8 hexadecimal digits each).
std::string DigestAuthorizationWith(TextRange method, TextRange uri, TextRange realm, TextRange nonce, TextRange qop,
                                    TextRange algorithm, TextRange opaque, TextRange user, TextRange password,
                                    TextRange nc, TextRange cnonce);

// The package name, a blank and the Base64 of the next security token of an NTLM or Negotiate
// exchange; empty when the exchange ends or fails (no ticket, no credentials, no mechanism).
std::string SSPIAuthorization(DownloadConnectionSettings& settings, TextRange package, TextRange token,
                              TextRange user, TextRange password, TextRange domain);

// Ends the security exchange held by the settings, if any.
void ReleaseSecurityContext(DownloadConnectionSettings& settings);
