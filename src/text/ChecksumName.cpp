/*
 * Builds the prefix followed by the decimal complement of the CRC register over the bytes, the
 * CRC-32/BZIP2 value.
 */
#include "text/ChecksumName.h"

#include "foundation/Numerals.h"
#include "text/ChecksumReceiver.h"

AutoUString<UTF8> ChecksumName(TextRange prefix, TextRange bytes) {
  ChecksumReceiver crc;
  crc.Begin();
  crc.Receive(bytes.begin(), bytes.end());
  crc.End();
  AutoUString<UTF8> name(prefix);
  name.Append(FormatUnsigned32(~crc.Value(), 1).Range());
  return name;
}
