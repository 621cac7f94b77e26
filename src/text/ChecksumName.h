#pragma once

#include "text/AutoUString.h"
#include "text/TextRange.h"

// The prefix followed by the decimal CRC-32/BZIP2 of the bytes: a file or folder name that stands
// for an address without ever taking a character of it.
AutoUString<UTF8> ChecksumName(TextRange prefix, TextRange bytes);
