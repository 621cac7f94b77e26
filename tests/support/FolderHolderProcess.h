#pragma once

#include <sys/types.h>

#include <string>

// A second process of the test program that holds a run folder of a kind, or a tool folder, as a run
// of the tool does. Left running it stands for a live run; Kill ends it as kill -9 does, so what it held is left
// behind exactly as a run killed outright leaves it.
class FolderHolderProcess {
 public:
  // Holds a run folder of the kind made in `base`.
  static FolderHolderProcess RunFolderIn(const std::string& base, const std::string& kind);
  // Makes a run folder of the kind in `base` while every lock fails as on a file system without
  // locks, and works in it unlocked.
  static FolderHolderProcess UnlockedRunFolderIn(const std::string& base, const std::string& kind);
  // Holds the folder itself as a run of the tool holds its tool folder (FolderHold), and nothing
  // more: no message log, no file in it.
  static FolderHolderProcess HoldingToolFolder(const std::string& folder);

  FolderHolderProcess(FolderHolderProcess&& other) noexcept;
  FolderHolderProcess(const FolderHolderProcess&) = delete;
  FolderHolderProcess& operator=(const FolderHolderProcess&) = delete;
  // Kills it when it still runs.
  ~FolderHolderProcess();

  // The folder it holds (a run folder itself, not the folder the run works in; or the tool folder).
  const std::string& Path() const { return path_; }
  // Sends SIGKILL and waits until it has ended.
  void Kill();
  // Lets it end normally (it removes its run folder) and waits until it has.
  void End();

 private:
  FolderHolderProcess(const std::string& request);

  pid_t pid_ = -1;
  int input_ = -1;  // the child's standard input: it runs until this closes
  std::string path_;
};

// In the test program's main: when this process was started as a holder, holds what it was asked
// to and returns the exit code once its standard input ends; -1 otherwise.
int RunAsFolderHolderIfAsked();
