#include "text/ChecksumReceiver.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

std::uint32_t UpdateCrc32MsbTable(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  const auto& t = kCrc32MsbTables;
  for (; n >= 8; n -= 8, p += 8) {
    const std::uint32_t a = crc ^ LoadBigEndian32(p);
    const std::uint32_t b = LoadBigEndian32(p + 4);
    crc = t[7][a >> 24] ^ t[6][(a >> 16) & 0xFF] ^ t[5][(a >> 8) & 0xFF] ^ t[4][a & 0xFF] ^
          t[3][b >> 24] ^ t[2][(b >> 16) & 0xFF] ^ t[1][(b >> 8) & 0xFF] ^ t[0][b & 0xFF];
  }
  for (; n; --n, ++p) crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p];
  return crc;
}

#if defined(__x86_64__)

// x^k mod P: multiplying a 64-bit half of a remainder by it moves that half k bits further on.
constexpr std::uint64_t Crc32MsbXPowMod(unsigned k) {
  std::uint32_t r = 1;
  for (unsigned i = 0; i < k; ++i) r = (r << 1) ^ ((r & 0x80000000u) ? 0x04C11DB7u : 0u);
  return r;
}
constexpr std::uint64_t kCrc32MsbFold512High = Crc32MsbXPowMod(512 + 64);
constexpr std::uint64_t kCrc32MsbFold512Low = Crc32MsbXPowMod(512);
constexpr std::uint64_t kCrc32MsbFold128High = Crc32MsbXPowMod(128 + 64);
constexpr std::uint64_t kCrc32MsbFold128Low = Crc32MsbXPowMod(128);

__attribute__((target("pclmul,ssse3"), always_inline)) inline __m128i Crc32MsbLoad(const unsigned char* q) {
  const __m128i byteSwap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), byteSwap);
}

__attribute__((target("pclmul,ssse3"), always_inline)) inline __m128i Crc32MsbFold(__m128i a, __m128i k,
                                                                                   __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00)), next);
}

// Carry-less multiplication folds 64 bytes per step into four 128-bit remainders that are only
// congruent to the data modulo P; the table update then turns the last 16 bytes of remainder into
// the register. The register equals (data · x^32) mod P once the start value is XORed into the
// first four bytes, which is why folding may stop at any congruent value. Needs n >= 64.
__attribute__((target("pclmul,ssse3"))) std::uint32_t UpdateCrc32MsbClmul(std::uint32_t crc,
                                                                           const unsigned char* p,
                                                                           std::size_t n) {
  const __m128i fold512 = _mm_set_epi64x(static_cast<long long>(kCrc32MsbFold512High),
                                         static_cast<long long>(kCrc32MsbFold512Low));
  const __m128i fold128 = _mm_set_epi64x(static_cast<long long>(kCrc32MsbFold128High),
                                         static_cast<long long>(kCrc32MsbFold128Low));
  __m128i a0 = _mm_xor_si128(Crc32MsbLoad(p), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
  __m128i a1 = Crc32MsbLoad(p + 16);
  __m128i a2 = Crc32MsbLoad(p + 32);
  __m128i a3 = Crc32MsbLoad(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; n -= 64, p += 64) {
    a0 = Crc32MsbFold(a0, fold512, Crc32MsbLoad(p));
    a1 = Crc32MsbFold(a1, fold512, Crc32MsbLoad(p + 16));
    a2 = Crc32MsbFold(a2, fold512, Crc32MsbLoad(p + 32));
    a3 = Crc32MsbFold(a3, fold512, Crc32MsbLoad(p + 48));
  }
  __m128i a = Crc32MsbFold(Crc32MsbFold(Crc32MsbFold(a0, fold128, a1), fold128, a2), fold128, a3);
  for (; n >= 16; n -= 16, p += 16) a = Crc32MsbFold(a, fold128, Crc32MsbLoad(p));

  const __m128i byteSwap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  alignas(16) unsigned char remainder[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(remainder), _mm_shuffle_epi8(a, byteSwap));
  return UpdateCrc32MsbTable(UpdateCrc32MsbTable(0, remainder, 16), p, n);
}

bool Crc32MsbHasClmul() {
  // The CPU check may run inside a static constructor, before the compiler's own set-up of it.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  }();
  return has;
}

#endif

}  // namespace

std::uint32_t UpdateCrc32Msb(std::uint32_t crc, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
  if (n >= 64 && Crc32MsbHasClmul()) return UpdateCrc32MsbClmul(crc, p, n);
#endif
  return UpdateCrc32MsbTable(crc, p, n);
}

ChecksumReceiver::ChecksumReceiver() : crc_(0xFFFFFFFFu) {}

const std::uint32_t* ChecksumReceiver::Table() { return kCrc32MsbTables[0].data(); }

void ChecksumReceiver::Receive(const char* begin, const char* end) {
  if (begin < end) crc_ = UpdateCrc32Msb(crc_, begin, static_cast<std::size_t>(end - begin));
}
