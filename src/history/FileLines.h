#pragma once

#include <functional>

#include "text/TextRange.h"

class FileLocation;
class IANANamedTextEncoding;

// Hands every line of the file, decoded from the encoding into UTF-8 (undecodable bytes are
// skipped), to the handler: every completed line, empty ones too, and a last line without a line
// end unless it is empty. CR LF, CR and LF end a line.
void ForEachFileLine(const FileLocation& file, const IANANamedTextEncoding& encoding,
                     const std::function<void(TextRange)>& handler);
