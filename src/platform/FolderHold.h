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
  // For a held folder on a file system that other computers may share (NFS, SMB, FUSE such as
  // sshfs, ...): the kind's name. Such a lock may stay on this computer, so a run on another one
  // that holds the same folder is not seen. Null on a local file system, or when it cannot be told.
  const char* SharedFileSystem() const { return sharedFileSystem_; }

 private:
  int fd_ = -1;
  State state_ = State::NoLocks;
  const char* sharedFileSystem_ = nullptr;
};
