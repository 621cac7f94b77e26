#pragma once

#include <string>

#include "text/AutoUString.h"
#include "text/TextRange.h"

// Conversions between UTF-8 and the ANSI code page (the codeset of the process locale), used at
// the edges: exception what() texts and command-line arguments. Never raise: bytes the code page
// cannot show are written as its converter writes them.
std::string AnsiFromUtf8(TextRange utf8);
AutoUString<UTF8> Utf8FromAnsi(TextRange ansi);
