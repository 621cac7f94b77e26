#pragma once

#include "platform/FileLocation.h"
#include "text/TextRange.h"

// The folder named by -temp: an absolute text as it stands, a relative one as a single name inside
// the tool's folder (a text holding a folder separator raises IllegalFileName). Prints which
// folder it took.
FileLocation ResolveTemporaryFolder(const FileLocation& toolFolder, TextRange text);
