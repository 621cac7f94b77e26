#include "tool/ImportResponse.h"

#include "foundation/Format.h"
#include "tool/ConsoleOutput.h"

FileLocation ResolveTemporaryFolder(const FileLocation& toolFolder, TextRange text) {
  if (IsAbsolutePath(text)) {
    WriteLine(Format1("Use: {folder} as temporary folder.", text));
    return FileLocation(text);
  }
  const AutoUString<UTF8> name = ValidateFileName(text);
  FileLocation folder = FileLocation::Join(toolFolder, name.Range_());
  WriteLine(Format1("Temporary Folder: {folder}.", folder.Range()));
  return folder;
}
