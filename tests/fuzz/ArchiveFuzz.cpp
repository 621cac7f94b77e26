// Fuzz target of the archive reader: any stream (plain or compressed) recreates its entries under the
// target folder or raises one of the system's exceptions, and never writes outside the target, not
// even through a symbolic link that already lies in it.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/Exception.h"
#include "platform/FileLocation.h"
#include "text/Archive.h"
#include "text/DataReaders.h"

namespace fs = std::filesystem;

namespace {

// The folder of this process's runs, removed when the process ends.
struct FuzzFolder {
  fs::path path;
  FuzzFolder() : path(fs::temp_directory_path() / ("ostrel-archive-fuzz-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path / "outside");
  }
  ~FuzzFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

const fs::path& Base() {
  static const FuzzFolder folder;
  return folder.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path target = Base() / "target";
  fs::remove_all(target);
  fs::create_directories(target / "sub");
  fs::create_directory_symlink(Base() / "outside", target / "link");
  fs::create_directory_symlink(Base() / "outside", target / "sub" / "inner");
  ConstDataReader reader(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
  try {
    ReadArchive(reader, FileLocation(target.string()), 1 << 20);
  } catch (const DebuggableException&) {
  }
  std::error_code ec;
  if (!fs::is_empty(Base() / "outside", ec) || ec) __builtin_trap();
  for (const auto& entry : fs::directory_iterator(Base()))
    if (entry.path().filename() != "outside" && entry.path().filename() != "target") __builtin_trap();
  fs::remove_all(target);
  return 0;
}
