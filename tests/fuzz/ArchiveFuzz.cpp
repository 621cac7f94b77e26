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

const fs::path& Base() {
  static const fs::path base = [] {
    fs::path p = fs::temp_directory_path() / ("ostrel-archive-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p / "outside");
    return p;
  }();
  return base;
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
