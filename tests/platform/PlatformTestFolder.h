#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "platform/FileErrors.h"
#include "platform/FileLocation.h"
#include "platform/FileSystem.h"

// A unique folder under the system's temporary folder for one test, removed afterwards.
class PlatformTestFolder : public ::testing::Test {
 protected:
  void SetUp() override { root_ = MakeTempFolder(GetTemporaryFolder(), LiteralRange("ost")); }
  void TearDown() override { DeleteDirectoryTreeIfExists(root_); }

  FileLocation At(std::string_view relative) const { return FileLocation::Join(root_, ViewRange(relative)); }
  std::string Path(std::string_view relative) const { return SystemPathOf(At(relative)); }

  void WriteText(std::string_view relative, std::string_view bytes) const {
    std::ofstream out(Path(relative), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string ReadText(std::string_view relative) const {
    std::ifstream in(Path(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool Exists(std::string_view relative) const {
    struct stat st;
    return ::lstat(Path(relative).c_str(), &st) == 0;
  }
  // Names in the folder whose name starts with the prefix.
  int CountStartingWith(std::string_view relative, std::string_view prefix) const {
    int n = 0;
    for (FileLoop loop(At(relative), LiteralRange("*")); loop.HasItem(); loop.Next()) {
      if (loop.Current().FindData().name.View().substr(0, prefix.size()) == prefix) ++n;
    }
    return n;
  }

  FileLocation root_;
};

// Runs `action` and reports the class name (without "class ") and code of the file error it raised.
template <class Action>
std::pair<std::string, std::uint32_t> FileErrorOf(Action action) {
  try {
    action();
  } catch (const FileIOError& e) {
    return {std::string(e.TypeNameText()).substr(6), e.Code()};
  }
  return {"", 0};
}
