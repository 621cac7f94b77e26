#include "platform/FolderHold.h"

#include <string>

#include "platform/FileErrors.h"
#include "platform/SysCalls.h"

FolderHold::FolderHold(const FileLocation& folder) {
  const std::string path = SystemPathOf(folder);
  const int fd =
      RetryOnEintr([&] { return SysCalls().open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
  if (fd < 0) throw FileIOError(folder, LastFileErrorCode(FileCallContext::Plain, path.c_str()));
  if (RetryOnEintr([&] { return SysCalls().flock(fd, LOCK_EX | LOCK_NB); }) == 0) {
    fd_ = fd;  // kept open: the lock lives as long as the descriptor
    state_ = State::Held;
    return;
  }
  state_ = errno == EWOULDBLOCK ? State::HeldElsewhere : State::NoLocks;
  SysCalls().close(fd);
}

FolderHold::~FolderHold() {
  if (fd_ >= 0) SysCalls().close(fd_);
}
