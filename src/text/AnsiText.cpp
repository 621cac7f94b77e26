#include "text/AnsiText.h"

#include "text/Transcoders.h"

// Through UTF-16, as the system's conversions go: invalid UTF-8 becomes U+FFFD first, and
// characters the code page lacks become its "?".
std::string AnsiFromUtf8(TextRange utf8) { return WideToAnsiStdString(Utf8ToWide(utf8)); }

AutoUString<UTF8> Utf8FromAnsi(TextRange ansi) { return WideToUtf8(AnsiToWide(ansi)); }
