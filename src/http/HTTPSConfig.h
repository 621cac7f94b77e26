#pragma once

#include <cstdint>

#include "platform/FileLocation.h"

// What every network operation is told about HTTPS.
struct HTTPSConfig {
  // 0: -no-usehttps; 1: -usehttps; 2: neither.
  std::int32_t httpsMode = 2;
  FileLocation caBundle;
  bool allowUnsafeLegacyRenegotiation = false;
};
