#pragma once

#include "text/AutoUString.h"
#include "text/TextRange.h"

// Text from outside (names, addresses and lines that servers, content and files supply) as the tool
// shows it on the console and writes it into its logs and lists: line breaks as "\r" and "\n", every
// other control character (tab excepted) as "\xHH". That covers the C1 controls U+0080 to U+009F as
// well ("\x9B"), which terminals take as the start of escape sequences just as they take ESC. Such
// text can then neither start a line of its own nor move the cursor, retitle or clear a terminal.
// Nothing else changes: backslashes and other characters stay as they are.
enum class ShownLineBreaks : bool {
  Escaped,
  // The line ends (LF, CR LF) of a text the tool composed itself stay; a CR alone is still escaped,
  // since it would let the rest of the line overwrite its start.
  Kept,
};
AutoUString<UTF8> ShownText(TextRange text, ShownLineBreaks breaks = ShownLineBreaks::Escaped);
