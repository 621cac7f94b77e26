#pragma once

#include <optional>

#include "platform/FileLocation.h"
#include "platform/FolderHold.h"
#include "text/AutoUString.h"

// One run of the tool: reads the command line (argument texts in the ANSI code page, the first the
// program name), runs at most one operation and returns the exit code: 0 success (also -help,
// -helpfilter), 1 an exception reached the entry, 2 an option error or a missing precondition.
int RunOstrelTool(int argc, char** argv);

// The banner: product, version and the tool's notice, one line.
AutoUString<UTF8> BannerText();

// Takes the hold on the tool's folder that a run which may write there keeps for its whole life:
// one run per tool folder. False, with nothing said, when another live run of the tool holds it. A
// folder that cannot be locked (a file system without locks) or opened is left unheld: one line
// says so, and true lets the run go on. One held on a network file system is held, and one line
// says that a run on another computer would not be seen.
bool HoldToolFolder(const FileLocation& toolFolder, std::optional<FolderHold>& hold);
