/*
 * Makes TLS connection objects, supplies the add callback for the custom-CA client-hello
 * extension, and converts UTF-8 text to the ANSI code page for OpenSSL calls that take C strings.
 */
#include "signing/TLSObjects.h"

#include <openssl/ssl.h>

#include "signing/OpenSSLError.h"
#include "text/AnsiText.h"

namespace {

// Brace-initialised without a terminator, so sizeof gives exactly the payload length sent in the
// extension.
constexpr unsigned char kCustomCAUsed[] = {'C', 'u', 's', 't', 'o', 'm', ' ', 'C', 'A', ' ', 'U', 's', 'e', 'd'};
constexpr unsigned char kCustomCANotUsed[] = {'C', 'u', 's', 't', 'o', 'm', ' ', 'C', 'A', ' ',
                                              'N', 'o', 't', ' ', 'U', 's', 'e', 'd'};

}  // namespace

SSLPtr NewSSL(SSL_CTX* context) {
  SSLPtr connection(SSL_new(context));
  if (!connection) throw SSL_new_Failed();
  return connection;
}

int CustomCAExtensionAdd(SSL*, unsigned int extensionType, unsigned int, const unsigned char** out,
                         std::size_t* outLength, X509*, std::size_t, int*, void* argument) {
  if (extensionType != kCustomCAExtensionType) return -1;
  // A null argument, or any byte other than 1, selects the not-used payload.
  const bool used = argument && *static_cast<const unsigned char*>(argument) == 1;
  *out = used ? kCustomCAUsed : kCustomCANotUsed;
  *outLength = used ? sizeof kCustomCAUsed : sizeof kCustomCANotUsed;
  return 1;
}

std::string AnsiCString(TextRange utf8) { return AnsiFromUtf8(utf8); }
