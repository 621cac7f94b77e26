/*
 * Truncates the file and feeds the data to CompressedFileWriter as Receive ranges of at most step
 * bytes, between Begin and End. The file is closed only after End, and the last range may be
 * short: 10 bytes in steps of 4 go as 4, 4 and 2.
 */
#include "support/CompressedFiles.h"

#include <algorithm>

#include "platform/FileAccess.h"
#include "text/CompressedFile.h"

void WriteCompressedFile(const std::string& path, const std::string& data, std::size_t step) {
  FileWritingPath file(FileLocation(std::string_view(path)), FileWritingPath::Way::OpenTruncate);
  CompressedFileWriter writer;
  writer.Open(file);
  writer.Begin();
  for (std::size_t at = 0; at < data.size(); at += step)
    writer.Receive(data.data() + at, data.data() + std::min(data.size(), at + step));
  writer.End();
  file.Close();
}
