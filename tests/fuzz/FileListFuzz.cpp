// Fuzz target of the directory-list reader: any document (plain or "##SC001"-compressed MIME with
// list, signed and mixed wrappers) is read into a list or raises one of the system's exceptions; a
// list that failed to read stays empty.

#include <cstddef>
#include <cstdint>
#include <string>

#include "content/FileList.h"
#include "content/FileListReader.h"
#include "foundation/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string document(reinterpret_cast<const char*>(data), size);
  STDFileList list;
  FileListParseRecord record;
  try {
    ParseFileListBytes(StringRange(document), 0, list, &record);
  } catch (const DebuggableException&) {
    if (list.Count() != 0) __builtin_trap();
  }
  (void)list.SiteDisplayName().size();
  return 0;
}
