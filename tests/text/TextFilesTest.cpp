/*
 * Tests reading and writing text files in the temporary folder from PlatformTestFolder. It covers
 * byte order mark detection, the line loop that fills a caller's buffer and hands out pieces and
 * terminators, whole-file reads, and the writer that replaces a file on Commit. CollectLines
 * drives FileLineLoop the way callers do. That lets the tests vary the buffer size and check that
 * the pieces rejoin to the same lines wherever the buffer cuts. Encode builds test files in other
 * encodings from UTF-8 text.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "../platform/PlatformTestFolder.h"
#include "text/TextFiles.h"

namespace {

using TextFilesTest = PlatformTestFolder;

// Holds one loop run: lines are the rejoined UTF-8 lines.
struct LoopRun {
  std::vector<std::string> lines;
  std::vector<std::string> pieces;  // the raw pieces, for checks of where the loop cut
};

// Collects lines as the loop's callers do.
LoopRun CollectLines(const FileLocation& file, std::size_t bufferSize, const char* defaultEncoding, bool lenient) {
  FileReadingPath path(file);
  std::vector<char> buffer(bufferSize);
  FileLineLoop loop(buffer.data(), buffer.data() + buffer.size(), path, 0,
                    IANANamedTextEncoding(CStringRange(defaultEncoding)), lenient);
  LoopRun run;
  std::string line;
  bool pending = false;
  // A piece ends a line only when its terminator range is non-empty. Otherwise it is part of a
  // longer line cut at the buffer end and joins the next piece. Each piece is transcoded to UTF-8
  // first, so lines compare against UTF-8 text in every encoding.
  while (!loop.AtEnd()) {
    run.pieces.push_back(loop.Piece().Range().Str());
    line.append(loop.TranscodeHelper(IANANamedTextEncoding("UTF-8"), loop.Piece()).View());
    pending = true;
    if (loop.Terminator().begin != loop.Terminator().end) {
      run.lines.push_back(line);
      line.clear();
      pending = false;
    }
    loop.Next();
  }
  // Text after the last terminator still counts as a line, so "x\n\ny" gives three lines. A final
  // terminator adds no empty line.
  if (pending && !line.empty()) run.lines.push_back(line);
  return run;
}

// Converts UTF-8 test text to the named encoding and records a test failure if the conversion
// fails.
std::string Encode(const std::string& utf8, const char* encoding) {
  AutoUString<IANANamedTextEncoding> out;
  const CharacterSetResult r =
      ConvertNamedEncoding(EncodedTextRange(IANANamedTextEncoding("UTF-8"), StringRange(utf8)),
                           IANANamedTextEncoding(CStringRange(encoding)), out);
  EXPECT_TRUE(r.IsSuccess()) << encoding;
  return out.Str();
}

// windows-1252 is the fallback. A Unicode mark sets the encoding and is skipped. The four-byte
// UTF-32LE mark wins over the UTF-16LE mark it begins with. A cut two-byte UTF-8 mark falls back
// and skips nothing.
TEST(TextFiles, DetectBom) {
  const struct { std::string data; const char* encoding; std::size_t skipped; } kCases[] = {
      {std::string("\xFF\xFE\x00\x00\x41\x00\x00\x00", 8), "UTF-32LE", 4},
      {std::string("\xFF\xFE\x41\x00", 4), "UTF-16LE", 2},
      {std::string("\xFE\xFF\x00\x41", 4), "UTF-16BE", 2},
      {std::string("\x00\x00\xFE\xFF", 4), "UTF-32BE", 4},
      {"\xEF\xBB\xBFx", "UTF-8", 3},
      {"AB", "windows-1252", 0},
      {"\xEF\xBB", "windows-1252", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.encoding);
    const BomDetection bom = DetectBom(StringRange(c.data), IANANamedTextEncoding("windows-1252"));
    EXPECT_EQ(bom.encoding.NameStr(), c.encoding);
    EXPECT_EQ(bom.data.begin(), c.data.data() + c.skipped);
  }
}

// A mark-only file takes its encoding from the mark, not from the UTF-8 default, and the loop is
// at its end at once.
TEST_F(TextFilesTest, MarkOnlyFileIsAtEndAtOnce) {
  WriteText("bom", "\xFF\xFE");
  FileReadingPath path(At("bom"));
  char buffer[16];
  FileLineLoop loop(buffer, buffer + sizeof buffer, path, 0, IANANamedTextEncoding("UTF-8"), false);
  EXPECT_EQ(loop.FileEncoding().NameStr(), "UTF-16LE");
  EXPECT_TRUE(loop.AtEnd());
}

// CR LF and LF CR each count as one line end, as does a lone CR or LF, so "\n\r" between b and c
// gives no empty line.
TEST_F(TextFilesTest, LineEnds) {
  WriteText("ends", "a\r\nb\n\rc\rd\n");
  EXPECT_EQ(CollectLines(At("ends"), 64, "UTF-8", false).lines, (std::vector<std::string>{"a", "b", "c", "d"}));
  WriteText("open", "x\n\ny");
  EXPECT_EQ(CollectLines(At("open"), 64, "UTF-8", false).lines, (std::vector<std::string>{"x", "", "y"}));
}

// An 8-byte buffer cuts the 20-byte line into more than two pieces, which still rejoin to one
// line.
TEST_F(TextFilesTest, LongLineComesInPieces) {
  const std::string line(20, 'q');
  WriteText("long", line + "\n");
  const LoopRun run = CollectLines(At("long"), 8, "UTF-8", false);
  EXPECT_EQ(run.lines, std::vector<std::string>{line});
  EXPECT_GT(run.pieces.size(), 2u);
}

// Every buffer size gives the same lines: pairs CR LF and LF CR straddle refills, characters are cut
// by buffer ends, for units of one, two and four bytes.
TEST_F(TextFilesTest, EveryBufferSizeGivesTheSameLines) {
  const std::vector<std::string> lines = {"alpha", "", "b\xe2\x82\xac" "c\xe2\x82\xac\xe2\x82\xac", "d\xf0\x9f\x98\x80", "", "end"};
  // "\n\r" is one line end, while "\r\r" is two lone CRs and makes the empty line before "end".
  const std::string text = "alpha\r\n\nb\xe2\x82\xac" "c\xe2\x82\xac\xe2\x82\xac\n\rd\xf0\x9f\x98\x80\r\rend\r\n";
  const struct { const char* encoding; std::string mark; std::size_t unit; } kCases[] = {
      {"UTF-8", "", 1}, {"UTF-8", "\xEF\xBB\xBF", 1}, {"UTF-16LE", "\xFF\xFE", 2},
      {"UTF-16BE", "\xFE\xFF", 2}, {"UTF-32LE", std::string("\xFF\xFE\x00\x00", 4), 4},
  };
  for (const auto& c : kCases) {
    const std::string bytes = c.mark + Encode(text, c.encoding);
    WriteText("f", bytes);
    // Sizes run from four units to 8 bytes past the file size, so each cut position is tried. With
    // a mark the default is windows-1252, so only the mark can pick the right encoding.
    for (std::size_t size = 4 * c.unit; size <= bytes.size() + 8; ++size) {
      SCOPED_TRACE(std::string(c.encoding) + (c.mark.empty() ? "" : " with mark") + ", buffer " + std::to_string(size));
      EXPECT_EQ(CollectLines(At("f"), size, c.mark.empty() ? c.encoding : "windows-1252", false).lines, lines);
    }
  }
}

TEST_F(TextFilesTest, ThreeByteCharacterCutByBufferEnd) {
  // 8-byte buffer: "abcdefg" then the first byte of the euro sign fills it.
  WriteText("cut", "abcdefg\xe2\x82\xacxyz\n");
  // The first piece stops before the cut three-byte character, which then starts the second piece
  // whole.
  const LoopRun run = CollectLines(At("cut"), 8, "UTF-8", false);
  ASSERT_GE(run.pieces.size(), 2u);
  EXPECT_EQ(run.pieces[0], "abcdefg");
  EXPECT_EQ(run.pieces[1].substr(0, 3), "\xe2\x82\xac");
  EXPECT_EQ(run.lines, std::vector<std::string>{"abcdefg\xe2\x82\xacxyz"});
}

// Strict mode throws CharacterSetResult with TranscodeHelper as its context, while lenient mode
// still yields both lines. Even lenient mode throws ExpectedFileEncodingMismatch when an 8-byte
// buffer of continuation bytes holds no complete character.
TEST_F(TextFilesTest, InvalidTextStrictAndLenient) {
  WriteText("bad", "ok\nb\xffz\n");
  try {
    CollectLines(At("bad"), 64, "UTF-8", false);
    ADD_FAILURE() << "strict loop accepted the byte 255";
  } catch (const CharacterSetResult& e) {
    EXPECT_EQ(e.Context(), "FileLineLoop::TranscodeHelper");
  }
  EXPECT_EQ(CollectLines(At("bad"), 64, "UTF-8", true).lines.size(), 2u);
  // A full buffer without one complete character.
  WriteText("noise", std::string(32, '\x80'));
  EXPECT_THROW(CollectLines(At("noise"), 8, "UTF-8", true), ExpectedFileEncodingMismatch);
  // Other encodings: a line in windows-1252 comes out as UTF-8.
  WriteText("latin", "caf\xe9\r\n");
  EXPECT_EQ(CollectLines(At("latin"), 64, "windows-1252", false).lines, std::vector<std::string>{"caf\xc3\xa9"});
}

// ReadTextFile follows a UTF-16LE mark and returns UTF-8. It gives empty text for an empty file
// and throws on an invalid byte. ReadFileToStdString returns the raw bytes as they are, and throws
// FileNotFoundError for a missing file.
TEST_F(TextFilesTest, WholeFiles) {
  WriteText("u16", std::string("\xFF\xFE") + Encode("h\xc3\xa9llo\n", "UTF-16LE"));
  EXPECT_EQ(ReadTextFile(At("u16"), IANANamedTextEncoding("UTF-8")).Str(), "h\xc3\xa9llo\n");
  WriteText("empty", "");
  EXPECT_EQ(ReadTextFile(At("empty"), IANANamedTextEncoding("UTF-8")).Str(), "");
  WriteText("bad", "x\xff");
  EXPECT_THROW(ReadTextFile(At("bad"), IANANamedTextEncoding("UTF-8")), CharacterSetResult);
  const std::string big(10000, 'z');
  WriteText("big", big);
  EXPECT_EQ(ReadTextFile(At("big"), IANANamedTextEncoding("UTF-8")).Str(), big);
  EXPECT_EQ(ReadFileToStdString(At("bad")), "x\xff");
  WriteFileBytes(LiteralRange("new"), At("big"));
  EXPECT_EQ(ReadText("big"), "new");
  EXPECT_THROW(ReadFileToStdString(At("missing")), FileNotFoundError);
}

// While a writer is open, one file starting with "mor" exists in the folder; it is gone after the
// writer without Commit ends, and the target keeps "old". Commit replaces the target even when it
// is read-only (0444), and even from the system temporary folder.
TEST_F(TextFilesTest, ReplacingWriter) {
  WriteText("target", "old");
  {
    FileReplacingWriter writer(At("target"));
    FileWriter(writer.File(), 0).Write(LiteralRange("abandoned"));
    EXPECT_EQ(CountStartingWith("", "mor"), 1);
  }
  EXPECT_EQ(ReadText("target"), "old");
  EXPECT_EQ(CountStartingWith("", "mor"), 0);

  ASSERT_EQ(::chmod(Path("target").c_str(), 0444), 0);
  {
    FileReplacingWriter writer(root_);
    FileWriter(writer.File(), 0).Write(LiteralRange("committed"));
    writer.Commit(At("target"));
  }
  EXPECT_EQ(ReadText("target"), "committed");
  EXPECT_EQ(CountStartingWith("", "mor"), 0);

  {
    FileReplacingWriter writer;  // in the system's temporary folder, possibly another file system
    FileWriter(writer.File(), 0).Write(LiteralRange("from tmp"));
    writer.Commit(At("target"));
  }
  EXPECT_EQ(ReadText("target"), "from tmp");
}

}  // namespace
