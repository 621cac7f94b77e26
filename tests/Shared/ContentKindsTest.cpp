/*
 * Checks how content kinds are told apart: Tovrel type names resolved to enum values, MIME type
 * and delete-script checks on ActionScript, four-character codes packed into 32-bit integers and
 * back, and the cached parse of a shell action script that reports downloads, the lowest client
 * version and syntax errors. Table-driven tests use SCOPED_TRACE so that a failing row names its
 * input. Reading an ActionScript XML element needs Xerces initialised first.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Store/ActionScript.h"
#include "Shared/Store/ContentKinds.h"
#include "text/XercesReader.h"

namespace {

// A name matches only when it equals a known kind apart from ASCII letter case. A plural, a
// trailing space, an inner space, the empty string or non-ASCII bytes make it unknown. The try
// form then returns no value, and the plain form throws UnknownTovrelType.
TEST(ContentKindsTest, KindNamesIgnoreAsciiCaseOnly) {
  const struct {
    const char* name;
    int type;  // -1: unknown
  } kCases[] = {
      {"Tovrel", 0},        {"task", 1},        {"BASELINE", 2}, {"Analysis", 3}, {"computergroup", 4},
      {"TovrelStream", 5},  {"Tovrels", -1},    {"", -1},        {"Computer Group", -1},
      {"Task ", -1},        {"T\xC3\xA4sk", -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<TovrelType> tried = TryTovrelTypeFromName(CStringRange(c.name));
    if (c.type < 0) {
      EXPECT_FALSE(tried.has_value());
      EXPECT_THROW(TovrelTypeFromName(CStringRange(c.name)), UnknownTovrelType);
    } else {
      ASSERT_TRUE(tried.has_value());
      EXPECT_EQ(*tried, c.type);
      EXPECT_EQ(TovrelTypeFromName(CStringRange(c.name)), c.type);
    }
  }
  // The exception text is a fixed string, not the rejected name.
  EXPECT_STREQ(UnknownTovrelType().what(), "class UnknownTovrelType");
}

// A default ActionScript is a shell script. IsShell compares the content type ignoring case but
// not extra spaces. IsTovrelDelete treats the script text the same way, so a trailing newline
// makes it a different script.
TEST(ContentKindsTest, MimeTypesAndTheDeleteScript) {
  EXPECT_TRUE(ActionScript().IsShell());
  EXPECT_EQ(ActionScript().contentType.Str(), "application/x-Tovrel-Windows-Shell");
  EXPECT_TRUE(ActionScript(LiteralRange("APPLICATION/X-TOVREL-WINDOWS-SHELL"), LiteralRange("")).IsShell());
  EXPECT_FALSE(ActionScript(LiteralRange("application/x-Tovrel-Windows-Shell "), LiteralRange("")).IsShell());
  EXPECT_FALSE(ActionScript(LiteralRange("application/x-sh"), LiteralRange("")).IsShell());

  EXPECT_TRUE(ActionScript(LiteralRange("x"), LiteralRange("Tovrel Delete")).IsTovrelDelete());
  EXPECT_TRUE(ActionScript(LiteralRange("x"), LiteralRange("tovrel delete")).IsTovrelDelete());
  EXPECT_FALSE(ActionScript(LiteralRange("x"), LiteralRange("tovrel delete\n")).IsTovrelDelete());

  // The analysis-template type matches ignoring case; a longer name such as the plural does not.
  EXPECT_TRUE(IsAnalysisTemplateType(LiteralRange("application/x-Morvex-Analysis-Template")));
  EXPECT_FALSE(IsAnalysisTemplateType(LiteralRange("application/x-morvex-analysis-templates")));
}

TEST(ContentKindsTest, FourCharacterCodes) {
  // A code is exactly four bytes, each below 0x80, with the first byte in the highest position.
  // Any other length or a high byte yields 0, while NUL bytes are allowed, so three NULs and "A"
  // give 0x41. The literal is split after "\x80" because a hex escape would otherwise swallow the
  // following "7".
  const struct {
    std::string text;
    std::uint32_t code;
  } kCodes[] = {
      {"WIN7", 0x57494E37u}, {"abcd", 0x61626364u}, {"WIN", 0}, {"WIN77", 0}, {"", 0},
      {"WI\x80" "7", 0},    {"\xC3\xA9" "ab", 0},  {std::string("\0\0\0A", 4), 0x41u},
  };
  for (const auto& c : kCodes) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FourCharCode(StringRange(c.text)), c.code);
  }
  // FourCharCodeText reverses the packing. 0 gives an empty text, and any byte of 0x80 or above
  // empties the result, while 0x7F is still accepted. A nonzero code with zero high bytes keeps
  // those bytes as NUL characters.
  const struct {
    std::uint32_t code;
    std::string text;
  } kTexts[] = {
      {0x57494E37u, "WIN7"}, {0, ""}, {0x80000000u, ""}, {0x414243FFu, ""}, {0x41u, std::string("\0\0\0A", 4)},
      {0x7F7F7F7Fu, "\x7F\x7F\x7F\x7F"},
  };
  for (const auto& c : kTexts) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(FourCharCodeText(c.code).Range().Str(), c.text);
  }
}

// Forty hex digits, so that prefetch lines parse; the "bad hash" case below uses only two.
const std::string kSha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

TEST(ActionScriptTest, AnalysisTellsDownloadsVersionAndSyntaxErrors) {
  const struct {
    const char* label;
    std::string script;
    bool downloads;
    const char* version;
    bool syntaxError;
  } kCases[] = {
      {"no commands", "", false, "0.0.0.0", false},
      {"plain commands", "// comment\nrun cmd.exe\nwait notepad.exe\n", false, "0.0.0.0", false},
      {"download", "download http://h/a.exe\ncontinue if {true}\nrun a.exe", true, "0.0.0.0", false},
      {"prefetch", "prefetch a.exe sha1:" + kSha1 + " size:0 http://h/a.exe", true, "6.0.0.0", false},
      {"prefetch block",
       "begin prefetch block\nadd prefetch item name=a sha1=" + kSha1 + " size=1 url=http://h/a\nend prefetch block",
       true, "7.2.1.72", false},
      {"newer commands", "folder create c:\\x\nregkeydelete64 \"HKLM\\x\"", false, "9.5.12.0", false},
      {"download in an inactive-looking branch", "if {false}\ndownload http://h/x\nendif", true, "6.0.0.0", false},
      // Command texts are matched byte for byte, so a capitalised command is not known and is passed over.
      {"unknown command", "frobnicate now\nDownload http://h/a\nfolder create x", false, "7.2.1.410", false},
      {"syntax error", "folder create x\nelse\ndownload http://h/a", false, "0.0.0.0", true},
      {"bad hash", "prefetch a sha1:12 size:1 http://h/a", false, "0.0.0.0", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const ActionScript script(kShellScriptType, StringRange(c.script));
    const ActionScriptAnalysis& analysis = script.Analyze();
    EXPECT_EQ(analysis.requiresDownloads, c.downloads);
    EXPECT_EQ(analysis.minimumClientVersion.Format().Str(), c.version);
    EXPECT_EQ(!analysis.syntaxError.IsEmpty(), c.syntaxError) << analysis.syntaxError.Str();
  }
}

// Analyze parses on its first call and then returns a reference to the stored result. The same
// address therefore comes back after the text changes, and a copy made later carries that result
// with it.
TEST(ActionScriptTest, AnalysisIsComputedOnceAndTravelsWithCopies) {
  ActionScript script(kShellScriptType, LiteralRange("download http://h/a"));
  const ActionScriptAnalysis* first = &script.Analyze();
  EXPECT_TRUE(first->requiresDownloads);
  // The script changes afterwards; the cached analysis stays, proving no second parse ran.
  script.script.Assign(LiteralRange("else"));
  EXPECT_EQ(&script.Analyze(), first);
  EXPECT_TRUE(script.Analyze().requiresDownloads);
  const ActionScript copy = script;
  EXPECT_TRUE(copy.Analyze().requiresDownloads);

  // A failed parse is stored as well: once "endif" has produced its error, the later download text
  // is never looked at.
  ActionScript broken(kShellScriptType, LiteralRange("endif"));
  EXPECT_EQ(broken.Analyze().syntaxError.Str(), "Endif encountered without If.");
  broken.script.Assign(LiteralRange("download http://h/a"));
  EXPECT_FALSE(broken.Analyze().requiresDownloads);  // the failed parse was cached too
}

// ReadActionScriptElement takes the MIMEType attribute as the content type and the element's
// decoded text as the script. An element without the attribute resets the type to the shell type,
// replacing the earlier "application/x-sh".
TEST(ActionScriptTest, ReadsTheScriptElement) {
  const XercesToken xerces = InitializeXerces();
  const auto withType = ParseXMLFromReader(LiteralRange(
      "<ActionScript MIMEType=\"application/x-sh\">#!/bin/sh\necho &amp;</ActionScript>"));
  ActionScript script(LiteralRange("old"), LiteralRange("old"));
  ReadActionScriptElement(*withType, script);
  EXPECT_EQ(script.contentType.Str(), "application/x-sh");
  EXPECT_EQ(script.script.Str(), "#!/bin/sh\necho &");

  const auto plain = ParseXMLFromReader(LiteralRange("<ActionScript>run x</ActionScript>"));
  ReadActionScriptElement(*plain, script);
  EXPECT_TRUE(script.IsShell());
  EXPECT_EQ(script.script.Str(), "run x");
}

}  // namespace
