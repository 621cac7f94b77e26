/*
 * Writes and reads fixed-width little-endian integers, length-prefixed texts and date-times
 * through DataReceiver and DataReader.
 */
#include "Shared/Database/Interface/ValueEncoding.h"

#include "foundation/Numerals.h"
#include "text/DataStreams.h"

namespace {

template <std::size_t N>
void WriteLittleEndian(DataReceiver& out, std::uint64_t value) {
  char bytes[N];
  // Byte i takes bits 8i to 8i+7: 0x01020304 with N of 4 gives the bytes 04 03 02 01.
  for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  out.Receive(bytes, bytes + N);
}

}  // namespace

void WriteTextValue(DataReceiver& out, TextRange text) {
  // Capping at UINT32_MAX - 1 keeps the all-ones count, which ReadTextValue refuses, from ever
  // being written.
  if (text.size() > UINT32_MAX - 1) throw RequiredValueWouldOverflow();
  WriteLittleEndian<4>(out, text.size());
  if (!text.empty()) out.Receive(text.begin(), text.end());
}

void WriteInt32Value(DataReceiver& out, std::uint32_t value) { WriteLittleEndian<4>(out, value); }
void WriteByteValue(DataReceiver& out, std::uint8_t value) { WriteLittleEndian<1>(out, value); }
void WriteFlagValue(DataReceiver& out, bool value) { WriteLittleEndian<1>(out, value ? 1 : 0); }

void WriteDateTimeValue(DataReceiver& out, const DateTime& value) {
  WriteLittleEndian<8>(out, static_cast<std::uint64_t>(DateTimeToMicroseconds(value)));
  // The zone offset is stored as its 32-bit two's complement: -3600 seconds gives 0xFFFFF1F0.
  WriteLittleEndian<4>(out, static_cast<std::uint32_t>(value.zone.seconds));
}

std::uint32_t ReadInt32Value(DataReader& in) {
  unsigned char bytes[4];
  in.ReadExactly(reinterpret_cast<char*>(bytes), reinterpret_cast<char*>(bytes + 4));
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

AutoUString<UTF8> ReadTextValue(DataReader& in) {
  const std::uint32_t count = ReadInt32Value(in);
  if (count == UINT32_MAX) throw RequiredValueWouldOverflow();
  AutoUString<UTF8> text(count, count);
  // A zero count reads nothing more from the stream.
  if (count) in.ReadExactly(text.Start(), text.Start() + count);
  return text;
}
