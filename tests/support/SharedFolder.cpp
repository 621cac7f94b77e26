/*
 * Publishes a generated folder in the temp directory once per user, generator text and UTC day, so
 * that processes can share it. It can also copy the folder into a test's own folder.
 * SharedGeneratedFolder takes an exclusive flock on a sibling lock file and has make fill a
 * per-process folder. It then stamps that folder with .complete and renames it into place;
 * processes that waited on the lock find the stamp afterwards.
 */
#include "support/SharedFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <ctime>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Certificates are made valid from the moment they are made: a new day makes a new set, so a set
// never outlives the validity its makers had in mind.
std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[16];
  // The format gives eight digits, so 16 bytes leave room for them and the terminator.
  std::strftime(text, sizeof text, "%Y%m%d", &parts);
  return text;
}

class FileLock {
 public:
  // O_CREAT lets whichever process comes first create the lock file. The file is left in place for
  // later processes.
  explicit FileLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + path.string());
  }
  ~FileLock() { ::close(fd_); }  // closing releases the lock
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

}  // namespace

fs::path SharedGeneratedFolder(const std::string& kind, const std::string& generator,
                               const std::function<void(const fs::path&)>& make) {
  const std::string name = "ostrel-" + kind + "-" + std::to_string(::getuid()) + "-" +
                           std::to_string(std::hash<std::string>{}(generator)) + "-" + Today();
  const fs::path shared = fs::temp_directory_path() / name;
  // The first check skips the lock when the folder is already published. The check after locking
  // covers a process that published while this one waited.
  if (fs::exists(shared / ".complete")) return shared;
  FileLock lock(fs::temp_directory_path() / (name + ".lock"));
  if (fs::exists(shared / ".complete")) return shared;
  const fs::path fresh = shared.string() + ".new-" + std::to_string(::getpid());
  fs::remove_all(fresh);
  fs::create_directories(fresh);
  try {
    make(fresh);
    std::FILE* stamp = std::fopen((fresh / ".complete").c_str(), "w");
    if (!stamp || std::fclose(stamp) != 0) throw std::runtime_error("cannot mark " + fresh.string());
    // Clears a folder that lacks the stamp, so the rename has an empty place to land.
    fs::remove_all(shared);  // left by a process that died while publishing
    fs::rename(fresh, shared);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(fresh, ignored);
    throw;
  }
  return shared;
}

void CopyOfSharedFolder(const std::string& kind, const std::string& generator,
                        const std::function<void(const fs::path&)>& make, const fs::path& target) {
  const fs::path shared = SharedGeneratedFolder(kind, generator, make);
  fs::create_directories(target);
  fs::copy(shared, target, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // The stamp only marks the shared copy as complete, so it is removed from the test's own copy.
  fs::remove(target / ".complete");
}
