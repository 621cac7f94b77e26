#pragma once

#include <cstddef>

#include "text/AutoUString.h"
#include "text/TextRange.h"

// Text from outside (names, addresses and lines that servers, content and files supply) as the tool
// shows it on the console and writes it into its logs and lists. The shown form is valid UTF-8 and
// holds no character that could steer a terminal or change how a line reads:
// - line breaks as "\r" and "\n", every other control character (tab excepted) as "\xHH"; that
//   covers the C1 controls U+0080 to U+009F as well ("\x9B"), which terminals take as the start of
//   escape sequences just as they take ESC;
// - every byte that is not part of well-formed UTF-8 (a lone 0x9B, 0xFF, an overlong or truncated
//   sequence, an encoded surrogate) as "\xHH", so the bytes the server sent stay visible;
// - every format character (Unicode category Cf: the bidirectional embeddings, overrides, isolates
//   and marks, the zero-width characters, U+FEFF, the soft hyphen, the tag characters, ...) and the
//   line and paragraph separators (U+2028, U+2029) as "\uHHHH", or "\UHHHHHHHH" beyond U+FFFF
//   ("\U000E0041"), so they can neither reorder what a line shows nor break it, nor make two names
//   that look the same differ unseen.
// Such text can then neither start a line of its own nor move the cursor, retitle or clear a
// terminal. Nothing else changes: backslashes and other characters stay as they are.
enum class ShownLineBreaks : bool {
  Escaped,
  // The line ends (LF, CR LF) of a text the tool composed itself stay; a CR alone is still escaped,
  // since it would let the rest of the line overwrite its start.
  Kept,
};
AutoUString<UTF8> ShownText(TextRange text, ShownLineBreaks breaks = ShownLineBreaks::Escaped);

// Whether the text is its own shown form (ShownText leaves it as it is). A value that must be read
// back as it stands (a URL in a list) is written only then.
bool IsShownAsItIs(TextRange text);
// Whether every byte of the text belongs to well-formed UTF-8.
bool IsWellFormedUtf8(TextRange text);
// Why the text is not its own shown form, as the end of a sentence about it ("its URL ..."): "is
// not UTF-8", else by the first character shown escaped "contains a control character", "contains
// a format character" or "contains a line or paragraph separator"; null when it is shown as it is.
const char* WhyNotShownAsItIs(TextRange text);

// The console's limit for one line, in characters: outside text is rarely longer (a long URL is a
// few hundred), and a longer line is cut so that a server cannot flood the terminal.
constexpr std::size_t kShownConsoleLineLimit = 2048;

// A shown text (valid UTF-8) as the console prints it: every line (up to LF) longer than the limit
// keeps its start and its end, and between them a mark says how many characters were left out:
// "[... 1046530 characters left out ...]". Logs and lists keep the whole text.
AutoUString<UTF8> ShortenedForConsole(TextRange shown, std::size_t limit = kShownConsoleLineLimit);
