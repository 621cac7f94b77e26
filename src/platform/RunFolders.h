#pragma once

// Folders that a run of the tool works in, and their removal once the run that used them is gone.
//
// A run killed outright (kill -9, a power cut) never removes what it worked in. A later run of the
// same kind does, but it must take nothing that is not a dead run's own: two runs of the tool may
// share a temporary or cache folder at the same moment, and that folder may hold the user's own
// files and folders under any name. So a run folder carries a mark that only the tool writes (the
// host, boot, process id and start time of its run, and whether the run holds its lock), and the run
// holds a lock on the folder itself (flock) for as long as it uses it. The system drops the lock
// when the process ends, however it ends.
//
// A folder is taken for a leftover only when it is a real folder of this user named as a run
// folder, carries a readable mark, and either its lock can be taken while its mark says that its run
// held the lock, or its run is proven dead (same host and boot, and no process of that id with that
// start time lives). A folder without a mark is never taken. Where no lock tells, a run that cannot
// be proven dead (one on another host, say) leaves its folder behind: a leftover costs only space.

#include <cstddef>

#include "platform/FileLocation.h"
#include "text/TextRange.h"

// A new folder of one run, "temp-ostrel-{kind}-" followed by six random letters and digits, made in
// `base` after the leftovers of earlier runs of the kind were removed from it. It holds the run's
// mark and the folder "work" that the run works in. It is locked for this object's life (a file
// system that cannot lock leaves it unlocked, and its mark says so) and removed with everything in
// it when the object ends. `kind` is a short lower-case word that names what runs (an import, an
// exchange, ...).
class RunFolder {
 public:
  RunFolder(const FileLocation& base, TextRange kind);
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  ~RunFolder();

  // The folder the run works in; nothing else of the run lies in it.
  const FileLocation& Location() const { return work_; }
  // The run folder itself, as made in `base`.
  const FileLocation& Folder() const { return folder_; }
  // Whether the run holds the folder's lock.
  bool Locked() const { return lock_ >= 0; }

 private:
  FileLocation folder_;
  FileLocation work_;
  int lock_ = -1;
};

// Removes every folder directly in `base` that is a leftover RunFolder of the kind (see above);
// links, files and every other entry are never touched. Never raises: what cannot be removed stays
// (the debug log says so). Each removal is told to the report set below. Gives the number removed.
std::size_t RemoveLeftoverRunFolders(const FileLocation& base, TextRange kind);

// Where the removal of a leftover is told (the tool's message log); none when null. Set once at the
// start of the process.
using LeftoverRemovalReport = void (*)(const FileLocation& removed);
void SetLeftoverRemovalReport(LeftoverRemovalReport report);
