/*
 * Checks FileLocation, a path text that accepts both slash and backslash. Construction drops one
 * trailing separator, Join and Parent build paths and walk them up to a root, and FileName,
 * ValidateFileName and JoinValidated refuse names that are illegal or reserved. It also covers
 * root analysis for drive, UNC and slash forms, stem, kind and extension checks, the conversion to
 * a system path, and the messages and copying of file errors. Further tests cover how each map
 * turns one Windows error code into a different error class per operation, and the long path form.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/FileErrors.h"
#include "platform/FileLocation.h"

namespace {

FileLocation Loc(std::string_view text) { return FileLocation(text); }

// A separator that is the whole text stays, but "C:\\" becomes "C:", and "dir//" loses only the
// last of its two.
TEST(FileLocation, ConstructionDropsOneTrailingSeparator) {
  const struct { std::string_view in, out; } kCases[] = {
      {"C:/dir/", "C:/dir"}, {"C:\\", "C:"}, {"\\", "\\"}, {"/", "/"}, {"dir//", "dir/"}, {"a", "a"}, {"", ""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(Loc(c.in).View(), c.out);
  }
}

// Separators around the name are trimmed and "/" joins the parts, while the parent's own
// separators are kept: "C:\\dir" and "/sub/" give "C:\\dir/sub". A name made only of separators
// leaves the parent alone.
TEST(FileLocation, Join) {
  const struct { std::string_view parent, name, out; } kCases[] = {
      {"C:\\dir", "/sub/", "C:\\dir/sub"}, {"/", "x", "/x"}, {"C:\\dir", "//", "C:\\dir"}, {"a/", "b", "a/b"},
      {"/tmp/ostrel", "c", "/tmp/ostrel/c"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.parent) + " + " + std::string(c.name));
    EXPECT_EQ(FileLocation::Join(Loc(c.parent), ViewRange(c.name)).View(), c.out);
  }
  EXPECT_THROW(FileLocation::Join(FileLocation(), LiteralRange("x")), EmptyFileLocationError);
}

// Each chain ends where Parent refuses. A root such as "C:", "\\", "/" or "\\\\srv" throws
// RootHasNoParent, while a relative top such as "a" throws InvalidFileLocation.
TEST(FileLocation, ParentChains) {
  const struct { std::string_view start; std::vector<std::string_view> chain; } kCases[] = {
      {"C:\\a\\b", {"C:\\a", "C:"}},
      {"\\a", {"\\"}},
      {"a/b", {"a"}},
      {"\\\\srv\\share\\f", {"\\\\srv\\share", "\\\\srv"}},
      {"/tmp/x", {"/tmp", "/"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.start));
    FileLocation loc = Loc(c.start);
    for (const auto& expected : c.chain) {
      loc = loc.Parent();
      EXPECT_EQ(loc.View(), expected);
    }
    if (loc.IsRoot()) {
      EXPECT_THROW(loc.Parent(), RootHasNoParent);
    } else {
      EXPECT_THROW(loc.Parent(), InvalidFileLocation);
    }
  }
  EXPECT_THROW(Loc("a").Parent(), InvalidFileLocation);
  EXPECT_THROW(FileLocation().Parent(), EmptyFileLocationError);
}

// FileName takes the text after the last separator of either kind, and an empty location gives an
// empty name rather than an error.
TEST(FileLocation, FileNameAndValidation) {
  EXPECT_EQ(Loc("C:\\dir\\file.txt").FileName().View(), "file.txt");
  EXPECT_EQ(Loc("a/b\\c").FileName().View(), "c");
  EXPECT_EQ(FileLocation().FileName().View(), "");
  EXPECT_THROW(Loc("C:").FileName(), IllegalFileName);
  EXPECT_THROW(Loc("C:\\dir\\..").FileName(), IllegalFileNameReserved);
  // Overlong, empty and NUL-bearing names are refused rather than passed on as "".
  EXPECT_THROW(Loc("C:\\" + std::string(300, 'x')).FileName(), IllegalFileName);

  const struct { std::string name; int outcome; } kNames[] = {  // 0 passes, 1 illegal, 2 reserved
      {".", 2}, {"..", 2}, {"...", 0}, {"a:b", 1}, {"a\\b", 1}, {"a/b", 1}, {"a\tb", 1}, {"a|b", 1},
      {"a\"b", 1}, {std::string(255, 'n'), 0}, {std::string(256, 'n'), 1}, {"", 1}, {std::string("a\0b", 3), 1},
      {"caf\xc3\xa9.txt", 0}};
  // The limit is 255 bytes, so 255 'n' pass and 256 fail. "..." passes although "." and ".." are
  // reserved, and a multi-byte UTF-8 name passes unchanged.
  for (const auto& c : kNames) {
    // Long names are traced by their size so that the trace stays readable.
    SCOPED_TRACE(c.name.size() > 20 ? std::to_string(c.name.size()) + " bytes" : c.name);
    const TextRange r = StringRange(c.name);
    switch (c.outcome) {
      case 0: EXPECT_EQ(ValidateFileName(r).Str(), c.name); break;
      case 1: EXPECT_THROW(ValidateFileName(r), IllegalFileName); break;
      default: EXPECT_THROW(ValidateFileName(r), IllegalFileNameReserved); break;
    }
  }
}

// The name is split on both separators and empty parts are dropped, so "a//b/" lands as
// "/cache/a/b". A "." or ".." part is refused as reserved wherever it stands; an absolute, drive
// or empty name, or a colon in any part, is refused as illegal.
TEST(FileLocation, JoinValidatedKeepsOutsideNamesInside) {
  const FileLocation base = Loc("/cache");
  EXPECT_EQ(JoinValidated(base, LiteralRange("a/b\\c.bin")).View(), "/cache/a/b/c.bin");
  EXPECT_EQ(JoinValidated(base, LiteralRange("a//b/")).View(), "/cache/a/b");
  const struct { std::string_view name; bool reserved; } kRefused[] = {
      {"../etc/passwd", true}, {"a/../../x", true}, {"./a", true}, {"/etc/passwd", false}, {"\\x", false},
      {"C:\\x", false}, {"", false}, {"//", false}, {"a/b:c", false}};
  for (const auto& c : kRefused) {
    SCOPED_TRACE(std::string(c.name));
    if (c.reserved) {
      EXPECT_THROW(JoinValidated(base, ViewRange(c.name)), IllegalFileNameReserved);
    } else {
      EXPECT_THROW(JoinValidated(base, ViewRange(c.name)), IllegalFileName);
    }
  }
}

// Stem drops only the last extension. FileKindOf reads the extension without regard to case and
// gives UnknownFileKind, 13, for no extension or an unlisted one.
TEST(FileLocation, StemKindAndExtension) {
  EXPECT_EQ(Stem(LiteralRange("archive.tar.gz")).View(), "archive.tar");
  EXPECT_EQ(Stem(LiteralRange("README")).View(), "README");
  EXPECT_EQ(Stem(TextRange()).View(), "");
  const struct { std::string_view name; int kind; } kKinds[] = {
      {"x.TVF", 3}, {"page.HTML", 4}, {"a.htm", 4}, {"readme", 13}, {"x.gz", 13}, {"a.tvm", 1}, {"b.Dat", 9}};
  for (const auto& c : kKinds) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(FileKindOf(Loc(c.name)), c.kind);
  }
  EXPECT_EQ(UnknownFileKind(), 13);
  // The third argument of HasExtension makes the comparison ignore case. The extension must follow
  // a dot in the name and may be given with or without its own dot.
  EXPECT_TRUE(HasExtension(LiteralRange("CA.PEM"), LiteralRange("pem"), true));
  EXPECT_FALSE(HasExtension(LiteralRange("CA.PEM"), LiteralRange("pem"), false));
  EXPECT_FALSE(HasExtension(LiteralRange("pem"), LiteralRange("pem"), true));
  EXPECT_FALSE(HasExtension(LiteralRange("capem"), LiteralRange("pem"), true));
  EXPECT_TRUE(HasExtension(LiteralRange("x.pem"), LiteralRange(".pem"), false));
}

// A drive needs a letter, which "1:" lacks, and makes even "C:file" absolute. Only backslashes
// start a UNC name, so "\\\\server" alone is a root while "//server" is neither root nor UNC.
// driveText is the first two characters when there is a drive, and empty otherwise.
TEST(FileLocation, AnalyseRoot) {
  const struct { std::string_view text; bool root, absolute, unc, drive; } kCases[] = {
      {"\\", true, true, false, false},      {"/", true, true, false, false},
      {"C:", true, true, false, true},       {"C:file", false, true, false, true},
      {"c:file", false, true, false, true},
      {"\\\\server", true, true, true, false}, {"\\\\server\\share", false, true, true, false},
      {"//server", false, true, false, false}, {"/tmp", false, true, false, false},
      {"a", false, false, false, false},     {"1:", false, false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    const PathRootInfo info = AnalyseRoot(ViewRange(c.text));
    EXPECT_EQ(info.isRoot, c.root);
    EXPECT_EQ(info.isAbsolute, c.absolute);
    EXPECT_EQ(info.isUNC, c.unc);
    EXPECT_EQ(info.hasDrive, c.drive);
    EXPECT_EQ(info.driveText.View(), c.drive ? c.text.substr(0, 2) : "");
  }
  EXPECT_THROW(FileLocation().IsRoot(), EmptyFileLocationError);
}

// SystemPathOf turns every backslash into a slash, and ProgramFolder equals the parent of
// ProgramFile.
TEST(FileLocation, SystemPathUsesSlashes) {
  EXPECT_EQ(SystemPathOf(Loc("\\tmp\\a/b")), "/tmp/a/b");
  EXPECT_FALSE(ProgramFile().IsEmpty());
  EXPECT_EQ(ProgramFolder().View(), ProgramFile().Parent().View());
}

// The message quotes the class name and each location. A nonzero code adds the Windows error text,
// with the code shown in hex, and a closing quote.
TEST(FileIOError, Messages) {
  EXPECT_STREQ(FileNotFoundError(Loc("x"), 0).what(), "File error \"class FileNotFoundError\" on \"x\"");
  EXPECT_EQ(FileMoveError(Loc("a.tmp"), Loc("b"), 0).Text().Str(),
            "File error \"class FileMoveError\" on \"a.tmp\" and \"b\"");
  EXPECT_EQ(EmptyFileLocationError().Text().Str(), "File error \"class EmptyFileLocationError\"");
  const std::string withCode = FileNotFoundError(Loc("x"), 2).Text().Str();
  EXPECT_EQ(withCode.rfind("File error \"class FileNotFoundError\" on \"x\" : \"Windows Error 0x2: ", 0), 0u)
      << withCode;
  EXPECT_EQ(withCode.back(), '"');
  // Copies keep code and locations.
  const FileLockError original(Loc("f"), 33);
  const FileLockError copy(original);
  EXPECT_EQ(copy.Code(), 33u);
  EXPECT_EQ(copy.FirstLocation().Str(), "f");
  EXPECT_EQ(copy.Text().Str(), original.Text().Str());
}

// FileErrorClassName names the exception being handled, which for some classes is a base name:
// DirectoryCreateFailed reports FileIOError and FileStartingBytesNotRecognized reports
// FormatError. An exception of another family is rethrown.
TEST(FileIOError, ClassNameInsideHandler) {
  const auto nameOf = [](auto&& raise) -> std::string {
    try {
      raise();
    } catch (...) {
      return FileErrorClassName().Str();
    }
    return "";
  };
  EXPECT_EQ(nameOf([] { throw DirectoryCreateFailed(FileLocation(std::string_view("x")), 5); }), "FileIOError");
  EXPECT_EQ(nameOf([] { throw FileLockError(FileLocation(std::string_view("x")), 33); }), "FileLockError");
  EXPECT_EQ(nameOf([] { throw BadFileNameError(); }), "BadFileNameError");
  EXPECT_EQ(nameOf([] { throw FileStartingBytesNotRecognized(); }), "FormatError");
  EXPECT_THROW(nameOf([] { throw std::runtime_error("other"); }), std::runtime_error);
}

// Each map throws the class for a code, or nothing for 0. One code can give a different class per
// operation: 25 gives FileSeekError from the file system, write and read maps, and FileIOError
// from the open and flush maps.
TEST(FileIOError, WindowsCodeMaps) {
  using Map = void (*)(const FileLocation&, std::uint32_t);
  const Map kMaps[] = {MapOpenError, MapFileSystemError, MapFlushError, MapWriteError, MapReadError};
  // Expected class per map (open, file system, flush, write, read); "" means no error.
  const struct { std::uint32_t code; const char* kinds[5]; } kCases[] = {
      {0, {"", "", "", "", ""}},
      {2, {"FileNotFoundError", "FileNotFoundError", "FileNotFoundError", "FileIOError", "FileIOError"}},
      {3, {"DirectoryNotFoundError", "DirectoryNotFoundError", "DirectoryNotFoundError", "FileIOError", "FileIOError"}},
      {5, {"FilePermissionError", "FilePermissionError", "FilePermissionError", "FileIOError", "FilePermissionError"}},
      {183, {"FilePermissionError", "FilePermissionError", "FileFoundError", "FileIOError", "FilePermissionError"}},
      {32, {"FileIOError", "FileIOError", "FileIOError", "FilePermissionError", "FilePermissionError"}},
      {33, {"FileLockError", "FileLockError", "FileLockError", "FilePermissionError", "FileLockError"}},
      {25, {"FileIOError", "FileSeekError", "FileIOError", "FileSeekError", "FileSeekError"}},
      {38, {"FileIOError", "", "FileIOError", "EndOfFileError", "EndOfFileError"}},
      {112, {"DiskFullError", "DiskFullError", "DiskFullError", "DiskFullError", "FileIOError"}},
      {1117, {"FileIOError", "FileIOError", "FileIOError", "FileIOError", "FileIOError"}},
  };
  const FileLocation where = Loc("w");
  for (const auto& c : kCases) {
    for (int m = 0; m < 5; ++m) {
      SCOPED_TRACE("code " + std::to_string(c.code) + " map " + std::to_string(m));
      std::string raised;
      try {
        kMaps[m](where, c.code);
      } catch (const FileIOError& e) {
        // TypeNameText starts with "class ", so dropping six characters leaves the bare name that
        // the table holds.
        raised = std::string(e.TypeNameText()).substr(6);
        EXPECT_EQ(e.Code(), c.code);
        EXPECT_EQ(e.FirstLocation().Str(), "w");
      }
      EXPECT_EQ(raised, c.kinds[m]);
    }
  }
}

}  // namespace

namespace {

// Each UTF-16 unit is cast to a char, which keeps ASCII text intact for comparison.
std::string Narrow(const AutoUString<UTF16>& wide) {
  std::string out;
  for (const char16_t c : wide.View()) out += static_cast<char>(c);
  return out;
}

// A path is put into long form once its length reaches the limit: "C:/" plus 245 letters is 248
// long and gains "\\\\?\\" at limit 248, while 258 bytes at limit 259 stay plain. The long form
// turns slashes into backslashes, and a UNC path gets "\\\\?\\UNC\\" in place of its two leading
// backslashes. A path with a ".." or trailing "." part only gets backslashes, and a relative path
// stays as it is.
TEST(FileLocation, LongPathForm) {
  const std::string tail(290, 'x');
  const struct { std::string text; std::size_t limit; std::string expected; } kCases[] = {
      {"C:\\" + tail, 259, "\\\\?\\C:\\" + tail},
      {"C:/d/" + tail, 259, "\\\\?\\C:\\d\\" + tail},
      {"C:/d/../" + tail, 259, "C:\\d\\..\\" + tail},
      {"C:\\" + tail + "\\.", 259, "C:\\" + tail + "\\."},
      {"\\\\server\\share\\" + tail, 259, "\\\\?\\UNC\\server\\share\\" + tail},
      {"rel/" + tail, 259, "rel/" + tail},
      {"C:/" + std::string(255, 'y'), 259, "C:/" + std::string(255, 'y')},  // 258 bytes: plain
      {"C:/" + std::string(245, 'y'), 248, "\\\\?\\C:\\" + std::string(245, 'y')},
      {"", 259, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text.substr(0, 12) + "... " + std::to_string(c.text.size()));
    EXPECT_EQ(Narrow(ToLongPathForm(StringRange(c.text), c.limit)), c.expected);
  }
  // Multi-byte characters count as one UTF-16 unit each in the second length test.
  std::string accented = "C:\\";
  for (int i = 0; i < 150; ++i) accented += "\xc3\xa9";
  // The 3 units of "C:\\" plus 150 make 153, under the limit, so the text stays plain although its
  // 303 bytes pass the limit. Invalid UTF-8 throws.
  EXPECT_EQ(ToLongPathForm(StringRange(accented), 259).Length(), 153u);
  EXPECT_ANY_THROW(ToLongPathForm(LiteralRange("C:\\bad\xff"), 259));
}

}  // namespace
