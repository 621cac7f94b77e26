#pragma once

#include <cstdint>

#include "signing/OpenSSLHandles.h"

// The client key, certificates and store of a download connection, each owned and optional.
// Copies duplicate every object, so two copies never share one. certificates[0] is the client
// certificate, [1] and [2] the extra chain certificates (the second only for a custom CA).
class DownloadTlsMaterial {
 public:
  enum Option { kTlsForRelays = 0, kClientAuthRequired = 1, kClientAuthOffered = 2, kClientAuthVerified = 3 };

  DownloadTlsMaterial() = default;
  DownloadTlsMaterial(const DownloadTlsMaterial& other);
  DownloadTlsMaterial& operator=(const DownloadTlsMaterial& other);
  DownloadTlsMaterial(DownloadTlsMaterial&&) noexcept = default;
  DownloadTlsMaterial& operator=(DownloadTlsMaterial&&) noexcept = default;
  ~DownloadTlsMaterial() = default;

  bool Has(Option option) const { return options[option] != 0; }

  PrivateKeyPtr key;
  X509Ptr certificates[3];
  X509StorePtr store;
  std::uint8_t options[4] = {0, 0, 0, 0};
};
