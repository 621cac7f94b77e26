#pragma once

// Folders that a run of the tool works in, and their removal once the run that used them is gone.
//
// A run killed outright (kill -9, a power cut) never removes what it worked in. A later run of the
// same kind does, but it must take nothing that is not a dead run's own: two runs of the tool may
// share a temporary or cache folder at the same moment, even from two computers or containers, and
// that folder may hold the user's own files and folders under any name. So a run folder carries a
// mark that only the tool writes (the host, machine id, boot, PID and time namespaces, process id
// and start time of its run, and whether the run holds its lock), and the run holds a lock on the
// folder itself (flock) for as long as it uses it. The system drops the lock when the process ends,
// however it ends.
//
// The lock keeps two live runs apart where locks work. A lock that looks free proves nothing:
// locks may stay local to one computer (NFS with local locks, SMB, sshfs) or fail. A folder is taken
// for a leftover only when it is a real folder of this user named as a run folder, carries a
// readable mark, no lock on it is seen held, and its run is proven dead: its mark names this
// computer (host name and machine id) and another boot of it, or this computer, boot and PID
// namespace (whose process table /proc is here) and no process of its id lives, or the one that does
// started at another time as read in the same time namespace. That assumes that computers sharing a
// folder differ in host name or machine id. A folder without a mark is never taken. A run that
// cannot be proven dead (one on another computer or in another PID namespace, or a mark of an earlier
// build, which names no machine id) leaves its folder, named once per process to the report set
// below: a leftover costs only space.
//
// A run folder has its mark from the moment it carries its name: it is made, locked and marked under
// a name of its own ("temp-ostrel-{kind}-part-" and six letters and digits), then renamed, never in
// place of another folder. It is renamed back to that name to be taken apart, its mark last. What a
// killed run leaves under such a name is either marked (and goes as above) or holds at most an empty
// "work" and a "mark" that is empty or the start of a mark's text, and goes then unless its lock is
// seen held. Anything else under such a name is no run's: it stays, named once as above. On a file
// system that cannot rename without replacing, a run killed at one step of making or removing its
// folder may leave it empty under its run folder's name.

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
// (the debug log says so). Each removal, and each folder left because its run cannot be proven
// dead or, under the part name, because it holds what no run leaves, is told to the reports set
// below. Gives the number removed.
std::size_t RemoveLeftoverRunFolders(const FileLocation& base, TextRange kind);

// Where the removal of a leftover is told (the tool's message log); none when null. Set once at the
// start of the process.
using LeftoverRemovalReport = void (*)(const FileLocation& removed);
void SetLeftoverRemovalReport(LeftoverRemovalReport report);

// Where a folder is told that looks left behind but whose run cannot be proven dead from here, so
// it stays (once per folder in the life of the process); none when null. Set once at the start of
// the process.
using LeftoverKeptReport = void (*)(const FileLocation& kept);
void SetLeftoverKeptReport(LeftoverKeptReport report);
