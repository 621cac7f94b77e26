#pragma once

#include "platform/FileLocation.h"
#include "text/TextRange.h"

// The cache folder for a -cache text: "cache" when it is empty, a rooted text as it stands, any
// other text as a name inside the tool's folder (an invalid name raises IllegalFileName). Prints
// which folder it took.
FileLocation CacheFolderLocation(const FileLocation& toolFolder, TextRange cacheText);
// The cache index "OstrelCache.db" in the folder.
FileLocation CacheIndexLocation(const FileLocation& folder);
