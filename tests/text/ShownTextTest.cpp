#include <gtest/gtest.h>

#include <string>

#include "text/ShownText.h"

namespace {

// What a hostile server can put into a name or a line, and what a terminal then gets to see: no byte
// of it may start an escape sequence, move the cursor or end the line. A text the tool composed
// keeps its own line ends (Kept), but a CR alone still cannot overwrite the start of its line.
TEST(ShownText, ControlCharactersOfOutsideTextAreEscaped) {
  constexpr ShownLineBreaks kEscaped = ShownLineBreaks::Escaped;
  constexpr ShownLineBreaks kKept = ShownLineBreaks::Kept;
  const struct {
    std::string in;
    ShownLineBreaks breaks;
    std::string out;
  } kCases[] = {
      {"plain \xC3\xA9 text, tab\tand \\backslash", kEscaped, "plain \xC3\xA9 text, tab\tand \\backslash"},
      {"\x1B]0;owned\x07\x1B[2J", kEscaped, "\\x1B]0;owned\\x07\\x1B[2J"},
      {"Evil\rOperation successfully completed.", kEscaped, "Evil\\rOperation successfully completed."},
      {"two\r\nlines\n", kEscaped, "two\\r\\nlines\\n"},
      {std::string("nul\0del\x7F", 8), kEscaped, "nul\\x00del\\x7F"},
      // C1 controls in their UTF-8 form: CSI (U+009B) and NEL (U+0085); U+00A0 is no control.
      {"\xC2\x9B" "2J \xC2\x85 \xC2\xA0", kEscaped, "\\x9B2J \\x85 \xC2\xA0"},
      // A lead byte without its continuation, and bytes that are no UTF-8, stay as they are.
      {"end\xC2", kEscaped, "end\xC2"},
      {"\x9B\xFF", kEscaped, "\x9B\xFF"},
      {"", kEscaped, ""},
      {"first\r\nsecond\nthird", kKept, "first\r\nsecond\nthird"},
      {"site\rOperation successfully completed.\r\n", kKept, "site\\rOperation successfully completed.\r\n"},
      {"ends in CR\r", kKept, "ends in CR\\r"},
      {"\x1B[2Jcleared\xC2\x9B\n", kKept, "\\x1B[2Jcleared\\x9B\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ShownText(StringRange(c.in), c.breaks).Str(), c.out);
  }
}

}  // namespace
