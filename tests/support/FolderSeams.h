#pragma once

// Seams of the file layer's table of system calls for what a test cannot arrange on one volume of
// its own: another volume, and another user of a folder others can write.

#include <string>

// Every rename from a place under `folder` (at any depth) to a place outside it fails as a rename
// to another volume does, so a file written there is copied to where it goes. Restores the table
// when it ends. One at a time.
class ScopedFarFolder {
 public:
  explicit ScopedFarFolder(const std::string& folder);
  ScopedFarFolder(const ScopedFarFolder&) = delete;
  ScopedFarFolder& operator=(const ScopedFarFolder&) = delete;
  ~ScopedFarFolder();
};

// Another user of a folder others can write, at the moment the tool finishes a file there: at the
// first call of `call` ("fsync", "close" or "rename", which stands for both renames) made through the file layer's table of system
// calls once a temporary file of the tool ("{prefix}" followed by six letters or digits and ".tmp")
// lies in `folder`, that file is renamed to "stolen" in the same folder and a symbolic link to
// `linkTarget` takes its name; a rename swaps only the file it is about to move. Restores the table
// when it ends. One at a time.
class ScopedNameSwap {
 public:
  ScopedNameSwap(const std::string& call, const std::string& folder, const std::string& prefix,
                 const std::string& linkTarget);
  ScopedNameSwap(const ScopedNameSwap&) = delete;
  ScopedNameSwap& operator=(const ScopedNameSwap&) = delete;
  ~ScopedNameSwap();

  // The name swapped (its file name), or "" while none was.
  static std::string Swapped();
};
