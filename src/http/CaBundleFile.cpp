/*
 * Checks the CA bundle named with -cacert before any connection is made. The file must exist, must
 * not be a folder, and must open through the file layer; OpenSSL then parses it as PEM, and it
 * passes once any entry carries an X509 certificate. Each failure raises UnusableCaBundle with the
 * file's system path and the reason.
 */
#include "http/CaBundleFile.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "foundation/Format.h"
#include "foundation/FreeWith.h"
#include "platform/FileAccess.h"
#include "platform/FileErrors.h"
#include "platform/FileLocation.h"
#include "platform/FileSystem.h"
#include "signing/OpenSSLError.h"
#include "signing/OpenSSLHandles.h"

namespace {

void FreeX509InfoStack(STACK_OF(X509_INFO) * infos) { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
using X509InfoStackPtr = std::unique_ptr<STACK_OF(X509_INFO), FreeWith<&FreeX509InfoStack>>;

// The OpenSSL error queue is emptied before throwing, so its entries are not blamed on a later
// call.
[[noreturn]] void RaiseUnusableCaBundle(const FileLocation& file, TextRange what) {
  ClearOpenSSLErrors();
  throw UnusableCaBundle(
      Format2("The certificate file {file} given with -cacert {what}.", StringRange(SystemPathOf(file)), what));
}

}  // namespace

void CheckCaBundleFile(const FileLocation& file) {
  const std::uint32_t attributes = GetFileAttributesOf(file);
  if (attributes == kInvalidFileAttributes) RaiseUnusableCaBundle(file, LiteralRange("does not exist"));
  if ((attributes & kFileAttributeDirectory) != 0) RaiseUnusableCaBundle(file, LiteralRange("is a folder, not a file"));
  try {
    // Opening through the file layer first gives the system's own reason text before OpenSSL is
    // involved.
    FileReadingPath opened(file);
  } catch (const FileIOError& error) {
    RaiseUnusableCaBundle(file, Format1("cannot be read: {reason}", error.Text()).Range_());
  }
  // The TLS library reads the bundle itself, a PEM block at a time, as it will for the connections.
  const std::string path = SystemPathOf(file);
  const BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) RaiseUnusableCaBundle(file, LiteralRange("cannot be read"));
  const X509InfoStackPtr infos(PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
  if (!infos) RaiseUnusableCaBundle(file, LiteralRange("holds no certificate that can be read: a PEM block in it is damaged"));
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    // An entry may hold only a key or a CRL, so only entries that carry a certificate count.
    if (sk_X509_INFO_value(infos.get(), i)->x509 != nullptr) {
      ClearOpenSSLErrors();
      return;
    }
  }
  RaiseUnusableCaBundle(file, LiteralRange("holds no certificate"));
}
