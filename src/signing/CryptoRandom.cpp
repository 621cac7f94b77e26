#include "signing/CryptoRandom.h"

#include <openssl/rand.h>

std::uint32_t CryptoRandomBelow(std::uint32_t bound) {
  unsigned char bytes[4];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw RAND_bytesFailed();
  const std::uint32_t u = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                          static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  // u * 2^-32 is exact and below 1, so the exact product lies bound * 2^-32 under the bound; half
  // an ulp of a double near a 32-bit bound is far smaller than that, so rounding never reaches it.
  const double scaled = (static_cast<double>(u) * 0x1p-32) * static_cast<double>(bound);
  return static_cast<std::uint32_t>(scaled);
}

std::uint32_t RandomBelow(std::uint32_t bound) { return CryptoRandomBelow(bound); }
