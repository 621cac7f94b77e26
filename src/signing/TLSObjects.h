#pragma once

// TLS connection objects, the custom-CA client-hello extension and C strings for OpenSSL calls.

#include <cstddef>
#include <string>

#include "signing/OpenSSLHandles.h"
#include "text/TextRange.h"

// The client-hello extension that tells a server whether the client certificate comes from a custom
// certificate authority: its type and the handshake messages it may appear in.
inline constexpr unsigned int kCustomCAExtensionType = 0xFF00;
inline constexpr unsigned int kCustomCAExtensionContext = 0x3780;

// A new connection object of the context; SSL_new_Failed when none is made.
SSLPtr NewSSL(SSL_CTX* context);

// OpenSSL's add callback of the custom-CA extension. The argument points to one byte, 1 when the
// client certificate comes from a custom authority (UsesCustomCertificateAuthority). Another
// extension type gives -1.
int CustomCAExtensionAdd(SSL* connection, unsigned int extensionType, unsigned int context,
                         const unsigned char** out, std::size_t* outLength, X509* certificate,
                         std::size_t chainIndex, int* alert, void* argument);

// The UTF-8 text in the ANSI code page, NUL-terminated, for OpenSSL calls that take C strings.
std::string AnsiCString(TextRange utf8);
