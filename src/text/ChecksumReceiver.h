#pragma once

#include <cstddef>
#include <cstdint>

#include "text/DataStreams.h"

// CRC-32 over the bytes it receives: polynomial 0x04C11DB7, most significant bit first, register
// starting at 0xFFFFFFFF, no reflection. Value is the raw register; complemented it is the value
// published as CRC-32/BZIP2. Usable for several streams: Begin starts over.
class ChecksumReceiver : public DataReceiver {
 public:
  ChecksumReceiver();
  void Begin() override { crc_ = 0xFFFFFFFFu; }
  void Receive(const char* begin, const char* end) override;
  void End() override {}
  std::uint32_t Value() const { return crc_; }

  // The 256-entry table of the byte-wise update, built when the program is compiled (so sharing
  // it between threads needs no lock).
  static const std::uint32_t* Table();

 private:
  std::uint32_t crc_;
};

// Advances a CRC-32 register (as kept by ChecksumReceiver) over n bytes.
std::uint32_t UpdateCrc32Msb(std::uint32_t crc, const void* data, std::size_t n);
