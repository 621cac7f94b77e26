#pragma once

#include "platform/FileLocation.h"

// For writing below a folder whose contents come from outside (an archive being extracted), where a
// symbolic link already lying in the folder must not carry a write out of it. Walks from `root` down
// to `location` (which must lie under `root`), opening each folder below `root` relative to the one
// before and never following a symbolic link. With `createFolders`, missing folders are made and
// `location` is a folder too; otherwise `location` is a file whose folders must exist already (a
// missing one ends the walk: opening the file then fails as usual). A symbolic link on the way, or
// at `location` itself, raises InvalidFileLocation with code 681.
void CheckContainedPath(const FileLocation& root, const FileLocation& location, bool createFolders);
