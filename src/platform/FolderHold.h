#pragma once

// One process's exclusive hold on a folder against every other run of the tool: a lock on the
// folder itself (flock), taken without waiting. Nothing is written into the folder, and the system
// drops the lock when the process ends, however it ends: a folder no run holds is one whose runs
// are all gone.

#include "platform/FileLocation.h"

class FolderHold {
 public:
  enum class State {
    Held,
    // A live process holds it.
    HeldElsewhere,
    // The file system cannot lock (some network ones): nobody can tell whether another run uses it.
    NoLocks,
  };

  // A folder that cannot be opened raises the file layer's error.
  explicit FolderHold(const FileLocation& folder);
  FolderHold(const FolderHold&) = delete;
  FolderHold& operator=(const FolderHold&) = delete;
  ~FolderHold();

  State GetState() const { return state_; }

 private:
  int fd_ = -1;
  State state_ = State::NoLocks;
};
