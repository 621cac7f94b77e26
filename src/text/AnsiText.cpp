#include "text/AnsiText.h"

// Until the named-character-set converters exist, the ANSI code page is taken to be UTF-8.
std::string AnsiFromUtf8(TextRange utf8) { return utf8.Str(); }

AutoUString<UTF8> Utf8FromAnsi(TextRange ansi) { return AutoUString<UTF8>(ansi); }
