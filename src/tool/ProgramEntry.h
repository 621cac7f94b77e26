#pragma once

#include "text/AutoUString.h"

// One run of the tool: reads the command line (argument texts in the ANSI code page, the first the
// program name), runs at most one operation and returns the exit code: 0 success (also -help,
// -helpfilter), 1 an exception reached the entry, 2 an option error or a missing precondition.
int RunOstrelTool(int argc, char** argv);

// The banner: product, version and the tool's notice, one line.
AutoUString<UTF8> BannerText();
