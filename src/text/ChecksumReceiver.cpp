#include "text/ChecksumReceiver.h"

#include <array>
#include <bit>
#include <cstring>

namespace {

// Eight tables: table k gives the register contribution of a byte followed by k zero bytes, so
// eight bytes are folded per step with independent lookups (slicing by eight).
using Crc32MsbTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Crc32MsbTables MakeCrc32MsbTables() {
  Crc32MsbTables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i << 24;
    for (int bit = 0; bit < 8; ++bit) c = (c << 1) ^ ((c & 0x80000000u) ? 0x04C11DB7u : 0u);
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  return t;
}

constexpr Crc32MsbTables kCrc32MsbTables = MakeCrc32MsbTables();

static_assert(kCrc32MsbTables[0][1] == 0x04C11DB7u);

inline std::uint32_t LoadBigEndian32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}

}  // namespace

std::uint32_t UpdateCrc32Msb(std::uint32_t crc, const void* data, std::size_t n) {
  const auto& t = kCrc32MsbTables;
  const auto* p = static_cast<const unsigned char*>(data);
  for (; n >= 8; n -= 8, p += 8) {
    const std::uint32_t a = crc ^ LoadBigEndian32(p);
    const std::uint32_t b = LoadBigEndian32(p + 4);
    crc = t[7][a >> 24] ^ t[6][(a >> 16) & 0xFF] ^ t[5][(a >> 8) & 0xFF] ^ t[4][a & 0xFF] ^
          t[3][b >> 24] ^ t[2][(b >> 16) & 0xFF] ^ t[1][(b >> 8) & 0xFF] ^ t[0][b & 0xFF];
  }
  for (; n; --n, ++p) crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p];
  return crc;
}

ChecksumReceiver::ChecksumReceiver() : crc_(0xFFFFFFFFu) {}

const std::uint32_t* ChecksumReceiver::Table() { return kCrc32MsbTables[0].data(); }

void ChecksumReceiver::Receive(const char* begin, const char* end) {
  if (begin < end) crc_ = UpdateCrc32Msb(crc_, begin, static_cast<std::size_t>(end - begin));
}
