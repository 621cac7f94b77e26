/*
 * Reads a file through a fixed 4096-byte buffer and converts each piece to UTF-8. Pieces are
 * joined until a line terminator appears, and the whole line then goes to the handler.
 */
#include "history/FileLines.h"

#include "platform/FileAccess.h"
#include "platform/FileLocation.h"
#include "text/CharacterSets.h"
#include "text/TextFiles.h"

void ForEachFileLine(const FileLocation& file, const IANANamedTextEncoding& encoding,
                     const std::function<void(TextRange)>& handler) {
  FileReadingPath path(file);
  char buffer[4096];
  FileLineLoop loop(buffer, buffer + sizeof buffer, path, 0, encoding, true);
  AutoUString<UTF8> line;
  bool pending = false;
  while (!loop.AtEnd()) {
    line.Append(loop.TranscodeHelper(UTF8Encoding::Make(), loop.Piece()).Range_());
    pending = true;
    // A line longer than the buffer arrives in several pieces; only a non-empty terminator ends
    // it, so an empty terminated line is still handed on.
    if (loop.Terminator().begin != loop.Terminator().end) {
      handler(line.Range_());
      line.Clear();
      pending = false;
    }
    loop.Next();
  }
  // A last line without a terminator is handed on only when it holds text.
  if (pending && !line.IsEmpty()) handler(line.Range_());
  path.Close();
}
