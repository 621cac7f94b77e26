#include <gtest/gtest.h>

#include <string>

#include "support/CleanText.h"
#include "text/ShownText.h"

namespace {

// What a hostile server can put into a name or a line, and what a terminal, a log or a list then
// gets: no byte of it may start an escape sequence, move the cursor, end the line, reorder what the
// line shows, or make the text invalid UTF-8. Bytes that are not UTF-8 stay visible as "\xHH". A
// text the tool composed keeps its own line ends (Kept), but a CR alone still cannot overwrite the
// start of its line.
TEST(ShownText, OutsideTextComesOutValidAndWithoutAnyCharacterThatSteersTheTerminal) {
  constexpr ShownLineBreaks kEscaped = ShownLineBreaks::Escaped;
  constexpr ShownLineBreaks kKept = ShownLineBreaks::Kept;
  const struct {
    std::string in;
    ShownLineBreaks breaks;
    std::string out;
  } kCases[] = {
      {"plain \xC3\xA9 text, tab\tand \\backslash \xF0\x9F\x98\x80", kEscaped,
       "plain \xC3\xA9 text, tab\tand \\backslash \xF0\x9F\x98\x80"},
      // Escape sequences: clear the screen, an OSC title ended by BEL, and by ST.
      {"\x1B]0;owned\x07\x1B[2J\x1B]2;t\x1B\\", kEscaped, "\\x1B]0;owned\\x07\\x1B[2J\\x1B]2;t\\x1B\\"},
      {"Evil\rOperation successfully completed.", kEscaped, "Evil\\rOperation successfully completed."},
      {"two\r\nlines\n", kEscaped, "two\\r\\nlines\\n"},
      {"Act\b\b\bDone", kEscaped, "Act\\x08\\x08\\x08Done"},
      {std::string("nul\0del\x7F", 8), kEscaped, "nul\\x00del\\x7F"},
      // C1 controls in their UTF-8 form: CSI (U+009B) and NEL (U+0085); U+00A0 is no control.
      {"\xC2\x9B" "2J \xC2\x85 \xC2\xA0", kEscaped, "\\x9B2J \\x85 \xC2\xA0"},
      // Both ends of the C1 range; DEL after nothing but plain ASCII.
      {"\xC2\x80\xC2\x9F", kEscaped, "\\x80\\x9F"},
      {"del\x7F", kEscaped, "del\\x7F"},
      // Bytes that are no UTF-8: a raw CSI byte, 0xFF, an overlong ESC, an overlong "/" of three
      // bytes, an encoded surrogate, a code point beyond U+10FFFF, a lead byte cut off at the end.
      {"\x9B" "2J\xFF", kEscaped, "\\x9B2J\\xFF"},
      {"\xC0\x9B[2J \xE0\x80\xAF", kEscaped, "\\xC0\\x9B[2J \\xE0\\x80\\xAF"},
      {"\xED\xA0\x80 \xF4\x90\x80\x80", kEscaped, "\\xED\\xA0\\x80 \\xF4\\x90\\x80\\x80"},
      {"end\xE2\x80", kEscaped, "end\\xE2\\x80"},
      // A good character right after a bad byte is kept.
      {"\xC3\xC3\xA9", kEscaped, "\\xC3\xC3\xA9"},
      // Bidirectional overrides and isolates, and the line and paragraph separators.
      {"N_bidi_\xE2\x80\xAETXT.EXE_end", kEscaped, "N_bidi_\\u202ETXT.EXE_end"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD \xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", kEscaped,
       "\\u202A\\u202B\\u202C\\u202D \\u2066\\u2067\\u2068\\u2069"},
      {"line\xE2\x80\xA8" "para\xE2\x80\xA9", kKept, "line\\u2028para\\u2029"},
      // Every other format character: the direction marks LRM, RLM and ALM; the zero-width space,
      // non-joiner and joiner, word joiner and BOM; the soft hyphen (not a byte's "\xAD"); an
      // Arabic number sign. Their neighbours that are no format characters stay: the hyphen U+2010,
      // U+FFFC.
      {"a\xE2\x80\x8E" "b\xE2\x80\x8F" "c\xD8\x9C" "d", kEscaped, "a\\u200Eb\\u200Fc\\u061Cd"},
      {"\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8D\xE2\x81\xA0\xEF\xBB\xBF|\xC2\xAD\xD8\x80|\xE2\x80\x90\xEF\xBF\xBC",
       kKept, "\\u200B\\u200C\\u200D\\u2060\\uFEFF|\\u00AD\\u0600|\xE2\x80\x90\xEF\xBF\xBC"},
      // Tag characters lie beyond U+FFFF and are shown with all eight digits; a variation selector
      // of that plane (U+E0100) is no format character.
      {"flag\xF3\xA0\x80\x81\xF3\xA0\x81\x81\xF3\xA0\x81\xBF\xF3\xA0\x84\x80", kEscaped,
       "flag\\U000E0001\\U000E0041\\U000E007F\xF3\xA0\x84\x80"},
      {"", kEscaped, ""},
      {"first\r\nsecond\nthird", kKept, "first\r\nsecond\nthird"},
      {"site\rOperation successfully completed.\r\n", kKept, "site\\rOperation successfully completed.\r\n"},
      {"ends in CR\r", kKept, "ends in CR\\r"},
      {"\x1B[2Jcleared\xC2\x9B\xFF\n", kKept, "\\x1B[2Jcleared\\x9B\\xFF\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    const std::string shown = ShownText(StringRange(c.in), c.breaks).Str();
    EXPECT_EQ(shown, c.out);
    EXPECT_TRUE(IsCleanText(shown, c.breaks == kKept));
    // The shown form is its own shown form, and the test for "nothing to escape" agrees.
    EXPECT_EQ(ShownText(StringRange(shown), c.breaks).Str(), shown);
    if (c.breaks == kEscaped) {
      EXPECT_EQ(IsShownAsItIs(StringRange(c.in)), c.in == c.out);
    }
  }
  EXPECT_FALSE(IsWellFormedUtf8(LiteralRange("a\xC0\x9B")));
  EXPECT_FALSE(IsWellFormedUtf8(LiteralRange("\xF0\x9F\x98")));
  EXPECT_TRUE(IsWellFormedUtf8(LiteralRange("\x1B \xE2\x80\xAE \xF0\x9F\x98\x80")));
}

// Why a text that must be read back as it stands cannot be written: the first character shown
// escaped decides, except that bytes that are not UTF-8 anywhere come first.
TEST(ShownText, WhyATextIsNotItsOwnShownForm) {
  const struct {
    const char* in;
    const char* why;  // null: shown as it is
  } kCases[] = {
      {"http://h/plain \xF0\x9F\x98\x80", nullptr},
      {"a\x1B", "contains a control character"},
      {"a\x7F", "contains a control character"},
      {"a\xC2\x9B", "contains a control character"},
      {"a\xE2\x80\x8B\x01", "contains a format character"},
      {"a\xF3\xA0\x81\x81", "contains a format character"},
      {"a\xE2\x80\xA8", "contains a line or paragraph separator"},
      {"a\xE2\x80\xA9", "contains a line or paragraph separator"},
      {"a\x01\xFF", "is not UTF-8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    const char* const why = WhyNotShownAsItIs(StringRange(c.in));
    EXPECT_EQ(why == nullptr ? std::string("(none)") : std::string(why), c.why == nullptr ? "(none)" : c.why);
  }
}

// A name of 1 MiB: the console shows its start and its end with a mark that counts the characters
// left out; the shown form itself (the log's and the lists') keeps it whole.
TEST(ShownText, TheConsoleShortensALineThatIsTooLongAndSaysHowMuchIsLeftOut) {
  const std::string name(1 << 20, 'N');
  const std::string line = "WebUI Site [" + name + "\xE2\x80\xAE] added.";
  const std::string shown = ShownText(StringRange(line)).Str();
  EXPECT_EQ(shown.size(), line.size() - 3 + 6);
  const std::string console = ShortenedForConsole(StringRange(shown)).Str();
  const std::size_t total = 12 + name.size() + 6 + 8;
  const std::string mark = "[... " + std::to_string(total - kShownConsoleLineLimit) + " characters left out ...]";
  EXPECT_EQ(console, "WebUI Site [" + std::string(kShownConsoleLineLimit * 3 / 4 - 12, 'N') + mark +
                         std::string(kShownConsoleLineLimit / 4 - 14, 'N') + "\\u202E] added.");

  // Only the line that is too long is cut, and never inside a character; lines within the limit,
  // and their line ends, stay as they are.
  const std::string wide = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // six characters, twelve bytes
  EXPECT_EQ(ShortenedForConsole(StringRange("short\n" + wide + "\nend\n"), 5).Str(),
            "short\n\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9[... 1 character left out ...]\xC3\xA9\nend\n");
  EXPECT_EQ(ShortenedForConsole(StringRange(std::string("four\nfive55\n")), 4).Str(),
            "four\nfiv[... 2 characters left out ...]5\n");
  EXPECT_EQ(ShortenedForConsole(StringRange(std::string("within\r\n")), 8).Str(), "within\r\n");
}

}  // namespace
