#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/NullOr.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

// The path of a file or folder as UTF-8 text. "\" and "/" both separate components; one trailing
// separator is dropped when a location is made from text of two or more bytes. Nothing else is
// normalised.
class FileLocation {
 public:
  FileLocation() = default;
  explicit FileLocation(TextRange text);
  explicit FileLocation(const AutoUString<UTF8>& text) : FileLocation(text.Range_()) {}
  explicit FileLocation(std::string_view text) : FileLocation(ViewRange(text)) {}
  FileLocation(const FileLocation&) = default;
  FileLocation(FileLocation&&) noexcept = default;
  FileLocation& operator=(const FileLocation&) = default;
  FileLocation& operator=(FileLocation&&) noexcept = default;

  AutoUString<UTF8> Text() const { return path_; }
  TextRange Range() const { return path_.Range_(); }
  std::string_view View() const { return path_.View(); }
  bool IsEmpty() const { return path_.IsEmpty(); }

  // The location of `name` inside `parent`. Trusted names only: outside names go through
  // JoinValidated.
  static FileLocation Join(const FileLocation& parent, TextRange name);
  FileLocation Append(TextRange name) const { return Join(*this, name); }
  FileLocation Parent() const;
  // The last component, validated as a file name.
  AutoUString<UTF8> FileName() const;
  bool IsRoot() const;

  friend bool operator==(const FileLocation& a, const FileLocation& b) { return a.path_ == b.path_; }

 private:
  AutoUString<UTF8> path_;
};

struct PathRootInfo {
  bool isRoot = false;
  bool isAbsolute = false;
  bool isUNC = false;
  bool hasDrive = false;
  AutoUString<UTF8> driveText;
};

PathRootInfo AnalyseRoot(TextRange text);
bool IsAbsolutePath(TextRange text);

// The text of a name before its last ".".
AutoUString<UTF8> Stem(TextRange name);
int FileKindOf(const FileLocation& location);
int UnknownFileKind();
bool HasExtension(TextRange text, TextRange extension, bool ignoreCase);

// Checks one file-name component and returns it; raises IllegalFileName or IllegalFileNameReserved.
AutoUString<UTF8> ValidateFileName(TextRange text);
// Why ValidateFileName refuses a component, to follow "a file name ": "cannot hold a control
// character", "cannot hold the character \":\"", ...; empty for a valid one.
std::string FileNameProblem(TextRange text);

// Joins a relative name that came from outside (a download, a file list, an archive, content):
// every component is validated, so the result never leaves `base`. Absolute names, "." and ".."
// components and empty names are refused.
FileLocation JoinValidated(const FileLocation& base, TextRange relativeOutsideName);

// The text handed to the system: "\" becomes "/". Linux has no drive letters, UNC names or the
// long-path prefix; those stay text rules of the location and change nothing here.
std::string SystemPathOf(const FileLocation& location);

// The limits of the long-path form: every file call, and folder creation.
constexpr std::size_t kLongPathLimit = 259;
constexpr std::size_t kLongPathFolderLimit = 248;

// The UTF-16 form a Windows file call takes: long drive and UNC paths get the "\\?\" prefix unless
// they hold "." or ".." components. Malformed UTF-8 raises the strict conversion's error. Linux
// calls take SystemPathOf instead; this keeps the text rule for the callers that compare it.
AutoUString<UTF16> ToLongPathForm(TextRange text, std::size_t limit);

// Whether two location texts name one place as the Windows file calls compare names: ASCII letter
// case ignored, "\\" and "/" alike. Nothing is resolved on disk.
bool SameLocationText(const FileLocation& a, const FileLocation& b);

// The running program's own file, and its folder.
FileLocation ProgramFile();
FileLocation ProgramFolder();
