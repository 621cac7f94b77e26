#pragma once

#include "foundation/NullOr.h"
#include "platform/FileLocation.h"

// Packs every item directly inside the work folder (the gathered site archives) into an archive
// built in a temporary file (in tempFolder, else the system's temporary folder) that then replaces
// the response file. An old response is deleted first, so a failed run never leaves a stale one.
void CreateResponseFile(const FileLocation& workFolder, const FileLocation& responseFile,
                        const NullOr<FileLocation>& tempFolder, bool verbose);

// The same without the lines that announce the response, built in the system's temporary folder;
// an existing response stays until the new one replaces it.
void CreateResponseFileQuietly(const FileLocation& workFolder, const FileLocation& responseFile);
