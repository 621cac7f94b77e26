#pragma once

#include "foundation/Exception.h"
#include "platform/FileLocation.h"

// A server folder setting that is missing from the registry.
class MissingRegistrySetting : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};
OSTREL_EXCEPTION(UnknownMastheadLocation, DebuggableException);
OSTREL_EXCEPTION(UnsetStorageLocation, DebuggableException);

// Each lookup reads the registry again.
FileLocation GetDezovuvuveRevaduFolder();
FileLocation GetServerStoragePath();
// Falls back to the storage folder's "Mirror Server" subfolder.
FileLocation GetMirrorServerDirectory();
// The action site's masthead ("ActionSite.atvm") in the client's storage folder.
FileLocation GetClientStoragePath();

// The process-wide data folder of the client layout. Nothing in this system sets the base folder,
// so these raise UnsetStorageLocation unless a caller set one first.
void SetBaseStorageLocation(const FileLocation& base);
FileLocation GetStorageLocationOrThrow();
FileLocation GetStorageLocation();
