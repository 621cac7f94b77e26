#include "platform/FolderHold.h"

#include <cstdint>
#include <string>

#include "platform/FileErrors.h"
#include "platform/SysCalls.h"

namespace {

// The file system kinds (statfs f_type) that other computers may mount too.
struct SharedFileSystemKind {
  std::uint32_t magic;
  const char* name;
};

constexpr SharedFileSystemKind kSharedFileSystemKinds[] = {
    {0x6969u, "NFS"},          {0x517Bu, "SMB"},       {0xFF534D42u, "CIFS"}, {0xFE534D42u, "SMB2"},
    {0x65735546u, "FUSE"},     {0x01021997u, "9p"},    {0x5346414Fu, "AFS"},  {0x6B414653u, "AFS"},
    {0x00C36400u, "Ceph"},     {0x73757245u, "Coda"},  {0x564Cu, "NCP"},      {0x0BD00BD0u, "Lustre"},
};

const char* SharedFileSystemOf(int fd) {
  struct statfs st{};
  if (RetryOnEintr([&] { return SysCalls().fstatfs(fd, &st); }) != 0) return nullptr;
  // f_type is a signed word whose width differs between systems; the magic numbers are 32 bits.
  const auto magic = static_cast<std::uint32_t>(st.f_type);
  for (const SharedFileSystemKind& kind : kSharedFileSystemKinds)
    if (kind.magic == magic) return kind.name;
  return nullptr;
}

}  // namespace

FolderHold::FolderHold(const FileLocation& folder) {
  const std::string path = SystemPathOf(folder);
  const int fd =
      RetryOnEintr([&] { return SysCalls().open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
  if (fd < 0) throw FileIOError(folder, LastFileErrorCode(FileCallContext::Plain, path.c_str()));
  if (RetryOnEintr([&] { return SysCalls().flock(fd, LOCK_EX | LOCK_NB); }) == 0) {
    fd_ = fd;  // kept open: the lock lives as long as the descriptor
    state_ = State::Held;
    sharedFileSystem_ = SharedFileSystemOf(fd);
    return;
  }
  state_ = errno == EWOULDBLOCK ? State::HeldElsewhere : State::NoLocks;
  SysCalls().close(fd);
}

FolderHold::~FolderHold() {
  if (fd_ >= 0) SysCalls().close(fd_);
}
