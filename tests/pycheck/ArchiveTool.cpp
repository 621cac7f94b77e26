// Packs and extracts archives from the command line, so that a reader and writer written
// independently of this code base can check the format against it.
//   ArchiveTool pack <archive> [<source> <entry name>]...
//   ArchiveTool extract <archive> <target folder>

#include <cstdio>
#include <exception>
#include <string>

#include "platform/FileAccess.h"
#include "platform/FileSystem.h"
#include "text/Archive.h"

int main(int argc, char** argv) {
  try {
    const std::string command = argc > 2 ? argv[1] : "";
    if (command == "pack" && argc % 2 == 1) {
      FileWritingPath file(FileLocation(std::string(argv[2])), FileWritingPath::Way::OpenTruncate);
      ArchiveWriter writer(file);
      for (int i = 3; i + 1 < argc; i += 2) {
        const FileLocation source{std::string(argv[i])};
        writer.AddFile(source, CStringRange(argv[i + 1]), FileItem(source).WriteTime());
      }
      writer.End();
      return 0;
    }
    if (command == "extract" && argc == 4) {
      ExtractArchive(FileLocation(std::string(argv[2])), FileLocation(std::string(argv[3])), 0);
      return 0;
    }
    std::fprintf(stderr, "usage: ArchiveTool pack <archive> [<source> <name>]... | extract <archive> <target>\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
