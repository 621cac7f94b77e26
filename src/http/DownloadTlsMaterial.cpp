/*
 * Deep copies TLS material: copy construction goes through assignment, which duplicates each
 * present key, certificate and store and leaves absent ones empty.
 */
#include "http/DownloadTlsMaterial.h"

#include "signing/X509Certificates.h"
#include "signing/X509Stores.h"

DownloadTlsMaterial::DownloadTlsMaterial(const DownloadTlsMaterial& other) { *this = other; }

DownloadTlsMaterial& DownloadTlsMaterial::operator=(const DownloadTlsMaterial& other) {
  if (this == &other) return *this;
  key = other.key ? DuplicatePrivateKey(other.key.get()) : PrivateKeyPtr();
  for (int i = 0; i < 3; ++i)
    certificates[i] = other.certificates[i] ? DuplicateX509(other.certificates[i].get()) : X509Ptr();
  store = other.store ? DuplicateX509Store(other.store.get()) : X509StorePtr();
  // Options are plain bytes and are copied as they are.
  for (int i = 0; i < 4; ++i) options[i] = other.options[i];
  return *this;
}
