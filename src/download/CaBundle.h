#pragma once

// The CA bundle of direct downloads: the client's default "ca-bundle.crt", or a bundle of the
// run's own that puts the extra trusted certificates (the trusted-download folder, a configured
// folder, a configured file) in front of the default one.

#include "platform/FileLocation.h"

class DownloadConfiguration;

// The data folder's "__QXLData/QXL Support Test/ca-bundle.crt" when it exists, else
// "__QXLData/QXL Support/ca-bundle.crt". Raises UnsetStorageLocation when no data folder is set.
FileLocation FindCaBundle();
// Fills the target (an existing empty temporary file) and returns it, or returns the default
// bundle when nothing was added. Each step writes its debug lines; a step that fails is skipped.
FileLocation BuildCaBundle(const DownloadConfiguration& configuration, const FileLocation& target);
