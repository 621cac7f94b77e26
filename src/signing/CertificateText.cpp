/*
 * Reads certificates from PEM text through memory BIOs, and renders certificates and names as
 * text. Each render writes into a fresh memory BIO, whose contents are then copied out.
 */
#include "signing/CertificateText.h"

#include <openssl/bio.h>
#include <openssl/x509.h>

#include "signing/BIOWrappers.h"
#include "signing/OpenSSLError.h"
#include "signing/OpenSSLStartup.h"
#include "signing/X509Certificates.h"

namespace {

constexpr unsigned long kOneLineNameFlags = XN_FLAG_ONELINE & ~XN_FLAG_SPC_EQ;
// The assertion pins the combined flag value, so a change in the OpenSSL headers shows up at build
// time. Dropping XN_FLAG_SPC_EQ leaves no spaces around each '='.
static_assert(kOneLineNameFlags == 0x2031F);

// Moves what a memory BIO holds to the end of the text.
void AppendMemoryBIO(BIO* memory, std::string& text) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(memory, &data);
  // An empty BIO leaves the text as it is.
  if (length > 0 && data) text.append(data, static_cast<std::size_t>(length));
}

}  // namespace

X509Ptr ReadX509FromPEMText(TextRange text) {
  EnsureOpenSSLInitialized();
  BioPtr bio = NewMemoryBIO(text);
  return ReadX509FromPEM(bio.get());
}

X509StackPtr ReadX509StackFromPEMText(TextRange text) {
  EnsureOpenSSLInitialized();
  BioPtr bio = NewMemoryBIO(text);
  return ReadX509StackFromPEM(bio.get());
}

std::string CertificatesText(stack_st_X509* stack, const CertificateTextWriter& writer, int first, int last) {
  EnsureOpenSSLInitialized();
  const int size = X509StackSize(stack);
  // Example: with three certificates, a first of -1 and a last of 10 become 0 and 3. A first at or
  // past last gives empty text.
  if (first < 0) first = 0;
  if (last < 0 || last > size) last = size;
  std::string text;
  for (int i = first; i < last; ++i) {
    // Each certificate gets a fresh BIO, so each one's text is followed by exactly one newline.
    BioPtr memory = NewBIO(BIO_s_mem());
    writer(memory.get(), X509StackValue(stack, i));
    AppendMemoryBIO(memory.get(), text);
    text += '\n';
  }
  return text;
}

std::string CertificatesTextAndPEM(stack_st_X509* stack, int first, int last) {
  return CertificatesText(stack, &WriteCertificateText, first, last);
}

AutoUString<UTF8> NameOneLineText(const X509_NAME* name) {
  BioPtr memory = NewBIO(BIO_s_mem());
  AutoUString<UTF8> text;
  if (X509_NAME_print_ex(memory.get(), name, 0, kOneLineNameFlags) < 0) {
    // A failed print clears the OpenSSL error queue and returns empty text instead of raising.
    ClearOpenSSLErrors();
    return text;
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(memory.get(), &data);
  if (length > 0 && data) text.Assign(TextRange(data, static_cast<std::size_t>(length)));
  return text;
}
