/*
 * Unit tests for the action-script readers. They cover the native command table and its lookup,
 * the syntax-error family and the command ordinal each error reports, line-end styles, body
 * delimiters, relevance substitutions, argument tokens, command flags and versions, parser reset,
 * and extra command names. They also cover how download, continue-if, prefetch and prefetch-block
 * commands become DownloadSpec items. Most cases go through Parse, which records success, error
 * details and the parser's flags in a ParseOutcome. The fuzz target's source is compiled into this
 * file, so the random-script test calls LLVMFuzzerTestOneInput directly.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "content/ActionCommands.h"
#include "content/ActionScriptParser.h"
#include "content/DownloadCommands.h"
#include "content/PrefetchLines.h"
#include "fuzz/ActionScriptFuzz.cpp"
#include "download/DownloadItem.h"

namespace {

// Hex strings of 40 and 64 characters, the lengths of sha1 and sha256 digests; dropping one
// character, as one error case does, makes the argument invalid.
const std::string kSha1 = "0123456789abcdef0123456789abcdef01234567";
const std::string kSha256 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

struct ParseOutcome {
  bool ok = false;
  std::string errorClass;
  std::string message;
  // Stays -1 on success; on failure it holds the error's command ordinal.
  int commandCount = -1;
  DownloadSpecList list;
  Version version;
  bool restart = false, shutdown = false, actionLock = false;
};

ParseOutcome Parse(const std::string& script, bool preferStrongest = true) {
  ParseOutcome outcome;
  MirrorDownloadActionParser parser;
  // Preset to a value no script yields, so a test can tell whether the parse wrote the caller's
  // version.
  outcome.version = Version::Parse("9.9.9.9", 7);
  try {
    // The boolean result is ignored; ok means only that no ActionSyntaxError escaped.
    parser.ParseDownloads(StringRange(script), outcome.list, outcome.version, nullptr, preferStrongest);
    outcome.ok = true;
  } catch (const ActionSyntaxError& e) {
    outcome.errorClass = e.TypeNameText();
    outcome.message = e.what();
    outcome.commandCount = e.CommandCount();
  }
  // The flags are copied after the catch, so they reflect the commands read before any error.
  outcome.restart = parser.restartSeen;
  outcome.shutdown = parser.shutdownSeen;
  outcome.actionLock = parser.actionLockSeen;
  return outcome;
}

TEST(NativeActionCommands, LookupTakesTheLongestCommandFirst) {
  const struct {
    const char* line;
    std::uint32_t number;
    const char* text;
  } cases[] = {
      {"DOWNLOAD AS x http://h/x", 49, "download as"},
      {"download now as x http://h/x", 50, "download now as"},
      {"downloadhttp://h/x", 17, "download"},
      {"elseif {x}", 52, "elseif"},
      {"else", 53, "else"},
      {"regset64 \"k\" \"v\"", 63, "regset64"},
      {"runhidden x", 60, "runhidden"},
      {"setting delete \"a\"", 38, "setting delete"},
      {"// note", 26, "//"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const NativeActionCommand* row = FindNativeCommand(CStringRange(c.line));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->number, c.number);
    EXPECT_EQ(row->text.Str(), c.text);
  }
  EXPECT_EQ(FindNativeCommand(LiteralRange("frobnicate")), nullptr);
  // A line shorter than every command text it begins does not match.
  EXPECT_EQ(FindNativeCommand(LiteralRange("downloa")), nullptr);
  EXPECT_EQ(NativeCommandNumber(LiteralRange("WAIT")), 14u);
  // NativeCommandNumber needs the whole text to equal a command, ignoring case; the trailing space
  // in "wait " is enough to miss.
  EXPECT_FALSE(NativeCommandNumber(LiteralRange("wait ")).has_value());
}

TEST(NativeActionCommands, TableOrderAndVersions) {
  // The table holds 95 rows, every one in use, and the highest minimum version among them is
  // 10.0.7.0.
  ASSERT_EQ(NativeActionCommandCount(), 95u);
  Version highest;
  const NativeActionCommand* rows = NativeActionCommands();
  for (std::size_t i = 0; i < NativeActionCommandCount(); ++i) {
    EXPECT_EQ(rows[i].inUse, 1);
    if (highest < rows[i].minimumVersion) highest = rows[i].minimumVersion;
    // No row may be hidden behind an earlier row that begins it.
    for (std::size_t j = 0; j < i; ++j) {
      // A longer row must stand before any shorter row that begins it; for example, "download as"
      // must come before "download", or "download as x" would resolve to the shorter command.
      EXPECT_FALSE(rows[i].text.size() > rows[j].text.size() &&
                   EqualsIgnoreCaseAscii(rows[i].text.Sub(0, rows[j].text.size()), rows[j].text))
          << rows[i].text.Str() << " after " << rows[j].text.Str();
    }
  }
  EXPECT_EQ(highest.Format().Str(), "10.0.7.0");
}

TEST(ActionScriptParser, SyntaxErrorsCarryMessageAndCommandOrdinal) {
  // A valid block item, used to show that the same line fails when it stands outside a prefetch
  // block.
  const std::string blockItem = "add prefetch item name=a sha1=" + kSha1 + " size=1 url=http://h/a\n";
  const struct {
    std::string script;
    const char* errorClass;
    const char* message;
    // The ordinal counts comment lines but not blank lines: in "\n//\nfrobnicate" the unknown
    // command is number 2. For a multi-line override, the ordinal is the line that opened it.
    int commandCount;
  } cases[] = {
      {"\n//\nfrobnicate", "class UnknownCommand", "Unknown action command.", 2},
      {"//\nelseif {x}", "class ElseifWithoutIf", "ElseIf encountered without If.", 2},
      {"if {a}\nelse\nelseif {b}", "class ElseifAfterElse", "Elseif encountered after Else.", 3},
      {"else", "class ElseWithoutIf", "Else encountered without If.", 1},
      {"if {a}\nelse\nelse", "class ElseAfterElse", "Else encountered after Else.", 3},
      {"run a\nendif", "class EndifWithoutIf", "Endif encountered without If.", 2},
      {"begin prefetch block\nrun x\n", "class InvalidInsidePrefetchBlock", "Command invalid inside prefetch block.",
       2},
      {"begin prefetch block\nshutdown\n", "class InvalidInsidePrefetchBlock", "Command invalid inside prefetch block.",
       2},
      {"begin prefetch block\ndownload http://h/x\n", "class InvalidInsidePrefetchBlock",
       "Command invalid inside prefetch block.", 2},
      {"begin prefetch block\nend prefetch block\ndownload http://h/x", "class InvalidOutsidePrefetchBlock",
       "Command invalid outside prefetch block.", 3},
      {"run x\n" + blockItem, "class InvalidOutsidePrefetchBlock", "Command invalid outside prefetch block.", 2},
      {"collect prefetch items", "class InvalidOutsidePrefetchBlock", "Command invalid outside prefetch block.", 1},
      {"run x\nbegin prefetch block", "class InvalidPrefetchBlockLocation",
       "Only comments and blank lines are allowed before prefetch block.", 2},
      {"begin prefetch block\nend prefetch block\nbegin prefetch block", "class MultiplePrefetchBlocks",
       "Only a single begin prefetch block is allowed.", 3},
      {"end prefetch block", "class MissingBeginPrefetchBlock", "End prefetch block found before begin prefetch block.",
       1},
      {"download http://h/{name of it", "class RelevanceSubstitutionSyntaxError",
       "Relevance substitution missing trailing '}'.", 1},
      {"download as a http://h/{name of it}", "class RelevanceSubstitutionNotAllowed",
       "Relevance substitution not allowed.", 1},
      {"createfile until\nx", "class MissingCreateFileDelimiter",
       "Missing 'createfile until' end delimiter definition.", 1},
      {"//\ncreatefile until END\nline\n", "class MissingCreateFileEndDelimiter",
       "Missing 'createfile until' end delimiter in action.", 2},
      {"override", "class MissingOverrideDelimiter", "Missing 'override' end delimiter in definition.", 1},
      {"override wait\nhidden=true\nwait\n", "class MissingOverrideCommandTerminator",
       "Missing 'override' end delimiter in action.", 1},
      {"override copy\ncopy a b", "class UnknownOverrideCommand", "Overrides not available for this command.", 1},
      {"prefetch a size:1 http://h/a", "class PrefetchCommandSyntaxError", "Prefetch command syntax error.", 1},
      {"download as .hidden http://h/a", "class DownloadNameError",
       "Download name is invalid.  Name must only be composed of ASCII characters a-z, A-Z, 0-9, -, _, and "
       "non-leading periods.",
       1},
      {"prefetch a sha1:" + kSha1.substr(1) + " size:1 http://h/a", "class HashArgumentInvalid",
       "Hash argument is invalid.", 1},
      {"begin prefetch block\nadd prefetch item name=a size=1 url=http://h/a md5=00", "class HashArgumentMissing",
       "Missing required argument <hashalgorithm>=.", 2},
      {"begin prefetch block\nadd nohash prefetch item url=http://h/a sha1=" + kSha1, "class HashArgumentNotAllowed",
       "Argument not allowed <hashalgorithm>=.", 2},
      {"begin prefetch block\nadd prefetch item sha1=" + kSha1 + " url=http://h/a", "class SizeArgumentMissing",
       "Missing required argument size=.", 2},
      {"begin prefetch block\nadd prefetch item sha1=" + kSha1 + " size=1", "class URLArgumentMissing",
       "Missing required argument url=.", 2},
      {"begin prefetch block\nadd nohash prefetch item", "class URLArgumentMissing", "Missing required argument url=.",
       2},
      {"begin prefetch block\nadd nohash prefetch item url=http://h/a flavour=x", "class ArgumentUnrecognized",
       "Argument is not recognized.", 2},
      {"begin prefetch block\nadd prefetch item url", "class ArgumentUnrecognized", "Argument is not recognized.", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Unknown commands are skipped by ParseDownloads, so that one is checked with the counter.
    if (std::string(c.errorClass) == "class UnknownCommand") {
      // Only UnknownCommand is caught, so any other exception type escapes and fails the test.
      try {
        CountActionCommands(StringRange(c.script));
        ADD_FAILURE() << "no error";
      } catch (const UnknownCommand& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
        EXPECT_EQ(e.CommandCount(), c.commandCount);
      }
      continue;
    }
    const ParseOutcome outcome = Parse(c.script);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.errorClass, c.errorClass);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(outcome.commandCount, c.commandCount);
    // A failed parse leaves the list marked not complete.
    EXPECT_EQ(outcome.list.complete, 0);
  }
}

TEST(ActionScriptParser, LineEndsParseAlike) {
  // "\n\r" is included, so a reversed pair must also read as one line end.
  for (const char* end : {"\r\n", "\n", "\r", "\n\r"}) {
    SCOPED_TRACE(testing::PrintToString(end));
    const std::string e = end;
    const std::string script = "// c" + e + e + "download as a.exe http://h/a.exe" + e +
                               "continue if {size of file \"a.exe\" = 5}" + e + "createfile until END" + e + "  body" +
                               e + "END" + e + "run a.exe";
    const ParseOutcome outcome = Parse(script);
    ASSERT_TRUE(outcome.ok) << outcome.message;
    ASSERT_EQ(outcome.list.Count(), 1u);
    EXPECT_EQ(outcome.list.At(0).sizeText.Str(), "5");
    // Five commands: the comment, the download, the continue-if, the createfile with its body, and
    // the run; the blank line and the body lines are not counted.
    EXPECT_EQ(CountActionCommands(StringRange(script)), 5);
  }
}

TEST(ActionScriptParser, BodiesEndWhereTheirDelimiterIs) {
  // The delimiter ends the body also inside a longer word; the body's lines are no commands.
  EXPECT_EQ(CountActionCommands(LiteralRange("createfile until EOF\nfrobnicate\nxxEOFxx\nrun a")), 2);
  // A "wait" line alone does not end an override body; one with a program does.
  EXPECT_EQ(CountActionCommands(LiteralRange("override wait\nhidden=true\nwait\nwait prog.exe\nrun b")), 2);
  // Command words inside the body match regardless of case and accept a tab separator; here the
  // whole script is the single override command.
  EXPECT_EQ(CountActionCommands(LiteralRange("override RUN\nhidden=true\nrun\tprog.exe\n")), 1);
  // A quoted delimiter keeps its quotes.
  EXPECT_EQ(CountActionCommands(LiteralRange("createfile until \"A B\"\nA B\nline \"A B\"\nrun")), 2);
}

TEST(ActionScriptParser, RelevanceSubstitutions) {
  ActionShellParser parser;
  const struct {
    const char* text;
    bool found;
  } cases[] = {
      {"plain", false}, {"a {{ b", false}, {"a {x} b", true}, {"x{", false},
      {"{a}}b}", true}, {"{a}}}", true},   {"{{x}", false},   {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parser.HasRelevanceSubstitution(CStringRange(c.text)), c.found);
  }
  // After the doubled "}}" the substitution never closes, so this throws instead of returning
  // false.
  EXPECT_THROW(parser.HasRelevanceSubstitution(LiteralRange("a {b}} c d")), RelevanceSubstitutionSyntaxError);
}

TEST(ActionScriptParser, Tokens) {
  // Spaces and tabs separate tokens. A closing quote ends a token even with no space after it. A
  // quote inside a bare word ends that word, and an unclosed quote runs to the end of the text.
  ActionArgumentTokenizer plain(LiteralRange("  one \"two three\"four\tfive\"six"));
  EXPECT_EQ(plain.NextToken().Str(), "one");
  EXPECT_EQ(plain.NextToken().Str(), "two three");
  EXPECT_EQ(plain.NextToken().Str(), "four");
  EXPECT_EQ(plain.NextToken().Str(), "five");
  EXPECT_EQ(plain.NextToken().Str(), "six");
  EXPECT_TRUE(plain.AtEnd());
  ActionArgumentTokenizer escaping(LiteralRange("\"a \\\" b\" c"));
  // With the flag set, the token keeps its quotes and the backslash escape exactly as written.
  EXPECT_EQ(escaping.NextToken(true).Str(), "\"a \\\" b\"");
  EXPECT_TRUE(StartsWithWord(LiteralRange("Wait x"), LiteralRange("wait")));
  // A word must be followed by more text; a line that is exactly the word does not count as
  // starting with it.
  EXPECT_FALSE(StartsWithWord(LiteralRange("wait"), LiteralRange("wait")));
  EXPECT_FALSE(StartsWithWord(LiteralRange("waitx y"), LiteralRange("wait")));
}

TEST(ActionScriptParser, CommandFlagsAndPlacement) {
  ParseOutcome outcome = Parse("if {a}\nrun x\nelse\nrestart\nendif\naction lock until {now}\n");
  EXPECT_TRUE(outcome.ok);
  EXPECT_TRUE(outcome.restart);  // set in an inactive branch too
  EXPECT_TRUE(outcome.actionLock);
  EXPECT_FALSE(outcome.shutdown);
  EXPECT_EQ(outcome.version.Format().Str(), "6.0.0.0");
  // Comments and blank lines may precede the block; parameters may stand anywhere.
  outcome = Parse("// a\n\n   \nbegin prefetch block\nparameter \"x\"=\"y\"\nend prefetch block\nrun x");
  EXPECT_TRUE(outcome.ok) << outcome.message;
  EXPECT_EQ(outcome.version.Format().Str(), "7.2.1.72");
  // A failed parse leaves the caller's version alone.
  outcome = Parse("client certificate refresh\nelse");
  EXPECT_EQ(outcome.version.Format().Str(), "9.9.9.9");
}

TEST(ActionScriptParser, ResetKeepsVersionAndCommandFlags) {
  MirrorDownloadActionParser parser;
  DownloadSpecList list;
  Version version;
  parser.ParseDownloads(LiteralRange("begin prefetch block\nend prefetch block\nshutdown\nplugin store x"), list,
                        version, nullptr, true);
  // Four commands: both block lines, shutdown, and "plugin store x".
  EXPECT_EQ(parser.commandCount, 4);
  // Without a reset a second parse sees the first one's prefetch block.
  EXPECT_THROW(parser.ParseDownloads(LiteralRange("begin prefetch block"), list, version, nullptr, true),
               MultiplePrefetchBlocks);
  parser.Reset();
  EXPECT_EQ(parser.commandCount, 0);
  EXPECT_TRUE(parser.shutdownSeen);
  EXPECT_EQ(parser.minimumVersion.Format().Str(), "10.0.0.0");
  EXPECT_NO_THROW(parser.ParseDownloads(LiteralRange("begin prefetch block"), list, version, nullptr, true));
}

TEST(ActionScriptParser, ExtraCommandNamesDecideAboutUnknownLines) {
  MirrorDownloadActionParser parser;
  DownloadSpecList list;
  Version version;
  const std::vector<AutoUString<UTF8>> names = {AutoUString<UTF8>("custom verb")};
  // With a name list supplied, a line that begins with a listed name is accepted, and an unknown
  // line that matches no listed name raises UnknownCommand instead of being skipped.
  EXPECT_NO_THROW(parser.ParseDownloads(LiteralRange("custom verb x\nrun y"), list, version, &names, true));
  parser.Reset();
  EXPECT_THROW(parser.ParseDownloads(LiteralRange("other verb x"), list, version, &names, true), UnknownCommand);
}

TEST(DownloadCommands, HashPreferenceOrder) {
  // A 128-character value, the length of a sha512 digest.
  const std::string sha512(128, 'a');
  const struct {
    std::string line;
    bool strongest;
    std::string expected;
  } cases[] = {
      {"prefetch p sha1:" + kSha1 + " size:1 http://h/p sha256:" + kSha256, true, "sha256:" + kSha256},
      {"prefetch p sha1:" + kSha1 + " size:1 http://h/p sha256:" + kSha256, false, "sha1:" + kSha1},
      {"prefetch p sha1:" + kSha1 + " size:1 http://h/p sha256:" + kSha256 + " sha512:" + sha512, true,
       "sha512:" + sha512},
      {"prefetch p sha1:" + kSha1 + " size:1 http://h/p sha512:" + sha512 + " sha256:" + kSha256, true,
       "sha512:" + sha512},
      {"prefetch p size:1 http://h/p sha256:" + kSha256 + " sha1:" + kSha1, false, "sha1:" + kSha1},
      {"prefetch p size:1 http://h/p sha512:" + sha512 + " sha256:" + kSha256, false, "sha256:" + kSha256},
      {"prefetch p size:1 http://h/p md5:00 sha1:" + kSha1, true, "sha1:" + kSha1},
      {"begin prefetch block\nadd prefetch item sha256=" + kSha256 + " sha1=" + kSha1 + " size=1 url=http://h/p", true,
       "sha256:" + kSha256},
      {"begin prefetch block\nadd prefetch item sha256=" + kSha256 + " sha1=" + kSha1 + " size=1 url=http://h/p", false,
       "sha1:" + kSha1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + (c.strongest ? " strongest" : " sha1"));
    const ParseOutcome outcome = Parse(c.line, c.strongest);
    ASSERT_TRUE(outcome.ok) << outcome.message;
    ASSERT_EQ(outcome.list.Count(), 1u);
    const DownloadSpec& s = outcome.list.At(0);
    EXPECT_EQ(s.hashAlgorithm.Str() + ":" + s.hashValue.Str(), c.expected);
  }
}

TEST(DownloadCommands, ItemsOfEachCommand) {
  const std::string script =
      "download as a.exe http://h/a.exe\n"
      "download save open http://h/b.exe\n"
      "download now http://h/skipped.exe\n"
      "continue if {sha1 of file \"b.exe\" = \"" +
      kSha1 +
      "\" and size of file \"b.exe\" = 9}\n"
      "continue if {size of file \"b.exe\" = 10}\n"
      "prefetch c-1_x.bin sha1:" +
      kSha1 + " size:3 http://h/c.bin\n";
  const ParseOutcome outcome = Parse(script);
  ASSERT_TRUE(outcome.ok) << outcome.message;
  // Three items, because "download now" adds none. "download save open" still yields item b from
  // its URL.
  ASSERT_EQ(outcome.list.Count(), 3u);
  const DownloadSpec& a = outcome.list.At(0);
  EXPECT_EQ(a.name.Str(), "a.exe");
  EXPECT_TRUE(a.sizeText.IsEmpty());  // "size:null": a valid record without a size
  EXPECT_TRUE(a.hashValue.IsEmpty());
  EXPECT_EQ(a.ordinal, 1u);
  const DownloadSpec& b = outcome.list.At(1);
  EXPECT_EQ(b.url.Str(), "http://h/b.exe");
  EXPECT_EQ(b.sizeText.Str(), "9");  // the second "continue if" comes after both values were supplied
  EXPECT_EQ(b.hashValue.Str(), kSha1);
  EXPECT_EQ(b.ordinal, 2u);
  const DownloadSpec& c = outcome.list.At(2);
  EXPECT_EQ(c.name.Str(), "c-1_x.bin");
  // The prefetch command's item carries byOrdinal 1, while the download items are numbered by
  // ordinal 1 and 2.
  EXPECT_EQ(c.byOrdinal, 1);
  EXPECT_EQ(outcome.list.complete, 1);
}

TEST(DownloadCommands, ContinueIfClausesAndParameters) {
  const struct {
    std::string clause;
    const char* size;
    const char* hash;
  } cases[] = {
      {"{(size of it is 12) AND (sha1 of it equals \"" + kSha1 + "\")}", "12", kSha1.c_str()},
      {"{sha1 of it = (parameter \"hash\")}", "", "parameter"},
      {"{sha1 of it = \"" + std::string(40, 'A') + "\" and sha1 of it = \"" + kSha1 + "\" and size of it = 7}", "7",
       kSha1.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clause);
    const ParseOutcome outcome = Parse("download as f http://h/f\ncontinue if " + c.clause);
    ASSERT_TRUE(outcome.ok) << outcome.message;
    ASSERT_EQ(outcome.list.Count(), 1u);
    EXPECT_EQ(outcome.list.At(0).sizeText.Str(), c.size);
    EXPECT_EQ(outcome.list.At(0).hashValue.Str(), c.hash);
  }
  const ParseOutcome bad = Parse("download as f http://h/f\ncontinue if {sha1 of it = \"abc\"}");
  EXPECT_EQ(bad.errorClass, "class HashArgumentInvalid");
  // A hash of the wrong length fails at the continue-if, command 2, not at the download it refers
  // to.
  EXPECT_EQ(bad.commandCount, 2);
  const ParseOutcome badSize = Parse("download as f http://h/f\ncontinue if {size of it = 12kb}\nrun f");
  EXPECT_EQ(badSize.errorClass, "class PrefetchCommandSyntaxError");
  EXPECT_EQ(badSize.version.Format().Str(), "6.0.0.0");  // the last flush fails after the version was given out
}

TEST(DownloadCommands, PrefetchBlockItems) {
  const std::string script =
      "begin prefetch block\n"
      "add prefetch item name=a.b-c_1 size=10 sha256=" +
      kSha256 + " url=http://h/a ; NAME = x " + "SIZE = 20 SHA1 = " + kSha1 +
      " URL = http://h/x  \n"
      "add nohash prefetch item url=http://h/n\n"
      "add nohash prefetch item name=n2 size=size:null url=http://h/n2\n"
      "add prefetch item name=r size=1 sha1=" +
      kSha1 +
      " url=http://h/{relevance}\n"
      "end prefetch block\n";
  const ParseOutcome outcome = Parse(script);
  ASSERT_TRUE(outcome.ok) << outcome.message;
  ASSERT_EQ(outcome.list.Count(), 4u);
  EXPECT_EQ(outcome.list.At(0).name.Str(), "a.b-c_1");
  EXPECT_EQ(outcome.list.At(0).hashAlgorithm.Str(), "sha256");
  EXPECT_EQ(outcome.list.At(1).name.Str(), "x");
  EXPECT_EQ(outcome.list.At(1).sizeText.Str(), "20");
  EXPECT_EQ(outcome.list.At(1).hashAlgorithm.Str(), "sha1");
  EXPECT_EQ(outcome.list.At(1).url.Str(), "http://h/x");
  // A nohash item with only a URL gets neither size nor hash algorithm.
  EXPECT_TRUE(outcome.list.At(2).sizeText.IsEmpty());
  EXPECT_TRUE(outcome.list.At(2).hashAlgorithm.IsEmpty());
  EXPECT_EQ(outcome.list.At(3).name.Str(), "n2");

  EXPECT_EQ(
      Parse("begin prefetch block\nadd prefetch item name=a size=size:1 sha1=" + kSha1 + " url=http://h/a").errorClass,
      "class PrefetchCommandSyntaxError");
  EXPECT_EQ(
      Parse("begin prefetch block\nadd prefetch item name=a/b size=1 sha1=" + kSha1 + " url=http://h/a").errorClass,
      "class DownloadNameError");
}

}  // namespace

namespace {

// Random scripts from action-shaped pieces through the fuzz target's body: the readers either succeed
// or raise a member of the syntax error family; nothing else escapes and nothing crashes.
TEST(ActionScriptParser, RandomScriptsFailOnlyWithSyntaxErrors) {
  // Pieces are chosen so that random joins produce nearly valid commands, broken blocks,
  // unbalanced braces and quotes, and mixed line ends.
  static const char* const kPieces[] = {
      "download ", "download as ", "prefetch ", "add prefetch item ", "add nohash prefetch item ",
      "begin prefetch block", "end prefetch block", "if ", "elseif ", "else", "endif", "continue if ",
      "createfile until ", "override ", "wait", "run ", "//", "\n", "\r\n", "\r", " ", "\t", "\"", "{", "}",
      "{{", "}}", "(", ")", "=", ";", "sha1:", "sha256=", "size:", "size=", "url=", "name=", "null",
      "0123456789abcdef0123456789abcdef01234567", "12", "http://h/a", "a.b", "sha1", "is", "parameter", "x"};
  // The seeds are fixed, so the same 9000 scripts are built on every run and a failure can be
  // reproduced from the traced seed and script.
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    std::mt19937 random(seed);
    for (int i = 0; i < 3000; ++i) {
      std::string script;
      // Between 0 and 23 pieces per script, so the empty script is also covered.
      const int pieces = static_cast<int>(random() % 24);
      for (int p = 0; p < pieces; ++p) script += kPieces[random() % std::size(kPieces)];
      SCOPED_TRACE("seed " + std::to_string(seed) + " script [" + script + "]");
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(script.data()), script.size());
      // Stops at the first failure so the log shows one failing script instead of thousands.
      if (HasFailure()) return;
    }
  }
}

}  // namespace
