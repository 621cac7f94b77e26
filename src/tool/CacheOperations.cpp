#include "tool/CacheOperations.h"

#include "foundation/Format.h"
#include "tool/ConsoleOutput.h"

FileLocation CacheFolderLocation(const FileLocation& toolFolder, TextRange cacheText) {
  TextRange text = cacheText;
  if (text.empty()) {
    text = LiteralRange("cache");
    WriteLine(Format1("-cache not specified. \"-cache {folder}\" assumed.", text));
  }
  if (IsAbsolutePath(text)) {
    WriteLine(Format1("Cache Folder: {folder}.", text));
    return FileLocation(text);
  }
  const AutoUString<UTF8> name = ValidateFileName(text);
  FileLocation folder = FileLocation::Join(toolFolder, name.Range_());
  WriteLine(Format1("Cache Folder: {folder}.", folder.Range()));
  return folder;
}

FileLocation CacheIndexLocation(const FileLocation& folder) {
  return FileLocation::Join(folder, LiteralRange("OstrelCache.db"));
}
