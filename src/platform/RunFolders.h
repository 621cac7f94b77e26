#pragma once

// Folders that a run of the tool works in, and their removal once the run that used them is gone.
//
// A run killed outright (kill -9, a power cut) never removes what it worked in. A later run of the
// same kind does, but it must never take a folder that a live run still uses: two runs of the tool
// may share a temporary or cache folder at the same moment. So a run holds a lock on the folder
// itself (flock) for as long as it uses it. The system drops the lock when the process ends,
// however it ends; a folder whose lock can be taken is one that no live run uses.
//
// A file system that cannot lock (some network ones) leaves every such folder alone: a run there
// cannot tell a live folder from a leftover, and a leftover costs only space.

#include <cstddef>
#include <functional>

#include "platform/FileLocation.h"
#include "text/TextRange.h"

// A new folder of one run, "temp-ostrel-{kind}-" followed by six random letters and digits, made in
// `base` after the leftovers of earlier runs of the kind were removed from it. It is locked for this
// object's life and removed with everything in it when the object ends. `kind` is a short lower-case
// word that names what runs (an import, an exchange, ...).
class RunFolder {
 public:
  RunFolder(const FileLocation& base, TextRange kind);
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  ~RunFolder();

  const FileLocation& Location() const { return location_; }

 private:
  FileLocation location_;
  int lock_ = -1;
};

// Removes every folder directly in `base` that is named as a RunFolder of the kind names its folders,
// belongs to this user and is used by no live run; links and other entries are never touched. Never
// raises: what cannot be removed stays (the debug log says so). Gives the number removed.
std::size_t RemoveLeftoverRunFolders(const FileLocation& base, TextRange kind);

// A run's share of a folder that runs use together (the download cache): held for this object's
// life, beside any other run's. The first run to come while no other run holds the folder first
// runs `tidyAlone` (removing what killed runs left there), with every other run kept out meanwhile.
// Never raises: a folder that cannot be opened or locked is used unheld, and not tidied; a failure
// of `tidyAlone` is written to the debug log.
class SharedFolderUse {
 public:
  SharedFolderUse(const FileLocation& folder, const std::function<void()>& tidyAlone);
  SharedFolderUse(const SharedFolderUse&) = delete;
  SharedFolderUse& operator=(const SharedFolderUse&) = delete;
  ~SharedFolderUse();

 private:
  int lock_ = -1;
};
