#pragma once

// The byte forms of values that the signed-row checks feed to their digests. Integers are
// little-endian; a text is its 32-bit byte count followed by its UTF-8 bytes.

#include <cstdint>

#include "foundation/DateTime.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class DataReceiver;
class DataReader;

void WriteTextValue(DataReceiver& out, TextRange text);
void WriteInt32Value(DataReceiver& out, std::uint32_t value);
void WriteByteValue(DataReceiver& out, std::uint8_t value);
void WriteFlagValue(DataReceiver& out, bool value);
// Microseconds since 1970-01-01 00:00:00 UTC (64-bit), then the zone offset in seconds (32-bit).
void WriteDateTimeValue(DataReceiver& out, const DateTime& value);

std::uint32_t ReadInt32Value(DataReader& in);
// A count with all 32 bits set raises RequiredValueWouldOverflow before anything is allocated.
AutoUString<UTF8> ReadTextValue(DataReader& in);
