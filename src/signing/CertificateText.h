#pragma once

// Certificates read from PEM text, and certificates and names as text.

#include <functional>
#include <string>

#include "signing/OpenSSLHandles.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

// The first PEM certificate of the text; PEMReadX509Failed when there is none.
X509Ptr ReadX509FromPEMText(TextRange text);
// Every PEM certificate of the text, in order, text between them skipped.
X509StackPtr ReadX509StackFromPEMText(TextRange text);

using CertificateTextWriter = std::function<void(BIO*, X509*)>;
// The writer's output for each certificate from position first (negative: 0) up to, not including,
// position last (negative or beyond the stack: its end), each followed by LF.
std::string CertificatesText(stack_st_X509* stack, const CertificateTextWriter& writer, int first, int last);
// The same with OpenSSL's text dump and the PEM form of each certificate (WriteCertificateText).
std::string CertificatesTextAndPEM(stack_st_X509* stack, int first, int last);

// The name on one line: short field names, "=" without blanks, entries joined by ", ", RFC 2253
// escaping, UTF-8. Empty when OpenSSL cannot print it.
AutoUString<UTF8> NameOneLineText(const X509_NAME* name);
